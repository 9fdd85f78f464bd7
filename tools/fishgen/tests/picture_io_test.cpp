/*
 * picture_io_test.cpp - picture files: lossless round trips, BMP variants, bad data, and
 * writes that never leave a half-written file behind.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <dirent.h>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "fishgen.h"
#include "picture_io.h"

namespace {

using fishgen::Image;
using fishgen::PictureFormat;

// Each channel depends on the position in its own way, with bytes wrapping at 256. Swapped
// channels, flipped rows or shifted pixels therefore change the bytes.
Image testPicture(int w, int h) {
    Image img;
    img.width = w;
    img.height = h;
    img.rgb.resize(size_t(w) * h * 3);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            uint8_t* p = img.pixel(x, y);
            p[0] = uint8_t(x * 7 + y);
            p[1] = uint8_t(y * 5);
            p[2] = uint8_t(255 - x);
        }
    return img;
}

// Reads the whole file as raw bytes; a file that cannot be opened gives an empty string.
std::string slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

class TempDir : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp fills in the XXXXXX in place, so the template must be a writable array.
        char tmpl[] = "/tmp/picture_io_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    // The quoted path survives the shell, and a failed removal fails the test.
    void TearDown() override {
        std::string cmd = "rm -rf '" + dir + "'";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
    }
    // Lists the names in the temporary directory other than . and .., in readdir order. The tests
    // use it to show that no temporary file stays behind.
    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        DIR* d = opendir(dir.c_str());
        while (dirent* e = readdir(d))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
                names.push_back(e->d_name);
        closedir(d);
        return names;
    }
    std::string dir;
};

TEST(PictureFormats, NamesAndSignatures) {
    // Extension matching ignores case and accepts both jpg and jpeg.
    EXPECT_EQ(fishgen::formatFromName("a/b.JPG"), PictureFormat::Jpeg);
    EXPECT_EQ(fishgen::formatFromName("x.jpeg"), PictureFormat::Jpeg);
    EXPECT_EQ(fishgen::formatFromName("x.Png"), PictureFormat::Png);
    EXPECT_EQ(fishgen::formatFromName("x.bmp"), PictureFormat::Bmp);
    // Only the last path component's extension counts: a directory named like a PNG does not make
    // the file inside it a PNG.
    EXPECT_EQ(fishgen::formatFromName("dir.png/file"), PictureFormat::Unknown);
    EXPECT_EQ(fishgen::formatFromName("x.gif"), PictureFormat::Unknown);
    // FF D8 starts every JPEG (the start-of-image marker). A GIF-style header is Unknown, and a
    // length of zero is Unknown even over valid bytes.
    const uint8_t jpg[] = {0xFF, 0xD8, 0xFF, 0xE0};
    const uint8_t junk[] = {'G', 'I', 'F', '8'};
    EXPECT_EQ(fishgen::formatFromSignature(jpg, 4), PictureFormat::Jpeg);
    EXPECT_EQ(fishgen::formatFromSignature(junk, 4), PictureFormat::Unknown);
    EXPECT_EQ(fishgen::formatFromSignature(jpg, 0), PictureFormat::Unknown);
}

TEST(PictureCodecs, LosslessFormatsRoundTripExactly) {
    struct Case {
        PictureFormat format;
        int bmpBits;
        int w, h;
    };
    // Odd widths exercise BMP row padding.
    const Case cases[] = {{PictureFormat::Png, 24, 37, 11},
                          {PictureFormat::Bmp, 24, 37, 11},
                          {PictureFormat::Bmp, 32, 37, 11},
                          {PictureFormat::Bmp, 24, 4, 1}};
    for (const Case& c : cases) {
        Image in = testPicture(c.w, c.h);
        std::vector<uint8_t> bytes;
        std::string err;
        fishgen::EncodeOptions eo;
        // bmpBits chooses between 24- and 32-bit BMP output.
        eo.bmpBits = c.bmpBits;
        ASSERT_TRUE(fishgen::encodePicture(in, c.format, &bytes, &err, eo)) << err;
        // The encoder's bytes must carry their own format's signature, so decodePicture can tell
        // the format from the data alone.
        EXPECT_EQ(fishgen::formatFromSignature(bytes.data(), bytes.size()), c.format);
        Image out;
        ASSERT_TRUE(fishgen::decodePicture(bytes.data(), bytes.size(), &out, &err)) << err;
        EXPECT_EQ(out.width, c.w);
        EXPECT_EQ(out.height, c.h);
        // Lossless means every byte survives, for PNG and for both BMP depths.
        EXPECT_EQ(out.rgb, in.rgb) << "bits " << c.bmpBits;
    }
}

TEST(PictureCodecs, JpegKeepsThePictureClose) {
    fishgen::FisheyeShot shot;
    shot.width = 120;
    shot.height = 90;
    shot.lens = {60, 45, 42};
    // The rendered fisheye is the input for both the baseline and the progressive JPEG modes.
    Image in = fishgen::renderFisheye(fishgen::Scene{}, shot);
    for (bool progressive : {false, true}) {
        SCOPED_TRACE(progressive ? "progressive" : "baseline");
        fishgen::EncodeOptions options;
        options.jpegProgressive = progressive;
        std::vector<uint8_t> bytes;
        std::string err;
        ASSERT_TRUE(fishgen::encodePicture(in, PictureFormat::Jpeg, &bytes, &err, options)) << err;
        Image out;
        ASSERT_TRUE(fishgen::decodePicture(bytes.data(), bytes.size(), &out, &err)) << err;
        // Either mode must keep a PSNR above 30 dB.
        EXPECT_GT(fishgen::psnr(in, out), 30.0);
    }
}

// A JPEG whose frame header claims width x height (the data still describes the small one).
std::vector<uint8_t> claimSize(std::vector<uint8_t> jpeg, uint16_t width, uint16_t height) {
    // The scan starts past the two-byte start-of-image marker. The condition i + 9 < size
    // guarantees that bytes up to i + 8 exist.
    for (size_t i = 2; i + 9 < jpeg.size(); ++i)
        if (jpeg[i] == 0xFF && (jpeg[i + 1] == 0xC0 || jpeg[i + 1] == 0xC2)) {
            jpeg[i + 5] = uint8_t(height >> 8), jpeg[i + 6] = uint8_t(height);
            jpeg[i + 7] = uint8_t(width >> 8), jpeg[i + 8] = uint8_t(width);
            return jpeg;
        }
    // A missing frame header fails the test but still returns the data unchanged.
    ADD_FAILURE() << "no frame header";
    return jpeg;
}

// Bombs and cut-off data: refused from the header, or as an error, never a grey picture.
TEST(PictureCodecs, HostilePicturesAreRefused) {
    fishgen::FisheyeShot shot;
    shot.width = 256;
    shot.height = 192;
    shot.lens = {128, 96, 90};
    Image in = fishgen::renderFisheye(fishgen::Scene{}, shot);
    std::vector<uint8_t> baseline, progressive, bmp;
    std::string err;
    fishgen::EncodeOptions options;
    ASSERT_TRUE(fishgen::encodePicture(in, PictureFormat::Jpeg, &baseline, &err, options));
    options.jpegProgressive = true;
    ASSERT_TRUE(fishgen::encodePicture(in, PictureFormat::Jpeg, &progressive, &err, options));
    ASSERT_TRUE(fishgen::encodePicture(in, PictureFormat::Bmp, &bmp, &err));
    // Keeps the leading fraction of the bytes; for example, 0.4 of a 10000-byte file leaves 4000
    // bytes.
    auto cut = [](const std::vector<uint8_t>& bytes, double part) {
        return std::vector<uint8_t>(bytes.begin(), bytes.begin() + long(bytes.size() * part));
    };
    std::vector<uint8_t> bmpTall = bmp;  // 256 x 300000 claimed, 192 rows present
    // Bytes 22 to 25 hold the BMP height, little-endian.
    bmpTall[22] = 0xE0, bmpTall[23] = 0x93, bmpTall[24] = 0x04, bmpTall[25] = 0x00;
    struct Case {
        const char* what;
        std::vector<uint8_t> data;
        const char* says;
    };
    // "remature end" matches whether or not the message capitalises its first letter. The
    // claimed-size cases must name the size, showing they were refused from the header. 2000x1500
    // passes that check and fails on the missing scan data instead.
    const Case cases[] = {
        {"baseline JPEG cut to 40 %", cut(baseline, 0.4), "remature end"},
        {"progressive JPEG cut to 40 %", cut(progressive, 0.4), "remature end"},
        {"progressive JPEG claiming 20000x20000", claimSize(progressive, 20000, 20000),
         "20000x20000"},
        {"progressive JPEG claiming 16000x16000", claimSize(progressive, 16000, 16000),
         "16000x16000"},
        {"baseline JPEG claiming 9000x9000", claimSize(baseline, 9000, 9000), "9000x9000"},
        {"baseline JPEG whose scan ends before its 2000x1500 picture",
         claimSize(baseline, 2000, 1500), "remature end"},
        {"BMP cut inside its pixels", cut(bmp, 0.6), "truncated"},
        {"BMP claiming 300000 rows", bmpTall, "256x300000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Image out;
        err.clear();
        // Every refusal must report the expected words in err and leave out empty.
        EXPECT_FALSE(fishgen::decodePicture(c.data.data(), c.data.size(), &out, &err));
        EXPECT_NE(err.find(c.says), std::string::npos) << err;
        EXPECT_TRUE(out.empty());
    }
}

// A BMP is bottom-up unless its height is negative; 32-bit ones may carry colour masks.
TEST(PictureCodecs, BmpVariantsFromOtherWriters) {
    // At 3 x 2 and 32 bits, rows are 12 bytes with no padding. Pixel data starts at byte 54, after
    // the 14-byte file header and the 40-byte info header.
    Image in = testPicture(3, 2);
    std::vector<uint8_t> bytes;
    std::string err;
    fishgen::EncodeOptions eo;
    eo.bmpBits = 32;
    ASSERT_TRUE(fishgen::encodePicture(in, PictureFormat::Bmp, &bytes, &err, eo));

    // Top-down: flip the rows and negate the height.
    std::vector<uint8_t> topDown = bytes;
    const size_t row = 12, at = 54;
    // Swapping the two stored rows and storing -2 as the height describes the same picture
    // top-down.
    std::copy(bytes.begin() + at, bytes.begin() + at + row, topDown.begin() + at + row);
    std::copy(bytes.begin() + at + row, bytes.begin() + at + 2 * row, topDown.begin() + at);
    int32_t negH = -2;
    std::memcpy(&topDown[22], &negH, 4);
    Image out;
    ASSERT_TRUE(fishgen::decodePicture(topDown.data(), topDown.size(), &out, &err)) << err;
    EXPECT_EQ(out.rgb, in.rgb);

    // BI_BITFIELDS with red in the low byte and blue in the third: the masks decide.
    std::vector<uint8_t> masked(bytes.begin(), bytes.begin() + 54);
    const uint32_t masks[3] = {0x000000FF, 0x0000FF00, 0x00FF0000};
    masked.insert(masked.end(), reinterpret_cast<const uint8_t*>(masks),
                  reinterpret_cast<const uint8_t*>(masks) + 12);
    // Rows are written bottom row first (y = 1), each pixel as R, G, B, 0. That only decodes
    // correctly if the masks are honoured rather than the usual blue-first order.
    for (int y = 1; y >= 0; --y)
        for (int x = 0; x < 3; ++x) {
            const uint8_t* p = in.pixel(x, y);
            masked.insert(masked.end(), {p[0], p[1], p[2], 0});
        }
    // Offset 10 holds the pixel-data start, and offset 30 the compression, where 3 means
    // BI_BITFIELDS.
    uint32_t offset = 66, compression = 3;
    std::memcpy(&masked[10], &offset, 4);
    std::memcpy(&masked[30], &compression, 4);
    ASSERT_TRUE(fishgen::decodePicture(masked.data(), masked.size(), &out, &err)) << err;
    EXPECT_EQ(out.rgb, in.rgb);
}

TEST(PictureCodecs, BadDataIsRefusedWithAReason) {
    Image in = testPicture(16, 16);
    std::vector<uint8_t> png, bmp, jpg;
    std::string err;
    ASSERT_TRUE(fishgen::encodePicture(in, PictureFormat::Png, &png, &err));
    ASSERT_TRUE(fishgen::encodePicture(in, PictureFormat::Bmp, &bmp, &err));
    ASSERT_TRUE(fishgen::encodePicture(in, PictureFormat::Jpeg, &jpg, &err));
    // Each copy damages one header field of a valid 24-bit BMP.
    std::vector<uint8_t> bmp8 = bmp, bmpHuge = bmp, bmpRle = bmp;
    // Offset 28 is the bits per pixel, set here to 8.
    bmp8[28] = 8;
    // Offset 18 is the width, set to the largest positive 32-bit value.
    bmpHuge[18] = 0xFF, bmpHuge[19] = 0xFF, bmpHuge[20] = 0xFF, bmpHuge[21] = 0x7F;
    // Offset 30 is the compression field, and 1 names a run-length mode.
    bmpRle[30] = 1;
    struct Case {
        const char* what;
        std::vector<uint8_t> data;
    };
    const Case cases[] = {
        {"empty", {}},
        {"text", {'h', 'e', 'l', 'l', 'o'}},
        {"truncated PNG", std::vector<uint8_t>(png.begin(), png.begin() + png.size() / 2)},
        {"truncated BMP", std::vector<uint8_t>(bmp.begin(), bmp.end() - 5)},
        {"truncated JPEG", std::vector<uint8_t>(jpg.begin(), jpg.begin() + 40)},
        {"8-bit BMP", bmp8},
        {"huge BMP", bmpHuge},
        {"compressed BMP", bmpRle},
    };
    for (const Case& c : cases) {
        Image out;
        err.clear();
        EXPECT_FALSE(fishgen::decodePicture(c.data.data(), c.data.size(), &out, &err)) << c.what;
        // Every refusal needs a non-empty reason with no newline in it, and must leave out empty.
        EXPECT_FALSE(err.empty()) << c.what;
        EXPECT_EQ(err.find('\n'), std::string::npos) << c.what;
        EXPECT_TRUE(out.empty()) << c.what;
    }
}

TEST_F(TempDir, WriteThenReadEveryType) {
    Image in = testPicture(21, 13);
    // c.JPG checks that an upper-case extension still selects JPEG when writing.
    for (const char* name : {"a.png", "b.bmp", "c.JPG"}) {
        std::string path = dir + "/" + name, err;
        ASSERT_TRUE(fishgen::writePicture(path, in, &err)) << err;
        Image out;
        ASSERT_TRUE(fishgen::readPicture(path, &out, &err)) << err;
        EXPECT_EQ(out.width, 21);
        EXPECT_EQ(out.height, 13);
    }
    // Three entries, one per written file, show that a successful write leaves no temporary file.
    EXPECT_EQ(entries().size(), 3u);  // no temporary file left over
}

TEST_F(TempDir, FailedWritesLeaveTheOldFileAndNoLitter) {
    std::string path = dir + "/keep.png", err;
    ASSERT_TRUE(fishgen::writePicture(path, testPicture(8, 8), &err));
    std::string before = slurp(path);

    Image empty;
    // An empty image is refused, and the message names the target file.
    EXPECT_FALSE(fishgen::writePicture(path, empty, &err));
    EXPECT_NE(err.find("keep.png"), std::string::npos) << err;
    // A .gif name is refused because its format is Unknown.
    EXPECT_FALSE(fishgen::writePicture(dir + "/keep.gif", testPicture(8, 8), &err));
    // A directory in the way of the rename.
    ASSERT_EQ(mkdir((dir + "/sub.png").c_str(), 0755), 0);
    EXPECT_FALSE(fishgen::writePicture(dir + "/sub.png", testPicture(8, 8), &err));
    // A missing parent directory makes the write fail.
    EXPECT_FALSE(fishgen::writePicture(dir + "/missing/x.png", testPicture(8, 8), &err));

    // After all four failures the first file is byte for byte unchanged, and only it and the
    // blocking directory remain.
    EXPECT_EQ(slurp(path), before);
    auto names = entries();
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"keep.png", "sub.png"}));
}

TEST_F(TempDir, ReadErrorsNameTheFile) {
    std::string err;
    Image out;
    // A missing file, a non-picture with a .jpg name and a directory all fail; the first two
    // messages must name the file.
    EXPECT_FALSE(fishgen::readPicture(dir + "/none.jpg", &out, &err));
    EXPECT_NE(err.find("none.jpg"), std::string::npos);
    std::ofstream(dir + "/text.jpg") << "not a picture";
    EXPECT_FALSE(fishgen::readPicture(dir + "/text.jpg", &out, &err));
    EXPECT_NE(err.find("text.jpg"), std::string::npos);
    EXPECT_FALSE(fishgen::readPicture(dir, &out, &err));  // a directory
}

}  // namespace
