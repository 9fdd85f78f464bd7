/*
 * Tickwell's outward surface: the two exports, the process-wide object and its count of
 * holders, and the time limits of SetRequestTimeout/SetSyncTimeout.
 *
 * The first create constructs the object (which records the PC's time-service settings,
 * local_ntp_server.cpp); later creates return the same object and count one holder more;
 * the last delete destroys it. Create and delete are serialised by a lock, and the count
 * is decremented atomically. No exception leaves an export or an operation.
 */
#include <atomic>
#include <mutex>
#include <new>

#include "Tickwell.h"
#include "tickwell_internal.h"

namespace {

CTickwell* s_pTickwell = nullptr;
std::atomic<int32_t> s_nHolders{0};
std::mutex s_lifetimeMutex;

}  // namespace

namespace tickwell {

int32_t holderCount() { return s_nHolders.load(); }
CTickwell* currentObject() { return s_pTickwell; }

}  // namespace tickwell

int32_t TICKWELL_CALL CTickwell::SetRequestTimeout(uint32_t dwMilliseconds) {
    m_dwRequestTimeout = dwMilliseconds;
    return 0;
}

int32_t TICKWELL_CALL CTickwell::SetSyncTimeout(uint32_t dwMilliseconds) {
    m_dwSyncTimeout = dwMilliseconds;
    return 0;
}

extern "C" {

TICKWELL_API int32_t TICKWELL_CALL Tickwell_CreateOSrvDisCtrl(CTickwell** pp, uint32_t dwVersion) {
    if (!pp) return TICKWELL_E_POINTER;
    if ((dwVersion & 0x00FFFFFFu) != TICKWELL_VERSION) return TICKWELL_E_VERSION;
    std::lock_guard<std::mutex> lock(s_lifetimeMutex);
    if (!s_pTickwell) {
        try {
            s_pTickwell = new (std::nothrow) CTickwell;
        } catch (...) {
            s_pTickwell = nullptr;
        }
        if (s_pTickwell) s_nHolders.store(1);
    } else {
        s_nHolders.fetch_add(1);
    }
    *pp = s_pTickwell;
    return s_pTickwell ? TICKWELL_S_OK : TICKWELL_E_CREATE;
}

TICKWELL_API int32_t TICKWELL_CALL Tickwell_DeleteOSrvDisCtrl(CTickwell** pp) {
    if (!pp || !*pp) return TICKWELL_E_POINTER;
    std::lock_guard<std::mutex> lock(s_lifetimeMutex);
    if (s_pTickwell && s_nHolders.fetch_sub(1) == 1) {
        ITickwell* object = s_pTickwell;
        s_pTickwell = nullptr;
        delete object;  // through the virtual destructor
    }
    *pp = nullptr;
    return TICKWELL_S_OK;
}

}  // extern "C"
