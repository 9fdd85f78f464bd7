// The gdi layer against a real X server: device contexts, the client rectangle, and
// StretchDIBits read back with XGetImage (orientation, row padding, mirroring, nearest
// and area-averaged stretching, clipping, refusals).
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "gdi.h"
#include "x11_test_window.h"

namespace {

#if defined(GDI_TEST_WITHOUT_SHM)
// Set before the layer's first call opens the display.
const bool kNoShm = [] { return setenv("VCA_GDI_NO_SHM", "1", 1) == 0; }();
#endif

// A bitmap built from a top-down picture of 0xRRGGBB values.
struct Dib {
    BITMAPINFO info{};
    std::vector<uint8_t> bits;

    Dib(int w, int h, const std::vector<uint32_t>& picture, int bitCount, bool topDown) {
        info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
        info.bmiHeader.biWidth = w;
        info.bmiHeader.biHeight = topDown ? -h : h;
        info.bmiHeader.biPlanes = 1;
        info.bmiHeader.biBitCount = static_cast<uint16_t>(bitCount);
        info.bmiHeader.biCompression = BI_RGB;
        // Each row is padded to a multiple of four bytes. A 5-pixel 24-bit row holds (5 * 24 + 31)
        // / 32 * 4 = 16 bytes: 15 pixel bytes and one padding byte. A 32-bit row never needs
        // padding.
        const size_t rowBytes = ((static_cast<size_t>(w) * bitCount + 31) / 32) * 4;
        // The buffer is filled with 0xEE before the pixels are written, so any padding the layer
        // wrongly reads as a pixel shows up as a visible colour.
        bits.assign(rowBytes * h, 0xEE);  // padding bytes get a visible value
        for (int y = 0; y < h; ++y) {
            // A bottom-up bitmap stores the picture's last row first in memory. For h = 3, picture
            // row 0 goes to memory row 2.
            const int memRow = topDown ? y : h - 1 - y;
            for (int x = 0; x < w; ++x) {
                uint8_t* p = bits.data() + memRow * rowBytes + static_cast<size_t>(x) * (bitCount / 8);
                const uint32_t v = picture[static_cast<size_t>(y) * w + x];
                // Pixel bytes are stored blue, green, red. So the low byte of 0xRRGGBB is written
                // first.
                p[0] = v & 0xFF;
                p[1] = (v >> 8) & 0xFF;
                p[2] = (v >> 16) & 0xFF;
                // The fourth byte of a 32-bit pixel gets a nonzero filler. The expected colours
                // carry only the three RGB bytes.
                if (bitCount == 32) p[3] = 0x77;
            }
        }
    }
};

// Every pixel gets its own value while w and h stay below 16. Red is 0x10 * (y + 1), green is 0x10
// * (x + 1) and blue is 0x40. For example, (x 2, y 1) gives 0x203040.
std::vector<uint32_t> distinctPicture(int w, int h) {
    std::vector<uint32_t> v(static_cast<size_t>(w) * h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) v[static_cast<size_t>(y) * w + x] = 0x100000u * (y + 1) + 0x1000u * (x + 1) + 0x40u;
    return v;
}

// SetUp opens a context on a fresh 64 x 48 window and TearDown releases it. dc stays null when
// SetUp stops early, so TearDown then releases nothing.
class GdiWindow : public ::testing::Test {
protected:
    // The window's default background is 0x202020. Tests compare against that value to prove
    // nothing was drawn at a pixel.
    X11TestWindow win{64, 48};
    HDC dc = nullptr;
    void SetUp() override {
        ASSERT_TRUE(win.ok());
        dc = GetDC(win.id());
        ASSERT_NE(nullptr, dc);
    }
    void TearDown() override {
        if (dc != nullptr) {
            // ReleaseDC returns 1 when given the context that GetDC returned for this same window.
            EXPECT_EQ(1, ReleaseDC(win.id(), dc));
        }
    }
    // Indexes the row-major result of read(), whose rows are the window's full width.
    uint32_t at(const std::vector<uint32_t>& px, int x, int y) const {
        return px[static_cast<size_t>(y) * win.width() + x];
    }
};

TEST_F(GdiWindow, ClientRectAndStretchMode) {
    RECT rc{};
    ASSERT_NE(0, GetClientRect(win.id(), &rc));
    EXPECT_EQ(0, rc.left);
    EXPECT_EQ(0, rc.top);
    EXPECT_EQ(64, rc.right);
    EXPECT_EQ(48, rc.bottom);
    // SetStretchBltMode returns the previous mode, and a fresh context starts at BLACKONWHITE.
    // Modes 0 and 5 are refused with 0 and leave the mode unchanged, which is why the last call
    // still returns COLORONCOLOR.
    EXPECT_EQ(BLACKONWHITE, SetStretchBltMode(dc, HALFTONE));
    EXPECT_EQ(HALFTONE, SetStretchBltMode(dc, COLORONCOLOR));
    EXPECT_EQ(0, SetStretchBltMode(dc, 0));
    EXPECT_EQ(0, SetStretchBltMode(dc, 5));
    EXPECT_EQ(COLORONCOLOR, SetStretchBltMode(dc, COLORONCOLOR));
}

struct OrientationCase {
    const char* name;
    int bitCount;
    bool topDown;
    bool flipSource;  // ySrc = H - 1, SrcHeight = -H
};

class GdiOrientation : public GdiWindow, public ::testing::WithParamInterface<OrientationCase> {};

// A 5 x 3 picture drawn 1:1: rows appear in picture order, or mirrored with a negative
// source height; 24-bit rows carry a padding byte that must not shift the next row.
TEST_P(GdiOrientation, OneToOneKeepsEveryPixel) {
    const OrientationCase& c = GetParam();
    const int w = 5, h = 3;
    const std::vector<uint32_t> pic = distinctPicture(w, h);
    const Dib dib(w, h, pic, c.bitCount, c.topDown);
    // With ySrc = h - 1 and height -h, the source is read from its last row upward, so picture row
    // h - 1 - y lands on destination row y.
    const int ySrc = c.flipSource ? h - 1 : 0;
    const int sh = c.flipSource ? -h : h;
    // StretchDIBits returns the number of source scan lines, here h = 3.
    ASSERT_EQ(h, StretchDIBits(dc, 10, 7, w, h, 0, ySrc, w, sh, dib.bits.data(), &dib.info,
                               DIB_RGB_COLORS, SRCCOPY));
    const std::vector<uint32_t> px = win.read();
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const int srcRow = c.flipSource ? h - 1 - y : y;
            EXPECT_EQ(pic[static_cast<size_t>(srcRow) * w + x], at(px, 10 + x, 7 + y)) << x << "," << y;
        }
    }
    // The rectangle covers x 10..14 and y 7..9. The three probes sit just left of it, just right
    // of it and just below it.
    EXPECT_EQ(0x202020u, at(px, 9, 7));   // nothing drawn outside the rectangle
    EXPECT_EQ(0x202020u, at(px, 15, 7));
    EXPECT_EQ(0x202020u, at(px, 10, 10));
}

INSTANTIATE_TEST_SUITE_P(Bitmaps, GdiOrientation,
                         ::testing::Values(OrientationCase{"BottomUp32", 32, false, false},
                                           OrientationCase{"TopDown32", 32, true, false},
                                           OrientationCase{"BottomUp24", 24, false, false},
                                           OrientationCase{"TopDown24", 24, true, false},
                                           OrientationCase{"BottomUp32Flipped", 32, false, true},
                                           OrientationCase{"TopDown24Flipped", 24, true, true}),
                         [](const auto& i) { return std::string(i.param.name); });

TEST_F(GdiWindow, BottomUpFlippedShowsTheFirstBufferRowOnTop) {
    // The way the engine draws its output: a bottom-up header over a top-down buffer,
    // source y = H - 1 and height -H, so the buffer's first row lands at the top.
    const int w = 4, h = 3;
    // Each pixel's red byte, at offset 2, is 50 * (row + 1). This makes every memory row
    // recognisable on screen.
    std::vector<uint8_t> buffer(static_cast<size_t>(w) * h * 4, 0);
    for (int row = 0; row < h; ++row)
        for (int x = 0; x < w; ++x) buffer[(row * w + x) * 4 + 2] = static_cast<uint8_t>(50 * (row + 1));
    BITMAPINFO bmi{};
    // The positive height makes the header bottom-up. Reading from y = h - 1 with height -h then
    // puts memory row 0 at destination row 0.
    bmi.bmiHeader = {sizeof(BITMAPINFOHEADER), w, h, 1, 32, BI_RGB, 0, 0, 0, 0, 0};
    ASSERT_NE(0, StretchDIBits(dc, 0, 0, w, h, 0, h - 1, w, -h, buffer.data(), &bmi, DIB_RGB_COLORS, SRCCOPY));
    const std::vector<uint32_t> px = win.read();
    EXPECT_EQ(50u << 16, at(px, 0, 0));
    EXPECT_EQ(100u << 16, at(px, 3, 1));
    EXPECT_EQ(150u << 16, at(px, 1, 2));
}

TEST_F(GdiWindow, NearestDoublesEachPixel) {
    const std::vector<uint32_t> pic = distinctPicture(3, 2);
    const Dib dib(3, 2, pic, 32, true);
    SetStretchBltMode(dc, COLORONCOLOR);
    // 3 x 2 to 6 x 4 is an exact doubling. Destination (x, y) shows source (x / 2, y / 2), so each
    // source pixel fills a 2 x 2 block.
    ASSERT_NE(0, StretchDIBits(dc, 0, 0, 6, 4, 0, 0, 3, 2, dib.bits.data(), &dib.info, DIB_RGB_COLORS, SRCCOPY));
    const std::vector<uint32_t> px = win.read();
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 6; ++x) EXPECT_EQ(pic[(y / 2) * 3 + x / 2], at(px, x, y)) << x << "," << y;
}

TEST_F(GdiWindow, NearestShrinkPicksPixelCentres) {
    // 6 -> 2 columns: destination centres 0.5 and 1.5 map to source 1.5 and 4.5 -> 1, 4.
    const std::vector<uint32_t> pic = distinctPicture(6, 1);
    // 24-bit rows of 6 pixels are 18 bytes, padded to 20, so the padding path is exercised while
    // shrinking.
    const Dib dib(6, 1, pic, 24, true);
    SetStretchBltMode(dc, COLORONCOLOR);
    ASSERT_NE(0, StretchDIBits(dc, 0, 0, 2, 1, 0, 0, 6, 1, dib.bits.data(), &dib.info, DIB_RGB_COLORS, SRCCOPY));
    const std::vector<uint32_t> px = win.read();
    EXPECT_EQ(pic[1], at(px, 0, 0));
    EXPECT_EQ(pic[4], at(px, 1, 0));
}

TEST_F(GdiWindow, HalftoneAveragesEachDestinationArea) {
    // 4 x 2 -> 2 x 1: each destination pixel is the mean of a 2 x 2 block.
    const std::vector<uint32_t> pic = {0x000000, 0x646464, 0x0A141E, 0x1E140A,
                                       0x323232, 0xFAFAFA, 0x283C50, 0x503C28};
    const Dib dib(4, 2, pic, 32, false);
    SetStretchBltMode(dc, HALFTONE);
    ASSERT_NE(0, StretchDIBits(dc, 0, 0, 2, 1, 0, 0, 4, 2, dib.bits.data(), &dib.info, DIB_RGB_COLORS, SRCCOPY));
    // (0 + 100 + 50 + 250) / 4 = 100; red (10 + 30 + 40 + 80) / 4 = 40, green 40, blue 40.
    std::vector<uint32_t> px = win.read();
    EXPECT_EQ(0x646464u, at(px, 0, 0));
    // In hex, 40 is 0x28, so the second average reads 0x282828.
    EXPECT_EQ(0x282828u, at(px, 1, 0));

    // 3 -> 2 columns: weights 2/3, 1/3 and 1/3, 2/3 over grey 0, 90, 180: 30 and 150.
    const std::vector<uint32_t> row = {0x000000, 0x5A5A5A, 0xB4B4B4};
    const Dib dib3(3, 1, row, 24, true);
    ASSERT_NE(0, StretchDIBits(dc, 0, 5, 2, 1, 0, 0, 3, 1, dib3.bits.data(), &dib3.info, DIB_RGB_COLORS, SRCCOPY));
    px = win.read();
    // In hex, 30 is 0x1E and 150 is 0x96.
    EXPECT_EQ(0x1E1E1Eu, at(px, 0, 5));
    EXPECT_EQ(0x969696u, at(px, 1, 5));

    // Enlarging 2 -> 4: every destination pixel covers half a source pixel lying inside
    // one source pixel, so nothing is blended.
    const std::vector<uint32_t> two = {0x102030, 0x708090};
    const Dib dib2(2, 1, two, 32, true);
    ASSERT_NE(0, StretchDIBits(dc, 0, 8, 4, 1, 0, 0, 2, 1, dib2.bits.data(), &dib2.info, DIB_RGB_COLORS, SRCCOPY));
    px = win.read();
    // Pixel 1 covers source 0.5..1.0, inside pixel 0. Pixel 2 covers 1.0..1.5, inside pixel 1.
    EXPECT_EQ(0x102030u, at(px, 1, 8));
    EXPECT_EQ(0x708090u, at(px, 2, 8));
    // 2 -> 3: the middle destination pixel covers half of each source pixel.
    ASSERT_NE(0, StretchDIBits(dc, 0, 9, 3, 1, 0, 0, 2, 1, dib2.bits.data(), &dib2.info, DIB_RGB_COLORS, SRCCOPY));
    px = win.read();
    // Channel by channel, the mean of 0x102030 and 0x708090 is 0x40, 0x50, 0x60.
    EXPECT_EQ(0x405060u, at(px, 1, 9));
}

TEST_F(GdiWindow, HalftoneOfAUniformPictureIsExact) {
    // Any scale factor: weights sum to one, so a flat colour stays that colour.
    const std::vector<uint32_t> flat(7 * 5, 0xC86432);
    const Dib dib(7, 5, flat, 24, false);
    SetStretchBltMode(dc, HALFTONE);
    // 7 x 5 to 23 x 17 is a non-integer ratio on both axes. The loop checks every destination
    // pixel, x 3..25 and y 2..18.
    ASSERT_NE(0, StretchDIBits(dc, 3, 2, 23, 17, 0, 0, 7, 5, dib.bits.data(), &dib.info, DIB_RGB_COLORS, SRCCOPY));
    const std::vector<uint32_t> px = win.read();
    for (int y = 2; y < 19; ++y)
        for (int x = 3; x < 26; ++x) ASSERT_EQ(0xC86432u, at(px, x, y)) << x << "," << y;
}

TEST_F(GdiWindow, ClipsToTheClientArea) {
    const std::vector<uint32_t> pic = distinctPicture(8, 8);
    const Dib dib(8, 8, pic, 32, true);
    // Two pixels above and left of the window, like the engine's shifted picture.
    ASSERT_EQ(8, StretchDIBits(dc, -2, -2, 8, 8, 0, 0, 8, 8, dib.bits.data(), &dib.info, DIB_RGB_COLORS, SRCCOPY));
    std::vector<uint32_t> px = win.read();
    EXPECT_EQ(pic[2 * 8 + 2], at(px, 0, 0));
    EXPECT_EQ(pic[7 * 8 + 7], at(px, 5, 5));
    EXPECT_EQ(0x202020u, at(px, 6, 6));
    // Past the right and bottom edges, and completely outside: success, nothing breaks.
    ASSERT_EQ(8, StretchDIBits(dc, 60, 44, 8, 8, 0, 0, 8, 8, dib.bits.data(), &dib.info, DIB_RGB_COLORS, SRCCOPY));
    px = win.read();
    EXPECT_EQ(pic[0], at(px, 60, 44));
    EXPECT_EQ(pic[3 * 8 + 3], at(px, 63, 47));
    // A rectangle entirely outside the window still returns the full 8 lines.
    EXPECT_EQ(8, StretchDIBits(dc, 1000, 1000, 8, 8, 0, 0, 8, 8, dib.bits.data(), &dib.info, DIB_RGB_COLORS, SRCCOPY));
    // A huge destination is clipped before anything is allocated for it.
    SetStretchBltMode(dc, HALFTONE);
    // Only the 64 x 48 window area is left after clipping. The call must return 8 rather than fail
    // or exhaust memory.
    EXPECT_EQ(8, StretchDIBits(dc, -1000000, -1000000, 2000000, 2000000, 0, 0, 8, 8, dib.bits.data(),
                               &dib.info, DIB_RGB_COLORS, SRCCOPY));
}

TEST_F(GdiWindow, RefusesWhatItCannotDraw) {
    const std::vector<uint32_t> pic = distinctPicture(2, 2);
    Dib dib(2, 2, pic, 32, true);
    // Only the argument under test varies. dw sets the destination width so that a zero width can
    // be tried.
    auto draw = [&](const BITMAPINFO* bmi, const void* bits, unsigned usage, uint32_t rop, int dw = 2) {
        return StretchDIBits(dc, 0, 0, dw, 2, 0, 0, 2, 2, bits, bmi, usage, rop);
    };
    // Null bits, null header, usage 1, an unknown raster operation and a zero destination width
    // each make the call return 0.
    EXPECT_EQ(0, draw(&dib.info, nullptr, DIB_RGB_COLORS, SRCCOPY));
    EXPECT_EQ(0, draw(nullptr, dib.bits.data(), DIB_RGB_COLORS, SRCCOPY));
    EXPECT_EQ(0, draw(&dib.info, dib.bits.data(), 1, SRCCOPY));
    EXPECT_EQ(0, draw(&dib.info, dib.bits.data(), DIB_RGB_COLORS, 0x00EE0086));
    EXPECT_EQ(0, draw(&dib.info, dib.bits.data(), DIB_RGB_COLORS, SRCCOPY, 0));
    // The unary plus turns each captureless lambda into a plain function pointer, so the braced
    // list has a single element type. Each mutation alone must make the call fail.
    for (auto mutate : {+[](BITMAPINFOHEADER& h) { h.biBitCount = 16; }, +[](BITMAPINFOHEADER& h) { h.biCompression = 3; },
                        +[](BITMAPINFOHEADER& h) { h.biWidth = 0; }, +[](BITMAPINFOHEADER& h) { h.biHeight = 0; },
                        +[](BITMAPINFOHEADER& h) { h.biSize = 12; }}) {
        BITMAPINFO bad = dib.info;
        mutate(bad.bmiHeader);
        EXPECT_EQ(0, draw(&bad, dib.bits.data(), DIB_RGB_COLORS, SRCCOPY));
    }
    // A null context fails even with a valid bitmap.
    EXPECT_EQ(0, StretchDIBits(nullptr, 0, 0, 2, 2, 0, 0, 2, 2, dib.bits.data(), &dib.info, DIB_RGB_COLORS, SRCCOPY));
    // Source rectangles reaching outside the 2 x 2 bitmap.
    struct SrcRect {
        int x, y, w, h;
    };
    // In order: x + w past width 2; y + h past height 2; x below zero; rows 0 and -1; columns 1
    // down to -1; and a width of 1 << 30, where x + w could overflow.
    for (const SrcRect& r : {SrcRect{1, 0, 2, 2}, SrcRect{0, 1, 2, 2}, SrcRect{-1, 0, 2, 2},
                             SrcRect{0, 0, 2, -2}, SrcRect{1, 1, -3, 1}, SrcRect{0, 0, 1 << 30, 2}}) {
        EXPECT_EQ(0, StretchDIBits(dc, 0, 0, 2, 2, r.x, r.y, r.w, r.h, dib.bits.data(), &dib.info,
                                   DIB_RGB_COLORS, SRCCOPY))
            << r.x << "," << r.y << " " << r.w << "x" << r.h;
    }
    // Negative sizes from (1, 1) read columns 1, 0 and rows 1, 0, all inside the bitmap, so 2
    // lines are returned.
    EXPECT_EQ(2, StretchDIBits(dc, 0, 0, 2, 2, 1, 1, -2, -2, dib.bits.data(), &dib.info, DIB_RGB_COLORS, SRCCOPY));
    // The context stays open after this mismatch, so TearDown's ReleaseDC on the right window
    // still returns 1.
    EXPECT_EQ(0, ReleaseDC(win.id() + 1, dc));  // not this window's context: kept
}

TEST(GdiWindowLife, MissingOrVanishedWindowsFailWithoutEndingTheProcess) {
    X11TestWindow win(16, 16);
    ASSERT_TRUE(win.ok());
    // An id that names no window.
    EXPECT_EQ(nullptr, GetDC(0x1FFFFFFF));
    RECT rc{};
    EXPECT_EQ(0, GetClientRect(0x1FFFFFFF, &rc));
    EXPECT_EQ(nullptr, GetDC(0));

    HDC dc = GetDC(win.id());
    ASSERT_NE(nullptr, dc);
    const uintptr_t id = win.id();
    // destroy() syncs, so the window is already gone on the server before the layer touches it
    // again.
    win.destroy();
    const std::vector<uint32_t> pic = distinctPicture(2, 2);
    const Dib dib(2, 2, pic, 32, true);
    EXPECT_EQ(0, StretchDIBits(dc, 0, 0, 2, 2, 0, 0, 2, 2, dib.bits.data(), &dib.info, DIB_RGB_COLORS, SRCCOPY));
    EXPECT_EQ(0, GetClientRect(id, &rc));
    // Releasing still succeeds after the window is gone, so the context is freed rather than
    // leaked.
    EXPECT_EQ(1, ReleaseDC(id, dc));
}

}  // namespace

namespace {

TEST(GdiThreads, TwoThreadsDrawIntoTwoWindowsAtOnce) {
    // The second window sits at x = 100 so that both windows are visible at once and both keep
    // their drawing.
    X11TestWindow a(32, 32, 0x202020, 0, 0), b(32, 32, 0x202020, 100, 0);
    ASSERT_TRUE(a.ok());
    ASSERT_TRUE(b.ok());
    // Each round takes a context, sets the mode, draws 16 x 16 onto 32 x 32 and releases the
    // context. drawn counts the calls that returned all 16 lines, and the loop ends early if GetDC
    // fails.
    auto worker = [](uintptr_t win, uint32_t colour, int mode, int* drawn) {
        const std::vector<uint32_t> flat(16 * 16, colour);
        const Dib dib(16, 16, flat, 32, false);
        for (int i = 0; i < 25; ++i) {
            HDC dc = GetDC(win);
            if (dc == nullptr) return;
            SetStretchBltMode(dc, mode);
            *drawn += StretchDIBits(dc, 0, 0, 32, 32, 0, 0, 16, 16, dib.bits.data(), &dib.info,
                                    DIB_RGB_COLORS, SRCCOPY) == 16;
            ReleaseDC(win, dc);
        }
    };
    // Each thread writes only its own counter. The counters are read after join.
    int drawnA = 0, drawnB = 0;
    std::thread ta(worker, a.id(), 0x3366CCu, HALFTONE, &drawnA);
    std::thread tb(worker, b.id(), 0xCC6633u, COLORONCOLOR, &drawnB);
    ta.join();
    tb.join();
    EXPECT_EQ(25, drawnA);
    EXPECT_EQ(25, drawnB);
    // A flat picture stays exact in both modes, so every pixel must show its own thread's colour
    // and none of the other's.
    const std::vector<uint32_t> pa = a.read(), pb = b.read();
    for (size_t i = 0; i < pa.size(); ++i) {
        ASSERT_EQ(0x3366CCu, pa[i]) << i;
        ASSERT_EQ(0xCC6633u, pb[i]) << i;
    }
}

}  // namespace
