/*
 * Status codes and layouts of the IPP image functions: refused calls write nothing, odd
 * sizes convert the even part and warn, the 4:2:2 packing takes its planes as Y, Cr, Cb,
 * the mirror turns rows (or pixels) around in place, and the copies honour their steps.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "ipp_test_util.h"

using namespace ipptest;

namespace {

using Convert = std::function<IppStatus(const Ipp8u**, int*, Ipp8u*, int, IppiSize)>;

// Pairs a conversion with a name for SCOPED_TRACE and its output bytes per pixel, so each test can
// size a destination row as width times bpp.
struct NamedConvert {
    const char* name;
    int bpp;
    Convert call;
};

// Every conversion is wrapped in one lambda signature. The 16-bit outputs get the byte buffer
// reinterpreted as Ipp16u, while the step passed through is still the byte count the caller
// computed.
std::vector<NamedConvert> conversions() {
    return {
        {"YCbCrToBGR", 3,
         [](const Ipp8u** s, int* st, Ipp8u* d, int ds, IppiSize r) {
             return ippiYCbCr420ToBGR_8u_P3C3R(s, st, d, ds, r);
         }},
        {"YCbCrToRGB", 3,
         [](const Ipp8u** s, int* st, Ipp8u* d, int ds, IppiSize r) {
             return ippiYCbCr420ToRGB_8u_P3C3R(s, st, d, ds, r);
         }},
        {"YUVToRGBAC4", 4,
         [](const Ipp8u** s, int* st, Ipp8u* d, int ds, IppiSize r) {
             return ippiYUV420ToRGB_8u_P3AC4R(s, st, d, ds, r);
         }},
        {"YUVToBGR555", 2,
         [](const Ipp8u** s, int* st, Ipp8u* d, int ds, IppiSize r) {
             return ippiYUV420ToBGR555_8u16u_P3C3R(s, st, reinterpret_cast<Ipp16u*>(d), ds, r);
         }},
        {"YUVToBGR565", 2,
         [](const Ipp8u** s, int* st, Ipp8u* d, int ds, IppiSize r) {
             return ippiYUV420ToBGR565_8u16u_P3C3R(s, st, reinterpret_cast<Ipp16u*>(d), ds, r);
         }},
        {"YUVToRGB555", 2,
         [](const Ipp8u** s, int* st, Ipp8u* d, int ds, IppiSize r) {
             return ippiYUV420ToRGB555_8u16u_P3C3R(s, st, reinterpret_cast<Ipp16u*>(d), ds, r);
         }},
        {"YUVToRGB565", 2,
         [](const Ipp8u** s, int* st, Ipp8u* d, int ds, IppiSize r) {
             return ippiYUV420ToRGB565_8u16u_P3C3R(s, st, reinterpret_cast<Ipp16u*>(d), ds, r);
         }},
        {"YCrCbToYCbCr422", 2,
         [](const Ipp8u** s, int* st, Ipp8u* d, int ds, IppiSize r) {
             return ippiYCrCb420ToYCbCr422_8u_P3C2R(s, st, d, ds, r);
         }},
    };
}

// Each of the six cases leaves out exactly one pointer. The destination is pre-filled with 0x5A
// and must still equal its copy afterwards, so a refused call may not write even part of a row.
TEST(IppConversionStatus, NullPointersAreRefusedWithoutWriting) {
    Yuv420 s(8, 4);
    std::mt19937 rng(1);
    s.randomise(rng);
    for (const auto& c : conversions()) {
        SCOPED_TRACE(c.name);
        // The step is exactly the picture width times bpp, with no padding: 24 bytes for the
        // 3-byte outputs and 16 for the 2-byte ones.
        const int step = 8 * c.bpp;
        std::vector<uint8_t> dst(size_t(step) * 4, 0x5A);
        const auto untouched = dst;
        // Which pointer is missing: the plane array, each plane, the step array, the output.
        for (int missing = 0; missing < 6; ++missing) {
            // The arrays are rebuilt for every case, so a pointer nulled in an earlier case does
            // not carry over and only one pointer is missing at a time.
            const Ipp8u* planes[3] = {s.y.data(), s.u.data(), s.v.data()};
            int steps[3] = {s.ys, s.cs, s.cs};
            // Cases 1 to 3 null the Y, U and V plane in turn. Case 0 nulls the array itself, case
            // 4 the step array and case 5 the output.
            if (missing >= 1 && missing <= 3) planes[missing - 1] = nullptr;
            const Ipp8u** p = missing == 0 ? nullptr : planes;
            int* st = missing == 4 ? nullptr : steps;
            Ipp8u* d = missing == 5 ? nullptr : dst.data();
            EXPECT_EQ(c.call(p, st, d, step, IppiSize{8, 4}), ippStsNullPtrErr)
                << "case " << missing;
            EXPECT_EQ(dst, untouched) << "case " << missing;
        }
    }
}

TEST(IppConversionStatus, SizesBelowTwoAreRefusedWithoutWriting) {
    Yuv420 s(8, 4);
    // Widths and heights of 1 are refused with ippStsSizeErr, as are 0 and negative values, so the
    // smallest accepted size in either direction is 2.
    const IppiSize bad[] = {{0, 4}, {8, 0}, {1, 4}, {8, 1}, {-2, 4}, {8, -4}};
    for (const auto& c : conversions()) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> dst(size_t(8) * c.bpp * 4, 0x5A);
        const auto untouched = dst;
        for (IppiSize r : bad) {
            EXPECT_EQ(c.call(s.yuv(), s.stepArray(), dst.data(), 8 * c.bpp, r), ippStsSizeErr)
                << r.width << "x" << r.height;
            EXPECT_EQ(dst, untouched);
        }
    }
}

// A 5x5 call must return ippStsDoubleSize and leave the same bytes as a 4x4 call on an identically
// filled buffer. Row 4 and the last pixel of every row therefore keep 0x5A.
TEST(IppConversionStatus, OddSizeConvertsEvenPartAndWarns) {
    Yuv420 s(5, 5);
    std::mt19937 rng(2);
    s.randomise(rng);
    for (const auto& c : conversions()) {
        SCOPED_TRACE(c.name);
        const int step = 5 * c.bpp;
        std::vector<uint8_t> odd(size_t(step) * 5, 0x5A), even = odd;
        EXPECT_EQ(c.call(s.yuv(), s.stepArray(), odd.data(), step, IppiSize{5, 5}),
                  ippStsDoubleSize);
        EXPECT_EQ(c.call(s.yuv(), s.stepArray(), even.data(), step, IppiSize{4, 4}), ippStsNoErr);
        EXPECT_EQ(odd, even) << "only the 4x4 part may be written";
    }
}

TEST(IppYuy2, PlanesAreYCrCbAndEachChromaRowServesTwoRows) {
    // 4x4 picture; chroma differs per block so a wrong row or plane shows.
    Yuv420 s(4, 4, 0);
    for (int i = 0; i < 16; ++i) s.y[i] = uint8_t(i);
    // With the picture at 4x4 and no padding, cs is 2, so B0 and B1 form chroma row 0 and B2 and
    // B3 form chroma row 1.
    s.u = {0xB0, 0xB1, 0xB2, 0xB3};  // Cb
    s.v = {0xC0, 0xC1, 0xC2, 0xC3};  // Cr
    std::vector<uint8_t> out(8 * 4);
    // yvu() hands the planes over as Y, V, U, so the function receives Cr as its second plane and
    // Cb as its third.
    ASSERT_EQ(
        ippiYCrCb420ToYCbCr422_8u_P3C2R(s.yvu(), s.stepArray(), out.data(), 8, IppiSize{4, 4}),
        ippStsNoErr);
    // Each pair of pixels packs as Y0 Cb Y1 Cr. Rows 0 and 1 share chroma row 0: row 1 starts 4,
    // B0, 5, C0. Rows 2 and 3 use B2, B3 and C2, C3.
    const std::vector<uint8_t> want = {0,  0xB0, 1,  0xC0, 2,  0xB1, 3,  0xC1, 4,  0xB0, 5,  0xC0,
                                       6,  0xB1, 7,  0xC1, 8,  0xB2, 9,  0xC2, 10, 0xB3, 11, 0xC3,
                                       12, 0xB2, 13, 0xC2, 14, 0xB3, 15, 0xC3};
    EXPECT_EQ(out, want);
}

// With Y, U and V all 128, the test expects 128 in all three colour bytes of every pixel. The
// fourth byte of each pixel must keep its pre-filled index; for example, pixel 2 keeps 11 at byte
// 11.
TEST(IppConversion, FourthByteOfAc4IsKept) {
    Yuv420 s(4, 2, 0);
    std::fill(s.y.begin(), s.y.end(), 128);
    std::fill(s.u.begin(), s.u.end(), 128);
    std::fill(s.v.begin(), s.v.end(), 128);
    // A step of 16 bytes is 4 pixels of 4 bytes each. The two rows give 8 pixels, which is what
    // the loop below checks.
    std::vector<uint8_t> out(16 * 2);
    for (size_t i = 0; i < out.size(); ++i) out[i] = uint8_t(i);
    ASSERT_EQ(ippiYUV420ToRGB_8u_P3AC4R(s.yuv(), s.stepArray(), out.data(), 16, IppiSize{4, 2}),
              ippStsNoErr);
    for (size_t p = 0; p < 8; ++p) {
        EXPECT_EQ(out[4 * p + 0], 128);
        EXPECT_EQ(out[4 * p + 1], 128);
        EXPECT_EQ(out[4 * p + 2], 128);
        EXPECT_EQ(out[4 * p + 3], uint8_t(4 * p + 3));
    }
}

/* A 3x3 picture of pixels numbered 1..9 (all three bytes equal to the number), rows with
 * two bytes of padding that must survive. */
std::vector<uint8_t> numbered(int w, int h, int step) {
    // Bytes past 3*w in each row stay 0xEE. With w=3 and step 11, pixel 2 of row 1 gets 6 at bytes
    // 17 to 19, and bytes 20 and 21 remain 0xEE.
    std::vector<uint8_t> p(size_t(step) * h, 0xEE);
    for (int r = 0; r < h; ++r)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < 3; ++c) p[size_t(r) * step + 3 * x + c] = uint8_t(1 + r * w + x);
    return p;
}

// The horizontal axis swaps the top and bottom rows, the vertical axis reverses the pixels within
// each row, and both axes do both. The order array lists the expected number at each position, row
// by row.
TEST(IppMirror, AxesTurnRowsOrPixels) {
    struct Case {
        IppiAxis axis;
        int order[9];
    };
    const Case cases[] = {
        {ippAxsHorizontal, {7, 8, 9, 4, 5, 6, 1, 2, 3}},
        {ippAxsVertical, {3, 2, 1, 6, 5, 4, 9, 8, 7}},
        {ippAxsBoth, {9, 8, 7, 6, 5, 4, 3, 2, 1}},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> p = numbered(3, 3, 11);
        ASSERT_EQ(ippiMirror_8u_C3IR(p.data(), 11, IppiSize{3, 3}, c.axis), ippStsNoErr);
        // The expected picture carries the same 0xEE padding, so the mirror must leave each row's
        // two padding bytes alone.
        const std::vector<uint8_t> want = [&] {
            std::vector<uint8_t> w(size_t(11) * 3, 0xEE);
            for (int i = 0; i < 9; ++i)
                for (int k = 0; k < 3; ++k)
                    w[size_t(i / 3) * 11 + 3 * (i % 3) + k] = uint8_t(c.order[i]);
            return w;
        }();
        EXPECT_EQ(p, want) << "axis " << c.axis;
    }
}

// A step of 9 leaves no padding. All four calls are refused, including axis value 7, which gives
// ippStsMirrorFlipErr, and the whole buffer must stay unchanged.
TEST(IppMirror, RefusedCallsWriteNothing) {
    std::vector<uint8_t> p = numbered(3, 3, 9);
    const auto untouched = p;
    EXPECT_EQ(ippiMirror_8u_C3IR(nullptr, 9, IppiSize{3, 3}, ippAxsHorizontal), ippStsNullPtrErr);
    EXPECT_EQ(ippiMirror_8u_C3IR(p.data(), 9, IppiSize{0, 3}, ippAxsHorizontal), ippStsSizeErr);
    EXPECT_EQ(ippiMirror_8u_C3IR(p.data(), 9, IppiSize{3, -1}, ippAxsHorizontal), ippStsSizeErr);
    EXPECT_EQ(ippiMirror_8u_C3IR(p.data(), 9, IppiSize{3, 3}, static_cast<IppiAxis>(7)),
              ippStsMirrorFlipErr);
    EXPECT_EQ(p, untouched);
}

// Lengths of 0 and below give ippStsSizeErr. A successful copy of 5 bytes writes exactly 5, so
// dst[5] keeps its 9.
TEST(IppCopy, VectorCopyStatusesAndBytes) {
    const uint8_t src[5] = {1, 2, 3, 4, 5};
    uint8_t dst[6] = {9, 9, 9, 9, 9, 9};
    EXPECT_EQ(ippsCopy_8u(nullptr, dst, 5), ippStsNullPtrErr);
    EXPECT_EQ(ippsCopy_8u(src, nullptr, 5), ippStsNullPtrErr);
    EXPECT_EQ(ippsCopy_8u(src, dst, 0), ippStsSizeErr);
    EXPECT_EQ(ippsCopy_8u(src, dst, -3), ippStsSizeErr);
    EXPECT_EQ(std::vector<uint8_t>(dst, dst + 6), std::vector<uint8_t>(6, 9));
    EXPECT_EQ(ippsCopy_8u(src, dst, 5), ippStsNoErr);
    EXPECT_EQ(std::vector<uint8_t>(dst, dst + 6), (std::vector<uint8_t>{1, 2, 3, 4, 5, 9}));
}

// Steps equal to the width make the rows contiguous, and the two 0xEE bytes past the 12 copied
// ones must survive.
TEST(IppCopy, ContiguousPlaneCopiesWholeBlock) {
    std::vector<uint8_t> src(4 * 3);
    for (size_t i = 0; i < src.size(); ++i) src[i] = uint8_t(i + 1);
    std::vector<uint8_t> dst(4 * 3 + 2, 0xEE);
    EXPECT_EQ(ippiCopy_8u_C1R(src.data(), 4, dst.data(), 4, IppiSize{4, 3}), ippStsNoErr);
    std::vector<uint8_t> want = src;
    want.push_back(0xEE), want.push_back(0xEE);
    EXPECT_EQ(dst, want);
}

TEST(IppCopy, PlaneCopyHonoursSteps) {
    std::vector<uint8_t> src(6 * 3);
    for (size_t i = 0; i < src.size(); ++i) src[i] = uint8_t(i);
    std::vector<uint8_t> dst(5 * 3, 0xEE);
    // With a source step of 6, a destination step of 5 and a width of 4, rows are read from
    // offsets 0, 6 and 12 and written at 0, 5 and 10. Byte 4 of each destination row stays 0xEE.
    EXPECT_EQ(ippiCopy_8u_C1R(src.data(), 6, dst.data(), 5, IppiSize{4, 3}), ippStsNoErr);
    const std::vector<uint8_t> want = {0, 1, 2, 3, 0xEE, 6, 7, 8, 9, 0xEE, 12, 13, 14, 15, 0xEE};
    EXPECT_EQ(dst, want);
    // The refused calls that follow the successful copy must leave its result exactly as it is.
    const auto untouched = dst;
    EXPECT_EQ(ippiCopy_8u_C1R(nullptr, 6, dst.data(), 5, IppiSize{4, 3}), ippStsNullPtrErr);
    EXPECT_EQ(ippiCopy_8u_C1R(src.data(), 6, nullptr, 5, IppiSize{4, 3}), ippStsNullPtrErr);
    EXPECT_EQ(ippiCopy_8u_C1R(src.data(), 6, dst.data(), 5, IppiSize{0, 3}), ippStsSizeErr);
    EXPECT_EQ(ippiCopy_8u_C1R(src.data(), 6, dst.data(), 5, IppiSize{4, 0}), ippStsSizeErr);
    EXPECT_EQ(dst, untouched);
}

}  // namespace
