# The accelerated path: mesh and transforms, pictures against the software path, stereo,
# device rebuilds and the path switch. Runs on EGL (llvmpipe without a GPU); links the
# engine's objects to look into the handle record.
if(VCA_BUILD_TESTS AND FISHEYE_WITH_ACCELERATION)
  vca_add_gtest(NAME fisheye_d3dv_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/d3dv_mesh_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/d3dv_render_test.cpp
            ${CMAKE_SOURCE_DIR}/platform/d3d9/tests/tsan_gl_suppressions.cpp
    LIBS fisheye_obj
    TIMEOUT 180)
  target_include_directories(fisheye_d3dv_test PRIVATE
    ${CMAKE_SOURCE_DIR}/modules/vca/fisheye/src
    ${CMAKE_SOURCE_DIR}/modules/vca/fisheye/include)
endif()
