/*
 * The few platform services Tickwell is written against, on the C++ standard library:
 * a millisecond tick count that wraps at 32 bits, a sleep, and an auto-reset event.
 * The tick count and the sleep go through a replaceable table so tests can run the
 * service polling on a simulated clock.
 */
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace tickwell {

struct Clock {
    uint32_t (*tickCount)();      // milliseconds, wrapping
    void (*sleep)(uint32_t ms);
};

// The clock in use (the real one unless a test swapped it).
Clock& clock();
Clock realClock();

// Milliseconds from `start` to `now` on the wrapping tick count.
inline uint32_t elapsedTicks(uint32_t start, uint32_t now) { return now - start; }

// Auto-reset event: set() releases one wait and is then cleared again.
class CAutoEvent {
public:
    void set() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_bSignalled = true;
        }
        m_cv.notify_one();
    }
    // Waits at most `ms` milliseconds; true when the event was set (and clears it).
    bool wait(uint32_t ms) {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (!m_cv.wait_for(lock, std::chrono::milliseconds(ms), [this] { return m_bSignalled; }))
            return false;
        m_bSignalled = false;
        return true;
    }
    void wait() {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_cv.wait(lock, [this] { return m_bSignalled; });
        m_bSignalled = false;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_bSignalled = false;
};

}  // namespace tickwell
