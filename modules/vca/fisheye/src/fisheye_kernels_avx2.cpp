/*
 * fisheye_kernels_avx2.cpp - the engine's kernels on 256-bit AVX2 vectors (eight pixels a
 * step), used only when the processor reports AVX2 at run time.
 *
 * V256 maps the vocabulary of fisheye_kernels_impl.h onto AVX2: gathers (table lookups,
 * source pixels) load lane by lane into registers, which on some processors beats the
 * gather instruction; entries are split into their position and weight halves by one
 * in-lane shuffle and a 64-bit permute, and joined again the opposite way. Only AVX2 is
 * enabled (no fused multiply-add), so the float results equal the scalar ones.
 */
#include "fisheye_kernels.h"

#if defined(__x86_64__) || defined(__i386__)
#pragma GCC push_options
#pragma GCC target("avx2")
#include <immintrin.h>

#include <cstring>

#include "fisheye_kernels_impl.h"

namespace {

struct V256 {
    using F = __m256;
    using I = __m256i;
    static constexpr uint32_t N = 8;

    static inline F setF(float v) { return _mm256_set1_ps(v); }
    static inline I setI(uint32_t v) { return _mm256_set1_epi32(int32_t(v)); }
    static inline I iota() { return _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7); }
    static inline void storeF(float* p, F v) { _mm256_storeu_ps(p, v); }
    static inline F addF(F a, F b) { return _mm256_add_ps(a, b); }
    static inline F subF(F a, F b) { return _mm256_sub_ps(a, b); }
    static inline F mulF(F a, F b) { return _mm256_mul_ps(a, b); }
    static inline F divF(F a, F b) { return _mm256_div_ps(a, b); }
    static inline I geF(F a, F b) { return _mm256_castps_si256(_mm256_cmp_ps(a, b, _CMP_GE_OQ)); }
    static inline I gtF(F a, F b) { return _mm256_castps_si256(_mm256_cmp_ps(a, b, _CMP_GT_OQ)); }
    static inline I ltF(F a, F b) { return _mm256_castps_si256(_mm256_cmp_ps(a, b, _CMP_LT_OQ)); }
    static inline F toF(I a) { return _mm256_cvtepi32_ps(a); }
    static inline I truncI(F a) { return _mm256_cvttps_epi32(a); }
    static inline I bits(F a) { return _mm256_castps_si256(a); }
    static inline float lane0(F a) { return _mm256_cvtss_f32(a); }
    static inline float laneLast(F a) {
        return _mm_cvtss_f32(
            _mm_shuffle_ps(_mm256_extractf128_ps(a, 1), _mm256_extractf128_ps(a, 1), 0xFF));
    }
    static inline bool all(I m) { return _mm256_movemask_epi8(m) == -1; }
    static inline F maskF(F a, I m) { return _mm256_and_ps(a, _mm256_castsi256_ps(m)); }
    static inline F selectF(I m, F a, F b) {
        return _mm256_blendv_ps(b, a, _mm256_castsi256_ps(m));
    }
    static inline I add(I a, I b) { return _mm256_add_epi32(a, b); }
    static inline I sub(I a, I b) { return _mm256_sub_epi32(a, b); }
    static inline I and_(I a, I b) { return _mm256_and_si256(a, b); }
    static inline I or_(I a, I b) { return _mm256_or_si256(a, b); }
    static inline I andnot(I m, I a) { return _mm256_andnot_si256(m, a); }
    static inline I select(I m, I a, I b) { return _mm256_blendv_epi8(b, a, m); }
    template <int n>
    static inline I srli(I a) {
        return _mm256_srli_epi32(a, n);
    }
    template <int n>
    static inline I slli(I a) {
        return _mm256_slli_epi32(a, n);
    }
    static inline I eq(I a, I b) { return _mm256_cmpeq_epi32(a, b); }
    // One byte shuffle: byte k of each lane into bytes 0 and 2, zero in 1 and 3.
    template <int k>
    static inline I spread16(I a) {
        const I m = _mm256_setr_epi8(k, -1, k, -1, 4 + k, -1, 4 + k, -1, 8 + k, -1, 8 + k, -1,
                                     12 + k, -1, 12 + k, -1, k, -1, k, -1, 4 + k, -1, 4 + k, -1,
                                     8 + k, -1, 8 + k, -1, 12 + k, -1, 12 + k, -1);
        return _mm256_shuffle_epi8(a, m);
    }
    static inline I gtS(I a, I b) { return _mm256_cmpgt_epi32(a, b); }
    static inline I mul16(I a, I b) { return _mm256_mullo_epi16(a, b); }
    static inline I mul32(I a, I b) { return _mm256_mullo_epi32(a, b); }
    // Gathers load one lane at a time into registers: on some processors eight single
    // loads are faster than the gather instruction, and no lane goes through memory
    // twice. at(k) is the address of lane k.
    template <class At>
    static inline I lanes8(At at) {
        auto ld = [&](int k) {
            int32_t v;
            std::memcpy(&v, at(k), 4);
            return v;
        };
        __m128i lo = _mm_cvtsi32_si128(ld(0));
        lo = _mm_insert_epi32(lo, ld(1), 1);
        lo = _mm_insert_epi32(lo, ld(2), 2);
        lo = _mm_insert_epi32(lo, ld(3), 3);
        __m128i hi = _mm_cvtsi32_si128(ld(4));
        hi = _mm_insert_epi32(hi, ld(5), 1);
        hi = _mm_insert_epi32(hi, ld(6), 2);
        hi = _mm_insert_epi32(hi, ld(7), 3);
        return _mm256_set_m128i(hi, lo);
    }
    static inline I gatherAt(const uint8_t* base, I off) {
        alignas(32) int32_t i[8];
        _mm256_store_si256(reinterpret_cast<I*>(i), off);
        return lanes8([&](int k) { return base + ptrdiff_t(i[k]); });
    }
    static inline I gather(const int32_t* base, I idx) {
        return gatherAt(reinterpret_cast<const uint8_t*>(base), _mm256_slli_epi32(idx, 2));
    }
    static inline F gatherF(const float* base, I idx) {
        return _mm256_castsi256_ps(
            gatherAt(reinterpret_cast<const uint8_t*>(base), _mm256_slli_epi32(idx, 2)));
    }
    static inline I gatherPix(const uint8_t* base, I idx) {
        alignas(32) int32_t i[8];
        _mm256_store_si256(reinterpret_cast<I*>(i), idx);
        return lanes8([&](int k) { return base + 4 * ptrdiff_t(i[k]); });
    }
    // Pixel pairs [L R] loaded one lane at a time: on some processors eight single loads
    // are faster than a gather, and each brings both neighbours.
    static inline __m128i pairs2(const uint8_t* a, const uint8_t* b) {
        return _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(a)),
                                  _mm_loadl_epi64(reinterpret_cast<const __m128i*>(b)));
    }
    static inline void gatherPair(const uint8_t* base, I idx, I* left, I* right) {
        alignas(32) int32_t i[8];
        _mm256_store_si256(reinterpret_cast<I*>(i), idx);
        auto at = [&](int k) { return base + 4 * ptrdiff_t(i[k]); };
        const __m256 a =
            _mm256_castsi256_ps(_mm256_set_m128i(pairs2(at(4), at(5)), pairs2(at(0), at(1))));
        const __m256 b =
            _mm256_castsi256_ps(_mm256_set_m128i(pairs2(at(6), at(7)), pairs2(at(2), at(3))));
        *left = _mm256_castps_si256(_mm256_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0)));
        *right = _mm256_castps_si256(_mm256_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1)));
    }
    static inline void evenOdd(I a, I b, I* even, I* odd) {
        const __m256 x = _mm256_castsi256_ps(a), y = _mm256_castsi256_ps(b);
        *even = _mm256_permute4x64_epi64(
            _mm256_castps_si256(_mm256_shuffle_ps(x, y, _MM_SHUFFLE(2, 0, 2, 0))), 0xD8);
        *odd = _mm256_permute4x64_epi64(
            _mm256_castps_si256(_mm256_shuffle_ps(x, y, _MM_SHUFFLE(3, 1, 3, 1))), 0xD8);
    }
    static inline I loadPix(const uint8_t* p) {
        return _mm256_loadu_si256(reinterpret_cast<const I*>(p));
    }
    static inline void storePix(uint8_t* p, I v) {
        _mm256_storeu_si256(reinterpret_cast<I*>(p), v);
    }
    static inline I reverse(I a) {
        return _mm256_permutevar8x32_epi32(a, _mm256_setr_epi32(7, 6, 5, 4, 3, 2, 1, 0));
    }
    static inline void loadEntries(const TFisheyeMapEntry* e, I* lo, I* hi) {
        const __m256 a = _mm256_loadu_ps(reinterpret_cast<const float*>(e));      // e0-1 | e2-3
        const __m256 b = _mm256_loadu_ps(reinterpret_cast<const float*>(e + 4));  // e4-5 | e6-7
        // 64-bit groups: 0 1 | 4 5 | 2 3 | 6 7 -> 0 1 2 3 4 5 6 7.
        *lo = _mm256_permute4x64_epi64(
            _mm256_castps_si256(_mm256_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0))), 0xD8);
        *hi = _mm256_permute4x64_epi64(
            _mm256_castps_si256(_mm256_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1))), 0xD8);
    }
    static inline void storeEntries(TFisheyeMapEntry* e, I lo, I hi) {
        const I l = _mm256_unpacklo_epi32(lo, hi);  // entries 0 1 | 4 5
        const I h = _mm256_unpackhi_epi32(lo, hi);  // entries 2 3 | 6 7
        _mm256_storeu_si256(reinterpret_cast<I*>(e), _mm256_permute2x128_si256(l, h, 0x20));
        _mm256_storeu_si256(reinterpret_cast<I*>(e + 4), _mm256_permute2x128_si256(l, h, 0x31));
    }
};

}  // namespace

const TFisheyeKernels* Fisheye_Avx2Kernels() { return makeKernels<V256>(); }

#pragma GCC pop_options
#else
const TFisheyeKernels* Fisheye_Avx2Kernels() { return nullptr; }
#endif
