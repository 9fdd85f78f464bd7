/*
 * picture_loader.cpp - opening JPEG and bitmap files (see picture_loader.h).
 *
 * Principle of operation:
 *  1. The first two bytes choose the decoder: FF D8 is a JPEG, "BM" a Windows bitmap;
 *     anything else is not a picture. Exactly that one decoder is used.
 *  2. The decoder reads the size from the header. A side over kMaxPictureSide is refused.
 *  3. The file is checked for completeness without decoding: a JPEG's marker segments
 *     are walked by their lengths up to the scans, then the scans are searched for the
 *     end-of-image marker (inside scan data 0xFF is only ever followed by a stuffed 0 or a
 *     restart marker, so the search cannot be fooled); a bitmap must be at least as long as
 *     its header's pixel offset plus its rows (or its compressed size).
 *  4. The decoder's allocation limit is raised to the picture's size for the decode only.
 */
#include "picture_loader.h"

#include <QByteArray>
#include <QFile>
#include <QFileInfo>
#include <QImageReader>

#include <algorithm>
#include <cstring>
#include <mutex>

namespace domeview {

namespace {

enum class Completeness { Complete, Truncated, ReadError };

// Buffered forward reading of a file, with a fast search for the next 0xFF byte.
class ByteSource {
public:
    explicit ByteSource(QIODevice& dev) : m_Dev(dev), m_Buf(1 << 20, Qt::Uninitialized) {}

    bool Failed() const { return m_bFailed; }

    // The next byte, or -1 at the end of the file (or on a read error).
    int Get() {
        if (m_iPos == m_iLen && !Fill()) return -1;
        return static_cast<uint8_t>(m_Buf[m_iPos++]);
    }

    bool Skip(qint64 n) {
        while (n > 0) {
            if (m_iPos == m_iLen && !Fill()) return false;
            const qint64 k = std::min<qint64>(n, m_iLen - m_iPos);
            m_iPos += k;
            n -= k;
        }
        return true;
    }

    // Advances to the next 0xFF byte without taking it; false at the end.
    bool SeekFF() {
        for (;;) {
            if (m_iPos == m_iLen && !Fill()) return false;
            const char* p = m_Buf.constData();
            const void* hit = std::memchr(p + m_iPos, 0xFF, static_cast<size_t>(m_iLen - m_iPos));
            if (hit) {
                m_iPos = static_cast<const char*>(hit) - p;
                return true;
            }
            m_iPos = m_iLen;
        }
    }

private:
    bool Fill() {
        const qint64 n = m_Dev.read(m_Buf.data(), m_Buf.size());
        if (n < 0) m_bFailed = true;
        m_iPos = 0;
        m_iLen = std::max<qint64>(0, n);
        return m_iLen > 0;
    }

    QIODevice& m_Dev;
    QByteArray m_Buf;
    qint64 m_iPos = 0, m_iLen = 0;
    bool m_bFailed = false;
};

// Whether a JPEG stream reaches its end-of-image marker.
Completeness JpegCompleteness(QIODevice& dev) {
    ByteSource src(dev);
    const auto end = [&] {
        return src.Failed() ? Completeness::ReadError : Completeness::Truncated;
    };
    if (src.Get() != 0xFF || src.Get() != 0xD8) return end();
    for (;;) {
        // Bytes that are not markers (scan data, or stray bytes a decoder also passes over)
        // are skipped to the next 0xFF.
        if (!src.SeekFF()) return end();
        int m;
        do m = src.Get();
        while (m == 0xFF);  // fill bytes
        if (m < 0) return end();
        if (m == 0xD9) return Completeness::Complete;
        // A stuffed zero, a restart marker or TEM: no length follows.
        if (m == 0x00 || m == 0x01 || (m >= 0xD0 && m <= 0xD7)) continue;
        const int hi = src.Get(), lo = src.Get();
        if (lo < 0) return end();
        const int len = (hi << 8) | lo;
        // A length below 2 cannot be; the search for the next marker goes on from here.
        if (len >= 2 && !src.Skip(len - 2)) return end();
    }
}

uint32_t Le32(const uint8_t* p) {
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

// Whether a Windows bitmap file holds all the pixel data its header describes. Headers the
// check does not know (compressions other than none, bit fields and run lengths) are left
// to the decoder.
Completeness BmpCompleteness(QIODevice& dev) {
    const qint64 iFileSize = dev.size();
    uint8_t h[54] = {};
    const qint64 n = dev.read(reinterpret_cast<char*>(h), sizeof h);
    if (n < 0) return Completeness::ReadError;
    if (n < 18) return Completeness::Truncated;
    const uint32_t dwOffBits = Le32(h + 10);
    const uint32_t dwInfoSize = Le32(h + 14);
    int64_t w, hgt, bpp, comp = 0, sizeImage = 0;
    if (dwInfoSize == 12) {
        if (n < 26) return Completeness::Truncated;
        w = Le16(h + 18);
        hgt = Le16(h + 20);
        bpp = Le16(h + 24);
    } else {
        if (n < 38) return Completeness::Truncated;
        w = static_cast<int32_t>(Le32(h + 18));
        hgt = static_cast<int32_t>(Le32(h + 22));
        bpp = Le16(h + 28);
        comp = Le32(h + 30);
        sizeImage = Le32(h + 34);
    }
    if (14 + static_cast<int64_t>(dwInfoSize) > iFileSize) return Completeness::Truncated;
    // Beyond what opens at all the decoder refuses anyway; the bounds keep the sums exact.
    if (std::abs(w) > kMaxPictureSide || std::abs(hgt) > kMaxPictureSide || bpp > 64)
        return Completeness::Complete;
    int64_t need;
    if (comp == 0 || comp == 3 || comp == 6) {
        const int64_t stride = ((std::abs(w) * bpp + 31) / 32) * 4;
        need = static_cast<int64_t>(dwOffBits) + stride * std::abs(hgt);
    } else if (comp == 1 || comp == 2) {
        need = static_cast<int64_t>(dwOffBits) + sizeImage;
    } else {
        need = dwOffBits;
    }
    return iFileSize < need ? Completeness::Truncated : Completeness::Complete;
}

// Raises the decoder's allocation limit (megabytes, process-wide) for one decode. Decodes
// through the loader take turns so that the limit is put back as it was.
class AllocationLimitScope {
public:
    explicit AllocationLimitScope(QSize size) : m_Lock(Mutex()) {
        m_iOld = QImageReader::allocationLimit();
        // Four bytes a pixel is the most either decoder produces.
        const qint64 iMb = (static_cast<qint64>(size.width()) * size.height() * 4 >> 20) + 1;
        if (m_iOld != 0 && m_iOld < iMb) QImageReader::setAllocationLimit(static_cast<int>(iMb));
    }
    ~AllocationLimitScope() { QImageReader::setAllocationLimit(m_iOld); }
    AllocationLimitScope(const AllocationLimitScope&) = delete;
    AllocationLimitScope& operator=(const AllocationLimitScope&) = delete;

private:
    static std::mutex& Mutex() {
        static std::mutex s_Mutex;
        return s_Mutex;
    }
    std::lock_guard<std::mutex> m_Lock;
    int m_iOld = 0;
};

PictureLoadResult Fault(PictureFault fault, QString sReason, QSize size = {}) {
    PictureLoadResult r;
    r.fault = fault;
    r.sReason = std::move(sReason);
    r.size = size;
    return r;
}

const QString kTruncated = QStringLiteral("The file is truncated: it ends before the picture does");

}  // namespace

PictureLoadResult LoadPicture(const QString& sPath) {
    QFile file(sPath);
    if (!file.open(QIODevice::ReadOnly))
        return Fault(PictureFault::Unreadable,
                     QStringLiteral("The file cannot be read (%1)").arg(file.errorString()));
    char magic[2] = {};
    const qint64 n = file.read(magic, 2);
    if (n < 0)
        return Fault(PictureFault::Unreadable,
                     QStringLiteral("The file cannot be read (%1)").arg(file.errorString()));
    const bool bJpeg = n == 2 && magic[0] == '\xFF' && magic[1] == '\xD8';
    const bool bBmp = n == 2 && magic[0] == 'B' && magic[1] == 'M';
    if (!bJpeg && !bBmp)
        return Fault(PictureFault::NotPicture,
                     QStringLiteral("The file is not a JPEG or bitmap picture"));
    const auto completeness = [&] {
        file.seek(0);
        return bJpeg ? JpegCompleteness(file) : BmpCompleteness(file);
    };
    const auto incomplete = [&](Completeness c, QSize size) {
        return c == Completeness::ReadError
                   ? Fault(PictureFault::Unreadable,
                           QStringLiteral("The file cannot be read (%1)").arg(file.errorString()),
                           size)
                   : Fault(PictureFault::Truncated, kTruncated, size);
    };

    QImageReader reader(sPath, bJpeg ? "jpeg" : "bmp");
    reader.setAutoDetectImageFormat(false);
    reader.setDecideFormatFromContent(false);
    const QSize size = reader.size();
    if (!size.isValid() || size.isEmpty()) {
        // No header to read: cut short, or broken.
        const Completeness c = completeness();
        if (c != Completeness::Complete) return incomplete(c, {});
        return Fault(
            PictureFault::Damaged,
            QStringLiteral("The picture's header is damaged (%1)").arg(reader.errorString()));
    }
    if (size.width() > kMaxPictureSide || size.height() > kMaxPictureSide)
        return Fault(PictureFault::TooLarge,
                     QStringLiteral("The picture is too large (%1 × %2); pictures open up to "
                                    "%3 × %3")
                         .arg(size.width())
                         .arg(size.height())
                         .arg(kMaxPictureSide),
                     size);
    if (const Completeness c = completeness(); c != Completeness::Complete)
        return incomplete(c, size);

    PictureLoadResult r;
    r.size = size;
    bool bRead;
    {
        AllocationLimitScope limit(size);
        bRead = reader.read(&r.image);
    }
    if (!bRead || r.image.isNull()) {
        return Fault(PictureFault::Damaged,
                     QStringLiteral("The picture data is damaged (%1)").arg(reader.errorString()),
                     size);
    }
    return r;
}

QString PictureFaultMessage(const QString& sPath, const PictureLoadResult& result) {
    const QString sHead = result.fault == PictureFault::Unreadable
                              ? QStringLiteral("Cannot open file %1").arg(sPath)
                              : QStringLiteral("Bitmap image is not valid");
    if (result.sReason.isEmpty()) return sHead;
    return sHead + QStringLiteral("\n\n") + QFileInfo(sPath).fileName() + QStringLiteral(": ") +
           result.sReason;
}

}  // namespace domeview
