/*
 * fisheye.h - public interface of the fisheye dewarping engine (libfisheye).
 *
 * A host creates one engine handle per view with Fisheye_Initial, describes the input
 * and output frames and steers the virtual camera through TFisheyeOptions and
 * Fisheye_SetOptions, writes each input frame between Fisheye_LockInBuffer and
 * Fisheye_UnlockInBuffer, asks for one dewarped frame with Fisheye_OneFrame, and draws
 * it with Fisheye_Present (or reads it between Fisheye_LockOutBuffer and
 * Fisheye_UnlockOutBuffer). Fisheye_Release ends the handle.
 *
 * Every export returns a 32-bit signed result: 0 success, -1 failure, -2 interface
 * version mismatch, or the failure code of the accelerated path. Refused option values
 * are not errors: the engine writes the value it kept back into the caller's record.
 * This header is self-contained C; it includes only the image description types.
 */
#ifndef VCA_FISHEYE_H
#define VCA_FISHEYE_H

#include <stdint.h>

#include "vimage_types.h"

#if defined(_WIN32) && !defined(_WIN64)
#define FISHEYE_CALL __stdcall
#else
#define FISHEYE_CALL
#endif

#if defined(_WIN32)
#if defined(FISHEYE_BUILDING_LIBRARY)
#define FISHEYE_API __declspec(dllexport)
#else
#define FISHEYE_API __declspec(dllimport)
#endif
#else
#define FISHEYE_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Option flags of TFisheyeOptions.dwFlags; bits 0x0002 and 0x0008 carry nothing. */
enum {
    fofInFormat = 0x0001,
    fofOutFormat = 0x0004,
    fofCenter = 0x0010,
    fofRadius = 0x0020,
    fofOffset = 0x0040,
    fofTilt = 0x0080,
    fofPan = 0x0100,
    fofRotate = 0x0200,
    fofZoom = 0x0400,
    fofUpsideDown = 0x0800,
    fofInterpolation = 0x1000,
    fofAutoCalibrate = 0x2000,
    fofThreshold = 0x4000,
    fofAcceleration = 0x8000
};

/* Interpolation methods (dwInterpolation). */
enum { fimNearest = 0, fimBilinear = 1, fimBicubic = 2 };

/* Buffer lock modes (third argument of the Ex lock functions). */
enum { fblmWriteOnly = 1, fblmReadWrite = 2, fblmDiscard = 4, fblmReadOnly = 8 };

/* Interface version accepted by Fisheye_Initial: the most significant byte must be 0x32. */
#define FISHEYE_INTERFACE_VERSION 0x32303132u

typedef void* FISHEYE_HANDLE;

/* A rectangle in a window's client coordinates (right and bottom exclusive). */
typedef struct TFisheyeRect {
    int32_t left, top, right, bottom;
} TFisheyeRect;

typedef struct TFisheyeInitOptions {
    uint32_t dwVersion; /* interface version; high byte 0x32 */
} TFisheyeInitOptions;

/* The option record; 39 32-bit words on a 32-bit build. dwFlags selects what is applied. */
typedef struct TFisheyeOptions {
    uint32_t dwFlags;         /* mask of fof bits */
    uint32_t bLimitView;      /* 1 keeps the view inside the fisheye image; every call */
    TVImage tInFormat;        /* fofInFormat */
    TVImage tOutFormat;       /* fofOutFormat */
    int32_t iCenterX;         /* fofCenter, input pixels (default 50) */
    int32_t iCenterY;         /* fofCenter, input pixels (default 50) */
    uint32_t dwRadius;        /* fofRadius, input pixels of the 90-degree circle (100) */
    int32_t iOffsetX;         /* fofOffset, output pixels */
    int32_t iOffsetY;         /* fofOffset, output pixels */
    int32_t iTilt;            /* fofTilt, degrees -89..89 */
    int32_t iPan;             /* fofPan, degrees -89..89 */
    int32_t iRotate;          /* fofRotate, degrees, any value */
    uint32_t dwZoom;          /* fofZoom, percent; 100 gives a 90-degree vertical field (100) */
    uint32_t bUpsideDown;     /* fofUpsideDown, 1 turns the output by 180 degrees */
    uint32_t dwInterpolation; /* fofInterpolation, fim value */
    uint32_t dwThreshold;     /* fofThreshold, 0..255; 0 = the frame's mean brightness */
    uint32_t bAcceleration;   /* fofAcceleration, 0 software, 1 Direct3D */
} TFisheyeOptions;

/* Filled by Fisheye_D3DGetCaps. */
typedef struct TFisheyeD3DCaps {
    uint32_t bDynamicTextures;  /* 1 when the device supports dynamic textures */
    uint32_t dwMaxTextureWidth;
    uint32_t dwMaxTextureHeight;
} TFisheyeD3DCaps;

/* Read by Fisheye_D3DSetOptions; dwFlags selects the fields. */
enum {
    fdofAdapter = 0x01,
    fdofPresentationInterval = 0x02,
    fdofStereo = 0x04,
    fdofStereoSeparation = 0x08,
    fdofStereoMethod = 0x10
};

typedef struct TFisheyeD3DOptions {
    uint32_t dwFlags;
    uint32_t dwAdapter;
    uint32_t dwPresentationInterval;
    uint32_t bStereo;
    uint32_t dwStereoSeparation; /* degrees */
    uint32_t dwStereoMethod;     /* 0 red/cyan, 1 optimized red/cyan */
} TFisheyeD3DOptions;

FISHEYE_API int32_t FISHEYE_CALL Fisheye_Initial(FISHEYE_HANDLE* phObject,
                                                 const TFisheyeInitOptions* pInit);
FISHEYE_API int32_t FISHEYE_CALL Fisheye_Release(FISHEYE_HANDLE* phObject);
/* Applies the groups that pOptions->dwFlags selects and writes adjusted values back.
 * -1 (and no further group of the call applied) for an input format other than pfYUY2,
 * pfUYVY, pfRGB24 or pfRGB32, for fofOutFormat while no input format is set (the output
 * stays unset), for a description whose buffer size does not fit in 32 bits or cannot be
 * allocated (the handle then keeps its previous description and buffers), and when the
 * view cannot be kept inside the fisheye image. The pBuffer members of the record are
 * never taken or changed: the engine's buffers are reached through the lock functions. */
FISHEYE_API int32_t FISHEYE_CALL Fisheye_SetOptions(FISHEYE_HANDLE hObject,
                                                    TFisheyeOptions* pOptions);
FISHEYE_API int32_t FISHEYE_CALL Fisheye_OneFrame(FISHEYE_HANDLE hObject);
FISHEYE_API int32_t FISHEYE_CALL Fisheye_LockInBuffer(FISHEYE_HANDLE hObject, void** ppBuffer);
/* Unlocking returns -1, and releases nothing, on a thread that does not hold the lock. */
FISHEYE_API int32_t FISHEYE_CALL Fisheye_UnlockInBuffer(FISHEYE_HANDLE hObject);
FISHEYE_API int32_t FISHEYE_CALL Fisheye_LockOutBuffer(FISHEYE_HANDLE hObject, void** ppBuffer);
FISHEYE_API int32_t FISHEYE_CALL Fisheye_UnlockOutBuffer(FISHEYE_HANDLE hObject);
FISHEYE_API int32_t FISHEYE_CALL Fisheye_LockInBufferEx(FISHEYE_HANDLE hObject, void** ppBuffer,
                                                        uint32_t dwMode);
FISHEYE_API int32_t FISHEYE_CALL Fisheye_LockOutBufferEx(FISHEYE_HANDLE hObject, void** ppBuffer,
                                                         uint32_t dwMode);
/* hWnd: the target window (an X11 window id on X11); pRect: destination rectangle in the
 * window's client coordinates, or null for the whole client area. Returns the drawing's
 * result (-1 when the window cannot be drawn into). */
FISHEYE_API int32_t FISHEYE_CALL Fisheye_Present(FISHEYE_HANDLE hObject, uintptr_t hWnd,
                                                 const TFisheyeRect* pRect);
FISHEYE_API int32_t FISHEYE_CALL Fisheye_D3DGetCaps(FISHEYE_HANDLE hObject, TFisheyeD3DCaps* pCaps);
FISHEYE_API int32_t FISHEYE_CALL Fisheye_D3DSetOptions(FISHEYE_HANDLE hObject,
                                                       const TFisheyeD3DOptions* pOptions);

#ifdef __cplusplus
}
#endif

#if UINTPTR_MAX == 0xFFFFFFFFu && defined(__cplusplus)
static_assert(sizeof(TFisheyeOptions) == 156, "TFisheyeOptions is 39 words on 32-bit builds");
#endif

#endif /* VCA_FISHEYE_H */
