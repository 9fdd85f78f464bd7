/*
 * ipp_kernels_scalar.cpp - the scalar reference kernels.
 *
 * Principle of operation:
 *   1. Each colour component is the published formula with its coefficients scaled by 1000,
 *      so the numerator is an exact integer: for example
 *      1000 R = 1164 (Y-16) + 1596 (Cr-128).
 *   2. Rounding to nearest is floor((numerator + 500) / 1000); the floor division is done
 *      on a numerator shifted to be positive, so it needs no branch.
 *   3. Saturation clamps to 0..255; 16-bit layouts keep the top 5 or 6 bits.
 * These kernels are the reference the vector kernels are tested against, and they convert
 * the few pixels at the end of a row that do not fill a vector.
 */
#include "ipp_kernels.h"

#include <cstring>

namespace vca_ipp {
namespace {

/* floor(n / 1000) for n > -1000000; shifting makes the division truncate like floor. */
inline int floorDiv1000(int n) { return (n + 1000000) / 1000 - 1000; }

inline int clamp255(int v) { return v < 0 ? 0 : (v > 255 ? 255 : v); }

struct Rgb {
    int r, g, b;
};

inline Rgb ycbcrPixel(int y, int cb, int cr) {
    const int yy = 1164 * (y - 16) + 500;
    const int u = cb - 128, v = cr - 128;
    return {clamp255(floorDiv1000(yy + 1596 * v)), clamp255(floorDiv1000(yy - 813 * v - 392 * u)),
            clamp255(floorDiv1000(yy + 2017 * u))};
}

inline Rgb yuvPixel(int y, int cb, int cr) {
    const int yy = 1000 * y + 500;
    const int u = cb - 128, v = cr - 128;
    return {clamp255(floorDiv1000(yy + 1140 * v)), clamp255(floorDiv1000(yy - 394 * u - 581 * v)),
            clamp255(floorDiv1000(yy + 2032 * u))};
}

inline void put16(uint8_t* d, unsigned v) {
    const uint16_t w = static_cast<uint16_t>(v);
    std::memcpy(d, &w, 2);
}

template <int Op>
inline void storePixel(uint8_t* d, const Rgb& c) {
    if constexpr (Op == kYCbCrToBgr24) {
        d[0] = uint8_t(c.b), d[1] = uint8_t(c.g), d[2] = uint8_t(c.r);
    } else if constexpr (Op == kYCbCrToRgb24 || Op == kYuvToRgbx) {
        d[0] = uint8_t(c.r), d[1] = uint8_t(c.g), d[2] = uint8_t(c.b);
    } else if constexpr (Op == kYuvToBgr555) {
        put16(d, (c.b >> 3) | ((c.g >> 3) << 5) | ((c.r >> 3) << 10));
    } else if constexpr (Op == kYuvToBgr565) {
        put16(d, (c.b >> 3) | ((c.g >> 2) << 5) | ((c.r >> 3) << 11));
    } else if constexpr (Op == kYuvToRgb555) {
        put16(d, (c.r >> 3) | ((c.g >> 3) << 5) | ((c.b >> 3) << 10));
    } else {
        static_assert(Op == kYuvToRgb565);
        put16(d, (c.r >> 3) | ((c.g >> 2) << 5) | ((c.b >> 3) << 11));
    }
}

template <int Op>
void rowsColour(const uint8_t* y0, const uint8_t* y1, const uint8_t* cb, const uint8_t* cr,
                uint8_t* d0, uint8_t* d1, int w) {
    constexpr int bpp = kRowOpBytes[Op];
    constexpr bool ycbcr = Op == kYCbCrToBgr24 || Op == kYCbCrToRgb24;
    for (int x = 0; x < w; ++x) {
        const int u = cb[x >> 1], v = cr[x >> 1];
        const Rgb a = ycbcr ? ycbcrPixel(y0[x], u, v) : yuvPixel(y0[x], u, v);
        const Rgb b = ycbcr ? ycbcrPixel(y1[x], u, v) : yuvPixel(y1[x], u, v);
        storePixel<Op>(d0 + x * bpp, a);
        storePixel<Op>(d1 + x * bpp, b);
    }
}

void rowsYuy2(const uint8_t* y0, const uint8_t* y1, const uint8_t* cb, const uint8_t* cr,
              uint8_t* d0, uint8_t* d1, int w) {
    for (int x = 0; x < w; x += 2) {
        const int c = x >> 1;
        d0[2 * x + 0] = y0[x], d0[2 * x + 1] = cb[c], d0[2 * x + 2] = y0[x + 1],
                   d0[2 * x + 3] = cr[c];
        d1[2 * x + 0] = y1[x], d1[2 * x + 1] = cb[c], d1[2 * x + 2] = y1[x + 1],
                   d1[2 * x + 3] = cr[c];
    }
}

void swapBytes(uint8_t* a, uint8_t* b, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        const uint8_t t = a[i];
        a[i] = b[i];
        b[i] = t;
    }
}

const Kernels kScalar = {
    {rowsColour<kYCbCrToBgr24>, rowsColour<kYCbCrToRgb24>, rowsColour<kYuvToRgbx>,
     rowsColour<kYuvToBgr555>, rowsColour<kYuvToBgr565>, rowsColour<kYuvToRgb555>,
     rowsColour<kYuvToRgb565>, rowsYuy2},
    swapBytes};

}  // namespace

const Kernels* scalarKernels() { return &kScalar; }

}  // namespace vca_ipp
