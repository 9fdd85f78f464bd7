/*
 * d3dv_test_util.h - helpers of the accelerated-path tests: a handle with a smooth
 * synthetic input, the software and accelerated pictures of the same view, and their
 * difference statistics.
 */
#ifndef VCA_D3DV_TEST_UTIL_H
#define VCA_D3DV_TEST_UTIL_H

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "fisheye.h"
#include "fisheye_accel.h"
#include "fisheye_accel_state.h"
#include "fisheye_info.h"

namespace d3dv_test {

// Gives the tests a fisheye handle with known input and a way to read its output back as RGB.
// describe builds an image layout, and THandle keeps one handle plus the options it last sent. A
// test calls setup first, optionally accelerate, then fillInput, Fisheye_OneFrame and outputRgb;
// fillInput and outputRgb read the layouts the library holds, so they follow setup. compare turns
// two RGB pictures into the mean and 99th percentile of their channel differences.
inline TVImage describe(uint32_t pf, uint32_t w, uint32_t h) {
    TVImage t{};
    t.dwWidth = w;
    t.dwHeight = h;
    t.dwStride = w;
    t.pfPixelFormat = pf;
    t.dwComponents = 3;
    switch (pf) {
        case pfRGB32: t.dwBitCount = 32; t.adwOffset[1] = 1; t.adwOffset[2] = 2; t.abyStep[0] = t.abyStep[1] = t.abyStep[2] = 4; break;
        case pfRGB24: t.dwBitCount = 24; t.adwOffset[1] = 1; t.adwOffset[2] = 2; t.abyStep[0] = t.abyStep[1] = t.abyStep[2] = 3; break;
        // Stride counts pixels, not bytes. For the packed 4:2:2 layouts the offsets pick Y, U and
        // V inside each four-byte pair: Y0 U Y1 V for YUY2, U Y0 V Y1 for UYVY.
        case pfYUY2: t.dwBitCount = 16; t.adwOffset[1] = 1; t.adwOffset[2] = 3; t.abyStep[0] = 2; t.abyStep[1] = t.abyStep[2] = 4; break;
        case pfUYVY: t.dwBitCount = 16; t.adwOffset[0] = 1; t.adwOffset[2] = 2; t.abyStep[0] = 2; t.abyStep[1] = t.abyStep[2] = 4; break;
        // Any other format gets only size, stride and component count, with zero bit count and
        // steps.
        default: break;
    }
    return t;
}

// A smooth colour picture (B follows x, G follows y, R a slow wave), so that the two
// paths' different sampling positions cost little.
inline void rgbAt(uint32_t x, uint32_t y, uint32_t w, uint32_t h, int* r, int* g, int* b) {
    *b = int(30 + 190.0 * x / w);
    *g = int(30 + 190.0 * y / h);
    *r = int(128 + 90 * std::sin(x / 23.0) * std::cos(y / 31.0));
}

// Copying is deleted so that only one destructor releases the handle.
struct THandle {
    FISHEYE_HANDLE h = nullptr;
    TFisheyeOptions opt{};
    THandle() {
        TFisheyeInitOptions init{FISHEYE_INTERFACE_VERSION};
        EXPECT_EQ(Fisheye_Initial(&h, &init), 0);
    }
    ~THandle() {
        if (h) Fisheye_Release(&h);
    }
    THandle(const THandle&) = delete;
    THandle& operator=(const THandle&) = delete;

    // The handle is cast straight to the library's internal state; accel() is read by the tests
    // only after accelerate has succeeded.
    TFisheyeInfo* info() const { return static_cast<TFisheyeInfo*>(h); }
    TFisheyeAccelPath* accel() const { return static_cast<TFisheyeAccelPath*>(info()->pAccelPath); }
    // Every call sends the whole opt struct, with the flags naming which fields it carries.
    int32_t set(uint32_t flags) {
        opt.dwFlags = flags;
        return Fisheye_SetOptions(h, &opt);
    }
    int32_t setup(uint32_t pf, uint32_t inW, uint32_t inH, uint32_t outW, uint32_t outH,
                  uint32_t interpolation = fimBilinear) {
        opt.tInFormat = describe(pf, inW, inH);
        opt.tOutFormat = describe(pf, outW, outH);
        opt.iCenterX = int32_t(inW / 2);
        opt.iCenterY = int32_t(inH / 2);
        // A 480x480 input gives centre (240, 240) and radius 240, a circle touching all four
        // edges.
        opt.dwRadius = std::min(inW, inH) / 2;
        opt.dwZoom = 100;
        opt.dwInterpolation = interpolation;
        return set(fofInFormat | fofOutFormat | fofCenter | fofRadius | fofZoom | fofInterpolation);
    }
    int32_t accelerate(uint32_t on) {
        opt.bAcceleration = on;
        return set(fofAcceleration);
    }
    // Writes the smooth picture (with a phase shift so two frames differ) into the input.
    void fillInput(int shift = 0) {
        void* p = nullptr;
        ASSERT_EQ(Fisheye_LockInBuffer(h, &p), 0);
        const TVImage& t = info()->tView.tInFormat;
        auto* base = static_cast<uint8_t*>(p);
        const uint32_t bpp = t.dwBitCount / 8;
        for (uint32_t y = 0; y < t.dwHeight; ++y) {
            // The stride is in pixels, so the row offset multiplies by bytes per pixel: RGB32 with
            // stride 300 steps 1200 bytes per row.
            uint8_t* row = base + size_t(y) * t.dwStride * bpp;
            for (uint32_t x = 0; x < t.dwWidth; ++x) {
                int r, g, b;
                // The shift samples the pattern further along x: with shift 7, pixel 0 gets the
                // colour of pixel 7.
                rgbAt(x + shift, y, t.dwWidth, t.dwHeight, &r, &g, &b);
                // RGB formats are stored in B, G, R order, with a zero fourth byte for 32-bit.
                if (bpp >= 3) {
                    row[x * bpp] = uint8_t(b), row[x * bpp + 1] = uint8_t(g), row[x * bpp + 2] = uint8_t(r);
                    if (bpp == 4) row[x * 4 + 3] = 0;
                    continue;
                }
                // 4:2:2: studio-swing BT.601 luma per pixel, chroma from the even pixel.
                const int yy = ((66 * r + 129 * g + 25 * b + 128) >> 8) + 16;
                const int u = ((-38 * r - 74 * g + 112 * b + 128) >> 8) + 128;
                const int v = ((112 * r - 94 * g - 18 * b + 128) >> 8) + 128;
                const bool uyvy = t.pfPixelFormat == pfUYVY;
                // q points at the pixel pair: for x = 5 in YUY2, q is byte 8 of the row and the
                // luma goes to q[2]. Chroma is written only for the even pixel, so the odd pixel's
                // colour is dropped.
                uint8_t* q = row + (x & ~1u) * 2;
                q[(uyvy ? 1 : 0) + 2 * (x & 1)] = uint8_t(yy);
                if ((x & 1) == 0) {
                    q[uyvy ? 0 : 1] = uint8_t(u);
                    q[uyvy ? 2 : 3] = uint8_t(v);
                }
            }
        }
        ASSERT_EQ(Fisheye_UnlockInBuffer(h), 0);
    }
    // The output as 8-bit RGB triples (4:2:2 output decoded with the presentation's
    // coefficients), row by row.
    std::vector<uint8_t> outputRgb() {
        void* p = nullptr;
        std::vector<uint8_t> v;
        // A failed lock gives an empty vector; the tests check for that before comparing.
        if (Fisheye_LockOutBuffer(h, &p) != 0) return v;
        const TVImage& t = info()->tView.tOutFormat;
        const uint32_t bpp = t.dwBitCount / 8;
        v.resize(size_t(t.dwWidth) * t.dwHeight * 3);
        for (uint32_t y = 0; y < t.dwHeight; ++y) {
            const uint8_t* row = static_cast<const uint8_t*>(p) + size_t(y) * t.dwStride * bpp;
            for (uint32_t x = 0; x < t.dwWidth; ++x) {
                uint8_t* o = &v[(size_t(y) * t.dwWidth + x) * 3];
                if (bpp >= 3) {
                    // Memory holds B, G, R; the triple is turned into R, G, B.
                    o[0] = row[x * bpp + 2], o[1] = row[x * bpp + 1], o[2] = row[x * bpp];
                    continue;
                }
                const bool uyvy = t.pfPixelFormat == pfUYVY;
                const uint8_t* q = row + (x & ~1u) * 2;
                const int yy = q[(uyvy ? 1 : 0) + 2 * (x & 1)] - 16;
                const int u = q[uyvy ? 0 : 1] - 128, vv = q[uyvy ? 2 : 3] - 128;
                auto clip = [](double c) { return uint8_t(std::clamp(c, 0.0, 255.0)); };
                // The inverse of the studio-swing conversion in fillInput, clipped to 0..255.
                o[0] = clip(1.164 * yy + 1.596 * vv);
                o[1] = clip(1.164 * yy - 0.392 * u - 0.813 * vv);
                o[2] = clip(1.164 * yy + 2.017 * u);
            }
        }
        Fisheye_UnlockOutBuffer(h);
        return v;
    }
};

// count counts channel samples, three per compared pixel, so count > w*h means more than a third
// of the inner pixels were compared.
struct TDiff {
    double mean = 0;
    int p99 = 0;
    size_t count = 0;
};

// Per-channel absolute differences over the pixels both pictures cover (not black) and
// that lie at least `margin` pixels inside the output.
inline TDiff compare(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, uint32_t w,
                     uint32_t h, uint32_t margin = 3) {
    TDiff d;
    std::vector<int> hist(256, 0);
    double sum = 0;
    for (uint32_t y = margin; y + margin < h; ++y)
        for (uint32_t x = margin; x + margin < w; ++x) {
            const uint8_t* pa = &a[(size_t(y) * w + x) * 3];
            const uint8_t* pb = &b[(size_t(y) * w + x) * 3];
            // Pixels whose channel sum is below 30 count as uncovered. The input pattern never
            // gets that dark: B and G are at least 30 and R at least 38, so any covered pixel sums
            // to about 98 or more.
            if (pa[0] + pa[1] + pa[2] < 30 || pb[0] + pb[1] + pb[2] < 30) continue;
            for (int c = 0; c < 3; ++c) {
                const int v = std::abs(pa[c] - pb[c]);
                ++hist[v];
                sum += v;
                ++d.count;
            }
        }
    // With nothing compared, mean, p99 and count all stay zero.
    if (!d.count) return d;
    d.mean = sum / double(d.count);
    size_t acc = 0;
    for (int v = 0; v < 256; ++v) {
        acc += size_t(hist[v]);
        // p99 is the first level at which the histogram reaches 99% of the samples: for 1000
        // samples that is the 990th smallest difference.
        if (acc >= d.count * 99 / 100) {
            d.p99 = v;
            break;
        }
    }
    return d;
}

}  // namespace d3dv_test

#endif
