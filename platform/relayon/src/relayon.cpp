/*
 * Relayon on libcurl: HTTP GET requests run by a scheduler agent.
 *
 * Principle of operation:
 * 1. An agent owns a libcurl multi handle and one worker thread. Every libcurl call on
 *    the agent's transfers is made by that worker; the exported calls only queue work under
 *    the agent's mutex and wake the worker (curl_multi_wakeup).
 * 2. A transfer receives the body into its own queue (the write callback); when the unread
 *    part holds kHighWater bytes the transfer pauses (CURL_WRITEFUNC_PAUSE) until the
 *    caller has read some of it. Bytes read are dropped from the queue, so it never holds
 *    much more than kHighWater, however long the body.
 * 3. After each round of curl_multi_perform the worker dispatches callbacks one at a time,
 *    without holding the mutex while a callback runs: the "started" callback once the final
 *    response head is a 2xx (or the request failed, was cancelled or timed out), then one
 *    read callback per COMMON_TI_ReadData, with bytes from the queue, or the end of the
 *    body (RELAYON_S_ENDOFBODY), or the failure code. Each call is decided under the mutex
 *    just before it is made, so a transfer released meanwhile (by an earlier callback of
 *    the same round or by another thread) gets no callback.
 * 4. A removed token cancels its transfer, and a token's time limit, counted from the
 *    start of the request, times it out: the worker takes it out of the multi handle and
 *    the next pending callback reports RELAYON_E_CANCELLED or RELAYON_E_TIMEOUT, so the
 *    caller always hears the end. The worker sleeps no longer than the nearest limit.
 * 5. Released transfers are freed by the worker between rounds. A release from another
 *    thread waits for a callback of that transfer in progress; a release from inside a
 *    callback only marks it, which the next decision sees.
 * Credentials go to libcurl through CURLOPT_USERNAME/CURLOPT_PASSWORD, never into the URL
 * or a trace; Basic and Digest are both offered and libcurl picks what the server asks.
 */
#include "Relayon.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "relayon_trace.h"

namespace relayon {

namespace {

std::atomic<TraceSink> g_traceSink{nullptr};

constexpr std::size_t kHighWater = 1024 * 1024;  // unread body bytes before pausing
constexpr std::size_t kCompactFrom = 64 * 1024;  // read bytes dropped from the queue front
constexpr long kIdleWaitMs = 1000;

using SteadyClock = std::chrono::steady_clock;

std::atomic<std::size_t> g_queuePeak{0};
constexpr std::size_t kMaxHost = 255;
constexpr std::size_t kMaxConnections = 4096;

struct Connection {
    std::string host;
    int port;
};

struct Agent;

struct Transfer {
    Agent* agent = nullptr;
    CURL* easy = nullptr;
    std::string url;   // without credentials
    std::string user;
    std::string password;
    const void* token = nullptr;
    const void* tokenSelf = nullptr;
    TRelayonCallback onStarted = nullptr;
    void* startedContext = nullptr;
    uint32_t cookie = 0;
    bool limited = false;  // the token carries a time limit
    SteadyClock::time_point deadline;
    char errorText[CURL_ERROR_SIZE] = {};

    // Guarded by agent->mutex.
    bool inMulti = false;
    bool headOk = false;          // the final response head is a 2xx
    bool done = false;            // libcurl finished (or the transfer was cancelled)
    int32_t result = 0;           // when done: 0, or a failure code
    bool cancelled = false;
    bool released = false;
    bool startedDelivered = false;
    bool paused = false;
    long httpStatus = 0;
    std::string queue;
    std::size_t queueOffset = 0;
    bool readPending = false;
    TRelayonCallback onRead = nullptr;
    void* readContext = nullptr;
    uint32_t wanted = 0;
    void* dest = nullptr;
};

struct Agent {
    std::mutex mutex;
    CURLM* multi = nullptr;
    std::thread worker;
    std::thread::id workerId;  // set before the agent is handed out, then only read
    bool stopping = false;
    std::vector<Transfer*> transfers;
    // The callback in progress (guarded by mutex): its transfer, and a count of callbacks
    // ended, so a release from another thread can wait for the one it saw running.
    Transfer* inCallback = nullptr;
    uint64_t callbacksEnded = 0;
    int releaseWaiters = 0;  // releases waiting on callbackEnded; the agent outlives them
    std::condition_variable callbackEnded;

    void wake() { curl_multi_wakeup(multi); }
    void run();
};

// Handles handed out, so a stale or foreign handle is refused instead of followed.
std::mutex g_handlesMutex;
std::set<Agent*> g_agents;
std::set<Transfer*> g_transfers;
std::map<std::string, std::unique_ptr<Connection>> g_connections;

std::once_flag g_curlInit;

bool fieldText(const char* field, std::size_t size, std::string& out) {
    const void* end = std::memchr(field, '\0', size);
    if (!end) return false;  // not terminated inside its field
    out.assign(field, static_cast<const char*>(end) - field);
    return true;
}

// A URL part may not carry spaces, controls or a fragment: they would change the request.
bool plainUrlText(const std::string& text) {
    for (unsigned char c : text)
        if (c <= 0x20 || c >= 0x7F || c == '#') return false;
    return true;
}

bool validHost(const std::string& host) {
    if (host.empty() || host.size() > kMaxHost) return false;
    if (host.front() == '[') {  // IPv6 literal
        if (host.back() != ']' || host.size() < 3) return false;
        for (std::size_t i = 1; i + 1 < host.size(); ++i) {
            char c = host[i];
            if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.')
                return false;
        }
        return true;
    }
    for (char c : host)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != '_')
            return false;
    return true;
}

int32_t curlFailure(CURLcode code) {
    switch (code) {
        case CURLE_COULDNT_CONNECT:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_OPERATION_TIMEDOUT:
            return RELAYON_E_CONNECT;
        case CURLE_OUT_OF_MEMORY:
            return RELAYON_E_OUTOFMEMORY;
        default:
            return RELAYON_E_NETWORK;
    }
}

// The empty line that ends a response head: CR LF, or a bare LF as many servers send.
bool endOfHead(const char* data, size_t length) {
    return (length == 2 && data[0] == '\r' && data[1] == '\n') || (length == 1 && data[0] == '\n');
}

// Drops bytes already read from the front of the queue: all of them once everything is
// read, otherwise when they are many and at least half the queue (moves stay amortised).
void compactQueue(Transfer* t) {
    if (t->queueOffset == t->queue.size()) {
        t->queue.clear();
        t->queueOffset = 0;
    } else if (t->queueOffset >= kCompactFrom && t->queueOffset * 2 >= t->queue.size()) {
        t->queue.erase(0, t->queueOffset);
        t->queueOffset = 0;
    }
}

void notePeak(const std::string& queue) {
    std::size_t held = queue.capacity();
    std::size_t seen = g_queuePeak.load(std::memory_order_relaxed);
    while (held > seen && !g_queuePeak.compare_exchange_weak(seen, held)) {
    }
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
    Transfer* t = static_cast<Transfer*>(user);
    size_t length = size * count;
    if (endOfHead(data, length)) {
        long status = 0;
        curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
        if (status >= 200 && status < 300) {
            std::lock_guard<std::mutex> lock(t->agent->mutex);
            t->headOk = true;
            t->httpStatus = status;
        }
    }
    return length;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
    Transfer* t = static_cast<Transfer*>(user);
    size_t length = size * count;
    long status = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
    std::lock_guard<std::mutex> lock(t->agent->mutex);
    if (status < 200 || status >= 300) {
        // The body of a refusal (or of an authentication round) is not the caller's; the
        // status decides the result when the transfer ends.
        t->httpStatus = status;
        return length;
    }
    if (t->cancelled || t->released || t->done) return 0;
    t->headOk = true;  // body bytes of a 2xx: the head is complete, however it ended
    if (t->queue.size() - t->queueOffset >= kHighWater) {
        t->paused = true;
        return CURL_WRITEFUNC_PAUSE;
    }
    try {
        if (t->queueOffset > 0 && t->queue.size() + length > t->queue.capacity()) {
            // Room is made from bytes already read before the queue would grow.
            t->queue.erase(0, t->queueOffset);
            t->queueOffset = 0;
        }
        t->queue.append(data, length);
    } catch (const std::bad_alloc&) {
        return 0;
    }
    notePeak(t->queue);
    return length;
}

void destroyTransfer(CURLM* multi, Transfer* t) {
    if (t->inMulti) curl_multi_remove_handle(multi, t->easy);
    if (t->easy) curl_easy_cleanup(t->easy);
    {
        std::lock_guard<std::mutex> lock(g_handlesMutex);
        g_transfers.erase(t);
    }
    delete t;
}

struct PendingCall {
    TRelayonCallback callback;
    TRelayonCallbackRecord record;
};

// Decides the next callback of `t` (under the agent's mutex): false when it has none now.
// A read takes its bytes out of the queue here, into the caller's buffer.
bool nextCall(Transfer* t, PendingCall& call) {
    if (t->released) return false;
    call.record = {};
    call.record.dwReadCookie = t->cookie;
    if (!t->startedDelivered) {
        if (!t->headOk && !t->done) return false;
        t->startedDelivered = true;
        call.callback = t->onStarted;
        call.record.pContext = t->startedContext;
        if (t->cancelled)
            call.record.iStatus = RELAYON_E_CANCELLED;
        else if (!t->headOk)
            call.record.iStatus = t->result != 0 ? t->result : RELAYON_E_NETWORK;
        return true;
    }
    if (!t->readPending) return false;
    std::size_t available = t->queue.size() - t->queueOffset;
    call.callback = t->onRead;
    call.record.pContext = t->readContext;
    if (t->cancelled) {
        call.record.iStatus = RELAYON_E_CANCELLED;
    } else if (available > 0) {
        std::size_t n = std::min<std::size_t>(available, t->wanted);
        std::memcpy(t->dest, t->queue.data() + t->queueOffset, n);
        t->queueOffset += n;
        compactQueue(t);
        call.record.dwBytesRead = static_cast<uint32_t>(n);
    } else if (t->done) {
        call.record.iStatus = t->result == 0 ? RELAYON_S_ENDOFBODY : t->result;
    } else {
        return false;  // wait for more of the body
    }
    t->readPending = false;
    return true;
}

void Agent::run() {
    std::vector<Transfer*> round;
    for (;;) {
        std::vector<Transfer*> toAdd, toRemove, toFree, toResume;
        long waitMs = kIdleWaitMs;
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (stopping) break;
            const SteadyClock::time_point now = SteadyClock::now();
            for (auto it = transfers.begin(); it != transfers.end();) {
                Transfer* t = *it;
                if (t->released) {
                    toFree.push_back(t);
                    it = transfers.erase(it);
                    continue;
                }
                if (!t->done && !t->cancelled && t->limited) {
                    if (now >= t->deadline) {
                        trace("relayon: %s ran over its time limit\n", t->url.c_str());
                        t->done = true;
                        t->result = RELAYON_E_TIMEOUT;
                        if (t->inMulti) toRemove.push_back(t);
                    } else {
                        auto left = std::chrono::ceil<std::chrono::milliseconds>(t->deadline - now);
                        waitMs = std::min<long>(waitMs, static_cast<long>(left.count()));
                    }
                }
                if (!t->inMulti && !t->done && !t->cancelled) toAdd.push_back(t);
                if (t->cancelled && !t->done) {
                    t->done = true;
                    t->result = RELAYON_E_CANCELLED;
                    if (t->inMulti) toRemove.push_back(t);
                }
                if (t->paused && t->queue.size() - t->queueOffset < kHighWater && !t->done) {
                    t->paused = false;
                    toResume.push_back(t);
                }
                ++it;
            }
            for (Transfer* t : toAdd) t->inMulti = true;
            for (Transfer* t : toRemove) t->inMulti = false;
        }
        // libcurl calls without the mutex: its callbacks take it.
        for (Transfer* t : toFree) destroyTransfer(multi, t);
        for (Transfer* t : toRemove) curl_multi_remove_handle(multi, t->easy);
        for (Transfer* t : toAdd) curl_multi_add_handle(multi, t->easy);
        for (Transfer* t : toResume) curl_easy_pause(t->easy, CURLPAUSE_CONT);

        int running = 0;
        curl_multi_perform(multi, &running);
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
            if (message->msg != CURLMSG_DONE) continue;
            void* privateData = nullptr;
            curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &privateData);
            Transfer* t = static_cast<Transfer*>(privateData);
            if (!t) continue;
            CURLcode code = message->data.result;
            long status = 0;
            curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
            curl_multi_remove_handle(multi, t->easy);
            std::lock_guard<std::mutex> lock(mutex);
            t->inMulti = false;
            if (t->done) continue;  // cancelled or timed out meanwhile
            t->done = true;
            if (status != 0 && (status < 200 || status >= 300)) {
                t->result = RELAYON_E_HTTP_BASE + static_cast<int32_t>(status & 0xFFFF);
                trace("relayon: %s answered HTTP %ld\n", t->url.c_str(), status);
            } else if (code != CURLE_OK) {
                t->result = curlFailure(code);
                trace("relayon: %s failed: %s\n", t->url.c_str(),
                      t->errorText[0] ? t->errorText : curl_easy_strerror(code));
            } else {
                t->result = 0;
                if (status != 0) t->headOk = true;  // a complete 2xx answer, even if empty
            }
        }

        // Dispatch callbacks, each decided just before it is made. Transfers are freed only
        // at the top of the loop, so every one in this round stays valid.
        bool called = false;
        {
            std::lock_guard<std::mutex> lock(mutex);
            round.assign(transfers.begin(), transfers.end());
        }
        for (Transfer* t : round) {
            PendingCall call;
            {
                std::lock_guard<std::mutex> lock(mutex);
                if (!nextCall(t, call)) continue;
                inCallback = t;
            }
            call.callback(&call.record);
            {
                std::lock_guard<std::mutex> lock(mutex);
                inCallback = nullptr;
                ++callbacksEnded;
            }
            callbackEnded.notify_all();
            called = true;
        }
        if (called) continue;  // callbacks usually queue the next read at once

        curl_multi_poll(multi, nullptr, 0, static_cast<int>(std::max<long>(waitMs, 1)), nullptr);
    }
}

}  // namespace

std::size_t queuePeak() { return g_queuePeak.load(); }
void resetQueuePeak() { g_queuePeak.store(0); }

TraceSink setTraceSink(TraceSink sink) { return g_traceSink.exchange(sink); }

void trace(const char* format, ...) {
    TraceSink sink = g_traceSink.load();
    if (!sink) return;
    char text[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    sink(text);
}

}  // namespace relayon

using namespace relayon;

extern "C" {

RELAYON_API int32_t RELAYON_CALL SCHEAGENT_Initialize(RELAYON_HANDLE* phAgent, uint32_t dwWorkers) {
    if (!phAgent) return RELAYON_E_INVALIDARG;
    *phAgent = nullptr;
    if (dwWorkers != 1) return RELAYON_E_INVALIDARG;
    std::call_once(g_curlInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    Agent* agent = new (std::nothrow) Agent;
    if (!agent) return RELAYON_E_OUTOFMEMORY;
    agent->multi = curl_multi_init();
    if (!agent->multi) {
        delete agent;
        return RELAYON_E_OUTOFMEMORY;
    }
    try {
        agent->worker = std::thread([agent] { agent->run(); });
        agent->workerId = agent->worker.get_id();
        std::lock_guard<std::mutex> lock(g_handlesMutex);
        g_agents.insert(agent);
    } catch (...) {
        if (agent->worker.joinable()) {
            {
                std::lock_guard<std::mutex> lock(agent->mutex);
                agent->stopping = true;
            }
            agent->wake();
            agent->worker.join();
        }
        curl_multi_cleanup(agent->multi);
        delete agent;
        return RELAYON_E_OUTOFMEMORY;
    }
    *phAgent = agent;
    return RELAYON_S_OK;
}

RELAYON_API int32_t RELAYON_CALL SCHEAGENT_Release(RELAYON_HANDLE* phAgent) {
    if (!phAgent || !*phAgent) return RELAYON_E_INVALIDARG;
    Agent* agent = static_cast<Agent*>(*phAgent);
    {
        std::lock_guard<std::mutex> lock(g_handlesMutex);
        if (!g_agents.count(agent)) return RELAYON_E_INVALIDARG;
        if (agent->worker.get_id() == std::this_thread::get_id()) return RELAYON_E_BUSY;
        g_agents.erase(agent);
    }
    {
        std::lock_guard<std::mutex> lock(agent->mutex);
        agent->stopping = true;
    }
    agent->wake();
    agent->worker.join();
    {
        // Releases that waited for a callback of this agent still touch it.
        std::unique_lock<std::mutex> lock(agent->mutex);
        agent->callbackEnded.wait(lock, [agent] { return agent->releaseWaiters == 0; });
    }
    for (Transfer* t : agent->transfers) destroyTransfer(agent->multi, t);
    agent->transfers.clear();
    curl_multi_cleanup(agent->multi);
    delete agent;
    *phAgent = nullptr;
    return RELAYON_S_OK;
}

RELAYON_API int32_t RELAYON_CALL SCHEAGENT_RemoveToken(RELAYON_HANDLE hAgent, uint32_t dwFlags,
                                                       void* pToken) {
    (void)dwFlags;
    if (!hAgent || !pToken) return RELAYON_E_INVALIDARG;
    Agent* agent = static_cast<Agent*>(hAgent);
    bool found = false;
    {
        std::lock_guard<std::mutex> handles(g_handlesMutex);
        if (!g_agents.count(agent)) return RELAYON_E_INVALIDARG;
        std::lock_guard<std::mutex> lock(agent->mutex);
        for (Transfer* t : agent->transfers) {
            if (!t->released && (t->token == pToken || t->tokenSelf == pToken)) {
                found = true;
                // One that already ran over its limit keeps ending with the time-out.
                if (t->done && t->result == RELAYON_E_TIMEOUT) continue;
                if (!t->cancelled) trace("relayon: %s cancelled\n", t->url.c_str());
                t->cancelled = true;
            }
        }
        if (found) agent->wake();
    }
    return found ? RELAYON_S_OK : RELAYON_E_NOTFOUND;
}

RELAYON_API int32_t RELAYON_CALL SMO_HttpRequest_SetConn(RELAYON_HANDLE* phConn, uint32_t, uint32_t,
                                                         uint32_t, const char* pszHost,
                                                         int32_t iPort) {
    if (!phConn || !pszHost) return RELAYON_E_INVALIDARG;
    std::size_t length = strnlen(pszHost, kMaxHost + 1);
    std::string host(pszHost, length);
    if (!validHost(host) || iPort <= 0 || iPort > 65535) return RELAYON_E_INVALIDARG;
    std::string key = host + ":" + std::to_string(iPort);
    try {
        std::lock_guard<std::mutex> lock(g_handlesMutex);
        auto it = g_connections.find(key);
        if (it == g_connections.end()) {
            // Connections are small and few (one per camera); they are kept for reuse.
            if (g_connections.size() >= kMaxConnections) return RELAYON_E_OUTOFMEMORY;
            it = g_connections.emplace(key, std::make_unique<Connection>(Connection{host, iPort}))
                     .first;
        }
        *phConn = it->second.get();
    } catch (...) {
        return RELAYON_E_OUTOFMEMORY;
    }
    return RELAYON_S_OK;
}

RELAYON_API int32_t RELAYON_CALL STATOKEN_TouchToken(TStaToken* pToken) {
    if (!pToken || pToken->pSelf != pToken) return RELAYON_E_INVALIDARG;
    return RELAYON_S_OK;
}

RELAYON_API int32_t RELAYON_CALL SMO_HttpRequest_InitEx(RELAYON_HANDLE hAgent, TSmoHttpRequest* pRequest,
                                                        TRelayonCallback pfnStarted, void* pContext,
                                                        RELAYON_HANDLE* phConn, TSmoSlotRecord* pSlots,
                                                        uint32_t) {
    if (!hAgent || !pRequest || !pfnStarted || !phConn || !*phConn || !pSlots ||
        !pSlots->phTransfer)
        return RELAYON_E_INVALIDARG;
    Agent* agent = static_cast<Agent*>(hAgent);
    const Connection* connection = static_cast<const Connection*>(*phConn);
    {
        std::lock_guard<std::mutex> lock(g_handlesMutex);
        if (!g_agents.count(agent)) return RELAYON_E_INVALIDARG;
        bool known = false;
        for (const auto& [key, value] : g_connections)
            if (value.get() == connection) known = true;
        if (!known) return RELAYON_E_INVALIDARG;
    }
    std::unique_ptr<Transfer> t(new (std::nothrow) Transfer);
    if (!t) return RELAYON_E_OUTOFMEMORY;
    std::string path, query;
    try {
        if (!fieldText(pRequest->szPath, sizeof(pRequest->szPath), path) ||
            !fieldText(pRequest->szQuery, sizeof(pRequest->szQuery), query) ||
            !fieldText(pRequest->szUser, sizeof(pRequest->szUser), t->user) ||
            !fieldText(pRequest->szPassword, sizeof(pRequest->szPassword), t->password))
            return RELAYON_E_INVALIDARG;
        if (path.empty() || path[0] != '/' || !plainUrlText(path) || !plainUrlText(query))
            return RELAYON_E_INVALIDARG;
        if (!query.empty() && query[0] != '?') query.insert(0, 1, '?');
        t->url = "http://" + connection->host + ":" + std::to_string(connection->port) + path +
                 query;
    } catch (...) {
        return RELAYON_E_OUTOFMEMORY;
    }
    t->agent = agent;
    t->onStarted = pfnStarted;
    t->startedContext = pContext;
    t->token = &pRequest->tToken;
    t->tokenSelf = pRequest->tToken.pSelf;
    if (pRequest->tToken.dwTimeLimit != 0) {
        t->limited = true;
        t->deadline = SteadyClock::now() + std::chrono::milliseconds(pRequest->tToken.dwTimeLimit);
    }
    t->easy = curl_easy_init();
    if (!t->easy) return RELAYON_E_OUTOFMEMORY;
    CURL* e = t->easy;
    curl_easy_setopt(e, CURLOPT_URL, t->url.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errorText);
    curl_easy_setopt(e, CURLOPT_PRIVATE, t.get());
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
    if (!t->user.empty()) {
        curl_easy_setopt(e, CURLOPT_HTTPAUTH, CURLAUTH_BASIC | CURLAUTH_DIGEST);
        curl_easy_setopt(e, CURLOPT_USERNAME, t->user.c_str());
        curl_easy_setopt(e, CURLOPT_PASSWORD, t->password.c_str());
    }
    Transfer* raw = t.get();
    try {
        std::lock_guard<std::mutex> handles(g_handlesMutex);
        g_transfers.insert(raw);
    } catch (...) {
        curl_easy_cleanup(e);
        return RELAYON_E_OUTOFMEMORY;
    }
    bool queued = false;
    {
        std::lock_guard<std::mutex> lock(agent->mutex);
        try {
            agent->transfers.push_back(raw);
            // Written before the worker can see the transfer, so callbacks find it set.
            *pSlots->phTransfer = raw;
            queued = true;
        } catch (...) {
        }
    }
    if (!queued) {
        std::lock_guard<std::mutex> handles(g_handlesMutex);
        g_transfers.erase(raw);
        curl_easy_cleanup(e);
        return RELAYON_E_OUTOFMEMORY;
    }
    t.release();
    trace("relayon: GET %s\n", raw->url.c_str());
    agent->wake();
    return RELAYON_S_OK;
}

RELAYON_API int32_t RELAYON_CALL COMMON_TI_ReadData(RELAYON_HANDLE hTransfer, uint32_t dwReadCookie,
                                                    TRelayonCallback pfnRead, void* pContext,
                                                    uint32_t dwWanted, void* pDest, uint32_t) {
    (void)dwReadCookie;
    if (!hTransfer || !pfnRead || !pDest || dwWanted == 0) return RELAYON_E_INVALIDARG;
    Transfer* t = static_cast<Transfer*>(hTransfer);
    Agent* agent;
    {
        // Lock order: handles, then the agent. A transfer in g_transfers is not freed.
        std::lock_guard<std::mutex> handles(g_handlesMutex);
        if (!g_transfers.count(t)) return RELAYON_E_INVALIDARG;
        agent = t->agent;
        std::lock_guard<std::mutex> lock(agent->mutex);
        if (t->released || t->readPending || !t->startedDelivered) return RELAYON_E_INVALIDARG;
        t->readPending = true;
        t->onRead = pfnRead;
        t->readContext = pContext;
        t->wanted = dwWanted;
        t->dest = pDest;
        agent->wake();  // under the handles lock: the agent cannot be released meanwhile
    }
    return RELAYON_S_OK;
}

RELAYON_API int32_t RELAYON_CALL COMMON_TI_Release(RELAYON_HANDLE* phTransfer) {
    if (!phTransfer || !*phTransfer) return RELAYON_E_INVALIDARG;
    Transfer* t = static_cast<Transfer*>(*phTransfer);
    std::unique_lock<std::mutex> handles(g_handlesMutex);
    if (!g_transfers.count(t)) return RELAYON_E_INVALIDARG;
    Agent* agent = t->agent;
    std::unique_lock<std::mutex> lock(agent->mutex);
    if (t->released) return RELAYON_E_INVALIDARG;
    // Marked under the agent's mutex: the worker decides every callback under it too, so
    // none of this transfer's callbacks starts from here on.
    t->released = true;
    agent->wake();
    if (agent->inCallback == t && std::this_thread::get_id() != agent->workerId) {
        // Its callback runs on the worker right now: wait for it to end. The callback may
        // itself call into Relayon, so the handle lock is given up first; the agent is not
        // freed while a release waits (SCHEAGENT_Release waits for releaseWaiters).
        const uint64_t running = agent->callbacksEnded;
        ++agent->releaseWaiters;
        handles.unlock();
        agent->callbackEnded.wait(lock,
                                  [agent, running] { return agent->callbacksEnded != running; });
        if (--agent->releaseWaiters == 0) agent->callbackEnded.notify_all();
    }
    lock.unlock();
    *phTransfer = nullptr;
    return RELAYON_S_OK;
}

}  // extern "C"
