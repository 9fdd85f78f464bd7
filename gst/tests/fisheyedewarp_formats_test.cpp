/*
 * fisheyedewarp_formats_test.cpp - the row copies between GStreamer planes and the
 * engine's buffers: packed frames (copied as one block) and padded rows on either side,
 * with and without the opaque fourth byte; padding is never written. Frames large enough
 * to be shared with the copier's helper thread give the same bytes, copy after copy.
 */
#include <gtest/gtest.h>

#include <vector>

#include "fisheyedewarp_copier.h"
#include "fisheyedewarp_formats.h"

namespace {

constexpr uint8_t kUntouched = 0xA5;

struct TCopyCase {
    const char* what;
    size_t width, rows;  // pixels of 4 bytes
    size_t srcPitch, dstPitch;
};

const TCopyCase kCopyCases[] = {
    {"packed on both sides", 7, 5, 28, 28},
    {"padded destination", 7, 5, 28, 36},
    {"padded source", 7, 5, 40, 28},
    {"padded on both sides", 3, 4, 16, 20},
    {"one row", 9, 1, 36, 36},
    {"no rows", 5, 0, 20, 20},
};

// A source whose every byte differs from its neighbours and has no opaque fourth byte.
std::vector<uint8_t> source(const TCopyCase& c) {
    std::vector<uint8_t> s(c.srcPitch * c.rows + 1);
    for (size_t i = 0; i < s.size(); ++i) s[i] = uint8_t(i * 7 + 1) & 0x7F;
    return s;
}

void expectCopied(const TCopyCase& c, const std::vector<uint8_t>& src,
                  const std::vector<uint8_t>& dst, bool opaque) {
    for (size_t y = 0; y < c.rows; ++y)
        for (size_t b = 0; b < c.dstPitch; ++b) {
            const uint8_t got = dst[y * c.dstPitch + b];
            if (b >= c.width * 4)
                ASSERT_EQ(got, kUntouched) << c.what << ": padding of row " << y << " written";
            else if (opaque && b % 4 == 3)
                ASSERT_EQ(got, 0xFF) << c.what << ": row " << y << " byte " << b;
            else
                ASSERT_EQ(got, src[y * c.srcPitch + b]) << c.what << ": row " << y << " byte " << b;
        }
    EXPECT_EQ(dst.back(), kUntouched) << c.what << ": written past the last row";
}

TEST(Formats, CopyRowsKeepsRowsAndPadding) {
    for (const auto& c : kCopyCases) {
        const std::vector<uint8_t> src = source(c);
        std::vector<uint8_t> dst(c.dstPitch * c.rows + 1, kUntouched);
        fisheyeCopyRows(dst.data(), c.dstPitch, src.data(), c.srcPitch, c.width * 4, c.rows);
        expectCopied(c, src, dst, false);
    }
}

TEST(Formats, CopyRowsOpaqueSetsTheFourthByte) {
    for (const auto& c : kCopyCases) {
        const std::vector<uint8_t> src = source(c);
        std::vector<uint8_t> dst(c.dstPitch * c.rows + 1, kUntouched);
        fisheyeCopyRowsOpaque(dst.data(), c.dstPitch, src.data(), c.srcPitch, c.width, c.rows);
        expectCopied(c, src, dst, true);
    }
}

TEST(Formats, SharedCopyMatchesTheRowCopies) {
    const TCopyCase cases[] = {
        {"large, packed on both sides", 640, 480, 2560, 2560},
        {"large, padded destination", 641, 479, 2564, 2600},
        {"large, padded source", 700, 500, 2816, 2800},
        {"rows longer than a band", 70000, 5, 280000, 280004},
        {"small: copied by the caller alone", 7, 5, 28, 36},
    };
    TFrameCopier copier;
    for (const auto& c : cases)
        for (bool opaque : {false, true})
            for (int round = 0; round < 3; ++round) {  // later copies reuse the helper
                const std::vector<uint8_t> src = source(c);
                std::vector<uint8_t> dst(c.dstPitch * c.rows + 1, kUntouched);
                copier.copy(dst.data(), c.dstPitch, src.data(), c.srcPitch, c.width * 4, c.rows,
                            opaque);
                expectCopied(c, src, dst, opaque);
            }
}

}  // namespace
