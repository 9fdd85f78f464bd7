/*
 * vca_trace.h - the debug-trace hook.
 *
 * Failures inside the image module, the engine's accelerated path and the viewer's stream
 * set-up are reported here as printf-style messages: "%s(%d) : error : %s, return = 0x%x\r\n"
 * (source unit, line, text of the failed call, result), "Unsupported format!\r\n" or
 * "Unsupported yet!\r\n". By default nothing is written anywhere; a host or a test installs
 * a hook to see them. The hook may be called from any thread.
 */
#ifndef VCA_TRACE_H
#define VCA_TRACE_H

#include <stdarg.h>

#if defined(_WIN32)
#define VCA_TRACE_API
#else
#define VCA_TRACE_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Receives the format and its arguments, exactly as vca_trace got them. */
typedef void (*vca_trace_hook_t)(const char* fmt, va_list args);

/* Installs a hook (null removes it) and returns the one it replaces. */
VCA_TRACE_API vca_trace_hook_t vca_set_trace_hook(vca_trace_hook_t hook);

/* Passes a message to the installed hook; does nothing without one. */
VCA_TRACE_API void vca_trace(const char* fmt, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;

/* The file name part of a path, so that traces name the source unit, not the build tree. */
VCA_TRACE_API const char* vca_trace_unit(const char* path);

#ifdef __cplusplus
}
#endif

/* Reports a failed call: VCA_TRACE_ERROR("CreateDevice", hr). */
#define VCA_TRACE_ERROR(call_text, result)                                                   \
    vca_trace("%s(%d) : error : %s, return = 0x%x\r\n", vca_trace_unit(__FILE__), __LINE__, \
              (call_text), (unsigned)(result))

#endif /* VCA_TRACE_H */
