// Image descriptions, buffers, copies and the trace hook.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "trace_capture.h"
#include "vimage.h"

namespace {

// Input size, stride and format, then the expected stride, bit count, component count, three
// channel offsets and three byte steps.
struct InitialCase {
    const char* name;
    uint32_t width, height, stride, format;
    uint32_t expStride, expBits, expComponents;
    uint32_t off0, off1, off2;
    uint8_t step0, step1, step2;
};

class VImageInitial : public ::testing::TestWithParam<InitialCase> {};

// For 640 × 480 the planar offsets come from S × H = 307200. YUV420 puts V at 307200 × 5 / 4 =
// 384000, YV12 swaps U and V, and NV12 interleaves with V at 307201 and step 2. YUY2 has Y at 0, U
// at 1 and V at 3 with a Y step of 2. The odd 3 × 3 case rounds the stride to 4, giving offsets 12
// and 12 × 5 / 4 = 15.
TEST_P(VImageInitial, FillsTheDescription) {
    const InitialCase& c = GetParam();
    TVImage img{};
    int marker = 0;
    img.pBuffer = &marker;
    img.dwReserved = 0xA5A5A5A5u;
    img.byReserved = 0x5A;
    ASSERT_EQ(0, VImage_Initial(c.width, c.height, c.stride, c.format, &img));
    EXPECT_EQ(c.width, img.dwWidth);
    EXPECT_EQ(c.height, img.dwHeight);
    EXPECT_EQ(c.expStride, img.dwStride);
    EXPECT_EQ(c.format, img.pfPixelFormat);
    EXPECT_EQ(c.expBits, img.dwBitCount);
    EXPECT_EQ(c.expComponents, img.dwComponents);
    EXPECT_EQ(c.off0, img.adwOffset[0]);
    EXPECT_EQ(c.off1, img.adwOffset[1]);
    EXPECT_EQ(c.off2, img.adwOffset[2]);
    EXPECT_EQ(c.step0, img.abyStep[0]);
    EXPECT_EQ(c.step1, img.abyStep[1]);
    EXPECT_EQ(c.step2, img.abyStep[2]);
    EXPECT_EQ(&marker, img.pBuffer);          // never touched
    EXPECT_EQ(0xA5A5A5A5u, img.dwReserved);   // reserved fields not written
    EXPECT_EQ(0x5A, img.byReserved);
}

// S x H = 640 x 480 = 307200 for the planar rows.
INSTANTIATE_TEST_SUITE_P(
    Formats, VImageInitial,
    ::testing::Values(
        InitialCase{"YUV420", 640, 480, 640, pfYUV420, 640, 12, 3, 0, 307200, 384000, 1, 1, 1},
        InitialCase{"YV12", 640, 480, 640, pfYV12, 640, 12, 3, 0, 384000, 307200, 1, 1, 1},
        InitialCase{"NV12", 640, 480, 640, pfNV12, 640, 12, 3, 0, 307200, 307201, 1, 2, 2},
        InitialCase{"YUV444", 640, 480, 640, pfYUV444, 640, 24, 3, 0, 307200, 614400, 1, 1, 1},
        InitialCase{"YUY2", 640, 480, 640, pfYUY2, 640, 16, 3, 0, 1, 3, 2, 4, 4},
        InitialCase{"UYVY", 640, 480, 640, pfUYVY, 640, 16, 3, 1, 0, 2, 2, 4, 4},
        InitialCase{"UYVYAlt", 640, 480, 640, pfUYVYAlt, 640, 16, 3, 1, 0, 2, 2, 4, 4},
        InitialCase{"RGB24", 640, 480, 640, pfRGB24, 640, 24, 3, 0, 1, 2, 3, 3, 3},
        InitialCase{"RGB32", 640, 480, 640, pfRGB32, 640, 32, 3, 0, 1, 2, 4, 4, 4},
        InitialCase{"Gray8", 640, 480, 640, pfGray8, 640, 8, 1, 0, 0, 0, 1, 1, 1},
        InitialCase{"Mono1", 640, 480, 640, pfMono1, 640, 1, 1, 0, 0, 0, 1, 1, 1},
        InitialCase{"Mono1Alt", 640, 480, 640, pfMono1Alt, 640, 1, 1, 0, 0, 0, 1, 1, 1},
        // Stride rule: 0 rounds the width up to a multiple of 4, a short stride becomes
        // the width, a longer one is kept.
        InitialCase{"StrideZeroRounds", 639, 480, 0, pfRGB32, 640, 32, 3, 0, 1, 2, 4, 4, 4},
        InitialCase{"StrideZeroAligned", 640, 2, 0, pfRGB24, 640, 24, 3, 0, 1, 2, 3, 3, 3},
        InitialCase{"StrideShortBecomesWidth", 640, 480, 100, pfRGB32, 640, 32, 3, 0, 1, 2, 4, 4, 4},
        InitialCase{"StrideLongKept", 640, 480, 700, pfRGB32, 700, 32, 3, 0, 1, 2, 4, 4, 4},
        // Planar offsets follow the adjusted stride; S x H x 5 / 4 truncates.
        InitialCase{"PlanarOddSize", 3, 3, 0, pfYUV420, 4, 12, 3, 0, 12, 15, 1, 1, 1}),
    [](const ::testing::TestParamInfo<InitialCase>& i) { return std::string(i.param.name); });

TEST(VImageInitialErrors, UnsupportedCodesTraceAndKeepTheRest) {
    for (uint32_t code : {0u, 2u, 5u, 6u, 8u, 10u, 12u, 16u, 23u, 200u}) {
        SCOPED_TRACE(code);
        TraceCapture trace;
        TVImage img{};
        // Sentinels in the layout fields show that a refused code leaves them unwritten.
        img.dwBitCount = 77;
        img.adwOffset[1] = 99;
        EXPECT_EQ(-1, VImage_Initial(320, 240, 0, code, &img));
        EXPECT_EQ(77u, img.dwBitCount);
        EXPECT_EQ(99u, img.adwOffset[1]);
        // Size, stride (after the rule) and code are stored before the format is checked.
        EXPECT_EQ(320u, img.dwWidth);
        EXPECT_EQ(240u, img.dwHeight);
        // 320 is already a multiple of 4, so stride 0 becomes 320 under the stride rule.
        EXPECT_EQ(320u, img.dwStride);
        EXPECT_EQ(code, img.pfPixelFormat);
        EXPECT_EQ(std::vector<std::string>{"Unsupported format!\r\n"}, trace.texts());
    }
}

TEST(VImageInitialErrors, NullRecordAndHugeSizesAreRefused) {
    EXPECT_EQ(-1, VImage_Initial(16, 16, 0, pfRGB32, nullptr));
    struct Huge {
        uint32_t w, h, format;
    };
    // Each of these needs 4 GiB or more: the 32-bit product would wrap to a small size.
    for (const Huge& c : {Huge{65536, 65536, pfRGB32}, Huge{0x40000000u, 4, pfRGB32},
                          Huge{65536, 65536, pfYUY2}, Huge{0xFFFFFFFFu, 2, pfYUV444}}) {
        SCOPED_TRACE(c.w);
        TVImage img{};
        EXPECT_EQ(-1, VImage_Initial(c.w, c.h, 0, c.format, &img));
        // dwBitCount stays 0, so the layout is not filled on refusal.
        EXPECT_EQ(0u, img.dwBitCount);
        uint32_t size = 1;
        // BufferSize is given a 32-bit depth directly, since the refused Initial left none. Stride
        // × height × 32 / 8 exceeds 32 bits in every case and must be refused rather than wrap.
        img.dwBitCount = 32;
        EXPECT_EQ(-1, VImage_BufferSize(&img, &size));
        TVImage created{};
        // Create fails the same way and allocates nothing.
        EXPECT_EQ(-1, VImage_Create(c.w, c.h, 0, c.format, &created));
        EXPECT_EQ(nullptr, created.pBuffer);
    }
    // A width near 2^32 with stride 0 must not round to a zero stride.
    TVImage img{};
    // The return value is ignored; only the stride matters. No multiple of 4 at or above
    // 0xFFFFFFFF fits in 32 bits, so the width itself is expected.
    VImage_Initial(0xFFFFFFFFu, 1, 0, pfGray8, &img);
    EXPECT_EQ(0xFFFFFFFFu, img.dwStride);
}

TEST(VImageInitialErrors, PlanarOffsetsDoNotWrapBelowTheSizeLimit) {
    // S x H x 5 wraps in 32 bits while the buffer (S x H x 3 / 2) still fits.
    TVImage img{};
    // 65536 × 40000 = 2621440000 fits in 32 bits, and so does the 3932160000-byte buffer.
    // Multiplying by 5 gives 13107200000, which does not fit, so the expected V offset,
    // 3276800000, is computed in 64 bits.
    ASSERT_EQ(0, VImage_Initial(65536, 40000, 0, pfYUV420, &img));
    EXPECT_EQ(65536u * 40000u, img.adwOffset[1]);
    EXPECT_EQ(static_cast<uint32_t>(65536ull * 40000ull * 5 / 4), img.adwOffset[2]);
    uint32_t size = 0;
    ASSERT_EQ(0, VImage_BufferSize(&img, &size));
    EXPECT_EQ(static_cast<uint32_t>(65536ull * 40000ull * 3 / 2), size);
}

TEST(VImageBuffers, CreateResizeRelease) {
    TVImage img{};
    // 4 × 2 RGB32 with stride 0 is 32 bytes, filled with 0 to 31 to track the contents across the
    // resize.
    ASSERT_EQ(0, VImage_Create(4, 2, 0, pfRGB32, &img));
    ASSERT_NE(nullptr, img.pBuffer);
    auto* bytes = static_cast<uint8_t*>(img.pBuffer);
    for (int i = 0; i < 32; ++i) bytes[i] = static_cast<uint8_t>(i);

    // Growing keeps the contents.
    ASSERT_EQ(0, VImage_Resize(8, 4, 0, pfRGB32, &img));
    EXPECT_EQ(8u, img.dwWidth);
    EXPECT_EQ(8u, img.dwStride);
    bytes = static_cast<uint8_t*>(img.pBuffer);
    for (int i = 0; i < 32; ++i) ASSERT_EQ(i, bytes[i]);
    bytes[127] = 0xEE;  // the whole new size is usable (ASan checks)

    // Shrinking or changing format within the size keeps the same buffer.
    void* before = img.pBuffer;
    // 4 × 4 YUY2 is 32 bytes, within the 128 already held, so the pointer stays.
    ASSERT_EQ(0, VImage_Resize(4, 4, 0, pfYUY2, &img));
    EXPECT_EQ(before, img.pBuffer);
    EXPECT_EQ(16u, img.dwBitCount);

    // A failing resize leaves the image exactly as it was.
    const TVImage kept = img;
    TraceCapture trace;
    // Code 5 is refused, and 65536 × 65536 RGB32 overflows 32 bits. After each call the whole
    // record, pointer included, must match the copy taken before.
    EXPECT_EQ(-1, VImage_Resize(4, 4, 0, 5, &img));
    EXPECT_EQ(0, std::memcmp(&kept, &img, sizeof img));
    EXPECT_EQ(-1, VImage_Resize(65536, 65536, 0, pfRGB32, &img));
    EXPECT_EQ(0, std::memcmp(&kept, &img, sizeof img));

    // Release nulls pBuffer; a second release and a null record both return 0.
    EXPECT_EQ(0, VImage_Release(&img));
    EXPECT_EQ(nullptr, img.pBuffer);
    EXPECT_EQ(0, VImage_Release(&img));
    EXPECT_EQ(0, VImage_Release(nullptr));

    // Resize of an image without a buffer allocates one.
    TVImage fresh{};
    // 3 × 3 grey rounds the stride to 4, so byte 11 is the last of the 12 allocated.
    ASSERT_EQ(0, VImage_Resize(3, 3, 0, pfGray8, &fresh));
    ASSERT_NE(nullptr, fresh.pBuffer);
    static_cast<uint8_t*>(fresh.pBuffer)[11] = 1;
    VImage_Release(&fresh);

    TVImage bad{};
    // Create with the refused code 2 returns -1 and leaves pBuffer null.
    EXPECT_EQ(-1, VImage_Create(4, 4, 0, 2, &bad));
    EXPECT_EQ(nullptr, bad.pBuffer);
}

// An RGB24 image whose byte at (x, y, c) encodes its position.
std::vector<uint8_t> patterned(uint32_t stride, uint32_t height, uint32_t bpp) {
    std::vector<uint8_t> v(stride * height * bpp);
    for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<uint8_t>(i * 7 + 3);
    return v;
}

TEST(VImageCopy, CopiesDestinationRowsWithEachSidesStride) {
    std::vector<uint8_t> src = patterned(6, 4, 3);
    // The 4 × 3 destination with stride 5 is 45 bytes of 0xCC; column 4 of each row is padding
    // that must stay 0xCC.
    std::vector<uint8_t> dst(5 * 3 * 3, 0xCC);
    TVImage s{}, d{};
    VImage_Initial(6, 4, 6, pfRGB24, &s);
    VImage_Initial(4, 3, 5, pfRGB24, &d);  // destination: 4 x 3, stride 5
    s.pBuffer = src.data();
    d.pBuffer = dst.data();
    // Copies 4 pixels in each of the 3 destination rows, stepping the source by 6 pixels a row and
    // the destination by 5.
    ASSERT_EQ(0, VImage_Copy(&s, &d));
    for (uint32_t y = 0; y < 3; ++y) {
        for (uint32_t x = 0; x < 5; ++x) {
            for (int c = 0; c < 3; ++c) {
                const uint8_t got = dst[(y * 5 + x) * 3 + c];
                if (x < 4) {
                    EXPECT_EQ(src[(y * 6 + x) * 3 + c], got) << x << "," << y;
                } else {
                    EXPECT_EQ(0xCC, got) << "padding written at row " << y;
                }
            }
        }
    }
}

TEST(VImageCopy, CopyRectMovesBothStarts) {
    std::vector<uint8_t> src = patterned(8, 8, 4);
    std::vector<uint8_t> dst(12 * 6 * 4, 0);  // stride 0 rounds 10 up to 12
    TVImage s{}, d{};
    VImage_Initial(8, 8, 0, pfRGB32, &s);
    VImage_Initial(10, 6, 0, pfRGB32, &d);
    s.pBuffer = src.data();
    d.pBuffer = dst.data();
    const TVPoint from{2, 3};
    // Right and bottom are exclusive: columns 5 to 7 and rows 1 to 3.
    const TVRect to{5, 1, 8, 4};  // 3 x 3 pixels at (5, 1)
    ASSERT_EQ(0, VImage_CopyRect(&s, &d, &from, &to));
    for (int y = 0; y < 6; ++y) {
        for (int x = 0; x < 10; ++x) {
            const bool inside = x >= 5 && x < 8 && y >= 1 && y < 4;
            for (int c = 0; c < 4; ++c) {
                const uint8_t want =
                    inside ? src[((y - 1 + 3) * 8 + (x - 5 + 2)) * 4 + c] : uint8_t{0};
                ASSERT_EQ(want, dst[(y * 12 + x) * 4 + c]) << x << "," << y;
            }
        }
    }
    // Without a rectangle the destination size is used from the source point.
    std::vector<uint8_t> small(2 * 2 * 4, 0);
    TVImage d2{};
    VImage_Initial(2, 2, 2, pfRGB32, &d2);
    d2.pBuffer = small.data();
    // Fills the 2 × 2 destination from source (2, 3): two 8-byte rows, from source rows 3 and 4.
    ASSERT_EQ(0, VImage_CopyRect(&s, &d2, &from, nullptr));
    EXPECT_EQ(0, std::memcmp(small.data(), &src[(3 * 8 + 2) * 4], 8));
    EXPECT_EQ(0, std::memcmp(small.data() + 8, &src[(4 * 8 + 2) * 4], 8));
    // Negative coordinates or an inverted rectangle are refused.
    const TVPoint neg{-1, 0};
    const TVRect inverted{3, 3, 1, 4};
    // A negative point or a rectangle with left greater than right is refused.
    EXPECT_EQ(-1, VImage_CopyRect(&s, &d, &neg, nullptr));
    EXPECT_EQ(-1, VImage_CopyRect(&s, &d, nullptr, &inverted));
}

// Copies between images of different sizes: buffers are exactly the described size, so a
// read or write past either one is caught by AddressSanitizer.
struct ClipCase {
    const char* name;
    uint32_t srcW, srcH, srcFormat;
    uint32_t dstW, dstH, dstFormat;
    bool hasPoint;
    TVPoint from;
    bool hasRect;
    TVRect to;
    size_t cols, rows;  // the area expected to be copied, at the rectangle's corner
};

class VImageCopyClip : public ::testing::TestWithParam<ClipCase> {};

TEST_P(VImageCopyClip, StaysInsideBothImages) {
    const ClipCase& c = GetParam();
    TVImage s{}, d{};
    // Stride equals width on both sides, so the buffers below are exactly stride × height × bytes
    // per pixel.
    ASSERT_EQ(0, VImage_Initial(c.srcW, c.srcH, c.srcW, c.srcFormat, &s));
    ASSERT_EQ(0, VImage_Initial(c.dstW, c.dstH, c.dstW, c.dstFormat, &d));
    // Bytes per source pixel: 4 for RGB32, 3 for RGB24, 2 for YUY2, 1 for grey. The expected copy
    // moves source-sized pixels even into a destination with smaller ones.
    const size_t b = s.dwBitCount / 8;
    std::vector<uint8_t> src = patterned(c.srcW, c.srcH, s.dwBitCount / 8);
    std::vector<uint8_t> dst(size_t{c.dstW} * c.dstH * (d.dwBitCount / 8), 0xCC);
    s.pBuffer = src.data();
    d.pBuffer = dst.data();
    ASSERT_EQ(0,
              VImage_CopyRect(&s, &d, c.hasPoint ? &c.from : nullptr, c.hasRect ? &c.to : nullptr));
    std::vector<uint8_t> want(dst.size(), 0xCC);
    const size_t sx = c.hasPoint ? c.from.x : 0, sy = c.hasPoint ? c.from.y : 0;
    const size_t left = c.hasRect ? c.to.left : 0, top = c.hasRect ? c.to.top : 0;
    // Apart from the wider-pixel case, the area is the smaller of what remains after the point in
    // the source and inside the rectangle in the destination. Point (6, 2) in a 10 × 10 source
    // with rectangle (5, 9)–(12, 20) in a 12 × 12 destination gives min(4, 7) = 4 columns and
    // min(8, 3) = 3 rows. For RGB32 into RGB24, six 32-byte rows fill the 192-byte destination
    // exactly.
    for (size_t r = 0; r < c.rows; ++r) {
        std::memcpy(&want[b * (c.dstW * (top + r) + left)], &src[b * (c.srcW * (sy + r) + sx)],
                    b * c.cols);
    }
    // Comparing whole buffers also checks that nothing outside the area changed.
    EXPECT_EQ(want, dst);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, VImageCopyClip,
    ::testing::Values(
        ClipCase{
            "SmallSourceIntoLarge", 16, 16, pfRGB32, 64, 64, pfRGB32, false, {}, false, {}, 16, 16},
        ClipCase{
            "LargeSourceIntoSmall", 64, 64, pfRGB32, 16, 16, pfRGB32, false, {}, false, {}, 16, 16},
        ClipCase{"NarrowTallSourceIntoWideShort",
                 4,
                 20,
                 pfGray8,
                 20,
                 4,
                 pfGray8,
                 false,
                 {},
                 false,
                 {},
                 4,
                 4},
        ClipCase{"PointNearSourceCorner",
                 16,
                 16,
                 pfRGB24,
                 8,
                 8,
                 pfRGB24,
                 true,
                 {12, 13},
                 false,
                 {},
                 4,
                 3},
        ClipCase{"RectBeyondDestination",
                 64,
                 64,
                 pfRGB32,
                 64,
                 64,
                 pfRGB32,
                 false,
                 {},
                 true,
                 {60, 58, 80, 90},
                 4,
                 6},
        ClipCase{"RectAndPointBothClip",
                 10,
                 10,
                 pfYUY2,
                 12,
                 12,
                 pfYUY2,
                 true,
                 {6, 2},
                 true,
                 {5, 9, 12, 20},
                 4,
                 3},
        ClipCase{
            "PointOutsideSource", 16, 16, pfRGB32, 8, 8, pfRGB32, true, {16, 0}, false, {}, 0, 0},
        ClipCase{"RectOutsideDestination",
                 16,
                 16,
                 pfRGB32,
                 8,
                 8,
                 pfRGB32,
                 false,
                 {},
                 true,
                 {8, 0, 12, 4},
                 0,
                 0},
        // Source pixels are larger than the destination's: the rows are cut at its buffer end.
        ClipCase{"WiderPixelsThanDestination",
                 8,
                 8,
                 pfRGB32,
                 8,
                 8,
                 pfRGB24,
                 false,
                 {},
                 false,
                 {},
                 8,
                 6}),
    [](const ::testing::TestParamInfo<ClipCase>& i) { return std::string(i.param.name); });

TEST(VImageAbsDiff, DifferenceAndMismatches) {
    TVImage a{}, b{}, o{};
    ASSERT_EQ(0, VImage_Create(3, 2, 0, pfGray8, &a));
    ASSERT_EQ(0, VImage_Create(3, 2, 0, pfGray8, &b));
    ASSERT_EQ(0, VImage_Create(3, 2, 0, pfGray8, &o));
    const uint8_t av[8] = {0, 255, 10, 200, 7, 7, 1, 2};
    const uint8_t bv[8] = {255, 0, 20, 100, 7, 8, 2, 1};
    std::memcpy(a.pBuffer, av, 8);
    std::memcpy(b.pBuffer, bv, 8);
    // 3 × 2 grey rounds the stride to 4, so each buffer holds 8 bytes and the difference covers
    // the padding bytes too: |0 − 255| = 255 and |7 − 8| = 1.
    ASSERT_EQ(0, VImage_AbsDiff(&a, &b, &o));
    const uint8_t want[8] = {255, 255, 10, 100, 0, 1, 1, 1};
    EXPECT_EQ(0, std::memcmp(want, o.pBuffer, 8));

    // A different format, a different stride or an output of another height each make the call
    // fail.
    TVImage other = b;
    other.pfPixelFormat = pfRGB32;
    EXPECT_EQ(-1, VImage_AbsDiff(&a, &other, &o));
    other = b;
    other.dwStride = 8;
    EXPECT_EQ(-1, VImage_AbsDiff(&a, &other, &o));
    other = o;
    other.dwHeight = 3;
    EXPECT_EQ(-1, VImage_AbsDiff(&a, &b, &other));
    VImage_Release(&a);
    VImage_Release(&b);
    VImage_Release(&o);
}

TEST(VcaTrace, HookReceivesFormatAndArguments) {
    TraceCapture trace;
    // Emits one error trace through the installed hook, carrying the file and line of this call.
    VCA_TRACE_ERROR("CreateDevice", 0x8876086Cu);
    // The macro's line, taken just after it, for the expected text.
    const int line = __LINE__ - 1;
    ASSERT_EQ(1u, trace.texts().size());
    EXPECT_EQ("%s(%d) : error : %s, return = 0x%x\r\n", trace.fmts()[0]);
    // The file appears without its directories, and the code appears in lower-case hex from %x.
    EXPECT_EQ("vimage_test.cpp(" + std::to_string(line) + ") : error : CreateDevice, return = 0x8876086c\r\n",
              trace.texts()[0]);
}

TEST(VcaTrace, SilentWithoutAHook) {
    // With no hook installed, the trace call must do nothing; the old hook is put back afterwards.
    vca_trace_hook_t old = vca_set_trace_hook(nullptr);
    vca_trace("Unsupported yet!\r\n");  // must not crash or print
    vca_set_trace_hook(old);
    // vca_trace_unit keeps the part after the last separator, for both slash and backslash paths.
    EXPECT_STREQ("a.cpp", vca_trace_unit("/x/y/a.cpp"));
    EXPECT_STREQ("b.cpp", vca_trace_unit("c:\\src\\b.cpp"));
}

}  // namespace
