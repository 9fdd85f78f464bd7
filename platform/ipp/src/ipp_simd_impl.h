/*
 * ipp_simd_impl.h - the vector row kernels, written once over a small vector abstraction V
 * and compiled once per instruction set: ipp_kernels_sse2.cpp includes it with V = V128,
 * ipp_kernels_avx2.cpp with V = V256 and ipp_kernels_avx512.cpp with V = V512, each under
 * its own target pragma. Everything here has internal linkage, so the compilations never
 * mix.
 *
 * Principle of operation (all arithmetic in exact integers, results equal the scalar
 * reference for every input):
 *   1. Per chroma sample and component, the chroma part of the numerator, for example
 *      C = 1596 (Cr-128) + 500 for YCbCr red, is split as C = 1000 q + r with 0 <= r < 1000.
 *      Each split first peels off a multiple of 1000 that is linear in the chroma sample
 *      (1596 v + 500 = 1000 (v - 76) + 4 (149 v + 19125)), so what is left to divide fits
 *      16 bits and one multiply-high by 33555 with a shift divides it exactly. Green, which
 *      mixes both chroma samples, takes one 32-bit multiply-add and divides its eighth.
 *   2. YUV family (luma coefficient 1): the component is Y + q; packing to bytes
 *      saturates.
 *   3. YCbCr family (luma coefficient 1.164): 1164 (Y-16) = 1000 (Y-19) + 164 Y + 376, so
 *      the component is Y + (q - 19) + floor((164 Y + r + 376) / 1000), whose dividend
 *      stays below 43200 and is divided the same way.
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

/* Step 3's constants: 1164 (Y-16) = 1000 Y + 164 Y - 18624 = 1000 (Y - 19) + 164 Y + 376. */
constexpr int kYCbCrLumaOffset = 19;
constexpr int kYCbCrRemainderBias = 376;

template <class V, int Op>
struct ColourRows {
    using T = typename V::T;
    static constexpr bool kYCbCr = Op == kYCbCrToBgr24 || Op == kYCbCrToRgb24;
    static constexpr int kBpp = kRowOpBytes[Op];

    /* floor(x / 1000), floor(x / 250), floor(x / 125) for unsigned 16-bit x below 59074:
     * one multiply-high by 33555 = ceil(2^25 / 1000) = ceil(2^23 / 250) = ceil(2^22 / 125)
     * and a shift; the excess 33555 d - 2^k is small enough that the quotient is exact in
     * that range. */
    template <int shift>
    static inline T divBy(T x) {
        return V::template srli16<shift>(V::mulhiu16(x, V::set16(33555)));
    }
    static inline T div1000(T x) { return divBy<9>(x); }
    static inline T div250(T x) { return divBy<7>(x); }
    static inline T div125(T x) { return divBy<6>(x); }
    static inline T mul(T a, int k) { return V::mullo16(a, V::set16(k)); }
    static inline T add(T a, int k) { return V::add16(a, V::set16(k)); }

    /* Chroma terms of the three components from Cb-128 (u) and Cr-128 (v), 16-bit lanes.
     * q[k] is what the component adds to the luma part, r[k] (YCbCr only) the remainder
     * term of step 3. Each numerator is split so that the part left to divide fits 16
     * bits; only G, which mixes both chroma samples, needs one 32-bit multiply-add. */
    static inline void chroma(T u, T v, T lo, T hi, T (&q)[3], T (&r)[3]) {
        if constexpr (kYCbCr) {
            // R: 1596 v + 500 = 1000 (v - 76) + 4 x, x = 149 v + 19125 in [53, 38048].
            const T xr = add(mul(v, 149), 19125);
            const T qr = div250(xr);
            q[0] = add(V::add16(v, qr), -76 - kYCbCrLumaOffset);
            r[0] = add(V::template slli16<2>(V::sub16(xr, mul(qr, 250))), kYCbCrRemainderBias);
            // G: t = -392 u - 813 v + 500 + 155000 in [2465, 309740]; its eighth divided by
            // 125 is the quotient. The eighth exceeds a signed 16-bit lane, so t is packed
            // less 262144 and the 32768 restored by flipping the top bit. The remainder is
            // formed modulo 2^16.
            const T tl = V::add32(V::madd16(lo, V::pair16(-392, -813)), V::set32(155500 - 262144));
            const T th = V::add32(V::madd16(hi, V::pair16(-392, -813)), V::set32(155500 - 262144));
            const T qg =
                div125(V::xor_(V::packs32(V::template srai32<3>(tl), V::template srai32<3>(th)),
                               V::set16(0x8000)));
            q[1] = add(qg, -155 - kYCbCrLumaOffset);
            const T t16 = V::add16(V::add16(mul(u, -392), mul(v, -813)),
                                   V::set16(short((155500 + kYCbCrRemainderBias) & 0xFFFF)));
            r[1] = V::sub16(t16, mul(qg, 1000));
            // B: 2017 u + 500 = 1000 (2 u - 3) + x, x = 17 u + 3500 in [1324, 5659].
            const T xb = add(mul(u, 17), 3500);
            const T qb = div1000(xb);
            q[2] = add(V::add16(V::add16(u, u), qb), -3 - kYCbCrLumaOffset);
            r[2] = add(V::sub16(xb, mul(qb, 1000)), kYCbCrRemainderBias);
        } else {
            (void)r;
            // R: 1140 v + 500 = 1000 (v - 18) + x, x = 140 v + 18500 in [580, 36280].
            q[0] = add(V::add16(v, div1000(add(mul(v, 140), 18500))), -18);
            // G: -394 u - 581 v + 500 + 126000 in [2675, 251300]; its eighth fits a signed
            // 16-bit lane and is divided by 125.
            const T tl = V::add32(V::madd16(lo, V::pair16(-394, -581)), V::set32(126500));
            const T th = V::add32(V::madd16(hi, V::pair16(-394, -581)), V::set32(126500));
            q[1] =
                add(div125(V::packs32(V::template srai32<3>(tl), V::template srai32<3>(th))), -126);
            // B: 2032 u + 500 = 1000 (2 u - 5) + x, x = 32 u + 5500 in [1404, 9564].
            q[2] = add(V::add16(V::add16(u, u), div1000(add(V::template slli16<5>(u), 5500))), -5);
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
        constexpr int N = V::kPixels;
        int x = 0;
        for (; x + N <= w; x += N) {
            const T u = V::sub16(V::loadHalf16(cb + x / 2), V::set16(128));
            const T v = V::sub16(V::loadHalf16(cr + x / 2), V::set16(128));
            const T lo = V::unpacklo16(u, v), hi = V::unpackhi16(u, v);
            T qc[3], rc[3] = {V::zero(), V::zero(), V::zero()};
            chroma(u, v, lo, hi, qc, rc);
            T q[3][2], r[3][2];
            for (int k = 0; k < 3; ++k) {
                q[k][0] = V::unpacklo16(qc[k], qc[k]), q[k][1] = V::unpackhi16(qc[k], qc[k]);
                r[k][0] = V::unpacklo16(rc[k], rc[k]), r[k][1] = V::unpackhi16(rc[k], rc[k]);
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
    for (; x + N <= w; x += N)
        V::yuy2Pair(y0 + x, y1 + x, cb + x / 2, cr + x / 2, d0 + 2 * x, d1 + 2 * x);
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
    static const Kernels k = {{ColourRows<V, kYCbCrToBgr24>::run, ColourRows<V, kYCbCrToRgb24>::run,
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
