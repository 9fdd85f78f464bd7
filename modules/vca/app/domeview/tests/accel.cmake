# The window with the accelerated path: "Acceleration" on, steering, the "3D Stereo" group,
# and the panel's pixels read back from the (private) X server.
if(VCA_BUILD_TESTS AND TARGET domeview_core AND TARGET vca_d3d9)
  find_package(Qt6 REQUIRED COMPONENTS Test)
  vca_add_gtest(NAME domeview_accel_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/accel_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/x11_readback.cpp
            ${CMAKE_CURRENT_LIST_DIR}/gui_test_main.cpp
    LIBS domeview_core Qt6::Test X11::X11
    DISPLAY TIMEOUT 180)
  target_compile_definitions(domeview_accel_test PRIVATE DOMEVIEW_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  set_target_properties(domeview_accel_test PROPERTIES AUTOMOC OFF AUTOUIC OFF)
endif()
