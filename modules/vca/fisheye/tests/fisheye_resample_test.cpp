// Resampling: the pixel writers' arithmetic on tiny fixtures, the bilinear weights, the
// progressive filling of the mapping table, the row kernels against the writers, and the
// multithreaded table-driven path against one thread.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "fisheye.h"
#include "fisheye_geometry.h"
#include "fisheye_info.h"
#include "fisheye_kernels.h"
#include "fisheye_pool.h"
#include "fisheye_resample.h"
#include "fisheye_softpath.h"
#include "fisheye_test_util.h"

using fisheye_test::describe;
using fisheye_test::THandle;

namespace {

TEST(Writers, RgbArithmetic) {
    const TFisheyeWriters p = Fisheye_SelectWriters(pfRGB32);
    // 2x2 source of 4-byte pixels: s00, s10 / s01, s11.
    const uint8_t src[16] = {10, 20, 30, 40, 50, 60, 70, 80, 90, 100, 110, 120, 130, 140, 150, 160};
    struct Case {
        uint8_t w[4];
        uint8_t b0, b1, b2;
    };
    const Case cases[] = {
        {{128, 0, 0, 0}, 10, 20, 30},     // all weight on the top-left sample
        {{64, 64, 0, 0}, 30, 40, 50},     // half way to the right
        {{32, 32, 32, 32}, 70, 80, 90},   // the centre
        {{126, 0, 0, 0}, 9, 19, 29},      // fx = fy = 1: weights sum to 126, slightly darker
        {{0, 0, 0, 128}, 130, 140, 150},  // bottom-right
    };
    for (const Case& c : cases) {
        uint8_t out[4] = {1, 2, 3, 0xEE};
        p.pfnBilinearPixel(out, 0, 0, src, 0, 1, 4, 8, c.w);
        EXPECT_EQ(out[0], c.b0);
        EXPECT_EQ(out[1], c.b1);
        EXPECT_EQ(out[2], c.b2);
        EXPECT_EQ(out[3], 0xEE) << "the fourth byte is never written";
    }
    uint8_t out[4] = {1, 2, 3, 0xEE};
    p.pfnNearestPixel(out, 0, 0, src + 4, 1, 1);
    EXPECT_EQ(out[0], 50);
    EXPECT_EQ(out[2], 70);
    EXPECT_EQ(out[3], 0xEE);
    p.pfnFillPixel(out, 0, 0);
    EXPECT_EQ(out[0] | out[1] | out[2], 0);
    EXPECT_EQ(out[3], 0xEE);
}

TEST(Writers, PackedChromaComesFromTheSourcePair) {
    // One YUY2 row of four pixels: Y0 U0 Y1 V0 | Y2 U1 Y3 V1.
    const uint8_t yuy2[8] = {11, 100, 12, 200, 13, 101, 14, 201};
    const uint8_t uyvy[8] = {100, 11, 200, 12, 101, 13, 201, 14};
    struct Case {
        uint32_t pf;
        const uint8_t* row;
        uint32_t sx;
        uint8_t y, u, v;
    };
    const Case cases[] = {{pfYUY2, yuy2, 0, 11, 100, 200}, {pfYUY2, yuy2, 1, 12, 100, 200},
                          {pfYUY2, yuy2, 2, 13, 101, 201}, {pfYUY2, yuy2, 3, 14, 101, 201},
                          {pfUYVY, uyvy, 1, 12, 100, 200}, {pfUYVY, uyvy, 2, 13, 101, 201}};
    for (const Case& c : cases) {
        const TFisheyeWriters p = Fisheye_SelectWriters(c.pf);
        const int32_t pos = c.pf == pfYUY2 ? 1 : -1;
        const uint8_t* s = c.row + (c.pf == pfYUY2 ? 0 : 1) + 2 * c.sx;
        uint8_t out[6] = {0, 0, 0, 0, 0, 0};
        uint8_t* o = out + (c.pf == pfYUY2 ? 0 : 1);
        p.pfnNearestPixel(o, 0, pos, s, c.sx, pos);
        EXPECT_EQ(o[0], c.y) << c.pf << " sx " << c.sx;
        EXPECT_EQ(o[pos], c.u) << c.pf << " sx " << c.sx;
        EXPECT_EQ(o[pos + 2], c.v) << c.pf << " sx " << c.sx;
        // An odd output index writes only its luma.
        uint8_t odd[6] = {9, 9, 9, 9, 9, 9};
        uint8_t* oo = odd + (c.pf == pfYUY2 ? 0 : 1);
        p.pfnNearestPixel(oo, 1, pos, s, c.sx, pos);
        EXPECT_EQ(oo[0], c.y);
        EXPECT_EQ(oo[pos], 9);
        EXPECT_EQ(oo[pos + 2], 9);
    }
    // Bilinear luma over four samples, chroma copied from the top-left sample's pair.
    const TFisheyeWriters p = Fisheye_SelectWriters(pfYUY2);
    const uint8_t two[16] = {10, 100, 20, 200, 0, 0, 0, 0, 30, 1, 40, 2, 0, 0, 0, 0};
    const uint8_t w[4] = {32, 32, 32, 32};
    uint8_t out[4] = {};
    p.pfnBilinearPixel(out, 0, 1, two, 0, 1, 2, 8, w);
    EXPECT_EQ(out[0], 25);
    EXPECT_EQ(out[1], 100);
    EXPECT_EQ(out[3], 200);
    // Outside: luma 0, neutral chroma from the even pixel only.
    uint8_t fill[4] = {7, 7, 7, 7};
    p.pfnFillPixel(fill, 0, 1);
    p.pfnFillPixel(fill + 2, 1, 1);
    EXPECT_EQ(fill[0], 0);
    EXPECT_EQ(fill[1], 128);
    EXPECT_EQ(fill[2], 0);
    EXPECT_EQ(fill[3], 128);
}

TEST(Weights, FromSevenBitFractions) {
    struct Case {
        float sx, sy;
        uint16_t x, y;
        uint8_t w00, w10, w01, w11;
    };
    const Case cases[] = {{5.0f, 7.0f, 5, 7, 128, 0, 0, 0},
                          {5.5f, 7.0f, 5, 7, 64, 64, 0, 0},
                          {5.0078125f, 7.0078125f, 5, 7, 126, 0, 0, 0},  // fx = fy = 1
                          {2.25f, 3.75f, 2, 3, 24, 8, 72, 24},
                          {0.999f, 0.999f, 0, 0, 0, 0, 0, 126}};
    for (const Case& c : cases) {
        const TFisheyeMapEntry e = Fisheye_BilinearEntry(c.sx, c.sy);
        EXPECT_EQ(e.wSrcX, c.x);
        EXPECT_EQ(e.wSrcY, c.y);
        EXPECT_EQ(e.byW00, c.w00) << c.sx << "," << c.sy;
        EXPECT_EQ(e.byW10, c.w10) << c.sx << "," << c.sy;
        EXPECT_EQ(e.byW01, c.w01) << c.sx << "," << c.sy;
        EXPECT_EQ(e.byW11, c.w11) << c.sx << "," << c.sy;
    }
}

TFisheyeInfo* live(FISHEYE_HANDLE h) { return static_cast<TFisheyeInfo*>(h); }
TFisheyeSoftPath* softPath(FISHEYE_HANDLE h) { return static_cast<TFisheyeSoftPath*>(live(h)->pSoftPath); }

bool rowStored(const TFisheyeSoftPath* L, uint32_t y, uint32_t W) {
    const uint8_t* b = reinterpret_cast<const uint8_t*>(L->ptMap + size_t(y) * W);
    for (size_t i = 0; i < size_t(W) * sizeof(TFisheyeMapEntry); ++i)
        if (b[i] != 0xEE) return true;
    return false;
}

TEST(MappingTable, FillsProgressivelyAndKeepsAZeroMaskCall) {
    THandle t;
    ASSERT_EQ(t.setup(pfRGB32, 800, 800, 640, 480), 0);
    t.fillInput();
    TFisheyeSoftPath* L = softPath(t.h);
    TFisheyeSoftPath* S = L;
    std::memset(L->ptMap, 0xEE, size_t(640) * 480 * sizeof(TFisheyeMapEntry));

    ASSERT_EQ(Fisheye_OneFrame(t.h), 0);
    EXPECT_EQ(S->dwMapRows, 256u);
    EXPECT_TRUE(rowStored(L, 0, 640));
    EXPECT_TRUE(rowStored(L, 256, 640)) << "row 256 is stored in the first frame too";
    EXPECT_FALSE(rowStored(L, 257, 640));
    const std::vector<uint8_t> first = t.output();

    ASSERT_EQ(Fisheye_OneFrame(t.h), 0);
    EXPECT_EQ(S->dwMapRows, 480u);
    EXPECT_TRUE(rowStored(L, 479, 640));

    // A zero mask only takes bLimitView: the snapshot stays valid and the table complete.
    t.opt.iTilt = 40;
    ASSERT_EQ(t.set(0), 0);
    EXPECT_EQ(live(t.h)->bSnapshotValid, 1u);
    // Poison the table's last row: a table-driven frame must show it.
    for (uint32_t i = 0; i < 640; ++i) L->ptMap[size_t(479) * 640 + i].wSrcX = kMapOutside;
    ASSERT_EQ(Fisheye_OneFrame(t.h), 0);
    EXPECT_EQ(S->dwMapRows, 480u);
    const std::vector<uint8_t> third = t.output();
    EXPECT_TRUE(std::equal(first.begin(), first.begin() + 479 * 640 * 4, third.begin()));
    for (uint32_t i = 0; i < 640; ++i) ASSERT_EQ(third[(size_t(479) * 640 + i) * 4], 0);

    // A view change dirties the table: the next frame maps again from row 0.
    ASSERT_EQ(t.set(fofTilt), 0);
    EXPECT_EQ(live(t.h)->bSnapshotValid, 0u);
    ASSERT_EQ(Fisheye_OneFrame(t.h), 0);
    EXPECT_EQ(S->dwMapRows, 256u);
}

TEST(MappingTable, NeverUsedForAnotherInputSize) {
    // A complete table reaching a frame whose input (and so its source limits) changed
    // without a geometry change is rebuilt, not used: its entries would address pixels of
    // the old, larger input.
    THandle t;
    ASSERT_EQ(t.setup(pfRGB32, 400, 400, 64, 48), 0);
    t.fillInput();
    for (int i = 0; i < 2; ++i) ASSERT_EQ(Fisheye_OneFrame(t.h), 0);
    TFisheyeSoftPath* S = softPath(t.h);
    ASSERT_EQ(S->dwMapRows, 48u);
    TFisheyeView v = live(t.h)->tSnapshot;
    v.tInFormat.dwWidth = v.tInFormat.dwHeight = v.tInFormat.dwStride = 100;
    Fisheye_UpdateSourceLimits(&v);
    Fisheye_SoftRender(S, &v);
    EXPECT_EQ(S->dwMapRows, 48u) << "refilled in one frame for 48 rows";
    EXPECT_EQ(S->dwMapSrcLimitX, 100u);
    for (uint32_t i = 0; i < 64u * 48u; ++i) {
        if (S->ptMap[i].wSrcX != kMapOutside) {
            ASSERT_LT(S->ptMap[i].wSrcX, 100);
        }
    }
}

TEST(MappingTable, FormatChangesRebuild) {
    // Each change re-renders exactly as a handle set up fresh with the final options.
    struct Step {
        uint32_t flags;
        void (*apply)(TFisheyeOptions&);
    };
    const Step steps[] = {
        {fofInterpolation, [](TFisheyeOptions& o) { o.dwInterpolation = fimBilinear; }},
        {fofOutFormat, [](TFisheyeOptions& o) { o.tOutFormat = describe(pfRGB32, 50, 40); }},
        {fofInFormat, [](TFisheyeOptions& o) { o.tInFormat = describe(pfRGB32, 180, 150); }},
        {fofInFormat | fofOutFormat,
         [](TFisheyeOptions& o) {
             o.tInFormat = describe(pfRGB24, 180, 150);
             o.tOutFormat = describe(pfRGB24, 50, 40);
         }},
        {fofCenter, [](TFisheyeOptions& o) { o.iCenterX = 80; }},
        {fofInterpolation, [](TFisheyeOptions& o) { o.dwInterpolation = fimNearest; }},
    };
    THandle a;
    ASSERT_EQ(a.setup(pfRGB32, 240, 200, 64, 48), 0);
    a.fillInput();
    for (int i = 0; i < 3; ++i) Fisheye_OneFrame(a.h);
    for (const Step& s : steps) {
        s.apply(a.opt);
        ASSERT_EQ(a.set(s.flags), 0);
        a.fillInput();
        for (int i = 0; i < 3; ++i) ASSERT_EQ(Fisheye_OneFrame(a.h), 0);
        THandle b;
        b.opt = a.opt;
        ASSERT_EQ(b.set(fofInFormat | fofOutFormat | fofCenter | fofRadius | fofZoom | fofInterpolation), 0);
        b.fillInput();
        ASSERT_EQ(Fisheye_OneFrame(b.h), 0);
        EXPECT_EQ(a.output(), b.output()) << "after flags " << s.flags;
    }
}

// Renders a number of frames (the third is table-driven) and returns the output.
std::vector<uint8_t> render(uint32_t pf, uint32_t interp, uint32_t upside, int32_t tilt, int32_t pan,
                            int32_t rotate, uint32_t outW, uint32_t outH, uint32_t outStride,
                            int frames = 3) {
    THandle t;
    t.opt.tInFormat = describe(pf, 301, 257);
    t.opt.tOutFormat = describe(pf, outW, outH, outStride);
    t.opt.iCenterX = 150;
    t.opt.iCenterY = 128;
    t.opt.dwRadius = 140;
    t.opt.dwZoom = 90;
    t.opt.dwInterpolation = interp;
    t.opt.bUpsideDown = upside;
    t.opt.iTilt = tilt;
    t.opt.iPan = pan;
    t.opt.iRotate = rotate;
    t.set(fofInFormat | fofOutFormat | fofCenter | fofRadius | fofZoom | fofInterpolation | fofUpsideDown |
          fofTilt | fofPan | fofRotate);
    t.fillInput();
    for (int i = 0; i < frames; ++i) Fisheye_OneFrame(t.h);
    return t.output();
}

struct TView {
    int32_t tilt, pan, rotate;
    uint32_t w, h, stride;
};
const TView kViews[] = {{0, 0, 0, 64, 48, 0}, {35, -20, 60, 81, 37, 90}, {-70, 50, 200, 40, 300, 0},
                        {89, 0, 45, 33, 17, 34}, {10, 30, 100, 45, 20, 47},
                        // wider than a filling frame's run: a row mapped and drawn in parts
                        {20, -10, 30, 1100, 3, 1103}};
const uint32_t kFormats[] = {pfRGB32, pfRGB24, pfYUY2, pfUYVY};

TEST(RowKernels, EverySetMatchesTheWriters) {
    // Each kernel set the processor has, against the writers fed by the scalar set: the
    // first frame maps every pixel, the third is drawn from the complete table.
    for (TFisheyeIsa isa : {TFisheyeIsa::Scalar, TFisheyeIsa::Sse2, TFisheyeIsa::Avx2}) {
        if (!Fisheye_KernelsFor(isa)) continue;
        for (int frames : {1, 3})
        for (uint32_t pf : kFormats)
            for (uint32_t interp : {0u, 1u, 2u, 5u})
                for (uint32_t upside : {0u, 1u})
                    for (const TView& v : kViews) {
                        ASSERT_TRUE(Fisheye_ForceIsa(TFisheyeIsa::Scalar));
                        Fisheye_UseRowKernels(false);
                        const auto ref =
                            render(pf, interp, upside, v.tilt, v.pan, v.rotate, v.w, v.h, v.stride, frames);
                        ASSERT_TRUE(Fisheye_ForceIsa(isa));
                        Fisheye_UseRowKernels(true);
                        const auto fast =
                            render(pf, interp, upside, v.tilt, v.pan, v.rotate, v.w, v.h, v.stride, frames);
                        ASSERT_EQ(ref, fast) << "pf " << pf << " interp " << interp << " upside " << upside
                                             << " view " << v.tilt << "/" << v.pan << "/" << v.rotate
                                             << " set " << int(isa) << " frames " << frames;
                    }
    }
    Fisheye_ClearForcedIsa();
}

// Pictures of a few pixels, or none, where a vector row's 4-byte reads of a source pair
// (and of the first byte, for lanes outside the disc) reach the end of the input: every
// set must read only the input's own bytes and draw what the writers draw.
TEST(RowKernels, TinyInputsReadOnlyTheirOwnBytes) {
    struct Size {
        uint32_t w, h;
    };
    const Size kSizes[] = {{102, 0}, {1, 1}, {3, 1}, {1, 3}, {5, 2}, {2, 1}};
    auto draw = [](uint32_t pf, uint32_t interp, Size s) {
        THandle t;
        t.opt.tInFormat = describe(pf, s.w, s.h);
        t.opt.tOutFormat = describe(pf, 193, 3);
        t.opt.iCenterX = int32_t(s.w / 2);
        t.opt.iCenterY = int32_t(s.h / 2);
        t.opt.dwRadius = s.w > s.h ? s.w : s.h;
        t.opt.dwZoom = 100;
        t.opt.dwInterpolation = interp;
        t.set(fofInFormat | fofOutFormat | fofCenter | fofRadius | fofZoom | fofInterpolation);
        t.fillInput();
        for (int i = 0; i < 2; ++i) Fisheye_OneFrame(t.h);
        return t.output();
    };
    for (TFisheyeIsa isa : {TFisheyeIsa::Scalar, TFisheyeIsa::Sse2, TFisheyeIsa::Avx2}) {
        if (!Fisheye_KernelsFor(isa)) continue;
        for (uint32_t pf : kFormats)
            for (uint32_t interp : {0u, 1u})
                for (const Size& s : kSizes) {
                    ASSERT_TRUE(Fisheye_ForceIsa(TFisheyeIsa::Scalar));
                    Fisheye_UseRowKernels(false);
                    const auto ref = draw(pf, interp, s);
                    ASSERT_TRUE(Fisheye_ForceIsa(isa));
                    Fisheye_UseRowKernels(true);
                    EXPECT_EQ(ref, draw(pf, interp, s))
                        << "pf " << pf << " interp " << interp << " input " << s.w << "x" << s.h << " set "
                        << int(isa);
                }
    }
    Fisheye_ClearForcedIsa();
}

// One handle whose frames the rendering thread draws with another kernel set or through the
// writers between frames, and whose formats and method change: each frame redoes its choice
// for what it renders with, and draws the bytes a fresh handle draws (an unknown method
// draws nothing).
TEST(RowKernels, ChoiceFollowsFormatsAndTheRenderingThread) {
    struct Step {
        TFisheyeIsa isa;
        bool rowKernels;
        uint32_t pf, interp;
    };
    const Step steps[] = {
        {TFisheyeIsa::Avx2, true, pfRGB32, fimNearest},   {TFisheyeIsa::Scalar, true, pfRGB32, fimNearest},
        {TFisheyeIsa::Scalar, false, pfRGB32, fimNearest}, {TFisheyeIsa::Sse2, true, pfRGB32, fimBilinear},
        {TFisheyeIsa::Avx2, true, pfYUY2, fimBilinear},    {TFisheyeIsa::Avx2, false, pfYUY2, fimBilinear},
        {TFisheyeIsa::Sse2, true, pfUYVY, fimNearest},     {TFisheyeIsa::Avx2, true, pfRGB24, 5u},
        {TFisheyeIsa::Avx2, true, pfRGB24, fimBilinear},
    };
    auto setFormats = [](THandle& t, uint32_t pf, uint32_t interp) {
        t.opt.tInFormat = describe(pf, 301, 257);
        t.opt.tOutFormat = describe(pf, 70, 41);
        t.opt.iCenterX = 150;
        t.opt.iCenterY = 128;
        t.opt.dwRadius = 140;
        t.opt.dwZoom = 90;
        t.opt.iTilt = 25;
        t.opt.dwInterpolation = interp;
        return t.set(fofInFormat | fofOutFormat | fofCenter | fofRadius | fofZoom | fofTilt |
                     fofInterpolation);
    };
    THandle a;
    for (const Step& s : steps) {
        const TFisheyeIsa isa = Fisheye_KernelsFor(s.isa) ? s.isa : TFisheyeIsa::Scalar;
        ASSERT_EQ(setFormats(a, s.pf, s.interp), 0);
        a.fillInput();
        const auto before = a.output();
        ASSERT_TRUE(Fisheye_ForceIsa(isa));
        Fisheye_UseRowKernels(s.rowKernels);
        for (int i = 0; i < 2; ++i) ASSERT_EQ(Fisheye_OneFrame(a.h), 0);
        const TFisheyeRowKey& k = softPath(a.h)->tRows.tKey;
        EXPECT_EQ(k.pKernels, Fisheye_KernelsFor(isa)) << "pf " << s.pf;
        EXPECT_EQ(k.bRowKernels, s.rowKernels) << "pf " << s.pf;
        EXPECT_EQ(k.pfIn, s.pf);
        EXPECT_EQ(k.dwInterp, s.interp);
        Fisheye_ClearForcedIsa();
        Fisheye_UseRowKernels(true);
        if (s.interp > fimBicubic) {
            EXPECT_EQ(a.output(), before) << "an unknown method writes nothing";
            continue;
        }
        THandle b;
        ASSERT_EQ(setFormats(b, s.pf, s.interp), 0);
        b.fillInput();
        for (int i = 0; i < 2; ++i) ASSERT_EQ(Fisheye_OneFrame(b.h), 0);
        EXPECT_EQ(a.output(), b.output()) << "pf " << s.pf << " interp " << s.interp;
    }
}

TEST(Multithreading, SameBytesAsOneThread) {
    for (uint32_t pf : kFormats)
        for (uint32_t interp : {0u, 1u})
            for (const TView& v : kViews) {
                Fisheye_SetRenderThreads(1);
                const auto one = render(pf, interp, 0, v.tilt, v.pan, v.rotate, v.w, v.h, v.stride);
                for (uint32_t n : {2u, 3u, 7u}) {
                    Fisheye_SetRenderThreads(n);
                    const auto many = render(pf, interp, 0, v.tilt, v.pan, v.rotate, v.w, v.h, v.stride);
                    ASSERT_EQ(one, many) << "pf " << pf << " threads " << n;
                }
            }
    Fisheye_SetRenderThreads(0);
}

TEST(Multithreading, PoolCoversEveryRowOnce) {
    // Slices of any row count over any thread count: each row exactly once.
    struct Ctx {
        std::vector<int> hits;
    };
    for (uint32_t threads : {1u, 2u, 5u, 64u})
        for (uint32_t rows : {1u, 2u, 3u, 17u, 1080u}) {
            Fisheye_SetRenderThreads(threads);
            Ctx c;
            c.hits.assign(rows, 0);
            Fisheye_ParallelRows(rows, [](void* p, uint32_t a, uint32_t b) {
                for (uint32_t y = a; y < b; ++y) static_cast<Ctx*>(p)->hits[y]++;
            }, &c);
            for (uint32_t y = 0; y < rows; ++y) ASSERT_EQ(c.hits[y], 1) << threads << " " << rows << " " << y;
        }
    Fisheye_SetRenderThreads(0);
}

}  // namespace
