# The kernel sets against each other and against the reference built from single points.
target_sources(fisheye_units_test PRIVATE ${CMAKE_CURRENT_LIST_DIR}/fisheye_kernels_test.cpp)
