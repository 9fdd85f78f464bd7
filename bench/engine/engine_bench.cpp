/*
 * engine_bench.cpp - the engine's software frames against OpenCV's cv::remap and
 * FFmpeg's v360 filter, on the same 1920x1920 fisheye input and the same output sizes.
 *
 * Principle of operation:
 *  1. One synthetic fisheye picture (fishgen, circle radius 940 in a 1920x1920 frame) is
 *     converted once into every input layout: B,G,R,X for RGB32, Y0 U Y1 V for YUY2, and
 *     the planar layouts v360 works on (GBR planes for RGB, 4:2:2 planes for YUY2).
 *  2. Engine, table-driven: the mapping table is complete (warm-up frames), each
 *     iteration is one Fisheye_OneFrame. Engine, table-filling: each iteration first
 *     re-applies the tilt (which invalidates the table) and then renders, so every frame
 *     maps all pixels directly and stores rows of the table.
 *  3. OpenCV: maps of the same view (fishgen's geometry, which follows the engine's),
 *     converted once to CV_16SC2 (plus the CV_16UC1 interpolation table for bilinear) with
 *     cv::convertMaps; each iteration is one cv::remap. Thread counts via cv::setNumThreads.
 *  4. FFmpeg: a buffer -> v360 (input=fisheye, output=flat) -> buffersink graph with the
 *     graph's nb_threads; v360 builds its maps at configuration, so an iteration is one
 *     table-driven frame through the graph.
 *  5. A reporter collects the times and prints, per configuration, the ratios engine /
 *     peer and table-filling / table-driven.
 *
 * Engine threads: the engine reads its render thread count once per process from the
 * environment (FISHEYE_THREADS; all cores when unset). The benchmark therefore runs the
 * engine's single-thread cases in a child process of itself started with
 * FISHEYE_THREADS=1, which hands its times back through a file, and runs everything else
 * itself with FISHEYE_THREADS set to the core count.
 *
 * Instruction sets: the engine's per-pixel kernels use the widest set the processor has;
 * FISHEYE_ISA=scalar|sse2|avx2 in the environment (passed on to the child) measures a
 * lower one, for example `FISHEYE_ISA=sse2 bench/run engine_bench`.
 */
#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <cstring>
#include <map>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

extern "C" {
#include <libavfilter/avfilter.h>
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
}

#include "fisheye.h"
#include "../common/v360_peer.h"
#include "fishgen.h"

namespace {

constexpr int kInSide = 1920;
constexpr double kLensRadius = 940;
constexpr int kTilt = 20, kPan = 15;

enum class Layout { RGB32, YUY2 };
const char* layoutName(Layout l) { return l == Layout::RGB32 ? "RGB32" : "YUY2"; }

struct Size {
    int w, h;
};

// ---- the input, in every layout ----

struct Inputs {
    fishgen::Image rgb;
    std::vector<uint8_t> bgrx, yuy2;
    std::vector<uint8_t> gbrPlanes[3];     // G, B, R planes (FFmpeg's GBRP order)
    std::vector<uint8_t> yuv422Planes[3];  // Y, U, V planes
};

uint8_t clampByte(double v) { return uint8_t(std::lround(std::clamp(v, 0.0, 255.0))); }

const Inputs& inputs() {
    static const Inputs in = [] {
        Inputs d;
        fishgen::FisheyeShot shot;
        shot.width = shot.height = kInSide;
        shot.lens = {kInSide / 2.0, kInSide / 2.0, kLensRadius};
        shot.supersample = 1;
        d.rgb = fishgen::renderFisheye(fishgen::Scene{}, shot);
        const size_t n = size_t(kInSide) * kInSide;
        d.bgrx.resize(n * 4);
        d.rgb.toBGRX(d.bgrx.data(), size_t(kInSide) * 4);
        d.yuy2.resize(n * 2);
        for (auto& p : d.gbrPlanes) p.resize(n);
        d.yuv422Planes[0].resize(n);
        d.yuv422Planes[1].resize(n / 2);
        d.yuv422Planes[2].resize(n / 2);
        for (size_t i = 0; i < n; ++i) {
            const uint8_t* p = &d.rgb.rgb[3 * i];
            d.gbrPlanes[0][i] = p[1];
            d.gbrPlanes[1][i] = p[2];
            d.gbrPlanes[2][i] = p[0];
        }
        // BT.601 studio range, chroma from the left pixel of each pair.
        for (size_t i = 0; i < n; i += 2) {
            const uint8_t* a = &d.rgb.rgb[3 * i];
            const uint8_t* b = a + 3;
            auto luma = [](const uint8_t* p) {
                return 16 + 0.257 * p[0] + 0.504 * p[1] + 0.098 * p[2];
            };
            double u = 128 - 0.148 * a[0] - 0.291 * a[1] + 0.439 * a[2];
            double v = 128 + 0.439 * a[0] - 0.368 * a[1] - 0.071 * a[2];
            uint8_t y0 = clampByte(luma(a)), y1 = clampByte(luma(b));
            uint8_t* q = &d.yuy2[2 * i];
            q[0] = y0;
            q[1] = clampByte(u);
            q[2] = y1;
            q[3] = clampByte(v);
            d.yuv422Planes[0][i] = y0;
            d.yuv422Planes[0][i + 1] = y1;
            d.yuv422Planes[1][i / 2] = clampByte(u);
            d.yuv422Planes[2][i / 2] = clampByte(v);
        }
        return d;
    }();
    return in;
}

int allCores() { return std::max(1, int(std::thread::hardware_concurrency())); }

// ---- engine ----

TVImage describe(Layout l, uint32_t w, uint32_t h) {
    TVImage d;
    std::memset(&d, 0, sizeof d);
    d.dwWidth = w;
    d.dwHeight = h;
    d.dwStride = w;
    d.dwComponents = 3;
    if (l == Layout::RGB32) {
        d.dwBitCount = 32;
        d.pfPixelFormat = pfRGB32;
        d.adwOffset[0] = 0, d.adwOffset[1] = 1, d.adwOffset[2] = 2;
        d.abyStep[0] = d.abyStep[1] = d.abyStep[2] = 4;
    } else {
        d.dwBitCount = 16;
        d.pfPixelFormat = pfYUY2;
        d.adwOffset[0] = 0, d.adwOffset[1] = 1, d.adwOffset[2] = 3;
        d.abyStep[0] = 2, d.abyStep[1] = d.abyStep[2] = 4;
    }
    return d;
}

class Engine {
public:
    bool open(Layout l, Size out, bool bilinear, std::string* why) {
        TFisheyeInitOptions init{FISHEYE_INTERFACE_VERSION};
        if (Fisheye_Initial(&h_, &init) != 0) return *why = "Fisheye_Initial failed", false;
        std::memset(&opt_, 0, sizeof opt_);
        opt_.tInFormat = describe(l, kInSide, kInSide);
        opt_.tOutFormat = describe(l, uint32_t(out.w), uint32_t(out.h));
        opt_.dwFlags = fofInFormat | fofOutFormat;
        if (Fisheye_SetOptions(h_, &opt_) != 0) return *why = "input/output refused", false;
        void* p = nullptr;
        if (Fisheye_LockInBuffer(h_, &p) != 0 || !p) return *why = "no input buffer", false;
        const auto& src = l == Layout::RGB32 ? inputs().bgrx : inputs().yuy2;
        const size_t rowBytes = size_t(kInSide) * (l == Layout::RGB32 ? 4 : 2);
        for (int y = 0; y < kInSide; ++y)
            std::memcpy(static_cast<uint8_t*>(p) +
                            size_t(opt_.tInFormat.dwStride) * (opt_.tInFormat.dwBitCount / 8) * y,
                        src.data() + rowBytes * y, rowBytes);
        Fisheye_UnlockInBuffer(h_);
        opt_.dwFlags = fofCenter | fofRadius | fofTilt | fofPan | fofZoom | fofInterpolation;
        opt_.iCenterX = opt_.iCenterY = kInSide / 2;
        opt_.dwRadius = uint32_t(kLensRadius);
        opt_.iTilt = kTilt;
        opt_.iPan = kPan;
        opt_.dwZoom = 100;
        opt_.dwInterpolation = bilinear ? fimBilinear : fimNearest;
        if (Fisheye_SetOptions(h_, &opt_) != 0) return *why = "view refused", false;
        return true;
    }
    ~Engine() {
        if (h_) Fisheye_Release(&h_);
    }
    void frame() { Fisheye_OneFrame(h_); }
    // Re-applies the tilt: the table is rebuilt from the next frame on.
    void invalidate() {
        opt_.dwFlags = fofTilt;
        Fisheye_SetOptions(h_, &opt_);
    }

private:
    FISHEYE_HANDLE h_ = nullptr;
    TFisheyeOptions opt_{};
};

void BM_Engine(benchmark::State& state, Layout l, Size out, bool bilinear, int threads,
               bool filling) {
    (void)threads;  // fixed per process through FISHEYE_THREADS (see above)
    Engine e;
    std::string why;
    if (!e.open(l, out, bilinear, &why)) {
        state.SkipWithError(why.c_str());
        return;
    }
    // The table gains 256 rows a frame and is used from the frame after it is complete.
    const int warmUp = (out.h + 255) / 256 + 2;
    for (int i = 0; i < warmUp; ++i) e.frame();
    for (auto _ : state) {
        if (filling) e.invalidate();
        e.frame();
    }
    state.SetItemsProcessed(state.iterations() * out.w * out.h);
}

// ---- OpenCV ----

void viewMaps(Size out, cv::Mat* mapX, cv::Mat* mapY) {
    fishgen::ViewParams v;
    v.width = out.w;
    v.height = out.h;
    v.tilt = kTilt;
    v.pan = kPan;
    fishgen::FisheyeLens lens{kInSide / 2.0, kInSide / 2.0, kLensRadius};
    mapX->create(out.h, out.w, CV_32FC1);
    mapY->create(out.h, out.w, CV_32FC1);
    for (int y = 0; y < out.h; ++y)
        for (int x = 0; x < out.w; ++x) {
            double sx = -1, sy = -1;
            fishgen::lensProject(lens, fishgen::viewRay(v, x, y), &sx, &sy);
            mapX->at<float>(y, x) = float(sx);
            mapY->at<float>(y, x) = float(sy);
        }
}

void BM_OpenCV(benchmark::State& state, Layout l, Size out, bool bilinear, int threads) {
    cv::setNumThreads(threads);
    // YUY2 has no remap of its own in OpenCV; it is remapped as 2-byte pixels, the same
    // memory traffic (its chroma pairs are not kept together).
    cv::Mat src =
        l == Layout::RGB32
            ? cv::Mat(kInSide, kInSide, CV_8UC4, const_cast<uint8_t*>(inputs().bgrx.data()))
            : cv::Mat(kInSide, kInSide, CV_8UC2, const_cast<uint8_t*>(inputs().yuy2.data()));
    cv::Mat fx, fy, m1, m2, dst;
    viewMaps(out, &fx, &fy);
    cv::convertMaps(fx, fy, m1, m2, CV_16SC2, !bilinear);
    const int interp = bilinear ? cv::INTER_LINEAR : cv::INTER_NEAREST;
    cv::remap(src, dst, m1, m2, interp, cv::BORDER_CONSTANT);
    for (auto _ : state) {
        cv::remap(src, dst, m1, m2, interp, cv::BORDER_CONSTANT);
        benchmark::DoNotOptimize(dst.data);
    }
    cv::setNumThreads(-1);
    state.SetItemsProcessed(state.iterations() * out.w * out.h);
}

// ---- FFmpeg v360 ----

void BM_V360(benchmark::State& state, Layout l, Size out, bool bilinear, int threads) {
    // v360 works on planar layouts: GBR planes stand in for RGB32, 4:2:2 planes for YUY2.
    const bool rgb = l == Layout::RGB32;
    const auto* planes = rgb ? inputs().gbrPlanes : inputs().yuv422Planes;
    const int chroma = rgb ? kInSide : kInSide / 2;
    const TV360Setup setup{rgb ? AV_PIX_FMT_GBRP : AV_PIX_FMT_YUV422P, kInSide,
                           {planes[0].data(), planes[1].data(), planes[2].data()},
                           {kInSide, chroma, chroma}, out.w, out.h, bilinear, -kTilt, kPan, threads};
    TV360Peer f;
    std::string why;
    if (!f.open(setup, &why) || !f.frame()) {
        state.SkipWithError(("v360: " + why).c_str());
        return;
    }
    for (auto _ : state)
        if (!f.frame()) {
            state.SkipWithError("v360 frame failed");
            break;
        }
    state.SetItemsProcessed(state.iterations() * out.w * out.h);
}

// ---- summary ----

// Collects seconds per iteration by name while the console reporter prints as usual: wall
// time under the name, the calling thread's CPU time under name + "#cpu".
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& r : runs)
            if (!r.error_occurred && r.iterations > 0 && r.run_type == Run::RT_Iteration) {
                seconds[r.run_name.function_name] = r.real_accumulated_time / double(r.iterations);
                seconds[r.run_name.function_name + "#cpu"] =
                    r.cpu_accumulated_time / double(r.iterations);
            }
    }
    std::map<std::string, double> seconds;
};

std::string key(const char* who, Layout l, bool bilinear, Size s, int threads) {
    char buf[160];
    std::snprintf(buf, sizeof buf, "%s/%s/%s/%dx%d/threads:%d", who, layoutName(l),
                  bilinear ? "bilinear" : "nearest", s.w, s.h, threads);
    return buf;
}

const Size kSizes[] = {{640, 480}, {1920, 1080}};

std::vector<int> threadCounts() {
    if (allCores() == 1) return {1};
    return {1, allCores()};
}

// The child runs only the engine's single-thread cases; the parent everything else (on a
// one-core machine there is no child and the parent runs it all).
void registerAll(bool child) {
    auto add = [](const std::string& name, auto fn, auto... args) {
        benchmark::RegisterBenchmark(name.c_str(), fn, args...)
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);
    };
    const bool useChild = allCores() > 1;
    for (Layout l : {Layout::RGB32, Layout::YUY2})
        for (bool bilinear : {false, true})
            for (Size s : kSizes)
                for (int t : threadCounts()) {
                    const bool engineInChild = useChild && t == 1;
                    if (engineInChild == child) {
                        add(key("engine_table", l, bilinear, s, t), BM_Engine, l, s, bilinear, t,
                            false);
                        add(key("engine_fill", l, bilinear, s, t), BM_Engine, l, s, bilinear, t,
                            true);
                    }
                    if (child) continue;
                    add(key("opencv_remap", l, bilinear, s, t), BM_OpenCV, l, s, bilinear, t);
                    add(key("ffmpeg_v360", l, bilinear, s, t), BM_V360, l, s, bilinear, t);
                }
}

// One table of ratios. With cpu set, single-thread rows only, from CPU time: on a busy
// machine that is the steadier figure (wall time there includes waiting for a core).
void printSummary(const std::map<std::string, double>& sec, bool cpu) {
    const std::string suffix = cpu ? "#cpu" : "";
    auto get = [&](const std::string& k) {
        auto it = sec.find(k + suffix);
        return it == sec.end() ? -1.0 : it->second;
    };
    auto ratio = [](double a, double b) {
        static char buf[32];
        if (a <= 0 || b <= 0) return "   n/a";
        std::snprintf(buf, sizeof buf, "%6.2f", a / b);
        return static_cast<const char*>(buf);
    };
    if (cpu)
        std::printf("\nSingle thread, from CPU time (below 1 means the engine is faster)\n");
    else
        std::printf("\nRatios of wall time (below 1 means the engine is faster)\n");
    std::printf("%-34s %10s %10s %9s %9s %9s %9s\n", "configuration", "table ms", "fill ms",
                "tbl/cv", "tbl/v360", "fill/cv", "fill/tbl");
    for (Layout l : {Layout::RGB32, Layout::YUY2})
        for (bool bilinear : {false, true})
            for (Size s : kSizes)
                for (int t : threadCounts()) {
                    if (cpu && t != 1) continue;
                    double tab = get(key("engine_table", l, bilinear, s, t));
                    double fill = get(key("engine_fill", l, bilinear, s, t));
                    double cv = get(key("opencv_remap", l, bilinear, s, t));
                    double ff = get(key("ffmpeg_v360", l, bilinear, s, t));
                    std::string name = key("", l, bilinear, s, t).substr(1);
                    auto ms = [](double v) {
                        static char buf[2][32];
                        static int which = 0;
                        which ^= 1;
                        if (v <= 0) return static_cast<const char*>("n/a");
                        std::snprintf(buf[which], sizeof buf[which], "%.3f", v * 1e3);
                        return static_cast<const char*>(buf[which]);
                    };
                    std::printf("%-34s %10s", name.c_str(), ms(tab));
                    std::printf(" %10s", ms(fill));
                    std::printf(" %9s", ratio(tab, cv));
                    std::printf(" %9s", ratio(tab, ff));
                    std::printf(" %9s", ratio(fill, cv));
                    std::printf(" %9s\n", ratio(fill, tab));
                }
    if (cpu) return;
    std::printf("Engine threads: FISHEYE_THREADS=1 (child process) and =%d.\n", allCores());
    std::printf(
        "Peers: OpenCV %s (YUY2 remapped as 2-byte pixels), FFmpeg v360 on GBRP / "
        "YUV422P planes.\n",
        CV_VERSION);
}

// Runs this program again with FISHEYE_THREADS=1 for the engine's single-thread cases and
// merges the times it writes back into sec.
bool runSingleThreadChild(int argc, char** argv, std::map<std::string, double>* sec) {
    char path[] = "/tmp/engine_bench.XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) return false;
    close(fd);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "FISHEYE_THREADS=", 16) != 0 &&
            std::strncmp(*e, "ENGINE_BENCH_RESULTS=", 21) != 0)
            env.push_back(*e);
    env.push_back("FISHEYE_THREADS=1");
    env.push_back(std::string("ENGINE_BENCH_RESULTS=") + path);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<char*> args(argv, argv + argc);
    args.push_back(nullptr);
    std::fflush(stdout);
    pid_t pid;
    bool ok = posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, args.data(), envp.data()) == 0;
    int status = 0;
    if (ok) ok = waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    std::ifstream in(path);
    std::string name;
    double seconds;
    while (in >> name >> seconds) (*sec)[name] = seconds;
    unlink(path);
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    av_log_set_level(AV_LOG_ERROR);
    const char* results = std::getenv("ENGINE_BENCH_RESULTS");
    const bool child = results != nullptr;
    std::map<std::string, double> childSeconds;
    if (!child) {
        // Before the engine is first used: its thread count is read once per process.
        setenv("FISHEYE_THREADS", std::to_string(allCores()).c_str(), 1);
        if (allCores() > 1) {
            std::printf("== engine, single thread (child process, FISHEYE_THREADS=1)\n");
            if (!runSingleThreadChild(argc, argv, &childSeconds))
                std::printf("(the single-thread child failed; its rows are missing below)\n");
            std::printf("== engine on all cores, and the peers\n");
        }
    }
    inputs();  // render the input before any timing
    registerAll(child);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    if (child) {
        std::ofstream out(results);
        for (const auto& [name, sec] : reporter.seconds) out << name << ' ' << sec << '\n';
        return out ? 0 : 1;
    }
    reporter.seconds.insert(childSeconds.begin(), childSeconds.end());
    printSummary(reporter.seconds, false);
    printSummary(reporter.seconds, true);
    return 0;
}
