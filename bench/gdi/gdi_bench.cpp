/*
 * gdi_bench.cpp - drawing a frame into a window: the gdi layer's StretchDIBits against
 * libswscale scaling plus a plain XPutImage.
 *
 * Principle of operation:
 *  1. One X window of 1280 x 720 on the benchmark's own connection; a bottom-up 32-bit
 *     bitmap of seeded noise, drawn as the engine draws its output (source y = H - 1,
 *     height -H, so the buffer's first row is on top).
 *  2. gdi: each iteration is one StretchDIBits (HALFTONE or COLORONCOLOR) into the window,
 *     which includes the upload and a round trip to the server.
 *  3. Peer: each iteration is one sws_scale of the same bitmap to the destination size
 *     (SWS_AREA for halftone, SWS_POINT for nearest, one thread, flipped by a negative
 *     source line size) into an XImage, then one XPutImage and XSync.
 *  4. A reporter prints, per size pair and mode, the ratio gdi / peer.
 */
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include "gdi.h"

namespace {

struct Size {
    int sw, sh, dw, dh;
};
const Size kSizes[] = {{640, 480, 800, 600}, {1920, 1080, 960, 540}, {1920, 1080, 1280, 720}};

Display* g_dpy = nullptr;
Window g_win = 0;

void openWindow() {
    g_dpy = XOpenDisplay(nullptr);
    if (g_dpy == nullptr) return;
    const int screen = DefaultScreen(g_dpy);
    g_win = XCreateSimpleWindow(g_dpy, RootWindow(g_dpy, screen), 0, 0, 1280, 720, 0, 0, 0);
    XSelectInput(g_dpy, g_win, ExposureMask);
    XMapWindow(g_dpy, g_win);
    XEvent ev;
    do {
        XNextEvent(g_dpy, &ev);
    } while (ev.type != Expose);
    XSync(g_dpy, False);
}

std::vector<uint8_t> noise(const Size& s) {
    std::vector<uint8_t> v(static_cast<size_t>(s.sw) * s.sh * 4);
    std::mt19937 gen(7);
    for (auto& b : v) b = static_cast<uint8_t>(gen());
    return v;
}

std::string label(const Size& s, int mode) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%dx%d_to_%dx%d_%s", s.sw, s.sh, s.dw, s.dh,
                  mode == HALFTONE ? "halftone" : "nearest");
    return buf;
}

void BM_gdi(benchmark::State& state, Size s, int mode) {
    const std::vector<uint8_t> bits = noise(s);
    BITMAPINFO bmi{};
    bmi.bmiHeader = {sizeof(BITMAPINFOHEADER), s.sw, s.sh, 1, 32, BI_RGB, 0, 0, 0, 0, 0};
    HDC dc = GetDC(g_win);
    if (dc == nullptr) {
        state.SkipWithError("no device context");
        return;
    }
    SetStretchBltMode(dc, mode);
    for (auto _ : state) {
        if (StretchDIBits(dc, 0, 0, s.dw, s.dh, 0, s.sh - 1, s.sw, -s.sh, bits.data(), &bmi,
                          DIB_RGB_COLORS, SRCCOPY) == 0) {
            state.SkipWithError("StretchDIBits failed");
            break;
        }
    }
    ReleaseDC(g_win, dc);
}

void BM_swscale(benchmark::State& state, Size s, int mode) {
    const std::vector<uint8_t> bits = noise(s);
    SwsContext* ctx = sws_alloc_context();
    av_opt_set_int(ctx, "srcw", s.sw, 0);
    av_opt_set_int(ctx, "srch", s.sh, 0);
    av_opt_set_int(ctx, "src_format", AV_PIX_FMT_BGRA, 0);
    av_opt_set_int(ctx, "dstw", s.dw, 0);
    av_opt_set_int(ctx, "dsth", s.dh, 0);
    av_opt_set_int(ctx, "dst_format", AV_PIX_FMT_BGRA, 0);
    av_opt_set_int(ctx, "sws_flags", mode == HALFTONE ? SWS_AREA : SWS_POINT, 0);
    av_opt_set_int(ctx, "threads", 1, 0);
    if (sws_init_context(ctx, nullptr, nullptr) < 0) {
        state.SkipWithError("swscale context");
        sws_freeContext(ctx);
        return;
    }
    const int screen = DefaultScreen(g_dpy);
    XImage* img = XCreateImage(g_dpy, DefaultVisual(g_dpy, screen), static_cast<unsigned>(DefaultDepth(g_dpy, screen)),
                               ZPixmap, 0, nullptr, static_cast<unsigned>(s.dw), static_cast<unsigned>(s.dh), 32, 0);
    img->data = static_cast<char*>(std::malloc(static_cast<size_t>(img->bytes_per_line) * s.dh));
    GC gc = XCreateGC(g_dpy, g_win, 0, nullptr);
    // The bitmap is bottom-up: start at its last memory row with a negative line size.
    const uint8_t* src[4] = {bits.data() + static_cast<size_t>(s.sh - 1) * s.sw * 4, nullptr, nullptr, nullptr};
    const int srcLines[4] = {-s.sw * 4, 0, 0, 0};
    uint8_t* dst[4] = {reinterpret_cast<uint8_t*>(img->data), nullptr, nullptr, nullptr};
    const int dstLines[4] = {img->bytes_per_line, 0, 0, 0};
    for (auto _ : state) {
        sws_scale(ctx, src, srcLines, 0, s.sh, dst, dstLines);
        XPutImage(g_dpy, g_win, gc, img, 0, 0, 0, 0, static_cast<unsigned>(s.dw), static_cast<unsigned>(s.dh));
        XSync(g_dpy, False);
    }
    XFreeGC(g_dpy, gc);
    XDestroyImage(img);
    sws_freeContext(ctx);
}

class RatioReporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> seconds;
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            if (!r.error_occurred && r.iterations > 0 && r.run_type == Run::RT_Iteration) {
                seconds[r.benchmark_name()] = r.real_accumulated_time / static_cast<double>(r.iterations);
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

}  // namespace

int main(int argc, char** argv) {
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0') {
        // Re-run under a private X server.
        std::vector<char*> args{const_cast<char*>(VCA_WITH_DISPLAY)};
        for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
        args.push_back(nullptr);
        execv(VCA_WITH_DISPLAY, args.data());
        std::perror("gdi_bench: cannot start scripts/with-display");
        return 1;
    }
    openWindow();
    if (g_win == 0) {
        std::fprintf(stderr, "gdi_bench: cannot open the X display\n");
        return 1;
    }
    std::vector<std::string> names;
    for (const Size& s : kSizes) {
        for (int mode : {HALFTONE, COLORONCOLOR}) {
            const std::string n = label(s, mode);
            benchmark::RegisterBenchmark(("gdi/" + n).c_str(), BM_gdi, s, mode)->Unit(benchmark::kMillisecond);
            benchmark::RegisterBenchmark(("swscale/" + n).c_str(), BM_swscale, s, mode)->Unit(benchmark::kMillisecond);
            names.push_back(n);
        }
    }
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\nRatios, one thread (gdi / swscale + XPutImage; below 1 means gdi is faster)\n");
    std::printf("%-36s %9s %11s %7s\n", "draw", "gdi ms", "swscale ms", "ratio");
    for (const std::string& n : names) {
        const auto a = reporter.seconds.find("gdi/" + n), b = reporter.seconds.find("swscale/" + n);
        if (a == reporter.seconds.end() || b == reporter.seconds.end()) continue;
        std::printf("%-36s %9.3f %11.3f %7.2f\n", n.c_str(), a->second * 1e3, b->second * 1e3, a->second / b->second);
    }
    benchmark::Shutdown();
    XDestroyWindow(g_dpy, g_win);
    XCloseDisplay(g_dpy);
    return 0;
}
