// The software presentation into a real X window: the bitmap orientation, the two-pixel
// shift, the halftone stretch, 4:2:2 output through the 16.16 tables, odd sizes, and the
// failure paths (no window, failed lock, no output buffer).
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "fisheye_colour.h"
#include "fisheye_present.h"
#include "fisheye_softpath.h"
#include "vimage.h"
#include "x11_test_window.h"

namespace {

constexpr uint32_t kBackground = 0x202020;

// A software path with an output frame and its presentation image, and the live view
// that describes them.
struct PresentRecord {
    TFisheyeView view{};
    TFisheyeSoftPath soft{};
    TFisheyeView* info = &view;
    std::vector<uint8_t> out, present;

    PresentRecord(uint32_t w, uint32_t h, uint32_t format, bool withBuffer = true) {
        TFisheyeView& L = view;
        EXPECT_EQ(0, VImage_Initial(w, h, w, format, &L.tOutFormat));  // pitch = width
        uint32_t size = 0;
        VImage_BufferSize(&L.tOutFormat, &size);
        out.assign(size, 0);
        present.assign(2 * size, 0xAB);
        EXPECT_EQ(0, VImage_Initial(w, h, w, format == pfRGB24 ? pfRGB24 : pfRGB32, &soft.tPresentImage));
        soft.pOut = withBuffer ? out.data() : nullptr;
        soft.tPresentImage.pBuffer = present.data();
    }
    int32_t draw(uintptr_t hWnd, const TFisheyeRect* pRect) { return Fisheye_SoftPresent(&soft, &view, hWnd, pRect); }
    uint8_t* px(uint32_t x, uint32_t y) {
        const TVImage& o = info->tOutFormat;
        return out.data() + (static_cast<size_t>(y) * o.dwStride + x) * o.abyStep[0];
    }
};

class Present : public ::testing::Test {
protected:
    X11TestWindow win{40, 30, kBackground};
    void SetUp() override { ASSERT_TRUE(win.ok()); }
    uint32_t at(const std::vector<uint32_t>& px, int x, int y) const {
        return px[static_cast<size_t>(y) * win.width() + x];
    }
};

uint32_t rgbOf(uint32_t x, uint32_t y) { return (x * 6 + 10) << 16 | (y * 8 + 20) << 8 | ((x + y) * 3 + 5); }

void fillRgb(PresentRecord& r) {
    const TVImage& o = r.info->tOutFormat;
    for (uint32_t y = 0; y < o.dwHeight; ++y)
        for (uint32_t x = 0; x < o.dwWidth; ++x) {
            const uint32_t v = rgbOf(x, y);
            uint8_t* p = r.px(x, y);
            p[0] = v & 0xFF;
            p[1] = (v >> 8) & 0xFF;
            p[2] = v >> 16;
        }
}

TEST_F(Present, Rgb32FrameLandsTwoPixelsAboveTheRectangleTopRowFirst) {
    PresentRecord r(12, 8, pfRGB32);
    fillRgb(r);
    const TFisheyeRect rc{5, 6, 17, 14};  // same size as the frame: a 1:1 halftone copy
    ASSERT_EQ(0, r.draw(win.id(), &rc));
    const std::vector<uint32_t> px = win.read();
    for (uint32_t y = 0; y < 8; ++y)
        for (uint32_t x = 0; x < 12; ++x) ASSERT_EQ(rgbOf(x, y), at(px, 5 + x, 4 + y)) << x << "," << y;
    EXPECT_EQ(kBackground, at(px, 5, 12));  // the rectangle's last two rows stay empty
    EXPECT_EQ(kBackground, at(px, 5, 13));
    EXPECT_EQ(kBackground, at(px, 4, 4));
}

TEST_F(Present, WithoutARectangleTheFrameFillsTheClientArea) {
    PresentRecord r(40, 30, pfRGB32);
    fillRgb(r);
    ASSERT_EQ(0, r.draw(win.id(), nullptr));
    const std::vector<uint32_t> px = win.read();
    // Shifted two pixels up: window row 0 shows frame row 2; the last two rows stay empty.
    EXPECT_EQ(rgbOf(0, 2), at(px, 0, 0));
    EXPECT_EQ(rgbOf(39, 29), at(px, 39, 27));
    EXPECT_EQ(rgbOf(17, 13), at(px, 17, 11));
    EXPECT_EQ(kBackground, at(px, 0, 28));
    EXPECT_EQ(kBackground, at(px, 39, 29));
}

TEST_F(Present, StretchAveragesWithHalftone) {
    PresentRecord r(8, 4, pfRGB32);
    // 2 x 2 blocks of 0, 40, 80, 120 grey: each averages to 60.
    for (uint32_t y = 0; y < 4; ++y)
        for (uint32_t x = 0; x < 8; ++x) std::memset(r.px(x, y), static_cast<int>(40 * ((x & 1) + 2 * (y & 1))), 3);
    const TFisheyeRect rc{0, 2, 4, 4};
    ASSERT_EQ(0, r.draw(win.id(), &rc));
    const std::vector<uint32_t> px = win.read();
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 4; ++x) EXPECT_EQ(0x3C3C3Cu, at(px, x, y)) << x << "," << y;
}

TEST_F(Present, Rgb24RowsThatAreNotFourByteMultiplesDoNotSkew) {
    PresentRecord r(5, 4, pfRGB24);  // 15-byte rows
    fillRgb(r);
    const TFisheyeRect rc{0, 2, 5, 6};
    ASSERT_EQ(0, r.draw(win.id(), &rc));
    const std::vector<uint32_t> px = win.read();
    for (uint32_t y = 0; y < 4; ++y)
        for (uint32_t x = 0; x < 5; ++x) EXPECT_EQ(rgbOf(x, y), at(px, x, y)) << x << "," << y;
}

struct YuvCase {
    uint8_t y, u, v;
    uint32_t rgb;  // expected 0xRRGGBB
};

// Hand-computed from full-range BT.601: Y and the chroma terms, rounded to nearest.
const YuvCase kYuvCases[] = {
    {16, 128, 128, 0x101010},   // neutral chroma keeps the grey level
    {235, 128, 128, 0xEBEBEB},  // no video-range stretch: 235 stays 235
    {255, 128, 255, 0xFFA4FF},  // red 433.1 clips to 255, green 164.3, blue 255
    {100, 140, 110, 0x4B6D79},  // R 74.76, G 108.72, B 121.26 -> 75, 109, 121
    {0, 128, 0, 0x005B00},      // red -179.5 clips to 0, green 91.4 -> 91
};

TEST(Present422, TablesGiveTheHandComputedPixels) {
    for (bool uyvy : {false, true}) {
        for (const YuvCase& c : kYuvCases) {
            // One pair whose two pixels share U, V; the second Y is 16 (black).
            const uint8_t yuy2[4] = {c.y, c.u, 16, c.v};
            const uint8_t uyvyBytes[4] = {c.u, c.y, c.v, 16};
            uint8_t out[8];
            std::memset(out, 0xCD, sizeof out);
            Fisheye_Present422ToRgb32(uyvy ? uyvyBytes : yuy2, 2, out, 2, 2, 1, uyvy);
            const uint32_t got = static_cast<uint32_t>(out[2]) << 16 | out[1] << 8 | out[0];
            EXPECT_EQ(c.rgb, got) << (uyvy ? "UYVY " : "YUY2 ") << int(c.y) << "," << int(c.u) << "," << int(c.v);
            EXPECT_EQ(0, out[3]);  // fourth byte written as 0
            EXPECT_EQ(0, out[7]);
        }
    }
}

TEST(Present422, OddWidthWithoutPaddingStaysInsideBothBuffers) {
    // Three pixels per row and a pitch of three: the last pair has only its first half.
    // Exact-size heap buffers let ASan catch a read or write past either end.
    const uint32_t W = 3, H = 2;
    std::vector<uint8_t> src(W * H * 2), dst(W * H * 4, 0xCD);
    for (uint32_t row = 0; row < H; ++row) {
        uint8_t* s = src.data() + row * W * 2;
        const uint8_t bytes[6] = {100, 140, 100, 110, 235, 128};  // Y0 U Y1 V | Y0 U
        std::memcpy(s, bytes, 6);
    }
    Fisheye_Present422ToRgb32(src.data(), W, dst.data(), W, W, H, false);
    // The lone pixel (Y 235, U 128) borrows V 110 from the pair before it:
    // R = 235 + 1.402 x (110 - 128) = 209.8 -> 210, G = 235 + 0.714 x 18 = 247.9 -> 248.
    for (uint32_t row = 0; row < H; ++row) {
        const uint8_t* p = dst.data() + row * W * 4 + 8;
        EXPECT_EQ(235, p[0]);
        EXPECT_EQ(248, p[1]);
        EXPECT_EQ(210, p[2]);
        EXPECT_EQ(0x4B6D79u, static_cast<uint32_t>(dst[row * W * 4 + 2]) << 16 |
                                 dst[row * W * 4 + 1] << 8 | dst[row * W * 4]);
    }
}

TEST(Present422, FirstUseFromSeveralThreadsAgrees) {
    const uint8_t pair[4] = {100, 140, 100, 110};
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&] {
            uint8_t out[8];
            Fisheye_Present422ToRgb32(pair, 2, out, 2, 2, 1, false);
            if (out[0] != 0x79 || out[1] != 0x6D || out[2] != 0x4B) ++wrong;
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(0, wrong.load());
}

// A colour chart converted to 4:2:2 by vimage and shown back through the presentation
// keeps its colours: both sides use one BT.601 range.
struct ChartColour {
    const char* name;
    uint8_t r, g, b;
};

const ChartColour kChart[] = {
    {"black", 0, 0, 0},         {"white", 255, 255, 255},      {"light grey", 220, 220, 220},
    {"dark grey", 30, 30, 30},  {"magenta", 226, 39, 196},     {"red", 255, 0, 0},
    {"green", 0, 255, 0},       {"blue", 0, 0, 255},           {"cyan", 0, 255, 255},
    {"yellow", 255, 255, 0},    {"skin", 224, 172, 138},       {"foliage", 87, 108, 67},
    {"sky", 98, 122, 157},      {"orange", 214, 126, 44},      {"purple", 80, 91, 166},
    {"near black", 16, 16, 16}, {"near white", 235, 235, 235},
};

TEST(Present422, ColourChartSurvivesTheRoundTripThroughYuy2) {
    constexpr uint32_t kN = sizeof kChart / sizeof kChart[0];
    // One row, each colour on one pair of pixels (4:2:2 shares chroma within a pair).
    TVImage rgb{}, yuv{};
    ASSERT_EQ(0, VImage_Initial(2 * kN, 1, 2 * kN, pfRGB32, &rgb));
    ASSERT_EQ(0, VImage_Initial(2 * kN, 1, 2 * kN, pfYUY2, &yuv));
    std::vector<uint8_t> in(2 * kN * 4, 0), packed(2 * kN * 2), shown(2 * kN * 4);
    for (uint32_t i = 0; i < 2 * kN; ++i) {
        const ChartColour& c = kChart[i / 2];
        in[4 * i] = c.b, in[4 * i + 1] = c.g, in[4 * i + 2] = c.r;
    }
    rgb.pBuffer = in.data();
    yuv.pBuffer = packed.data();
    ASSERT_EQ(0, VImage_Convert(&rgb, &yuv));
    for (bool uyvy : {false, true}) {
        std::vector<uint8_t> src = packed;
        if (uyvy) {
            for (size_t i = 0; i < src.size(); i += 2) std::swap(src[i], src[i + 1]);
        }
        Fisheye_Present422ToRgb32(src.data(), 2 * kN, shown.data(), 2 * kN, 2 * kN, 1, uyvy);
        for (uint32_t i = 0; i < 2 * kN; ++i) {
            const ChartColour& c = kChart[i / 2];
            EXPECT_NEAR(c.b, shown[4 * i], 2) << c.name << (uyvy ? " UYVY" : " YUY2") << " blue";
            EXPECT_NEAR(c.g, shown[4 * i + 1], 2)
                << c.name << (uyvy ? " UYVY" : " YUY2") << " green";
            EXPECT_NEAR(c.r, shown[4 * i + 2], 2) << c.name << (uyvy ? " UYVY" : " YUY2") << " red";
        }
    }
}

TEST_F(Present, PackedOutputIsConvertedIntoThePresentationImage) {
    for (uint32_t format : {pfYUY2, pfUYVY}) {
        PresentRecord r(8, 4, format);
        // Each pair shows one of the hand-computed colours, cycling along rows and columns.
        for (uint32_t y = 0; y < 4; ++y)
            for (uint32_t x = 0; x < 8; x += 2) {
                const YuvCase& c = kYuvCases[(x / 2 + y) % 5];
                uint8_t* q = r.out.data() + (y * 8 + x) * 2;
                const uint8_t yuy2[4] = {c.y, c.u, c.y, c.v}, uyvy[4] = {c.u, c.y, c.v, c.y};
                std::memcpy(q, format == pfYUY2 ? yuy2 : uyvy, 4);
            }
        const TFisheyeRect rc{10, 12, 18, 16};
        ASSERT_EQ(0, r.draw(win.id(), &rc));
        const std::vector<uint32_t> px = win.read();
        for (uint32_t y = 0; y < 4; ++y)
            for (uint32_t x = 0; x < 8; ++x)
                EXPECT_EQ(kYuvCases[(x / 2 + y) % 5].rgb, at(px, 10 + x, 10 + y))
                    << format << ": " << x << "," << y;
    }
}

TEST_F(Present, FailuresAndAMissingBuffer) {
    // No output buffer yet: nothing drawn, success.
    PresentRecord empty(8, 4, pfRGB32, false);
    const TFisheyeRect rc{0, 2, 8, 6};
    EXPECT_EQ(0, empty.draw(win.id(), &rc));
    std::vector<uint32_t> px = win.read();
    EXPECT_EQ(kBackground, at(px, 0, 0));

    // No such window: -1, nothing drawn.
    PresentRecord r(8, 4, pfRGB32);
    fillRgb(r);
    EXPECT_EQ(-1, r.draw(0x1FFFFFFF, &rc));
    EXPECT_EQ(-1, r.draw(0, nullptr));
}

}  // namespace

namespace {

// The whole road a host takes: Fisheye_Present on a handle whose YUY2 output was written
// through the output lock lands in the window converted, shifted and top row first.
TEST_F(Present, ThroughTheEngineExports) {
    setenv("VCA_D3D9_DISABLE", "1", 1);
    FISHEYE_HANDLE h = nullptr;
    TFisheyeInitOptions init{FISHEYE_INTERFACE_VERSION};
    ASSERT_EQ(0, Fisheye_Initial(&h, &init));
    TFisheyeOptions opt{};
    ASSERT_EQ(0, VImage_Initial(64, 48, 64, pfYUY2, &opt.tInFormat));
    ASSERT_EQ(0, VImage_Initial(8, 4, 8, pfYUY2, &opt.tOutFormat));
    opt.dwFlags = fofInFormat | fofOutFormat;
    ASSERT_EQ(0, Fisheye_SetOptions(h, &opt));
    void* p = nullptr;
    ASSERT_EQ(0, Fisheye_LockOutBuffer(h, &p));
    for (uint32_t y = 0; y < 4; ++y)
        for (uint32_t x = 0; x < 8; x += 2) {
            const YuvCase& c = kYuvCases[(x / 2 + y) % 5];
            const uint8_t pair[4] = {c.y, c.u, c.y, c.v};
            std::memcpy(static_cast<uint8_t*>(p) + (y * 8 + x) * 2, pair, 4);
        }
    ASSERT_EQ(0, Fisheye_UnlockOutBuffer(h));
    const TFisheyeRect rc{20, 10, 28, 14};
    ASSERT_EQ(0, Fisheye_Present(h, win.id(), &rc));
    const std::vector<uint32_t> px = win.read();
    for (uint32_t y = 0; y < 4; ++y)
        for (uint32_t x = 0; x < 8; ++x)
            EXPECT_EQ(kYuvCases[(x / 2 + y) % 5].rgb, at(px, 20 + x, 8 + y)) << x << "," << y;
    EXPECT_EQ(0, Fisheye_Release(&h));
}

}  // namespace
