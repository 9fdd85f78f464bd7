/*
 * perfcounter.h - the window's high-resolution tick counter.
 *
 * The window and its render worker time each engine frame in counter ticks and show the
 * milliseconds and the frame rate that time allows. The counter is the monotonic clock in
 * nanoseconds, so the frequency is a constant 10^9 ticks a second.
 */
#ifndef DOMEVIEW_PERFCOUNTER_H
#define DOMEVIEW_PERFCOUNTER_H

#include <chrono>
#include <cstdint>

inline int64_t PerfCounter() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

inline int64_t PerfFrequency() { return 1000000000; }

#endif
