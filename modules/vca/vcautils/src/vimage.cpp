/*
 * vimage.cpp - image descriptions and the byte-level operations on described images.
 *
 * VImage_Initial derives a full description (bit count, components, component offsets and
 * steps) from a format code, a size and a row length. Create, Resize and Release keep a
 * buffer of exactly dwStride x dwHeight x dwBitCount / 8 bytes on the C heap; Copy and
 * CopyRect move raw bytes (clipped to both images), AbsDiff compares them. Sizes and plane
 * offsets are computed in 64 bits and refused when they do not fit the record's 32-bit
 * fields, so a huge geometry can never produce a short buffer. The conversions live in
 * vimage_convert.cpp.
 */
#include "vimage.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "vca_trace.h"
#include "vimage_internal.h"

namespace {

// Layout of one supported format: bit count, components, the three component offsets and
// steps. For planar formats the offsets are in quarters of the luma plane (S x H / 4, so
// 5 means S x H x 5 / 4); for packed formats they are byte offsets within a pixel.
struct FormatLayout {
    bool supported;
    uint32_t bitCount;
    uint32_t components;
    bool planar;
    uint32_t offset[3];
    uint8_t step[3];
};

constexpr FormatLayout kNone{false, 0, 0, false, {0, 0, 0}, {0, 0, 0}};

// Indexed by format code 0..22.
constexpr FormatLayout kLayouts[23] = {
    kNone,                                                   // 0
    {true, 12, 3, true, {0, 4, 5}, {1, 1, 1}},               // 1 pfYUV420
    kNone,                                                   // 2
    {true, 16, 3, false, {0, 1, 3}, {2, 4, 4}},              // 3 pfYUY2
    {true, 16, 3, false, {1, 0, 2}, {2, 4, 4}},              // 4 pfUYVY
    kNone,                                                   // 5
    kNone,                                                   // 6
    {true, 24, 3, false, {0, 1, 2}, {3, 3, 3}},              // 7 pfRGB24
    kNone,                                                   // 8
    {true, 32, 3, false, {0, 1, 2}, {4, 4, 4}},              // 9 pfRGB32
    kNone,                                                   // 10
    {true, 24, 3, true, {0, 4, 8}, {1, 1, 1}},               // 11 pfYUV444
    kNone, kNone, kNone, kNone, kNone,                       // 12..16
    {true, 16, 3, false, {1, 0, 2}, {2, 4, 4}},              // 17 pfUYVYAlt
    {true, 12, 3, true, {0, 4, 4}, {1, 2, 2}},               // 18 pfNV12 (V: +1 below)
    {true, 12, 3, true, {0, 5, 4}, {1, 1, 1}},               // 19 pfYV12
    {true, 8, 1, false, {0, 0, 0}, {1, 1, 1}},               // 20 pfGray8
    {true, 1, 1, false, {0, 0, 0}, {1, 1, 1}},               // 21 pfMono1
    {true, 1, 1, false, {0, 0, 0}, {1, 1, 1}},               // 22 pfMono1Alt
};

constexpr uint64_t kMax32 = 0xFFFFFFFFull;

}  // namespace

namespace vimage_detail {

int formatCode(const TVImage* img) {
    // Only the low byte carries the code, read as a signed value.
    return static_cast<int8_t>(img->pfPixelFormat & 0xFFu);
}

bool bufferSize(const TVImage* img, size_t* size) {
    // 128-bit product: stride x height x bit count can exceed 64 bits for a hostile record.
    const unsigned __int128 bits = static_cast<unsigned __int128>(img->dwStride) * img->dwHeight *
                                   img->dwBitCount;
    const unsigned __int128 bytes = bits >> 3;
    if (bytes > kMax32 || bytes > SIZE_MAX) return false;
    *size = static_cast<size_t>(bytes);
    return true;
}

}  // namespace vimage_detail

using vimage_detail::bufferSize;

extern "C" int VImage_BufferSize(const TVImage* pvImage, uint32_t* pdwSize) {
    size_t size = 0;
    if (pvImage == nullptr || !bufferSize(pvImage, &size)) return -1;
    if (pdwSize != nullptr) *pdwSize = static_cast<uint32_t>(size);
    return 0;
}

extern "C" int VImage_Initial(uint32_t dwWidth, uint32_t dwHeight, uint32_t dwStride,
                              uint32_t pfPixelFormat, TVImage* pvImage) {
    if (pvImage == nullptr) return -1;
    pvImage->dwWidth = dwWidth;
    pvImage->dwHeight = dwHeight;
    pvImage->pfPixelFormat = pfPixelFormat;
    if (dwStride == 0) {
        dwStride = (dwWidth + 3u) & ~3u;
        if (dwStride < dwWidth) dwStride = dwWidth;  // a width near 2^32 must not wrap to 0
    } else if (dwStride < dwWidth) {
        dwStride = dwWidth;
    }
    pvImage->dwStride = dwStride;

    if (pfPixelFormat >= sizeof(kLayouts) / sizeof(kLayouts[0]) || !kLayouts[pfPixelFormat].supported) {
        vca_trace("Unsupported format!\r\n");
        return -1;
    }
    const FormatLayout& f = kLayouts[pfPixelFormat];
    const uint64_t lumaPlane = static_cast<uint64_t>(dwStride) * dwHeight;
    if (((lumaPlane * f.bitCount) >> 3) > kMax32) return -1;  // buffer size does not fit

    uint32_t offset[3];
    for (int i = 0; i < 3; ++i) {
        offset[i] = f.planar ? static_cast<uint32_t>((lumaPlane * f.offset[i]) >> 2) : f.offset[i];
    }
    if (pfPixelFormat == pfNV12) offset[2] += 1;  // V follows U in each interleaved pair

    pvImage->dwBitCount = f.bitCount;
    pvImage->dwComponents = f.components;
    for (int i = 0; i < 3; ++i) {
        pvImage->adwOffset[i] = offset[i];
        pvImage->abyStep[i] = f.step[i];
    }
    return 0;
}

extern "C" int VImage_Create(uint32_t dwWidth, uint32_t dwHeight, uint32_t dwStride,
                             uint32_t pfPixelFormat, TVImage* pvImage) {
    if (VImage_Initial(dwWidth, dwHeight, dwStride, pfPixelFormat, pvImage) != 0) return -1;
    size_t size = 0;
    if (!bufferSize(pvImage, &size)) return -1;
    // One byte at least, so that an empty image still owns a distinct buffer.
    void* p = std::malloc(size ? size : 1);
    if (p == nullptr) return -1;
    pvImage->pBuffer = p;
    return 0;
}

extern "C" int VImage_Resize(uint32_t dwWidth, uint32_t dwHeight, uint32_t dwStride,
                             uint32_t pfPixelFormat, TVImage* pvImage) {
    if (pvImage == nullptr) return -1;
    TVImage next = *pvImage;
    if (VImage_Initial(dwWidth, dwHeight, dwStride, pfPixelFormat, &next) != 0) return -1;
    size_t newSize = 0;
    if (!bufferSize(&next, &newSize)) return -1;
    size_t oldSize = 0;
    const bool oldKnown = bufferSize(pvImage, &oldSize);
    void* buffer = pvImage->pBuffer;
    if (buffer == nullptr || !oldKnown || oldSize < newSize) {
        void* p = std::realloc(buffer, newSize ? newSize : 1);
        if (p == nullptr) return -1;  // the old buffer and description stay valid
        buffer = p;
    }
    next.pBuffer = buffer;
    *pvImage = next;
    return 0;
}

extern "C" int VImage_Release(TVImage* pvImage) {
    if (pvImage == nullptr) return 0;
    std::free(pvImage->pBuffer);
    pvImage->pBuffer = nullptr;
    return 0;
}

namespace {

// Copies rows bytes-per-row wide; both sides step by their own pitch.
void copyRows(const uint8_t* src, size_t srcPitch, uint8_t* dst, size_t dstPitch, size_t rows,
              size_t rowBytes) {
    if (rowBytes == 0) return;
    for (size_t y = 0; y < rows; ++y) {
        std::memcpy(dst + y * dstPitch, src + y * srcPitch, rowBytes);
    }
}

// How many rows of rowBytes bytes, pitch apart and starting at offset, fit in a buffer of
// size bytes. Guards the byte extent when the two descriptions' pixel sizes differ.
size_t rowsThatFit(size_t offset, size_t pitch, size_t rowBytes, size_t size) {
    if (offset > size || rowBytes > size - offset) return 0;
    if (pitch == 0) return SIZE_MAX;
    return 1 + (size - offset - rowBytes) / pitch;
}

}  // namespace

extern "C" int VImage_Copy(const TVImage* pvSrc, TVImage* pvDest) {
    return VImage_CopyRect(pvSrc, pvDest, nullptr, nullptr);
}

// The copied area is clipped to both descriptions: it never reads past the source's width,
// height or buffer, nor writes past the destination's.
extern "C" int VImage_CopyRect(const TVImage* pvSrc, TVImage* pvDest, const TVPoint* pptSrc,
                               const TVRect* prcDest) {
    if (pvSrc == nullptr || pvDest == nullptr) return -1;
    size_t srcSize = 0, dstSize = 0;
    if (!bufferSize(pvSrc, &srcSize) || !bufferSize(pvDest, &dstSize)) return -1;
    const size_t b = pvSrc->dwBitCount / 8;
    const size_t srcPitch = static_cast<size_t>(pvSrc->dwStride) * b;
    const size_t dstPitch = static_cast<size_t>(pvDest->dwStride) * b;

    size_t sx = 0, sy = 0;
    if (pptSrc != nullptr) {
        if (pptSrc->x < 0 || pptSrc->y < 0) return -1;
        sx = static_cast<size_t>(pptSrc->x);
        sy = static_cast<size_t>(pptSrc->y);
    }
    size_t left = 0, top = 0, right = pvDest->dwWidth, bottom = pvDest->dwHeight;
    if (prcDest != nullptr) {
        if (prcDest->left < 0 || prcDest->top < 0 || prcDest->right < prcDest->left ||
            prcDest->bottom < prcDest->top) {
            return -1;
        }
        left = static_cast<size_t>(prcDest->left);
        top = static_cast<size_t>(prcDest->top);
        right = std::min<size_t>(static_cast<size_t>(prcDest->right), pvDest->dwWidth);
        bottom = std::min<size_t>(static_cast<size_t>(prcDest->bottom), pvDest->dwHeight);
    }
    // Nothing to copy when either start lies outside its image.
    if (sx >= pvSrc->dwWidth || sy >= pvSrc->dwHeight || left >= right || top >= bottom) {
        return 0;
    }
    const size_t cols = std::min(right - left, pvSrc->dwWidth - sx);
    size_t rows = std::min(bottom - top, pvSrc->dwHeight - sy);
    const size_t rowBytes = cols * b;
    if (rowBytes == 0) return 0;

    // Both starts lie inside their images, so these offsets stay below 2^32 x 4.
    const size_t srcOffset = b * (pvSrc->dwStride * sy + sx);
    const size_t dstOffset = b * (pvDest->dwStride * top + left);
    rows = std::min({rows, rowsThatFit(srcOffset, srcPitch, rowBytes, srcSize),
                     rowsThatFit(dstOffset, dstPitch, rowBytes, dstSize)});
    if (rows == 0) return 0;
    const uint8_t* src = static_cast<const uint8_t*>(pvSrc->pBuffer);
    uint8_t* dst = static_cast<uint8_t*>(pvDest->pBuffer);
    if (src == nullptr || dst == nullptr) return -1;
    copyRows(src + srcOffset, srcPitch, dst + dstOffset, dstPitch, rows, rowBytes);
    return 0;
}

extern "C" int VImage_AbsDiff(const TVImage* pvA, const TVImage* pvB, TVImage* pvOut) {
    if (pvA == nullptr || pvB == nullptr || pvOut == nullptr) return -1;
    using vimage_detail::formatCode;
    if (formatCode(pvA) != formatCode(pvB) || formatCode(pvA) != formatCode(pvOut) ||
        pvA->dwStride != pvB->dwStride || pvA->dwStride != pvOut->dwStride ||
        pvA->dwHeight != pvB->dwHeight || pvA->dwHeight != pvOut->dwHeight) {
        return -1;
    }
    size_t size = 0;
    if (!bufferSize(pvA, &size)) return -1;
    if (size == 0) return 0;
    const uint8_t* a = static_cast<const uint8_t*>(pvA->pBuffer);
    const uint8_t* b = static_cast<const uint8_t*>(pvB->pBuffer);
    uint8_t* out = static_cast<uint8_t*>(pvOut->pBuffer);
    if (a == nullptr || b == nullptr || out == nullptr) return -1;
    for (size_t i = 0; i < size; ++i) {
        const int d = static_cast<int>(a[i]) - static_cast<int>(b[i]);
        out[i] = static_cast<uint8_t>(d < 0 ? -d : d);
    }
    return 0;
}
