/*
 * fisheye_kernels_impl.h - the engine's per-pixel kernels, written once over a small
 * vector vocabulary V and compiled once per instruction set: fisheye_kernels_scalar.cpp
 * with V = VScalar (one lane, defined here), fisheye_kernels_sse2.cpp with V128 and
 * fisheye_kernels_avx2.cpp with V256, each under its own target pragma. Everything here
 * has internal linkage, so the compilations never mix.
 *
 * Principle of operation (the same bits in every lane width):
 *   1. V works on N lanes of 32 bits: F holds floats, I integers, and a mask is an I with
 *      all bits set where true. Float work uses only add, sub, mul, div, truncating and
 *      exact conversions and ordered compares (NaN is false), never a fused multiply-add,
 *      so each lane rounds exactly as the scalar code does.
 *   2. Row mapping, per block of N pixels: U = (U*D0 + x K0) / (D0 - x K2) and likewise V,
 *      by one reciprocal and two products as the geometry defines them; pixel 0 takes its
 *      fully mapped U, V. u = (U^2 + V^2) q lies in one angle-table segment b per lane
 *      (u_b-1 <= u < u_b). Neighbouring pixels nearly always share a segment, so the
 *      segment the previous block ended in is tried for the whole block, then with it the
 *      neighbouring segment the block's last lane has crossed into (told by that lane's u
 *      against the first segment's bounds), then the segment of the last lane (found
 *      through the index on the bits of u); only a block that spans more segments looks
 *      each lane up (gathered). k = c + m u; the source is
 *      k U + cx, k V + cy; it is inside when the pixel lies in the row's lens run, k > 0
 *      and the source lies within the limits.
 *   3. Table entries come straight from those registers: truncated positions packed as
 *      x | y << 16 (0xFFFF outside), and for bilinear the 7-bit fractions and the four
 *      weights ((128-fy)(128-fx)) >> 7 ... in 16-bit products, packed byte by byte.
 *   4. Table-driven rows gather their source pixels lane by lane. On 32-bit pixels,
 *      bilinear sums two bytes a lane at once: (pixel & 0x00FF00FF) times the weight in
 *      both 16-bit halves stays below 2^15 per half (255 * 128), so the four products sum
 *      without carry, and >> 7 gives each byte exactly as the per-byte sum; the fourth
 *      output byte is kept, and upside-down rows run the same blocks with the lanes
 *      reversed. On 4:2:2 pixels a lane is an output pair (see rowYuv). 3-byte pixels and
 *      the 4:2:2 placements a pair word cannot cover use plain per-pixel loops.
 *   5. A row's last pixels that do not fill a block run the same body with VScalar.
 */
#ifndef VCA_FISHEYE_KERNELS_IMPL_H
#define VCA_FISHEYE_KERNELS_IMPL_H

#include <cstring>

#include "fisheye_kernels.h"

namespace {

// One lane: the reference every wider vocabulary is tested against.
struct VScalar {
    using F = float;
    using I = uint32_t;
    static constexpr uint32_t N = 1;

    static inline F setF(float v) { return v; }
    static inline I setI(uint32_t v) { return v; }
    static inline I iota() { return 0; }
    static inline void storeF(float* p, F v) { *p = v; }
    static inline F addF(F a, F b) { return a + b; }
    static inline F subF(F a, F b) { return a - b; }
    static inline F mulF(F a, F b) { return a * b; }
    static inline F divF(F a, F b) { return a / b; }
    static inline I geF(F a, F b) { return a >= b ? ~0u : 0u; }
    static inline I gtF(F a, F b) { return a > b ? ~0u : 0u; }
    static inline I ltF(F a, F b) { return a < b ? ~0u : 0u; }
    static inline F toF(I a) { return float(int32_t(a)); }
    static inline I truncI(F a) { return uint32_t(int32_t(a)); }
    static inline I bits(F a) {
        uint32_t u;
        std::memcpy(&u, &a, 4);
        return u;
    }
    static inline F maskF(F a, I m) {
        uint32_t u = bits(a) & m;
        float r;
        std::memcpy(&r, &u, 4);
        return r;
    }
    static inline F selectF(I m, F a, F b) { return m ? a : b; }
    static inline I add(I a, I b) { return a + b; }
    static inline I sub(I a, I b) { return a - b; }
    static inline I and_(I a, I b) { return a & b; }
    static inline I or_(I a, I b) { return a | b; }
    static inline I andnot(I m, I a) { return ~m & a; }
    static inline I select(I m, I a, I b) { return (m & a) | (~m & b); }
    template <int n>
    static inline I srli(I a) {
        return a >> n;
    }
    template <int n>
    static inline I slli(I a) {
        return a << n;
    }
    static inline I eq(I a, I b) { return a == b ? ~0u : 0u; }
    // Byte k of each lane in both 16-bit halves.
    template <int k>
    static inline I spread16(I a) {
        const uint32_t w = (a >> (8 * k)) & 0xFFu;
        return w | (w << 16);
    }
    static inline I gtS(I a, I b) { return int32_t(a) > int32_t(b) ? ~0u : 0u; }
    // Low 16 bits of the product in each 16-bit half.
    static inline I mul16(I a, I b) {
        return ((a & 0xFFFFu) * (b & 0xFFFFu) & 0xFFFFu) |
               (((a >> 16) * (b >> 16) & 0xFFFFu) << 16);
    }
    static inline I mul32(I a, I b) { return a * b; }
    static inline I gather(const int32_t* base, I idx) { return uint32_t(base[int32_t(idx)]); }
    static inline F gatherF(const float* base, I idx) { return base[int32_t(idx)]; }
    static inline I gatherPix(const uint8_t* base, I idx) {
        uint32_t v;
        std::memcpy(&v, base + 4 * ptrdiff_t(int32_t(idx)), 4);
        return v;
    }
    // The pixel at index idx and its right neighbour (8 bytes from one address).
    static inline void gatherPair(const uint8_t* base, I idx, I* left, I* right) {
        uint64_t v;
        std::memcpy(&v, base + 4 * ptrdiff_t(int32_t(idx)), 8);
        *left = uint32_t(v);
        *right = uint32_t(v >> 32);
    }
    // Four bytes at base + off (a signed byte offset).
    static inline I gatherAt(const uint8_t* base, I off) {
        uint32_t v;
        std::memcpy(&v, base + ptrdiff_t(int32_t(off)), 4);
        return v;
    }
    // Lanes of a then b, split into the even and the odd ones.
    static inline void evenOdd(I a, I b, I* even, I* odd) {
        *even = a;
        *odd = b;
    }
    static inline I loadPix(const uint8_t* p) {
        uint32_t v;
        std::memcpy(&v, p, 4);
        return v;
    }
    static inline void storePix(uint8_t* p, I v) { std::memcpy(p, &v, 4); }
    static inline I reverse(I a) { return a; }
    // Entries e[0 .. N) as their low (position) and high (weights) 32-bit halves.
    static inline void loadEntries(const TFisheyeMapEntry* e, I* lo, I* hi) {
        uint64_t v;
        std::memcpy(&v, e, 8);
        *lo = uint32_t(v);
        *hi = uint32_t(v >> 32);
    }
    static inline void storeEntries(TFisheyeMapEntry* e, I lo, I hi) {
        const uint64_t v = uint64_t(lo) | (uint64_t(hi) << 32);
        std::memcpy(e, &v, 8);
    }
};

// Chroma offset for the even-index pixels of traversal row y (their memory parity is the
// same along the row).
inline int32_t outChroma(const TFisheyeFrame& f, uint32_t y) {
    const uint64_t m0 = f.bUpsideDown ? uint64_t(f.H - 1 - y) * f.dwOutStride + (f.W - 1)
                                      : uint64_t(y) * f.dwOutStride;
    return (m0 & 1) ? f.pOutChroma - 2 : f.pOutChroma;
}

template <int P, bool BILINEAR>
void rowsYuvFrom(const TFisheyeFrame& f, const TFisheyeMapEntry* e, uint32_t y, uint32_t i0,
                 uint32_t i1);

template <class V>
struct TKernelBody {
    using F = typename V::F;
    using I = typename V::I;
    static constexpr uint32_t N = V::N;

    // ---- Row mapping (2) -----------------------------------------------------------

    struct TMapped {
        F sx, sy;
        I inside;
    };

    // A row's constants, broadcast once per row (and held apart from the output, which
    // the compiler could not otherwise tell from them).
    struct TRow {
        F D0, K2, UD0, K0, VD0, K1, Q, Cx, Cy, LimX, LimY, U0, V0;
        I inBeginM1, inEnd;
        const TFisheyeAngleRow* t;
        const int32_t* seg;
        explicit TRow(const TFisheyeRowSetup& s)
            : D0(V::setF(s.fD0)),
              K2(V::setF(s.fK2)),
              UD0(V::setF(s.fUD0)),
              K0(V::setF(s.fK0)),
              VD0(V::setF(s.fVD0)),
              K1(V::setF(s.fK1)),
              Q(V::setF(s.fQ)),
              Cx(V::setF(s.fCx)),
              Cy(V::setF(s.fCy)),
              LimX(V::setF(s.fLimX)),
              LimY(V::setF(s.fLimY)),
              U0(V::setF(s.fU0)),
              V0(V::setF(s.fV0)),
              inBeginM1(V::setI(s.dwInBegin - 1)),
              inEnd(V::setI(s.dwInEnd)),
              t(Fisheye_AngleTable()),
              seg(Fisheye_SegmentIndex()) {}
    };

    // The segment of one u through the index (scalar).
    static inline int32_t segmentOf(const TRow& row, float u) {
        uint32_t key;
        std::memcpy(&key, &u, 4);
        key >>= kSegmentKeyShift;
        if (key < kSegmentKeyLow) return 0;
        if (key >= kSegmentKeyHigh) return kAngleSegments - 1;
        const int32_t b = row.seg[key - kSegmentKeyLow];
        return b + int32_t(b < kAngleSegments - 1 && u >= row.t[b].u);
    }

    // Lanes whose u lies in segment b: u_b-1 <= u < u_b, open at the table's ends.
    static inline I inSegment(const TRow& row, F u, int32_t b) {
        const I ge = b > 0 ? V::geF(u, V::setF(row.t[b - 1].u)) : V::setI(~0u);
        return b < kAngleSegments - 1 ? V::and_(ge, V::ltF(u, V::setF(row.t[b].u)))
                                      : V::and_(ge, V::geF(u, u));
    }

    static inline F chord(const TRow& row, F u, int32_t b) {
        return V::addF(V::setF(row.t[b].c), V::mulF(V::setF(row.t[b].m), u));
    }

    // Angle factor c_b + m_b u of each lane, b the one segment with u_b-1 <= u < u_b
    // (clamped to the table). Neighbouring pixels nearly always share a segment, and a
    // block rarely spans more than two: when every lane that matters (the lens run) lies
    // in the segment the previous block ended in or in that of the block's last lane, those
    // two rows' c and m serve the block (chords); otherwise each lane finds its own through
    // the index (lookup).
    struct TLens {
        F U, Vv, u;
        I lens;  // lanes in front of the lens
    };

    static inline __attribute__((always_inline)) bool chords(const TRow& row, const TLens& l, F* k,
                                                             int32_t* guess) {
        // First the segment the previous block ended in (any segment may be tried: every
        // lane is checked against it), then with it the neighbour the block's last lane
        // crossed into, then the segment of the block's last lane.
        const I other = V::andnot(l.lens, V::setI(~0u));
        const int32_t b0 = *guess;
        const I first = inSegment(row, l.u, b0);
        if (V::all(V::or_(first, other))) {
            *k = chord(row, l.u, b0);
            return true;
        }
        // Most often the block has just crossed into the neighbouring segment, which the
        // last lane's u tells against the bounds of b0 alone.
        const float uL = V::laneLast(l.u);
        const int32_t bN = b0 < kAngleSegments - 1 && uL >= row.t[b0].u ? b0 + 1
                           : b0 > 0 && uL < row.t[b0 - 1].u             ? b0 - 1
                                                                        : b0;
        if (bN != b0) {
            const I second = inSegment(row, l.u, bN);
            if (V::all(V::or_(V::or_(first, second), other))) {
                *guess = bN;
                *k = V::selectF(first, chord(row, l.u, b0), chord(row, l.u, bN));
                return true;
            }
        }
        const int32_t bL = segmentOf(row, uL);
        *guess = bL;
        if (bL == b0 || !V::all(V::or_(V::or_(first, inSegment(row, l.u, bL)), other)))
            return false;
        *k = V::selectF(first, chord(row, l.u, b0), chord(row, l.u, bL));
        return true;
    }

    static inline F lookup(const TRow& row, F u) {
        // Segment from the index on the bits of u: below the index the first, beyond it
        // (and NaN, infinity) the last.
        const I key = V::template srli<kSegmentKeyShift>(V::bits(u));
        const I below = V::gtS(V::setI(kSegmentKeyLow), key);
        const I beyond = V::gtS(key, V::setI(kSegmentKeyHigh - 1));
        const I idx = V::andnot(V::or_(below, beyond), V::sub(key, V::setI(kSegmentKeyLow)));
        I b = V::gather(row.seg, idx);
        b = V::select(beyond, V::setI(kAngleSegments - 1), V::andnot(below, b));
        const float* rows = &row.t[0].u;  // u, c, m of row b at 3b .. 3b+2
        const I b3 = V::add(b, V::add(b, b));
        const F tu = V::gatherF(rows, b3);
        const I step = V::and_(V::geF(u, tu), V::gtS(V::setI(kAngleSegments - 1), b));
        const I r3 = V::add(b3, V::and_(step, V::setI(3)));
        return V::addF(V::gatherF(rows + 1, r3), V::mulF(V::gatherF(rows + 2, r3), u));
    }

    static inline __attribute__((always_inline)) TLens lensBlock(const TRow& row, uint32_t x0) {
        const I xi = V::add(V::setI(x0), V::iota());
        const F fx = V::toF(xi);
        const F r = V::divF(V::setF(1.0f), V::subF(row.D0, V::mulF(fx, row.K2)));
        TLens l;
        l.U = V::mulF(V::addF(row.UD0, V::mulF(fx, row.K0)), r);
        l.Vv = V::mulF(V::addF(row.VD0, V::mulF(fx, row.K1)), r);
        if (x0 == 0) {  // pixel 0 keeps its fully mapped point
            const I first = V::eq(xi, V::setI(0));
            l.U = V::selectF(first, row.U0, l.U);
            l.Vv = V::selectF(first, row.V0, l.Vv);
        }
        l.u = V::mulF(V::addF(V::mulF(l.U, l.U), V::mulF(l.Vv, l.Vv)), row.Q);
        l.lens = V::and_(V::gtS(xi, row.inBeginM1), V::gtS(row.inEnd, xi));
        return l;
    }

    static inline __attribute__((always_inline)) TMapped finish(const TRow& row, const TLens& l,
                                                                F k) {
        TMapped m;
        m.sx = V::addF(V::mulF(k, l.U), row.Cx);
        m.sy = V::addF(V::mulF(k, l.Vv), row.Cy);
        const F zero = V::setF(0.0f);
        I in = V::and_(l.lens, V::gtF(k, zero));
        in = V::and_(in, V::and_(V::geF(m.sx, zero), V::ltF(m.sx, row.LimX)));
        in = V::and_(in, V::and_(V::geF(m.sy, zero), V::ltF(m.sy, row.LimY)));
        m.inside = in;
        return m;
    }

    // The block of N pixels from x0; guess carries a segment from block to block.
    static inline __attribute__((always_inline)) TMapped mapBlock(const TRow& row, uint32_t x0,
                                                                  int32_t* guess) {
        const TLens l = lensBlock(row, x0);
        F k;
        bool done = false;
        if constexpr (N > 1) done = chords(row, l, &k, guess);
        if (!done) k = lookup(row, l.u);
        return finish(row, l, k);
    }

    // The first guess of a row: the segment of pixel x0's u.
    static inline int32_t firstGuess(const TRow& row, uint32_t x0) {
        if constexpr (N > 1) return segmentOf(row, V::lane0(lensBlock(row, x0).u));
        return 0;
    }

    // Table entries of mapped pixels (3).
    template <bool BILINEAR>
    static inline __attribute__((always_inline)) void entries(const TMapped& m, I* pos, I* wts) {
        // Outside lanes are replaced below; one lane is masked first so that its
        // conversions see only values in range.
        const F fxs = N == 1 ? V::maskF(m.sx, m.inside) : m.sx;
        const F fys = N == 1 ? V::maskF(m.sy, m.inside) : m.sy;
        const I x0 = V::truncI(fxs);
        const I y0 = V::truncI(fys);
        *pos = V::select(m.inside, V::or_(x0, V::template slli<16>(y0)), V::setI(kMapOutside));
        if constexpr (BILINEAR) {
            const F scale = V::setF(128.0f);
            const I fx = V::truncI(V::mulF(V::subF(fxs, V::toF(x0)), scale));
            const I fy = V::truncI(V::mulF(V::subF(fys, V::toF(y0)), scale));
            const I ax = V::sub(V::setI(128), fx);
            const I ay = V::sub(V::setI(128), fy);
            const I w00 = V::template srli<7>(V::mul16(ay, ax));
            const I w10 = V::template srli<7>(V::mul16(ay, fx));
            const I w01 = V::template srli<7>(V::mul16(fy, ax));
            const I w11 = V::template srli<7>(V::mul16(fy, fx));
            const I w = V::or_(V::or_(w00, V::template slli<8>(w10)),
                               V::or_(V::template slli<16>(w01), V::template slli<24>(w11)));
            *wts = V::and_(w, m.inside);
        } else {
            *wts = V::setI(0);
        }
    }

    static void mapRow(const TFisheyeRowSetup& s, uint32_t n, float* sx, float* sy,
                       uint8_t* inside) {
        const TRow row(s);
        int32_t guess = firstGuess(row, 0);
        uint32_t x = 0;
        for (; x + N <= n; x += N) {
            const TMapped m = mapBlock(row, x, &guess);
            V::storeF(sx + x, m.sx);
            V::storeF(sy + x, m.sy);
            uint32_t lanes[N];
            std::memcpy(lanes, &m.inside, sizeof lanes);
            for (uint32_t j = 0; j < N; ++j) inside[x + j] = uint8_t(lanes[j] & 1);
        }
        if constexpr (N > 1) {
            if (x < n) TKernelBody<VScalar>::mapRowFrom(s, x, n, sx, sy, inside);
        }
    }

    // The same from pixel x on (the tail of a wider build).
    static void mapRowFrom(const TFisheyeRowSetup& s, uint32_t x, uint32_t n, float* sx, float* sy,
                           uint8_t* inside) {
        const TRow row(s);
        int32_t guess = 0;
        for (; x < n; x += N) {
            const TMapped m = mapBlock(row, x, &guess);
            V::storeF(sx + x, m.sx);
            V::storeF(sy + x, m.sy);
            inside[x] = uint8_t(m.inside & 1);
        }
    }

    template <bool BILINEAR>
    static void mapEntriesFrom(const TFisheyeRowSetup& s, uint32_t x, uint32_t n,
                               TFisheyeMapEntry* o) {
        const TRow row(s);
        int32_t guess = x < n ? firstGuess(row, x) : 0;
        // Up to kRun pixels at a time in two passes (view-plane points, then their
        // sources and entries), each with fewer constants live than the two together.
        constexpr uint32_t kRun = 128;
        constexpr uint32_t kBlocks = kRun / N;
        while (x + N <= n) {
            uint32_t blocks = (n - x) / N;
            if (blocks > kBlocks) blocks = kBlocks;
            TLens l[kBlocks];
            for (uint32_t j = 0; j < blocks; ++j) l[j] = lensBlock(row, x + j * N);
            for (uint32_t j = 0; j < blocks; ++j) {
                F k;
                bool done = false;
                if constexpr (N > 1) done = chords(row, l[j], &k, &guess);
                if (!done) k = lookup(row, l[j].u);
                const TMapped m = finish(row, l[j], k);
                I pos, wts;
                entries<BILINEAR>(m, &pos, &wts);
                V::storeEntries(o + x + j * N, pos, wts);
            }
            x += blocks * N;
        }
        if constexpr (N > 1) {
            if (x < n) TKernelBody<VScalar>::template mapEntriesFrom<BILINEAR>(s, x, n, o);
        }
    }

    // ---- Table-driven rows on 32-bit pixels (4) ----------------------------------------

    // Input pixel index of each entry (0 outside) and the outside mask.
    static inline void sourceIndex(const TFisheyeFrame& f, I pos, I* idx, I* out) {
        const I x = V::and_(pos, V::setI(0xFFFF));
        const I y = V::template srli<16>(pos);
        *out = V::eq(x, V::setI(kMapOutside));
        *idx = V::andnot(*out, V::add(V::mul32(y, V::setI(f.dwInStride)), x));
    }

    static inline I keepByte3(I old, I px, I out) {
        const I keep = V::setI(0xFF000000u);
        return V::or_(V::and_(old, keep), V::andnot(out, V::andnot(keep, px)));
    }

    // The source rows a block eight blocks ahead starts in, asked for early: the sources of
    // a row follow a curve through the input that the processor's own prefetch cannot
    // foresee, and the table-driven rows wait on them otherwise.
    template <bool BILINEAR>
    static inline void prefetchAhead(const TFisheyeFrame& f, const TFisheyeMapEntry* e, uint32_t i,
                                     uint32_t i1) {
        if (i + 8 * N >= i1) return;
        const TFisheyeMapEntry& a = e[i + 8 * N];
        const uint8_t* q = f.pIn + ptrdiff_t(a.wSrcY) * f.iInRow + f.iInStep * ptrdiff_t(a.wSrcX);
        __builtin_prefetch(q);
        if (BILINEAR) __builtin_prefetch(q + f.iInRow);
    }

    template <bool BILINEAR>
    static inline __attribute__((always_inline)) I rgb32Block(const TFisheyeFrame& f,
                                                              const TFisheyeMapEntry* e, I old) {
        I pos, wts, idx, out;
        V::loadEntries(e, &pos, &wts);
        sourceIndex(f, pos, &idx, &out);
        if constexpr (!BILINEAR) {
            return keepByte3(old, V::gatherPix(f.pIn, idx), out);
        } else {
            I p[4];
            V::gatherPair(f.pIn, idx, &p[0], &p[1]);
            // Lanes outside read the first pixel for both rows: a picture of one row has
            // no row below it.
            V::gatherPair(f.pIn, V::andnot(out, V::add(idx, V::setI(f.dwInStride))), &p[2], &p[3]);
            const I lowBytes = V::setI(0x00FF00FFu);
            const I ww[4] = {V::template spread16<0>(wts), V::template spread16<1>(wts),
                             V::template spread16<2>(wts), V::template spread16<3>(wts)};
            I rb = V::setI(0), g = V::setI(0);
            for (int k = 0; k < 4; ++k) {
                rb = V::add(rb, V::mul16(V::and_(p[k], lowBytes), ww[k]));
                g = V::add(g, V::mul16(V::and_(V::template srli<8>(p[k]), lowBytes), ww[k]));
            }
            const I px = V::or_(V::and_(V::template srli<7>(rb), lowBytes),
                                V::and_(V::template slli<1>(g), V::setI(0xFF00u)));
            return keepByte3(old, px, out);
        }
    }

    template <bool BILINEAR>
    static void rowRgb32(const TFisheyeFrame& f, const TFisheyeMapEntry* e, uint32_t y, uint32_t i0,
                         uint32_t i1) {
        if constexpr (N > 1) {
            if (!f.bInGather)
                return TKernelBody<VScalar>::template rowRgb32<BILINEAR>(f, e, y, i0, i1);
        }
        uint8_t* o = f.pOut + ptrdiff_t(y) * f.iOutRow;
        uint32_t i = i0;
        if (f.iOutStep > 0) {
            for (; i + N <= i1; i += N) {
                uint8_t* d = o + 4 * ptrdiff_t(i);
                prefetchAhead<BILINEAR>(f, e, i, i1);
                V::storePix(d, rgb32Block<BILINEAR>(f, e + i, V::loadPix(d)));
            }
        } else {
            // Pixels i .. i+N-1 lie at o - 4i down to o - 4(i+N-1).
            for (; i + N <= i1; i += N) {
                uint8_t* d = o - 4 * ptrdiff_t(i + N - 1);
                prefetchAhead<BILINEAR>(f, e, i, i1);
                V::storePix(d,
                            V::reverse(rgb32Block<BILINEAR>(f, e + i, V::reverse(V::loadPix(d)))));
            }
        }
        for (; i < i1; ++i) {
            uint8_t* d = o + f.iOutStep * ptrdiff_t(i);
            VScalar::storePix(d, TKernelBody<VScalar>::template rgb32Block<BILINEAR>(
                                     f, e + i, VScalar::loadPix(d)));
        }
    }

    // ---- Table-driven rows on 4:2:2 pixels (4) ------------------------------------------

    // Each lane is one output pair (pixels i, i+1 at an even index) written as one 32-bit
    // word: Y of both and the chroma of the even one, or Y 0 and chroma 128 outside. The
    // word starts at the even pixel's Y when the output chroma follows it (oc = +1) and one
    // byte before it when it precedes it (oc = -1); other placements go pixel by pixel.
    // A source pair is read as one word from its first byte: Y0 U Y1 V for YUY2 input
    // (P = +1), U Y0 V Y1 for UYVY (P = -1).
    struct TPixels {
        I out, x, off;  // outside mask, source x, byte offset of the pixel's Y from pIn
    };
    static inline TPixels pixels(const TFisheyeFrame& f, I pos) {
        TPixels p;
        p.x = V::and_(pos, V::setI(0xFFFF));
        p.out = V::eq(p.x, V::setI(kMapOutside));
        const I idx = V::add(V::mul32(V::template srli<16>(pos), V::setI(f.dwInStride)), p.x);
        p.off = V::andnot(p.out, V::add(idx, idx));
        return p;
    }
    template <int P>
    static inline I pairWord(const TFisheyeFrame& f, const TPixels& p) {
        // Back to the pair's first pixel when x is odd, then to its first byte.
        const I odd = V::and_(p.x, V::setI(1));
        const I start = V::sub(p.off, V::add(odd, odd));
        return V::gatherAt(f.pIn,
                           V::andnot(p.out, V::add(start, V::setI(P > 0 ? 0 : uint32_t(-1)))));
    }
    // Y of the pixel from its pair's word.
    template <int P>
    static inline I pairY(const TPixels& p, I w) {
        constexpr int k0 = P > 0 ? 0 : 8;
        const I odd = V::eq(V::and_(p.x, V::setI(1)), V::setI(1));
        return V::and_(V::select(odd, V::template srli<k0 + 16>(w), V::template srli<k0>(w)),
                       V::setI(0xFF));
    }
    // Weighted Y of the four samples: the word at the pixel's Y holds it and its right
    // neighbour's Y in bytes 0 and 2, so both are weighted in one 16-bit product each.
    static inline I bilinearY(const TFisheyeFrame& f, const TPixels& p, I wts) {
        const I lowBytes = V::setI(0x00FF00FFu);
        const I top = V::and_(V::gatherAt(f.pIn, p.off), lowBytes);
        const I bot =
            V::and_(V::gatherAt(f.pIn, V::andnot(p.out, V::add(p.off, V::setI(uint32_t(f.iInRow))))), lowBytes);
        const I wt = V::or_(V::and_(wts, V::setI(0xFF)),
                            V::and_(V::template slli<8>(wts), V::setI(0xFF0000u)));
        const I wb = V::or_(V::and_(V::template srli<16>(wts), V::setI(0xFF)),
                            V::and_(V::template srli<8>(wts), V::setI(0xFF0000u)));
        const I sum = V::add(V::mul16(top, wt), V::mul16(bot, wb));
        const I y = V::add(V::and_(sum, V::setI(0xFFFF)), V::template srli<16>(sum));
        return V::template srli<7>(y);
    }

    template <int P, bool BILINEAR, int OC>
    static uint32_t yuvPairs(const TFisheyeFrame& f, const TFisheyeMapEntry* e, uint8_t* o,
                             uint32_t i, uint32_t i1) {
        constexpr int kU = P > 0 ? 8 : 0;  // bit position of U in a source pair's word
        for (; i + 2 * N <= i1; i += 2 * N) {
            prefetchAhead<BILINEAR>(f, e, i, i1);
            I a, wa, b, wb, pe, po, we, wo;
            V::loadEntries(e + i, &a, &wa);
            V::loadEntries(e + i + N, &b, &wb);
            V::evenOdd(a, b, &pe, &po);
            V::evenOdd(wa, wb, &we, &wo);
            const TPixels ev = pixels(f, pe), od = pixels(f, po);
            const I pair = pairWord<P>(f, ev);
            I ye, yo;
            if constexpr (BILINEAR) {
                ye = bilinearY(f, ev, we);
                yo = bilinearY(f, od, wo);
            } else {
                ye = pairY<P>(ev, pair);
                yo = pairY<P>(od, pairWord<P>(f, od));
            }
            ye = V::andnot(ev.out, ye);
            yo = V::andnot(od.out, yo);
            const I grey = V::setI(128);
            const I u = V::select(ev.out, grey, V::and_(V::template srli<kU>(pair), V::setI(0xFF)));
            const I v =
                V::select(ev.out, grey, V::and_(V::template srli<kU + 16>(pair), V::setI(0xFF)));
            I word;
            if constexpr (OC > 0) {
                word = V::or_(V::or_(ye, V::template slli<8>(u)),
                              V::or_(V::template slli<16>(yo), V::template slli<24>(v)));
            } else {
                word = V::or_(V::or_(u, V::template slli<8>(ye)),
                              V::or_(V::template slli<16>(v), V::template slli<24>(yo)));
            }
            V::storePix(o + 2 * ptrdiff_t(i) + (OC > 0 ? 0 : -1), word);
        }
        return i;
    }

    template <int P, bool BILINEAR>
    static void rowYuv(const TFisheyeFrame& f, const TFisheyeMapEntry* e, uint32_t y, uint32_t i0,
                       uint32_t i1) {
        uint32_t i = i0;
        if constexpr (N > 1) {
            const int32_t oc = outChroma(f, y);
            if (f.bInGather && f.iOutStep == 2) {
                uint8_t* o = f.pOut + ptrdiff_t(y) * f.iOutRow;
                if (oc == 1)
                    i = yuvPairs<P, BILINEAR, 1>(f, e, o, i, i1);
                else if (oc == -1)
                    i = yuvPairs<P, BILINEAR, -1>(f, e, o, i, i1);
            }
        }
        rowsYuvFrom<P, BILINEAR>(f, e, y, i, i1);
    }
};

// ---- Per-pixel rows for the layouts without a vector form ------------------------------

// RGB nearest: three bytes copied; the fourth byte of 32-bit output is left as it is.
template <int IN, int OUT>
void rowsRgbNearest(const TFisheyeFrame& f, const TFisheyeMapEntry* e, uint32_t y, uint32_t i0,
                    uint32_t i1) {
    uint8_t* o = f.pOut + ptrdiff_t(y) * f.iOutRow + f.iOutStep * ptrdiff_t(i0);
    for (uint32_t i = i0; i < i1; ++i, o += f.iOutStep) {
        const uint32_t x = e[i].wSrcX;
        if (x == kMapOutside) {
            o[0] = o[1] = o[2] = 0;
            continue;
        }
        const uint8_t* s = f.pIn + ptrdiff_t(e[i].wSrcY) * f.iInRow + ptrdiff_t(x) * IN;
        o[0] = s[0];
        o[1] = s[1];
        o[2] = s[2];
    }
}

// RGB bilinear: each of the three bytes is the weighted sum of four samples >> 7.
template <int IN>
void rowsRgbBilinear(const TFisheyeFrame& f, const TFisheyeMapEntry* e, uint32_t y, uint32_t i0,
                     uint32_t i1) {
    const ptrdiff_t r = IN, b = f.iInRow;
    uint8_t* o = f.pOut + ptrdiff_t(y) * f.iOutRow + f.iOutStep * ptrdiff_t(i0);
    for (uint32_t i = i0; i < i1; ++i, o += f.iOutStep) {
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

// 4:2:2: Y per pixel, chroma of the pair from the even-index pixel.
template <int P, bool BILINEAR>
void rowsYuvFrom(const TFisheyeFrame& f, const TFisheyeMapEntry* e, uint32_t y, uint32_t i0,
                 uint32_t i1) {
    const ptrdiff_t r = 2, b = f.iInRow;
    uint8_t* o = f.pOut + ptrdiff_t(y) * f.iOutRow + f.iOutStep * ptrdiff_t(i0);
    const int32_t oc = outChroma(f, y);
    for (uint32_t i = i0; i < i1; ++i, o += f.iOutStep) {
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
                            s[r + b] * e[i].byW11) >>
                           7);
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

template <class V>
const TFisheyeKernels* makeKernels() {
    using B = TKernelBody<V>;
    static const TFisheyeKernels k = {
        B::mapRow,
        {B::template mapEntriesFrom<false>, B::template mapEntriesFrom<true>},
        {rowsRgbNearest<3, 3>, rowsRgbNearest<3, 4>, rowsRgbNearest<4, 3>,
         B::template rowRgb32<false>, rowsRgbBilinear<3>, rowsRgbBilinear<3>, rowsRgbBilinear<4>,
         B::template rowRgb32<true>, B::template rowYuv<-1, false>, B::template rowYuv<1, false>,
         B::template rowYuv<-1, true>, B::template rowYuv<1, true>}};
    return &k;
}

}  // namespace

#endif
