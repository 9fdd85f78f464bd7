/*
 * vimage_convert.cpp - pixel-format conversion between described images.
 *
 * Principle of operation:
 *  1. Every format code maps to a conversion class (g_acfInx); formats of one class convert
 *     identically. g_apfnConvert[source class][destination class] holds the routine: a
 *     block copy on the diagonal, the YUV<->RGB converters at their places, and a routine
 *     that reports "Unsupported yet!" everywhere else.
 *  2. The routine table, nine 256-entry coefficient tables (BT.601 full range, 16.16 fixed
 *     point) and a 1024-byte saturation table over -384..639 are built once per process
 *     under std::call_once, so a second thread never sees a half-built table.
 *  3. Per pixel the colour arithmetic is table lookups, additions and shifts only; the
 *     saturation table absorbs under- and overflow, so there is no branch per pixel. The
 *     RGB pixel size (3 or 4 bytes) is a template parameter chosen once per call.
 *  4. The converted area is the destination's width and height, limited to the source's so
 *     that a smaller source is never read past its end. 4:2:0 and 4:2:2 routines work on
 *     2 x 2 blocks and pixel pairs; an odd last column or row is handled as a block whose
 *     second column or row repeats the first (chroma from the nearest existing sample).
 */
#include <algorithm>
#include <cstring>
#include <mutex>

#include "vca_trace.h"
#include "vimage.h"
#include "vimage_internal.h"

namespace {

using TConvertFn = int (*)(const TVImage* pvSrc, TVImage* pvDest);

// Conversion class of every format code 0..22 (0: no conversion).
constexpr uint8_t g_acfInx[23] = {0, 1, 2, 5, 6, 0, 0, 8, 0, 9, 0, 3, 0, 0, 0, 0, 0, 6, 7, 4, 10, 11, 12};
constexpr int kClasses = 13;

TConvertFn g_apfnConvert[kClasses][kClasses];
uint8_t g_abySaturate[1024];
const uint8_t* const g_pbyClip = g_abySaturate + 384;  // valid indices -384..639
int32_t g_aiCrR[256], g_aiCbG[256], g_aiCrG[256], g_aiCbB[256];
int32_t g_aiYR[256], g_aiYG[256], g_aiYB[256], g_aiCbY[256], g_aiCrY[256];
std::once_flag g_onceTables;

inline int32_t rnd(int32_t a) { return (a + 32768) >> 16; }

// The rounded chroma terms of one U, V pair; the pixels that share the pair share them.
struct TChroma {
    int32_t b, g, r;
};

inline TChroma chroma(uint32_t u, uint32_t v) {
    return {rnd(g_aiCbB[u]), rnd(g_aiCbG[u] + g_aiCrG[v]), rnd(g_aiCrR[v])};
}

// One pixel from luma and its chroma terms; RGB bytes are blue, green, red.
inline void putBgr(uint8_t* d, int32_t y, const TChroma& c) {
    d[0] = g_pbyClip[y + c.b];
    d[1] = g_pbyClip[y + c.g];
    d[2] = g_pbyClip[y + c.r];
}

inline void putBgr(uint8_t* d, int32_t y, uint32_t u, uint32_t v) { putBgr(d, y, chroma(u, v)); }

struct Ycc {
    int32_t y;   // clipped luma
    int32_t cb;  // Cb' (signed, centred on 0)
    int32_t cr;  // Cr'
};

inline Ycc bgrToYcc(const uint8_t* p) {
    const int32_t y = g_pbyClip[rnd(g_aiYR[p[2]] + g_aiYG[p[1]] + g_aiYB[p[0]])];
    return {y, rnd(g_aiCbY[p[0]] - g_aiCbY[y]), rnd(g_aiCrY[p[2]] - g_aiCrY[y])};
}

struct Area {
    uint32_t w, h;
};

inline Area areaOf(const TVImage* s, const TVImage* d) {
    return {std::min(s->dwWidth, d->dwWidth), std::min(s->dwHeight, d->dwHeight)};
}

inline const uint8_t* cbuf(const TVImage* img) { return static_cast<const uint8_t*>(img->pBuffer); }
inline uint8_t* buf(TVImage* img) { return static_cast<uint8_t*>(img->pBuffer); }

// Pixel size of an RGB image: the compile-time size, or the record's step for kStep 0.
template <int kStep>
inline size_t pixelStep(const TVImage* img) {
    return kStep != 0 ? static_cast<size_t>(kStep) : img->abyStep[0];
}

// Runs fn<4>, fn<3> or fn<0> for the pixel size of an RGB image.
#define VIMAGE_BY_STEP(fn, img, ...)                                                          \
    ((img)->abyStep[0] == 4 ? fn<4>(__VA_ARGS__)                                              \
                            : (img)->abyStep[0] == 3 ? fn<3>(__VA_ARGS__) : fn<0>(__VA_ARGS__))

// 1. Copy: the destination's buffer size (at most the source's) in one block.
int copyImage(const TVImage* s, TVImage* d) {
    size_t dn = 0, sn = 0;
    if (!vimage_detail::bufferSize(d, &dn) || !vimage_detail::bufferSize(s, &sn)) return -1;
    const size_t n = std::min(dn, sn);
    if (n != 0) std::memmove(buf(d), cbuf(s), n);
    return 0;
}

int unsupported(const TVImage*, TVImage*) {
    vca_trace("Unsupported yet!\r\n");
    return -1;
}

// 2 and 3. Planar 4:2:0 (kNV12 false: U and V planes of row length S/2) or NV12 (one plane
// of U, V pairs with row length S) to RGB, in 2 x 2 blocks.
template <int kStep, bool kNV12>
int yuv420ToRgbT(const TVImage* s, TVImage* d) {
    const Area a = areaOf(s, d);
    if (a.w == 0 || a.h == 0) return 0;
    const size_t S = s->dwStride;
    const uint32_t cw = s->dwStride / 2, ch = s->dwHeight / 2;  // chroma samples per row, rows
    if (cw == 0 || ch == 0) return -1;  // the description leaves no room for chroma
    const size_t cPitch = kNV12 ? S : S / 2;
    const size_t cStep = kNV12 ? 2 : 1;
    const uint8_t* base = cbuf(s);
    const uint8_t* yPlane = base + s->adwOffset[0];
    const uint8_t* uPlane = base + s->adwOffset[1];
    const uint8_t* vPlane = kNV12 ? uPlane + 1 : base + s->adwOffset[2];
    const size_t ds = pixelStep<kStep>(d);
    const size_t dPitch = static_cast<size_t>(d->dwStride) * ds;
    uint8_t* out = buf(d);

    for (uint32_t y = 0; y < a.h; y += 2) {
        const uint32_t y1 = std::min(y + 1, a.h - 1);  // an odd last row pairs with itself
        const size_t cy = std::min(y >> 1, ch - 1);
        const uint8_t* l0 = yPlane + y * S;
        const uint8_t* l1 = yPlane + y1 * S;
        const uint8_t* u = uPlane + cy * cPitch;
        const uint8_t* v = vPlane + cy * cPitch;
        uint8_t* d0 = out + y * dPitch;
        uint8_t* d1 = out + y1 * dPitch;
        uint32_t x = 0;
        for (; x + 1 < a.w; x += 2) {
            const size_t c = (x >> 1) * cStep;
            const TChroma k = chroma(u[c], v[c]);
            putBgr(d0 + x * ds, l0[x], k);
            putBgr(d0 + (x + 1) * ds, l0[x + 1], k);
            putBgr(d1 + x * ds, l1[x], k);
            putBgr(d1 + (x + 1) * ds, l1[x + 1], k);
        }
        if (x < a.w) {  // odd last column
            const size_t c = std::min<size_t>(x >> 1, cw - 1) * cStep;
            putBgr(d0 + x * ds, l0[x], u[c], v[c]);
            putBgr(d1 + x * ds, l1[x], u[c], v[c]);
        }
    }
    return 0;
}

template <int kStep>
int nv12ToRgbT(const TVImage* s, TVImage* d) {
    return yuv420ToRgbT<kStep, true>(s, d);
}
template <int kStep>
int yuv420PlanarToRgbT(const TVImage* s, TVImage* d) {
    return yuv420ToRgbT<kStep, false>(s, d);
}
int planar420ToRgb(const TVImage* s, TVImage* d) { return VIMAGE_BY_STEP(yuv420PlanarToRgbT, d, s, d); }
int nv12ToRgb(const TVImage* s, TVImage* d) { return VIMAGE_BY_STEP(nv12ToRgbT, d, s, d); }

// 4. Planar 4:4:4 to RGB, per pixel.
template <int kStep>
int yuv444ToRgbT(const TVImage* s, TVImage* d) {
    const Area a = areaOf(s, d);
    const size_t S = s->dwStride;
    const uint8_t* base = cbuf(s);
    const size_t ds = pixelStep<kStep>(d);
    const size_t dPitch = static_cast<size_t>(d->dwStride) * ds;
    for (uint32_t y = 0; y < a.h; ++y) {
        const uint8_t* l = base + s->adwOffset[0] + y * S;
        const uint8_t* u = base + s->adwOffset[1] + y * S;
        const uint8_t* v = base + s->adwOffset[2] + y * S;
        uint8_t* o = buf(d) + y * dPitch;
        for (uint32_t x = 0; x < a.w; ++x) putBgr(o + x * ds, l[x], u[x], v[x]);
    }
    return 0;
}
int yuv444ToRgb(const TVImage* s, TVImage* d) { return VIMAGE_BY_STEP(yuv444ToRgbT, d, s, d); }

// 5. YUY2 to RGB: Y0 U Y1 V per pixel pair, the component offsets not consulted.
template <int kStep>
int yuy2ToRgbT(const TVImage* s, TVImage* d) {
    const Area a = areaOf(s, d);
    const size_t S = s->dwStride;
    const size_t ds = pixelStep<kStep>(d);
    const size_t dPitch = static_cast<size_t>(d->dwStride) * ds;
    for (uint32_t y = 0; y < a.h; ++y) {
        const uint8_t* p = cbuf(s) + y * S * 2;
        uint8_t* o = buf(d) + y * dPitch;
        uint32_t x = 0;
        for (; x + 1 < a.w; x += 2) {
            const uint8_t* q = p + x * 2;
            const TChroma k = chroma(q[1], q[3]);
            putBgr(o + x * ds, q[0], k);
            putBgr(o + (x + 1) * ds, q[2], k);
        }
        if (x < a.w) {
            // Odd last column: its pair's V lies in the row only when the stride leaves
            // room; otherwise borrow the previous pair's V (neutral for a 1-pixel row).
            const uint8_t* q = p + x * 2;
            const uint32_t V = (x + 1 < S) ? q[3] : (x >= 2 ? q[-1] : 128u);
            putBgr(o + x * ds, q[0], q[1], V);
        }
    }
    return 0;
}
int yuy2ToRgb(const TVImage* s, TVImage* d) { return VIMAGE_BY_STEP(yuy2ToRgbT, d, s, d); }

// 6. Grey to RGB.
template <int kStep>
int grayToRgbT(const TVImage* s, TVImage* d) {
    const Area a = areaOf(s, d);
    const size_t S = s->dwStride;
    const size_t ds = pixelStep<kStep>(d);
    const size_t dPitch = static_cast<size_t>(d->dwStride) * ds;
    for (uint32_t y = 0; y < a.h; ++y) {
        const uint8_t* g = cbuf(s) + y * S;
        uint8_t* o = buf(d) + y * dPitch;
        for (uint32_t x = 0; x < a.w; ++x) {
            uint8_t* px = o + x * ds;
            px[0] = px[1] = px[2] = g[x];
        }
    }
    return 0;
}
int grayToRgb(const TVImage* s, TVImage* d) { return VIMAGE_BY_STEP(grayToRgbT, d, s, d); }

// 7 and 8. RGB to planar 4:2:0 or NV12, in 2 x 2 blocks: four Y values, one chroma pair
// from the floor of the mean of the four (C' + 128).
template <int kStep, bool kNV12>
int rgbTo420T(const TVImage* s, TVImage* d) {
    const Area a = areaOf(s, d);
    if (a.w == 0 || a.h == 0) return 0;
    const size_t S2 = d->dwStride;
    const uint32_t cw = d->dwStride / 2, ch = d->dwHeight / 2;
    if (cw == 0 || ch == 0) return -1;  // the description leaves no room for chroma
    const size_t cPitch = kNV12 ? S2 : S2 / 2;
    const size_t cStep = kNV12 ? 2 : 1;
    uint8_t* base = buf(d);
    uint8_t* yPlane = base + d->adwOffset[0];
    uint8_t* uPlane = base + d->adwOffset[1];
    uint8_t* vPlane = kNV12 ? uPlane + 1 : base + d->adwOffset[2];
    const size_t ss = pixelStep<kStep>(s);
    const size_t sPitch = static_cast<size_t>(s->dwStride) * ss;

    for (uint32_t y = 0; y < a.h; y += 2) {
        const uint32_t y1 = std::min(y + 1, a.h - 1);
        const bool chromaRow = (y >> 1) < ch;
        const size_t cy = std::min(y >> 1, ch - 1);
        const uint8_t* r0 = cbuf(s) + y * sPitch;
        const uint8_t* r1 = cbuf(s) + y1 * sPitch;
        uint8_t* l0 = yPlane + y * S2;
        uint8_t* l1 = yPlane + y1 * S2;
        uint8_t* u = uPlane + cy * cPitch;
        uint8_t* v = vPlane + cy * cPitch;
        for (uint32_t x = 0; x < a.w; x += 2) {
            const uint32_t x1 = std::min(x + 1, a.w - 1);  // an odd last column pairs with itself
            const Ycc p00 = bgrToYcc(r0 + x * ss), p01 = bgrToYcc(r0 + x1 * ss);
            const Ycc p10 = bgrToYcc(r1 + x * ss), p11 = bgrToYcc(r1 + x1 * ss);
            l0[x] = static_cast<uint8_t>(p00.y);
            l0[x1] = static_cast<uint8_t>(p01.y);
            l1[x] = static_cast<uint8_t>(p10.y);
            l1[x1] = static_cast<uint8_t>(p11.y);
            if (chromaRow && (x >> 1) < cw) {
                const size_t c = (x >> 1) * cStep;
                u[c] = g_pbyClip[(p00.cb + p01.cb + p10.cb + p11.cb + 4 * 128) >> 2];
                v[c] = g_pbyClip[(p00.cr + p01.cr + p10.cr + p11.cr + 4 * 128) >> 2];
            }
        }
    }
    return 0;
}
template <int kStep>
int rgbToPlanar420T(const TVImage* s, TVImage* d) {
    return rgbTo420T<kStep, false>(s, d);
}
template <int kStep>
int rgbToNv12T(const TVImage* s, TVImage* d) {
    return rgbTo420T<kStep, true>(s, d);
}
int rgbToPlanar420(const TVImage* s, TVImage* d) { return VIMAGE_BY_STEP(rgbToPlanar420T, s, s, d); }
int rgbToNv12(const TVImage* s, TVImage* d) { return VIMAGE_BY_STEP(rgbToNv12T, s, s, d); }

// 9. RGB to planar 4:4:4.
template <int kStep>
int rgbTo444T(const TVImage* s, TVImage* d) {
    const Area a = areaOf(s, d);
    const size_t S2 = d->dwStride;
    const size_t ss = pixelStep<kStep>(s);
    const size_t sPitch = static_cast<size_t>(s->dwStride) * ss;
    for (uint32_t y = 0; y < a.h; ++y) {
        const uint8_t* r = cbuf(s) + y * sPitch;
        uint8_t* l = buf(d) + d->adwOffset[0] + y * S2;
        uint8_t* u = buf(d) + d->adwOffset[1] + y * S2;
        uint8_t* v = buf(d) + d->adwOffset[2] + y * S2;
        for (uint32_t x = 0; x < a.w; ++x) {
            const Ycc p = bgrToYcc(r + x * ss);
            l[x] = static_cast<uint8_t>(p.y);
            u[x] = g_pbyClip[p.cb + 128];
            v[x] = g_pbyClip[p.cr + 128];
        }
    }
    return 0;
}
int rgbTo444(const TVImage* s, TVImage* d) { return VIMAGE_BY_STEP(rgbTo444T, s, s, d); }

// 10. RGB to YUY2: per pixel pair Y0 U Y1 V, chroma the floor of the pair's mean.
template <int kStep>
int rgbToYuy2T(const TVImage* s, TVImage* d) {
    const Area a = areaOf(s, d);
    const size_t S2 = d->dwStride;
    const size_t ss = pixelStep<kStep>(s);
    const size_t sPitch = static_cast<size_t>(s->dwStride) * ss;
    for (uint32_t y = 0; y < a.h; ++y) {
        const uint8_t* r = cbuf(s) + y * sPitch;
        uint8_t* o = buf(d) + y * S2 * 2;
        uint32_t x = 0;
        for (; x + 1 < a.w; x += 2) {
            const Ycc p0 = bgrToYcc(r + x * ss), p1 = bgrToYcc(r + (x + 1) * ss);
            uint8_t* q = o + x * 2;
            q[0] = static_cast<uint8_t>(p0.y);
            q[1] = g_pbyClip[(p0.cb + p1.cb + 256) >> 1];
            q[2] = static_cast<uint8_t>(p1.y);
            q[3] = g_pbyClip[(p0.cr + p1.cr + 256) >> 1];
        }
        if (x < a.w) {
            // Odd last column: the pixel pairs with itself; the second half of the pair is
            // written only when the row has room for it.
            const Ycc p = bgrToYcc(r + x * ss);
            uint8_t* q = o + x * 2;
            q[0] = static_cast<uint8_t>(p.y);
            q[1] = g_pbyClip[p.cb + 128];
            if (x + 1 < S2) {
                q[2] = static_cast<uint8_t>(p.y);
                q[3] = g_pbyClip[p.cr + 128];
            }
        }
    }
    return 0;
}
int rgbToYuy2(const TVImage* s, TVImage* d) { return VIMAGE_BY_STEP(rgbToYuy2T, s, s, d); }

// 11. RGB to grey: the clipped luma, one byte per pixel.
template <int kStep>
int rgbToGrayT(const TVImage* s, TVImage* d) {
    const Area a = areaOf(s, d);
    const size_t S2 = d->dwStride;
    const size_t ss = pixelStep<kStep>(s);
    const size_t sPitch = static_cast<size_t>(s->dwStride) * ss;
    for (uint32_t y = 0; y < a.h; ++y) {
        const uint8_t* r = cbuf(s) + y * sPitch;
        uint8_t* g = buf(d) + y * S2;
        for (uint32_t x = 0; x < a.w; ++x) {
            const uint8_t* p = r + x * ss;
            g[x] = g_pbyClip[rnd(g_aiYR[p[2]] + g_aiYG[p[1]] + g_aiYB[p[0]])];
        }
    }
    return 0;
}
int rgbToGray(const TVImage* s, TVImage* d) { return VIMAGE_BY_STEP(rgbToGrayT, s, s, d); }

void buildTables() {
    for (auto& row : g_apfnConvert) {
        for (auto& fn : row) fn = nullptr;
    }
    for (int c = 1; c < kClasses; ++c) g_apfnConvert[c][c] = copyImage;
    for (int rgb : {8, 9}) {
        g_apfnConvert[1][rgb] = planar420ToRgb;
        g_apfnConvert[3][rgb] = yuv444ToRgb;
        g_apfnConvert[5][rgb] = yuy2ToRgb;
        g_apfnConvert[7][rgb] = nv12ToRgb;
        g_apfnConvert[10][rgb] = grayToRgb;
        g_apfnConvert[rgb][1] = rgbToPlanar420;
        g_apfnConvert[rgb][3] = rgbTo444;
        g_apfnConvert[rgb][5] = rgbToYuy2;
        g_apfnConvert[rgb][7] = rgbToNv12;
        g_apfnConvert[rgb][10] = rgbToGray;
    }
    for (auto& row : g_apfnConvert) {
        for (auto& fn : row) {
            if (fn == nullptr) fn = unsupported;
        }
    }
    for (int32_t i = 0; i < 256; ++i) {
        g_aiCrR[i] = 91881 * i - 11760768;
        g_aiCbG[i] = 2885632 - 22544 * i;
        g_aiCrG[i] = 5989376 - 46792 * i;
        g_aiCbB[i] = 116129 * i - 14864512;
        g_aiYR[i] = 19595 * i;
        g_aiYG[i] = 38469 * i;
        g_aiYB[i] = 7471 * i;
        g_aiCbY[i] = 37027 * i;
        g_aiCrY[i] = 46727 * i;
    }
    for (int i = -384; i < 640; ++i) {
        g_abySaturate[i + 384] = static_cast<uint8_t>(std::clamp(i, 0, 255));
    }
}

}  // namespace

extern "C" int VImage_Convert(const TVImage* pvSrc, TVImage* pvDest) {
    std::call_once(g_onceTables, buildTables);
    if (pvSrc == nullptr || pvDest == nullptr) return -1;
    const int sf = vimage_detail::formatCode(pvSrc);
    const int df = vimage_detail::formatCode(pvDest);
    // A code outside the table is a caller's mistake; refuse it rather than index past
    // the table.
    if (sf < 0 || sf >= static_cast<int>(sizeof(g_acfInx)) || df < 0 ||
        df >= static_cast<int>(sizeof(g_acfInx))) {
        vca_trace("Unsupported format!\r\n");
        return -1;
    }
    const TConvertFn fn = g_apfnConvert[g_acfInx[sf]][g_acfInx[df]];
    if (fn != unsupported && (pvSrc->pBuffer == nullptr || pvDest->pBuffer == nullptr)) return -1;
    return fn(pvSrc, pvDest);
}
