/*
 * The live road over RTSP: the test camera program (fakecam --rtsp) serves the moving scene
 * as H.264 with several slices per picture, H.265, MJPEG or MPEG-4; Feedra receives it
 * over TCP or UDP and hands every frame to Decorra. Every picture must equal libavcodec's
 * own decode of the coded pictures the camera sends (it plays one coded loop, saved to a
 * file for the test, from its start to every client), with no picture missing and none
 * shown damaged. Also: port 554 without a
 * scheme, lost packets, a refused password, and a camera that dies, ends or stalls.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Decorra.h"
#include "Feedra.h"
#include "stream_camera.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libswscale/swscale.h>
}

extern char** environ;

namespace {

using namespace std::chrono_literals;

// The camera program is built with the same sanitizer as the test: smaller pictures keep
// its rendering quick there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kSide = 512;
#else
constexpr int kSide = 1024;
#endif
constexpr int kFps = 25, kLoop = 24;

// The camera program, run as a child on 127.0.0.1; it ends with the test (its standard
// input closes) or when killed.
class RtspCameraProcess {
public:
    explicit RtspCameraProcess(std::vector<std::string> args) {
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0) return;
        args.insert(args.begin(), FAKECAM_PATH);
        args.insert(args.end(), {"--stop-on-stdin-eof", "--user", "root", "--password",
                                 "s3cret:@/x", "--width", std::to_string(kSide), "--height",
                                 std::to_string(kSide), "--fps", std::to_string(kFps)});
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_addclose(&fa, in[1]);
        posix_spawn_file_actions_addclose(&fa, out[0]);
        // The camera's GStreamer and GLib are not instrumented: its reports would be noise.
        std::vector<std::string> env = {"TSAN_OPTIONS=report_bugs=0", "ASAN_OPTIONS=detect_leaks=0"};
        for (char** e = environ; *e; ++e)
            if (std::strncmp(*e, "TSAN_OPTIONS=", 13) != 0 && std::strncmp(*e, "ASAN_OPTIONS=", 13) != 0)
                env.emplace_back(*e);
        std::vector<char*> envp;
        for (std::string& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        if (posix_spawn(&m_pid, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) m_pid = -1;
        posix_spawn_file_actions_destroy(&fa);
        close(in[0]);
        close(out[1]);
        m_stdin = in[1];
        fcntl(in[1], F_SETFD, FD_CLOEXEC);
        // First line: "fakecam listening on 127.0.0.1:PORT", once the loop is encoded.
        std::string line;
        pollfd p{out[0], POLLIN, 0};
        char ch;
        while (m_pid > 0 && poll(&p, 1, 120000) > 0 && read(out[0], &ch, 1) == 1 && ch != '\n')
            line += ch;
        close(out[0]);
        const size_t colon = line.rfind(':');
        if (line.rfind("fakecam listening on", 0) == 0 && colon != std::string::npos)
            m_port = static_cast<uint16_t>(std::atoi(line.c_str() + colon + 1));
    }
    ~RtspCameraProcess() {
        if (m_stdin >= 0) close(m_stdin);
        kill();
    }
    uint16_t port() const { return m_port; }
    void kill() {
        if (m_pid <= 0) return;
        ::kill(m_pid, SIGKILL);
        waitpid(m_pid, nullptr, 0);
        m_pid = -1;
    }

private:
    pid_t m_pid = -1;
    int m_stdin = -1;
    uint16_t m_port = 0;
};

using Picture = std::vector<uint8_t>;  // B G R X rows of kSide pixels

// RGB32 from a decoded frame with the colour arithmetic of the road's decoder output.
Picture toRgb32(const AVFrame* f) {
    const bool full = f->color_range == AVCOL_RANGE_JPEG || f->format == AV_PIX_FMT_YUVJ420P ||
                      f->format == AV_PIX_FMT_YUVJ422P || f->format == AV_PIX_FMT_YUVJ444P;
    SwsContext* s = sws_getContext(f->width, f->height, static_cast<AVPixelFormat>(f->format),
                                   f->width, f->height, AV_PIX_FMT_BGR0, SWS_BILINEAR, nullptr,
                                   nullptr, nullptr);
    Picture out(static_cast<size_t>(f->width) * f->height * 4);
    if (!s) return {};
    const int* coef = sws_getCoefficients(SWS_CS_ITU601);
    sws_setColorspaceDetails(s, coef, full ? 1 : 0, coef, 1, 0, 1 << 16, 1 << 16);
    uint8_t* dst[4] = {out.data()};
    int stride[4] = {f->width * 4};
    sws_scale(s, f->data, f->linesize, 0, f->height, dst, stride);
    sws_freeContext(s);
    return out;
}

// FFmpeg's own decode of what the camera sends: the coded loop it saved (each picture a
// 4-byte big-endian length and its bytes), one packet per picture as the encoder made
// them, decoded with libavcodec's defaults.
std::vector<Picture> decodeSavedLoop(const std::string& path, const char* codecName) {
    std::vector<Picture> pictures;
    std::ifstream in(path, std::ios::binary);
    const AVCodecID id = std::string(codecName) == "h264"    ? AV_CODEC_ID_H264
                         : std::string(codecName) == "h265"  ? AV_CODEC_ID_HEVC
                         : std::string(codecName) == "mjpeg" ? AV_CODEC_ID_MJPEG
                                                             : AV_CODEC_ID_MPEG4;
    const AVCodec* codec = avcodec_find_decoder(id);
    AVCodecContext* dec = codec ? avcodec_alloc_context3(codec) : nullptr;
    if (!dec || avcodec_open2(dec, codec, nullptr) < 0) {
        avcodec_free_context(&dec);
        return pictures;
    }
    AVPacket* pkt = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    uint8_t length[4];
    auto drain = [&] {
        while (avcodec_receive_frame(dec, frame) >= 0) {
            pictures.push_back(toRgb32(frame));
            av_frame_unref(frame);
        }
    };
    while (in.read(reinterpret_cast<char*>(length), 4)) {
        const int n = (length[0] << 24) | (length[1] << 16) | (length[2] << 8) | length[3];
        if (n <= 0 || av_new_packet(pkt, n) < 0 || !in.read(reinterpret_cast<char*>(pkt->data), n))
            break;
        if (avcodec_send_packet(dec, pkt) >= 0) drain();
        av_packet_unref(pkt);
    }
    avcodec_send_packet(dec, nullptr);
    drain();
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&dec);
    return pictures;
}

// Peak signal-to-noise ratio of two pictures over B, G and R, in dB (999 when equal).
double psnr(const Picture& a, const Picture& b) {
    if (a.size() != b.size() || a.empty()) return 0;
    double sum = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        if (i % 4 == 3) continue;
        const double d = double(a[i]) - double(b[i]);
        sum += d * d;
    }
    const double mse = sum / (a.size() / 4 * 3);
    return mse == 0 ? 999 : 10 * std::log10(255.0 * 255.0 / mse);
}

// Feedra into Decorra, as the viewer wires them; keeps every picture with its frame number.
struct RtspRoad {
    FEEDRA_HANDLE feedra = nullptr, conn = nullptr;
    DECORRA_HANDLE decorra = nullptr, channel = nullptr;
    FeedRecorder feed;
    std::mutex mu;
    std::condition_variable cv;
    struct Shown {
        uint32_t sequence;
        int64_t timestampUs;
        Picture picture;
    };
    std::vector<Shown> pictures;
    size_t keep = 0;

    static int32_t DECORRA_CALL onPicture(void* ctx, uint32_t kind, TDecodedFrame* f) {
        auto* r = static_cast<RtspRoad*>(ctx);
        if ((kind & 0xFF) != dfkPicture) return 0;
        std::lock_guard<std::mutex> lk(r->mu);
        if (r->pictures.size() < r->keep)
            r->pictures.push_back({f->dwSequence, f->llTimestampUs,
                                   Picture(f->pbyPixels, f->pbyPixels + size_t{f->dwPitch} * f->dwHeight)});
        r->cv.notify_all();
        return 0;
    }
    static int32_t toDecoder(void* ctx, void* frame) {
        return Decorra_InputToBeDecodedMediaFrame(static_cast<RtspRoad*>(ctx)->channel, frame);
    }

    RtspRoad(const char* host, uint16_t port, const char* protocol, const char* password,
             size_t keepPictures)
        : keep(keepPictures) {
        EXPECT_EQ(0, Feedra_Initial(&feedra, 1, 0, 0, mctALLCODEC, 0, 0x18000005));
        EXPECT_EQ(0, Feedra_CreateConnection(feedra, &conn));
        EXPECT_EQ(0,
                  Decorra_InitialEx(&decorra, 0, 0, 0, 0, 0, 0x36000404, DECODER_CHANNEL_ONLY, 0));
        TDecorraCallbackOptions cb{onPicture, this, dofRGB32};
        EXPECT_EQ(0, Decorra_CreateDecoderChannel(decorra, &channel, &cb));
        feed.forwardTo(toDecoder, this);
        TFeedraConnOptions o = feed.options(port, "root", password, host, protocol);
        EXPECT_EQ(0, Feedra_SetConnectionOptions(conn, &o));
        EXPECT_EQ(0, Feedra_Connect(conn));
    }
    ~RtspRoad() {
        EXPECT_EQ(0, Feedra_DeleteConnection(feedra, &conn));
        EXPECT_EQ(0, Feedra_Release(&feedra));
        EXPECT_EQ(0, Decorra_DeleteDecoderChannel(decorra, &channel));
        EXPECT_EQ(0, Decorra_Release(&decorra));
    }
    bool waitPictures(size_t n) {
        std::unique_lock<std::mutex> lk(mu);
        return cv.wait_for(lk, 30s, [&] { return pictures.size() >= n; });
    }
    std::string url() {
        char buf[256] = {};
        Feedra_GetStreamUrl(conn, buf, sizeof buf);
        return buf;
    }
};

class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : m_name(name) {
        if (const char* old = std::getenv(name)) m_old = old, m_had = true;
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~ScopedEnv() {
        if (m_had)
            setenv(m_name, m_old.c_str(), 1);
        else
            unsetenv(m_name);
    }

private:
    const char* m_name;
    std::string m_old;
    bool m_had = false;
};

// How the viewer names the camera.
enum class Address { Url, ProtocolText, Port554 };

struct RoadCase {
    const char* name;
    const char* codec;
    const char* transport;  // FEEDRA_RTSP_TRANSPORT; null: the default (TCP)
    const char* auth;       // the camera's scheme
    Address address;
};

class RtspRoadTest : public ::testing::TestWithParam<RoadCase> {};

// The camera with its coded loop decoded for reference.
struct CameraAndReference {
    std::unique_ptr<RtspCameraProcess> camera;
    std::vector<Picture> reference;
};

CameraAndReference startCamera(const std::string& name, const char* codec,
                               std::vector<std::string> args) {
    CameraAndReference c;
    const std::string saved = ::testing::TempDir() + "rtsp_road_loop_" + name;
    args.insert(args.end(), {"--rtsp", codec, "--save-loop", saved});
    c.camera = std::make_unique<RtspCameraProcess>(args);
    if (c.camera->port()) c.reference = decodeSavedLoop(saved, codec);
    std::remove(saved.c_str());
    return c;
}

TEST_P(RtspRoadTest, EveryPictureEqualsFfmpegsOwnDecodeOfWhatTheCameraSends) {
    const RoadCase& c = GetParam();
    std::vector<std::string> args = {"--auth", c.auth, "--slices", "3"};
    if (c.address == Address::Port554) args.insert(args.end(), {"--port", "554"});
    const auto [cameraProcess, reference] = startCamera(c.name, c.codec, args);
    RtspCameraProcess& camera = *cameraProcess;
    if (c.address == Address::Port554 && camera.port() != 554)
        GTEST_SKIP() << "cannot serve on port 554 here (needs root and a free port)";
    ASSERT_NE(0, camera.port()) << "the RTSP camera did not start";
    ASSERT_EQ(static_cast<size_t>(kLoop), reference.size()) << "the camera's loop did not decode";

    // One loop and a half: the loop's key frame comes round again.
    const size_t wanted = kLoop * 3 / 2;
    ScopedEnv env("FEEDRA_RTSP_TRANSPORT", c.transport);
    std::string host = "127.0.0.1";
    const char* protocol = "auto";
    uint16_t port = camera.port();
    if (c.address == Address::Url) {
        host = "rtsp://127.0.0.1:" + std::to_string(port) + "/live.sdp";
        port = 0;
    }
    if (c.address == Address::ProtocolText) protocol = "rtsp";
    RtspRoad road(host.c_str(), port, protocol, "s3cret:@/x", wanted);
    if (!road.waitPictures(wanted)) {
        std::string statuses;
        for (uint32_t st : road.feed.statuses()) statuses += std::to_string(st) + " ";
        FAIL() << "only " << road.pictures.size() << " pictures from " << road.feed.frames()
               << " frames; statuses " << statuses;
    }
    EXPECT_EQ("rtsp://127.0.0.1:" + std::to_string(camera.port()) + "/live.sdp", road.url());

    std::lock_guard<std::mutex> lk(road.mu);
    for (size_t i = 0; i < wanted; ++i) {
        // Every picture in order, none missing, each the same as FFmpeg's of that phase.
        const auto& [sequence, timestampUs, picture] = road.pictures[i];
        const Picture& expected = reference[sequence % kLoop];
        EXPECT_EQ(i, sequence - road.pictures[0].sequence) << "picture " << i << " missing";
        EXPECT_GE(psnr(picture, expected), 45.0) << "picture " << i << " (frame " << sequence << ")";
    }
}

INSTANTIATE_TEST_SUITE_P(
    CodecsTransportsPorts, RtspRoadTest,
    ::testing::Values(RoadCase{"H264SlicesTcp", "h264", nullptr, "digest", Address::Url},
                      RoadCase{"H264SlicesUdp", "h264", "udp", "basic", Address::Url},
                      RoadCase{"H264ExplicitTcp", "h264", "tcp", "any", Address::ProtocolText},
                      RoadCase{"H264Port554", "h264", nullptr, "digest", Address::Port554},
                      RoadCase{"H265Tcp", "h265", nullptr, "basic", Address::Url},
                      RoadCase{"H265Udp", "h265", "udp", "digest", Address::ProtocolText},
                      RoadCase{"MjpegTcp", "mjpeg", nullptr, "digest", Address::Url},
                      RoadCase{"MjpegUdp", "mjpeg", "udp", "any", Address::Url},
                      RoadCase{"Mpeg4Tcp", "mpeg4", nullptr, "basic", Address::Url},
                      RoadCase{"Mpeg4Udp", "mpeg4", "udp", "digest", Address::ProtocolText}),
    [](const auto& info) { return std::string(info.param.name); });

// Faults: what the viewer is told, and that lost packets never show a damaged picture.
struct FaultCase {
    const char* name;
    const char* codec;
    const char* transport;
    std::vector<std::string> cameraArgs;
    const char* password;
    bool killCamera;  // the camera process dies once pictures flow
    size_t minPictures;
    uint32_t status;  // the final status
    uintptr_t reason;
};

class RtspFaultTest : public ::testing::TestWithParam<FaultCase> {};

TEST_P(RtspFaultTest, EndsWithItsStatusAndReasonAndNeverShowsADamagedPicture) {
    const FaultCase& c = GetParam();
    const auto [cameraProcess, reference] = startCamera(c.name, c.codec, c.cameraArgs);
    ASSERT_NE(0, cameraProcess->port()) << "the RTSP camera did not start";
    ASSERT_EQ(static_cast<size_t>(kLoop), reference.size()) << "the camera's loop did not decode";
    ScopedEnv transport("FEEDRA_RTSP_TRANSPORT", c.transport);
    ScopedEnv timeout("FEEDRA_TIMEOUT_MS", "3000");
    const std::string url =
        "rtsp://127.0.0.1:" + std::to_string(cameraProcess->port()) + "/live.sdp";
    RtspRoad road(url.c_str(), 0, "auto", c.password, 1000);
    if (c.killCamera) {
        ASSERT_TRUE(road.waitPictures(5));
        cameraProcess->kill();

    }
    ASSERT_EQ(static_cast<int>(c.status), road.feed.waitFinal(60s));
    if (c.status == fcsAuthFailed) return;
    const auto reasons = road.feed.reasons();
    EXPECT_EQ(c.reason, reasons.back().first);
    if (c.reason == fsrTimeout) {
        EXPECT_EQ(3000u, reasons.back().second);
    }

    // Every picture shown is the camera's picture of its moment: the RTP clock counts
    // pictures from the first, which is the loop's first.
    std::lock_guard<std::mutex> lk(road.mu);
    for (const auto& shown : road.pictures) {
        const long index = std::lround(shown.timestampUs * kFps / 1e6);
        EXPECT_GE(psnr(shown.picture, reference[index % kLoop]), 45.0)
            << "picture " << index << " shown damaged";
    }
    EXPECT_GE(road.pictures.size(), c.minPictures);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, RtspFaultTest,
    ::testing::Values(
        FaultCase{"WrongPasswordDigest", "h264", nullptr, {"--auth", "digest"}, "wrong", false, 0,
                  fcsAuthFailed, 0},
        FaultCase{"WrongPasswordBasicUdp", "mjpeg", "udp", {"--auth", "basic"}, "wrong", false, 0,
                  fcsAuthFailed, 0},
        FaultCase{"CameraKilledTcp", "h264", nullptr, {}, "s3cret:@/x", true, 5, fcsBroken,
                  fsrClosed},
        FaultCase{"CameraKilledUdp", "h264", "udp", {}, "s3cret:@/x", true, 5, fcsBroken,
                  fsrClosed},
        FaultCase{"StreamEnds", "h265", nullptr, {"--drop-after", "30"}, "s3cret:@/x", false, 20,
                  fcsBroken, fsrClosed},
        FaultCase{"CameraStalls", "h264", nullptr, {"--stall-stream"}, "s3cret:@/x", false, 0,
                  fcsBroken, fsrTimeout},
        FaultCase{"LostPacketsH264Slices", "h264", nullptr,
                  {"--lose-packets", "200", "--drop-after", "96"}, "s3cret:@/x", false, 5, fcsBroken,
                  fsrClosed},
        FaultCase{"LostPacketsH265", "h265", "udp", {"--lose-packets", "200", "--drop-after", "96"},
                  "s3cret:@/x", false, 5, fcsBroken, fsrClosed},
        FaultCase{"LostPacketsMjpeg", "mjpeg", nullptr,
                  {"--lose-packets", "400", "--drop-after", "48"}, "s3cret:@/x", false, 5, fcsBroken,
                  fsrClosed}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
