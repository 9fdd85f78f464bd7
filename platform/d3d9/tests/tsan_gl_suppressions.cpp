// ThreadSanitizer and the OpenGL driver. Mesa's software rasteriser is not built with the
// sanitizer; its own worker threads synchronise in ways the sanitizer only half sees (it
// intercepts the driver's pthread calls but not its atomics) and reports races inside the
// driver. Calls made from the driver's libraries are therefore not intercepted; races in
// our own code are still reported. Linked into every test program that renders.
// Visible: the sanitizer's runtime looks the hook up by name.
extern "C" __attribute__((visibility("default"))) const char* __tsan_default_suppressions() {
    return "called_from_lib:swrast_dri.so\n"
           "called_from_lib:libgallium_dri.so\n"
           "called_from_lib:libLLVM-15.so.1\n"
           "called_from_lib:libEGL_mesa.so.0\n"
           "called_from_lib:libglapi.so.0\n"
           "race:swrast_dri.so\n"
           "mutex:swrast_dri.so\n"
           // The driver's code generator registers each compiled shader's unwind tables
           // under libgcc's lock while the device lock is held; nothing takes them the
           // other way round.
           "deadlock:__register_frame_info_bases\n"
           "deadlock:__deregister_frame_info_bases\n"
           "mutex:__register_frame_info_bases\n"
           "mutex:__deregister_frame_info_bases\n";
}
