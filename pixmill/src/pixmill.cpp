/*
 * pixmill.cpp - the frame conversion library: one planar YUV 4:2:0 picture in, the layout
 * named by the record out.
 *
 * Principle of operation:
 *   1. Pixmill_OneFrame reads the record once. Input layout 1 is a row-doubling planar copy
 *      into one block at pOut; input layout 7 looks the output format up in a table that
 *      gives its bytes per pixel and its routine, so the choice is made once per call.
 *   2. Each routine hands the source planes (Y, U, V) with pitches (dwInStride,
 *      dwInStride / 2, dwInStride / 2) and the region dwFrameWidth x dwFrameHeight to our
 *      IPP image functions and turns their status into 0 or -1.
 *   3. The two-step formats work in bands of two rows (one chroma row) so the second step
 *      finds the rows in the first-level cache: format 8 converts each band into its
 *      mirrored place and mirrors it there, format 9 converts each band and exchanges the
 *      first and third byte of its pixels, row by row with the destination pitch. A band
 *      that fails to convert ends the call without its second step.
 *   4. Everything a routine could refuse (a missing record, unknown codes, a pitch that
 *      does not fit the IPP step type, a missing plane of a planar copy) is refused before
 *      any byte is written, so a failed call leaves the destination as it was.
 * Nothing is allocated and nothing is kept between calls.
 */
#include "Pixmill.h"

#include <climits>
#include <cstddef>
#include <cstring>
#include <initializer_list>

#include "ipp_image.h"

static_assert(sizeof(void*) != 4 || sizeof(TPixmillFrameParam) == 60, "record size");
static_assert(sizeof(void*) != 4 || offsetof(TPixmillFrameParam, dwOutFormat) == 32, "layout");
static_assert(sizeof(void*) != 4 || offsetof(TPixmillFrameParam, pInY) == 36, "layout");
static_assert(sizeof(void*) != 4 || offsetof(TPixmillFrameParam, pInU) == 40, "layout");
static_assert(sizeof(void*) != 4 || offsetof(TPixmillFrameParam, pInV) == 44, "layout");
static_assert(sizeof(void*) != 4 || offsetof(TPixmillFrameParam, pOut) == 48, "layout");
static_assert(sizeof(void*) != 4 || offsetof(TPixmillFrameParam, pOutU) == 52, "layout");
static_assert(sizeof(void*) != 4 || offsetof(TPixmillFrameParam, pOutV) == 56, "layout");
static_assert(offsetof(TPixmillFrameParam, dwInStride) == 4 &&
                  offsetof(TPixmillFrameParam, dwFrameWidth) == 8 &&
                  offsetof(TPixmillFrameParam, dwFrameHeight) == 12 &&
                  offsetof(TPixmillFrameParam, dwOutStride) == 16 &&
                  offsetof(TPixmillFrameParam, dwReserved) == 20 &&
                  offsetof(TPixmillFrameParam, dwOutPlaneHeight) == 24 &&
                  offsetof(TPixmillFrameParam, dwMustBeOne) == 28,
              "the nine counts lead the record, 4 bytes each");

namespace {

constexpr int32_t kOk = 0;
constexpr int32_t kFail = -1;

/* What a layout-7 routine works with, all checked to fit the IPP types. */
struct Job {
    const TPixmillFrameParam& p;
    const Ipp8u* src[3]; /* Y, U, V */
    int srcStep[3];      /* dwInStride, dwInStride / 2, dwInStride / 2 */
    IppiSize roi;        /* dwFrameWidth x dwFrameHeight, as signed */
    uint8_t* dst;        /* pOut */
    int dstStep;         /* bytes */
};

int32_t fromStatus(IppStatus s) { return s == ippStsNoErr ? kOk : kFail; }

/* Formats 1 and 16: luma plane, then the two chroma planes (exchanged for 16). The copies
 * are checked as a whole first, so a refused copy cannot leave half a picture behind. */
int32_t planarCopy(const Job& j, bool exchange) {
    const TPixmillFrameParam& p = j.p;
    const IppiSize chroma = {j.roi.width / 2, j.roi.height / 2};
    if (!p.pInY || !p.pInU || !p.pInV || !p.pOut || !p.pOutU || !p.pOutV) return kFail;
    if (j.roi.width <= 0 || j.roi.height <= 0 || chroma.width <= 0 || chroma.height <= 0) {
        return kFail;
    }
    const int chromaStep = j.dstStep / 2;
    ippiCopy_8u_C1R(p.pInY, j.srcStep[0], p.pOut, j.dstStep, j.roi);
    ippiCopy_8u_C1R(exchange ? p.pInV : p.pInU, j.srcStep[1], p.pOutU, chromaStep, chroma);
    return fromStatus(
        ippiCopy_8u_C1R(exchange ? p.pInU : p.pInV, j.srcStep[2], p.pOutV, chromaStep, chroma));
}

int32_t toYuy2(const Job& j) {
    // The 4:2:2 packer takes its planes as (Y, Cr, Cb).
    const Ipp8u* planes[3] = {j.src[0], j.src[2], j.src[1]};
    int steps[3] = {j.srcStep[0], j.srcStep[2], j.srcStep[1]};
    return fromStatus(ippiYCrCb420ToYCbCr422_8u_P3C2R(planes, steps, j.dst, j.dstStep, j.roi));
}

template <IppStatus (*Convert)(const Ipp8u* const*, int*, Ipp16u*, int, IppiSize)>
int32_t toRgb16(const Job& j) {
    int steps[3] = {j.srcStep[0], j.srcStep[1], j.srcStep[2]};
    return fromStatus(Convert(j.src, steps, reinterpret_cast<Ipp16u*>(j.dst), j.dstStep, j.roi));
}

template <IppStatus (*Convert)(const Ipp8u**, int*, Ipp8u*, int, IppiSize)>
int32_t toRgb(const Job& j) {
    const Ipp8u* planes[3] = {j.src[0], j.src[1], j.src[2]};
    int steps[3] = {j.srcStep[0], j.srcStep[1], j.srcStep[2]};
    return fromStatus(Convert(planes, steps, j.dst, j.dstStep, j.roi));
}

/* Rows converted per step by the two-step formats (8 and 9): the second step then finds
 * the band still in the first-level cache instead of walking the whole picture again. Two
 * rows share one chroma row, so every band starts on one. */
constexpr int kBandRows = 2;

/* The part of j covering picture rows [top, top + rows), written to destination rows
 * starting at dstRow. */
Job band(const Job& j, int top, int rows, int dstRow) {
    Job b = j;
    b.src[0] = j.src[0] + static_cast<ptrdiff_t>(j.srcStep[0]) * top;
    b.src[1] = j.src[1] + static_cast<ptrdiff_t>(j.srcStep[1]) * (top / 2);
    b.src[2] = j.src[2] + static_cast<ptrdiff_t>(j.srcStep[2]) * (top / 2);
    b.dst = j.dst + static_cast<ptrdiff_t>(j.dstStep) * dstRow;
    b.roi.height = rows;
    return b;
}

/* Format 8: each band of source rows is converted into the mirrored position of the
 * destination and mirrored in place there, which is the whole picture converted and then
 * turned upside down. A band that does not convert ends the call unmirrored. */
int32_t toBgr24Flipped(const Job& j) {
    for (int top = 0;; top += kBandRows) {
        const int left = j.roi.height - top;
        const int rows = left < kBandRows ? left : kBandRows;
        const Job b = band(j, top, rows, left - rows);
        if (toRgb<ippiYCbCr420ToBGR_8u_P3C3R>(b) != kOk) return kFail;
        if (ippiMirror_8u_C3IR(b.dst, b.dstStep, b.roi, ippAxsHorizontal) != ippStsNoErr)
            return kFail;
        if (left <= kBandRows) return kOk;
    }
}

/* Exchanges bytes 0 and 2 of each 4-byte pixel of one row. A plain loop the compiler
 * vectorises; on x86 copies built for AVX-512 and for AVX2 are chosen at load time where the
 * CPU has them. */
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__)) && \
    !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
__attribute__((target_clones("arch=x86-64-v4", "avx2", "default")))
#endif
void exchangeRow(uint8_t* row, int w) {
    for (int x = 0; x < w; ++x) {
        uint32_t v;
        std::memcpy(&v, row + 4 * x, 4);
        // Rotating by 16 bits puts byte 2 at 0 and byte 0 at 2; bytes 1 and 3 stay.
        const uint32_t turned = (v << 16) | (v >> 16);
        v = (turned & 0x00FF00FFu) | (v & 0xFF00FF00u);
        std::memcpy(row + 4 * x, &v, 4);
    }
}

/* Format 9: the R G B x conversion, then the first and third byte of every pixel
 * exchanged, band by band. The exchange walks row by row with the destination pitch, so
 * the whole picture and nothing beyond it is exchanged whatever the pitch; a band that does
 * not convert ends the call unexchanged. */
int32_t toBgr32(const Job& j) {
    for (int top = 0;; top += kBandRows) {
        const int left = j.roi.height - top;
        const int rows = left < kBandRows ? left : kBandRows;
        const Job b = band(j, top, rows, top);
        if (toRgb<ippiYUV420ToRGB_8u_P3AC4R>(b) != kOk) return kFail;
        for (int r = 0; r < rows; ++r) {
            exchangeRow(b.dst + static_cast<ptrdiff_t>(b.dstStep) * r, b.roi.width);
        }
        if (left <= kBandRows) return kOk;
    }
}

struct OutFormat {
    int bytesPerPixel; /* 0: planar, pitch in bytes */
    int32_t (*run)(const Job&);
};

int32_t toYuv420(const Job& j) { return planarCopy(j, false); }
int32_t toYuv420Exchanged(const Job& j) { return planarCopy(j, true); }

constexpr OutFormat kOutFormats[] = {
    /* 0 */ {0, nullptr},
    /* 1 */ {1, toYuv420},
    /* 2 */ {0, nullptr},
    /* 3 */ {2, toYuy2},
    /* 4 */ {0, nullptr},
    /* 5 */ {2, toRgb16<ippiYUV420ToBGR555_8u16u_P3C3R>},
    /* 6 */ {2, toRgb16<ippiYUV420ToBGR565_8u16u_P3C3R>},
    /* 7 */ {3, toRgb<ippiYCbCr420ToBGR_8u_P3C3R>},
    /* 8 */ {3, toBgr24Flipped},
    /* 9 */ {4, toBgr32},
    /* 10 */ {0, nullptr},
    /* 11 */ {0, nullptr},
    /* 12 */ {2, toRgb16<ippiYUV420ToRGB555_8u16u_P3C3R>},
    /* 13 */ {2, toRgb16<ippiYUV420ToRGB565_8u16u_P3C3R>},
    /* 14 */ {3, toRgb<ippiYCbCr420ToRGB_8u_P3C3R>},
    /* 15 */ {4, toRgb<ippiYUV420ToRGB_8u_P3AC4R>},
    /* 16 */ {1, toYuv420Exchanged},
};
constexpr uint32_t kOutFormatCount = sizeof(kOutFormats) / sizeof(kOutFormats[0]);

int32_t convertPlanar(const TPixmillFrameParam& p) {
    if (p.dwOutFormat >= kOutFormatCount || !kOutFormats[p.dwOutFormat].run) return kFail;
    const OutFormat& f = kOutFormats[p.dwOutFormat];
    const uint64_t dstStep = uint64_t(p.dwOutStride) * unsigned(f.bytesPerPixel);
    // Pitches become the IPP step type (int); one that does not fit would address memory
    // backwards, so it is refused.
    if (p.dwInStride > uint32_t(INT_MAX) || dstStep > uint64_t(INT_MAX)) return kFail;
    const Job j = {p,
                   {p.pInY, p.pInU, p.pInV},
                   {int(p.dwInStride), int(p.dwInStride / 2), int(p.dwInStride / 2)},
                   {int32_t(p.dwFrameWidth), int32_t(p.dwFrameHeight)},
                   p.pOut,
                   int(dstStep)};
    return f.run(j);
}

/* Input layout 1: h/2 source luma rows each written to two destination rows, h/4 source
 * chroma rows each to two rows of its plane; the chroma planes follow the luma plane in the
 * block at pOut (Cb at S, Cr at S * 5 / 4, S = dwOutPlaneHeight x pitch). */
int32_t rowDoubledCopy(const TPixmillFrameParam& p) {
    if (p.dwMustBeOne != 1) return kFail;
    const size_t d = p.dwOutStride, dc = d / 2;
    const size_t inStride = p.dwInStride, inChroma = p.dwInStride / 2;
    const int32_t w = int32_t(p.dwFrameWidth), h = int32_t(p.dwFrameHeight);
    const int32_t lumaRows = h / 2, chromaRows = h / 4, cw = w / 2;

    // Offsets are formed in 64 bits (no product of the 32-bit fields can overflow there)
    // and must fit the address space; on 64-bit builds they always do.
    const uint64_t planeSize64 = uint64_t(p.dwOutPlaneHeight) * d;
    if (planeSize64 > uint64_t(PTRDIFF_MAX)) return kFail;
    const uint64_t crOffset64 = planeSize64 + planeSize64 / 4;  // planeSize * 5 / 4
    const uint64_t lumaEnd = uint64_t(lumaRows > 0 ? lumaRows : 0) * 2 * d;
    const uint64_t lumaIn = uint64_t(lumaRows > 0 ? lumaRows : 0) * inStride;
    const uint64_t chromaEnd = crOffset64 + uint64_t(chromaRows > 0 ? chromaRows : 0) * 2 * dc;
    const uint64_t chromaIn = uint64_t(chromaRows > 0 ? chromaRows : 0) * inChroma;
    for (uint64_t v : {lumaEnd, lumaIn, chromaEnd, chromaIn}) {
        if (v > uint64_t(PTRDIFF_MAX)) return kFail;
    }
    const size_t planeSize = size_t(planeSize64), crOffset = size_t(crOffset64);

    // A copy that would be refused means the record cannot describe a picture: refuse the
    // whole call before writing, rather than report success for a partial or empty copy.
    if (lumaRows > 0 && (!p.pInY || !p.pOut || w <= 0)) return kFail;
    if (chromaRows > 0 && (!p.pInU || !p.pInV || !p.pOut || cw <= 0)) return kFail;

    for (int32_t i = 0; i < lumaRows; ++i) {
        const uint8_t* src = p.pInY + size_t(i) * inStride;
        uint8_t* dst = p.pOut + size_t(i) * 2 * d;
        ippsCopy_8u(src, dst, w);
        ippsCopy_8u(src, dst + d, w);
    }
    uint8_t* cbPlane = p.pOut + planeSize;
    uint8_t* crPlane = p.pOut + crOffset;
    for (int32_t i = 0; i < chromaRows; ++i) {
        const uint8_t* cb = p.pInU + size_t(i) * inChroma;
        const uint8_t* cr = p.pInV + size_t(i) * inChroma;
        uint8_t* dcb = cbPlane + size_t(i) * 2 * dc;
        uint8_t* dcr = crPlane + size_t(i) * 2 * dc;
        ippsCopy_8u(cb, dcb, cw);
        ippsCopy_8u(cb, dcb + dc, cw);
        ippsCopy_8u(cr, dcr, cw);
        ippsCopy_8u(cr, dcr + dc, cw);
    }
    return kOk;
}

}  // namespace

extern "C" {

PIXMILL_API int32_t PIXMILL_CALL Pixmill_QueryMemSize(uintptr_t) { return 0; }
PIXMILL_API int32_t PIXMILL_CALL Pixmill_Initial(uintptr_t, uintptr_t) { return 0; }

// One routine exported under two names each.
#if defined(__GNUC__) && !defined(_WIN32)
PIXMILL_API int32_t PIXMILL_CALL Pixmill_Release(uintptr_t)
    __attribute__((alias("Pixmill_QueryMemSize")));
PIXMILL_API int32_t PIXMILL_CALL Pixmill_CheckParam(uintptr_t, uintptr_t)
    __attribute__((alias("Pixmill_Initial")));
#else
// Where the toolchain has no symbol aliases, the second name forwards to the first.
PIXMILL_API int32_t PIXMILL_CALL Pixmill_Release(uintptr_t a) { return Pixmill_QueryMemSize(a); }
PIXMILL_API int32_t PIXMILL_CALL Pixmill_CheckParam(uintptr_t a, uintptr_t b) {
    return Pixmill_Initial(a, b);
}
#endif

PIXMILL_API int32_t PIXMILL_CALL Pixmill_GetVersionInfo(uintptr_t, uintptr_t, uintptr_t,
                                                        uintptr_t) {
    return 0;
}

PIXMILL_API int32_t PIXMILL_CALL Pixmill_OneFrame(PIXMILL_HANDLE, TPixmillFrameParam* pParam) {
    if (!pParam) return kFail;
    const TPixmillFrameParam& p = *pParam;
    if (p.dwInFormat == pmifRowDoubled) return rowDoubledCopy(p);
    if (p.dwInFormat != pmifPlanar420 || p.dwMustBeOne != 1) return kFail;
    return convertPlanar(p);
}

PIXMILL_API const char* PIXMILL_CALL Pixmill_GetFileVersion(void) { return PIXMILL_VERSION_STRING; }

}  // extern "C"
