# Presentation and circle detection. Each test compiles its unit into itself (the engine's
# internals are hidden inside libfisheye.so) and drives it through a hand-built path state or
# handle record, and checks the same behaviour once more through the engine's exports.
set(FISHEYE_UNIT_INCLUDES
  ${CMAKE_SOURCE_DIR}/modules/vca/fisheye/src
  ${CMAKE_SOURCE_DIR}/modules/vca/fisheye/include)

find_package(X11)
if(TARGET vca_gdi AND TARGET X11::X11)
  vca_add_gtest(NAME fisheye_present_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/present_test.cpp
            ${CMAKE_SOURCE_DIR}/modules/vca/fisheye/src/fisheye_present.cpp
            ${CMAKE_SOURCE_DIR}/modules/vca/fisheye/src/fisheye_colour.cpp
    LIBS fisheye vca_gdi vcautils X11::X11
    DISPLAY TIMEOUT 60)
  target_include_directories(fisheye_present_test PRIVATE ${FISHEYE_UNIT_INCLUDES}
    ${CMAKE_SOURCE_DIR}/platform/gdi/tests)
endif()

vca_add_gtest(NAME fisheye_detect_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/detect_test.cpp
          ${CMAKE_SOURCE_DIR}/modules/vca/fisheye/src/fisheye_detect.cpp
  LIBS fisheye vcautils TIMEOUT 120)
target_include_directories(fisheye_detect_test PRIVATE ${FISHEYE_UNIT_INCLUDES})
