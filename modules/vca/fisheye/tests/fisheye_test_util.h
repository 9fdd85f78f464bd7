/*
 * fisheye_test_util.h - small helpers shared by the engine's tests: describing frames,
 * setting a handle up, filling an input with a pattern and reading the output back.
 */
#ifndef VCA_FISHEYE_TEST_UTIL_H
#define VCA_FISHEYE_TEST_UTIL_H

#include <cstdint>
#include <cstring>
#include <vector>

#include "fisheye.h"

namespace fisheye_test {

// Describes a frame in the given format. For YUY2, Y sits at byte 0 with step 2, and U and V sit
// at bytes 1 and 3 with step 4. For UYVY, U sits at 0, Y at 1 and V at 2. Any other format gets no
// bit count or steps, though it still reports 3 components.
inline TVImage describe(uint32_t pf, uint32_t w, uint32_t h, uint32_t stride = 0) {
    TVImage t{};
    t.dwWidth = w;
    t.dwHeight = h;
    t.dwStride = stride;
    t.pfPixelFormat = pf;
    switch (pf) {
    case pfRGB32: t.dwBitCount = 32; t.abyStep[0] = t.abyStep[1] = t.abyStep[2] = 4; break;
    case pfRGB24: t.dwBitCount = 24; t.abyStep[0] = t.abyStep[1] = t.abyStep[2] = 3; break;
    case pfYUY2:
        t.dwBitCount = 16; t.adwOffset[1] = 1; t.adwOffset[2] = 3;
        t.abyStep[0] = 2; t.abyStep[1] = t.abyStep[2] = 4; break;
    case pfUYVY:
        t.dwBitCount = 16; t.adwOffset[0] = 1; t.adwOffset[2] = 2;
        t.abyStep[0] = 2; t.abyStep[1] = t.abyStep[2] = 4; break;
    default: break;
    }
    t.dwComponents = 3;
    // For RGB32 and RGB24 the three components sit at byte offsets 0, 1 and 2.
    if (t.adwOffset[1] == 0 && (pf == pfRGB32 || pf == pfRGB24)) {
        t.adwOffset[1] = 1;
        t.adwOffset[2] = 2;
    }
    return t;
}

inline uint32_t bytesPerPixel(uint32_t pf) {
    // Any format other than RGB32 or RGB24 counts as 2 bytes per pixel, which matches both 4:2:2
    // layouts.
    return pf == pfRGB32 ? 4 : pf == pfRGB24 ? 3 : 2;
}

// A deterministic, textured picture: every byte differs from its neighbours.
inline uint8_t patternByte(uint32_t x, uint32_t y, uint32_t k) {
    return uint8_t((x * 7 + y * 13 + k * 61 + ((x ^ y) & 31) * 3) & 0xFF);
}

struct THandle {
    FISHEYE_HANDLE h = nullptr;
    TFisheyeOptions opt{};
    TVImage in{}, out{};  // the descriptions as the engine last accepted them
    THandle() {
        TFisheyeInitOptions init{FISHEYE_INTERFACE_VERSION};
        Fisheye_Initial(&h, &init);
    }
    // Releases only a non-null handle, and copying is deleted, so each handle is released at most
    // once.
    ~THandle() {
        if (h) Fisheye_Release(&h);
    }
    THandle(const THandle&) = delete;
    THandle& operator=(const THandle&) = delete;

    // Stores the flags and applies the whole option record; `in` and `out` are refreshed only when
    // the call returns 0 and the matching format flag was sent, so they always hold the last
    // formats the engine accepted.
    int32_t set(uint32_t flags) {
        opt.dwFlags = flags;
        const int32_t rc = Fisheye_SetOptions(h, &opt);
        if (rc == 0 && (flags & fofInFormat)) in = opt.tInFormat;
        if (rc == 0 && (flags & fofOutFormat)) out = opt.tOutFormat;
        return rc;
    }
    // Input and output formats, centre and radius of a fisheye disc filling the input.
    int32_t setup(uint32_t pf, uint32_t inW, uint32_t inH, uint32_t outW, uint32_t outH) {
        opt.tInFormat = describe(pf, inW, inH);
        opt.tOutFormat = describe(pf, outW, outH);
        opt.iCenterX = int32_t(inW / 2);
        opt.iCenterY = int32_t(inH / 2);
        // For a 640 x 480 input the disc is centred at (320, 240) with radius 240, half the
        // shorter side.
        opt.dwRadius = (inW < inH ? inW : inH) / 2;
        opt.dwZoom = 100;
        return set(fofInFormat | fofOutFormat | fofCenter | fofRadius | fofZoom);
    }
    void fillInput() {
        void* p = nullptr;
        // A failed lock leaves the input unwritten without reporting it.
        if (Fisheye_LockInBuffer(h, &p) != 0) return;
        const TVImage& t = in;
        const uint32_t bpp = bytesPerPixel(t.pfPixelFormat);
        auto* b = static_cast<uint8_t*>(p);
        for (uint32_t y = 0; y < t.dwHeight; ++y)
            for (uint32_t x = 0; x < t.dwStride * bpp; ++x) b[size_t(y) * t.dwStride * bpp + x] = patternByte(x, y, 0);
        Fisheye_UnlockInBuffer(h);
    }
    std::vector<uint8_t> output() {
        void* p = nullptr;
        std::vector<uint8_t> v;
        // A failed lock yields an empty vector.
        if (Fisheye_LockOutBuffer(h, &p) != 0) return v;
        const TVImage& t = out;
        // A YUY2 output with stride 320, height 240 and 16 bits per pixel gives 320 x 240 x 16 / 8
        // = 153600 bytes.
        const size_t n = size_t(t.dwStride) * t.dwHeight * t.dwBitCount / 8;
        v.assign(static_cast<uint8_t*>(p), static_cast<uint8_t*>(p) + n);
        Fisheye_UnlockOutBuffer(h);
        return v;
    }
};

}  // namespace fisheye_test

#endif
