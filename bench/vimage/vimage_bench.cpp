/*
 * vimage_bench.cpp - the image module's pixel-format conversions against libswscale.
 *
 * Principle of operation:
 *  1. One 1920 x 1080 frame of seeded noise per source layout (noise defeats any
 *     shortcut for flat areas). Every conversion writes into its own destination.
 *  2. vimage: each iteration is one VImage_Convert. The presentation's 4:2:2 to RGB32
 *     conversion (the engine's drawing path) is measured the same way.
 *  3. libswscale: a context for the same pair of layouts and the same size, point
 *     sampling for chroma, full-range BT.601 where vimage uses it, one thread; each
 *     iteration is one sws_scale.
 *  4. A reporter collects the times and prints, per conversion, the ratio vimage / swscale
 *     (below 1 means vimage is faster).
 */
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/opt.h>
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include "vimage.h"
#if defined(VIMAGE_BENCH_PRESENT)
#include "fisheye_colour.h"
#endif

namespace {

// Times each pixel-layout conversion of the image module against libswscale on one 1920 x 1080
// frame, one whole-frame conversion per benchmark iteration. Frame describes a buffer with
// VImage_Initial and fills it with noise seeded by the format code. Route pairs the module's
// format codes with the swscale formats that have the same memory layout. main registers a vimage
// and a swscale benchmark per route and runs them through RatioReporter, which keeps the mean real
// seconds per iteration under each benchmark name. It then prints the ratio for every conversion
// whose two runs both finished without error.
constexpr uint32_t kW = 1920, kH = 1080;

struct Frame {
    TVImage d{};
    std::vector<uint8_t> bytes;
    // The buffer is sized from the description itself, and pBuffer points into the vector's
    // storage, so bytes must never be resized after construction.
    explicit Frame(uint32_t format) {
        VImage_Initial(kW, kH, kW, format, &d);
        uint32_t size = 0;
        VImage_BufferSize(&d, &size);
        bytes.resize(size);
        // A fixed seed per format makes every run convert the same bytes, so timings stay
        // comparable between runs.
        std::mt19937 gen(format);
        for (auto& b : bytes) b = static_cast<uint8_t>(gen());
        d.pBuffer = bytes.data();
    }
};

// avSrc and avDst must match src and dst byte for byte, because both libraries read and write the
// very same buffers; fullRange applies to both sides of the swscale conversion.
struct Route {
    const char* name;
    uint32_t src, dst;
    AVPixelFormat avSrc, avDst;
    bool fullRange;
};

const Route kRoutes[] = {
    {"YUY2_to_RGB32", pfYUY2, pfRGB32, AV_PIX_FMT_YUYV422, AV_PIX_FMT_BGRA, true},
    {"RGB32_to_YUY2", pfRGB32, pfYUY2, AV_PIX_FMT_BGRA, AV_PIX_FMT_YUYV422, true},
    {"YUV420_to_RGB32", pfYUV420, pfRGB32, AV_PIX_FMT_YUV420P, AV_PIX_FMT_BGRA, true},
    {"RGB24_to_YUV420", pfRGB24, pfYUV420, AV_PIX_FMT_BGR24, AV_PIX_FMT_YUV420P, true},
    {"NV12_to_RGB24", pfNV12, pfRGB24, AV_PIX_FMT_NV12, AV_PIX_FMT_BGR24, true},
    {"RGB32_to_Gray", pfRGB32, pfGray8, AV_PIX_FMT_BGRA, AV_PIX_FMT_GRAY8, true},
};

// Plane pointers and line sizes of a described frame, as swscale takes them.
void planes(const uint32_t format, uint8_t* base, uint8_t* data[4], int lines[4]) {
    // Unused slots stay null with line size 0, which is how swscale sees a layout that has fewer
    // than four planes.
    std::memset(data, 0, sizeof(uint8_t*) * 4);
    std::memset(lines, 0, sizeof(int) * 4);
    TVImage d{};
    // Plane offsets come from the module's own description, so swscale finds U and V exactly where
    // vimage put them.
    VImage_Initial(kW, kH, kW, format, &d);
    switch (format) {
    case pfYUV420:
        data[0] = base;
        data[1] = base + d.adwOffset[1];
        data[2] = base + d.adwOffset[2];
        lines[0] = kW;
        // For 4:2:0 at a width of 1920, the luma line is 1920 bytes and each chroma line is 960
        // bytes.
        lines[1] = lines[2] = kW / 2;
        break;
    case pfNV12:
        data[0] = base;
        data[1] = base + d.adwOffset[1];
        // NV12 interleaves U and V in one plane, so at half horizontal resolution its line is as
        // wide in bytes as the luma line.
        lines[0] = lines[1] = kW;
        break;
    default:
        data[0] = base;
        // Packed layouts have a single plane whose line is kW times the first plane's step.
        lines[0] = static_cast<int>(kW * d.abyStep[0]);
    }
}

void BM_vimage(benchmark::State& state, const Route& r) {
    Frame src(r.src), dst(r.dst);
    for (auto _ : state) {
        // A refused conversion marks the run as an error, so the reporter drops it and that
        // conversion gets no ratio row.
        if (VImage_Convert(&src.d, &dst.d) != 0) {
            state.SkipWithError("conversion refused");
            break;
        }
        benchmark::DoNotOptimize(dst.bytes.data());
    }
    // Items are pixels, so the reported rate is pixels per second.
    state.SetItemsProcessed(state.iterations() * kW * kH);
}

void BM_swscale(benchmark::State& state, const Route& r) {
    Frame src(r.src), dst(r.dst);
    SwsContext* ctx = sws_alloc_context();
    av_opt_set_int(ctx, "srcw", kW, 0);
    av_opt_set_int(ctx, "srch", kH, 0);
    av_opt_set_int(ctx, "src_format", r.avSrc, 0);
    av_opt_set_int(ctx, "dstw", kW, 0);
    av_opt_set_int(ctx, "dsth", kH, 0);
    av_opt_set_int(ctx, "dst_format", r.avDst, 0);
    // Source and destination sizes are equal, so the flag only sets how chroma is sampled.
    av_opt_set_int(ctx, "sws_flags", SWS_POINT, 0);
    av_opt_set_int(ctx, "threads", 1, 0);
    if (sws_init_context(ctx, nullptr, nullptr) < 0) {
        state.SkipWithError("swscale context");
        sws_freeContext(ctx);
        return;
    }
    const int* coeffs = sws_getCoefficients(SWS_CS_ITU601);
    // Contrast and saturation of 1 << 16 mean 1.0 in 16.16 fixed point, and brightness is 0, so
    // only the matrix and the range affect the result.
    sws_setColorspaceDetails(ctx, coeffs, r.fullRange, coeffs, r.fullRange, 0, 1 << 16, 1 << 16);
    uint8_t* sd[4];
    uint8_t* dd[4];
    int sl[4], dl[4];
    // Plane pointers are computed once, since neither buffer moves during the loop.
    planes(r.src, src.bytes.data(), sd, sl);
    planes(r.dst, dst.bytes.data(), dd, dl);
    for (auto _ : state) {
        sws_scale(ctx, sd, sl, 0, kH, dd, dl);
        benchmark::DoNotOptimize(dst.bytes.data());
    }
    state.SetItemsProcessed(state.iterations() * kW * kH);
    sws_freeContext(ctx);
}

#if defined(VIMAGE_BENCH_PRESENT)
void BM_vimage_present(benchmark::State& state) {
    Frame src(pfYUY2), dst(pfRGB32);
    for (auto _ : state) {
        Fisheye_Present422ToRgb32(src.bytes.data(), kW, dst.bytes.data(), kW, kW, kH, false);
        benchmark::DoNotOptimize(dst.bytes.data());
    }
    state.SetItemsProcessed(state.iterations() * kW * kH);
}

// The presentation converts video-range YUY2.
const Route kPresentRoute{"Present_YUY2_to_RGB32", pfYUY2, pfRGB32, AV_PIX_FMT_YUYV422, AV_PIX_FMT_BGRA, false};
#endif

class RatioReporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> seconds;
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            // Rows with errors and aggregate rows such as means or medians are skipped; with
            // repetitions, the last repetition's row overwrites earlier ones.
            if (!r.error_occurred && r.iterations > 0 && r.run_type == Run::RT_Iteration) {
                // Example: 2.4 s of real time over 1000 iterations gives 0.0024 s, which prints as
                // 2.400 ms.
                seconds[r.benchmark_name()] = r.real_accumulated_time / static_cast<double>(r.iterations);
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> names;
    for (const Route& r : kRoutes) {
        // The prefixes must match the lookups in the ratio loop below.
        benchmark::RegisterBenchmark((std::string("vimage/") + r.name).c_str(), BM_vimage, r)->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark((std::string("swscale/") + r.name).c_str(), BM_swscale, r)->Unit(benchmark::kMillisecond);
        names.emplace_back(r.name);
    }
#if defined(VIMAGE_BENCH_PRESENT)
    benchmark::RegisterBenchmark("vimage/Present_YUY2_to_RGB32", BM_vimage_present)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("swscale/Present_YUY2_to_RGB32", BM_swscale, kPresentRoute)->Unit(benchmark::kMillisecond);
    names.emplace_back("Present_YUY2_to_RGB32");
#endif
    // Flags are parsed after registration, so a filter can still select from every registered
    // benchmark.
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\nRatios at %ux%u, one thread (vimage / swscale; below 1 means vimage is faster)\n", kW, kH);
    std::printf("%-24s %10s %10s %8s\n", "conversion", "vimage ms", "swscale ms", "ratio");
    for (const std::string& n : names) {
        const auto a = reporter.seconds.find("vimage/" + n), b = reporter.seconds.find("swscale/" + n);
        // A conversion that was filtered out or failed on either side is left out of the table.
        if (a == reporter.seconds.end() || b == reporter.seconds.end()) continue;
        std::printf("%-24s %10.3f %10.3f %8.2f\n", n.c_str(), a->second * 1e3, b->second * 1e3, a->second / b->second);
    }
    benchmark::Shutdown();
    return 0;
}
