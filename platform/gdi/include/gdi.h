/*
 * gdi.h - the window-drawing calls the engine's presentation uses, on X11.
 *
 * A small layer of our own with the names and meanings callers expect from a Windows-style
 * GDI: a device context for a window (GetDC/ReleaseDC), the client rectangle, a stretch
 * mode (HALFTONE: area-averaging resampler; COLORONCOLOR and the others: nearest pixel)
 * and StretchDIBits, which draws a device-independent bitmap (24 or 32 bits per pixel,
 * blue-green-red byte order, rows padded to 4 bytes, bottom-up when the header's height
 * is positive and top-down when negative) stretched into a rectangle of the window.
 *
 * A window handle is an X11 Window id. The layer opens one X display connection per
 * process on first use, from $DISPLAY; without a display every call fails cleanly (null
 * device context, 0 result). Every call is thread-safe.
 */
#ifndef VCA_GDI_H
#define VCA_GDI_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uintptr_t HWND;                  /* an X11 Window id */
typedef struct GdiDeviceContext* HDC;    /* opaque; from GetDC, freed by ReleaseDC */

#ifndef VCA_RECT_DEFINED
#define VCA_RECT_DEFINED
/* A rectangle; right and bottom exclusive. */
typedef struct tagRECT {
    int32_t left;
    int32_t top;
    int32_t right;
    int32_t bottom;
} RECT;
#endif

typedef struct tagBITMAPINFOHEADER {
    uint32_t biSize;          /* 40 */
    int32_t biWidth;          /* pixels per row */
    int32_t biHeight;         /* rows; positive: bottom-up, negative: top-down */
    uint16_t biPlanes;        /* 1 */
    uint16_t biBitCount;      /* 24 or 32 */
    uint32_t biCompression;   /* BI_RGB */
    uint32_t biSizeImage;     /* may be 0 for BI_RGB */
    int32_t biXPelsPerMeter;
    int32_t biYPelsPerMeter;
    uint32_t biClrUsed;
    uint32_t biClrImportant;
} BITMAPINFOHEADER;

typedef struct tagRGBQUAD {
    uint8_t rgbBlue;
    uint8_t rgbGreen;
    uint8_t rgbRed;
    uint8_t rgbReserved;
} RGBQUAD;

typedef struct tagBITMAPINFO {
    BITMAPINFOHEADER bmiHeader;
    RGBQUAD bmiColors[1];
} BITMAPINFO;

/* Stretch modes. */
#define BLACKONWHITE 1
#define WHITEONBLACK 2
#define COLORONCOLOR 3
#define HALFTONE 4

#define BI_RGB 0u
#define DIB_RGB_COLORS 0u
#define SRCCOPY 0x00CC0020u

/* A device context for drawing into the window's client area; null when there is no
 * display or the window does not exist. */
HDC GetDC(HWND hWnd);

/* Frees a device context from GetDC; 1 when it was released, 0 otherwise. */
int ReleaseDC(HWND hWnd, HDC hdc);

/* The client area as (0, 0, width, height); non-zero on success, 0 on failure. */
int GetClientRect(HWND hWnd, RECT* lpRect);

/* Sets the stretch mode (1 to 4) and returns the previous one; 0 on failure. A new device
 * context starts in BLACKONWHITE, which like WHITEONBLACK and COLORONCOLOR picks the
 * nearest pixel for colour bitmaps; HALFTONE averages over each destination pixel's area. */
int SetStretchBltMode(HDC hdc, int mode);

/* Draws the source rectangle (xSrc, ySrc, SrcWidth, SrcHeight) of a bitmap, in top-down
 * picture coordinates, stretched into the destination rectangle (xDest, yDest, DestWidth,
 * DestHeight) of the window. A negative width or height mirrors along that axis: it covers
 * the pixels from the start coordinate back towards lower ones (so ySrc = H - 1 with
 * SrcHeight = -H selects every row, upside down). The source rectangle must lie inside
 * the bitmap; the part of the destination outside the client area is clipped. Only DIB_RGB_COLORS and SRCCOPY are supported. Returns the number of source
 * rows drawn (|SrcHeight|), 0 on failure. */
int StretchDIBits(HDC hdc, int xDest, int yDest, int DestWidth, int DestHeight, int xSrc, int ySrc,
                  int SrcWidth, int SrcHeight, const void* lpBits, const BITMAPINFO* lpbmi,
                  unsigned int iUsage, uint32_t rop);

#ifdef __cplusplus
}
#endif

#endif /* VCA_GDI_H */
