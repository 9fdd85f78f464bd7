/*
 * CRelayonHttpClientCtrl (see relayon_http_client.h).
 */
#include "relayon_http_client.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

namespace tickwell {

namespace {

// The wrapper's status for a request Relayon ended with `status`: Relayon's own time-out
// (the limit is in the request's token) counts as running over the limit.
int32_t endStatus(int32_t status) {
    if (status == RELAYON_S_ENDOFBODY) return 0;
    return status == RELAYON_E_TIMEOUT ? kRequestTimedOut : -1;
}

// Copies `text` into a field of `size` bytes with its terminating zero; false (and
// nothing written) when it does not fit. A field holds at most size - 2 characters
// (1023 for paths and queries, 63 for user names and passwords).
bool copyField(char* field, std::size_t size, const std::string& text) {
    if (text.size() + 2 > size || std::memchr(text.data(), '\0', text.size())) return false;
    std::memcpy(field, text.c_str(), text.size() + 1);
    return true;
}

}  // namespace

CRelayonHttpClientCtrl::CRelayonHttpClientCtrl(const std::string& host, int32_t port,
                                               const std::string& user,
                                               const std::string& password)
    : m_strHost(host), m_nPort(port), m_strUser(user), m_strPassword(password) {
    m_nCapacity = kInitialCapacity;
    SCHEAGENT_Initialize(&m_hAgent, 1);
    m_pBuffer = static_cast<char*>(std::malloc(static_cast<std::size_t>(m_nCapacity) + 1));
    if (m_pBuffer) m_pBuffer[0] = '\0';
}

CRelayonHttpClientCtrl::~CRelayonHttpClientCtrl() {
    std::free(m_pBuffer);
    if (m_hAgent) SCHEAGENT_Release(&m_hAgent);
    // The password does not linger in freed memory.
    std::fill(m_strPassword.begin(), m_strPassword.end(), '\0');
}

int32_t CRelayonHttpClientCtrl::Request(const char* path, const std::string& query,
                                        uint32_t limitMs, std::string& response) {
    if (!m_pBuffer || !path) return -1;
    // The record is large; it lives until the request has ended (see the waits below).
    std::unique_ptr<TSmoHttpRequest> request(new (std::nothrow) TSmoHttpRequest);
    if (!request) return -1;
    std::memset(request.get(), 0, sizeof(*request));
    m_nLength = 0;
    m_nStatus = 0;

    int32_t rc = SMO_HttpRequest_SetConn(&request->hConn, 0, 0, 0, m_strHost.c_str(), m_nPort);
    if (rc < 0) return rc;

    request->pResponseText = &response;
    request->tToken.dwTimeLimit = limitMs;
    request->tToken.pSelf = &request->tToken;
    STATOKEN_TouchToken(&request->tToken);

    if (!copyField(request->szPath, sizeof(request->szPath), path) ||
        !copyField(request->szQuery, sizeof(request->szQuery), query) ||
        !copyField(request->szUser, sizeof(request->szUser), m_strUser) ||
        !copyField(request->szPassword, sizeof(request->szPassword), m_strPassword))
        return -1;

    m_tSlots.phTransfer = &m_hTransfer;
    m_tSlots.dwReserved1 = 0;
    m_tSlots.dwReserved2 = 0;
    rc = SMO_HttpRequest_InitEx(m_hAgent, request.get(), OnRequestStarted, this, &request->hConn,
                                &m_tSlots, 0);
    std::memset(request->szPassword, 0, sizeof(request->szPassword));
    if (rc < 0) return -1;

    if (!m_hDoneEvent.wait(limitMs)) {
        // Over the limit: cancel, and wait for Relayon to end the request through its
        // callback, so nothing touches this wrapper afterwards.
        SCHEAGENT_RemoveToken(m_hAgent, 0, request->tToken.pSelf);
        m_hDoneEvent.wait();
        return kRequestTimedOut;
    }
    if (m_nStatus == 0) {
        try {
            response.assign(m_pBuffer);
        } catch (...) {
            return -1;
        }
    }
    return m_nStatus;
}

int32_t RELAYON_CALL CRelayonHttpClientCtrl::OnRequestStarted(TRelayonCallbackRecord* record) {
    auto* self = static_cast<CRelayonHttpClientCtrl*>(record->pContext);
    if (record->iStatus != 0) {
        self->m_nStatus = record->iStatus == RELAYON_E_TIMEOUT ? kRequestTimedOut : -1;
        self->EndRequest();
        return 0;
    }
    self->ReadMore(record->dwReadCookie);
    return 0;
}

int32_t RELAYON_CALL CRelayonHttpClientCtrl::OnDataRead(TRelayonCallbackRecord* record) {
    auto* self = static_cast<CRelayonHttpClientCtrl*>(record->pContext);
    if (record->iStatus != 0) {
        self->m_nStatus = endStatus(record->iStatus);
        self->EndRequest();
        return 0;
    }
    // Relayon never delivers more than asked; a count beyond the room left is refused.
    if (record->dwBytesRead > static_cast<uint32_t>(self->m_nCapacity - self->m_nLength)) {
        self->m_nStatus = -1;
        self->EndRequest();
        return 0;
    }
    self->m_nLength += static_cast<int32_t>(record->dwBytesRead);
    if (self->m_nLength == self->m_nCapacity) {
        // Full: double the room, keeping one byte for the terminating zero.
        char* grown = nullptr;
        if (self->m_nCapacity <= kMaxCapacity / 2)
            grown = static_cast<char*>(
                std::malloc(2 * static_cast<std::size_t>(self->m_nCapacity) + 1));
        if (!grown) {
            self->m_nStatus = -1;
            self->EndRequest();
            return 0;
        }
        std::memcpy(grown, self->m_pBuffer, static_cast<std::size_t>(self->m_nLength));
        std::free(self->m_pBuffer);
        self->m_pBuffer = grown;
        self->m_nCapacity *= 2;
    }
    self->ReadMore(record->dwReadCookie);
    return 0;
}

void CRelayonHttpClientCtrl::ReadMore(uint32_t cookie) {
    int32_t rc = COMMON_TI_ReadData(m_hTransfer, cookie, OnDataRead, this,
                                    static_cast<uint32_t>(m_nCapacity - m_nLength),
                                    m_pBuffer + m_nLength, 1);
    if (rc < 0) {  // no callback will follow: end here rather than wait for the limit
        m_nStatus = -1;
        EndRequest();
    }
}

void CRelayonHttpClientCtrl::EndRequest() {
    m_pBuffer[m_nLength] = '\0';
    if (m_hTransfer) COMMON_TI_Release(&m_hTransfer);
    m_hDoneEvent.set();  // last: the waiting thread reads the fields from here on
}

}  // namespace tickwell
