/*
 * ipp_kernels_avx512.cpp - the row kernels on 512-bit AVX-512BW vectors (64 pixels a
 * step), used only when the CPU reports AVX-512F and AVX-512BW at run time.
 *
 * V512 maps the vector vocabulary of ipp_simd_impl.h onto AVX-512BW. As with AVX2, byte and
 * word operations work within 128-bit lanes, so a 64-pixel step keeps pixels 16i..16i+15
 * in lane i of every byte vector; widened to 16 bits, one half holds the first eight pixels
 * of each lane and the other the last eight. Chroma is loaded in the same lane order. The
 * stores put the lanes back in pixel order with 64-bit-granular permutes.
 */
#include <cstdint>
#include <cstring>

#include "ipp_kernels.h"

#if defined(__x86_64__)
#pragma GCC push_options
#pragma GCC target("avx2,avx512f,avx512bw")
// GCC 12's AVX-512 intrinsics start some results from an undefined vector, which its flow
// analysis reports as possibly uninitialised once inlined here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>

#include "ipp_simd_impl.h"

namespace vca_ipp {
namespace {

struct V512 {
    using T = __m512i;
    static constexpr int kPixels = 64;

    static inline T zero() { return _mm512_setzero_si512(); }
    static inline T set16(int v) { return _mm512_set1_epi16(short(v)); }
    static inline T set32(int v) { return _mm512_set1_epi32(v); }
    static inline T pair16(int lo, int hi) {
        return _mm512_set1_epi32(int((unsigned(hi) << 16) | (unsigned(lo) & 0xFFFFu)));
    }
    static inline T load(const uint8_t* p) { return _mm512_loadu_si512(p); }
    static inline void store(uint8_t* p, T v) { _mm512_storeu_si512(p, v); }
    /* kPixels / 2 bytes widened to 16-bit lanes, in order. */
    static inline T loadHalf16(const uint8_t* p) {
        return _mm512_cvtepu8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
    }
    static inline T lo8(T a) { return _mm512_unpacklo_epi8(a, zero()); }
    static inline T hi8(T a) { return _mm512_unpackhi_epi8(a, zero()); }
    static inline T add16(T a, T b) { return _mm512_add_epi16(a, b); }
    static inline T sub16(T a, T b) { return _mm512_sub_epi16(a, b); }
    static inline T add32(T a, T b) { return _mm512_add_epi32(a, b); }
    static inline T mullo16(T a, T b) { return _mm512_mullo_epi16(a, b); }
    static inline T mulhiu16(T a, T b) { return _mm512_mulhi_epu16(a, b); }
    static inline T madd16(T a, T b) { return _mm512_madd_epi16(a, b); }
    template <int n>
    static inline T srli16(T a) {
        return _mm512_srli_epi16(a, n);
    }
    template <int n>
    static inline T slli16(T a) {
        return _mm512_slli_epi16(a, n);
    }
    template <int n>
    static inline T srai32(T a) {
        return _mm512_srai_epi32(a, n);
    }
    static inline T packs32(T a, T b) { return _mm512_packs_epi32(a, b); }
    static inline T packus16(T a, T b) { return _mm512_packus_epi16(a, b); }
    static inline T and_(T a, T b) { return _mm512_and_si512(a, b); }
    static inline T or_(T a, T b) { return _mm512_or_si512(a, b); }
    static inline T xor_(T a, T b) { return _mm512_xor_si512(a, b); }
    static inline T min16(T a, T b) { return _mm512_min_epi16(a, b); }
    static inline T max16(T a, T b) { return _mm512_max_epi16(a, b); }
    static inline T unpacklo16(T a, T b) { return _mm512_unpacklo_epi16(a, b); }
    static inline T unpackhi16(T a, T b) { return _mm512_unpackhi_epi16(a, b); }

    /* Qword index vector for _mm512_permutex2var_epi64, lane by lane (each lane two
     * qwords; 0-3 name the first source's lanes, 4-7 the second's). */
    static inline T lanes(int a, int b, int c, int d) {
        return _mm512_set_epi64(2 * d + 1, 2 * d, 2 * c + 1, 2 * c, 2 * b + 1, 2 * b, 2 * a + 1,
                                2 * a);
    }
    static inline T pick(T x, int a, int b, int c, int d, T y) {
        return _mm512_permutex2var_epi64(x, lanes(a, b, c, d), y);
    }

    static inline T mask24(int chunk, int plane) {
        return _mm512_broadcast_i32x4(
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(kShuf24.m[chunk][plane])));
    }

    /* 64 pixels of bytes a b c from unsaturated 16-bit halves. */
    static inline void store24(uint8_t* d, T aA, T aB, T bA, T bB, T cA, T cB) {
        const T a = packus16(aA, aB), b = packus16(bA, bB), c = packus16(cA, cB);
        T o[3];
        for (int k = 0; k < 3; ++k) {
            o[k] = _mm512_or_si512(_mm512_or_si512(_mm512_shuffle_epi8(a, mask24(k, 0)),
                                                   _mm512_shuffle_epi8(b, mask24(k, 1))),
                                   _mm512_shuffle_epi8(c, mask24(k, 2)));
        }
        // Lane i of o[k] holds bytes 16k..16k+15 of the 48 bytes of pixels 16i..16i+15.
        store(d, pick(pick(o[0], 0, 4, 0, 1, o[1]), 0, 1, 4, 3, o[2]));       // o0.0 o1.0 o2.0 o0.1
        store(d + 64, pick(pick(o[1], 1, 0, 6, 2, o[0]), 0, 5, 2, 3, o[2]));  // o1.1 o2.1 o0.2 o1.2
        store(d + 128,
              pick(pick(o[2], 2, 7, 0, 3, o[0]), 0, 1, 7, 3, o[1]));  // o2.2 o0.3 o1.3 o2.3
    }

    /* 64 pixels of bytes a b c x, where x is the byte already in the destination. */
    static inline void storeX4(uint8_t* d, T aA, T aB, T bA, T bB, T cA, T cB) {
        const T a = packus16(aA, aB), b = packus16(bA, bB), c = packus16(cA, cB);
        const T abLo = _mm512_unpacklo_epi8(a, b), abHi = _mm512_unpackhi_epi8(a, b);
        const T cLo = _mm512_unpacklo_epi8(c, zero()), cHi = _mm512_unpackhi_epi8(c, zero());
        const T p0 = _mm512_unpacklo_epi16(abLo, cLo);  // pixels 16i + 0..3 in lane i
        const T p1 = _mm512_unpackhi_epi16(abLo, cLo);  // 16i + 4..7
        const T p2 = _mm512_unpacklo_epi16(abHi, cHi);  // 16i + 8..11
        const T p3 = _mm512_unpackhi_epi16(abHi, cHi);  // 16i + 12..15
        // 4x4 transpose of lanes: output i is lane i of p0, p1, p2, p3.
        const T t0 = _mm512_shuffle_i64x2(p0, p1, 0x44), t1 = _mm512_shuffle_i64x2(p2, p3, 0x44);
        const T t2 = _mm512_shuffle_i64x2(p0, p1, 0xEE), t3 = _mm512_shuffle_i64x2(p2, p3, 0xEE);
        const T px[4] = {_mm512_shuffle_i64x2(t0, t1, 0x88), _mm512_shuffle_i64x2(t0, t1, 0xDD),
                         _mm512_shuffle_i64x2(t2, t3, 0x88), _mm512_shuffle_i64x2(t2, t3, 0xDD)};
        // Only the three colour bytes of each pixel are written; the fourth stays as it was.
        constexpr __mmask64 kColourBytes = 0x7777777777777777ull;
        for (int i = 0; i < 4; ++i) _mm512_mask_storeu_epi8(d + 64 * i, kColourBytes, px[i]);
    }

    /* a holds the first eight pixels of each lane's sixteen, b the last eight. */
    static inline void store16(uint8_t* d, T a, T b) {
        store(d, pick(a, 0, 4, 1, 5, b));
        store(d + 64, pick(a, 2, 6, 3, 7, b));
    }

    static inline void yuy2Pair(const uint8_t* y0, const uint8_t* y1, const uint8_t* cb,
                                const uint8_t* cr, uint8_t* d0, uint8_t* d1) {
        const __m256i u = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(cb));
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(cr));
        // Cb Cr pairs 0-7 | 16-23 and 8-15 | 24-31, put in order 0-7 | 8-15 | 16-23 | 24-31.
        const T mixed = _mm512_inserti64x4(_mm512_castsi256_si512(_mm256_unpacklo_epi8(u, v)),
                                           _mm256_unpackhi_epi8(u, v), 1);
        const T c = _mm512_shuffle_i64x2(mixed, mixed, 0xD8);
        const uint8_t* ys[2] = {y0, y1};
        uint8_t* ds[2] = {d0, d1};
        for (int i = 0; i < 2; ++i) {
            const T y = load(ys[i]);
            store16(ds[i], _mm512_unpacklo_epi8(y, c), _mm512_unpackhi_epi8(y, c));
        }
    }
};

}  // namespace

const Kernels* avx512Kernels() { return makeKernels<V512>(); }

}  // namespace vca_ipp

#pragma GCC diagnostic pop
#pragma GCC pop_options
#else
namespace vca_ipp {
const Kernels* avx512Kernels() { return nullptr; }
}  // namespace vca_ipp
#endif
