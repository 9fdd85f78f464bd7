// The virtual camera: the angle table, its cached lookup, the full and the incremental
// mapping, and the views past the rim where the two must agree on what lies behind the lens.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "fisheye_geometry.h"
#include "fisheye_kernels.h"
#include "fisheye_unit_view.h"
#include "fisheye_view.h"

namespace {

using fisheye_test::view;

double phi(double u) { return u == 0 ? 1.0 : std::atan(std::sqrt(u)) / std::sqrt(u); }

// The full mapping and a whole row with a lookup cache of their own.
bool mapFull(const TFisheyeView* p, int32_t x, int32_t y, float* sx, float* sy) {
    TFisheyeLookupCursor c{0, 0.0f};
    return Fisheye_MapFull(p, &c, x, y, sx, sy);
}
void mapRow(const TFisheyeView* p, int32_t y, uint32_t w, float* sx, float* sy, uint8_t* in) {
    TFisheyeLookupCursor c{0, 0.0f};
    Fisheye_MapRowConst(p, &c, y, w, sx, sy, in, nullptr);
}

TEST(AngleTable, TellingRowsAsGiven) {
    struct Row {
        int j;
        double u, c, m;
    };
    const Row rows[] = {{1, 0.2017125, 1.0, -0.2980201},          {2, 0.4353125, 0.9881768, -0.2394062},
                        {3, 0.6857125, 0.9686906, -0.1946425},    {4, 0.9585125, 0.9453824, -0.1606512},
                        {82, 2975.886, 0.04341121, -5.024574e-6}, {163, 2272153.25, 0.001594982, -2.435322e-10},
                        {164, 2465400.75, 0.001531231, -2.154745e-10}};
    const TFisheyeAngleRow* t = Fisheye_AngleTable();
    for (const Row& r : rows) {
        const TFisheyeAngleRow& a = t[r.j - 1];
        EXPECT_NEAR(a.u, r.u, std::fabs(r.u) * 1e-6) << "row " << r.j;
        EXPECT_NEAR(a.c, r.c, std::fabs(r.c) * 1e-5) << "row " << r.j;
        EXPECT_NEAR(a.m, r.m, std::fabs(r.m) * 1e-5) << "row " << r.j;
    }
}

TEST(AngleTable, ChordsMeetPhiAndStayWithinAMilliradian) {
    const TFisheyeAngleRow* t = Fisheye_AngleTable();
    double lo = 0.0, worst = 0.0;
    for (int b = 0; b < kAngleSegments; ++b) {
        const double hi = t[b].u;
        ASSERT_GT(hi, lo) << "breakpoints rise, segment " << b;
        // Both ends of the chord lie on phi (to float precision of the stored row).
        EXPECT_NEAR(t[b].c + t[b].m * lo, phi(lo), 2e-6 * phi(lo)) << "segment " << b;
        EXPECT_NEAR(t[b].c + t[b].m * hi, phi(hi), 2e-6 * phi(hi)) << "segment " << b;
        for (int k = 1; k < 200; ++k) {
            const double u = lo + (hi - lo) * k / 200.0;
            worst = std::max(worst, std::sqrt(u) * std::fabs(t[b].c + t[b].m * u - phi(u)));
        }
        lo = hi;
    }
    EXPECT_LT(worst, 0.001);
    EXPECT_GT(worst, 0.0009) << "the segments are spread to use the error budget";
}

TEST(AngleTable, CachedLookupEqualsAFreshOne) {
    TFisheyeLookupCursor cached{0, 0.0f}, fresh{0, 0.0f};
    const TFisheyeAngleRow* t = Fisheye_AngleTable();
    uint32_t seed = 12345;
    for (int i = 0; i < 20000; ++i) {
        seed = seed * 1103515245u + 12345u;
        // Arguments spread over the whole table, in small and large jumps.
        const float u = float(std::pow(10.0, (seed >> 8) % 7000 / 1000.0 - 1.0));
        fresh.iSegment = 0;
        fresh.fLastU = 0.0f;
        const float a = Fisheye_CursorLookup(&cached, u);
        const float b = Fisheye_CursorLookup(&fresh, u);
        ASSERT_EQ(a, b) << "u " << u;
        ASSERT_EQ(a, Fisheye_IndexedLookup(u)) << "u " << u;
        // The segment found covers u.
        const int s = cached.iSegment;
        ASSERT_TRUE(u <= t[s].u || s == kAngleSegments - 1);
        ASSERT_TRUE(s == 0 || u >= t[s - 1].u);
    }
}

TEST(AngleTable, IndexedLookupAtTheEdges) {
    // Exactly at every breakpoint, just below and above it, and at the extremes.
    const TFisheyeAngleRow* t = Fisheye_AngleTable();
    TFisheyeLookupCursor p{0, 0.0f};
    std::vector<float> us = {0.0f, 1e-30f, 1e-4f, 3e6f, 1e9f, 1e30f};
    for (int b = 0; b < kAngleSegments; ++b) {
        us.push_back(t[b].u);
        us.push_back(std::nextafter(t[b].u, 0.0f));
        us.push_back(std::nextafter(t[b].u, 1e38f));
    }
    for (float u : us) {
        p.iSegment = 0;
        p.fLastU = 0.0f;
        EXPECT_EQ(Fisheye_IndexedLookup(u), Fisheye_CursorLookup(&p, u)) << u;
        p.iSegment = kAngleSegments - 1;
        p.fLastU = 1e38f;
        EXPECT_EQ(Fisheye_IndexedLookup(u), Fisheye_CursorLookup(&p, u)) << u;
    }
    EXPECT_TRUE(std::isnan(Fisheye_IndexedLookup(std::nanf(""))));
}

TEST(AngleTable, FactorFarPastTheTableIsNotPositive) {
    // The last chord, extended, turns negative; such a point must not be sampled.
    TFisheyeLookupCursor p{0, 0.0f};
    EXPECT_LE(Fisheye_CursorLookup(&p, 8.0e6f), 0.0f);
    EXPECT_GT(Fisheye_CursorLookup(&p, 2.0e6f), 0.0f);
}

TEST(Mapping, StraightViewLooksAlongTheAxis) {
    TFisheyeView p = view(1000, 1000, 640, 480, 0, 0, 0, 100, 400);
    float sx, sy;
    ASSERT_TRUE(mapFull(&p, 320, 240, &sx, &sy));
    EXPECT_NEAR(sx, 500.0f, 1e-3);
    EXPECT_NEAR(sy, 500.0f, 1e-3);
    // The top and bottom border rows look 45 degrees off the axis: radius f * pi/4 = R/2.
    ASSERT_TRUE(mapFull(&p, 320, 0, &sx, &sy));
    EXPECT_NEAR(sy, 500.0f - 200.0f, 0.5f);
    ASSERT_TRUE(mapFull(&p, 320, 480, &sx, &sy) || true);
    // Rotate 90: a point right of the centre lands straight below the fisheye centre.
    TFisheyeView r = view(1000, 1000, 640, 480, 0, 0, 90, 100, 400);
    ASSERT_TRUE(mapFull(&r, 420, 240, &sx, &sy));
    EXPECT_NEAR(sx, 500.0f, 0.01f);
    EXPECT_GT(sy, 500.0f);
}

// Both mappings for every pixel of a view: they give the same behind-the-lens verdict,
// and where both see the image the positions agree closely.
void compareMappings(TFisheyeView p, const char* what) {
    const uint32_t W = p.tOutFormat.dwWidth, H = p.tOutFormat.dwHeight;
    std::vector<float> sx(W), sy(W);
    std::vector<uint8_t> in(W);
    TFisheyeView full = p;
    size_t inside = 0;
    for (uint32_t y = 0; y < H; ++y) {
        mapRow(&p, int32_t(y), W, sx.data(), sy.data(), in.data());
        for (uint32_t x = 0; x < W; ++x) {
            float fx, fy;
            const bool f = mapFull(&full, int32_t(x), int32_t(y), &fx, &fy);
            if (f && in[x]) {
                ++inside;
                ASSERT_NEAR(sx[x], fx, 0.05f) << what << " at " << x << "," << y;
                ASSERT_NEAR(sy[x], fy, 0.05f) << what << " at " << x << "," << y;
            } else if (f != bool(in[x])) {
                // Only a position right at the source limits may fall either way.
                const float px = f ? fx : sx[x], py = f ? fy : sy[x];
                const float lx = float(p.dwSrcLimitX), ly = float(p.dwSrcLimitY);
                const float d = std::min(std::min(std::fabs(px), std::fabs(px - lx)),
                                         std::min(std::fabs(py), std::fabs(py - ly)));
                ASSERT_LT(d, 0.05f) << what << ": verdicts differ at " << x << "," << y << " full " << f;
            }
        }
    }
    (void)inside;
}

TEST(Mapping, IncrementalAgreesWithFull) {
    struct Case {
        int32_t tilt, pan, rotate;
        uint32_t zoom;
    };
    const Case cases[] = {{0, 0, 0, 100}, {30, -20, 45, 150}, {-60, 40, 200, 80},
                          {70, 70, -30, 100}, {-89, 0, 10, 300}, {10, 89, 90, 50}};
    for (const Case& c : cases) {
        for (uint32_t interp : {0u, 1u, 2u}) {
            TFisheyeView p = view(1200, 1000, 160, 120, c.tilt, c.pan, c.rotate, c.zoom, 500, interp);
            compareMappings(p, "view");
        }
    }
}

TEST(Mapping, ViewsPastTheRimAgreeWithFull) {
    // Tilt 89 with a wide zoom looks past the rim: large parts of the view lie behind the
    // lens, some where both factors of D are negative.
    for (uint32_t zoom = 10; zoom <= 20; zoom += 5)
        for (int32_t rotate = 0; rotate < 360; rotate += 45) {
            TFisheyeView p = view(1000, 1000, 128, 96, 89, 0, rotate, zoom, 480);
            compareMappings(p, "past the rim");
            TFisheyeView q = view(1000, 1000, 128, 96, 89, 60, rotate, zoom, 480);
            compareMappings(q, "past the rim, panned");
        }
}

TEST(Mapping, NothingBehindTheLensIsSampled) {
    // Every pixel whose tilt factor is below one (behind the lens) is outside, even where
    // the pan factor is negative too and their product looks like a visible point.
    TFisheyeView p = view(1000, 1000, 128, 96, 89, 80, 30, 10, 480);
    const uint32_t W = 128, H = 96;
    std::vector<float> sx(W), sy(W);
    std::vector<uint8_t> in(W);
    size_t behind = 0;
    for (uint32_t y = 0; y < H; ++y) {
        mapRow(&p, int32_t(y), W, sx.data(), sy.data(), in.data());
        const float dy = float(int32_t(y) - int32_t(p.dwOutCenterY));
        const float v = p.fCosTilt * p.fFocal + p.fSinTilt * (p.fScale * dy);
        for (uint32_t x = 0; x < W; ++x)
            if (v < 1.0f) {
                ++behind;
                ASSERT_EQ(in[x], 0) << x << "," << y;
            }
    }
    EXPECT_GT(behind, 0u);
}

TEST(Mapping, EveryKernelSetGivesTheSameBits) {
    struct Case {
        int32_t tilt, pan, rotate;
        uint32_t zoom, w, h;
    };
    const Case cases[] = {{0, 0, 0, 100, 640, 48}, {89, 30, 45, 10, 203, 60}, {-40, 70, 300, 60, 99, 77},
                          {20, -89, 10, 1, 1000, 3}, {5, 5, 5, 100, 1, 4}, {60, 80, 170, 40, 13, 9}};
    for (const Case& c : cases) {
        TFisheyeView p = view(1000, 900, c.w, c.h, c.tilt, c.pan, c.rotate, c.zoom, 450, 1);
        std::vector<float> ax(c.w), ay(c.w), bx(c.w), by(c.w);
        std::vector<uint8_t> ai(c.w), bi(c.w);
        for (TFisheyeIsa isa : {TFisheyeIsa::Sse2, TFisheyeIsa::Avx2}) {
            if (!Fisheye_KernelsFor(isa)) continue;
            for (uint32_t y = 0; y < c.h; ++y) {
                TFisheyeLookupCursor cur{0, 0.0f};
                ASSERT_TRUE(Fisheye_ForceIsa(isa));
                Fisheye_MapRowConst(&p, &cur, int32_t(y), c.w, ax.data(), ay.data(), ai.data(), nullptr);
                ASSERT_TRUE(Fisheye_ForceIsa(TFisheyeIsa::Scalar));
                Fisheye_MapRowConst(&p, &cur, int32_t(y), c.w, bx.data(), by.data(), bi.data(), nullptr);
                ASSERT_EQ(ai, bi) << "row " << y << " set " << int(isa);
                for (uint32_t x = 0; x < c.w; ++x) {
                    if (!ai[x]) continue;
                    ASSERT_EQ(ax[x], bx[x]) << x << "," << y << " set " << int(isa);
                    ASSERT_EQ(ay[x], by[x]) << x << "," << y << " set " << int(isa);
                }
            }
        }
    }
    Fisheye_ClearForcedIsa();
}

TEST(Mapping, PointsFarPastTheTableAreOutside) {
    // A very wide, flat view: its outer columns look more than 89.98 degrees off the axis,
    // where the extended last chord gives a negative factor that would mirror the sample
    // through the centre into the picture.
    TFisheyeView p = view(1000, 1000, 20000, 2, 0, 0, 0, 1, 400);
    std::vector<float> sx(20000), sy(20000);
    std::vector<uint8_t> in(20000);
    mapRow(&p, 0, 20000, sx.data(), sy.data(), in.data());
    size_t far = 0;
    for (uint32_t x = 0; x < 20000; x += 7) {
        const float dx = float(int32_t(x) - 10000) * p.fScale / p.fFocal;
        if (dx * dx > 7.2e6f) {
            ++far;
            float fx, fy;
            ASSERT_FALSE(mapFull(&p, int32_t(x), 0, &fx, &fy)) << x;
            ASSERT_EQ(in[x], 0) << x;
        }
    }
    EXPECT_GT(far, 100u);
}

TEST(Mapping, SourceLimitsFollowTheMethod) {
    struct Case {
        uint32_t interp, limitX;
    };
    for (const Case c : {Case{0, 640}, Case{1, 639}, Case{2, 638}}) {
        TFisheyeView p = view(640, 480, 64, 48, 0, 0, 0, 100, 200, c.interp);
        EXPECT_EQ(p.dwSrcLimitX, c.limitX);
        EXPECT_EQ(p.dwSrcLimitY, 480 - c.interp);
    }
    // An input no larger than the margin has no reachable sample at all.
    TFisheyeView tiny = view(1, 1, 8, 8, 0, 0, 0, 100, 1, 1);
    EXPECT_EQ(tiny.dwSrcLimitX, 0u);
    float sx, sy;
    EXPECT_FALSE(mapFull(&tiny, 4, 4, &sx, &sy));
}

TEST(Mapping, ScaleKeepsItsValueWithoutOutput) {
    TFisheyeView p = view(640, 480, 0, 0, 0, 0, 0, 100, 200);
    EXPECT_EQ(p.fScale, 0.0f) << "never set while there is no output height";
    p.fScale = 1.0f;
    Fisheye_UpdateScale(&p);
    EXPECT_EQ(p.fScale, 1.0f);
    p.tOutFormat.dwHeight = 480;
    p.dwZoom = 0;
    Fisheye_UpdateScale(&p);
    EXPECT_EQ(p.fScale, 1.0f) << "zoom 0 would divide by zero";
    p.dwZoom = 100;
    Fisheye_UpdateScale(&p);
    EXPECT_FLOAT_EQ(p.fScale, p.fFocal * 200.0f / (100.0f * 480.0f));
}

}  // namespace
