/*
 * picture_loader.h - opening the picture files of the Open File dialog (JPEG or Windows
 * bitmap) into a QImage, with a reason when a file is refused.
 *
 * The kind is taken from the file's first bytes, never from its name. The size is read
 * from the header before anything is decoded: pictures up to kMaxPictureSide pixels a
 * side open, larger ones are refused before their memory is taken. A file that ends
 * before its picture does (a JPEG without its end marker, a bitmap shorter than its
 * pixel rows) is refused rather than shown with a grey or black lower part.
 */
#ifndef DOMEVIEW_PICTURE_LOADER_H
#define DOMEVIEW_PICTURE_LOADER_H

#include <QImage>
#include <QSize>
#include <QString>

#include <cstdint>

namespace domeview {

// The largest width and height that open.
inline constexpr int kMaxPictureSide = 16384;

enum class PictureFault : uint8_t {
    None,
    Unreadable,  // the file cannot be opened or read
    NotPicture,  // neither a JPEG nor a Windows bitmap
    TooLarge,    // wider or taller than kMaxPictureSide
    Truncated,   // the file ends before the picture does
    Damaged,     // the header reads but the picture does not decode
};

struct PictureLoadResult {
    QImage image;  // the decoded picture in the decoder's own format; null on a fault
    PictureFault fault = PictureFault::None;
    QSize size;       // the size the header gives, when it could be read
    QString sReason;  // the fault in words; empty when there is none
    bool Ok() const { return fault == PictureFault::None; }
};

// Opens one picture file. Never throws; the reader's process-wide allocation limit is
// raised only while a picture of an allowed size decodes, and put back afterwards.
PictureLoadResult LoadPicture(const QString& sPath);

// The text of the message box for a refused file: the window's own text ("Cannot open
// file <path>" for a file that cannot be opened, "Bitmap image is not valid" otherwise),
// then the file name and the reason.
QString PictureFaultMessage(const QString& sPath, const PictureLoadResult& result);

}  // namespace domeview

#endif
