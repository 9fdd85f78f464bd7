/*
 * The real clock of tickwell_platform.h: steady_clock milliseconds cut to 32 bits, and
 * the standard sleep.
 */
#include "tickwell_platform.h"

#include <thread>

namespace tickwell {

namespace {

uint32_t steadyTicks() {
    auto now = std::chrono::steady_clock::now().time_since_epoch();
    return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

void sleepMs(uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace

Clock realClock() { return Clock{steadyTicks, sleepMs}; }

Clock& clock() {
    static Clock s_clock = realClock();
    return s_clock;
}

}  // namespace tickwell
