// The engine's kernel sets: the table entries each set maps a row into, against entries
// built one pixel at a time from the scalar row mapping, and the choice of the set.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "fisheye_geometry.h"
#include "fisheye_info.h"
#include "fisheye_kernels.h"
#include "fisheye_resample.h"
#include "fisheye_unit_view.h"

namespace {

using fisheye_test::view;

uint64_t bitsOf(const TFisheyeMapEntry& e) {
    uint64_t v;
    std::memcpy(&v, &e, 8);
    return v;
}

TEST(KernelSets, EntriesEqualThoseBuiltPointByPoint) {
    struct Case {
        int32_t tilt, pan, rotate;
        uint32_t zoom, w, interp;
    };
    // Widths off the vector blocks, views past the rim, limits at the input's edge.
    const Case cases[] = {{0, 0, 0, 100, 640, 0},    {0, 0, 0, 100, 640, 1},
                          {89, 30, 45, 10, 203, 1},  {-40, 70, 300, 60, 99, 2},
                          {20, -89, 10, 1, 1000, 0}, {5, 5, 5, 100, 1, 1},
                          {60, 80, 170, 40, 13, 0},  {0, 0, 0, 25, 77, 1}};
    for (const Case& c : cases) {
        const TFisheyeView p =
            view(1000, 900, c.w, 64, c.tilt, c.pan, c.rotate, c.zoom, 450, c.interp);
        const bool bilinear = c.interp != fimNearest;
        std::vector<float> sx(c.w), sy(c.w);
        std::vector<uint8_t> in(c.w);
        std::vector<TFisheyeMapEntry> got(c.w);
        for (TFisheyeIsa isa : {TFisheyeIsa::Scalar, TFisheyeIsa::Sse2, TFisheyeIsa::Avx2}) {
            const TFisheyeKernels* k = Fisheye_KernelsFor(isa);
            if (!k) continue;
            for (int32_t y = 0; y < 64; y += 3) {
                ASSERT_TRUE(Fisheye_ForceIsa(TFisheyeIsa::Scalar));
                TFisheyeLookupCursor cur{0, 0.0f};
                Fisheye_MapRowConst(&p, &cur, y, c.w, sx.data(), sy.data(), in.data(), nullptr);
                TFisheyeRowSetup s;
                Fisheye_RowSetup(&p, y, c.w, &s);
                // In two pieces, as a filling frame maps a row a run at a time.
                const uint32_t half = (c.w / 2) & ~1u;
                k->mapEntries[bilinear ? 1 : 0](s, 0, half, got.data());
                k->mapEntries[bilinear ? 1 : 0](s, half, c.w, got.data());
                for (uint32_t x = 0; x < c.w; ++x) {
                    TFisheyeMapEntry want{kMapOutside, 0, 0, 0, 0, 0};
                    if (in[x] && bilinear)
                        want = Fisheye_BilinearEntry(sx[x], sy[x]);
                    else if (in[x])
                        want = TFisheyeMapEntry{uint16_t(sx[x]), uint16_t(sy[x]), 0, 0, 0, 0};
                    ASSERT_EQ(bitsOf(got[x]), bitsOf(want))
                        << "set " << int(isa) << " view " << c.tilt << "/" << c.pan << "/"
                        << c.rotate << " zoom " << c.zoom << " at " << x << "," << y;
                }
            }
        }
    }
    Fisheye_ClearForcedIsa();
}

TEST(KernelSets, ForcingASetStaysOnItsThread) {
    const TFisheyeKernels* defaultSet = &Fisheye_ActiveKernels();
    EXPECT_EQ(defaultSet, Fisheye_KernelsFor(Fisheye_DefaultIsa()));
    ASSERT_TRUE(Fisheye_ForceIsa(TFisheyeIsa::Scalar));
    EXPECT_EQ(&Fisheye_ActiveKernels(), Fisheye_ScalarKernels());
    const TFisheyeKernels* other = nullptr;
    std::thread([&] { other = &Fisheye_ActiveKernels(); }).join();
    EXPECT_EQ(other, defaultSet);
    Fisheye_ClearForcedIsa();
    EXPECT_EQ(&Fisheye_ActiveKernels(), defaultSet);
}

}  // namespace
