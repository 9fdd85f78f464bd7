/*
 * Pixmill_OneFrame through the public header: every output code against golden pixels and
 * against the colour formulas, the byte and bit order of each layout, the flipped and the
 * byte-exchanged formats against their plain twins, the planar copies, the row-doubling
 * layout, and every failure leaving the destination as it was.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "Pixmill.h"

namespace {

constexpr uint8_t kSentinel = 0xA5;

/* A planar 4:2:0 source with one luma pitch (chroma pitch is half of it, as Pixmill reads). */
struct Source {
    int w, h;
    uint32_t stride;
    std::vector<uint8_t> y, u, v;
    Source(int width, int height, uint32_t pitch)
        : w(width),
          h(height),
          stride(pitch),
          y(size_t(pitch) * height),
          u(size_t(pitch / 2) * ((height + 1) / 2)),
          v(u.size()) {}
    int Y(int x, int r) const { return y[size_t(r) * stride + x]; }
    int U(int x, int r) const { return u[size_t(r / 2) * (stride / 2) + x / 2]; }
    int V(int x, int r) const { return v[size_t(r / 2) * (stride / 2) + x / 2]; }
};

/* The 4x4 picture of known values: a grey block (luma 16..255), a saturated red block, and
 * two blocks at the chroma extremes. */
Source knownPicture() {
    Source s(4, 4, 4);
    s.y = {16, 128, 81, 82, 235, 255, 50, 200, 0, 60, 41, 128, 128, 255, 210, 255};
    s.u = {128, 90, 0, 255};
    s.v = {128, 240, 255, 0};
    return s;
}

/* The published formulas evaluated by hand (exact rationals, halves rounded up, saturated)
 * for knownPicture(), pixel by pixel in row order, as R, G, B. */
// clang-format off
constexpr int kGoldenYCbCr[16][3] = {
    {0, 0, 0},       {130, 130, 130}, {254, 0, 0},    {255, 1, 0},
    {255, 255, 255}, {255, 255, 255}, {218, 0, 0},    {255, 138, 138},
    {184, 0, 0},     {254, 0, 0},     {0, 83, 255},   {0, 185, 255},
    {255, 77, 0},    {255, 225, 20},  {22, 255, 255}, {74, 255, 255},
};
constexpr int kGoldenYuv[16][3] = {
    {16, 16, 16},    {128, 128, 128}, {209, 31, 4},   {210, 32, 5},
    {235, 235, 235}, {255, 255, 255}, {178, 0, 0},    {255, 150, 123},
    {145, 0, 0},     {205, 37, 0},    {0, 65, 255},   {0, 152, 255},
    {255, 105, 0},   {255, 232, 0},   {64, 234, 255}, {109, 255, 255},
};
// clang-format on

/* The same formulas, for random pictures. */
int roundSat(long long num) {
    long long q = num + 500;
    q = q >= 0 ? q / 1000 : -((-q + 999) / 1000);
    return q < 0 ? 0 : q > 255 ? 255 : int(q);
}
struct Rgb {
    int r, g, b;
};
Rgb ycbcr(int y, int u, int v) {
    const long long l = 1164LL * (y - 16);
    return {roundSat(l + 1596LL * (v - 128)), roundSat(l - 813LL * (v - 128) - 392LL * (u - 128)),
            roundSat(l + 2017LL * (u - 128))};
}
Rgb yuv(int y, int u, int v) {
    const long long l = 1000LL * y;
    return {roundSat(l + 1140LL * (v - 128)), roundSat(l - 394LL * (u - 128) - 581LL * (v - 128)),
            roundSat(l + 2032LL * (u - 128))};
}

enum class Family { YCbCr, Yuv, None };

/* One packed output code: its pixel size, its colour family and how a pixel is laid out. */
struct PackedCase {
    uint32_t code;
    int bpp;
    Family family;
    bool flipped;
    /* Writes the expected bytes of pixel (x) given its colour and the bytes there before. */
    std::function<void(const Rgb&, int x, int y, int u, int v, const uint8_t* before, uint8_t* out)>
        layout;
};

void le16(uint8_t* o, int v) { o[0] = uint8_t(v), o[1] = uint8_t(v >> 8); }

const std::vector<PackedCase>& packedCases() {
    static const std::vector<PackedCase> cases = {
        {3, 2, Family::None, false,
         [](const Rgb&, int x, int y, int u, int v, const uint8_t*, uint8_t* o) {
             o[0] = uint8_t(y), o[1] = uint8_t(x % 2 ? v : u);  // Y0 Cb Y1 Cr
         }},
        {5, 2, Family::Yuv, false,
         [](const Rgb& c, int, int, int, int, const uint8_t*, uint8_t* o) {
             le16(o, (c.b >> 3) | (c.g >> 3) << 5 | (c.r >> 3) << 10);
         }},
        {6, 2, Family::Yuv, false,
         [](const Rgb& c, int, int, int, int, const uint8_t*, uint8_t* o) {
             le16(o, (c.b >> 3) | (c.g >> 2) << 5 | (c.r >> 3) << 11);
         }},
        {7, 3, Family::YCbCr, false,
         [](const Rgb& c, int, int, int, int, const uint8_t*, uint8_t* o) {
             o[0] = uint8_t(c.b), o[1] = uint8_t(c.g), o[2] = uint8_t(c.r);
         }},
        {8, 3, Family::YCbCr, true,
         [](const Rgb& c, int, int, int, int, const uint8_t*, uint8_t* o) {
             o[0] = uint8_t(c.b), o[1] = uint8_t(c.g), o[2] = uint8_t(c.r);
         }},
        {9, 4, Family::Yuv, false,
         [](const Rgb& c, int, int, int, int, const uint8_t* before, uint8_t* o) {
             o[0] = uint8_t(c.b), o[1] = uint8_t(c.g), o[2] = uint8_t(c.r), o[3] = before[3];
         }},
        {12, 2, Family::Yuv, false,
         [](const Rgb& c, int, int, int, int, const uint8_t*, uint8_t* o) {
             le16(o, (c.r >> 3) | (c.g >> 3) << 5 | (c.b >> 3) << 10);
         }},
        {13, 2, Family::Yuv, false,
         [](const Rgb& c, int, int, int, int, const uint8_t*, uint8_t* o) {
             le16(o, (c.r >> 3) | (c.g >> 2) << 5 | (c.b >> 3) << 11);
         }},
        {14, 3, Family::YCbCr, false,
         [](const Rgb& c, int, int, int, int, const uint8_t*, uint8_t* o) {
             o[0] = uint8_t(c.r), o[1] = uint8_t(c.g), o[2] = uint8_t(c.b);
         }},
        {15, 4, Family::Yuv, false,
         [](const Rgb& c, int, int, int, int, const uint8_t* before, uint8_t* o) {
             o[0] = uint8_t(c.r), o[1] = uint8_t(c.g), o[2] = uint8_t(c.b), o[3] = before[3];
         }},
    };
    return cases;
}

TPixmillFrameParam record(const Source& s, uint32_t format, uint32_t outStride, uint8_t* out) {
    TPixmillFrameParam p{};
    p.dwInFormat = 7;
    p.dwInStride = s.stride;
    p.dwFrameWidth = uint32_t(s.w);
    p.dwFrameHeight = uint32_t(s.h);
    p.dwOutStride = outStride;
    p.dwReserved = 0xDEADBEEF;
    p.dwMustBeOne = 1;
    p.dwOutFormat = format;
    p.pInY = s.y.data(), p.pInU = s.u.data(), p.pInV = s.v.data();
    p.pOut = out;
    return p;
}

/* Converts s with one packed code into a destination wider than the picture (and one row
 * taller), filled beforehand with varied bytes, and checks every byte: pixels as the
 * colour source says, the rest untouched. */
void checkPacked(const PackedCase& c, const Source& s,
                 const std::function<Rgb(int x, int r)>& colour) {
    SCOPED_TRACE("format " + std::to_string(c.code) + ", " + std::to_string(s.w) + "x" +
                 std::to_string(s.h));
    const uint32_t outStride = uint32_t(s.w) + 3;
    const size_t pitch = size_t(outStride) * c.bpp;
    std::vector<uint8_t> before(pitch * (s.h + 1));
    for (size_t i = 0; i < before.size(); ++i) before[i] = uint8_t(i * 37 + 11);
    std::vector<uint8_t> out = before;
    TPixmillFrameParam p = record(s, c.code, outStride, out.data());
    ASSERT_EQ(Pixmill_OneFrame(nullptr, &p), 0);
    for (int r = 0; r < s.h + 1; ++r) {
        for (size_t b = 0; b < pitch; ++b) {
            const size_t at = r * pitch + b;
            if (r >= s.h || b >= size_t(s.w) * c.bpp) {
                ASSERT_EQ(out[at], before[at]) << "outside, row " << r;
            }
        }
        if (r >= s.h) continue;
        const int srcRow = c.flipped ? s.h - 1 - r : r;
        for (int x = 0; x < s.w; ++x) {
            uint8_t want[4];
            const size_t at = r * pitch + size_t(x) * c.bpp;
            c.layout(colour(x, srcRow), x, s.Y(x, srcRow), s.U(x, srcRow), s.V(x, srcRow),
                     &before[at], want);
            ASSERT_EQ(0, std::memcmp(&out[at], want, c.bpp)) << "pixel " << x << "," << r;
        }
    }
}

TEST(PixmillPacked, EveryCodeGivesGoldenPixels) {
    const Source s = knownPicture();
    for (const PackedCase& c : packedCases()) {
        checkPacked(c, s, [&](int x, int r) {
            const int* g =
                c.family == Family::YCbCr ? kGoldenYCbCr[r * 4 + x] : kGoldenYuv[r * 4 + x];
            return Rgb{g[0], g[1], g[2]};
        });
    }
}

TEST(PixmillPacked, EveryCodeFollowsFormulasOnRandomPictures) {
    std::mt19937 rng(3);
    // Wide enough for whole vector steps plus a tail, tall enough for several bands of
    // the two-step formats; pitches wider than the picture.
    for (auto [w, h] : {std::pair{34, 6}, std::pair{70, 38}, std::pair{130, 16}}) {
        Source s(w, h, uint32_t(w) + 10);
        for (auto* plane : {&s.y, &s.u, &s.v})
            for (auto& b : *plane) b = uint8_t(rng());
        for (const PackedCase& c : packedCases()) {
            checkPacked(c, s, [&](int x, int r) {
                return c.family == Family::YCbCr ? ycbcr(s.Y(x, r), s.U(x, r), s.V(x, r))
                                                 : yuv(s.Y(x, r), s.U(x, r), s.V(x, r));
            });
        }
    }
}

TEST(PixmillPacked, BitOrderOfSixteenBitLayouts) {
    // Golden pixel 2 of the known picture is R 209, G 31, B 4 (YUV family): the five (or
    // six) top bits of each component, first-named colour lowest, bit 15 of 555 clear.
    const Source s = knownPicture();
    const struct {
        uint32_t code;
        uint16_t want;
    } cases[] = {{5, 0x6860}, {6, 0xD0E0}, {12, 0x007A}, {13, 0x00FA}};
    for (size_t i = 0; i < 4; ++i) {
        std::vector<uint16_t> out(16, 0xFFFF);
        TPixmillFrameParam p = record(s, cases[i].code, 4, reinterpret_cast<uint8_t*>(out.data()));
        ASSERT_EQ(Pixmill_OneFrame(nullptr, &p), 0);
        EXPECT_EQ(out[2], cases[i].want) << "format " << cases[i].code;
    }
}

Source randomSource(std::mt19937& rng, int w, int h, uint32_t stride) {
    Source s(w, h, stride);
    for (auto* plane : {&s.y, &s.u, &s.v})
        for (auto& b : *plane) b = uint8_t(rng());
    return s;
}

TEST(PixmillPacked, FlippedFormatIsPlainRowsReversed) {
    std::mt19937 rng(4);
    for (int h : {2, 10, 16, 34, 50}) {
        const Source s = randomSource(rng, 38, h, 44);
        const uint32_t d = 40;
        std::vector<uint8_t> plain(size_t(d) * 3 * s.h, 0), flipped = plain;
        TPixmillFrameParam p7 = record(s, 7, d, plain.data()), p8 = record(s, 8, d, flipped.data());
        ASSERT_EQ(Pixmill_OneFrame(nullptr, &p7), 0);
        ASSERT_EQ(Pixmill_OneFrame(nullptr, &p8), 0);
        for (int r = 0; r < s.h; ++r) {
            EXPECT_EQ(0, std::memcmp(&flipped[size_t(r) * d * 3],
                                     &plain[size_t(s.h - 1 - r) * d * 3], d * 3))
                << "row " << r << " of " << h;
        }
    }
}

/* Format 9 is format 15 with the first and third byte of each pixel exchanged, also when
 * the destination pitch is wider than the picture: the whole picture is exchanged and the
 * bytes past each row's end are not touched. */
TEST(PixmillPacked, ExchangedFormatMatchesRgbFormatWithAnyPitch) {
    std::mt19937 rng(5);
    const Source s = randomSource(rng, 36, 40, 40);
    for (uint32_t d : {36u, 41u, 72u}) {
        SCOPED_TRACE("pitch " + std::to_string(d));
        std::vector<uint8_t> before(size_t(d) * 4 * s.h);
        for (auto& b : before) b = uint8_t(rng());
        std::vector<uint8_t> rgb = before, bgr = before;
        TPixmillFrameParam p15 = record(s, 15, d, rgb.data()), p9 = record(s, 9, d, bgr.data());
        ASSERT_EQ(Pixmill_OneFrame(nullptr, &p15), 0);
        ASSERT_EQ(Pixmill_OneFrame(nullptr, &p9), 0);
        for (int r = 0; r < s.h; ++r) {
            for (uint32_t x = 0; x < d; ++x) {
                const size_t at = (size_t(r) * d + x) * 4;
                if (x < uint32_t(s.w)) {
                    EXPECT_EQ(bgr[at + 0], rgb[at + 2]);
                    EXPECT_EQ(bgr[at + 1], rgb[at + 1]);
                    EXPECT_EQ(bgr[at + 2], rgb[at + 0]);
                    EXPECT_EQ(bgr[at + 3], rgb[at + 3]);
                } else {
                    EXPECT_EQ(0, std::memcmp(&bgr[at], &before[at], 4))
                        << "past row end, " << x << "," << r;
                }
            }
        }
    }
}

TEST(PixmillPlanar, CopiesKeepOrExchangeChromaPlanes) {
    std::mt19937 rng(6);
    const Source s = randomSource(rng, 10, 6, 14);
    for (uint32_t code : {1u, 16u}) {
        SCOPED_TRACE("format " + std::to_string(code));
        const uint32_t d = 12;  // luma pitch in bytes; chroma pitch 6
        std::vector<uint8_t> y(size_t(d) * s.h, kSentinel), u(size_t(d / 2) * s.h / 2, kSentinel),
            v = u;
        TPixmillFrameParam p = record(s, code, d, y.data());
        p.pOutU = u.data(), p.pOutV = v.data();
        ASSERT_EQ(Pixmill_OneFrame(nullptr, &p), 0);
        for (int r = 0; r < s.h; ++r)
            for (uint32_t x = 0; x < d; ++x)
                ASSERT_EQ(y[r * d + x], x < 10 ? s.Y(int(x), r) : kSentinel) << x << "," << r;
        const std::vector<uint8_t>& wantU = code == 1 ? s.u : s.v;
        const std::vector<uint8_t>& wantV = code == 1 ? s.v : s.u;
        for (int r = 0; r < s.h / 2; ++r) {
            for (uint32_t x = 0; x < d / 2; ++x) {
                ASSERT_EQ(u[r * (d / 2) + x], x < 5 ? wantU[r * (s.stride / 2) + x] : kSentinel);
                ASSERT_EQ(v[r * (d / 2) + x], x < 5 ? wantV[r * (s.stride / 2) + x] : kSentinel);
            }
        }
    }
}

/* Input layout 1 with height 4: reads two luma rows and one row of each chroma plane,
 * writes four luma rows and two rows of each chroma plane, chroma planes at pOut + S and
 * pOut + S * 5 / 4 (S = dwOutPlaneHeight x dwOutStride). Output format and the planar
 * output pointers are not read. */
TEST(PixmillRowDoubled, HeightFourWritesDoubledRowsAtPlanePositions) {
    const uint32_t inStride = 8, w = 6, d = 10, planeRows = 4;
    std::vector<uint8_t> y(inStride * 3), u(inStride / 2 * 2), v(u.size());
    for (size_t i = 0; i < y.size(); ++i)
        y[i] = uint8_t(i < 2 * inStride ? 1 + i : 0xEE);  // row 2 never read
    for (size_t i = 0; i < u.size(); ++i) u[i] = uint8_t(i < inStride / 2 ? 0x40 + i : 0xEE);
    for (size_t i = 0; i < v.size(); ++i) v[i] = uint8_t(i < inStride / 2 ? 0x80 + i : 0xEE);
    const size_t S = planeRows * d;
    std::vector<uint8_t> out(S * 2, kSentinel);

    TPixmillFrameParam p{};
    p.dwInFormat = 1, p.dwInStride = inStride, p.dwFrameWidth = w, p.dwFrameHeight = 4;
    p.dwOutStride = d, p.dwOutPlaneHeight = planeRows, p.dwMustBeOne = 1;
    p.dwOutFormat = 2;  // would fail if it were read
    p.pInY = y.data(), p.pInU = u.data(), p.pInV = v.data(), p.pOut = out.data();
    p.pOutU = reinterpret_cast<uint8_t*>(uintptr_t(16)),
    p.pOutV = reinterpret_cast<uint8_t*>(uintptr_t(32));
    ASSERT_EQ(Pixmill_OneFrame(reinterpret_cast<PIXMILL_HANDLE>(uintptr_t(0x1234)), &p), 0);

    std::vector<uint8_t> want(out.size(), kSentinel);
    for (uint32_t r = 0; r < 4; ++r)
        for (uint32_t x = 0; x < w; ++x) want[r * d + x] = y[(r / 2) * inStride + x];
    const size_t cb = S, cr = S * 5 / 4, dc = d / 2;
    for (uint32_t r = 0; r < 2; ++r) {
        for (uint32_t x = 0; x < w / 2; ++x) {
            want[cb + r * dc + x] = u[x];
            want[cr + r * dc + x] = v[x];
        }
    }
    EXPECT_EQ(out, want);
}

/* Every refused record: -1, and no byte of any destination changes. */
TEST(PixmillFailures, RefusedRecordsLeaveDestinationUntouched) {
    std::mt19937 rng(8);
    const Source s = randomSource(rng, 8, 4, 8);
    struct Case {
        const char* what;
        std::function<void(TPixmillFrameParam&)> edit;
    };
    const Case cases[] = {
        {"input layout 0", [](TPixmillFrameParam& p) { p.dwInFormat = 0; }},
        {"input layout 2", [](TPixmillFrameParam& p) { p.dwInFormat = 2; }},
        {"input layout 8", [](TPixmillFrameParam& p) { p.dwInFormat = 8; }},
        {"input layout ~0", [](TPixmillFrameParam& p) { p.dwInFormat = ~0u; }},
        {"layout 7, dwMustBeOne 0", [](TPixmillFrameParam& p) { p.dwMustBeOne = 0; }},
        {"layout 7, dwMustBeOne 2", [](TPixmillFrameParam& p) { p.dwMustBeOne = 2; }},
        {"layout 1, dwMustBeOne 0",
         [](TPixmillFrameParam& p) { p.dwInFormat = 1, p.dwMustBeOne = 0; }},
        {"output 0", [](TPixmillFrameParam& p) { p.dwOutFormat = 0; }},
        {"output 2", [](TPixmillFrameParam& p) { p.dwOutFormat = 2; }},
        {"output 4", [](TPixmillFrameParam& p) { p.dwOutFormat = 4; }},
        {"output 10", [](TPixmillFrameParam& p) { p.dwOutFormat = 10; }},
        {"output 11", [](TPixmillFrameParam& p) { p.dwOutFormat = 11; }},
        {"output 17", [](TPixmillFrameParam& p) { p.dwOutFormat = 17; }},
        {"output ~0", [](TPixmillFrameParam& p) { p.dwOutFormat = ~0u; }},
        {"width 0", [](TPixmillFrameParam& p) { p.dwFrameWidth = 0; }},
        {"height 1", [](TPixmillFrameParam& p) { p.dwFrameHeight = 1; }},
        {"width above 2^31", [](TPixmillFrameParam& p) { p.dwFrameWidth = 0x80000008u; }},
        {"no luma plane", [](TPixmillFrameParam& p) { p.pInY = nullptr; }},
        {"no Cr plane, format 9",
         [](TPixmillFrameParam& p) { p.dwOutFormat = 9, p.pInV = nullptr; }},
        {"no Cb plane, format 8",
         [](TPixmillFrameParam& p) { p.dwOutFormat = 8, p.pInU = nullptr; }},
        {"no Cb plane, format 1",
         [](TPixmillFrameParam& p) { p.dwOutFormat = 1, p.pInU = nullptr; }},
        {"no Cr output, format 16",
         [](TPixmillFrameParam& p) { p.dwOutFormat = 16, p.pOutV = nullptr; }},
        {"planar width 1", [](TPixmillFrameParam& p) { p.dwOutFormat = 1, p.dwFrameWidth = 1; }},
        {"pitch beyond the step type",
         [](TPixmillFrameParam& p) { p.dwOutFormat = 15, p.dwOutStride = 0x20000000u; }},
        {"input pitch beyond the step type",
         [](TPixmillFrameParam& p) { p.dwInStride = 0x80000000u; }},
        {"layout 1, no output", [](TPixmillFrameParam& p) { p.dwInFormat = 1, p.pOut = nullptr; }},
        {"layout 1, no Cr plane",
         [](TPixmillFrameParam& p) { p.dwInFormat = 1, p.pInV = nullptr; }},
        {"layout 1, width 0", [](TPixmillFrameParam& p) { p.dwInFormat = 1, p.dwFrameWidth = 0; }},
    };
    {
        // The unedited record converts, so each case below fails for its own edit.
        std::vector<uint8_t> out(8 * 4 * 8, kSentinel);
        TPixmillFrameParam p = record(s, 15, 8, out.data());
        ASSERT_EQ(Pixmill_OneFrame(nullptr, &p), 0);
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> out(8 * 4 * 8, kSentinel), u(64, kSentinel), v(64, kSentinel);
        TPixmillFrameParam p = record(s, 15, 8, out.data());
        p.pOutU = u.data(), p.pOutV = v.data(), p.dwOutPlaneHeight = 4;
        c.edit(p);
        EXPECT_EQ(Pixmill_OneFrame(nullptr, &p), -1);
        for (const auto* buf : {&out, &u, &v})
            for (uint8_t b : *buf) ASSERT_EQ(b, kSentinel);
    }
    EXPECT_EQ(Pixmill_OneFrame(nullptr, nullptr), -1);
}

/* An odd width or height converts the even part and reports -1: the picture is incomplete. */
TEST(PixmillFailures, OddSizeReportsIncompletePicture) {
    std::mt19937 rng(9);
    const Source s = randomSource(rng, 7, 5, 8);
    std::vector<uint8_t> odd(7 * 3 * 5, kSentinel);
    TPixmillFrameParam p = record(s, 7, 7, odd.data());
    EXPECT_EQ(Pixmill_OneFrame(nullptr, &p), -1);
    for (int r = 0; r < 5; ++r) {
        for (int x = 0; x < 7; ++x) {
            const bool inside = r < 4 && x < 6;
            const uint8_t* px = &odd[(r * 7 + x) * 3];
            if (!inside) {
                EXPECT_EQ(px[0], kSentinel) << x << "," << r;
                continue;
            }
            const Rgb c = ycbcr(s.Y(x, r), s.U(x, r), s.V(x, r));
            EXPECT_EQ(px[0], c.b);
            EXPECT_EQ(px[1], c.g);
            EXPECT_EQ(px[2], c.r);
        }
    }
}

TEST(PixmillConcurrency, CallsOnSeveralThreadsGiveSerialResults) {
    std::mt19937 rng(10);
    const Source s = randomSource(rng, 130, 40, 136);
    const uint32_t codes[] = {3, 5, 7, 8, 9, 13, 14, 15};
    std::vector<std::vector<uint8_t>> serial, parallel;
    for (uint32_t code : codes) {
        serial.emplace_back(size_t(130) * 4 * 40, 0);
        TPixmillFrameParam p = record(s, code, 130, serial.back().data());
        ASSERT_EQ(Pixmill_OneFrame(nullptr, &p), 0);
    }
    parallel.assign(serial.size(), std::vector<uint8_t>(size_t(130) * 4 * 40, 0));
    std::vector<std::thread> threads;
    std::vector<int32_t> results(serial.size(), 1);
    for (size_t i = 0; i < serial.size(); ++i) {
        threads.emplace_back([&, i] {
            TPixmillFrameParam p = record(s, codes[i], 130, parallel[i].data());
            results[i] = Pixmill_OneFrame(nullptr, &p);
        });
    }
    for (auto& t : threads) t.join();
    for (size_t i = 0; i < serial.size(); ++i) {
        EXPECT_EQ(results[i], 0);
        EXPECT_EQ(parallel[i], serial[i]) << "format " << codes[i];
    }
}

}  // namespace
