# Test helpers shared by every module.
#
#   vca_add_gtest(NAME name SOURCES a.cpp ... [LIBS lib ...] [DISPLAY] [TIMEOUT s] [LABELS l ...])
#
# builds one GoogleTest program and registers it with CTest. DISPLAY runs it through
# scripts/with-display, which starts a private Xvfb when no X display is set, so GUI and
# window tests run headless and never skip for lack of a display.
include_guard(GLOBAL)

if(VCA_BUILD_TESTS)
  enable_testing()
  find_package(GTest REQUIRED)
endif()

function(vca_add_gtest)
  if(NOT VCA_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "DISPLAY" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE GTest::gtest GTest::gtest_main Threads::Threads ${T_LIBS})
  if(T_DISPLAY)
    add_test(NAME ${T_NAME}
             COMMAND ${CMAKE_SOURCE_DIR}/scripts/with-display $<TARGET_FILE:${T_NAME}>)
  else()
    add_test(NAME ${T_NAME} COMMAND ${T_NAME})
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set_tests_properties(${T_NAME} PROPERTIES TIMEOUT ${T_TIMEOUT}
                       ENVIRONMENT "VCA_SOURCE_DIR=${CMAKE_SOURCE_DIR};VCA_BINARY_DIR=${CMAKE_BINARY_DIR}")
  # Window tests run Qt, Xlib and Mesa, which are not built with ThreadSanitizer; their
  # internal hand-overs are passed over (scripts/tsan-gui.supp), our code stays checked.
  if(T_DISPLAY AND VCA_SANITIZE STREQUAL "thread")
    set_property(TEST ${T_NAME} APPEND PROPERTY ENVIRONMENT
      "TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=${CMAKE_SOURCE_DIR}/scripts/tsan-gui.supp")
  endif()
  if(T_LABELS)
    set_tests_properties(${T_NAME} PROPERTIES LABELS "${T_LABELS}")
  endif()
endfunction()
