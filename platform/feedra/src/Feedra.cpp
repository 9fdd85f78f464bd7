/*
 * Feedra.cpp - the stream-receiving library on FFmpeg's libavformat.
 *
 * Principle of operation:
 *  1. Feedra_Initial makes a library handle; Feedra_CreateConnection makes a connection
 *     object owned by it. Both are kept in a process-wide registry so that a stale or
 *     foreign handle is refused with -1 instead of being dereferenced.
 *  2. Feedra_SetConnectionOptions copies the record and its texts into the connection;
 *     the copy applies to the next Feedra_Connect.
 *  3. Feedra_Connect starts one receiving thread with a snapshot of the options. The
 *     thread builds the address (credentials percent-escaped, so no character of them can
 *     change where the request goes; the host checked to be a plain name or address),
 *     opens it with avformat_open_input (trying the common stream paths while the camera
 *     answers 404, see Feedra.h), finds the video stream, reports fcsConnected and hands
 *     every packet to the data callback.
 *  4. Blocking I/O inside FFmpeg polls an AVIOInterruptCB. It ends the I/O when
 *     Feedra_Disconnect raised the stop flag or when nothing arrived for the receive
 *     time-out, so a stalled camera or a stop request never leaves the thread hanging.
 *  5. The thread ends with exactly one final status: fcsAuthFailed for a refused login,
 *     fcsStopped after a stop request, fcsBroken otherwise. Feedra_DeleteConnection joins
 *     it, so no callback of the connection runs once it has returned.
 *  6. FFmpeg's own log is silenced: its messages can carry the address with credentials.
 */
#include "Feedra.h"

#include <algorithm>
#include <cctype>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/log.h>
}

namespace {

using Clock = std::chrono::steady_clock;

struct Library;

// What one receiving thread works from: a private copy, so a later
// Feedra_SetConnectionOptions never changes a running connection.
struct ConnSettings {
    TFeedraStatusCallback pfnStatus = nullptr;
    TFeedraDataCallback pfnData = nullptr;
    void* pvStatusContext = nullptr;
    void* pvDataContext = nullptr;
    uint16_t wPort = 0;
    std::string protocol = "auto";
    std::string host;
    std::string user;
    std::string password;
};

struct Connection {
    Library* owner = nullptr;
    std::mutex mu;  // guards settings, worker, workerId
    ConnSettings settings;
    std::thread worker;
    std::thread::id workerId;
    // True from Feedra_Connect until the thread is about to give its final status; a
    // Connect after that starts a new thread even if the old one is still in its callback.
    std::atomic<bool> running{false};
    std::atomic<bool> stop{false};
    std::atomic<int64_t> deadlineNs{0};  // steady-clock time after which I/O gives up
    int64_t timeoutNs = 0;

    ~Connection() {
        // Wipe the password copy before the memory goes back to the heap.
        std::fill(settings.password.begin(), settings.password.end(), '\0');
    }
};

struct Library {
    std::mutex mu;
    std::vector<Connection*> connections;
    uint32_t maxConnections = 0;
};

std::mutex g_registryMu;
std::unordered_set<void*> g_libraries;
std::unordered_set<void*> g_connections;

int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
}

// FFmpeg's messages name the address being opened, credentials included: drop them all.
void silentLog(void*, int, const char*, va_list) {}

void initFfmpegOnce() {
    static std::once_flag once;
    std::call_once(once, [] {
        av_log_set_callback(silentLog);
        av_log_set_level(AV_LOG_QUIET);
        avformat_network_init();
    });
}

// Receive time-out: FEEDRA_TIMEOUT_MS, default 10 s. It bounds opening as well as the gap
// between two frames, so a camera that stalls ends in fcsBroken instead of a hang.
int64_t receiveTimeoutNs() {
    const char* s = std::getenv("FEEDRA_TIMEOUT_MS");
    long long ms = 10000;
    if (s && *s) {
        char* end = nullptr;
        long long v = std::strtoll(s, &end, 10);
        if (end && *end == '\0' && v > 0 && v < 3600LL * 1000) ms = v;
    }
    return ms * 1000000LL;
}

int interruptCallback(void* opaque) {
    auto* c = static_cast<Connection*>(opaque);
    if (c->stop.load(std::memory_order_relaxed)) return 1;
    return nowNs() > c->deadlineNs.load(std::memory_order_relaxed) ? 1 : 0;
}

// Percent-escapes everything but the unreserved characters, so a user name or password
// with '@', ':', '/', '?', '#', '%' or any other byte stays inside the credentials part.
std::string escapeComponent(const std::string& s) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(s.size() * 3);
    for (unsigned char ch : s) {
        if ((ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') ||
            ch == '-' || ch == '.' || ch == '_' || ch == '~') {
            out += static_cast<char>(ch);
        } else {
            out += '%';
            out += hex[ch >> 4];
            out += hex[ch & 15];
        }
    }
    return out;
}

// A host is a name or IPv4 address (letters, digits, '-', '.') or a bracketed IPv6
// address. Anything else could redirect the request and is refused.
bool validHost(const std::string& h) {
    if (h.empty() || h.size() > 253) return false;
    if (h.front() == '[') {
        if (h.size() < 3 || h.back() != ']') return false;
        for (size_t i = 1; i + 1 < h.size(); ++i) {
            char ch = h[i];
            if (!(std::isxdigit(static_cast<unsigned char>(ch)) || ch == ':' || ch == '.'))
                return false;
        }
        return true;
    }
    for (char ch : h) {
        if (!(std::isalnum(static_cast<unsigned char>(ch)) || ch == '-' || ch == '.')) return false;
    }
    return true;
}

// Paths tried in turn while the camera answers "404 Not Found": FEEDRA_STREAM_PATH alone
// when it is set; otherwise the protocol's default and, over HTTP, the other paths that
// MJPEG cameras commonly serve. A path must be absolute, printable and without spaces.
std::vector<std::string> streamPaths(bool rtsp) {
    std::vector<std::string> paths;
    const char* env = std::getenv("FEEDRA_STREAM_PATH");
    if (env && *env) {
        paths.emplace_back(env);
    } else if (rtsp) {
        paths.emplace_back(FEEDRA_DEFAULT_RTSP_PATH);
    } else {
        paths = {FEEDRA_DEFAULT_HTTP_PATH, "/", "/video", "/mjpeg", "/stream", "/video.cgi", "/stream.mjpg"};
    }
    for (std::string& p : paths) {
        if (p.front() != '/') p.insert(p.begin(), '/');
        for (char ch : p) {
            if (static_cast<unsigned char>(ch) <= 0x20 || static_cast<unsigned char>(ch) >= 0x7F || ch == '#') {
                p.clear();
                break;
            }
        }
    }
    std::erase_if(paths, [](const std::string& p) { return p.empty(); });
    return paths;
}

std::string lower(std::string s) {
    for (char& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return s;
}

// Builds the address for one path; empty when the settings cannot make a safe one.
std::string buildUrl(const ConnSettings& s, bool rtsp, const std::string& path) {
    if (!validHost(s.host) || path.empty()) return std::string();
    unsigned port = s.wPort ? s.wPort : (rtsp ? 554u : 80u);
    std::string url = rtsp ? "rtsp://" : "http://";
    if (!s.user.empty() || !s.password.empty()) {
        url += escapeComponent(s.user);
        url += ':';
        url += escapeComponent(s.password);
        url += '@';
    }
    url += s.host;
    url += ':';
    url += std::to_string(port);
    url += path;
    return url;
}

// The protocol: "auto" is RTSP on port 554 and HTTP otherwise. False for an unknown text.
bool chooseProtocol(const ConnSettings& s, bool* rtsp) {
    std::string proto = lower(s.protocol.empty() ? std::string("auto") : s.protocol);
    if (proto == "auto")
        *rtsp = s.wPort == 554;
    else if (proto == "rtsp")
        *rtsp = true;
    else if (proto == "http")
        *rtsp = false;
    else
        return false;
    return true;
}

// Opens one address. On failure returns FFmpeg's error and leaves *out null.
int openInput(Connection* c, const ConnSettings& s, bool rtsp, const std::string& path, bool basicFirst,
              AVFormatContext** out) {
    *out = nullptr;
    std::string url = buildUrl(s, rtsp, path);
    if (url.empty()) return AVERROR(EINVAL);
    AVFormatContext* fmt = avformat_alloc_context();
    if (!fmt) return AVERROR(ENOMEM);
    fmt->interrupt_callback.callback = interruptCallback;
    fmt->interrupt_callback.opaque = c;
    // Cameras send a frame at a time: keep probing short so the first picture comes soon.
    fmt->probesize = 4 * 1024 * 1024;
    fmt->max_analyze_duration = AV_TIME_BASE / 2;
    AVDictionary* opts = nullptr;
    if (!rtsp) {
        av_dict_set(&opts, "reconnect", "0", 0);
        av_dict_set(&opts, "seekable", "0", 0);
        av_dict_set(&opts, "user_agent", "Feedra/1.0", 0);
        // For a server that refuses without saying which scheme it wants.
        if (basicFirst) av_dict_set(&opts, "auth_type", "basic", 0);
    }
    int err = avformat_open_input(&fmt, url.c_str(), nullptr, &opts);
    std::fill(url.begin(), url.end(), '\0');
    av_dict_free(&opts);
    if (err < 0) return err;  // fmt was freed by avformat_open_input
    *out = fmt;
    return 0;
}

uint32_t codecCode(AVCodecID id) {
    switch (id) {
    case AV_CODEC_ID_MJPEG: return fmcMJPEG;
    case AV_CODEC_ID_H264: return fmcH264;
    case AV_CODEC_ID_HEVC: return fmcH265;
    case AV_CODEC_ID_MPEG4: return fmcMPEG4;
    default: return fmcUnknown;
    }
}

void report(const ConnSettings& s, uint32_t status) {
    if (s.pfnStatus) s.pfnStatus(s.pvStatusContext, status, 0, 0);
}

bool isAuthError(int err) {
    return err == AVERROR_HTTP_UNAUTHORIZED || err == AVERROR_HTTP_FORBIDDEN;
}

// The receiving thread: open, report, deliver, and end with one final status.
void receive(Connection* c, ConnSettings s) {
    auto touch = [c] { c->deadlineNs.store(nowNs() + c->timeoutNs, std::memory_order_relaxed); };
    touch();

    uint32_t finalStatus = fcsBroken;
    bool isRtsp = false;
    AVFormatContext* fmt = nullptr;
    AVPacket* pkt = av_packet_alloc();
    if (!pkt || !chooseProtocol(s, &isRtsp)) goto done;

    {
        const bool haveCredentials = !s.user.empty() || !s.password.empty();
        int err = AVERROR(EINVAL);
        for (const std::string& path : streamPaths(isRtsp)) {
            err = openInput(c, s, isRtsp, path, false, &fmt);
            if (err == AVERROR_HTTP_UNAUTHORIZED && !isRtsp && haveCredentials && !c->stop.load())
                err = openInput(c, s, isRtsp, path, true, &fmt);
            if (err != AVERROR_HTTP_NOT_FOUND || c->stop.load()) break;
        }
        if (err < 0) {
            if (c->stop.load()) finalStatus = fcsStopped;
            else if (isAuthError(err)) finalStatus = fcsAuthFailed;
            goto done;
        }
    }
    if (avformat_find_stream_info(fmt, nullptr) < 0) {
        if (c->stop.load()) finalStatus = fcsStopped;
        goto done;
    }
    {
        int vs = av_find_best_stream(fmt, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
        if (vs < 0) {
            if (c->stop.load()) finalStatus = fcsStopped;
            goto done;
        }
        for (unsigned i = 0; i < fmt->nb_streams; ++i)
            if (static_cast<int>(i) != vs) fmt->streams[i]->discard = AVDISCARD_ALL;
        const AVStream* st = fmt->streams[vs];

        if (c->stop.load()) {
            finalStatus = fcsStopped;
            goto done;
        }
        report(s, fcsConnected);

        uint32_t seq = 0;
        for (;;) {
            touch();
            int err = av_read_frame(fmt, pkt);
            if (err < 0) break;
            if (pkt->stream_index == vs && pkt->size > 0) {
                const AVCodecParameters* par = st->codecpar;
                TFeedraMediaFrame f{};
                f.dwSize = sizeof(f);
                f.dwCodec = codecCode(par->codec_id);
                f.dwFlags = (pkt->flags & AV_PKT_FLAG_KEY) ? fmfKeyFrame : 0;
                f.dwSequence = seq++;
                f.llTimestampUs = pkt->pts == AV_NOPTS_VALUE
                                      ? INT64_MIN
                                      : av_rescale_q(pkt->pts, st->time_base, AVRational{1, 1000000});
                f.pbyData = pkt->data;
                f.dwDataSize = static_cast<uint32_t>(pkt->size);
                f.pbyExtraData = par->extradata;
                f.dwExtraDataSize = par->extradata_size > 0 ? static_cast<uint32_t>(par->extradata_size) : 0;
                f.dwWidth = par->width > 0 ? static_cast<uint32_t>(par->width) : 0;
                f.dwHeight = par->height > 0 ? static_cast<uint32_t>(par->height) : 0;
                if (s.pfnData && !c->stop.load(std::memory_order_relaxed)) s.pfnData(s.pvDataContext, &f);
            }
            av_packet_unref(pkt);
            if (c->stop.load(std::memory_order_relaxed)) break;
        }
        finalStatus = c->stop.load() ? fcsStopped : fcsBroken;
    }

done:
    if (c->stop.load()) finalStatus = fcsStopped;
    av_packet_free(&pkt);
    if (fmt) avformat_close_input(&fmt);
    avformat_free_context(fmt);
    std::fill(s.password.begin(), s.password.end(), '\0');
    c->running.store(false);
    report(s, finalStatus);
}

bool registered(std::unordered_set<void*>& set, void* h) {
    std::lock_guard<std::mutex> lk(g_registryMu);
    return h && set.count(h) != 0;
}

// Stops and joins the receiving thread. Refuses (false) when called on that thread.
bool stopAndJoin(Connection* c) {
    std::thread t;
    {
        std::lock_guard<std::mutex> lk(c->mu);
        if (c->worker.joinable() && c->workerId == std::this_thread::get_id()) return false;
        c->stop.store(true);
        t = std::move(c->worker);
    }
    if (t.joinable()) t.join();
    return true;
}

}  // namespace

extern "C" {

FEEDRA_API int32_t FEEDRA_CALL Feedra_Initial(FEEDRA_HANDLE* phFeedra, uint32_t dwMaxConnections,
                                              uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {
    if (!phFeedra) return -1;
    try {
        initFfmpegOnce();
        auto lib = std::make_unique<Library>();
        lib->maxConnections = dwMaxConnections;
        std::lock_guard<std::mutex> lk(g_registryMu);
        g_libraries.insert(lib.get());
        *phFeedra = lib.release();
        return 0;
    } catch (...) {
        return -1;
    }
}

FEEDRA_API int32_t FEEDRA_CALL Feedra_CreateConnection(FEEDRA_HANDLE hFeedra, FEEDRA_HANDLE* phConn) {
    if (!phConn || !registered(g_libraries, hFeedra)) return -1;
    auto* lib = static_cast<Library*>(hFeedra);
    try {
        std::lock_guard<std::mutex> lk(lib->mu);
        if (lib->maxConnections && lib->connections.size() >= lib->maxConnections) return -1;
        auto c = std::make_unique<Connection>();
        c->owner = lib;
        lib->connections.push_back(c.get());
        {
            std::lock_guard<std::mutex> rk(g_registryMu);
            try {
                g_connections.insert(c.get());
            } catch (...) {
                lib->connections.pop_back();
                throw;
            }
        }
        *phConn = c.release();
        return 0;
    } catch (...) {
        return -1;
    }
}

FEEDRA_API int32_t FEEDRA_CALL Feedra_SetConnectionOptions(FEEDRA_HANDLE hConn,
                                                           const TFeedraConnOptions* pOptions) {
    if (!pOptions || !registered(g_connections, hConn)) return -1;
    auto* c = static_cast<Connection*>(hConn);
    try {
        ConnSettings s;
        s.pfnStatus = pOptions->pfnStatus;
        s.pfnData = pOptions->pfnData;
        s.pvStatusContext = pOptions->pvStatusContext;
        s.pvDataContext = pOptions->pvDataContext;
        s.wPort = pOptions->wPort;
        s.protocol = pOptions->pszProtocol ? pOptions->pszProtocol : "auto";
        s.host = pOptions->pszHost ? pOptions->pszHost : "";
        s.user = pOptions->pszUserName ? pOptions->pszUserName : "";
        s.password = pOptions->pszPassword ? pOptions->pszPassword : "";
        std::lock_guard<std::mutex> lk(c->mu);
        std::fill(c->settings.password.begin(), c->settings.password.end(), '\0');
        c->settings = std::move(s);
        return 0;
    } catch (...) {
        return -1;
    }
}

FEEDRA_API int32_t FEEDRA_CALL Feedra_Connect(FEEDRA_HANDLE hConn) {
    if (!registered(g_connections, hConn)) return -1;
    auto* c = static_cast<Connection*>(hConn);
    try {
        std::unique_lock<std::mutex> lk(c->mu);
        if (c->running.load()) return 0;
        if (c->worker.joinable()) {
            // The previous thread is giving or has given its final status; reap it, unless
            // this is that thread calling from its own last callback.
            if (c->workerId == std::this_thread::get_id()) return -1;
            c->worker.join();
        }
        c->stop.store(false);
        c->timeoutNs = receiveTimeoutNs();
        c->deadlineNs.store(nowNs() + c->timeoutNs);
        c->running.store(true);
        try {
            c->worker = std::thread(receive, c, c->settings);
        } catch (...) {
            c->running.store(false);
            return -1;
        }
        c->workerId = c->worker.get_id();
        return 0;
    } catch (...) {
        return -1;
    }
}

FEEDRA_API int32_t FEEDRA_CALL Feedra_Disconnect(FEEDRA_HANDLE hConn) {
    if (!registered(g_connections, hConn)) return -1;
    static_cast<Connection*>(hConn)->stop.store(true);
    return 0;
}

FEEDRA_API int32_t FEEDRA_CALL Feedra_DeleteConnection(FEEDRA_HANDLE hFeedra, FEEDRA_HANDLE* phConn) {
    if (!phConn || !registered(g_libraries, hFeedra) || !registered(g_connections, *phConn))
        return -1;
    auto* lib = static_cast<Library*>(hFeedra);
    auto* c = static_cast<Connection*>(*phConn);
    if (c->owner != lib) return -1;
    if (!stopAndJoin(c)) return -1;
    {
        std::lock_guard<std::mutex> lk(lib->mu);
        lib->connections.erase(std::remove(lib->connections.begin(), lib->connections.end(), c),
                               lib->connections.end());
    }
    {
        std::lock_guard<std::mutex> rk(g_registryMu);
        g_connections.erase(c);
    }
    delete c;
    *phConn = nullptr;
    return 0;
}

FEEDRA_API int32_t FEEDRA_CALL Feedra_Release(FEEDRA_HANDLE* phFeedra) {
    if (!phFeedra || !registered(g_libraries, *phFeedra)) return -1;
    auto* lib = static_cast<Library*>(*phFeedra);
    std::vector<Connection*> left;
    {
        std::lock_guard<std::mutex> lk(lib->mu);
        left = lib->connections;
    }
    for (Connection* c : left) {
        FEEDRA_HANDLE h = c;
        if (Feedra_DeleteConnection(lib, &h) != 0) return -1;
    }
    {
        std::lock_guard<std::mutex> rk(g_registryMu);
        g_libraries.erase(lib);
    }
    delete lib;
    *phFeedra = nullptr;
    return 0;
}

}  // extern "C"
