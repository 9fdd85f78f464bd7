# The window's stream side: the Open Stream dialog, the buttons, the status texts and, end
# to end, the window connected to the loopback test camera (run in-process on a port the
# OS chooses) under a private X server.
# The camera's folder is configured after this one; its target is resolved at generation.
if(TARGET domeview_core AND DOMEVIEW_WITH_STREAM AND TARGET Feedra AND TARGET Decorra AND "tools/fakecam" IN_LIST VCA_SUBDIRS
   AND EXISTS ${CMAKE_SOURCE_DIR}/tools/fakecam/CMakeLists.txt)
  find_package(Qt6 REQUIRED COMPONENTS Test)
  vca_add_gtest(NAME domeview_stream_test
    SOURCES
      ${CMAKE_CURRENT_LIST_DIR}/stream_test.cpp
      ${CMAKE_CURRENT_LIST_DIR}/stream_test_main.cpp
      ${CMAKE_CURRENT_LIST_DIR}/x11_readback.cpp
    LIBS domeview_core Feedra Decorra fakecam_core Qt6::Test X11::X11
    DISPLAY
    TIMEOUT 300)
  target_compile_definitions(domeview_stream_test PRIVATE DOMEVIEW_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  # The RTSP camera, when the camera was built with it (known only at generation).
  target_link_libraries(domeview_stream_test PRIVATE $<TARGET_NAME_IF_EXISTS:fakecam_rtsp>)
  target_compile_definitions(domeview_stream_test PRIVATE
    $<$<TARGET_EXISTS:fakecam_rtsp>:DOMEVIEW_HAVE_RTSP_CAMERA=1>)
  target_include_directories(domeview_stream_test PRIVATE
    ${CMAKE_CURRENT_LIST_DIR} ${CMAKE_SOURCE_DIR}/platform/feedra/tests)
endif()
