/*
 * picture_loader_test.cpp - opening picture files: good JPEGs and bitmaps of several
 * kinds, files cut short at several places, pictures larger than allowed (told by their
 * header alone), files that are no pictures or cannot be opened, and the message texts.
 * Every fixture is made here, from small generated pictures.
 */
#include <QBuffer>
#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>

#include "picture_loader.h"

namespace {

using domeview::LoadPicture;
using domeview::PictureFault;
using domeview::PictureFaultMessage;

QImage Gradient(int w, int h, QImage::Format format = QImage::Format_RGB32) {
    // The picture is always drawn in RGB32 and only converted to the requested format at the end.
    // For 64 x 48 the red channel runs from 0 up to 63*255/64 = 251, and the green channel up to
    // 47*255/48 = 249, so neighbouring pixels differ and truncation shows up as wrong rows.
    QImage img(w, h, QImage::Format_RGB32);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) img.setPixel(x, y, qRgb(x * 255 / w, y * 255 / h, 90));
    return img.convertToFormat(format);
}

// Encodes to memory, with no file. This returns its bytes on failure too, so a failed write shows
// as an expectation failure here and again in the test that used the bytes.
QByteArray Encode(const QImage& img, const char* pFormat, bool bProgressive = false) {
    QByteArray bytes;
    QBuffer buf(&bytes);
    buf.open(QIODevice::WriteOnly);
    QImageWriter w(&buf, pFormat);
    w.setProgressiveScanWrite(bProgressive);
    // EXPECT is used rather than ASSERT because gtest's ASSERT macros can only be used in
    // functions that return void.
    EXPECT_TRUE(w.write(img)) << w.errorString().toStdString();
    return bytes;
}

QByteArray Jpeg(int w, int h) { return Encode(Gradient(w, h), "jpeg"); }
QByteArray Bmp(const QImage& img) { return Encode(img, "bmp"); }

// Cut drops n bytes from the end, while Keep holds only the first n. For example, Cut(jpeg, 2)
// removes just the end-of-image marker, and Keep(jpeg, 2) leaves only the start marker.
QByteArray Cut(QByteArray b, qsizetype n) {
    b.chop(n);
    return b;
}
QByteArray Keep(const QByteArray& b, qsizetype n) { return b.left(n); }

// Writes width and height into a JPEG's start-of-frame segment.
QByteArray JpegClaiming(QByteArray b, int w, int h) {
    // The scan starts after the two-byte start marker. The bound keeps b[i + 8] inside the buffer.
    // C0 and C2 are the baseline and progressive frame markers.
    for (qsizetype i = 2; i + 9 < b.size(); ++i) {
        const uint8_t m = static_cast<uint8_t>(b[i + 1]);
        if (static_cast<uint8_t>(b[i]) == 0xFF && (m == 0xC0 || m == 0xC2)) {
            // After the marker come two length bytes and one precision byte, then height and width
            // as big-endian 16-bit values. For example, 20000 is written as 0x4E, 0x20.
            b[i + 5] = static_cast<char>(h >> 8);
            b[i + 6] = static_cast<char>(h);
            b[i + 7] = static_cast<char>(w >> 8);
            b[i + 8] = static_cast<char>(w);
            return b;
        }
    }
    ADD_FAILURE() << "no start-of-frame segment";
    return b;
}

// A comment segment right after the start marker whose text holds an end-of-image marker.
QByteArray JpegWithEndMarkerInAComment(const QByteArray& b) {
    // The length is given explicitly because the literal holds a zero byte, which would end a
    // plain C string there. The segment length 8 counts its own two bytes plus the six text bytes.
    const QByteArray com("\xFF\xFE\x00\x08-\xFF\xD9-\xFF\xD9", 10);
    // The comment segment goes between the start marker and the rest, so any reader that stops at
    // the first end marker inside it would see the image end before its header.
    return b.left(2) + com + b.mid(2);
}

void PutLe32(QByteArray& b, int at, int32_t v) {
    // The bytes are stored low first, using the unsigned bit pattern, so a negative value keeps
    // its two's-complement bytes. For example, 300 becomes 2C 01 00 00.
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>(static_cast<uint32_t>(v) >> (8 * i));
}

// In a bitmap with a 14-byte file header, offsets 18 and 22 are the info header's width and height
// fields. Only the header changes, so the pixel data stays sized for the real picture.
QByteArray BmpClaiming(QByteArray b, int w, int h) {
    PutLe32(b, 18, w);
    PutLe32(b, 22, h);
    return b;
}

// Offset 30 is the compression field of the info header.
QByteArray BmpCompressed(QByteArray b, int32_t iCompression) {
    PutLe32(b, 30, iCompression);
    return b;
}

class PictureFiles : public ::testing::Test {
protected:
    // The QFile is closed by its destructor on return, so the bytes are on disk before LoadPicture
    // reads them. Opening write-only replaces any earlier file of the same name.
    QString Write(const QString& sName, const QByteArray& bytes) {
        const QString sPath = m_Dir.filePath(sName);
        QFile f(sPath);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
        return sPath;
    }
    // Each test gets its own directory, which is removed when the fixture is destroyed.
    QTemporaryDir m_Dir;
};

TEST_F(PictureFiles, OpensGoodPicturesAndRefusesBadOnesWithTheirReason) {
    const QByteArray jpeg = Jpeg(64, 48);
    const QByteArray progressive = Encode(Gradient(64, 48), "jpeg", true);
    const QByteArray bmp24 = Bmp(Gradient(33, 17));
    const QByteArray bmp8 = Bmp(Gradient(40, 30, QImage::Format_Indexed8));
    struct Case {
        const char* name;
        QByteArray bytes;
        PictureFault fault;
        QSize size;  // expected header size (empty: none known)
    } const cases[] = {
        {"JPEG", jpeg, PictureFault::None, {64, 48}},
        {"JPEG with bytes after its end",
         jpeg + QByteArray(300, '\x5A'),
         PictureFault::None,
         {64, 48}},
        {"progressive JPEG", progressive, PictureFault::None, {64, 48}},
        {"JPEG with an end marker in a comment",
         JpegWithEndMarkerInAComment(jpeg),
         PictureFault::None,
         {64, 48}},
        {"24-bit bitmap with padded rows", bmp24, PictureFault::None, {33, 17}},
        {"8-bit bitmap", bmp8, PictureFault::None, {40, 30}},
        {"widest JPEG that opens",
         Jpeg(domeview::kMaxPictureSide, 8),
         PictureFault::None,
         {domeview::kMaxPictureSide, 8}},

        {"JPEG cut in its scan", Cut(jpeg, 100), PictureFault::Truncated, {64, 48}},
        {"JPEG without its end marker", Cut(jpeg, 2), PictureFault::Truncated, {64, 48}},
        {"JPEG cut in its header", Keep(jpeg, 30), PictureFault::Truncated, {}},
        {"JPEG of two bytes", Keep(jpeg, 2), PictureFault::Truncated, {}},
        {"cut JPEG with an end marker in a comment",
         Cut(JpegWithEndMarkerInAComment(jpeg), 200),
         PictureFault::Truncated,
         {64, 48}},
        {"progressive JPEG cut",
         Keep(progressive, progressive.size() * 2 / 3),
         PictureFault::Truncated,
         {64, 48}},
        {"bitmap missing its last row", Cut(bmp24, 100), PictureFault::Truncated, {33, 17}},
        {"bitmap missing one byte", Cut(bmp24, 1), PictureFault::Truncated, {33, 17}},
        {"8-bit bitmap cut in its palette", Keep(bmp8, 300), PictureFault::Truncated, {40, 30}},
        {"bitmap header only", Keep(bmp24, 54), PictureFault::Truncated, {33, 17}},
        {"bitmap cut in its header", Keep(bmp24, 20), PictureFault::Truncated, {}},

        {"JPEG claiming 20000 x 20000",
         JpegClaiming(jpeg, 20000, 20000),
         PictureFault::TooLarge,
         {20000, 20000}},
        {"JPEG one pixel too wide",
         Jpeg(domeview::kMaxPictureSide + 1, 8),
         PictureFault::TooLarge,
         {domeview::kMaxPictureSide + 1, 8}},
        {"bitmap claiming 20000 x 300",
         BmpClaiming(bmp24, 20000, 300),
         PictureFault::TooLarge,
         {20000, 300}},

        {"JPEG of height 0", JpegClaiming(jpeg, 64, 0), PictureFault::Damaged, {}},
        {"bitmap of an unknown compression", BmpCompressed(bmp24, 9), PictureFault::Damaged, {}},

        {"text", QByteArray("This is not a picture.\n"), PictureFault::NotPicture, {}},
        {"empty file", QByteArray(), PictureFault::NotPicture, {}},
        {"PNG", Encode(Gradient(8, 8), "png"), PictureFault::NotPicture, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case is written as picture.jpg, bitmaps and PNG included, so the expected outcome
        // depends on the bytes and never on the file's extension.
        const auto r = LoadPicture(Write("picture.jpg", c.bytes));
        EXPECT_EQ(r.fault, c.fault) << r.sReason.toStdString();
        EXPECT_EQ(r.Ok(), c.fault == PictureFault::None);
        // An empty expected size means the header gave no size, and the result must then hold a
        // default QSize.
        EXPECT_EQ(r.size, c.size.isEmpty() ? QSize() : c.size);
        if (c.fault == PictureFault::None) {
            ASSERT_FALSE(r.image.isNull());
            EXPECT_EQ(r.image.size(), c.size);
            EXPECT_TRUE(r.sReason.isEmpty());
        } else {
            EXPECT_TRUE(r.image.isNull());
            EXPECT_FALSE(r.sReason.isEmpty());
        }
    }
}

// The bitmap is lossless, so the picture must match exactly after converting to RGB32. A width of
// 33 at three bytes a pixel makes rows of 99 bytes, which are padded to 100 in the file, so a
// reader that ignores the padding shifts every row.
TEST_F(PictureFiles, BitmapDecodesToTheSameRows) {
    const QImage ref = Gradient(33, 17);
    const auto r = LoadPicture(Write("rows.bmp", Bmp(ref)));
    ASSERT_TRUE(r.Ok());
    EXPECT_EQ(r.image.convertToFormat(QImage::Format_RGB32), ref);
}

TEST_F(PictureFiles, LargePictureOpensAndTheDecoderLimitIsPutBack) {
    // 6000 x 6000 at four bytes a pixel is over the decoder's usual limit.
    QImage solid(6000, 6000, QImage::Format_RGB32);
    solid.fill(qRgb(200, 40, 40));
    // The limit is saved before loading so the last check can prove LoadPicture restores it after
    // raising it. 6000 * 6000 * 4 is 144,000,000 bytes.
    const int iLimit = QImageReader::allocationLimit();
    const auto r = LoadPicture(Write("large.jpg", Encode(solid, "jpeg")));
    ASSERT_TRUE(r.Ok()) << r.sReason.toStdString();
    EXPECT_EQ(r.image.size(), QSize(6000, 6000));
    // The pixel is taken from the bottom row, so it is only right if decoding reached the end. The
    // tolerance of 4 allows for JPEG's lossy colours.
    const QColor mid(r.image.pixel(3000, 5999));
    EXPECT_NEAR(mid.red(), 200, 4);
    EXPECT_NEAR(mid.green(), 40, 4);
    EXPECT_EQ(QImageReader::allocationLimit(), iLimit);
}

// Both paths fail at opening: one does not exist, and the other exists but is a folder, not a
// file.
TEST_F(PictureFiles, FilesThatCannotBeOpenedAreUnreadable) {
    struct Case {
        const char* name;
        QString sPath;
    } const cases[] = {
        {"missing", m_Dir.filePath("missing.jpg")},
        {"a folder", m_Dir.path()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = LoadPicture(c.sPath);
        EXPECT_EQ(r.fault, PictureFault::Unreadable);
        EXPECT_TRUE(r.image.isNull());
        EXPECT_FALSE(r.sReason.isEmpty());
    }
}

// Each message is the platform text, a blank line, then only the file's name, a colon and the
// reason. For a file that cannot be opened, the platform text itself also carries the full path.
TEST_F(PictureFiles, MessageKeepsTheWindowsTextAndAddsTheFileAndTheReason) {
    const QByteArray jpeg = Jpeg(64, 48);
    struct Case {
        const char* name;
        QString sPath;
        QString sMessage;
    } const cases[] = {
        {"too large", Write("huge.jpg", JpegClaiming(jpeg, 20000, 20000)),
         "Bitmap image is not valid\n\nhuge.jpg: The picture is too large (20000 × 20000); "
         "pictures open up to 16384 × 16384"},
        {"truncated", Write("cut.bmp", Cut(Bmp(Gradient(33, 17)), 40)),
         "Bitmap image is not valid\n\ncut.bmp: The file is truncated: it ends before the "
         "picture does"},
        {"not a picture", Write("notes.jpg", "hello"),
         "Bitmap image is not valid\n\nnotes.jpg: The file is not a JPEG or bitmap picture"},
        {"missing", m_Dir.filePath("gone.jpg"),
         "Cannot open file " + m_Dir.filePath("gone.jpg") +
             "\n\ngone.jpg: The file cannot be read (No such file or directory)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The messages are compared as std::string so that gtest prints both texts when they
        // differ.
        EXPECT_EQ(PictureFaultMessage(c.sPath, LoadPicture(c.sPath)).toStdString(),
                  c.sMessage.toStdString());
    }
}

}  // namespace
