// Pixel-format conversion: hand-computed pixels, every routine against a direct model of
// the 16.16 arithmetic, the routine table's refusals, odd sizes and first use from threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "trace_capture.h"
#include "vimage.h"

namespace {

// Direct model of the colour arithmetic (no tables): the coefficients written out.
int rnd(int a) { return (a + 32768) >> 16; }
// Clamps in int before narrowing, so the white case's G = 255 + 135 = 390 gives 255 instead of
// wrapping to 134, and any negative sum gives 0.
uint8_t clip(int v) { return static_cast<uint8_t>(std::clamp(v, 0, 255)); }

// Pixel bytes in memory order: RGB24 and RGB32 keep blue first, as px() and putRgb read and write
// them. The defaulted equality and the stream operator below let EXPECT_EQ compare whole pixels
// and print them on failure.
struct Bgr {
    uint8_t b, g, r;
    bool operator==(const Bgr&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Bgr& p) {
    return os << "(B" << int(p.b) << " G" << int(p.g) << " R" << int(p.r) << ")";
}

// Each constant pair is a 16.16 coefficient and that coefficient times 128 (116129 × 128 =
// 14864512), so every term is coefficient × (chroma − 128) and U = V = 128 adds nothing. G rounds
// the sum of its two chroma terms once rather than rounding each term.
Bgr modelYuvToBgr(int y, int u, int v) {
    return {clip(y + rnd(116129 * u - 14864512)),
            clip(y + rnd((2885632 - 22544 * u) + (5989376 - 46792 * v))),
            clip(y + rnd(91881 * v - 11760768))};
}

// Cb and Cr stay signed around zero and unclipped; callers add 128 and clip, which lets the 4:2:0
// check sum values such as 256 before clipping.
struct Ycc {
    int y, cb, cr;
};
// The Y weights sum to 65535, so a grey level L maps back to L. Cb and Cr come from the rounded,
// clipped Y, not the exact luma: pure blue gives Y = rnd(7471 × 255) = 29 and Cb = rnd(37027 ×
// 226) = 128.
Ycc modelBgrToYcc(int b, int g, int r) {
    const int y = clip(rnd(19595 * r + 38469 * g + 7471 * b));
    return {y, rnd(37027 * b - 37027 * y), rnd(46727 * r - 46727 * y)};
}

// An image with its own buffer, filled with seeded random bytes.
struct Img {
    // pBuffer is pointed at bytes, so a copied Img still refers to the original's storage. A move
    // keeps it valid because the vector's buffer moves with it.
    TVImage d{};
    std::vector<uint8_t> bytes;
    // The seeded random fill makes every run repeatable and makes bytes the conversion should
    // leave alone distinguishable from written ones. slack adds bytes past the described size; the
    // default 0 keeps the buffer exactly that size.
    Img(uint32_t w, uint32_t h, uint32_t stride, uint32_t format, uint32_t seed = 1, uint32_t slack = 0) {
        EXPECT_EQ(0, VImage_Initial(w, h, stride, format, &d));
        uint32_t size = 0;
        EXPECT_EQ(0, VImage_BufferSize(&d, &size));
        bytes.resize(size + slack);
        std::mt19937 gen(seed);
        // mt19937 yields 32-bit values; only the low byte of each is kept.
        for (auto& b : bytes) b = static_cast<uint8_t>(gen());
        d.pBuffer = bytes.data();
    }
    uint8_t* p() { return bytes.data(); }
    // Reads the first three bytes of pixel (x, y) in an RGB image, with the stride counted in
    // pixels: for RGB32 with stride 4, (1, 1) starts at byte (1 × 4 + 1) × 4 = 20.
    Bgr px(uint32_t x, uint32_t y) const {
        const uint8_t* q = bytes.data() + (static_cast<size_t>(y) * d.dwStride + x) * d.abyStep[0];
        return {q[0], q[1], q[2]};
    }
};

TEST(VImageConvertPixels, HandComputedValues) {
    struct Case {
        uint8_t y, u, v;
        Bgr want;
    };
    // Y=128 neutral chroma stays grey; V=255 on black gives R = 0 + rnd(CrR[255]) = 178;
    // U=255 gives B = 0 + rnd(116129*255 - 14864512) = 225; U=V=0 on white: B = 255-227
    // = 28, G = 255 + rnd(2885632 + 5989376) = 255 + 135 -> 255, R = 255 - 179 = 76.
    for (const Case& c : {Case{128, 128, 128, {128, 128, 128}}, Case{0, 128, 255, {0, 0, 178}},
                          Case{0, 255, 128, {225, 0, 0}}, Case{255, 0, 0, {28, 255, 76}},
                          Case{16, 128, 128, {16, 16, 16}}}) {
        // A 2 × 1 YUY2 image is one Y0 U Y1 V quad. Both pixels get the same Y and share the
        // chroma, so both outputs must equal the expected pixel. The Y = 16 case shows Y is not
        // rescaled: 16 stays 16.
        Img src(2, 1, 2, pfYUY2);
        const uint8_t pair[4] = {c.y, c.u, c.y, c.v};
        std::memcpy(src.p(), pair, 4);
        // The destination has the same 2-pixel stride; each RGB32 pixel is 4 bytes with B, G, R
        // first.
        Img dst(2, 1, 2, pfRGB32);
        ASSERT_EQ(0, VImage_Convert(&src.d, &dst.d));
        EXPECT_EQ(c.want, dst.px(0, 0)) << int(c.y) << "," << int(c.u) << "," << int(c.v);
        EXPECT_EQ(c.want, dst.px(1, 0));
    }
}

TEST(VImageConvertPixels, WhiteAndBlackToYuy2) {
    for (uint8_t level : {uint8_t{255}, uint8_t{0}}) {
        Img src(2, 1, 2, pfRGB24);
        // Six bytes fill both RGB24 pixels. A grey level keeps its Y and gives Cb = Cr = 0, stored
        // as 128.
        std::memset(src.p(), level, 6);
        Img dst(2, 1, 2, pfYUY2);
        ASSERT_EQ(0, VImage_Convert(&src.d, &dst.d));
        const uint8_t want[4] = {level, 128, level, 128};
        EXPECT_EQ(0, std::memcmp(want, dst.p(), 4)) << int(level);
    }
}

TEST(VImageConvertPixels, Rgb2x2ToPlanarTakesTheFloorOfTheMeanChroma) {
    // Pure red, green, blue and a dark grey (B10 G20 R30).
    Img src(2, 2, 2, pfRGB32);
    const uint8_t px[4][3] = {{0, 0, 255}, {0, 255, 0}, {255, 0, 0}, {10, 20, 30}};
    // Only three bytes of each 4-byte pixel are set; the fourth keeps its random value, so the
    // result must not depend on it.
    for (int i = 0; i < 4; ++i) std::memcpy(src.p() + i * 4, px[i], 3);
    Img dst(2, 2, 2, pfYUV420);
    ASSERT_EQ(0, VImage_Convert(&src.d, &dst.d));
    // Red: rnd(19595 × 255) = 76. Green: rnd(38469 × 255) = 150. Blue: 29. Grey: rnd(19595 × 30 +
    // 38469 × 20 + 7471 × 10) = rnd(1431940) = 22.
    const uint8_t wantY[4] = {76, 150, 29, 22};
    EXPECT_EQ(0, std::memcmp(wantY, dst.p(), 4));
    // Cb' + 128: 85, 43, 256 (not clipped before the sum), 121 -> 505 / 4 = 126.25 -> 126.
    // Cr' + 128: 256, 21, 107, 134 -> 518 / 4 = 129.5 -> 129.
    EXPECT_EQ(126, dst.p()[4]);
    EXPECT_EQ(129, dst.p()[5]);
}

// Every routine on a uniform 4 x 2 fixture, against values worked out by hand once:
// Y 100, U 140, V 110 gives B = 100 + rnd(CbB[140]) = 100 + 21 = 121,
// G = 100 + rnd(CbG[140] + CrG[110]) = 100 + rnd(571728) = 109, R = 100 + rnd(-1653858) = 75;
// and back: Y = rnd(19595*75 + 38469*109 + 7471*121) = rnd(6566737) = 100,
// Cb' = rnd(37027*21) = 12 -> U 140, Cr' = rnd(46727*-25) = -18 -> V 110.
struct UniformCase {
    // Test label, then the source and destination format codes.
    const char* name;
    uint32_t src, dst;
};

class VImageConvertUniform : public ::testing::TestWithParam<UniformCase> {};

// Writes the fixture's Y 100, U 140, V 110 into every sample of img's layout, overwriting the
// random fill. RGB images get B 121, G 109, R 75 and grey images get 100.
void fillUniform(Img& img) {
    const TVImage& d = img.d;
    const uint32_t S = d.dwStride, H = d.dwHeight;
    uint8_t* p = img.p();
    switch (d.pfPixelFormat) {
    case pfYUV420:
    case pfYUV444:
    case pfNV12: {
        std::memset(p, 100, S * H);
        // Everything after the S × H luma plane is chroma: for a 4 × 2 image that is 4 bytes in
        // 4:2:0 or NV12 and 16 in 4:4:4.
        const size_t chroma = img.bytes.size() - S * H;
        for (size_t i = 0; i < chroma; ++i) {
            // Planar: the U plane then the V plane; NV12: U, V pairs.
            const bool isU = d.pfPixelFormat == pfNV12 ? (i % 2 == 0) : (S * H + i < d.adwOffset[2]);
            p[S * H + i] = isU ? 140 : 110;
        }
        break;
    }
    case pfYUY2:
        // Each quad is Y0 U Y1 V; the 4 × 2 buffer is 16 bytes, a whole number of quads.
        for (size_t i = 0; i < img.bytes.size(); i += 4) {
            p[i] = 100;
            p[i + 1] = 140;
            p[i + 2] = 100;
            p[i + 3] = 110;
        }
        break;
    case pfGray8:
        std::memset(p, 100, img.bytes.size());
        break;
    default:  // RGB24, RGB32
        // Steps by the pixel size, 3 or 4, and stops once B, G and R no longer all fit. An RGB32
        // pixel's fourth byte keeps its random value.
        for (size_t i = 0; i + 2 < img.bytes.size(); i += d.abyStep[0]) {
            p[i] = 121;
            p[i + 1] = 109;
            p[i + 2] = 75;
        }
    }
}

// Stride 4 equals the width, so every byte checked below lies inside the converted area.
TEST_P(VImageConvertUniform, GivesTheHandComputedValues) {
    const UniformCase& c = GetParam();
    Img src(4, 2, 4, c.src, 1);
    Img dst(4, 2, 4, c.dst, 2);
    fillUniform(src);
    ASSERT_EQ(0, VImage_Convert(&src.d, &dst.d));
    const TVImage& d = dst.d;
    const uint8_t* p = dst.p();
    switch (c.dst) {
    case pfRGB24:
    case pfRGB32: {
        // A grey source of 100 converts with zero chroma, so all three channels are 100.
        const Bgr want = c.src == pfGray8 ? Bgr{100, 100, 100} : Bgr{121, 109, 75};
        for (uint32_t y = 0; y < 2; ++y)
            for (uint32_t x = 0; x < 4; ++x) EXPECT_EQ(want, dst.px(x, y)) << x << "," << y;
        break;
    }
    case pfYUY2:
        // All 16 bytes of the two 8-byte YUY2 rows are checked.
        for (size_t i = 0; i < 16; i += 4) {
            EXPECT_EQ(100, p[i]);
            EXPECT_EQ(140, p[i + 1]);
            EXPECT_EQ(100, p[i + 2]);
            EXPECT_EQ(110, p[i + 3]);
        }
        break;
    case pfGray8:
        for (size_t i = 0; i < 8; ++i) EXPECT_EQ(100, p[i]);
        break;
    default: {  // planar destinations: luma plane, then chroma where the layout puts it
        for (size_t i = 0; i < 8; ++i) EXPECT_EQ(100, p[i]);
        // 4:4:4 has one chroma sample per pixel (8); 4:2:0 and NV12 have one per 2 × 2 block, (4 /
        // 2) × (2 / 2) = 2.
        const size_t samples = c.dst == pfYUV444 ? 8 : 2;
        for (size_t i = 0; i < samples; ++i) {
            // NV12 interleaves U and V from adwOffset[1]; the planar layouts keep U at
            // adwOffset[1] and V at adwOffset[2].
            const size_t u = c.dst == pfNV12 ? d.adwOffset[1] + 2 * i : d.adwOffset[1] + i;
            const size_t v = c.dst == pfNV12 ? d.adwOffset[1] + 2 * i + 1 : d.adwOffset[2] + i;
            EXPECT_EQ(140, p[u]) << i;
            EXPECT_EQ(110, p[v]) << i;
        }
    }
    }
}

// The lambda names each instance after its label, so a failure shows the route.
INSTANTIATE_TEST_SUITE_P(
    Routines, VImageConvertUniform,
    ::testing::Values(UniformCase{"YUV420_RGB32", pfYUV420, pfRGB32}, UniformCase{"NV12_RGB24", pfNV12, pfRGB24},
                      UniformCase{"YUV444_RGB32", pfYUV444, pfRGB32}, UniformCase{"YUY2_RGB24", pfYUY2, pfRGB24},
                      UniformCase{"Gray_RGB32", pfGray8, pfRGB32}, UniformCase{"RGB32_YUV420", pfRGB32, pfYUV420},
                      UniformCase{"RGB24_NV12", pfRGB24, pfNV12}, UniformCase{"RGB32_YUV444", pfRGB32, pfYUV444},
                      UniformCase{"RGB24_YUY2", pfRGB24, pfYUY2}, UniformCase{"RGB32_Gray", pfRGB32, pfGray8}),
    [](const auto& i) { return std::string(i.param.name); });

// The kind of routine under test, for the model check below.
enum class Kind { Planar420, Nv12, Planar444, Yuy2, Gray, ToPlanar420, ToNv12, To444, ToYuy2, ToGray };

// w and h give the image size; the strides are in pixels and never below the width here, so the
// descriptions keep them as given. They often differ from the width, are sometimes odd, and differ
// between the two sides, so each routine's row stepping is exercised.
struct RouteCase {
    const char* name;
    uint32_t src, dst;
    Kind kind;
    uint32_t w, h, srcStride, dstStride;
};

class VImageConvertModel : public ::testing::TestWithParam<RouteCase> {};

// Reads source sample values the way the layout tables describe them, computes the
// expected destination with the direct model, and compares every destination byte
// inside the converted area; bytes outside it must stay as they were.
TEST_P(VImageConvertModel, MatchesTheDirectModel) {
    const RouteCase& c = GetParam();
    Img src(c.w, c.h, c.srcStride, c.src, 11);
    Img dst(c.w, c.h, c.dstStride, c.dst, 22);
    // Snapshot of the random destination. want starts from it, so every byte the routine should
    // not touch is expected unchanged.
    const std::vector<uint8_t> before = dst.bytes;
    ASSERT_EQ(0, VImage_Convert(&src.d, &dst.d));
    std::vector<uint8_t> want = before;
    // Strides in pixels; byte offsets scale them by the layout, e.g. a YUY2 row is S × 2 bytes.
    const uint32_t S = src.d.dwStride, D = dst.d.dwStride;
    const uint8_t* s = src.p();
    auto putRgb = [&](uint32_t x, uint32_t y, Bgr v) {
        uint8_t* q = want.data() + (static_cast<size_t>(y) * D + x) * dst.d.abyStep[0];
        q[0] = v.b;
        q[1] = v.g;
        q[2] = v.r;
    };
    auto rgbAt = [&](uint32_t x, uint32_t y) {
        const uint8_t* q = s + (static_cast<size_t>(y) * S + x) * src.d.abyStep[0];
        return modelBgrToYcc(q[0], q[1], q[2]);
    };
    for (uint32_t y = 0; y < c.h; ++y) {
        for (uint32_t x = 0; x < c.w; ++x) {
            // Even coordinates of the pixel's YUY2 pair or 2 × 2 block.
            const uint32_t xe = x & ~1u, ye = y & ~1u;
            switch (c.kind) {
            case Kind::Planar420:
                // The U plane of 4:2:0 starts after the S × h luma bytes and the V plane after S ×
                // h × 5 / 4, each with rows S / 2 bytes wide. For S 8 and h 4 that is 32 and 40.
                putRgb(x, y, modelYuvToBgr(s[y * S + x], s[S * c.h + (y / 2) * (S / 2) + x / 2],
                                           s[S * c.h * 5 / 4 + (y / 2) * (S / 2) + x / 2]));
                break;
            case Kind::Nv12:
                // NV12 has one interleaved plane after the luma, each chroma row S bytes wide,
                // with U at the even byte xe and V at xe + 1.
                putRgb(x, y, modelYuvToBgr(s[y * S + x], s[S * c.h + (y / 2) * S + xe],
                                           s[S * c.h + (y / 2) * S + xe + 1]));
                break;
            case Kind::Planar444:
                putRgb(x, y, modelYuvToBgr(s[y * S + x], s[S * c.h + y * S + x], s[2 * S * c.h + y * S + x]));
                break;
            case Kind::Yuy2:
                // YUY2 rows are S × 2 bytes. The pair's U sits at xe × 2 + 1 and its V at xe × 2 +
                // 3, both shared by the two pixels.
                putRgb(x, y, modelYuvToBgr(s[y * S * 2 + x * 2], s[y * S * 2 + xe * 2 + 1],
                                           s[y * S * 2 + xe * 2 + 3]));
                break;
            case Kind::Gray:
                putRgb(x, y, {s[y * S + x], s[y * S + x], s[y * S + x]});
                break;
            case Kind::ToPlanar420:
            case Kind::ToNv12: {
                want[y * D + x] = static_cast<uint8_t>(rgbAt(x, y).y);
                // Only the block's top-left pixel writes chroma, once per 2 × 2 block.
                if ((x & 1) || (y & 1)) break;
                int cb = 0, cr = 0;
                // Sums the four offset values before any clipping, then >> 2 takes the floor of
                // the mean, as the 2 × 2 test showed with 505 / 4 giving 126.
                for (uint32_t k = 0; k < 4; ++k) {
                    const Ycc p = rgbAt(xe + (k & 1), ye + (k >> 1));
                    cb += p.cb + 128;
                    cr += p.cr + 128;
                }
                if (c.kind == Kind::ToPlanar420) {
                    want[D * c.h + (y / 2) * (D / 2) + x / 2] = clip(cb >> 2);
                    want[D * c.h * 5 / 4 + (y / 2) * (D / 2) + x / 2] = clip(cr >> 2);
                } else {
                    // x is even here, so the U, V pair lands at bytes x and x + 1 of the chroma
                    // row.
                    want[D * c.h + (y / 2) * D + x] = clip(cb >> 2);
                    want[D * c.h + (y / 2) * D + x + 1] = clip(cr >> 2);
                }
                break;
            }
            case Kind::To444: {
                const Ycc p = rgbAt(x, y);
                want[y * D + x] = static_cast<uint8_t>(p.y);
                want[D * c.h + y * D + x] = clip(p.cb + 128);
                want[2 * D * c.h + y * D + x] = clip(p.cr + 128);
                break;
            }
            case Kind::ToYuy2: {
                // Y bytes sit at the even offsets of the S × 2-byte row.
                want[y * D * 2 + x * 2] = static_cast<uint8_t>(rgbAt(x, y).y);
                if (x & 1) break;
                const Ycc p0 = rgbAt(x, y), p1 = rgbAt(x + 1, y);
                // Adding 256 offsets both values by 128 before the shift, so this is the floor of
                // the mean of the two offset values, then clipped.
                want[y * D * 2 + x * 2 + 1] = clip((p0.cb + p1.cb + 256) >> 1);
                want[y * D * 2 + x * 2 + 3] = clip((p0.cr + p1.cr + 256) >> 1);
                break;
            }
            case Kind::ToGray:
                want[y * D + x] = static_cast<uint8_t>(rgbAt(x, y).y);
                break;
            }
        }
    }
    // ASSERT stops at the first differing byte, so a wrong routine reports one offset rather than
    // hundreds of failures.
    ASSERT_EQ(want.size(), dst.bytes.size());
    for (size_t i = 0; i < want.size(); ++i) {
        ASSERT_EQ(int(want[i]), int(dst.bytes[i])) << "byte " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Routes, VImageConvertModel,
    ::testing::Values(
        RouteCase{"YUV420_RGB32", pfYUV420, pfRGB32, Kind::Planar420, 6, 4, 8, 7},
        RouteCase{"YUV420_RGB24", pfYUV420, pfRGB24, Kind::Planar420, 4, 6, 4, 6},
        RouteCase{"NV12_RGB32", pfNV12, pfRGB32, Kind::Nv12, 6, 4, 6, 8},
        RouteCase{"NV12_RGB24", pfNV12, pfRGB24, Kind::Nv12, 4, 2, 8, 4},
        RouteCase{"YUV444_RGB32", pfYUV444, pfRGB32, Kind::Planar444, 5, 3, 7, 5},
        RouteCase{"YUV444_RGB24", pfYUV444, pfRGB24, Kind::Planar444, 3, 3, 3, 4},
        RouteCase{"YUY2_RGB32", pfYUY2, pfRGB32, Kind::Yuy2, 8, 3, 10, 9},
        RouteCase{"YUY2_RGB24", pfYUY2, pfRGB24, Kind::Yuy2, 4, 2, 4, 4},
        RouteCase{"Gray_RGB32", pfGray8, pfRGB32, Kind::Gray, 5, 2, 8, 5},
        RouteCase{"Gray_RGB24", pfGray8, pfRGB24, Kind::Gray, 3, 3, 4, 3},
        RouteCase{"RGB32_YUV420", pfRGB32, pfYUV420, Kind::ToPlanar420, 6, 4, 7, 8},
        RouteCase{"RGB24_YUV420", pfRGB24, pfYUV420, Kind::ToPlanar420, 4, 4, 4, 4},
        RouteCase{"RGB32_NV12", pfRGB32, pfNV12, Kind::ToNv12, 4, 4, 5, 6},
        RouteCase{"RGB24_NV12", pfRGB24, pfNV12, Kind::ToNv12, 6, 2, 6, 6},
        RouteCase{"RGB32_YUV444", pfRGB32, pfYUV444, Kind::To444, 5, 3, 5, 6},
        RouteCase{"RGB24_YUV444", pfRGB24, pfYUV444, Kind::To444, 3, 2, 4, 3},
        RouteCase{"RGB32_YUY2", pfRGB32, pfYUY2, Kind::ToYuy2, 6, 3, 7, 8},
        RouteCase{"RGB24_YUY2", pfRGB24, pfYUY2, Kind::ToYuy2, 4, 2, 4, 4},
        RouteCase{"RGB32_Gray", pfRGB32, pfGray8, Kind::ToGray, 5, 3, 6, 5},
        RouteCase{"RGB24_Gray", pfRGB24, pfGray8, Kind::ToGray, 3, 2, 3, 4}),
    [](const ::testing::TestParamInfo<RouteCase>& i) { return std::string(i.param.name); });

TEST(VImageConvertTable, UnsupportedPairsTraceAndLeaveTheDestination) {
    struct Pair {
        uint32_t src, dst;
    };
    // RGB24 <-> RGB32, UYVY and YV12 (copy only), 1-bit, and YUV -> YUV are not converted.
    for (const Pair& p : {Pair{pfRGB24, pfRGB32}, Pair{pfRGB32, pfRGB24}, Pair{pfUYVY, pfRGB32},
                          Pair{pfYV12, pfRGB32}, Pair{pfRGB32, pfUYVY}, Pair{pfMono1, pfRGB32},
                          Pair{pfYUY2, pfYUV420}, Pair{pfGray8, pfYUY2}, Pair{pfMono1, pfMono1Alt}}) {
        SCOPED_TRACE(std::to_string(p.src) + "->" + std::to_string(p.dst));
        // A fresh capture each pass; its destructor clears the shared log, so each pass sees only
        // its own trace.
        TraceCapture trace;
        Img src(4, 2, 0, p.src, 1);
        Img dst(4, 2, 0, p.dst, 2);
        const std::vector<uint8_t> before = dst.bytes;
        EXPECT_EQ(-1, VImage_Convert(&src.d, &dst.d));
        EXPECT_EQ(before, dst.bytes);
        EXPECT_EQ(std::vector<std::string>{"Unsupported yet!\r\n"}, trace.texts());
    }
    // A description with class 0 (code 0, no layout) converts to nothing either.
    TraceCapture trace;
    Img dst(4, 2, 0, pfRGB32, 2);
    // A zeroed description given a buffer. Unlike code 23 below, it traces "Unsupported yet!"
    // rather than "Unsupported format!".
    TVImage none{};
    std::vector<uint8_t> some(64);
    none.pBuffer = some.data();
    EXPECT_EQ(-1, VImage_Convert(&none, &dst.d));
    EXPECT_EQ(std::vector<std::string>{"Unsupported yet!\r\n"}, trace.texts());
}

TEST(VImageConvertTable, SameClassCopiesTheWholeBuffer) {
    struct Pair {
        uint32_t src, dst;
    };
    // UYVY and its alternate code count as one class, so this pair copies rather than refuses.
    for (const Pair& p : {Pair{pfRGB32, pfRGB32}, Pair{pfUYVY, pfUYVYAlt}, Pair{pfYV12, pfYV12},
                          Pair{pfMono1, pfMono1}}) {
        // 8 × 4 with stride 0 gives stride 8, so both buffers have the same size and must end up
        // equal byte for byte.
        Img src(8, 4, 0, p.src, 5);
        Img dst(8, 4, 0, p.dst, 6);
        ASSERT_EQ(0, VImage_Convert(&src.d, &dst.d));
        EXPECT_EQ(src.bytes, dst.bytes) << p.src;
    }
    // A larger destination description copies only what the source holds.
    Img src(4, 2, 0, pfRGB32, 5);
    Img dst(8, 4, 0, pfRGB32, 6);
    const std::vector<uint8_t> before = dst.bytes;
    ASSERT_EQ(0, VImage_Convert(&src.d, &dst.d));
    EXPECT_TRUE(std::equal(src.bytes.begin(), src.bytes.end(), dst.bytes.begin()));
    EXPECT_TRUE(std::equal(before.begin() + 32, before.end(), dst.bytes.begin() + 32));
}

TEST(VImageConvertTable, CodesOutsideTheTableAndMissingBuffersAreRefused) {
    TraceCapture trace;
    Img src(2, 2, 0, pfRGB32);
    Img dst(2, 2, 0, pfYUY2);
    TVImage bad = src.d;
    // 23 lies outside the table and is refused with "Unsupported format!".
    bad.pfPixelFormat = 23;
    EXPECT_EQ(-1, VImage_Convert(&bad, &dst.d));
    bad.pfPixelFormat = 0xF0;  // negative as a signed byte
    EXPECT_EQ(-1, VImage_Convert(&src.d, &bad));
    EXPECT_EQ((std::vector<std::string>{"Unsupported format!\r\n", "Unsupported format!\r\n"}), trace.texts());
    // A null description or a missing destination buffer is refused too; their traces are not
    // checked.
    EXPECT_EQ(-1, VImage_Convert(nullptr, &dst.d));
    TVImage noBuffer = dst.d;
    noBuffer.pBuffer = nullptr;
    EXPECT_EQ(-1, VImage_Convert(&src.d, &noBuffer));
    // Only the low byte carries the code.
    TVImage high = src.d;
    high.pfPixelFormat = 0x0000 | pfRGB32;
    EXPECT_EQ(0, VImage_Convert(&high, &dst.d));
}

TEST(VImageConvertEdges, SmallerSourceLimitsTheArea) {
    Img src(2, 2, 0, pfRGB32, 3);  // 4-pixel stride, 2 rows
    Img dst(6, 4, 0, pfYUY2, 4);
    const std::vector<uint8_t> before = dst.bytes;
    ASSERT_EQ(0, VImage_Convert(&src.d, &dst.d));
    // Rows 2 and 3 of the destination are untouched; rows 0 and 1 changed only in the
    // first pair.
    const size_t row = dst.d.dwStride * 2;
    EXPECT_TRUE(std::equal(before.begin() + 2 * row, before.end(), dst.bytes.begin() + 2 * row));
    // In row 0 only bytes 0 to 3, the first Y U Y V pair, may change.
    EXPECT_TRUE(std::equal(before.begin() + 4, before.begin() + row, dst.bytes.begin() + 4));
}

TEST(VImageConvertEdges, OddWidthAndHeightStayInsideTheBuffers) {
    // Strides equal to odd widths leave no room for a second pixel of the last pair; the
    // buffers are exactly the described size so ASan catches any overrun.
    {
        Img src(3, 1, 3, pfRGB24, 7);
        Img dst(3, 1, 3, pfYUY2, 8);
        ASSERT_EQ(0, VImage_Convert(&src.d, &dst.d));
        // The RGB24 source's third pixel is bytes 6 to 8. The 6-byte YUY2 destination has room
        // only for that pixel's Y at byte 4 and U at byte 5, so the U comes from that pixel alone.
        const Ycc last = modelBgrToYcc(src.p()[6], src.p()[7], src.p()[8]);
        EXPECT_EQ(last.y, dst.p()[4]);
        EXPECT_EQ(clip(last.cb + 128), dst.p()[5]);
    }
    {
        // The 6-byte YUY2 source reads Y0 U Y1 V Y2 U, so the third pixel's Y is byte 4 and its U
        // is byte 5.
        Img src(3, 1, 3, pfYUY2, 9);
        Img dst(3, 1, 3, pfRGB32, 10);
        ASSERT_EQ(0, VImage_Convert(&src.d, &dst.d));
        // The lone pixel borrows V from the pair before it.
        EXPECT_EQ(modelYuvToBgr(src.p()[4], src.p()[5], src.p()[3]), dst.px(2, 0));
    }
    {
        // 5 × 3 into 4:2:0 leaves a lone last column and row. Only luma is compared here; the
        // later round trips through 4:2:0 and NV12 only have to succeed within the exact-size
        // buffers.
        Img src(5, 3, 5, pfRGB32, 11);
        Img dst(5, 3, 5, pfYUV420, 12);
        ASSERT_EQ(0, VImage_Convert(&src.d, &dst.d));
        for (uint32_t y = 0; y < 3; ++y)
            for (uint32_t x = 0; x < 5; ++x) {
                const Bgr p = src.px(x, y);
                EXPECT_EQ(modelBgrToYcc(p.b, p.g, p.r).y, dst.p()[y * 5 + x]) << x << "," << y;
            }
        Img back(5, 3, 5, pfRGB24, 13);
        ASSERT_EQ(0, VImage_Convert(&dst.d, &back.d));
        Img nv(5, 3, 5, pfNV12, 14);
        ASSERT_EQ(0, VImage_Convert(&src.d, &nv.d));
        ASSERT_EQ(0, VImage_Convert(&nv.d, &back.d));
    }
    {
        // A 4:2:0 description one row high has no chroma rows at all.
        Img src(4, 1, 4, pfYUV420, 15);
        Img dst(4, 1, 4, pfRGB32, 16);
        EXPECT_EQ(-1, VImage_Convert(&src.d, &dst.d));
        EXPECT_EQ(-1, VImage_Convert(&dst.d, &src.d));
    }
}

TEST(VImageConvertEdges, OddLastColumnPairsWithItselfWhenTheStrideHasRoom) {
    // Width 3 with stride 4 leaves room in the buffer for the missing fourth pixel of the last
    // pair.
    Img src(3, 2, 4, pfRGB32, 17);
    Img dst(3, 2, 4, pfYUY2, 18);
    ASSERT_EQ(0, VImage_Convert(&src.d, &dst.d));
    const Bgr p = src.px(2, 1);
    const Ycc c = modelBgrToYcc(p.b, p.g, p.r);
    // Row 1 starts at byte 4 × 2 = 8, and the pair holding pixel 2 starts at byte 2 × 2 = 4 within
    // it. Both Y slots get that pixel's Y, and the chroma comes from it alone.
    const uint8_t* q = dst.p() + 1 * 8 + 4;
    EXPECT_EQ(c.y, q[0]);
    EXPECT_EQ(clip(c.cb + 128), q[1]);
    EXPECT_EQ(c.y, q[2]);
    EXPECT_EQ(clip(c.cr + 128), q[3]);
}

TEST(VImageConvertThreads, FirstUseFromSeveralThreadsAgrees) {
    // The tables are built on first use; every thread must see complete tables.
    Img src(64, 32, 0, pfYUY2, 21);
    // ref and every output start from the same seed-0 bytes, so even bytes the routine leaves
    // alone compare equal.
    Img ref(64, 32, 0, pfRGB32, 0);
    std::vector<Img> outs;
    for (int i = 0; i < 4; ++i) outs.emplace_back(64, 32, 0, pfRGB32, 0);
    // -9 is neither 0 nor -1, so a thread that never stored its result fails the check.
    std::vector<int> results(4, -9);
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        // i is captured by value, so each thread writes its own slot and output; src is only read.
        threads.emplace_back([&, i] { results[i] = VImage_Convert(&src.d, &outs[i].d); });
    }
    for (auto& t : threads) t.join();
    // The reference runs on this thread after all the others have joined.
    ASSERT_EQ(0, VImage_Convert(&src.d, &ref.d));
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(0, results[i]);
        EXPECT_EQ(ref.bytes, outs[i].bytes);
    }
}

}  // namespace
