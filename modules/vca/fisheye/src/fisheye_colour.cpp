/*
 * fisheye_colour.cpp - the engine's colour conversions, in one place.
 *
 * Principle of operation:
 *  1. Drawing (fisheye_present.cpp): packed 4:2:2 output shown as RGB with 16.16
 *     fixed-point tables built once per process: full-range BT.601 (Y, and 1.402 / 0.714 /
 *     0.344 / 1.772 (C - 128)), the range in which vimage and the stream decoder write
 *     4:2:2, with the rounding half folded into the Y table, so a picture converted to
 *     YUY2 shows its own colours again.
 *  2. The accelerated path's output lock: its back buffer is 32-bit RGB, which the d3d9
 *     layer made from 4:2:2 input with studio-swing BT.601 (Y 16..235). A 4:2:2 output is
 *     handed out converted back with the inverse of that (8-bit integer coefficients, pair
 *     sums for the chroma), and what the caller writes into it returns to the back buffer
 *     through studio-swing 16.16 coefficients; 24-bit output is the first three bytes.
 */
#include "fisheye_colour.h"

#include <algorithm>
#include <cstddef>

#include "vimage.h"

namespace {

// The presentation's 4:2:2 to RGB tables, 16.16 fixed point, and a clipping table for the
// indices -384..639. The coefficients are vimage's YUV to RGB ones; TY carries + 0.5 so that
// the floor of each sum is vimage's rounded result.
struct TPresentTables {
    int32_t aiTY[256], aiTRV[256], aiTGU[256], aiTGV[256], aiTBU[256];
    uint8_t abyClip[1024];
    const uint8_t* clip() const { return abyClip + 384; }

    TPresentTables() {
        for (int32_t i = 0; i < 256; ++i) {
            aiTY[i] = 65536 * i + 32768;
            aiTRV[i] = 91881 * i - 11760768;
            aiTGU[i] = 22544 * i - 2885632;
            aiTGV[i] = 46792 * i - 5989376;
            aiTBU[i] = 116129 * i - 14864512;
        }
        for (int i = -384; i < 640; ++i) abyClip[i + 384] = static_cast<uint8_t>(std::clamp(i, 0, 255));
    }
};

// Built on first use; a function-local static is initialised exactly once even when two
// handles present for the first time on two threads.
const TPresentTables& presentTables() {
    static const TPresentTables s_tTables;
    return s_tTables;
}

// The chroma terms of one pair, shared by its two pixels.
struct TPairChroma {
    int32_t b, g, r;
};

inline TPairChroma pairChroma(const TPresentTables& t, uint32_t u, uint32_t v) {
    return {t.aiTBU[u], -t.aiTGV[v] - t.aiTGU[u], t.aiTRV[v]};
}

inline void putPixel(const TPresentTables& t, const uint8_t* clip, uint8_t* d, uint32_t y,
                     const TPairChroma& c) {
    const int32_t ty = t.aiTY[y];
    d[0] = clip[(ty + c.b) >> 16];
    d[1] = clip[(ty + c.g) >> 16];
    d[2] = clip[(ty + c.r) >> 16];
    d[3] = 0;
}

// Byte positions of Y0, U, Y1, V inside a pair.
template <bool kUyvy>
struct TPairOrder {
    static constexpr int y0 = kUyvy ? 1 : 0, u = kUyvy ? 0 : 1, y1 = kUyvy ? 3 : 2, v = kUyvy ? 2 : 3;
};

template <bool kUyvy>
void convert422(const uint8_t* pSrc, uint32_t dwSrcStride, uint8_t* pDst, uint32_t dwDstStride,
                uint32_t W, uint32_t H) {
    using O = TPairOrder<kUyvy>;
    const TPresentTables& t = presentTables();
    const uint8_t* clip = t.clip();
    for (uint32_t row = 0; row < H; ++row) {
        const uint8_t* s = pSrc + static_cast<size_t>(row) * 2 * dwSrcStride;
        uint8_t* d = pDst + static_cast<size_t>(row) * 4 * dwDstStride;
        uint32_t x = 0;
        for (; x + 1 < W; x += 2) {
            const uint8_t* q = s + static_cast<size_t>(x) * 2;
            const TPairChroma c = pairChroma(t, q[O::u], q[O::v]);
            putPixel(t, clip, d + static_cast<size_t>(x) * 4, q[O::y0], c);
            putPixel(t, clip, d + static_cast<size_t>(x) * 4 + 4, q[O::y1], c);
        }
        if (x < W) {
            // Odd width: the last pair is whole only when both rows have room for its second
            // pixel; otherwise only its first half exists, and V is borrowed from the pair
            // before (neutral for a one-pixel row), so nothing is read or written outside.
            const uint8_t* q = s + static_cast<size_t>(x) * 2;
            uint8_t* o = d + static_cast<size_t>(x) * 4;
            if (x + 1 < dwSrcStride && x + 1 < dwDstStride) {
                const TPairChroma c = pairChroma(t, q[O::u], q[O::v]);
                putPixel(t, clip, o, q[O::y0], c);
                putPixel(t, clip, o + 4, q[O::y1], c);
            } else {
                const uint32_t v = x >= 2 ? q[O::v - 4] : 128u;
                // In UYVY order the lone pixel's bytes are U, Y0; in YUY2 order Y0, U.
                putPixel(t, clip, o, q[O::y0], pairChroma(t, q[O::u], v));
            }
        }
    }
}

}  // namespace


void Fisheye_Present422ToRgb32(const uint8_t* pSrc, uint32_t dwSrcStride, uint8_t* pDst,
                               uint32_t dwDstStride, uint32_t W, uint32_t H, bool bUyvy) {
    if (bUyvy) {
        convert422<true>(pSrc, dwSrcStride, pDst, dwDstStride, W, H);
    } else {
        convert422<false>(pSrc, dwSrcStride, pDst, dwDstStride, W, H);
    }
}

namespace {

inline uint8_t clip255(int v) { return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); }

}  // namespace

void Fisheye_Rgb32ToStudio(const uint8_t* src, int32_t srcPitch, uint8_t* dst, uint32_t dstPitch,
                   const TVImage& out) {
    const uint32_t w = out.dwWidth, h = out.dwHeight;
    const bool b422 = out.dwBitCount == 16;
    const bool uyvy = out.pfPixelFormat == pfUYVY || out.pfPixelFormat == pfUYVYAlt;
    for (uint32_t y = 0; y < h; ++y) {
        const uint8_t* s = src + static_cast<size_t>(y) * srcPitch;
        uint8_t* d = dst + static_cast<size_t>(y) * dstPitch;
        if (!b422) {
            for (uint32_t x = 0; x < w; ++x) {
                d[3 * x] = s[4 * x];
                d[3 * x + 1] = s[4 * x + 1];
                d[3 * x + 2] = s[4 * x + 2];
            }
            continue;
        }
        for (uint32_t x = 0; x < w; x += 2) {
            const uint8_t* a = s + 4 * x;
            const uint8_t* b = x + 1 < w ? a + 4 : a;
            const int y0 = ((66 * a[2] + 129 * a[1] + 25 * a[0] + 128) >> 8) + 16;
            const int y1 = ((66 * b[2] + 129 * b[1] + 25 * b[0] + 128) >> 8) + 16;
            const int r = a[2] + b[2], g = a[1] + b[1], bl = a[0] + b[0];  // pair sums
            const int u = ((-38 * r - 74 * g + 112 * bl + 256) >> 9) + 128;
            const int v = ((112 * r - 94 * g - 18 * bl + 256) >> 9) + 128;
            uint8_t* q = d + 2 * x;
            if (uyvy) {
                q[0] = clip255(u), q[1] = clip255(y0), q[2] = clip255(v), q[3] = clip255(y1);
            } else {
                q[0] = clip255(y0), q[1] = clip255(u), q[2] = clip255(y1), q[3] = clip255(v);
            }
        }
    }
}

void Fisheye_StudioToRgb32(const uint8_t* src, uint32_t srcPitch, uint8_t* dst, int32_t dstPitch,
                   const TVImage& out) {
    const uint32_t w = out.dwWidth, h = out.dwHeight;
    const bool b422 = out.dwBitCount == 16;
    const bool uyvy = out.pfPixelFormat == pfUYVY || out.pfPixelFormat == pfUYVYAlt;
    for (uint32_t y = 0; y < h; ++y) {
        const uint8_t* s = src + static_cast<size_t>(y) * srcPitch;
        uint8_t* d = dst + static_cast<size_t>(y) * dstPitch;
        for (uint32_t x = 0; x < w; ++x) {
            if (!b422) {
                d[4 * x] = s[3 * x], d[4 * x + 1] = s[3 * x + 1], d[4 * x + 2] = s[3 * x + 2];
                continue;
            }
            const uint8_t* q = s + 4 * (x / 2);
            const int yy = uyvy ? q[1 + 2 * (x & 1)] : q[2 * (x & 1)];
            const int u = (uyvy ? q[0] : q[1]) - 128, v = (uyvy ? q[2] : q[3]) - 128;
            const int c = 76309 * (yy - 16);
            d[4 * x] = clip255((c + 132201 * u + 32768) >> 16);
            d[4 * x + 1] = clip255((c - 25675 * u - 53279 * v + 32768) >> 16);
            d[4 * x + 2] = clip255((c + 104597 * v + 32768) >> 16);
        }
    }
}

