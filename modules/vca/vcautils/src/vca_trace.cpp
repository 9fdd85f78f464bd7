/*
 * vca_trace.cpp - the debug-trace hook: one process-wide hook pointer, null by default.
 * Reads and writes are atomic so a hook can be installed while other threads trace.
 */
#include "vca_trace.h"

#include <atomic>
#include <cstring>

namespace {
std::atomic<vca_trace_hook_t> s_hook{nullptr};
}

extern "C" vca_trace_hook_t vca_set_trace_hook(vca_trace_hook_t hook) {
    return s_hook.exchange(hook, std::memory_order_acq_rel);
}

extern "C" void vca_trace(const char* fmt, ...) {
    vca_trace_hook_t hook = s_hook.load(std::memory_order_acquire);
    if (hook == nullptr || fmt == nullptr) return;
    va_list args;
    va_start(args, fmt);
    hook(fmt, args);
    va_end(args);
}

extern "C" const char* vca_trace_unit(const char* path) {
    if (path == nullptr) return "";
    const char* base = path;
    for (const char* p = path; *p != '\0'; ++p) {
        if (*p == '/' || *p == '\\') base = p + 1;
    }
    return base;
}
