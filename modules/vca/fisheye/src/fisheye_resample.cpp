/*
 * fisheye_resample.cpp - per-frame resampling of the software path.
 *
 * Principle of operation:
 *   1. The mapping of an output pixel depends only on the view, the output size, the
 *      interpolation method and the source limits, so it is cached per pixel in an 8-byte
 *      table entry: integer source x, y (0xFFFF = outside) and four bilinear weights in
 *      1/128 units.
 *   2. While the table is incomplete a frame maps the pixels with the incremental mapping
 *      (one division per pixel); it stores up to 257 rows per frame, so a 480-row view is
 *      complete after two frames. The three pixel writers chosen at the last input-format
 *      change are the reference the row kernels are tested against, and draw layouts no
 *      kernel covers (an output left in another format than the input).
 *   3. Once complete, a frame is a pure table-driven copy: one entry read and integer
 *      arithmetic per pixel (weights summed, shifted by 7, no rounding term). The row
 *      kernel for the input format and method (and, for 32-bit bilinear, the widest vector
 *      unit the processor has: two pixels per step with SSE2, four with AVX2) is chosen
 *      once per frame, never per pixel, and the rows are split over the library's worker
 *      pool; every row is written by one thread with the same integer arithmetic, so the
 *      result is byte-identical whatever the kernel or the thread count.
 *   3a. A filling frame maps its rows independently (each from its own first point), so
 *      it is split over the pool as well; each mapped row is turned into table entries
 *      and drawn by the same row kernel, rows already in the table are drawn from it.
 *   4. A table is used only for the source limits and output size it was built for; any
 *      other state restarts the filling.
 *   5. Upside-down output walks the output backwards from its last pixel. On 4:2:2 output
 *      the pixel at an even traversal index writes the chroma of the memory pair that
 *      holds it, so the turned picture is exactly the normal one turned by 180 degrees,
 *      chroma pairs included.
 */
#include "fisheye_resample.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include "fisheye_geometry.h"
#include "fisheye_info.h"
#include "fisheye_pool.h"
#include "fisheye_softpath.h"

namespace {

std::atomic<bool> g_bRowKernels{true};
std::atomic<bool> g_bWideKernels{true};

// ---- Pixel writers -------------------------------------------------------------------

void rgbFill(uint8_t* o, uint32_t, int32_t) {
    o[0] = 0;
    o[1] = 0;
    o[2] = 0;
}

void rgbNearest(uint8_t* o, uint32_t, int32_t, const uint8_t* s, uint32_t, int32_t) {
    o[0] = s[0];
    o[1] = s[1];
    o[2] = s[2];
}

void rgbBilinear(uint8_t* o, uint32_t, int32_t, const uint8_t* s, uint32_t, int32_t,
                 ptrdiff_t r, ptrdiff_t b, const uint8_t* w) {
    for (int k = 0; k < 3; ++k)
        o[k] = uint8_t((s[k] * w[0] + s[k + r] * w[1] + s[k + b] * w[2] + s[k + r + b] * w[3]) >> 7);
}

// Chroma of the source pixel's pair: U at pair start + p, V two bytes further.
inline void copyChroma(uint8_t* o, int32_t oc, const uint8_t* s, uint32_t sx, int32_t p) {
    const uint8_t* c = s + p - ((sx & 1) ? 2 : 0);
    o[oc] = c[0];
    o[oc + 2] = c[2];
}

void yuvFill(uint8_t* o, uint32_t i, int32_t oc) {
    o[0] = 0;
    if (!(i & 1)) {
        o[oc] = 128;
        o[oc + 2] = 128;
    }
}

void yuvNearest(uint8_t* o, uint32_t i, int32_t oc, const uint8_t* s, uint32_t sx, int32_t p) {
    o[0] = s[0];
    if (!(i & 1)) copyChroma(o, oc, s, sx, p);
}

void yuvBilinear(uint8_t* o, uint32_t i, int32_t oc, const uint8_t* s, uint32_t sx, int32_t p,
                 ptrdiff_t r, ptrdiff_t b, const uint8_t* w) {
    o[0] = uint8_t((s[0] * w[0] + s[r] * w[1] + s[b] * w[2] + s[r + b] * w[3]) >> 7);
    if (!(i & 1)) copyChroma(o, oc, s, sx, p);
}

bool isRgb(uint32_t pf) { return pf == pfRGB32 || pf == pfRGB24; }

// ---- Frame description shared by the row loops ----------------------------------------

struct TFrame {
    const uint8_t* pIn;    // input component 0 of pixel (0, 0)
    ptrdiff_t iInStep;     // bytes to the right neighbour
    ptrdiff_t iInRow;      // bytes to the row below
    uint8_t* pOut;         // output pixel of index 0 in row 0 (traversal order)
    ptrdiff_t iOutStep;    // bytes to the next pixel in traversal order (negative upside down)
    ptrdiff_t iOutRow;     // bytes to the next row in traversal order
    uint32_t W, H;
    uint32_t dwOutStride;  // output row length in pixels
    bool bUpsideDown;
    int32_t p;           // input chroma position: U of a pair relative to its first Y
    int32_t pOutChroma;  // the same in the output's own layout
    uint32_t dwInterp;
    const TFisheyeMapEntry* pMap;
    TFisheyeFillProc fill;
    TFisheyeNearestProc nearest;
    TFisheyeBilinearProc bilinear;
    void (*kernel)(const TFrame& f, const TFisheyeMapEntry* e, uint32_t y);  // one row
};
using TRowKernel = void (*)(const TFrame& f, const TFisheyeMapEntry* e, uint32_t y);

// Chroma offset for the even-index pixels of traversal row y (their memory parity is the
// same along the row).
inline int32_t outChroma(const TFrame& f, uint32_t y) {
    const uint64_t m0 = f.bUpsideDown ? uint64_t(f.H - 1 - y) * f.dwOutStride + (f.W - 1)
                                      : uint64_t(y) * f.dwOutStride;
    return (m0 & 1) ? f.pOutChroma - 2 : f.pOutChroma;
}

inline const uint8_t* srcAt(const TFrame& f, uint32_t x, uint32_t y) {
    return f.pIn + ptrdiff_t(y) * f.iInRow + ptrdiff_t(x) * f.iInStep;
}

// ---- Table-driven rows through the writers (reference) -------------------------------

void rowsWriters(const TFrame& f, const TFisheyeMapEntry* e, uint32_t y) {
    {
        uint8_t* o = f.pOut + ptrdiff_t(y) * f.iOutRow;
        const int32_t oc = outChroma(f, y);
        for (uint32_t i = 0; i < f.W; ++i, o += f.iOutStep) {
            if (e[i].wSrcX == kMapOutside) {
                f.fill(o, i, oc);
            } else if (f.dwInterp == fimNearest) {
                f.nearest(o, i, oc, srcAt(f, e[i].wSrcX, e[i].wSrcY), e[i].wSrcX, f.p);
            } else if (f.dwInterp == fimBilinear || f.dwInterp == fimBicubic) {
                f.bilinear(o, i, oc, srcAt(f, e[i].wSrcX, e[i].wSrcY), e[i].wSrcX, f.p, f.iInStep,
                           f.iInRow, &e[i].byW00);
            }
        }
    }
}

// ---- Row kernels: one per input family, method and pixel size -------------------------

// RGB nearest: three bytes copied; the fourth byte of 32-bit output is left as it is.
template <int IN, int OUT>
void rowsRgbNearest(const TFrame& f, const TFisheyeMapEntry* e, uint32_t y) {
    {
        uint8_t* o = f.pOut + ptrdiff_t(y) * f.iOutRow;
        const ptrdiff_t step = f.iOutStep;
        for (uint32_t i = 0; i < f.W; ++i, o += step) {
            const uint32_t x = e[i].wSrcX;
            if (x == kMapOutside) {
                o[0] = o[1] = o[2] = 0;
                continue;
            }
            const uint8_t* s = f.pIn + ptrdiff_t(e[i].wSrcY) * f.iInRow + ptrdiff_t(x) * IN;
            if constexpr (IN == 4 && OUT == 4) {
                uint32_t sv, ov;
                std::memcpy(&sv, s, 4);
                std::memcpy(&ov, o, 4);
                ov = (ov & 0xFF000000u) | (sv & 0x00FFFFFFu);
                std::memcpy(o, &ov, 4);
            } else {
                o[0] = s[0];
                o[1] = s[1];
                o[2] = s[2];
            }
        }
    }
}

// RGB bilinear: each of the three bytes is the weighted sum of four samples >> 7.
template <int IN>
void rowsRgbBilinear(const TFrame& f, const TFisheyeMapEntry* e, uint32_t y) {
    const ptrdiff_t r = IN, b = f.iInRow;
    {
        uint8_t* o = f.pOut + ptrdiff_t(y) * f.iOutRow;
        for (uint32_t i = 0; i < f.W; ++i, o += f.iOutStep) {
            const uint32_t x = e[i].wSrcX;
            if (x == kMapOutside) {
                o[0] = o[1] = o[2] = 0;
                continue;
            }
            const uint8_t* s = f.pIn + ptrdiff_t(e[i].wSrcY) * b + ptrdiff_t(x) * IN;
            const uint32_t w0 = e[i].byW00, w1 = e[i].byW10, w2 = e[i].byW01, w3 = e[i].byW11;
            for (int k = 0; k < 3; ++k)
                o[k] = uint8_t((s[k] * w0 + s[k + r] * w1 + s[k + b] * w2 + s[k + r + b] * w3) >> 7);
        }
    }
}

#if defined(__SSE2__)
// One 32-bit RGB bilinear pixel: four bytes of two neighbours at a time in 16-bit lanes.
// Every lane sum is at most 255 * 128, so 16 bits hold it exactly; byte 3 is kept.
inline void rgb32BilinearOne(const TFrame& f, const TFisheyeMapEntry& ent, uint8_t* o) {
    uint64_t ev;
    std::memcpy(&ev, &ent, 8);
    uint32_t ov;
    std::memcpy(&ov, o, 4);
    const uint32_t x = uint32_t(ev & 0xFFFF);
    if (x == kMapOutside) {
        ov &= 0xFF000000u;
        std::memcpy(o, &ov, 4);
        return;
    }
    const __m128i zero = _mm_setzero_si128();
    const ptrdiff_t b = f.iInRow;
    const uint8_t* s = f.pIn + ptrdiff_t((ev >> 16) & 0xFFFF) * b + ptrdiff_t(x) * 4;
    const __m128i top = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(s)), zero);
    const __m128i bot = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(s + b)), zero);
    __m128i w = _mm_unpacklo_epi8(_mm_cvtsi32_si128(int(ev >> 32)), zero);
    w = _mm_unpacklo_epi16(w, w);
    const __m128i wt = _mm_unpacklo_epi32(w, w);  // w00 x4, w10 x4
    const __m128i wb = _mm_unpackhi_epi32(w, w);  // w01 x4, w11 x4
    __m128i sum = _mm_add_epi16(_mm_mullo_epi16(top, wt), _mm_mullo_epi16(bot, wb));
    sum = _mm_srli_epi16(_mm_add_epi16(sum, _mm_srli_si128(sum, 8)), 7);
    const uint32_t px = uint32_t(_mm_cvtsi128_si32(_mm_packus_epi16(sum, sum)));
    ov = (ov & 0xFF000000u) | (px & 0x00FFFFFFu);
    std::memcpy(o, &ov, 4);
}

// Two pixels per step when both see the image: their samples share the registers, and
// the two results are summed, shifted and packed together and stored as one 8-byte write.
// DIR is the output direction (+1, or -1 upside down).
template <int DIR>
void rowRgb32BilinearSse2(const TFrame& f, const TFisheyeMapEntry* e, uint32_t y) {
    const __m128i zero = _mm_setzero_si128();
    const ptrdiff_t b = f.iInRow;
    uint8_t* o = f.pOut + ptrdiff_t(y) * f.iOutRow;
    const uint64_t keep = 0xFF000000FF000000ull;
    uint32_t i = 0;
    for (; i + 1 < f.W; i += 2, o += 8 * DIR) {
        uint64_t ea, eb;
        std::memcpy(&ea, &e[i], 8);
        std::memcpy(&eb, &e[i + 1], 8);
        const uint32_t xa = uint32_t(ea & 0xFFFF), xb = uint32_t(eb & 0xFFFF);
        if (xa == kMapOutside || xb == kMapOutside) {
            rgb32BilinearOne(f, e[i], o);
            rgb32BilinearOne(f, e[i + 1], o + 4 * DIR);
            continue;
        }
        const uint8_t* sa = f.pIn + ptrdiff_t((ea >> 16) & 0xFFFF) * b + ptrdiff_t(xa) * 4;
        const uint8_t* sb = f.pIn + ptrdiff_t((eb >> 16) & 0xFFFF) * b + ptrdiff_t(xb) * 4;
        const __m128i ta = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(sa)), zero);
        const __m128i ba = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(sa + b)), zero);
        const __m128i tb = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(sb)), zero);
        const __m128i bb = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(sb + b)), zero);
        // Weights of both: w00a w10a w01a w11a w00b w10b w01b w11b in 16-bit lanes.
        const __m128i w = _mm_unpacklo_epi8(
            _mm_unpacklo_epi32(_mm_cvtsi32_si128(int(ea >> 32)), _mm_cvtsi32_si128(int(eb >> 32))), zero);
        const __m128i wa = _mm_unpacklo_epi16(w, w);
        const __m128i wb = _mm_unpackhi_epi16(w, w);
        const __m128i sA = _mm_add_epi16(_mm_mullo_epi16(ta, _mm_unpacklo_epi32(wa, wa)),
                                         _mm_mullo_epi16(ba, _mm_unpackhi_epi32(wa, wa)));
        const __m128i sB = _mm_add_epi16(_mm_mullo_epi16(tb, _mm_unpacklo_epi32(wb, wb)),
                                         _mm_mullo_epi16(bb, _mm_unpackhi_epi32(wb, wb)));
        // Lanes 0-3: pixel a, 4-7: pixel b (left and right halves summed).
        __m128i sum = _mm_add_epi16(_mm_unpacklo_epi64(sA, sB), _mm_unpackhi_epi64(sA, sB));
        sum = _mm_srli_epi16(sum, 7);
        const __m128i packed = _mm_packus_epi16(sum, sum);
        uint64_t px = uint64_t(_mm_cvtsi128_si64(packed));
        uint8_t* dst = DIR > 0 ? o : o - 4;  // the pair's lower address
        if (DIR < 0) px = (px >> 32) | (px << 32);
        uint64_t ov;
        std::memcpy(&ov, dst, 8);
        ov = (ov & keep) | (px & ~keep);
        std::memcpy(dst, &ov, 8);
    }
    if (i < f.W) rgb32BilinearOne(f, e[i], o);
}
#endif

#if defined(__x86_64__) || defined(__i386__)
// The same arithmetic on four pixels per step with 256-bit lanes, for processors with
// AVX2 (chosen once, at run time): each 128-bit half holds one pixel's two neighbours
// widened to 16 bits, and the weights are spread to match by an in-lane byte shuffle.
// Two pixels' neighbour pairs (8 bytes each) widened to 16 bits, one pixel per half.
__attribute__((target("avx2"))) inline __m256i widenPairs(const uint8_t* p, const uint8_t* q) {
    const __m128i lo = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
    const __m128i both =
        _mm_castpd_si128(_mm_loadh_pd(_mm_castsi128_pd(lo), reinterpret_cast<const double*>(q)));
    return _mm256_cvtepu8_epi16(both);
}

template <int DIR>
__attribute__((target("avx2"))) void rowRgb32BilinearAvx2(const TFrame& f, const TFisheyeMapEntry* e,
                                                           uint32_t y) {
    const ptrdiff_t b = f.iInRow;
    uint8_t* o = f.pOut + ptrdiff_t(y) * f.iOutRow;
    // Lane 0 spreads the weights of the first entry of a pair (bytes 4-7), lane 1 those of
    // the second (bytes 12-15): top row [w00 x4, w10 x4], bottom row [w01 x4, w11 x4].
    const __m256i spreadTop = _mm256_setr_epi8(4, -1, 4, -1, 4, -1, 4, -1, 5, -1, 5, -1, 5, -1, 5, -1,
                                               12, -1, 12, -1, 12, -1, 12, -1, 13, -1, 13, -1, 13, -1, 13, -1);
    const __m256i spreadBot = _mm256_setr_epi8(6, -1, 6, -1, 6, -1, 6, -1, 7, -1, 7, -1, 7, -1, 7, -1,
                                               14, -1, 14, -1, 14, -1, 14, -1, 15, -1, 15, -1, 15, -1, 15, -1);
    const __m128i keep = _mm_set1_epi32(int(0xFF000000u));
    uint32_t i = 0;
    for (; i + 3 < f.W; i += 4, o += 16 * DIR) {
        const __m128i e01 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(e + i));
        const __m128i e23 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(e + i + 2));
        uint64_t ev[4];
        _mm_storeu_si128(reinterpret_cast<__m128i*>(ev), e01);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(ev + 2), e23);
        if (((ev[0] & 0xFFFF) == kMapOutside) | ((ev[1] & 0xFFFF) == kMapOutside) |
            ((ev[2] & 0xFFFF) == kMapOutside) | ((ev[3] & 0xFFFF) == kMapOutside)) {
            for (int k = 0; k < 4; ++k) rgb32BilinearOne(f, e[i + k], o + 4 * k * DIR);
            continue;
        }
        const uint8_t* s[4];
        for (int k = 0; k < 4; ++k)
            s[k] = f.pIn + ptrdiff_t((ev[k] >> 16) & 0xFFFF) * b + ptrdiff_t(ev[k] & 0xFFFF) * 4;
        const __m256i t01 = widenPairs(s[0], s[1]), b01 = widenPairs(s[0] + b, s[1] + b);
        const __m256i t23 = widenPairs(s[2], s[3]), b23 = widenPairs(s[2] + b, s[3] + b);
        const __m256i w01 = _mm256_broadcastsi128_si256(e01);
        const __m256i w23 = _mm256_broadcastsi128_si256(e23);
        __m256i s01 = _mm256_add_epi16(_mm256_mullo_epi16(t01, _mm256_shuffle_epi8(w01, spreadTop)),
                                       _mm256_mullo_epi16(b01, _mm256_shuffle_epi8(w01, spreadBot)));
        __m256i s23 = _mm256_add_epi16(_mm256_mullo_epi16(t23, _mm256_shuffle_epi8(w23, spreadTop)),
                                       _mm256_mullo_epi16(b23, _mm256_shuffle_epi8(w23, spreadBot)));
        s01 = _mm256_add_epi16(s01, _mm256_srli_si256(s01, 8));  // left + right neighbour
        s23 = _mm256_add_epi16(s23, _mm256_srli_si256(s23, 8));
        // Lane 0: pixels 0, 2; lane 1: pixels 1, 3.
        const __m256i r = _mm256_srli_epi16(_mm256_unpacklo_epi64(s01, s23), 7);
        const __m256i packed = _mm256_packus_epi16(r, r);
        __m128i px = _mm256_castsi256_si128(_mm256_permute4x64_epi64(packed, 0x08));  // 0 2 1 3
        px = _mm_shuffle_epi32(px, DIR > 0 ? 0xD8 : 0x27);  // 0 1 2 3, or 3 2 1 0
        uint8_t* dst = DIR > 0 ? o : o - 12;
        const __m128i ov = _mm_loadu_si128(reinterpret_cast<const __m128i*>(dst));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst),
                         _mm_or_si128(_mm_and_si128(ov, keep), _mm_andnot_si128(keep, px)));
    }
    for (; i < f.W; ++i, o += 4 * DIR) rgb32BilinearOne(f, e[i], o);
}

bool haveAvx2() {
    static const bool s_b = __builtin_cpu_supports("avx2");
    return s_b;
}
#endif

// 4:2:2: Y per pixel, chroma of the pair from the even-index pixel.
template <int P, bool BILINEAR>
void rowsYuv(const TFrame& f, const TFisheyeMapEntry* e, uint32_t y) {
    const ptrdiff_t r = 2, b = f.iInRow;
    {
        uint8_t* o = f.pOut + ptrdiff_t(y) * f.iOutRow;
        const int32_t oc = outChroma(f, y);
        for (uint32_t i = 0; i < f.W; ++i, o += f.iOutStep) {
            const uint32_t x = e[i].wSrcX;
            const bool even = !(i & 1);
            if (x == kMapOutside) {
                o[0] = 0;
                if (even) o[oc] = o[oc + 2] = 128;
                continue;
            }
            const uint8_t* s = f.pIn + ptrdiff_t(e[i].wSrcY) * b + ptrdiff_t(x) * 2;
            if constexpr (BILINEAR) {
                o[0] = uint8_t((s[0] * e[i].byW00 + s[r] * e[i].byW10 + s[b] * e[i].byW01 +
                                s[r + b] * e[i].byW11) >> 7);
            } else {
                o[0] = s[0];
            }
            if (even) {
                const uint8_t* c = s + P - ((x & 1) ? 2 : 0);
                o[oc] = c[0];
                o[oc + 2] = c[2];
            }
        }
    }
}

void rowsNothing(const TFrame&, const TFisheyeMapEntry*, uint32_t) {}

// The kernel for this frame, or the writer loop when no kernel fits the layout.
TRowKernel chooseKernel(const TFrame& f, uint32_t pfIn, uint32_t dwOutStepBytes) {
    if (f.dwInterp > fimBicubic) return rowsNothing;
    if (!g_bRowKernels.load(std::memory_order_relaxed)) return rowsWriters;
    const bool bil = f.dwInterp != fimNearest;
    const int in = int(f.iInStep);
    if (isRgb(pfIn) && (in == 3 || in == 4) && (dwOutStepBytes == 3 || dwOutStepBytes == 4)) {
        if (bil) {
#if defined(__SSE2__)
            if (in == 4 && dwOutStepBytes == 4) {
#if defined(__x86_64__) || defined(__i386__)
                if (g_bWideKernels.load(std::memory_order_relaxed) && haveAvx2())
                    return f.iOutStep > 0 ? rowRgb32BilinearAvx2<1> : rowRgb32BilinearAvx2<-1>;
#endif
                return f.iOutStep > 0 ? rowRgb32BilinearSse2<1> : rowRgb32BilinearSse2<-1>;
            }
#endif
            return in == 4 ? rowsRgbBilinear<4> : rowsRgbBilinear<3>;
        }
        if (in == 4) return dwOutStepBytes == 4 ? rowsRgbNearest<4, 4> : rowsRgbNearest<4, 3>;
        return dwOutStepBytes == 4 ? rowsRgbNearest<3, 4> : rowsRgbNearest<3, 3>;
    }
    if (!isRgb(pfIn) && in == 2 && dwOutStepBytes == 2) {
        if (f.p > 0) return bil ? rowsYuv<1, true> : rowsYuv<1, false>;
        return bil ? rowsYuv<-1, true> : rowsYuv<-1, false>;
    }
    return rowsWriters;
}

#if defined(__x86_64__) || defined(__i386__)
// Eight entries per step, the same operations as the baseline below (32-bit products).
__attribute__((target("avx2"))) uint32_t buildEntriesAvx2(const float* sx, const float* sy,
                                                          const uint8_t* inside, uint32_t n,
                                                          bool bilinear, uint64_t* o) {
    const __m256i zero = _mm256_setzero_si256();
    const __m256i k128 = _mm256_set1_epi32(128);
    const __m256i outsideX = _mm256_set1_epi32(kMapOutside);
    const __m256 scale = _mm256_set1_ps(128.0f);
    uint32_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256i mask = _mm256_cmpgt_epi32(
            _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(inside + i))), zero);
        const __m256 fxs = _mm256_and_ps(_mm256_loadu_ps(sx + i), _mm256_castsi256_ps(mask));
        const __m256 fys = _mm256_and_ps(_mm256_loadu_ps(sy + i), _mm256_castsi256_ps(mask));
        const __m256i x0 = _mm256_cvttps_epi32(fxs);
        const __m256i y0 = _mm256_cvttps_epi32(fys);
        __m256i pos = _mm256_or_si256(x0, _mm256_slli_epi32(y0, 16));
        pos = _mm256_or_si256(_mm256_and_si256(pos, mask), _mm256_andnot_si256(mask, outsideX));
        __m256i wts = zero;
        if (bilinear) {
            const __m256i fx = _mm256_cvttps_epi32(_mm256_mul_ps(_mm256_sub_ps(fxs, _mm256_cvtepi32_ps(x0)), scale));
            const __m256i fy = _mm256_cvttps_epi32(_mm256_mul_ps(_mm256_sub_ps(fys, _mm256_cvtepi32_ps(y0)), scale));
            const __m256i ax = _mm256_sub_epi32(k128, fx);
            const __m256i ay = _mm256_sub_epi32(k128, fy);
            const __m256i w00 = _mm256_srli_epi32(_mm256_mullo_epi32(ay, ax), 7);
            const __m256i w10 = _mm256_srli_epi32(_mm256_mullo_epi32(ay, fx), 7);
            const __m256i w01 = _mm256_srli_epi32(_mm256_mullo_epi32(fy, ax), 7);
            const __m256i w11 = _mm256_srli_epi32(_mm256_mullo_epi32(fy, fx), 7);
            wts = _mm256_or_si256(_mm256_or_si256(w00, _mm256_slli_epi32(w10, 8)),
                                  _mm256_or_si256(_mm256_slli_epi32(w01, 16), _mm256_slli_epi32(w11, 24)));
            wts = _mm256_and_si256(wts, mask);
        }
        const __m256i lo = _mm256_unpacklo_epi32(pos, wts);  // entries 0 1 | 4 5
        const __m256i hi = _mm256_unpackhi_epi32(pos, wts);  // entries 2 3 | 6 7
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(o + i), _mm256_permute2x128_si256(lo, hi, 0x20));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(o + i + 4), _mm256_permute2x128_si256(lo, hi, 0x31));
    }
    return i;
}
#endif

// Table entries of a mapped row, as Fisheye_BilinearEntry (bilinear) or the truncated
// position (nearest) gives them; 0xFFFF in x outside. Written as plain selects and integer
// arithmetic on positions known to lie in [0, 65535), so the compiler vectorises it.
void buildEntries(const float* sx, const float* sy, const uint8_t* inside, uint32_t n, bool bilinear,
                  TFisheyeMapEntry* out) {
    uint64_t* o = reinterpret_cast<uint64_t*>(out);
    uint32_t i = 0;
#if defined(__x86_64__) || defined(__i386__)
    if (g_bWideKernels.load(std::memory_order_relaxed) && haveAvx2())
        i = buildEntriesAvx2(sx, sy, inside, n, bilinear, o);
#endif
#if defined(__SSE2__)
    // Four pixels per step: truncation, fractions and weights in vector lanes (the weight
    // products are at most 128 * 128, exact in 16 bits).
    const __m128i zero = _mm_setzero_si128();
    const __m128i k128 = _mm_set1_epi16(128);
    const __m128i outsideX = _mm_set1_epi32(kMapOutside);
    const __m128 scale = _mm_set1_ps(128.0f);
    for (; i + 4 <= n; i += 4) {
        uint32_t in4;
        std::memcpy(&in4, inside + i, 4);
        const __m128i in8 = _mm_cvtsi32_si128(int(in4));
        const __m128i mask = _mm_cmpgt_epi32(_mm_unpacklo_epi16(_mm_unpacklo_epi8(in8, zero), zero), zero);
        const __m128 fxs = _mm_and_ps(_mm_loadu_ps(sx + i), _mm_castsi128_ps(mask));
        const __m128 fys = _mm_and_ps(_mm_loadu_ps(sy + i), _mm_castsi128_ps(mask));
        const __m128i x0 = _mm_cvttps_epi32(fxs);
        const __m128i y0 = _mm_cvttps_epi32(fys);
        __m128i pos = _mm_or_si128(x0, _mm_slli_epi32(y0, 16));
        pos = _mm_or_si128(_mm_and_si128(pos, mask), _mm_andnot_si128(mask, outsideX));
        __m128i wts = zero;
        if (bilinear) {
            const __m128i fx32 = _mm_cvttps_epi32(_mm_mul_ps(_mm_sub_ps(fxs, _mm_cvtepi32_ps(x0)), scale));
            const __m128i fy32 = _mm_cvttps_epi32(_mm_mul_ps(_mm_sub_ps(fys, _mm_cvtepi32_ps(y0)), scale));
            const __m128i fx = _mm_packs_epi32(fx32, fx32);  // 16-bit lanes, low four used
            const __m128i fy = _mm_packs_epi32(fy32, fy32);
            const __m128i ax = _mm_sub_epi16(k128, fx);
            const __m128i ay = _mm_sub_epi16(k128, fy);
            const __m128i w00 = _mm_srli_epi16(_mm_mullo_epi16(ay, ax), 7);
            const __m128i w10 = _mm_srli_epi16(_mm_mullo_epi16(ay, fx), 7);
            const __m128i w01 = _mm_srli_epi16(_mm_mullo_epi16(fy, ax), 7);
            const __m128i w11 = _mm_srli_epi16(_mm_mullo_epi16(fy, fx), 7);
            const __m128i lo = _mm_or_si128(w00, _mm_slli_epi16(w10, 8));
            const __m128i hi = _mm_or_si128(w01, _mm_slli_epi16(w11, 8));
            wts = _mm_and_si128(_mm_unpacklo_epi16(lo, hi), mask);
        }
        _mm_storeu_si128(reinterpret_cast<__m128i*>(o + i), _mm_unpacklo_epi32(pos, wts));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(o + i + 2), _mm_unpackhi_epi32(pos, wts));
    }
#endif
    if (!bilinear) {
        for (; i < n; ++i) {
            const bool in = inside[i] != 0;
            const uint32_t x0 = uint32_t(int32_t(in ? sx[i] : 0.0f));
            const uint32_t y0 = uint32_t(int32_t(in ? sy[i] : 0.0f));
            o[i] = in ? uint64_t(x0 | (y0 << 16)) : uint64_t(kMapOutside);
        }
        return;
    }
    for (; i < n; ++i) {
        const bool in = inside[i] != 0;
        const float fxs = in ? sx[i] : 0.0f;
        const float fys = in ? sy[i] : 0.0f;
        const int32_t x0 = int32_t(fxs), y0 = int32_t(fys);
        const int32_t fx = int32_t((fxs - float(x0)) * 128.0f);
        const int32_t fy = int32_t((fys - float(y0)) * 128.0f);
        const uint32_t w00 = uint32_t(((128 - fy) * (128 - fx)) >> 7);
        const uint32_t w10 = uint32_t(((128 - fy) * fx) >> 7);
        const uint32_t w01 = uint32_t((fy * (128 - fx)) >> 7);
        const uint32_t w11 = uint32_t((fy * fx) >> 7);
        const uint64_t v = uint64_t(uint32_t(x0) | (uint32_t(y0) << 16)) |
                           (uint64_t(w00 | (w10 << 8) | (w01 << 16) | (w11 << 24)) << 32);
        o[i] = in ? v : uint64_t(kMapOutside);
    }
}

// Table-driven rows.
void rowsTable(void* ctx, uint32_t y0, uint32_t y1) {
    const TFrame& f = *static_cast<const TFrame*>(ctx);
    for (uint32_t y = y0; y < y1; ++y) f.kernel(f, f.pMap + size_t(y) * f.W, y);
}

// A filling frame: rows below R0 come from the table (their entries are exactly what
// mapping them again gives); the others are mapped, turned into entries (stored in the
// table for rows R0 .. R0+256, else in scratch) and drawn by the same row kernel.
struct TFillJob {
    TFrame f;
    const TFisheyeInfo* P;
    TFisheyeMapEntry* pMap;  // null: no table to use or fill
    uint32_t R0, dwStoreEnd;
    std::atomic<bool> bFailed{false};
};

void rowsFill(void* ctx, uint32_t y0, uint32_t y1) {
    TFillJob& job = *static_cast<TFillJob*>(ctx);
    const TFrame& f = job.f;
    const uint32_t W = f.W;
    const uint32_t interp = f.dwInterp;
    const bool valid = interp <= fimBicubic;
    void* scratch = std::malloc((sizeof(float) * 2 + 1 + sizeof(TFisheyeMapEntry)) * size_t(W));
    if (!scratch) {
        job.bFailed = true;
        return;
    }
    TFisheyeMapEntry* tmp = static_cast<TFisheyeMapEntry*>(scratch);
    float* sx = reinterpret_cast<float*>(tmp + W);
    float* sy = sx + W;
    uint8_t* inside = reinterpret_cast<uint8_t*>(sy + W);
    TFisheyeLookupCursor cur{job.P->iSegment, job.P->fLastU};
    for (uint32_t y = y0; y < y1; ++y) {
        if (job.pMap && y < job.R0) {
            f.kernel(f, job.pMap + size_t(y) * W, y);
            continue;
        }
        Fisheye_MapRowConst(job.P, &cur, int32_t(y), W, sx, sy, inside, nullptr);
        if (!valid) continue;  // an unknown method writes nothing
        TFisheyeMapEntry* e = (job.pMap && y < job.dwStoreEnd) ? job.pMap + size_t(y) * W : tmp;
        buildEntries(sx, sy, inside, W, interp != fimNearest, e);
        f.kernel(f, e, y);
    }
    std::free(scratch);
}

}  // namespace

TFisheyeMapEntry Fisheye_BilinearEntry(float sx, float sy) {
    const uint32_t x0 = uint32_t(sx), y0 = uint32_t(sy);
    const uint32_t fx = uint32_t((sx - float(x0)) * 128.0f);
    const uint32_t fy = uint32_t((sy - float(y0)) * 128.0f);
    return TFisheyeMapEntry{uint16_t(x0),
                            uint16_t(y0),
                            uint8_t(((128 - fy) * (128 - fx)) >> 7),
                            uint8_t(((128 - fy) * fx) >> 7),
                            uint8_t((fy * (128 - fx)) >> 7),
                            uint8_t((fy * fx) >> 7)};
}

void Fisheye_UseRowKernels(bool bOn) { g_bRowKernels.store(bOn); }

void Fisheye_UseWideKernels(bool bOn) { g_bWideKernels.store(bOn); }

void Fisheye_SelectWriters(TFisheyeInfo* p, uint32_t pfInput) {
    if (isRgb(pfInput)) {
        p->pfnFillPixel = rgbFill;
        p->pfnNearestPixel = rgbNearest;
        p->pfnBilinearPixel = rgbBilinear;
    } else {
        p->pfnFillPixel = yuvFill;
        p->pfnNearestPixel = yuvNearest;
        p->pfnBilinearPixel = yuvBilinear;
    }
}

int32_t Fisheye_SoftRender(TFisheyeInfo* P) {
    if (P->bMapDirty) {
        P->dwMapRows = 0;
        P->bMapDirty = 0;
    }
    const TVImage& in = P->tInFormat;
    const TVImage& out = P->tOutFormat;
    const uint32_t W = out.dwWidth, H = out.dwHeight;
    if (!in.pBuffer || !out.pBuffer || W == 0 || H == 0 || !P->pfnFillPixel) return 0;
    // The writers are those of the input's family; an output of the other family (left
    // from before an input change) is not written at all.
    if (!Fisheye_OutputFitsInput(in, out)) return -1;

    // A table is only good for the limits and size it was built for; it must also have
    // room for the whole view.
    const bool tableFits = P->ptMap && uint64_t(P->dwMapCapacity) >= uint64_t(W) * H;
    if (!tableFits || P->dwMapSrcLimitX != P->dwSrcLimitX || P->dwMapSrcLimitY != P->dwSrcLimitY ||
        P->dwMapOutWidth != W || P->dwMapOutHeight != H || P->dwMapRows > H) {
        P->dwMapRows = 0;
    }

    TFrame f;
    f.pIn = static_cast<const uint8_t*>(in.pBuffer) + in.adwOffset[0];
    f.iInStep = in.abyStep[0];
    f.iInRow = ptrdiff_t(in.abyStep[0]) * ptrdiff_t(in.dwStride);
    const ptrdiff_t e = out.abyStep[0];
    const ptrdiff_t r = e * ptrdiff_t(out.dwStride);
    f.bUpsideDown = P->bUpsideDown != 0;
    uint8_t* outBase = static_cast<uint8_t*>(out.pBuffer) + out.adwOffset[0];
    if (f.bUpsideDown) {
        f.pOut = outBase + e * (ptrdiff_t(out.dwStride) * ptrdiff_t(H - 1) + ptrdiff_t(W - 1));
        f.iOutStep = -e;
        f.iOutRow = -r;
    } else {
        f.pOut = outBase;
        f.iOutStep = e;
        f.iOutRow = r;
    }
    f.W = W;
    f.H = H;
    f.dwOutStride = out.dwStride;
    // Chroma is read at the input's layout and written at the output's: after an input
    // change alone the two may differ (YUY2 in, UYVY out).
    f.p = int32_t(in.adwOffset[1]) - int32_t(in.adwOffset[0]);
    f.pOutChroma = int32_t(out.adwOffset[1]) - int32_t(out.adwOffset[0]);
    f.dwInterp = P->dwInterpolation;
    f.pMap = P->ptMap;
    f.fill = P->pfnFillPixel;
    f.nearest = P->pfnNearestPixel;
    f.bilinear = P->pfnBilinearPixel;

    f.kernel = chooseKernel(f, in.pfPixelFormat, uint32_t(e));
    if (tableFits && P->dwMapRows == H) {
        Fisheye_ParallelRows(H, rowsTable, &f);
        return 0;
    }

    TFillJob job;
    job.f = f;
    job.P = P;
    job.pMap = tableFits ? P->ptMap : nullptr;
    job.R0 = tableFits ? P->dwMapRows : 0;
    job.dwStoreEnd = job.R0 + 257 < H ? job.R0 + 257 : H;
    Fisheye_ParallelRows(H, rowsFill, &job);
    if (job.pMap) {
        P->dwMapRows = job.bFailed ? 0 : (job.R0 + 256 < H ? job.R0 + 256 : H);
        P->dwMapSrcLimitX = P->dwSrcLimitX;
        P->dwMapSrcLimitY = P->dwSrcLimitY;
        P->dwMapOutWidth = W;
        P->dwMapOutHeight = H;
    }
    return 0;
}
