# The stream routes render fishgen's scene and encode it with libjpeg (through fishgen's
# picture unit).
target_link_libraries(fakecam_core PUBLIC fishgen_scene fishgen_picture)
