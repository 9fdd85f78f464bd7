/*
 * CRelayonHttpClientCtrl: one camera CGI request at a time through Relayon.
 *
 * Principle of operation:
 * 1. Request() fills a request record (connection, token with the time limit, path,
 *    query, credentials) and starts it; Relayon calls OnRequestStarted on its worker.
 * 2. The callbacks read the body straight into m_pBuffer, asking for exactly the room
 *    left; only a read that fills the buffer grows it (doubled, with the extra byte for
 *    the terminating zero kept), so a long log is read without a copy per read.
 * 3. Ending a request (body complete, failure, or cancellation) terminates the text,
 *    releases the transfer and sets m_hDoneEvent as the last action.
 * 4. Request() waits for the event up to the limit; on a time-out it removes the token
 *    and waits for the end, so no callback outlives the wrapper. Relayon also ends a
 *    request over its token's limit itself; that end is a time-out too.
 */
#pragma once

#include <cstdint>
#include <string>

#include "Relayon.h"
#include "tickwell_platform.h"

namespace tickwell {

// Request()'s code for a request that ran over its limit.
constexpr int32_t kRequestTimedOut = static_cast<int32_t>(0x80010000u);

class CRelayonHttpClientCtrl {
public:
    static constexpr int32_t kInitialCapacity = 20480;
    static constexpr int32_t kMaxCapacity = 64 * 1024 * 1024;  // no camera answer is larger

    CRelayonHttpClientCtrl(const std::string& host, int32_t port, const std::string& user,
                           const std::string& password);
    ~CRelayonHttpClientCtrl();
    CRelayonHttpClientCtrl(const CRelayonHttpClientCtrl&) = delete;
    CRelayonHttpClientCtrl& operator=(const CRelayonHttpClientCtrl&) = delete;

    // Sends one GET and waits for it: 0 with the body in `response`, -1 on a failure
    // (also for a path, query, user name or password too long for its field),
    // kRequestTimedOut after `limitMs`, or a negative connection code of Relayon.
    int32_t Request(const char* path, const std::string& query, uint32_t limitMs,
                    std::string& response);

    int32_t capacity() const { return m_nCapacity; }

private:
    static int32_t RELAYON_CALL OnRequestStarted(TRelayonCallbackRecord* record);
    static int32_t RELAYON_CALL OnDataRead(TRelayonCallbackRecord* record);
    void ReadMore(uint32_t cookie);
    void EndRequest();

    RELAYON_HANDLE m_hAgent = nullptr;
    RELAYON_HANDLE m_hTransfer = nullptr;
    TSmoSlotRecord m_tSlots{};
    char* m_pBuffer = nullptr;
    int32_t m_nCapacity = kInitialCapacity;
    int32_t m_nLength = 0;
    CAutoEvent m_hDoneEvent;
    int32_t m_nStatus = 0;
    std::string m_strHost;
    int32_t m_nPort;
    std::string m_strUser;
    std::string m_strPassword;
};

}  // namespace tickwell
