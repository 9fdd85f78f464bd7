/*
 * Feedra.cpp - the stream-receiving library on FFmpeg's libavformat.
 *
 * Principle of operation:
 *  1. Feedra_Initial makes a library handle; Feedra_CreateConnection makes a connection
 *     object owned by it. Both are kept, shared-owned, in a process-wide registry: every
 *     export takes its own reference for the whole call, so a stale or foreign handle is
 *     refused with -1 and a handle deleted by another thread meanwhile is never freed
 *     under a call that is still using it.
 *  2. Feedra_SetConnectionOptions copies the record and its texts into the connection and
 *     works out the address (see Feedra.h: a URL in pszHost, its scheme, port and path);
 *     the copy applies to the next Feedra_Connect.
 *  3. Feedra_Connect starts one attempt: a receiving thread with a snapshot of the options
 *     and its own stop flag. A thread left from an earlier attempt that is still ending is
 *     joined by the new thread before it starts, so statuses keep their order and the
 *     caller never waits. The thread opens the address with avformat_open_input (the
 *     credentials percent-escaped in the address it hands to FFmpeg only; the host checked
 *     to be a plain name or address), finds the video stream, reports fcsConnected and
 *     hands every picture to the data callback. Over HTTP a demuxed packet is a picture;
 *     over RTSP the codec parsers are off and the packets of one RTP timestamp are
 *     gathered into one picture (deliverFrames), because a parser ends a picture at a
 *     parameter set that cameras repeat before every slice of a key picture.
 *  4. Blocking I/O inside FFmpeg polls an AVIOInterruptCB. It ends the I/O when
 *     Feedra_Disconnect raised the attempt's stop flag, when nothing arrived for the
 *     receive time-out, or when more than FEEDRA_MAX_FRAME_BYTES arrived since the last
 *     frame (a camera sending an endless frame), so nothing leaves the thread hanging or
 *     growing.
 *  5. The thread ends with exactly one final status and its reason (fsr*): fcsAuthFailed
 *     for a refused login, fcsStopped after a stop request, fcsBroken otherwise.
 *     Feedra_DeleteConnection joins it, so no callback of the connection runs once it has
 *     returned.
 *  6. FFmpeg's own log is silenced: its messages can carry the address with credentials.
 *     The address shown to the host (Feedra_GetStreamUrl) never carries them.
 */
#include "Feedra.h"

#include <netdb.h>
#include <sys/socket.h>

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
#include <unordered_map>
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

    void wipe() { std::fill(password.begin(), password.end(), '\0'); }
};

// Where a connection goes, worked out from the options and the environment.
struct Target {
    bool valid = false;  // false: the host text or protocol cannot make a safe address
    bool rtsp = false;
    std::string host;  // a plain name, an IPv4 address or a bracketed IPv6 address
    unsigned port = 0;
    std::vector<std::string> paths;  // tried in turn while the camera answers 404
};

// Why the interrupt callback ended a blocking call.
enum class Interrupt { None, Stop, Timeout, Oversize };

// One Feedra_Connect: its own stop flag and clock, so a thread still ending an earlier
// attempt never sees the flags of the next one.
struct Attempt {
    std::atomic<bool> stop{false};
    // Set just before the final status: a Connect from then on starts a fresh attempt,
    // even from inside that status callback.
    std::atomic<bool> ended{false};
    std::atomic<int64_t> deadlineNs{0};  // steady-clock time after which I/O gives up
    int64_t timeoutNs = 0;
    // Receiving thread only: the open stream and its byte position at the last frame.
    AVFormatContext* fmt = nullptr;
    int64_t posAtFrame = 0;
    Interrupt cause = Interrupt::None;
};

struct Connection {
    Library* owner = nullptr;
    std::mutex mu;  // guards everything below
    ConnSettings settings;
    std::string url;  // the address in use or last used, without credentials
    std::shared_ptr<Attempt> attempt;
    std::thread worker;                 // the newest attempt's thread
    std::vector<std::thread::id> live;  // threads of this connection not yet ended
    bool deleted = false;

    bool onOwnThread() const {
        return std::find(live.begin(), live.end(), std::this_thread::get_id()) != live.end();
    }
    ~Connection() { settings.wipe(); }
};

struct Library {
    std::mutex mu;
    std::vector<Connection*> connections;
    uint32_t maxConnections = 0;
    bool released = false;
};

std::mutex g_registryMu;
std::unordered_map<void*, std::shared_ptr<Library>> g_libraries;
std::unordered_map<void*, std::shared_ptr<Connection>> g_connections;

template <class T>
std::shared_ptr<T> find(std::unordered_map<void*, std::shared_ptr<T>>& map, void* h) {
    std::lock_guard<std::mutex> lk(g_registryMu);
    auto it = map.find(h);
    return it == map.end() ? nullptr : it->second;
}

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

std::string lower(std::string s) {
    for (char& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return s;
}

// RTSP over TCP unless FEEDRA_RTSP_TRANSPORT says "udp".
bool rtspOverUdp() {
    const char* s = std::getenv("FEEDRA_RTSP_TRANSPORT");
    return s && lower(s) == "udp";
}

int interruptCallback(void* opaque) {
    auto* a = static_cast<Attempt*>(opaque);
    if (a->stop.load(std::memory_order_relaxed)) {
        a->cause = Interrupt::Stop;
        return 1;
    }
    if (nowNs() > a->deadlineNs.load(std::memory_order_relaxed)) {
        a->cause = Interrupt::Timeout;
        return 1;
    }
    // Called on the receiving thread inside its own reads: the position is its own.
    if (a->fmt && a->fmt->pb && a->fmt->pb->pos - a->posAtFrame > int64_t{FEEDRA_MAX_FRAME_BYTES}) {
        a->cause = Interrupt::Oversize;
        return 1;
    }
    return 0;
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

// A path is made absolute; one with a control character, a space, a non-ASCII byte or a
// '#' is refused (empty result).
std::string cleanPath(std::string p) {
    if (p.empty()) return p;
    if (p.front() != '/') p.insert(p.begin(), '/');
    for (char ch : p) {
        const auto u = static_cast<unsigned char>(ch);
        if (u <= 0x20 || u >= 0x7F || ch == '#') return std::string();
    }
    return p;
}

// Paths tried in turn while the camera answers "404 Not Found": FEEDRA_STREAM_PATH alone
// when it is set; otherwise the protocol's default and, over HTTP, the other paths that
// MJPEG cameras commonly serve.
std::vector<std::string> streamPaths(bool rtsp) {
    std::vector<std::string> paths;
    const char* env = std::getenv("FEEDRA_STREAM_PATH");
    if (env && *env) {
        paths.emplace_back(env);
    } else if (rtsp) {
        paths.emplace_back(FEEDRA_DEFAULT_RTSP_PATH);
    } else {
        paths = {FEEDRA_DEFAULT_HTTP_PATH,
                 "/",
                 "/video",
                 "/mjpeg",
                 "/stream",
                 "/video.cgi",
                 "/stream.mjpg"};
    }
    for (std::string& p : paths) p = cleanPath(p);
    std::erase_if(paths, [](const std::string& p) { return p.empty(); });
    return paths;
}

// The parts of a host text that is a URL ("scheme://authority[/path]").
struct UrlParts {
    std::string scheme;  // lower case
    std::string host;
    int port = 0;      // 0: none given
    std::string path;  // with its query; empty: none given
    bool credentials = false;
    bool valid = false;
};

bool isUrl(const std::string& text) { return text.find("://") != std::string::npos; }

UrlParts splitUrl(const std::string& text) {
    UrlParts u;
    const size_t sep = text.find("://");
    u.scheme = lower(text.substr(0, sep));
    const std::string rest = text.substr(sep + 3);
    const size_t end = rest.find_first_of("/?#");
    const std::string authority = rest.substr(0, end);
    if (authority.find('@') != std::string::npos) {
        u.credentials = true;
        return u;
    }
    if (end != std::string::npos) {
        u.path = rest.substr(end);
        if (u.path.front() == '?') u.path.insert(u.path.begin(), '/');
        u.path = cleanPath(u.path);
        if (u.path.empty()) return u;
    }
    std::string portText;
    if (!authority.empty() && authority.front() == '[') {
        const size_t close = authority.find(']');
        if (close == std::string::npos) return u;
        u.host = authority.substr(0, close + 1);
        if (close + 1 < authority.size()) {
            if (authority[close + 1] != ':') return u;
            portText = authority.substr(close + 2);
        }
    } else {
        const size_t colon = authority.find(':');
        u.host = authority.substr(0, colon);
        if (colon != std::string::npos) portText = authority.substr(colon + 1);
    }
    if (!portText.empty()) {
        if (portText.size() > 5 || portText.find_first_not_of("0123456789") != std::string::npos)
            return u;
        u.port = std::atoi(portText.c_str());
        if (u.port < 1 || u.port > 65535) return u;
    } else if (authority.find(':') != std::string::npos && authority.back() == ':') {
        return u;
    }
    u.valid = (u.scheme == "http" || u.scheme == "rtsp") && validHost(u.host);
    return u;
}

// Works out the address: a URL's scheme, port and path win over the protocol text, the
// port and the path list. Without a scheme, "auto" is RTSP on port 554 and HTTP otherwise.
Target resolveTarget(const ConnSettings& s) {
    Target t;
    std::string proto = lower(s.protocol.empty() ? std::string("auto") : s.protocol);
    if (proto != "auto" && proto != "rtsp" && proto != "http") return t;
    unsigned port = s.wPort;
    std::string path;
    if (isUrl(s.host)) {
        const UrlParts u = splitUrl(s.host);
        if (!u.valid) return t;
        proto = u.scheme;
        t.host = u.host;
        if (u.port) port = static_cast<unsigned>(u.port);
        path = u.path;
    } else {
        if (!validHost(s.host)) return t;
        t.host = s.host;
    }
    t.rtsp = proto == "rtsp" || (proto == "auto" && port == 554);
    t.port = port ? port : (t.rtsp ? 554u : 80u);
    if (!path.empty())
        t.paths.push_back(path);
    else
        t.paths = streamPaths(t.rtsp);
    t.valid = !t.paths.empty();
    return t;
}

// The address for one path; with credentials only for FFmpeg, never for showing.
std::string buildUrl(const Target& t, const std::string& path, const ConnSettings* credentials) {
    std::string url = t.rtsp ? "rtsp://" : "http://";
    if (credentials && (!credentials->user.empty() || !credentials->password.empty())) {
        url += escapeComponent(credentials->user);
        url += ':';
        url += escapeComponent(credentials->password);
        url += '@';
    }
    url += t.host;
    url += ':';
    url += std::to_string(t.port);
    url += path;
    return url;
}

// The address a host is shown for these settings: the first path, or "" when none.
std::string shownUrl(const ConnSettings& s) {
    const Target t = resolveTarget(s);
    return t.valid ? buildUrl(t, t.paths.front(), nullptr) : std::string();
}

// Opens one address. On failure returns FFmpeg's error and leaves *out null.
int openInput(Attempt* a, const ConnSettings& s, const Target& t, const std::string& path,
              bool basicFirst, AVFormatContext** out) {
    *out = nullptr;
    std::string url = buildUrl(t, path, &s);
    AVFormatContext* fmt = avformat_alloc_context();
    if (!fmt) {
        std::fill(url.begin(), url.end(), '\0');
        return AVERROR(ENOMEM);
    }
    fmt->interrupt_callback.callback = interruptCallback;
    fmt->interrupt_callback.opaque = a;
    // Cameras send a frame at a time: keep probing short so the first picture comes soon.
    fmt->probesize = 4 * 1024 * 1024;
    fmt->max_analyze_duration = AV_TIME_BASE / 2;
    AVDictionary* opts = nullptr;
    if (t.rtsp) {
        // Pictures are gathered by their RTP timestamp in deliverFrames, not by the parsers.
        fmt->flags |= AVFMT_FLAG_NOPARSE | AVFMT_FLAG_NOFILLIN;
        const bool udp = rtspOverUdp();
        av_dict_set(&opts, "rtsp_transport", udp ? "udp" : "tcp", 0);
        if (udp) av_dict_set_int(&opts, "buffer_size", FEEDRA_UDP_BUFFER_BYTES, 0);
        av_dict_set(&opts, "user_agent", "Feedra/1.0", 0);
    } else {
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
        case AV_CODEC_ID_MJPEG:
            return fmcMJPEG;
        case AV_CODEC_ID_H264:
            return fmcH264;
        case AV_CODEC_ID_HEVC:
            return fmcH265;
        case AV_CODEC_ID_MPEG4:
            return fmcMPEG4;
        default:
            return fmcUnknown;
    }
}

bool isAuthError(int err) {
    return err == AVERROR_HTTP_UNAUTHORIZED || err == AVERROR_HTTP_FORBIDDEN;
}

// The final status of an attempt and its reason.
struct Outcome {
    uint32_t status = fcsBroken;
    uint32_t reason = fsrProtocol;
};

// Whether the host name cannot be found (FFmpeg reports a failed look-up as a plain I/O error).
bool unknownHost(const std::string& host) {
    std::string name = host;
    if (!name.empty() && name.front() == '[') name = name.substr(1, name.size() - 2);
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    const int rc = getaddrinfo(name.c_str(), nullptr, &hints, &res);
    if (res) freeaddrinfo(res);
    return rc != 0;
}

// Why a blocking call failed: the interrupt's cause first, then FFmpeg's error.
Outcome classify(const Attempt& a, int err, bool opened, const Target& t) {
    if (a.stop.load() || a.cause == Interrupt::Stop) return {fcsStopped, fsrNone};
    if (a.cause == Interrupt::Timeout) return {fcsBroken, fsrTimeout};
    if (a.cause == Interrupt::Oversize) return {fcsBroken, fsrProtocol};
    if (isAuthError(err)) return {fcsAuthFailed, fsrNone};
    if (err == AVERROR_HTTP_NOT_FOUND) return {fcsBroken, fsrNotFound};
    if (err == AVERROR(ECONNREFUSED) || err == AVERROR(EHOSTUNREACH) ||
        err == AVERROR(ENETUNREACH) || err == AVERROR(EADDRNOTAVAIL) || err == AVERROR(ETIMEDOUT))
        return {fcsBroken, opened ? fsrClosed : fsrRefused};
    if (err == AVERROR_EOF || err == AVERROR(ECONNRESET) || err == AVERROR(EPIPE))
        return {fcsBroken, opened ? fsrClosed : fsrProtocol};
    if (!opened && err == AVERROR(EIO) && unknownHost(t.host)) return {fcsBroken, fsrRefused};
    if (opened && err == AVERROR(EIO)) return {fcsBroken, fsrClosed};
    return {fcsBroken, fsrProtocol};
}

void report(const ConnSettings& s, const Attempt& a, Outcome o) {
    if (!s.pfnStatus) return;
    const uintptr_t timeoutMs =
        o.reason == fsrTimeout ? static_cast<uintptr_t>(a.timeoutNs / 1000000) : 0;
    s.pfnStatus(s.pvStatusContext, o.status, o.status == fcsAuthFailed ? 0 : o.reason, timeoutMs);
}

void setUrl(Connection* c, const std::string& url) {
    std::lock_guard<std::mutex> lk(c->mu);
    c->url = url;
}

// Opens the camera, trying each path while it answers 404. Returns 0 or FFmpeg's error.
int openCamera(Connection* c, Attempt* a, const ConnSettings& s, const Target& t,
               AVFormatContext** fmt) {
    const bool haveCredentials = !s.user.empty() || !s.password.empty();
    int err = AVERROR(EINVAL);
    for (const std::string& path : t.paths) {
        setUrl(c, buildUrl(t, path, nullptr));
        err = openInput(a, s, t, path, false, fmt);
        if (err == AVERROR_HTTP_UNAUTHORIZED && !t.rtsp && haveCredentials && !a->stop.load())
            err = openInput(a, s, t, path, true, fmt);
        if (err != AVERROR_HTTP_NOT_FOUND || a->stop.load()) break;
    }
    return err;
}

// Whether a picture is one the decoder can start from: an H.264 IDR, an H.265 IRAP
// picture, an MPEG-4 I-VOP, any JPEG; otherwise what the demuxer said.
bool keyPicture(uint32_t codec, const uint8_t* p, size_t n, bool demuxerSays) {
    for (size_t i = 0; i + 3 < n; ++i) {
        if (p[i] != 0 || p[i + 1] != 0 || p[i + 2] != 1) continue;
        const uint8_t b = p[i + 3];
        if (codec == fmcH264 && (b & 0x1F) == 5) return true;
        if (codec == fmcH265 && ((b >> 1) & 0x3F) >= 16 && ((b >> 1) & 0x3F) <= 21) return true;
        if (codec == fmcMPEG4 && b == 0xB6 && i + 4 < n) return (p[i + 4] >> 6) == 0;
    }
    return codec == fmcMJPEG || demuxerSays;
}

// Hands one compressed picture to the data callback.
void handOn(Attempt* a, const ConnSettings& s, const AVStream* st, uint32_t* seq,
            const uint8_t* data, size_t size, int64_t pts, bool demuxerKey) {
    const AVCodecParameters* par = st->codecpar;
    TFeedraMediaFrame f{};
    f.dwSize = sizeof(f);
    f.dwCodec = codecCode(par->codec_id);
    f.dwFlags = keyPicture(f.dwCodec, data, size, demuxerKey) ? fmfKeyFrame : 0;
    f.dwSequence = (*seq)++;
    f.llTimestampUs = pts == AV_NOPTS_VALUE
                          ? INT64_MIN
                          : av_rescale_q(pts, st->time_base, AVRational{1, 1000000});
    f.pbyData = data;
    f.dwDataSize = static_cast<uint32_t>(size);
    f.pbyExtraData = par->extradata;
    f.dwExtraDataSize = par->extradata_size > 0 ? static_cast<uint32_t>(par->extradata_size) : 0;
    f.dwWidth = par->width > 0 ? static_cast<uint32_t>(par->width) : 0;
    f.dwHeight = par->height > 0 ? static_cast<uint32_t>(par->height) : 0;
    if (s.pfnData && !a->stop.load(std::memory_order_relaxed)) s.pfnData(s.pvDataContext, &f);
}

// Hands pictures to the data callback until the stream ends; returns the read's error.
//
// Over RTSP the demuxer runs without libavformat's codec parsers (see openInput) and gives
// what the depacketiser completes: NAL units, aggregates, fragments or whole JPEGs. Every
// RTP packet of one picture carries the picture's timestamp, so packets are gathered
// while their timestamp stays the same and handed on as one picture, with all its slices
// and the parameter sets sent with it, when the next picture begins. The parsers would
// instead end a picture at a parameter set that a camera repeats before each slice of a
// key picture, and the decoder would be given slices as separate pictures.
int deliverFrames(Attempt* a, const ConnSettings& s, AVFormatContext* fmt, int vs, AVPacket* pkt,
                  bool gatherByTimestamp) {
    const AVStream* st = fmt->streams[vs];
    uint32_t seq = 0;
    std::vector<uint8_t> picture;
    int64_t picturePts = AV_NOPTS_VALUE;
    bool pictureKey = false;
    for (;;) {
        // A cause left by an interrupt that FFmpeg passed over (its probing stops early
        // instead of failing) must not be taken for this read's.
        a->cause = Interrupt::None;
        a->deadlineNs.store(nowNs() + a->timeoutNs, std::memory_order_relaxed);
        a->posAtFrame = fmt->pb ? fmt->pb->pos : 0;
        int err = av_read_frame(fmt, pkt);
        if (err < 0) return err;
        const bool key = (pkt->flags & AV_PKT_FLAG_KEY) != 0;
        if (pkt->stream_index != vs || pkt->size <= 0) {
            // not ours
        } else if (!gatherByTimestamp) {
            if (static_cast<uint32_t>(pkt->size) <= FEEDRA_MAX_FRAME_BYTES)
                handOn(a, s, st, &seq, pkt->data, static_cast<size_t>(pkt->size), pkt->pts, key);
        } else {
            if (!picture.empty() && pkt->pts != picturePts) {
                handOn(a, s, st, &seq, picture.data(), picture.size(), picturePts, pictureKey);
                picture.clear();
                pictureKey = false;
            }
            if (picture.size() + static_cast<size_t>(pkt->size) > FEEDRA_MAX_FRAME_BYTES) {
                av_packet_unref(pkt);
                a->cause = Interrupt::Oversize;
                return AVERROR_INVALIDDATA;
            }
            picture.insert(picture.end(), pkt->data, pkt->data + pkt->size);
            picturePts = pkt->pts;
            pictureKey = pictureKey || key;
        }
        av_packet_unref(pkt);
        if (a->stop.load(std::memory_order_relaxed)) return AVERROR_EXIT;
    }
}

// One attempt: open, report, deliver, and end with one final status.
Outcome runAttempt(Connection* c, Attempt* a, const ConnSettings& s) {
    const Target t = resolveTarget(s);
    if (!t.valid) return {fcsBroken, fsrRefused};
    AVFormatContext* fmt = nullptr;
    int err = openCamera(c, a, s, t, &fmt);
    if (err < 0) return classify(*a, err, false, t);
    struct Closer {
        Attempt* a;
        AVFormatContext** fmt;
        ~Closer() {
            a->fmt = nullptr;
            avformat_close_input(fmt);
        }
    } closer{a, &fmt};
    a->fmt = fmt;
    a->posAtFrame = 0;
    a->deadlineNs.store(nowNs() + a->timeoutNs, std::memory_order_relaxed);
    // Over RTSP the session description already names each stream's codec and set-up
    // bytes. Probing there, without the parsers, would read seconds of stream (it cannot
    // time packets that have no durations) before the first picture is handed on.
    err = t.rtsp ? 0 : avformat_find_stream_info(fmt, nullptr);
    if (err < 0) return classify(*a, err, false, t);
    const int vs = av_find_best_stream(fmt, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (vs < 0)
        return classify(*a, vs == AVERROR_STREAM_NOT_FOUND ? AVERROR_INVALIDDATA : vs, false, t);
    for (unsigned i = 0; i < fmt->nb_streams; ++i)
        if (static_cast<int>(i) != vs) fmt->streams[i]->discard = AVDISCARD_ALL;
    if (a->stop.load()) return {fcsStopped, fsrNone};
    report(s, *a, {fcsConnected, fsrNone});

    AVPacket* pkt = av_packet_alloc();
    if (!pkt) return {fcsBroken, fsrProtocol};
    err = deliverFrames(a, s, fmt, vs, pkt, t.rtsp);
    av_packet_free(&pkt);
    return classify(*a, err, true, t);
}

// The receiving thread: waits for the previous attempt's thread, runs its own attempt and
// gives the final status.
void receive(Connection* c, std::shared_ptr<Attempt> a, ConnSettings s, std::thread previous) {
    if (previous.joinable()) previous.join();
    Outcome out{fcsStopped, fsrNone};
    if (!a->stop.load()) {
        try {
            out = runAttempt(c, a.get(), s);
        } catch (...) {
            out = {fcsBroken, fsrProtocol};
        }
    }
    if (a->stop.load()) out = {fcsStopped, fsrNone};
    s.wipe();
    a->ended.store(true);
    report(s, *a, out);
    std::lock_guard<std::mutex> lk(c->mu);
    std::erase(c->live, std::this_thread::get_id());
}

// Stops every attempt and joins the newest thread (which joined the older ones). Refused
// (false) on one of the connection's own threads.
bool stopAndJoin(Connection* c) {
    std::thread t;
    {
        std::lock_guard<std::mutex> lk(c->mu);
        if (c->onOwnThread()) return false;
        c->deleted = true;
        if (c->attempt) c->attempt->stop.store(true);
        t = std::move(c->worker);
    }
    if (t.joinable()) t.join();
    return true;
}

int32_t deleteConnection(Library* lib, const std::shared_ptr<Connection>& c) {
    if (!stopAndJoin(c.get())) return -1;
    {
        std::lock_guard<std::mutex> lk(lib->mu);
        std::erase(lib->connections, c.get());
    }
    std::lock_guard<std::mutex> rk(g_registryMu);
    g_connections.erase(c.get());
    return 0;  // the memory goes when the last call holding the connection returns
}

}  // namespace

extern "C" {

FEEDRA_API int32_t FEEDRA_CALL Feedra_Initial(FEEDRA_HANDLE* phFeedra, uint32_t dwMaxConnections,
                                              uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {
    if (!phFeedra) return -1;
    try {
        initFfmpegOnce();
        auto lib = std::make_shared<Library>();
        lib->maxConnections = dwMaxConnections;
        std::lock_guard<std::mutex> lk(g_registryMu);
        g_libraries.emplace(lib.get(), lib);
        *phFeedra = lib.get();
        return 0;
    } catch (...) {
        return -1;
    }
}

FEEDRA_API int32_t FEEDRA_CALL Feedra_CreateConnection(FEEDRA_HANDLE hFeedra,
                                                       FEEDRA_HANDLE* phConn) {
    std::shared_ptr<Library> lib = find(g_libraries, hFeedra);
    if (!phConn || !lib) return -1;
    try {
        std::lock_guard<std::mutex> lk(lib->mu);
        if (lib->released) return -1;
        if (lib->maxConnections && lib->connections.size() >= lib->maxConnections) return -1;
        auto c = std::make_shared<Connection>();
        c->owner = lib.get();
        lib->connections.push_back(c.get());
        try {
            std::lock_guard<std::mutex> rk(g_registryMu);
            g_connections.emplace(c.get(), c);
        } catch (...) {
            lib->connections.pop_back();
            throw;
        }
        *phConn = c.get();
        return 0;
    } catch (...) {
        return -1;
    }
}

FEEDRA_API int32_t FEEDRA_CALL Feedra_SetConnectionOptions(FEEDRA_HANDLE hConn,
                                                           const TFeedraConnOptions* pOptions) {
    std::shared_ptr<Connection> c = find(g_connections, hConn);
    if (!pOptions || !c) return -1;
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
        // Credentials belong in their own fields, never in an address that may be shown.
        if (isUrl(s.host) && splitUrl(s.host).credentials) {
            s.wipe();
            return -1;
        }
        std::string url = shownUrl(s);
        std::lock_guard<std::mutex> lk(c->mu);
        if (c->deleted) {
            s.wipe();
            return -1;
        }
        c->settings.wipe();
        c->settings = std::move(s);
        c->url = std::move(url);
        return 0;
    } catch (...) {
        return -1;
    }
}

FEEDRA_API int32_t FEEDRA_CALL Feedra_Connect(FEEDRA_HANDLE hConn) {
    std::shared_ptr<Connection> c = find(g_connections, hConn);
    if (!c) return -1;
    try {
        std::lock_guard<std::mutex> lk(c->mu);
        if (c->deleted) return -1;
        // A running attempt that was not asked to stop is left as it is.
        if (c->attempt && !c->attempt->stop.load() && !c->attempt->ended.load()) return 0;
        auto a = std::make_shared<Attempt>();
        a->timeoutNs = receiveTimeoutNs();
        a->deadlineNs.store(nowNs() + a->timeoutNs);
        c->live.reserve(c->live.size() + 1);
        // The new thread joins the one before it; if it cannot start, the old one stays.
        auto previous = std::make_shared<std::thread>(std::move(c->worker));
        try {
            c->worker = std::thread([conn = c.get(), a, s = c->settings, previous]() mutable {
                receive(conn, std::move(a), std::move(s), std::move(*previous));
            });
        } catch (...) {
            c->worker = std::move(*previous);
            return -1;
        }
        c->live.push_back(c->worker.get_id());
        c->attempt = std::move(a);
        return 0;
    } catch (...) {
        return -1;
    }
}

FEEDRA_API int32_t FEEDRA_CALL Feedra_Disconnect(FEEDRA_HANDLE hConn) {
    std::shared_ptr<Connection> c = find(g_connections, hConn);
    if (!c) return -1;
    std::lock_guard<std::mutex> lk(c->mu);
    if (c->attempt) c->attempt->stop.store(true);
    return 0;
}

FEEDRA_API int32_t FEEDRA_CALL Feedra_GetStreamUrl(FEEDRA_HANDLE hConn, char* pszBuffer,
                                                   uint32_t dwBufferSize) {
    std::shared_ptr<Connection> c = find(g_connections, hConn);
    if (!c || !pszBuffer) return -1;
    std::lock_guard<std::mutex> lk(c->mu);
    if (c->url.size() >= dwBufferSize) return -1;
    std::memcpy(pszBuffer, c->url.c_str(), c->url.size() + 1);
    return 0;
}

FEEDRA_API int32_t FEEDRA_CALL Feedra_DeleteConnection(FEEDRA_HANDLE hFeedra,
                                                       FEEDRA_HANDLE* phConn) {
    if (!phConn) return -1;
    std::shared_ptr<Library> lib = find(g_libraries, hFeedra);
    std::shared_ptr<Connection> c = find(g_connections, *phConn);
    if (!lib || !c || c->owner != lib.get()) return -1;
    if (deleteConnection(lib.get(), c) != 0) return -1;
    *phConn = nullptr;
    return 0;
}

FEEDRA_API int32_t FEEDRA_CALL Feedra_Release(FEEDRA_HANDLE* phFeedra) {
    if (!phFeedra) return -1;
    std::shared_ptr<Library> lib = find(g_libraries, *phFeedra);
    if (!lib) return -1;
    std::vector<Connection*> left;
    {
        std::lock_guard<std::mutex> lk(lib->mu);
        lib->released = true;
        left = lib->connections;
    }
    for (Connection* raw : left) {
        std::shared_ptr<Connection> c = find(g_connections, raw);
        if (c && deleteConnection(lib.get(), c) != 0) {
            std::lock_guard<std::mutex> lk(lib->mu);
            lib->released = false;
            return -1;
        }
    }
    {
        std::lock_guard<std::mutex> rk(g_registryMu);
        g_libraries.erase(lib.get());
    }
    *phFeedra = nullptr;
    return 0;
}

}  // extern "C"
