/*
 * stream_camera.h - test helpers shared by the stream tests: the loopback test camera run
 * in-process on a port the OS chooses, and a recorder for Feedra's callbacks that tests
 * can wait on.
 */
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "Feedra.h"
#include "fakecam_options.h"
#include "fakecam_server.h"
#include "stream_routes.h"

// The test camera, serving the stream (and nothing else) on 127.0.0.1.
class StreamCamera {
public:
    explicit StreamCamera(FakecamOptions options) : m_server(options) {
        registerStreamRoutes(m_server, options);
        m_ok = m_server.start();
    }
    bool ok() const { return m_ok; }
    uint16_t port() const { return m_server.port(); }
    void stop() { m_server.stop(); }

    static FakecamOptions small(int fps = 25) {
        FakecamOptions o;
        o.width = 160;
        o.height = 120;
        o.fps = fps;
        o.user = "root";
        o.password = "secret";
        return o;
    }

private:
    fakecam::FakecamServer m_server;
    bool m_ok = false;
};

// Collects what a connection reports; every wait has a generous limit so a fault shows
// as a failed expectation instead of a hung test.
class FeedRecorder {
public:
    static int32_t FEEDRA_CALL onStatus(void* ctx, uint32_t status, uintptr_t reason,
                                        uintptr_t param2) {
        auto* r = static_cast<FeedRecorder*>(ctx);
        std::lock_guard<std::mutex> lk(r->m_mu);
        r->m_statuses.push_back(status & 0xFF);
        r->m_reasons.push_back({reason, param2});
        r->m_cv.notify_all();
        return 0;
    }
    static int32_t FEEDRA_CALL onData(void* ctx, void* frame) {
        auto* r = static_cast<FeedRecorder*>(ctx);
        auto* f = static_cast<TFeedraMediaFrame*>(frame);
        // Handed on first and outside the lock, as a host would: the receiver's own
        // locks are never held while the next stage takes its.
        if (r->m_forward) r->m_forward(r->m_forwardCtx, frame);
        std::lock_guard<std::mutex> lk(r->m_mu);
        ++r->m_frames;
        r->m_lastCodec = f->dwCodec;
        r->m_bytes += f->dwDataSize;
        r->m_cv.notify_all();
        return 0;
    }

    // Waits until `status` has been reported (counting from the start), or the limit.
    bool waitStatus(uint32_t status, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        std::unique_lock<std::mutex> lk(m_mu);
        return m_cv.wait_for(lk, limit, [&] {
            for (uint32_t s : m_statuses)
                if (s == status) return true;
            return false;
        });
    }
    // Waits until any final status (anything but 0) arrives; returns it, or -1.
    int waitFinal(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        std::unique_lock<std::mutex> lk(m_mu);
        int found = -1;
        m_cv.wait_for(lk, limit, [&] {
            for (uint32_t s : m_statuses)
                if (s != fcsConnected) {
                    found = static_cast<int>(s);
                    return true;
                }
            return false;
        });
        return found;
    }
    // Waits until any status arrives.
    bool waitAny(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        std::unique_lock<std::mutex> lk(m_mu);
        return m_cv.wait_for(lk, limit, [&] { return !m_statuses.empty(); });
    }
    bool waitFrames(long n, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        std::unique_lock<std::mutex> lk(m_mu);
        return m_cv.wait_for(lk, limit, [&] { return m_frames >= n; });
    }
    std::vector<uint32_t> statuses() {
        std::lock_guard<std::mutex> lk(m_mu);
        return m_statuses;
    }
    // dwParam1 and dwParam2 of every status, in order.
    std::vector<std::pair<uintptr_t, uintptr_t>> reasons() {
        std::lock_guard<std::mutex> lk(m_mu);
        return m_reasons;
    }
    long frames() {
        std::lock_guard<std::mutex> lk(m_mu);
        return m_frames;
    }
    uint32_t lastCodec() {
        std::lock_guard<std::mutex> lk(m_mu);
        return m_lastCodec;
    }
    void clear() {
        std::lock_guard<std::mutex> lk(m_mu);
        m_statuses.clear();
        m_reasons.clear();
        m_frames = 0;
    }
    // Hands every frame on (within the data callback) to fn(ctx, frame).
    void forwardTo(int32_t (*fn)(void*, void*), void* ctx) {
        m_forward = fn;
        m_forwardCtx = ctx;
    }

    // Fills a connection record the way the viewer does.
    TFeedraConnOptions options(uint16_t port, const char* user, const char* password,
                               const char* host = "127.0.0.1", const char* protocol = "auto") {
        TFeedraConnOptions o{};
        o.pfnStatus = onStatus;
        o.pfnData = onData;
        o.pvStatusContext = this;
        o.pvDataContext = this;
        o.wPort = port;
        o.dwMediaType = 2;
        o.pszProtocol = protocol;
        o.pszHost = host;
        o.pszUserName = user;
        o.pszPassword = password;
        o.dwStreamFlags = 1944;
        return o;
    }

private:
    std::mutex m_mu;
    std::condition_variable m_cv;
    std::vector<uint32_t> m_statuses;
    std::vector<std::pair<uintptr_t, uintptr_t>> m_reasons;
    long m_frames = 0;
    long m_bytes = 0;
    uint32_t m_lastCodec = 0;
    int32_t (*m_forward)(void*, void*) = nullptr;
    void* m_forwardCtx = nullptr;
};
