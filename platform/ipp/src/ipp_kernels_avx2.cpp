/*
 * ipp_kernels_avx2.cpp - the row kernels on 256-bit AVX2 vectors (32 pixels a step), used
 * only when the CPU reports AVX2 at run time.
 *
 * V256 maps the vector vocabulary of ipp_simd_impl.h onto AVX2. Most AVX2 byte and word
 * operations work within each 128-bit lane, so a 32-pixel step keeps pixels 0-15 in the low
 * lane and 16-31 in the high lane of every byte vector; widened to 16 bits, one half holds
 * pixels 0-7 | 16-23 and the other 8-15 | 24-31. Chroma is loaded in the same lane order, so
 * no lane crossing is needed until the final stores, which put the lanes back in pixel
 * order with one 128-bit permute per store.
 */
#include <cstdint>
#include <cstring>

#include "ipp_kernels.h"

#if defined(__x86_64__) || defined(__i386__)
#pragma GCC push_options
#pragma GCC target("avx2")
#include <immintrin.h>

#include "ipp_simd_impl.h"

namespace vca_ipp {
namespace {

struct V256 {
    using T = __m256i;
    static constexpr int kPixels = 32;

    static inline T zero() { return _mm256_setzero_si256(); }
    static inline T set16(int v) { return _mm256_set1_epi16(short(v)); }
    static inline T set32(int v) { return _mm256_set1_epi32(v); }
    static inline T pair16(int lo, int hi) {
        return _mm256_set1_epi32(int((unsigned(hi) << 16) | (unsigned(lo) & 0xFFFFu)));
    }
    static inline T load(const uint8_t* p) {
        return _mm256_loadu_si256(reinterpret_cast<const T*>(p));
    }
    static inline void store(uint8_t* p, T v) { _mm256_storeu_si256(reinterpret_cast<T*>(p), v); }
    /* kPixels / 2 bytes widened to 16-bit lanes, in order (samples 0-7 | 8-15). */
    static inline T loadHalf16(const uint8_t* p) {
        return _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    }
    static inline T lo8(T a) { return _mm256_unpacklo_epi8(a, zero()); }
    static inline T hi8(T a) { return _mm256_unpackhi_epi8(a, zero()); }
    static inline T add16(T a, T b) { return _mm256_add_epi16(a, b); }
    static inline T sub16(T a, T b) { return _mm256_sub_epi16(a, b); }
    static inline T add32(T a, T b) { return _mm256_add_epi32(a, b); }
    static inline T mullo16(T a, T b) { return _mm256_mullo_epi16(a, b); }
    static inline T mulhiu16(T a, T b) { return _mm256_mulhi_epu16(a, b); }
    static inline T madd16(T a, T b) { return _mm256_madd_epi16(a, b); }
    template <int n>
    static inline T srli16(T a) {
        return _mm256_srli_epi16(a, n);
    }
    template <int n>
    static inline T slli16(T a) {
        return _mm256_slli_epi16(a, n);
    }
    template <int n>
    static inline T srai32(T a) {
        return _mm256_srai_epi32(a, n);
    }
    static inline T packs32(T a, T b) { return _mm256_packs_epi32(a, b); }
    static inline T packus16(T a, T b) { return _mm256_packus_epi16(a, b); }
    static inline T and_(T a, T b) { return _mm256_and_si256(a, b); }
    static inline T or_(T a, T b) { return _mm256_or_si256(a, b); }
    static inline T xor_(T a, T b) { return _mm256_xor_si256(a, b); }
    static inline T cmpgt16(T a, T b) { return _mm256_cmpgt_epi16(a, b); }
    static inline T min16(T a, T b) { return _mm256_min_epi16(a, b); }
    static inline T max16(T a, T b) { return _mm256_max_epi16(a, b); }
    static inline T unpacklo16(T a, T b) { return _mm256_unpacklo_epi16(a, b); }
    static inline T unpackhi16(T a, T b) { return _mm256_unpackhi_epi16(a, b); }

    static inline T mask24(int chunk, int plane) {
        return _mm256_broadcastsi128_si256(
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(kShuf24.m[chunk][plane])));
    }

    /* 32 pixels of bytes a b c from unsaturated 16-bit halves. */
    static inline void store24(uint8_t* d, T aA, T aB, T bA, T bB, T cA, T cB) {
        const T a = packus16(aA, aB), b = packus16(bA, bB), c = packus16(cA, cB);
        T o[3];
        for (int k = 0; k < 3; ++k) {
            o[k] = _mm256_or_si256(_mm256_or_si256(_mm256_shuffle_epi8(a, mask24(k, 0)),
                                                   _mm256_shuffle_epi8(b, mask24(k, 1))),
                                   _mm256_shuffle_epi8(c, mask24(k, 2)));
        }
        store(d, _mm256_permute2x128_si256(o[0], o[1], 0x20));
        store(d + 32, _mm256_permute2x128_si256(o[2], o[0], 0x30));
        store(d + 64, _mm256_permute2x128_si256(o[1], o[2], 0x31));
    }

    /* 32 pixels of bytes a b c x, where x is the byte already in the destination. */
    static inline void storeX4(uint8_t* d, T aA, T aB, T bA, T bB, T cA, T cB) {
        const T a = packus16(aA, aB), b = packus16(bA, bB), c = packus16(cA, cB);
        const T abLo = _mm256_unpacklo_epi8(a, b), abHi = _mm256_unpackhi_epi8(a, b);
        const T cLo = _mm256_unpacklo_epi8(c, zero()), cHi = _mm256_unpackhi_epi8(c, zero());
        const T p0 = _mm256_unpacklo_epi16(abLo, cLo);  // pixels 0-3 | 16-19
        const T p1 = _mm256_unpackhi_epi16(abLo, cLo);  // 4-7 | 20-23
        const T p2 = _mm256_unpacklo_epi16(abHi, cHi);  // 8-11 | 24-27
        const T p3 = _mm256_unpackhi_epi16(abHi, cHi);  // 12-15 | 28-31
        const T px[4] = {
            _mm256_permute2x128_si256(p0, p1, 0x20), _mm256_permute2x128_si256(p2, p3, 0x20),
            _mm256_permute2x128_si256(p0, p1, 0x31), _mm256_permute2x128_si256(p2, p3, 0x31)};
        const T keep = _mm256_set1_epi32(int(0xFF000000u));
        for (int i = 0; i < 4; ++i) {
            const T old = load(d + 32 * i);
            store(d + 32 * i, _mm256_or_si256(px[i], _mm256_and_si256(old, keep)));
        }
    }

    /* a holds pixels 0-7 | 16-23, b 8-15 | 24-31. */
    static inline void store16(uint8_t* d, T a, T b) {
        store(d, _mm256_permute2x128_si256(a, b, 0x20));
        store(d + 32, _mm256_permute2x128_si256(a, b, 0x31));
    }

    static inline void yuy2Pair(const uint8_t* y0, const uint8_t* y1, const uint8_t* cb,
                                const uint8_t* cr, uint8_t* d0, uint8_t* d1) {
        const __m128i u = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cb));
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cr));
        const T c = _mm256_set_m128i(_mm_unpackhi_epi8(u, v), _mm_unpacklo_epi8(u, v));
        const uint8_t* ys[2] = {y0, y1};
        uint8_t* ds[2] = {d0, d1};
        for (int i = 0; i < 2; ++i) {
            const T y = load(ys[i]);
            const T lo = _mm256_unpacklo_epi8(y, c), hi = _mm256_unpackhi_epi8(y, c);
            store(ds[i], _mm256_permute2x128_si256(lo, hi, 0x20));
            store(ds[i] + 32, _mm256_permute2x128_si256(lo, hi, 0x31));
        }
    }
};

}  // namespace

const Kernels* avx2Kernels() { return makeKernels<V256>(); }

}  // namespace vca_ipp

#pragma GCC pop_options
#else
namespace vca_ipp {
const Kernels* avx2Kernels() { return nullptr; }
}  // namespace vca_ipp
#endif
