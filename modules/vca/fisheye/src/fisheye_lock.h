/*
 * fisheye_lock.h - the engine's re-entrant lock, in the shape of a heap-allocated
 * critical section.
 *
 * Each engine handle owns four of these (render, options, input buffer, output buffer). The
 * owning thread may take a lock again while holding it, which the option procedure relies
 * on (it takes the buffer locks that the path switch takes again). Creation and deletion
 * are explicit: the handle record holds only the pointers, made and freed with the handle.
 */
#ifndef VCA_FISHEYE_LOCK_H
#define VCA_FISHEYE_LOCK_H

#include <atomic>
#include <mutex>
#include <new>
#include <thread>

// The owner is tracked so that a release by a thread that does not hold the lock is
// refused instead of corrupting the mutex.
struct TCriticalSection {
    std::recursive_mutex mutex;
    std::atomic<std::thread::id> owner{};
    unsigned depth = 0;  // touched only by the owner
};

// Returns a new lock, or null when it cannot be allocated.
inline TCriticalSection* CreateCriticalSection() noexcept {
    return new (std::nothrow) TCriticalSection;
}

inline void DeleteCriticalSection(TCriticalSection* pcs) noexcept { delete pcs; }

inline void EnterCriticalSection(TCriticalSection* pcs) noexcept {
    pcs->mutex.lock();
    if (pcs->depth++ == 0) pcs->owner.store(std::this_thread::get_id(), std::memory_order_relaxed);
}

// Releases one level; false (and nothing released) when the calling thread does not hold
// the lock.
inline bool LeaveCriticalSection(TCriticalSection* pcs) noexcept {
    if (pcs->owner.load(std::memory_order_relaxed) != std::this_thread::get_id()) return false;
    if (--pcs->depth == 0) pcs->owner.store(std::thread::id(), std::memory_order_relaxed);
    pcs->mutex.unlock();
    return true;
}

// Scoped form for code paths with several exits.
class TCriticalSectionGuard {
public:
    explicit TCriticalSectionGuard(TCriticalSection* pcs) noexcept : m_pcs(pcs) {
        EnterCriticalSection(m_pcs);
    }
    ~TCriticalSectionGuard() { LeaveCriticalSection(m_pcs); }
    TCriticalSectionGuard(const TCriticalSectionGuard&) = delete;
    TCriticalSectionGuard& operator=(const TCriticalSectionGuard&) = delete;

private:
    TCriticalSection* m_pcs;
};

#endif
