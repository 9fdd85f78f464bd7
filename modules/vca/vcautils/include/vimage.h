/*
 * vimage.h - image descriptions, allocation, copies and pixel-format conversion.
 *
 * A TVImage (vimage_types.h) says where the pixels of one image lie: size, row length,
 * format, component offsets and steps. VImage_Initial fills a record from a format code;
 * Create/Resize/Release manage a buffer for it on the C heap; Copy, CopyRect and AbsDiff
 * move bytes between described images; VImage_Convert converts between formats through
 * tables built once per process (16.16 fixed-point colour arithmetic, saturating table).
 *
 * Every operation returns 0 on success and -1 on failure and never throws. A buffer size
 * (dwStride x dwHeight x dwBitCount / 8) that does not fit in 32 bits is refused with -1.
 * Failures are reported to the debug-trace hook (vca_trace.h).
 */
#ifndef VCA_VIMAGE_H
#define VCA_VIMAGE_H

#include <stddef.h>
#include <stdint.h>

#include "vimage_types.h"

#if defined(_WIN32)
#define VIMAGE_CALL __stdcall
#define VIMAGE_API
#else
#define VIMAGE_CALL
#define VIMAGE_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* A point in an image (pixels). */
typedef struct TVPoint {
    int32_t x, y;
} TVPoint;

/* A rectangle in an image (pixels; right and bottom exclusive). */
typedef struct TVRect {
    int32_t left, top, right, bottom;
} TVRect;

/* Describes an image: stores width, height, stride and format, applies the stride rule
 * (0 becomes the width rounded up to a multiple of 4, a stride below the width becomes
 * the width) and fills bit count, components, offsets and steps. pBuffer is untouched.
 * A code without a layout traces "Unsupported format!" and returns -1; a geometry whose
 * buffer size does not fit in 32 bits returns -1. Either way width, height, stride and code
 * have been stored and the other fields are left as they were. */
VIMAGE_API int VIMAGE_CALL VImage_Initial(uint32_t dwWidth, uint32_t dwHeight, uint32_t dwStride,
                                          uint32_t pfPixelFormat, TVImage* pvImage);

/* VImage_Initial, then allocates the buffer into pBuffer. */
VIMAGE_API int VIMAGE_CALL VImage_Create(uint32_t dwWidth, uint32_t dwHeight, uint32_t dwStride,
                                         uint32_t pfPixelFormat, TVImage* pvImage);

/* Re-describes an image, growing its buffer (contents kept) when the new size needs more.
 * On failure the image is left exactly as it was. */
VIMAGE_API int VIMAGE_CALL VImage_Resize(uint32_t dwWidth, uint32_t dwHeight, uint32_t dwStride,
                                         uint32_t pfPixelFormat, TVImage* pvImage);

/* Frees pBuffer and sets it to null; a null image or buffer is accepted. */
VIMAGE_API int VIMAGE_CALL VImage_Release(TVImage* pvImage);

/* Copies destination dwHeight rows of destination dwWidth pixels (source pixel size);
 * each image advances by its own stride. The area is clipped to both images (sizes and
 * buffer extents): nothing is read past the source or written past the destination. */
VIMAGE_API int VIMAGE_CALL VImage_Copy(const TVImage* pvSrc, TVImage* pvDest);

/* As VImage_Copy, from an optional source point into an optional destination rectangle,
 * clipped the same way; a start outside its image copies nothing. Negative coordinates or
 * an inverted rectangle return -1. */
VIMAGE_API int VIMAGE_CALL VImage_CopyRect(const TVImage* pvSrc, TVImage* pvDest,
                                           const TVPoint* pptSrc, const TVRect* prcDest);

/* out = |a - b| byte by byte over a's buffer size; the three images must share format,
 * stride and height. */
VIMAGE_API int VIMAGE_CALL VImage_AbsDiff(const TVImage* pvA, const TVImage* pvB, TVImage* pvOut);

/* Converts the source's pixels into the destination over the destination's width and
 * height (limited to the source's). -1 (trace "Unsupported yet!") for a pair without a
 * converter; the destination is then untouched. */
VIMAGE_API int VIMAGE_CALL VImage_Convert(const TVImage* pvSrc, TVImage* pvDest);

/* The buffer size dwStride x dwHeight x dwBitCount / 8 of a description; -1 when it does
 * not fit in 32 bits (or the record is null). */
VIMAGE_API int VIMAGE_CALL VImage_BufferSize(const TVImage* pvImage, uint32_t* pdwSize);

#ifdef __cplusplus
}
#endif

#endif /* VCA_VIMAGE_H */
