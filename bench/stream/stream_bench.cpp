/*
 * stream_bench - the live road of the viewer at camera size: a 1920x1920 MJPEG stream at
 * 30 frames a second from the loopback test camera, received by Feedra, decoded and
 * converted to RGB32 by Decorra, written into the engine's input buffer (VImage_Convert)
 * and dewarped to 1280x720 by Fisheye_OneFrame on a render thread that coalesces requests,
 * exactly as the window's decoded-picture callback and render worker do (without the
 * screen).
 *
 * Reported: the sustained rate of decoded and of rendered frames, the CPU time per second
 * of the viewer's threads (receiving/decoding thread + render thread, the camera's own
 * threads excluded) in cores, and the shares of receive, decode (libavcodec + libswscale
 * inside Decorra), convert (into the engine) and render. Target: 30 fps at <= 1.2 cores.
 *
 * The same road from the test camera's RTSP mode (H.264, two slices a picture, over RTP
 * on TCP) is measured beside it, with the same figures; target <= 0.5 cores.
 *
 * Peer, side by side: decoding the same 1920x1920 JPEG to B G R X straight with libavcodec
 * and libswscale against Decorra_InputToBeDecodedMediaFrame; the ratio is printed.
 */
#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "Decorra.h"
#include "Feedra.h"
#include "fakecam_options.h"
#include "fakecam_server.h"
#include "fisheye.h"
#include "fishgen.h"
#include "picture_io.h"
#include "rtsp_camera.h"
#include "stream_routes.h"
#include "vimage.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libswscale/swscale.h>
}

namespace {

constexpr int kSide = 1920, kOutW = 1280, kOutH = 720, kFps = 30;

double threadCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec * 1e-9;
}

// The viewer's side of the road, without the window.
struct Viewer {
    FISHEYE_HANDLE engine = nullptr;
    TFisheyeOptions opt{};
    DECORRA_HANDLE decorra = nullptr, channel = nullptr;
    FEEDRA_HANDLE feedra = nullptr, conn = nullptr;

    // Render thread: one frame per wake-up, requests coalesce.
    std::mutex mu;
    std::condition_variable cv;
    bool requested = false, stop = false;
    std::thread render;

    std::atomic<int> decoded{0}, rendered{0};
    std::atomic<bool> connected{false};
    // CPU seconds by stage, measured on the thread that runs it.
    double inDecorra = 0, inCallback = 0, convert = 0;
    std::atomic<double> receiverCpu{0};  // the receiving thread's CPU clock at its last frame
    std::atomic<double> renderCpu{0};
    double callbackStart = 0;
    TVImage source{};

    static int32_t FEEDRA_CALL onStatus(void* ctx, uint32_t s, uintptr_t, uintptr_t) {
        if ((s & 0xFF) == fcsConnected) static_cast<Viewer*>(ctx)->connected = true;
        return 0;
    }
    static int32_t FEEDRA_CALL onData(void* ctx, void* frame) {
        auto* v = static_cast<Viewer*>(ctx);
        const double t0 = threadCpuSeconds();
        v->receiverCpu = t0;
        v->inCallback = 0;
        const int32_t r = Decorra_InputToBeDecodedMediaFrame(v->channel, frame);
        v->inDecorra += threadCpuSeconds() - t0 - v->inCallback;
        return r;
    }
    static int32_t DECORRA_CALL onPicture(void* ctx, uint32_t kind, TDecodedFrame* f) {
        auto* v = static_cast<Viewer*>(ctx);
        if ((kind & 0xFF) != dfkPicture) return 0;
        const double t0 = threadCpuSeconds();
        if (v->source.dwWidth != f->dwWidth || v->source.dwHeight != f->dwHeight) {
            VImage_Initial(f->dwWidth, f->dwHeight, f->dwWidth, pfRGB32, &v->source);
        }
        v->source.pBuffer = f->pbyPixels;
        void* in = nullptr;
        if (Fisheye_LockInBuffer(v->engine, &in) == 0) {
            if (in) {
                TVImage dst = v->opt.tInFormat;
                dst.pBuffer = in;
                VImage_Convert(&v->source, &dst);
            }
            Fisheye_UnlockInBuffer(v->engine);
        }
        ++v->decoded;
        {
            std::lock_guard<std::mutex> lk(v->mu);
            v->requested = true;
        }
        v->cv.notify_one();
        const double spent = threadCpuSeconds() - t0;
        v->convert += spent;
        v->inCallback += spent;
        return 0;
    }

    bool start(uint16_t port, const char* host = "127.0.0.1") {
        TFisheyeInitOptions init{FISHEYE_INTERFACE_VERSION};
        if (Fisheye_Initial(&engine, &init) != 0) return false;
        VImage_Initial(kSide, kSide, kSide, pfRGB32, &opt.tInFormat);
        opt.dwFlags = fofInFormat;
        Fisheye_SetOptions(engine, &opt);
        VImage_Initial(kOutW, kOutH, kOutW, pfRGB32, &opt.tOutFormat);
        opt.dwFlags = fofOutFormat;
        Fisheye_SetOptions(engine, &opt);
        opt.iCenterX = kSide / 2;
        opt.iCenterY = kSide / 2;
        opt.dwRadius = static_cast<uint32_t>(kSide * 0.46);
        opt.iTilt = 40;
        opt.iPan = 10;
        opt.dwZoom = 100;
        opt.dwInterpolation = fimBilinear;
        opt.bLimitView = 1;
        opt.dwFlags = fofCenter | fofRadius | fofTilt | fofPan | fofZoom | fofInterpolation;
        Fisheye_SetOptions(engine, &opt);

        render = std::thread([this] {
            for (;;) {
                {
                    std::unique_lock<std::mutex> lk(mu);
                    cv.wait(lk, [this] { return requested || stop; });
                    if (stop) break;
                    requested = false;
                }
                const double t0 = threadCpuSeconds();
                Fisheye_OneFrame(engine);
                renderCpu = renderCpu + (threadCpuSeconds() - t0);
                ++rendered;
            }
        });

        if (Decorra_InitialEx(&decorra, 0, 0, 0, 0, 0, 0x36000404, DECODER_CHANNEL_ONLY, 0) != 0) return false;
        TDecorraCallbackOptions cb{onPicture, this, dofRGB32};
        if (Decorra_CreateDecoderChannel(decorra, &channel, &cb) != 0) return false;
        if (Feedra_Initial(&feedra, 1, 0, 0, mctALLCODEC, 0, 0x18000005) != 0) return false;
        if (Feedra_CreateConnection(feedra, &conn) != 0) return false;
        TFeedraConnOptions o{};
        o.pfnStatus = onStatus;
        o.pfnData = onData;
        o.pvStatusContext = o.pvDataContext = this;
        o.wPort = port;
        o.pszProtocol = "auto";
        o.pszHost = host;
        o.pszUserName = "root";
        o.pszPassword = "bench";
        Feedra_SetConnectionOptions(conn, &o);
        return Feedra_Connect(conn) == 0;
    }

    void finish() {
        if (conn) {
            Feedra_Disconnect(conn);
            Feedra_DeleteConnection(feedra, &conn);
        }
        if (feedra) Feedra_Release(&feedra);
        if (channel) Decorra_DeleteDecoderChannel(decorra, &channel);
        if (decorra) Decorra_Release(&decorra);
        {
            std::lock_guard<std::mutex> lk(mu);
            stop = true;
        }
        cv.notify_one();
        if (render.joinable()) render.join();
        if (engine) Fisheye_Release(&engine);
    }
};

struct RoadFigures {
    double fps = 0, renderFps = 0, cores = 0, decodeShare = 0, convertShare = 0, renderShare = 0, receiveShare = 0;
    double decodeMsPerFrame = 0, cpuMsPerFrame = 0;
} g_road, g_rtsp;
double g_decorraMs = 0, g_ffmpegMs = 0;

// Streams from the camera on `port` (or the URL `host`), warms up, and measures 6 s of
// steady streaming into `fig` and the state's counters.
void measureRoad(benchmark::State& state, uint16_t port, const char* host, RoadFigures* fig) {
    for (auto _ : state) {
        Viewer v;
        if (!v.start(port, host)) {
            state.SkipWithError("viewer did not start");
            break;
        }
        for (int i = 0; i < 400 && v.decoded < 5; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
        // Measure a window of 6 s of steady streaming.
        const int d0 = v.decoded, r0 = v.rendered;
        timespec p0{}, p1{};
        const double dec0 = v.inDecorra, conv0 = v.convert, ren0 = v.renderCpu;
        const double th0 = v.receiverCpu;
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &p0);
        const auto w0 = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(6));
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &p1);
        const int frames = v.decoded - d0, renders = v.rendered - r0;
        const double dec = v.inDecorra - dec0, conv = v.convert - conv0, ren = v.renderCpu - ren0;
        // The receiving thread's own work (HTTP or RTSP, demuxing) is what its clock shows
        // beyond the decode and the conversion it ran in its callbacks.
        const double recv = std::max(0.0, v.receiverCpu - th0 - dec - conv);
        v.finish();
        state.SetIterationTime(wall);

        const double viewer = recv + dec + conv + ren;
        fig->fps = frames / wall;
        fig->renderFps = renders / wall;
        fig->cores = viewer / wall;
        fig->decodeShare = viewer > 0 ? dec / viewer : 0;
        fig->convertShare = viewer > 0 ? conv / viewer : 0;
        fig->renderShare = viewer > 0 ? ren / viewer : 0;
        fig->receiveShare = viewer > 0 ? recv / viewer : 0;
        fig->decodeMsPerFrame = frames ? dec * 1000 / frames : 0;
        fig->cpuMsPerFrame = frames ? viewer * 1000 / frames : 0;
        const double process = (p1.tv_sec - p0.tv_sec) + (p1.tv_nsec - p0.tv_nsec) * 1e-9;
        state.counters["decoded_fps"] = fig->fps;
        state.counters["rendered_fps"] = fig->renderFps;
        state.counters["viewer_cores"] = fig->cores;
        state.counters["cpu_ms_per_frame"] = fig->cpuMsPerFrame;
        state.counters["process_cores"] = process / wall;  // with the camera's threads
        state.counters["receive_share"] = fig->receiveShare;
        state.counters["decode_share"] = fig->decodeShare;
        state.counters["convert_share"] = fig->convertShare;
        state.counters["render_share"] = fig->renderShare;
    }
}

// The camera both roads measure: kSide square pictures at kFps, behind a password.
FakecamOptions benchCamera() {
    FakecamOptions o;
    o.width = kSide;
    o.height = kSide;
    o.fps = kFps;
    o.user = "root";
    o.password = "bench";
    return o;
}

void BM_StreamRoad1920To1280x720(benchmark::State& state) {
    setenv("FAKECAM_LOOP_FRAMES", "6", 1);
    FakecamOptions o = benchCamera();
    fakecam::FakecamServer server(o);
    registerStreamRoutes(server, o);
    if (!server.start()) {
        state.SkipWithError("camera did not start");
        return;
    }
    // Warm the camera's frame loop (rendering the fisheye pictures is the camera's cost).
    {
        Viewer warm;
        warm.start(server.port());
        for (int i = 0; i < 600 && warm.decoded < 8; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        warm.finish();
    }
    measureRoad(state, server.port(), "127.0.0.1", &g_road);
    server.stop();
}
BENCHMARK(BM_StreamRoad1920To1280x720)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

// The same road from an RTSP camera: H.264 in two slices a picture over RTP on TCP, a key
// frame every second (the camera's coded loop of 30 pictures), decoded by libavcodec.
void BM_StreamRoadRtspH2641920To1280x720(benchmark::State& state) {
    setenv("FAKECAM_LOOP_FRAMES", "30", 1);
    FakecamOptions o = benchCamera();
    o.rtspCodec = "h264";
    o.slices = 2;
    fakecam::RtspCamera camera(o);
    std::string error;
    if (!camera.start(&error)) {
        state.SkipWithError(("RTSP camera did not start: " + error).c_str());
        return;
    }
    const std::string url = "rtsp://127.0.0.1:" + std::to_string(camera.port()) + fakecam::RtspCamera::path();
    measureRoad(state, 0, url.c_str(), &g_rtsp);
    camera.stop();
}
BENCHMARK(BM_StreamRoadRtspH2641920To1280x720)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

// One 1920x1920 JPEG of the scene, shared by the two decode benchmarks.
const std::vector<uint8_t>& sceneJpeg() {
    static std::vector<uint8_t> jpeg = [] {
        fishgen::FisheyeShot shot;
        shot.width = shot.height = kSide;
        shot.lens.centerX = shot.lens.centerY = kSide / 2.0;
        shot.lens.radius = kSide * 0.46;
        shot.supersample = 1;
        fishgen::Image img = fishgen::renderFisheye(fishgen::Scene{}, shot);
        std::vector<uint8_t> out;
        std::string err;
        fishgen::EncodeOptions eo;
        eo.jpegQuality = 85;
        fishgen::encodePicture(img, fishgen::PictureFormat::Jpeg, &out, &err, eo);
        return out;
    }();
    return jpeg;
}

int32_t DECORRA_CALL ignorePicture(void*, uint32_t, TDecodedFrame*) { return 0; }

void BM_DecodeDecorra(benchmark::State& state) {
    const auto& jpeg = sceneJpeg();
    DECORRA_HANDLE lib = nullptr, ch = nullptr;
    Decorra_InitialEx(&lib, 0, 0, 0, 0, 0, 0x36000404, DECODER_CHANNEL_ONLY, 0);
    TDecorraCallbackOptions cb{ignorePicture, nullptr, dofRGB32};
    Decorra_CreateDecoderChannel(lib, &ch, &cb);
    TFeedraMediaFrame f{};
    f.dwSize = sizeof f;
    f.dwCodec = fmcMJPEG;
    f.pbyData = jpeg.data();
    f.dwDataSize = static_cast<uint32_t>(jpeg.size());
    for (auto _ : state) benchmark::DoNotOptimize(Decorra_InputToBeDecodedMediaFrame(ch, &f));
    Decorra_DeleteDecoderChannel(lib, &ch);
    Decorra_Release(&lib);
}
BENCHMARK(BM_DecodeDecorra)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Peer: the same decode and conversion written straight on libavcodec and libswscale.
void BM_DecodeFfmpegDirect(benchmark::State& state) {
    const auto& jpeg = sceneJpeg();
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_MJPEG);
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    avcodec_open2(ctx, codec, nullptr);
    AVPacket* pkt = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    std::vector<uint8_t> out(static_cast<size_t>(kSide) * kSide * 4);
    SwsContext* sws = nullptr;
    for (auto _ : state) {
        av_new_packet(pkt, static_cast<int>(jpeg.size()));
        std::memcpy(pkt->data, jpeg.data(), jpeg.size());
        avcodec_send_packet(ctx, pkt);
        av_packet_unref(pkt);
        while (avcodec_receive_frame(ctx, frame) == 0) {
            sws = sws_getCachedContext(sws, frame->width, frame->height, static_cast<AVPixelFormat>(frame->format),
                                       frame->width, frame->height, AV_PIX_FMT_BGR0, SWS_BILINEAR, nullptr, nullptr,
                                       nullptr);
            uint8_t* dst[4] = {out.data()};
            int stride[4] = {frame->width * 4};
            sws_scale(sws, frame->data, frame->linesize, 0, frame->height, dst, stride);
            av_frame_unref(frame);
        }
    }
    sws_freeContext(sws);
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&ctx);
}
BENCHMARK(BM_DecodeFfmpegDirect)->Unit(benchmark::kMillisecond)->MinTime(2.0);

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            const double ms = r.GetAdjustedRealTime();
            if (r.benchmark_name().find("BM_DecodeDecorra") == 0) g_decorraMs = ms;
            if (r.benchmark_name().find("BM_DecodeFfmpegDirect") == 0) g_ffmpegMs = ms;
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\n1920x1920 MJPEG at %d fps -> 1280x720 dewarped:\n", kFps);
    std::printf("  decoded %.1f fps, rendered %.1f fps, viewer CPU %.2f cores (target: 30 fps, <= 1.2 cores)\n",
                g_road.fps, g_road.renderFps, g_road.cores);
    std::printf("  shares: receive %.0f%%, decode+scale %.0f%%, convert into engine %.0f%%, render %.0f%%; "
                "decode %.1f ms/frame\n",
                g_road.receiveShare * 100, g_road.decodeShare * 100, g_road.convertShare * 100, g_road.renderShare * 100,
                g_road.decodeMsPerFrame);
    if (g_road.cpuMsPerFrame > 0)
        std::printf("  viewer CPU %.1f ms a frame: 30 fps cost %.2f cores; a rate below 30 fps with cores to\n"
                    "  spare means the machine was busy (other processes), not that the road is short of CPU\n",
                    g_road.cpuMsPerFrame, g_road.cpuMsPerFrame * 30 / 1000);
    if (g_rtsp.cpuMsPerFrame > 0) {
        std::printf("\n1920x1920 H.264 (two slices a picture) over RTSP at %d fps -> 1280x720 dewarped:\n", kFps);
        std::printf("  decoded %.1f fps, rendered %.1f fps, viewer CPU %.2f cores (target <= 0.5) beside MJPEG's "
                    "%.2f cores\n",
                    g_rtsp.fps, g_rtsp.renderFps, g_rtsp.cores, g_road.cores);
        std::printf("  shares: receive %.0f%%, decode+scale %.0f%%, convert into engine %.0f%%, render %.0f%%; "
                    "decode %.1f ms/frame; viewer CPU %.1f ms a frame = %.2f cores at 30 fps\n",
                    g_rtsp.receiveShare * 100, g_rtsp.decodeShare * 100, g_rtsp.convertShare * 100,
                    g_rtsp.renderShare * 100, g_rtsp.decodeMsPerFrame, g_rtsp.cpuMsPerFrame,
                    g_rtsp.cpuMsPerFrame * 30 / 1000);
    }
    if (g_decorraMs > 0 && g_ffmpegMs > 0)
        std::printf("  Decorra decode %.2f ms vs libavcodec+libswscale direct %.2f ms: ratio %.2f\n", g_decorraMs,
                    g_ffmpegMs, g_decorraMs / g_ffmpegMs);
    benchmark::Shutdown();
    return 0;
}
