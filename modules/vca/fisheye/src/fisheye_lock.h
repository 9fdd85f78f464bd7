/*
 * fisheye_lock.h - the engine's re-entrant lock, in the shape of a heap-allocated
 * critical section.
 *
 * Each engine handle owns three of these (options, input buffer, output buffer). The owning
 * thread may take a lock again while holding it, which the option procedure relies on (it
 * takes the buffer locks that the path switch takes again). Creation and deletion are
 * explicit because the handle record is a plain zero-filled block copied with memcpy; the
 * record only holds the pointer.
 */
#ifndef VCA_FISHEYE_LOCK_H
#define VCA_FISHEYE_LOCK_H

#include <mutex>
#include <new>

struct TCriticalSection {
    std::recursive_mutex mutex;
};

// Returns a new lock, or null when it cannot be allocated.
inline TCriticalSection* CreateCriticalSection() noexcept {
    return new (std::nothrow) TCriticalSection;
}

inline void DeleteCriticalSection(TCriticalSection* pcs) noexcept { delete pcs; }

inline void EnterCriticalSection(TCriticalSection* pcs) noexcept { pcs->mutex.lock(); }

inline void LeaveCriticalSection(TCriticalSection* pcs) noexcept { pcs->mutex.unlock(); }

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
