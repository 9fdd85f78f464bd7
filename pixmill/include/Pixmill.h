/*
 * Pixmill.h - public interface of the frame conversion library (libPixmill).
 *
 * A host hands Pixmill_OneFrame one decoded planar YUV 4:2:0 picture, described completely
 * by a TPixmillFrameParam record, and gets it back in the layout the record names: a
 * planar copy (chroma planes kept or exchanged), packed YUY2, or 16-, 24- or 32-bit RGB in
 * either byte order. The library keeps no state; the life-cycle exports only return 0, so
 * a host may call them in any order with any values, and calls with different records may
 * run on different threads at once.
 *
 * Every export returns a 32-bit signed result: 0 success, -1 failure.
 * This header is self-contained C.
 */
#ifndef VCA_PIXMILL_H
#define VCA_PIXMILL_H

#include <stdint.h>

#if defined(_WIN32) && !defined(_WIN64)
#define PIXMILL_CALL __stdcall
#else
#define PIXMILL_CALL
#endif

#if defined(_WIN32)
#if defined(PIXMILL_BUILDING_LIBRARY)
#define PIXMILL_API __declspec(dllexport)
#else
#define PIXMILL_API __declspec(dllimport)
#endif
#else
#define PIXMILL_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The library's file version. */
#define PIXMILL_VERSION_MAJOR 1
#define PIXMILL_VERSION_MINOR 0
#define PIXMILL_VERSION_BUILD 0
#define PIXMILL_VERSION_REVISION 2
#define PIXMILL_VERSION_STRING "1.0.0.2"

/* Input layouts (dwInFormat). */
enum {
    pmifRowDoubled = 1, /* planar 4:2:0 of half height whose rows are doubled on output */
    pmifPlanar420 = 7   /* planar 4:2:0 of full height */
};

/* Output formats (dwOutFormat, input layout 7). Codes 0, 2, 4, 10, 11 and above 16 fail. */
enum {
    pmofYUV420 = 1,        /* planar 4:2:0, planes kept in order */
    pmofYUY2 = 3,          /* packed 4:2:2, Y0 Cb Y1 Cr */
    pmofBGR555 = 5,        /* 16 bits: B in bits 0-4, G 5-9, R 10-14, bit 15 zero */
    pmofBGR565 = 6,        /* 16 bits: B in bits 0-4, G 5-10, R 11-15 */
    pmofBGR24 = 7,         /* bytes B G R */
    pmofBGR24Flipped = 8,  /* as 7, rows upside down */
    pmofBGR32 = 9,         /* bytes B G R and a fourth byte left as it was */
    pmofRGB555 = 12,       /* 16 bits: R in bits 0-4, G 5-9, B 10-14, bit 15 zero */
    pmofRGB565 = 13,       /* 16 bits: R in bits 0-4, G 5-10, B 11-15 */
    pmofRGB24 = 14,        /* bytes R G B */
    pmofRGB32 = 15,        /* bytes R G B and a fourth byte left as it was */
    pmofYUV420Swapped = 16 /* planar 4:2:0 with the chroma planes exchanged */
};

/*
 * One conversion. Fifteen fields; the counts are 32-bit, the pointers pointer-sized (on a
 * 32-bit build every field is 4 bytes and the record 60).
 */
typedef struct TPixmillFrameParam {
    uint32_t dwInFormat;       /* input layout: 7 or 1 (see above); anything else fails */
    uint32_t dwInStride;       /* source luma pitch in bytes; chroma pitch is half of it */
    uint32_t dwFrameWidth;     /* picture width in pixels */
    uint32_t dwFrameHeight;    /* picture height in rows (of the output) */
    uint32_t dwOutStride;      /* destination pitch in pixels (planar: luma pitch in bytes) */
    uint32_t dwReserved;       /* not read */
    uint32_t dwOutPlaneHeight; /* rows of the destination luma plane (input layout 1 only) */
    uint32_t dwMustBeOne;      /* must be 1 */
    uint32_t dwOutFormat;      /* output format (input layout 7 only) */
    const uint8_t* pInY;       /* source luma plane */
    const uint8_t* pInU;       /* source Cb plane */
    const uint8_t* pInV;       /* source Cr plane */
    uint8_t* pOut;             /* destination picture, or luma plane of a planar output */
    uint8_t* pOutU;            /* destination Cb plane (formats 1 and 16) */
    uint8_t* pOutV;            /* destination Cr plane (formats 1 and 16) */
} TPixmillFrameParam;

/* Handle accepted (and not read) by Pixmill_OneFrame. */
typedef void* PIXMILL_HANDLE;

/* Life-cycle exports: each returns 0 and reads and writes nothing. Pixmill_QueryMemSize and
 * Pixmill_Release are one routine under two names, as are Pixmill_Initial and
 * Pixmill_CheckParam. */
PIXMILL_API int32_t PIXMILL_CALL Pixmill_QueryMemSize(uintptr_t dwParam);
PIXMILL_API int32_t PIXMILL_CALL Pixmill_Initial(uintptr_t dwParam1, uintptr_t dwParam2);
PIXMILL_API int32_t PIXMILL_CALL Pixmill_Release(uintptr_t dwParam);
PIXMILL_API int32_t PIXMILL_CALL Pixmill_CheckParam(uintptr_t dwParam1, uintptr_t dwParam2);
PIXMILL_API int32_t PIXMILL_CALL Pixmill_GetVersionInfo(uintptr_t dwParam1, uintptr_t dwParam2,
                                                        uintptr_t dwParam3, uintptr_t dwParam4);

/* Converts one picture as pParam describes: 0 on success, -1 on failure (unknown layout or
 * format, dwMustBeOne other than 1, a missing record, a pitch too large to address, or a
 * refused conversion such as a null plane or a size below 2). A failed call leaves the
 * destination as it was, except when an odd width or height is met: the even part is
 * converted and -1 reports that the picture is incomplete. */
PIXMILL_API int32_t PIXMILL_CALL Pixmill_OneFrame(PIXMILL_HANDLE hObject,
                                                  TPixmillFrameParam* pParam);

/* The library's file version as text, "1.0.0.2". */
PIXMILL_API const char* PIXMILL_CALL Pixmill_GetFileVersion(void);

#ifdef __cplusplus
}
#endif

#endif /* VCA_PIXMILL_H */
