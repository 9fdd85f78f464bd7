/*
 * pixmill_bench - each Pixmill output format against libswscale converting the same
 * planar 4:2:0 picture into the same layout, at 1920x1080 and 3840x2160, one thread.
 *
 * Both sides write into buffers allocated once; each benchmark converts one frame per
 * iteration, three repetitions each. After the run a table gives the best CPU time per
 * frame of both and the ratio Pixmill / swscale (below 1.0 means Pixmill is faster).
 */
#include <benchmark/benchmark.h>

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "Pixmill.h"

namespace {

struct Format {
    uint32_t code;
    const char* name;
    AVPixelFormat peer; /* the same layout in swscale's terms */
    int bytesPerPixel;  /* 0: planar */
    bool flipped;
    bool chromaExchanged;
};

// swscale names 16-bit formats by their bit order from the top: its RGB565LE keeps blue in
// the low bits, which is Pixmill's BGR565.
const Format kFormats[] = {
    {1, "YUV420", AV_PIX_FMT_YUV420P, 0, false, false},
    {3, "YUY2", AV_PIX_FMT_YUYV422, 2, false, false},
    {5, "BGR555", AV_PIX_FMT_RGB555LE, 2, false, false},
    {6, "BGR565", AV_PIX_FMT_RGB565LE, 2, false, false},
    {7, "BGR24", AV_PIX_FMT_BGR24, 3, false, false},
    {8, "BGR24 flipped", AV_PIX_FMT_BGR24, 3, true, false},
    {9, "BGR32", AV_PIX_FMT_BGR0, 4, false, false},
    {12, "RGB555", AV_PIX_FMT_BGR555LE, 2, false, false},
    {13, "RGB565", AV_PIX_FMT_BGR565LE, 2, false, false},
    {14, "RGB24", AV_PIX_FMT_RGB24, 3, false, false},
    {15, "RGB32", AV_PIX_FMT_RGB0, 4, false, false},
    {16, "YVU420", AV_PIX_FMT_YUV420P, 0, false, true},
};

/* 64-byte aligned storage, as decoders and hosts allocate frames. */
template <class T>
struct AlignedAlloc {
    using value_type = T;
    AlignedAlloc() = default;
    template <class U>
    AlignedAlloc(const AlignedAlloc<U>&) {}
    T* allocate(size_t n) {
        return static_cast<T*>(::operator new(n * sizeof(T), std::align_val_t(64)));
    }
    void deallocate(T* p, size_t) { ::operator delete(p, std::align_val_t(64)); }
    bool operator==(const AlignedAlloc&) const { return true; }
};
using Buffer = std::vector<uint8_t, AlignedAlloc<uint8_t>>;

struct Frame {
    int w, h;
    Buffer y, u, v, out, outU, outV;
    Frame(int width, int height) : w(width), h(height) {
        y.resize(size_t(w) * h), u.resize(size_t(w / 2) * (h / 2)), v.resize(u.size());
        std::mt19937 rng(1);
        for (auto* p : {&y, &u, &v})
            for (auto& b : *p) b = uint8_t(rng());
        out.assign(size_t(w) * h * 4, 0);
        outU.assign(u.size(), 0), outV.assign(u.size(), 0);
    }
};

Frame& frameFor(int w, int h) {
    static std::map<std::pair<int, int>, Frame> frames;
    auto it = frames.find({w, h});
    if (it == frames.end()) it = frames.emplace(std::make_pair(w, h), Frame(w, h)).first;
    return it->second;
}

void runPixmill(benchmark::State& state, const Format& f, int w, int h) {
    Frame& fr = frameFor(w, h);
    TPixmillFrameParam p{};
    p.dwInFormat = 7, p.dwInStride = uint32_t(w), p.dwFrameWidth = uint32_t(w);
    p.dwFrameHeight = uint32_t(h), p.dwOutStride = uint32_t(w), p.dwMustBeOne = 1;
    p.dwOutFormat = f.code;
    p.pInY = fr.y.data(), p.pInU = fr.u.data(), p.pInV = fr.v.data();
    p.pOut = fr.out.data(), p.pOutU = fr.outU.data(), p.pOutV = fr.outV.data();
    for (auto _ : state) {
        if (Pixmill_OneFrame(nullptr, &p) != 0) {
            state.SkipWithError("Pixmill_OneFrame failed");
            break;
        }
        benchmark::ClobberMemory();
    }
}

void runSwscale(benchmark::State& state, const Format& f, int w, int h) {
    Frame& fr = frameFor(w, h);
    SwsContext* ctx = sws_getContext(w, h, AV_PIX_FMT_YUV420P, w, h, f.peer, SWS_BILINEAR, nullptr,
                                     nullptr, nullptr);
    if (!ctx) {
        state.SkipWithError("sws_getContext failed");
        return;
    }
    const uint8_t* src[4] = {fr.y.data(), fr.u.data(), fr.v.data(), nullptr};
    const int srcStride[4] = {w, w / 2, w / 2, 0};
    uint8_t* dst[4] = {fr.out.data(), nullptr, nullptr, nullptr};
    int dstStride[4] = {w * f.bytesPerPixel, 0, 0, 0};
    if (f.bytesPerPixel == 0) {
        dstStride[0] = w, dstStride[1] = dstStride[2] = w / 2;
        dst[1] = f.chromaExchanged ? fr.outV.data() : fr.outU.data();
        dst[2] = f.chromaExchanged ? fr.outU.data() : fr.outV.data();
    } else if (f.flipped) {
        // Upside down: start at the last row and walk upwards.
        dst[0] = fr.out.data() + size_t(h - 1) * w * f.bytesPerPixel;
        dstStride[0] = -w * f.bytesPerPixel;
    }
    for (auto _ : state) {
        if (sws_scale(ctx, src, srcStride, 0, h, dst, dstStride) != h) {
            state.SkipWithError("sws_scale failed");
            break;
        }
        benchmark::ClobberMemory();
    }
    sws_freeContext(ctx);
}

/* Collects the CPU time per frame of every run (the best of the repetitions), to print
 * the ratios at the end. CPU time, not wall time: on a shared machine the wall time also
 * counts the time the thread waited for a core. */
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            if (r.error_occurred || r.iterations <= 0 || r.run_type != Run::RT_Iteration) continue;
            const double s = r.cpu_accumulated_time / double(r.iterations);
            auto [it, fresh] = seconds_.emplace(r.run_name.function_name, s);
            if (!fresh && s < it->second) it->second = s;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    const std::map<std::string, double>& seconds() const { return seconds_; }

private:
    std::map<std::string, double> seconds_;
};

std::string sizeName(int w, int h) { return std::to_string(w) + "x" + std::to_string(h); }

}  // namespace

int main(int argc, char** argv) {
    const std::pair<int, int> sizes[] = {{1920, 1080}, {3840, 2160}};
    for (const Format& f : kFormats) {
        for (auto [w, h] : sizes) {
            const std::string tail = std::string("/") + f.name + "/" + sizeName(w, h);
            benchmark::RegisterBenchmark(
                ("pixmill" + tail).c_str(),
                [&f, w = w, h = h](benchmark::State& s) { runPixmill(s, f, w, h); })
                ->Unit(benchmark::kMillisecond)
                ->Repetitions(3);
            benchmark::RegisterBenchmark(
                ("swscale" + tail).c_str(),
                [&f, w = w, h = h](benchmark::State& s) { runSwscale(s, f, w, h); })
                ->Unit(benchmark::kMillisecond)
                ->Repetitions(3);
        }
    }
    benchmark::Initialize(&argc, argv);
#if defined(__x86_64__) || defined(__i386__)
    // Pixmill picks its kernels from these; swscale has its own choice.
    std::printf("CPU: avx512bw %s, avx2 %s\n", __builtin_cpu_supports("avx512bw") ? "yes" : "no",
                __builtin_cpu_supports("avx2") ? "yes" : "no");
#endif
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    std::printf("\n%-4s %-14s %-10s %12s %12s %8s\n", "code", "format", "size", "pixmill ms",
                "swscale ms", "ratio");
    const auto& t = reporter.seconds();
    for (const Format& f : kFormats) {
        for (auto [w, h] : sizes) {
            const std::string tail = std::string("/") + f.name + "/" + sizeName(w, h);
            const auto a = t.find("pixmill" + tail), b = t.find("swscale" + tail);
            if (a == t.end() || b == t.end()) continue;
            std::printf("%-4u %-14s %-10s %12.3f %12.3f %8.2f\n", f.code, f.name,
                        sizeName(w, h).c_str(), a->second * 1e3, b->second * 1e3,
                        a->second / b->second);
        }
    }
    benchmark::Shutdown();
    return 0;
}
