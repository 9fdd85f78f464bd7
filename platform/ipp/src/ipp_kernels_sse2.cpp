/*
 * ipp_kernels_sse2.cpp - the row kernels on 128-bit SSE2 vectors (16 pixels a step).
 *
 * V128 maps the vector vocabulary of ipp_simd_impl.h onto SSE2. Pixels of a 16-pixel step
 * are held as two 8-lane halves of 16-bit values (pixels 0-7 and 8-15). SSE2 has no byte
 * shuffle, so 24-bit packing builds 32-bit pixels and squeezes each group of four into 12
 * bytes with 64-bit shifts.
 */
#include <cstdint>
#include <cstring>

#include "ipp_kernels.h"

#if defined(__x86_64__) || defined(__i386__)
#pragma GCC push_options
#pragma GCC target("sse2")
#include <emmintrin.h>

#include "ipp_simd_impl.h"

namespace vca_ipp {
namespace {

struct V128 {
    using T = __m128i;
    static constexpr int kPixels = 16;

    static inline T zero() { return _mm_setzero_si128(); }
    static inline T set16(int v) { return _mm_set1_epi16(short(v)); }
    static inline T set32(int v) { return _mm_set1_epi32(v); }
    static inline T pair16(int lo, int hi) {
        return _mm_set1_epi32(int((unsigned(hi) << 16) | (unsigned(lo) & 0xFFFFu)));
    }
    static inline T load(const uint8_t* p) {
        return _mm_loadu_si128(reinterpret_cast<const T*>(p));
    }
    static inline void store(uint8_t* p, T v) { _mm_storeu_si128(reinterpret_cast<T*>(p), v); }
    /* kPixels / 2 bytes widened to 16-bit lanes. */
    static inline T loadHalf16(const uint8_t* p) {
        return _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const T*>(p)), zero());
    }
    static inline T lo8(T a) { return _mm_unpacklo_epi8(a, zero()); }
    static inline T hi8(T a) { return _mm_unpackhi_epi8(a, zero()); }
    static inline T add16(T a, T b) { return _mm_add_epi16(a, b); }
    static inline T sub16(T a, T b) { return _mm_sub_epi16(a, b); }
    static inline T add32(T a, T b) { return _mm_add_epi32(a, b); }
    static inline T mullo16(T a, T b) { return _mm_mullo_epi16(a, b); }
    static inline T mulhiu16(T a, T b) { return _mm_mulhi_epu16(a, b); }
    static inline T madd16(T a, T b) { return _mm_madd_epi16(a, b); }
    template <int n>
    static inline T srli16(T a) {
        return _mm_srli_epi16(a, n);
    }
    template <int n>
    static inline T slli16(T a) {
        return _mm_slli_epi16(a, n);
    }
    template <int n>
    static inline T srai32(T a) {
        return _mm_srai_epi32(a, n);
    }
    static inline T packs32(T a, T b) { return _mm_packs_epi32(a, b); }
    static inline T packus16(T a, T b) { return _mm_packus_epi16(a, b); }
    static inline T and_(T a, T b) { return _mm_and_si128(a, b); }
    static inline T or_(T a, T b) { return _mm_or_si128(a, b); }
    static inline T xor_(T a, T b) { return _mm_xor_si128(a, b); }
    static inline T cmpgt16(T a, T b) { return _mm_cmpgt_epi16(a, b); }
    static inline T min16(T a, T b) { return _mm_min_epi16(a, b); }
    static inline T max16(T a, T b) { return _mm_max_epi16(a, b); }
    static inline T unpacklo16(T a, T b) { return _mm_unpacklo_epi16(a, b); }
    static inline T unpackhi16(T a, T b) { return _mm_unpackhi_epi16(a, b); }

    /* Four 32-bit pixels (three bytes and a zero) written as exactly 12 bytes. */
    static inline void store12(uint8_t* p, T d) {
        const T even = _mm_and_si128(d, _mm_set_epi32(0, -1, 0, -1));
        const T odd = _mm_srli_epi64(d, 32);
        const T q = _mm_or_si128(even, _mm_slli_epi64(odd, 24));
        const T r = _mm_or_si128(
            _mm_and_si128(q, _mm_set_epi32(0, 0, 0xFFFF, -1)),
            _mm_and_si128(_mm_srli_si128(q, 2), _mm_set_epi32(0, -1, int(0xFFFF0000u), 0)));
        _mm_storel_epi64(reinterpret_cast<T*>(p), r);
        const uint32_t tail = uint32_t(_mm_cvtsi128_si32(_mm_srli_si128(r, 8)));
        std::memcpy(p + 8, &tail, 4);
    }

    /* 16 pixels of bytes a b c from unsaturated 16-bit halves. */
    static inline void store24(uint8_t* d, T aA, T aB, T bA, T bB, T cA, T cB) {
        const T a = packus16(aA, aB), b = packus16(bA, bB), c = packus16(cA, cB);
        const T abLo = _mm_unpacklo_epi8(a, b), abHi = _mm_unpackhi_epi8(a, b);
        const T cLo = _mm_unpacklo_epi8(c, zero()), cHi = _mm_unpackhi_epi8(c, zero());
        store12(d + 0, _mm_unpacklo_epi16(abLo, cLo));
        store12(d + 12, _mm_unpackhi_epi16(abLo, cLo));
        store12(d + 24, _mm_unpacklo_epi16(abHi, cHi));
        store12(d + 36, _mm_unpackhi_epi16(abHi, cHi));
    }

    /* 16 pixels of bytes a b c x, where x is the byte already in the destination. */
    static inline void storeX4(uint8_t* d, T aA, T aB, T bA, T bB, T cA, T cB) {
        const T a = packus16(aA, aB), b = packus16(bA, bB), c = packus16(cA, cB);
        const T abLo = _mm_unpacklo_epi8(a, b), abHi = _mm_unpackhi_epi8(a, b);
        const T cLo = _mm_unpacklo_epi8(c, zero()), cHi = _mm_unpackhi_epi8(c, zero());
        const T px[4] = {_mm_unpacklo_epi16(abLo, cLo), _mm_unpackhi_epi16(abLo, cLo),
                         _mm_unpacklo_epi16(abHi, cHi), _mm_unpackhi_epi16(abHi, cHi)};
        const T keep = _mm_set1_epi32(int(0xFF000000u));
        for (int i = 0; i < 4; ++i) {
            const T old = load(d + 16 * i);
            store(d + 16 * i, _mm_or_si128(px[i], _mm_and_si128(old, keep)));
        }
    }

    static inline void store16(uint8_t* d, T a, T b) {
        store(d, a);
        store(d + 16, b);
    }

    static inline void yuy2Pair(const uint8_t* y0, const uint8_t* y1, const uint8_t* cb,
                                const uint8_t* cr, uint8_t* d0, uint8_t* d1) {
        const T c = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const T*>(cb)),
                                      _mm_loadl_epi64(reinterpret_cast<const T*>(cr)));
        const T a = load(y0), b = load(y1);
        store(d0, _mm_unpacklo_epi8(a, c));
        store(d0 + 16, _mm_unpackhi_epi8(a, c));
        store(d1, _mm_unpacklo_epi8(b, c));
        store(d1 + 16, _mm_unpackhi_epi8(b, c));
    }
};

}  // namespace

const Kernels* sse2Kernels() { return makeKernels<V128>(); }

}  // namespace vca_ipp

#pragma GCC pop_options
#else
namespace vca_ipp {
const Kernels* sse2Kernels() { return nullptr; }
}  // namespace vca_ipp
#endif
