/*
 * vimage_types.h - the image description record and the pixel-format codes.
 *
 * TVImage describes one image buffer in memory: size, row length, pixel format, where each
 * colour component lies and how far apart its samples are. It is the currency of the whole
 * system and crosses the engine's library boundary inside TFisheyeOptions, so its field
 * order and widths are fixed (48 bytes on a 32-bit build; the pointer makes it larger on
 * 64-bit builds). Plain C so that any host can include it.
 */
#ifndef VCA_VIMAGE_TYPES_H
#define VCA_VIMAGE_TYPES_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Pixel-format codes (valid codes are 0 to 22; the gaps have no layout). */
typedef enum TPixelFormat {
    pfNone = 0,
    pfYUV420 = 1,   /* planar 4:2:0: Y, then U (Cb), then V (Cr); 12 bits per pixel */
    pfYUY2 = 3,     /* packed 4:2:2: Y0 U Y1 V */
    pfUYVY = 4,     /* packed 4:2:2: U Y0 V Y1 */
    pfRGB24 = 7,    /* B, G, R */
    pfRGB32 = 9,    /* B, G, R, fourth byte not written */
    pfYUV444 = 11,  /* planar 4:4:4: Y, U, V full-size planes */
    pfUYVYAlt = 17, /* same layout as pfUYVY */
    pfNV12 = 18,    /* Y plane, then interleaved U, V pairs */
    pfYV12 = 19,    /* planar 4:2:0: Y, then V, then U */
    pfGray8 = 20,   /* 8-bit grey */
    pfMono1 = 21,   /* 1 bit per pixel */
    pfMono1Alt = 22 /* 1 bit per pixel, a class of its own */
} TPixelFormat;

typedef struct TVImage {
    uint32_t dwWidth;      /* width in pixels */
    uint32_t dwHeight;     /* height in rows */
    uint32_t dwStride;     /* row length in pixels (planar: luma bytes per row) */
    uint32_t dwBitCount;   /* bits per pixel: 12, 16, 24, 32, 8 or 1 */
    uint32_t dwComponents; /* 3, or 1 for grey and 1-bit formats */
    uint32_t pfPixelFormat; /* format code; only the low byte is ever non-zero */
    uint32_t adwOffset[3]; /* byte offset of components 0, 1, 2 from the buffer start */
    uint32_t dwReserved;   /* not written by VImage_Initial */
    uint8_t abyStep[3];    /* bytes between horizontally adjacent samples of each component */
    uint8_t byReserved;    /* not written */
    void* pBuffer;         /* pixel buffer, owned by whoever filled the record */
} TVImage;

#ifdef __cplusplus
}
#endif

#if UINTPTR_MAX == 0xFFFFFFFFu
#ifdef __cplusplus
static_assert(sizeof(TVImage) == 48, "TVImage is 48 bytes on 32-bit builds");
static_assert(offsetof(TVImage, abyStep) == 40, "abyStep at 40");
static_assert(offsetof(TVImage, pBuffer) == 44, "pBuffer at 44");
#endif
#endif

#endif /* VCA_VIMAGE_TYPES_H */
