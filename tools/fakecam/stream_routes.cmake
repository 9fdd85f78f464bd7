# The stream routes render fishgen's scene and encode it with libjpeg (through fishgen's
# picture unit). A build configured with fakecam but without fishgen brings fishgen in.
if(NOT "tools/fishgen" IN_LIST VCA_SUBDIRS AND NOT TARGET fishgen_scene)
  add_subdirectory(${CMAKE_SOURCE_DIR}/tools/fishgen ${CMAKE_BINARY_DIR}/tools/fishgen)
endif()
target_link_libraries(fakecam_core PUBLIC fishgen_scene fishgen_picture)
