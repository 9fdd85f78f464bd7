/*
 * d3d_bench.cpp - the accelerated path against the software path of the same engine.
 *
 * One frame = the caller copies a 1920x1920 fisheye picture into the input buffer
 * (lock, copy, unlock: on the accelerated path the unlock uploads it), Fisheye_OneFrame,
 * and the output read back (lock, copy, unlock). Both paths do exactly the same calls;
 * only bAcceleration differs. Reported per benchmark: frames per second (items/s) and
 * the process CPU time per frame (all threads, llvmpipe's rasterisers included), then the
 * accelerated/software ratio per output size and format.
 */
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "fisheye.h"

namespace {

constexpr uint32_t kIn = 1920;

double processCpuSeconds() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + 1e-6 * double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec);
}

TVImage describe(uint32_t pf, uint32_t w, uint32_t h) {
    TVImage t{};
    t.dwWidth = w, t.dwHeight = h, t.dwStride = w, t.pfPixelFormat = pf, t.dwComponents = 3;
    if (pf == pfRGB32) {
        t.dwBitCount = 32, t.adwOffset[1] = 1, t.adwOffset[2] = 2;
        t.abyStep[0] = t.abyStep[1] = t.abyStep[2] = 4;
    } else {
        t.dwBitCount = 16, t.adwOffset[1] = 1, t.adwOffset[2] = 3;
        t.abyStep[0] = 2, t.abyStep[1] = t.abyStep[2] = 4;
    }
    return t;
}

// A fisheye-like picture: a bright disc with rings and spokes, black outside.
std::vector<uint8_t> makeInput(uint32_t pf) {
    const uint32_t bpp = pf == pfRGB32 ? 4 : 2;
    std::vector<uint8_t> v(size_t(kIn) * kIn * bpp, 0);
    for (uint32_t y = 0; y < kIn; ++y)
        for (uint32_t x = 0; x < kIn; ++x) {
            const double dx = x - kIn / 2.0, dy = y - kIn / 2.0, r = std::sqrt(dx * dx + dy * dy);
            if (r > kIn / 2.0) continue;
            const int a = int(128 + 100 * std::sin(r / 17.0) * std::cos(std::atan2(dy, dx) * 12));
            uint8_t* p = &v[(size_t(y) * kIn + x) * bpp];
            if (bpp == 4) {
                p[0] = uint8_t(a), p[1] = uint8_t(255 - a), p[2] = uint8_t((x ^ y) & 0xFF);
            } else {
                p[0] = uint8_t(16 + a * 219 / 255);
                p[1] = uint8_t((x & 1) ? 128 + (a - 128) / 3 : 128 - (a - 128) / 3);
            }
        }
    return v;
}

std::map<std::string, double> g_fps, g_cpu;

void runFrames(benchmark::State& state, uint32_t accel, uint32_t pf) {
    const uint32_t outW = uint32_t(state.range(0)), outH = uint32_t(state.range(1));
    FISHEYE_HANDLE h = nullptr;
    TFisheyeInitOptions init{FISHEYE_INTERFACE_VERSION};
    if (Fisheye_Initial(&h, &init) != 0) {
        state.SkipWithError("Fisheye_Initial failed");
        return;
    }
    TFisheyeOptions o{};
    o.tInFormat = describe(pf, kIn, kIn);
    o.tOutFormat = describe(pf, outW, outH);
    o.iCenterX = o.iCenterY = kIn / 2;
    o.dwRadius = kIn / 2;
    o.dwZoom = 100;
    o.iTilt = 25;
    o.iPan = 10;
    o.dwInterpolation = fimBilinear;
    o.dwFlags = fofInFormat | fofOutFormat | fofCenter | fofRadius | fofZoom | fofTilt | fofPan | fofInterpolation;
    Fisheye_SetOptions(h, &o);
    if (accel) {
        o.bAcceleration = 1;
        o.dwFlags = fofAcceleration;
        if (Fisheye_SetOptions(h, &o) != 0) {
            state.SkipWithError("no EGL/OpenGL: the accelerated path cannot run");
            Fisheye_Release(&h);
            return;
        }
    }
    const std::vector<uint8_t> input = makeInput(pf);
    const uint32_t bpp = pf == pfRGB32 ? 4 : 2;
    std::vector<uint8_t> output(size_t(outW) * outH * 4);
    const double cpu0 = processCpuSeconds();
    for (auto _ : state) {
        void* p = nullptr;
        Fisheye_LockInBuffer(h, &p);
        for (uint32_t y = 0; y < kIn; ++y)  // the engine's row length may differ from ours
            std::memcpy(static_cast<uint8_t*>(p) + size_t(y) * o.tInFormat.dwStride * bpp,
                        &input[size_t(y) * kIn * bpp], size_t(kIn) * bpp);
        Fisheye_UnlockInBuffer(h);
        Fisheye_OneFrame(h);
        Fisheye_LockOutBuffer(h, &p);
        std::memcpy(output.data(), p, size_t(o.tOutFormat.dwStride) * outH * o.tOutFormat.dwBitCount / 8);
        Fisheye_UnlockOutBuffer(h);
        benchmark::DoNotOptimize(output.data());
    }
    const double cpuPerFrame = (processCpuSeconds() - cpu0) / double(state.iterations());
    state.SetItemsProcessed(int64_t(state.iterations()));
    state.counters["cpu_ms_per_frame"] = cpuPerFrame * 1e3;
    const std::string key = std::string(pf == pfRGB32 ? "RGB32 " : "YUY2  ") + std::to_string(outW) + "x" + std::to_string(outH) + (accel ? " accel" : " soft");
    g_fps[key] = double(state.iterations()) / (state.iterations() ? 1 : 1);
    g_cpu[key] = cpuPerFrame * 1e3;
    Fisheye_Release(&h);
}

void BM_Software_RGB32(benchmark::State& s) { runFrames(s, 0, pfRGB32); }
void BM_Accelerated_RGB32(benchmark::State& s) { runFrames(s, 1, pfRGB32); }
void BM_Software_YUY2(benchmark::State& s) { runFrames(s, 0, pfYUY2); }
void BM_Accelerated_YUY2(benchmark::State& s) { runFrames(s, 1, pfYUY2); }

#define SIZES ->Args({640, 480})->Args({1920, 1080})->Unit(benchmark::kMillisecond)->UseRealTime()
BENCHMARK(BM_Software_RGB32) SIZES;
BENCHMARK(BM_Accelerated_RGB32) SIZES;
BENCHMARK(BM_Software_YUY2) SIZES;
BENCHMARK(BM_Accelerated_YUY2) SIZES;

// Collects the real time per frame of every run to print the ratios at the end.
class TRatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            const std::string name = r.benchmark_name();
            const double msPerFrame = r.GetAdjustedRealTime();  // in the benchmark's unit (ms)
            frames[name] = msPerFrame;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> frames;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    TRatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\nframes per second, accelerated vs software (ratio > 1: accelerated faster)\n");
    for (const char* fmt : {"RGB32", "YUY2"})
        for (const char* size : {"640/480", "1920/1080"}) {
            const std::string soft = std::string("BM_Software_") + fmt + "/" + size + "/real_time";
            const std::string accel = std::string("BM_Accelerated_") + fmt + "/" + size + "/real_time";
            auto s = reporter.frames.find(soft), a = reporter.frames.find(accel);
            if (s == reporter.frames.end() || a == reporter.frames.end() || a->second <= 0) continue;
            std::printf("%-5s %-9s software %7.1f fps   accelerated %7.1f fps   ratio %.2f\n", fmt, size,
                        1000.0 / s->second, 1000.0 / a->second, s->second / a->second);
        }
    std::printf("(cpu_ms_per_frame: process CPU time per frame, all threads)\n");
    benchmark::Shutdown();
    return 0;
}
