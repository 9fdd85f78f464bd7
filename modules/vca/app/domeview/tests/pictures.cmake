# The calibration circle at a fractional display scale, and the picture loader with
# generated fixtures.
if(TARGET domeview_core)
  find_package(Qt6 REQUIRED COMPONENTS Test)
  vca_add_gtest(NAME domeview_rsshape_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/rsshape_test.cpp ${CMAKE_CURRENT_LIST_DIR}/gui_test_main.cpp
    LIBS domeview_core Qt6::Test
    DISPLAY TIMEOUT 120)
  vca_add_gtest(NAME domeview_picture_loader_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/picture_loader_test.cpp
    LIBS domeview_core
    TIMEOUT 300)
  foreach(t domeview_rsshape_test domeview_picture_loader_test)
    if(TARGET ${t})
      target_compile_definitions(${t} PRIVATE DOMEVIEW_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
      set_target_properties(${t} PROPERTIES AUTOMOC OFF AUTOUIC OFF)
    endif()
  endforeach()
  # The circle's geometry is checked where logical and device pixels differ.
  if(TEST domeview_rsshape_test)
    set_property(TEST domeview_rsshape_test APPEND PROPERTY ENVIRONMENT "QT_SCALE_FACTOR=1.5")
  endif()
endif()
