/*
 * fisheye_kernels_sse2.cpp - the engine's kernels on 128-bit SSE2 vectors (four pixels a
 * step).
 *
 * V128 maps the vocabulary of fisheye_kernels_impl.h onto SSE2. SSE2 has no gather and no
 * 32-bit low multiply: gathers load each lane on its own, and the multiply pairs two
 * 32x32 -> 64-bit products. The float compares used are the ordered ones.
 */
#include "fisheye_kernels.h"

#if defined(__x86_64__) || defined(__i386__)
#pragma GCC push_options
#pragma GCC target("sse2")
#include <emmintrin.h>

#include "fisheye_kernels_impl.h"

namespace {

struct V128 {
    using F = __m128;
    using I = __m128i;
    static constexpr uint32_t N = 4;

    static inline F setF(float v) { return _mm_set1_ps(v); }
    // The unsigned value is passed as the same bit pattern, so values above INT32_MAX come back
    // unchanged when read as unsigned.
    static inline I setI(uint32_t v) { return _mm_set1_epi32(int32_t(v)); }
    static inline I iota() { return _mm_setr_epi32(0, 1, 2, 3); }
    static inline void storeF(float* p, F v) { _mm_storeu_ps(p, v); }
    static inline F addF(F a, F b) { return _mm_add_ps(a, b); }
    static inline F subF(F a, F b) { return _mm_sub_ps(a, b); }
    static inline F mulF(F a, F b) { return _mm_mul_ps(a, b); }
    static inline F divF(F a, F b) { return _mm_div_ps(a, b); }
    // Each compare returns a lane of all ones for true and zero for false. Because the compares
    // are ordered, a lane holding NaN compares false.
    static inline I geF(F a, F b) { return _mm_castps_si128(_mm_cmpge_ps(a, b)); }
    static inline I gtF(F a, F b) { return _mm_castps_si128(_mm_cmpgt_ps(a, b)); }
    static inline I ltF(F a, F b) { return _mm_castps_si128(_mm_cmplt_ps(a, b)); }
    static inline F toF(I a) { return _mm_cvtepi32_ps(a); }
    // Truncates toward zero. A lane that is out of the int32 range, or NaN, becomes 0x80000000.
    static inline I truncI(F a) { return _mm_cvttps_epi32(a); }
    static inline I bits(F a) { return _mm_castps_si128(a); }
    static inline float lane0(F a) { return _mm_cvtss_f32(a); }
    // Shuffle 0xFF copies lane 3 into every position, so the scalar read returns the last lane.
    static inline float laneLast(F a) { return _mm_cvtss_f32(_mm_shuffle_ps(a, a, 0xFF)); }
    // Movemask takes one bit per byte, so 0xFFFF means every byte of all four lanes is set, which
    // requires all-ones masks.
    static inline bool all(I m) { return _mm_movemask_epi8(m) == 0xFFFF; }
    static inline F maskF(F a, I m) { return _mm_and_ps(a, _mm_castsi128_ps(m)); }
    // A bitwise blend, so it is exact only for masks whose lanes are all ones or all zero, as the
    // compares produce.
    static inline F selectF(I m, F a, F b) {
        const F mf = _mm_castsi128_ps(m);
        return _mm_or_ps(_mm_and_ps(mf, a), _mm_andnot_ps(mf, b));
    }
    static inline I add(I a, I b) { return _mm_add_epi32(a, b); }
    static inline I sub(I a, I b) { return _mm_sub_epi32(a, b); }
    static inline I and_(I a, I b) { return _mm_and_si128(a, b); }
    static inline I or_(I a, I b) { return _mm_or_si128(a, b); }
    // The mask is the operand that gets inverted: the result is ~m & a.
    static inline I andnot(I m, I a) { return _mm_andnot_si128(m, a); }
    static inline I select(I m, I a, I b) {
        return _mm_or_si128(_mm_and_si128(m, a), _mm_andnot_si128(m, b));
    }
    template <int n>
    static inline I srli(I a) {
        return _mm_srli_epi32(a, n);
    }
    template <int n>
    static inline I slli(I a) {
        return _mm_slli_epi32(a, n);
    }
    static inline I eq(I a, I b) { return _mm_cmpeq_epi32(a, b); }
    // Takes byte k of each lane and copies it into both 16-bit halves. For example, lane
    // 0x11223344 with k = 1 gives w = 0x33 and a result of 0x00330033.
    template <int k>
    static inline I spread16(I a) {
        const I w = _mm_and_si128(_mm_srli_epi32(a, 8 * k), _mm_set1_epi32(0xFF));
        return _mm_or_si128(w, _mm_slli_epi32(w, 16));
    }
    static inline I gtS(I a, I b) { return _mm_cmpgt_epi32(a, b); }
    // Multiplies the 16-bit halves independently and keeps the low 16 bits of each product.
    static inline I mul16(I a, I b) { return _mm_mullo_epi16(a, b); }
    // _mm_mul_epu32 multiplies lanes 0 and 2 into 64-bit products, and the 4-byte shift moves
    // lanes 1 and 3 into those positions. Shuffle 0x08 keeps each product's low word, and the
    // unpack interleaves the results back into lane order 0, 1, 2, 3. The low 32 bits are the same
    // for signed and unsigned inputs.
    static inline I mul32(I a, I b) {
        const I even = _mm_mul_epu32(a, b);
        const I odd = _mm_mul_epu32(_mm_srli_si128(a, 4), _mm_srli_si128(b, 4));
        return _mm_unpacklo_epi32(_mm_shuffle_epi32(even, 0x08), _mm_shuffle_epi32(odd, 0x08));
    }
    static inline void lanes(I v, int32_t (&o)[4]) { _mm_storeu_si128(reinterpret_cast<I*>(o), v); }
    // The indices go through memory and each lane is loaded separately. The idx lanes count
    // elements, not bytes.
    static inline I gather(const int32_t* base, I idx) {
        int32_t i[4];
        lanes(idx, i);
        return _mm_setr_epi32(base[i[0]], base[i[1]], base[i[2]], base[i[3]]);
    }
    static inline F gatherF(const float* base, I idx) {
        int32_t i[4];
        lanes(idx, i);
        return _mm_setr_ps(base[i[0]], base[i[1]], base[i[2]], base[i[3]]);
    }
    // idx counts 4-byte pixels. memcpy makes each 4-byte read independent of alignment.
    static inline I gatherPix(const uint8_t* base, I idx) {
        int32_t i[4];
        lanes(idx, i);
        int32_t v[4];
        for (int k = 0; k < 4; ++k) std::memcpy(&v[k], base + 4 * ptrdiff_t(i[k]), 4);
        return _mm_loadu_si128(reinterpret_cast<const I*>(v));
    }
    // Two pixels' 8-byte pairs [L R] as [L0 R0 L1 R1].
    static inline I pairs2(const uint8_t* a, const uint8_t* b) {
        return _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const I*>(a)),
                                  _mm_loadl_epi64(reinterpret_cast<const I*>(b)));
    }
    // Each pixel reads 8 bytes: its own 4 and the next pixel's 4. The shuffle takes words 0 and 2
    // (L) and words 1 and 3 (R) from each pair of pixels, so left = [L0 L1 L2 L3] and right = [R0
    // R1 R2 R3].
    static inline void gatherPair(const uint8_t* base, I idx, I* left, I* right) {
        int32_t i[4];
        lanes(idx, i);
        const __m128 a =
            _mm_castsi128_ps(pairs2(base + 4 * ptrdiff_t(i[0]), base + 4 * ptrdiff_t(i[1])));
        const __m128 b =
            _mm_castsi128_ps(pairs2(base + 4 * ptrdiff_t(i[2]), base + 4 * ptrdiff_t(i[3])));
        *left = _mm_castps_si128(_mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0)));
        *right = _mm_castps_si128(_mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1)));
    }
    static inline void evenOdd(I a, I b, I* even, I* odd) {
        const __m128 x = _mm_castsi128_ps(a), y = _mm_castsi128_ps(b);
        *even = _mm_castps_si128(_mm_shuffle_ps(x, y, _MM_SHUFFLE(2, 0, 2, 0)));
        *odd = _mm_castps_si128(_mm_shuffle_ps(x, y, _MM_SHUFFLE(3, 1, 3, 1)));
    }
    // Unlike gatherPix, the lanes here are byte offsets, not pixel indices.
    static inline I gatherAt(const uint8_t* base, I off) {
        int32_t i[4];
        lanes(off, i);
        int32_t v[4];
        for (int k = 0; k < 4; ++k) std::memcpy(&v[k], base + ptrdiff_t(i[k]), 4);
        return _mm_loadu_si128(reinterpret_cast<const I*>(v));
    }
    static inline I loadPix(const uint8_t* p) {
        return _mm_loadu_si128(reinterpret_cast<const I*>(p));
    }
    static inline void storePix(uint8_t* p, I v) { _mm_storeu_si128(reinterpret_cast<I*>(p), v); }
    // 0x1B selects lanes 3, 2, 1, 0, which reverses their order.
    static inline I reverse(I a) { return _mm_shuffle_epi32(a, 0x1B); }
    // Each 8-byte entry is split into two 32-bit words: the first holds the x, y source pair and
    // the second the four weights. Four entries are loaded as two vectors, lo gathers the first
    // words and hi the second.
    static inline void loadEntries(const TFisheyeMapEntry* e, I* lo, I* hi) {
        const __m128 a = _mm_loadu_ps(reinterpret_cast<const float*>(e));
        const __m128 b = _mm_loadu_ps(reinterpret_cast<const float*>(e + 2));
        *lo = _mm_castps_si128(_mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0)));
        *hi = _mm_castps_si128(_mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1)));
    }
    // The inverse of loadEntries: the unpacks re-interleave lo and hi into four consecutive
    // entries.
    static inline void storeEntries(TFisheyeMapEntry* e, I lo, I hi) {
        _mm_storeu_si128(reinterpret_cast<I*>(e), _mm_unpacklo_epi32(lo, hi));
        _mm_storeu_si128(reinterpret_cast<I*>(e + 2), _mm_unpackhi_epi32(lo, hi));
    }
};

}  // namespace

const TFisheyeKernels* Fisheye_Sse2Kernels() { return makeKernels<V128>(); }

#pragma GCC pop_options
#else
// On processors outside x86 there is no SSE2 set, and null reports that to the caller.
const TFisheyeKernels* Fisheye_Sse2Kernels() { return nullptr; }
#endif
