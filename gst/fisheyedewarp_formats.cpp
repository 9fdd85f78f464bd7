/*
 * fisheyedewarp_formats.cpp - format codes, frame descriptions and row copies for the
 * fisheyedewarp element.
 */
#include "fisheyedewarp_formats.h"

#include <cstring>

// BGRx and BGRA share pfRGB32. Every other format maps to pfNone, which fisheyeDescribe refuses.
uint32_t fisheyeFormatOf(GstVideoFormat format) {
    switch (format) {
        case GST_VIDEO_FORMAT_BGRx:
        case GST_VIDEO_FORMAT_BGRA:
            return pfRGB32;
        case GST_VIDEO_FORMAT_BGR:
            return pfRGB24;
        case GST_VIDEO_FORMAT_YUY2:
            return pfYUY2;
        case GST_VIDEO_FORMAT_UYVY:
            return pfUYVY;
        default:
            return pfNone;
    }
}

bool fisheyeDescribe(uint32_t pf, uint32_t width, uint32_t height, TVImage* d) {
    // Zeroing first means a zero size returns false with d all zero. An unknown code leaves d zero
    // as well.
    std::memset(d, 0, sizeof *d);
    if (width == 0 || height == 0) return false;
    d->dwWidth = width;
    d->dwHeight = height;
    // Stride equals width, so fisheyeRowPitch equals fisheyeRowBytes for every description made
    // here.
    d->dwStride = width;
    d->dwComponents = 3;
    d->pfPixelFormat = pf;
    switch (pf) {
        case pfRGB32:
        case pfRGB24: {
            // Example: pfRGB24 at width 641 gives 24 bits, step 3 for each component, and 1923
            // bytes a row.
            const uint8_t step = pf == pfRGB32 ? 4 : 3;
            d->dwBitCount = step * 8u;
            d->adwOffset[0] = 0, d->adwOffset[1] = 1, d->adwOffset[2] = 2;
            d->abyStep[0] = d->abyStep[1] = d->abyStep[2] = step;
            return true;
        }
        case pfYUY2:
            d->dwBitCount = 16;
            // Component 0 is every second byte from 0. Components 1 and 2 are every fourth byte
            // from 1 and 3, one pair shared by two pixels.
            d->adwOffset[0] = 0, d->adwOffset[1] = 1, d->adwOffset[2] = 3;
            d->abyStep[0] = 2, d->abyStep[1] = 4, d->abyStep[2] = 4;
            return true;
        case pfUYVY:
            d->dwBitCount = 16;
            d->adwOffset[0] = 1, d->adwOffset[1] = 0, d->adwOffset[2] = 2;
            d->abyStep[0] = 2, d->abyStep[1] = 4, d->abyStep[2] = 4;
            return true;
        default:
            std::memset(d, 0, sizeof *d);
            return false;
    }
}

// Bit count times width, divided by 8. A 16-bit format at width 7 gives 14 bytes.
size_t fisheyeRowBytes(const TVImage& d) { return size_t(d.dwWidth) * d.dwBitCount / 8; }

size_t fisheyeRowPitch(const TVImage& d) { return size_t(d.dwStride) * d.dwBitCount / 8; }

void fisheyeCopyRows(uint8_t* dst, size_t dstPitch, const uint8_t* src, size_t srcPitch,
                     size_t rowBytes, size_t rows) {
    // An empty copy touches neither pointer.
    if (rows == 0 || rowBytes == 0) return;
    // Rows packed on both sides: the frame is one block.
    if (dstPitch == rowBytes && srcPitch == rowBytes) {
        std::memcpy(dst, src, rowBytes * rows);
        return;
    }
    for (size_t y = 0; y < rows; ++y) std::memcpy(dst + dstPitch * y, src + srcPitch * y, rowBytes);
}

void fisheyeCopyRowsOpaque(uint8_t* dst, size_t dstPitch, const uint8_t* src, size_t srcPitch,
                           size_t width, size_t rows) {
    // The fourth byte of each pixel (alpha, the high byte of a little-endian word; the mask
    // is built from bytes to stay order-free).
    uint32_t opaque = 0;
    const uint8_t alpha[4] = {0, 0, 0, 0xFF};
    std::memcpy(&opaque, alpha, 4);
    // Packed rows become one run. For example, 7 pixels by 5 rows at pitch 28 turn into 35 pixels
    // in a single row.
    if (dstPitch == width * 4 && srcPitch == width * 4) {
        width *= rows;  // rows packed on both sides: one run
        rows = 1;
    }
    for (size_t y = 0; y < rows; ++y) {
        // The restrict pointers require that source and destination rows do not overlap.
        const uint8_t* __restrict s = src + srcPitch * y;
        uint8_t* __restrict d = dst + dstPitch * y;
        for (size_t x = 0; x < width; ++x) {
            uint32_t v;
            std::memcpy(&v, s + 4 * x, 4);
            // OR with the mask sets only the fourth byte to 0xFF and keeps the other three as
            // copied.
            v |= opaque;
            std::memcpy(d + 4 * x, &v, 4);
        }
    }
}
