/*
 * ipp_simd_impl.h - the vector row kernels, written once over a small vector abstraction V
 * and compiled once per instruction set: ipp_kernels_sse2.cpp includes it with V = V128 and
 * ipp_kernels_avx2.cpp with V = V256, each under its own target pragma. Everything here has
 * internal linkage, so the two compilations never mix.
 *
 * Principle of operation (all arithmetic in exact integers, results equal the scalar
 * reference for every input):
 *   1. Per chroma sample, for each of R, G, B, the chroma part of the numerator
 *      C = a (Cb-128) + b (Cr-128) + 500 is formed in 32 bits (one multiply-add), offset by
 *      260000 to be positive, and split into a quotient and remainder by 1000:
 *      C + 260000 = 1000 q + r. The division takes C/8 into 16 bits, multiplies by
 *      floor(2^22 / 125) (a quotient that is exact or one short for every 16-bit input) and
 *      corrects it with one compare on the remainder.
 *   2. YUV family (luma coefficient 1): the component is Y + (q - 260); packing to bytes
 *      saturates.
 *   3. YCbCr family (luma coefficient 1.164): 1164 (Y-16) = 1000 (Y-16) + 164 Y - 2624,
 *      so the component is Y + (q - 279) + floor((164 Y + r + 376) / 1000), where the last
 *      term's dividend stays below 43200 and one unsigned 16-bit multiply-high by
 *      ceil(2^25 / 1000) with a shift by 9 divides it exactly.
 *   4. Each chroma value is duplicated for its two columns; the two rows sharing a chroma
 *      row reuse it. Packing (24-bit, 32-bit keeping the fourth byte, 16-bit 555/565) is
 *      chosen at compile time per kernel.
 *   5. A row's last pixels that do not fill a vector go to the scalar reference kernel.
 */
#ifndef VCA_IPP_SIMD_IMPL_H
#define VCA_IPP_SIMD_IMPL_H

#include <cstring>

#include "ipp_kernels.h"

namespace vca_ipp {
namespace {

/* Chroma coefficients (Cb, Cr) per component R, G, B, scaled by 1000. */
constexpr int kYCbCrCoef[3][2] = {{0, 1596}, {-392, -813}, {2017, 0}};
constexpr int kYuvCoef[3][2] = {{0, 1140}, {-394, -581}, {2032, 0}};

/* C + 260000 - 262144: the 32-bit sum is biased so that its eighth fits a signed 16-bit
 * lane, and adding 0x8000 afterwards gives (C + 260000) / 8 as unsigned. */
constexpr int kChromaBias = 500 + 260000 - 262144;
constexpr int kChromaOffset = 260;       /* 260000 / 1000 */
constexpr int kYCbCrLumaOffset = 19;     /* 16 + 3, see step 3 */
constexpr int kYCbCrRemainderBias = 376; /* 3000 - 2624 */

template <class V, int Op>
struct ColourRows {
    using T = typename V::T;
    static constexpr bool kYCbCr = Op == kYCbCrToBgr24 || Op == kYCbCrToRgb24;
    static constexpr int kBpp = kRowOpBytes[Op];

    /* Quotient (and for YCbCr the remainder term) of one component for a chroma vector. */
    static inline void chroma(T lo, T hi, T coef, T& q, T& r) {
        const T tl = V::add32(V::madd16(lo, coef), V::set32(kChromaBias));
        const T th = V::add32(V::madd16(hi, coef), V::set32(kChromaBias));
        const T x = V::xor_(V::packs32(V::template srai32<3>(tl), V::template srai32<3>(th)),
                            V::set16(0x8000));
        const T q0 = V::template srli16<6>(V::mulhiu16(x, V::set16(33554)));
        T rem = V::sub16(x, V::mullo16(q0, V::set16(125)));
        const T over = V::cmpgt16(rem, V::set16(124));
        q = V::sub16(q0, over);
        if constexpr (kYCbCr) {
            q = V::sub16(q, V::set16(kChromaOffset + kYCbCrLumaOffset));
            rem = V::sub16(rem, V::and_(over, V::set16(125)));
            const T low3 = V::packs32(V::and_(tl, V::set32(7)), V::and_(th, V::set32(7)));
            r = V::add16(V::add16(V::template slli16<3>(rem), low3),
                         V::set16(kYCbCrRemainderBias));
        } else {
            q = V::sub16(q, V::set16(kChromaOffset));
        }
    }

    /* One component of one half-vector of pixels (16-bit lanes, not yet saturated). */
    static inline T component(T y, T y164, T q, T r) {
        if constexpr (kYCbCr) {
            const T t = V::add16(y164, r);
            return V::add16(V::add16(y, V::template srli16<9>(V::mulhiu16(t, V::set16(33555)))), q);
        } else {
            (void)y164, (void)r;
            return V::add16(y, q);
        }
    }

    static inline T clamp(T v) { return V::min16(V::max16(v, V::zero()), V::set16(255)); }

    /* 16-bit packing: first (low bits, 5), middle (6 or 5 bits), last (high bits, 5). */
    static inline T pack16(T first, T mid, T last) {
        first = clamp(first), mid = clamp(mid), last = clamp(last);
        if constexpr (Op == kYuvToBgr565 || Op == kYuvToRgb565) {
            return V::or_(V::or_(V::template srli16<3>(first),
                                 V::template slli16<3>(V::and_(mid, V::set16(0xFC)))),
                          V::template slli16<8>(V::and_(last, V::set16(0xF8))));
        } else {
            return V::or_(V::or_(V::template srli16<3>(first),
                                 V::template slli16<2>(V::and_(mid, V::set16(0xF8)))),
                          V::template slli16<7>(V::and_(last, V::set16(0xF8))));
        }
    }

    static inline void row(const uint8_t* ys, uint8_t* d, const T (&q)[3][2], const T (&r)[3][2]) {
        const T yv = V::load(ys);
        const T y[2] = {V::lo8(yv), V::hi8(yv)};
        T c[3][2];
        for (int h = 0; h < 2; ++h) {
            const T y164 = kYCbCr ? V::mullo16(y[h], V::set16(164)) : y[h];
            for (int k = 0; k < 3; ++k) c[k][h] = component(y[h], y164, q[k][h], r[k][h]);
        }
        if constexpr (Op == kYCbCrToBgr24) {
            V::store24(d, c[2][0], c[2][1], c[1][0], c[1][1], c[0][0], c[0][1]);
        } else if constexpr (Op == kYCbCrToRgb24) {
            V::store24(d, c[0][0], c[0][1], c[1][0], c[1][1], c[2][0], c[2][1]);
        } else if constexpr (Op == kYuvToRgbx) {
            V::storeX4(d, c[0][0], c[0][1], c[1][0], c[1][1], c[2][0], c[2][1]);
        } else if constexpr (Op == kYuvToBgr555 || Op == kYuvToBgr565) {
            V::store16(d, pack16(c[2][0], c[1][0], c[0][0]), pack16(c[2][1], c[1][1], c[0][1]));
        } else {
            V::store16(d, pack16(c[0][0], c[1][0], c[2][0]), pack16(c[0][1], c[1][1], c[2][1]));
        }
    }

    static void run(const uint8_t* y0, const uint8_t* y1, const uint8_t* cb, const uint8_t* cr,
                    uint8_t* d0, uint8_t* d1, int w) {
        constexpr auto& coefs = kYCbCr ? kYCbCrCoef : kYuvCoef;
        constexpr int N = V::kPixels;
        int x = 0;
        for (; x + N <= w; x += N) {
            const T u = V::sub16(V::loadHalf16(cb + x / 2), V::set16(128));
            const T v = V::sub16(V::loadHalf16(cr + x / 2), V::set16(128));
            const T lo = V::unpacklo16(u, v), hi = V::unpackhi16(u, v);
            T q[3][2], r[3][2];
            for (int k = 0; k < 3; ++k) {
                T qk, rk = V::zero();
                chroma(lo, hi, V::pair16(coefs[k][0], coefs[k][1]), qk, rk);
                q[k][0] = V::unpacklo16(qk, qk), q[k][1] = V::unpackhi16(qk, qk);
                r[k][0] = V::unpacklo16(rk, rk), r[k][1] = V::unpackhi16(rk, rk);
            }
            row(y0 + x, d0 + x * kBpp, q, r);
            row(y1 + x, d1 + x * kBpp, q, r);
        }
        if (x < w) {
            scalarKernels()->rows[Op](y0 + x, y1 + x, cb + x / 2, cr + x / 2, d0 + x * kBpp,
                                      d1 + x * kBpp, w - x);
        }
    }
};

template <class V>
void rowsYuy2(const uint8_t* y0, const uint8_t* y1, const uint8_t* cb, const uint8_t* cr,
              uint8_t* d0, uint8_t* d1, int w) {
    constexpr int N = V::kPixels;
    int x = 0;
    for (; x + N <= w; x += N) V::yuy2Pair(y0 + x, y1 + x, cb + x / 2, cr + x / 2, d0 + 2 * x, d1 + 2 * x);
    if (x < w) {
        scalarKernels()->rows[kToYuy2](y0 + x, y1 + x, cb + x / 2, cr + x / 2, d0 + 2 * x,
                                       d1 + 2 * x, w - x);
    }
}

template <class V>
void swapBytes(uint8_t* a, uint8_t* b, size_t n) {
    constexpr size_t N = sizeof(typename V::T);
    size_t i = 0;
    for (; i + N <= n; i += N) {
        const auto va = V::load(a + i), vb = V::load(b + i);
        V::store(a + i, vb);
        V::store(b + i, va);
    }
    if (i < n) scalarKernels()->swap(a + i, b + i, n - i);
}

template <class V>
const Kernels* makeKernels() {
    static const Kernels k = {
        {ColourRows<V, kYCbCrToBgr24>::run, ColourRows<V, kYCbCrToRgb24>::run,
         ColourRows<V, kYuvToRgbx>::run, ColourRows<V, kYuvToBgr555>::run,
         ColourRows<V, kYuvToBgr565>::run, ColourRows<V, kYuvToRgb555>::run,
         ColourRows<V, kYuvToRgb565>::run, rowsYuy2<V>},
        swapBytes<V>};
    return &k;
}

/* pshufb masks that spread 16 bytes of each of three planes into 48 interleaved bytes:
 * kShuf24[chunk][plane][byte] picks source byte (16 chunk + byte) / 3 of that plane when
 * (16 chunk + byte) % 3 == plane, and zero otherwise. */
struct Shuf24 {
    uint8_t m[3][3][16];
};
constexpr Shuf24 makeShuf24() {
    Shuf24 s{};
    for (int k = 0; k < 3; ++k)
        for (int c = 0; c < 3; ++c)
            for (int j = 0; j < 16; ++j) {
                const int g = 16 * k + j;
                s.m[k][c][j] = uint8_t(g % 3 == c ? g / 3 : 0x80);
            }
    return s;
}
constexpr Shuf24 kShuf24 = makeShuf24();

}  // namespace
}  // namespace vca_ipp

#endif
