// Test helper: captures everything sent to the debug-trace hook while in scope.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "vca_trace.h"

// Installs its static hook on construction and restores the previous hook on destruction. The
// captured lines live in function-local statics shared by every instance, so the destructor also
// clears them for the next capture.
class TraceCapture {
public:
    TraceCapture() { previous_ = vca_set_trace_hook(&TraceCapture::hook); }
    ~TraceCapture() {
        vca_set_trace_hook(previous_);
        std::lock_guard<std::mutex> lock(mutex());
        lines().clear();
        formats().clear();
    }
    std::vector<std::string> texts() const {
        std::lock_guard<std::mutex> lock(mutex());
        return lines();
    }
    std::vector<std::string> fmts() const {
        std::lock_guard<std::mutex> lock(mutex());
        return formats();
    }

private:
    // Formats into 512 bytes, so longer messages are truncated. Stores the text and the raw format
    // string under the mutex, since traces may come from several threads.
    static void hook(const char* fmt, va_list args) {
        char text[512];
        vsnprintf(text, sizeof text, fmt, args);
        std::lock_guard<std::mutex> lock(mutex());
        lines().emplace_back(text);
        formats().emplace_back(fmt);
    }
    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
    static std::vector<std::string>& lines() {
        static std::vector<std::string> v;
        return v;
    }
    static std::vector<std::string>& formats() {
        static std::vector<std::string> v;
        return v;
    }
    vca_trace_hook_t previous_ = nullptr;
};
