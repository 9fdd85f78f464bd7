/*
 * fisheye_info.h - the engine's per-handle record TFisheyeInfo and its operation table.
 *
 * A handle owns two of these records, allocated together and zero-filled: the live record
 * that Fisheye_SetOptions edits and the render snapshot that Fisheye_OneFrame renders from.
 * The records are plain data (copied with memcpy); every pointer a path owns is held in
 * both and cleared in both when freed. Field order:
 *   1. the 39 option fields, laid out exactly as TFisheyeOptions;
 *   2. derived view geometry and the running values of the incremental mapping;
 *   3. circle-detection scratch;  4. eight probe points;  5. the operation table;
 *   6. the presentation image;  7. the three pixel writers;  8. the three locks;
 *   9. the mapping table;  10. the accelerated path's state;  11-12. snapshot link.
 * Engine-internal bookkeeping that the record needs beyond that follows at the end.
 */
#ifndef VCA_FISHEYE_INFO_H
#define VCA_FISHEYE_INFO_H

#include <cstddef>
#include <cstdint>

#include "fisheye.h"
#include "fisheye_d3d_state.h"
#include "fisheye_lock.h"

struct TFisheyeInfo;

// One 8-byte entry of the mapping table per output pixel, in traversal order.
struct TFisheyeMapEntry {
    uint16_t wSrcX;  // integer part of the source x; 0xFFFF marks a pixel outside the image
    uint16_t wSrcY;  // integer part of the source y
    uint8_t byW00;   // weight of (x, y), 1/128 units
    uint8_t byW10;   // weight of (x+1, y)
    uint8_t byW01;   // weight of (x, y+1)
    uint8_t byW11;   // weight of (x+1, y+1)
};
static_assert(sizeof(TFisheyeMapEntry) == 8, "mapping table entries are 8 bytes");

constexpr uint16_t kMapOutside = 0xFFFF;

// Operation table: the software and the accelerated path fill the same slots.
using TFisheyeRenderProc = int32_t (*)(TFisheyeInfo* p);
using TFisheyeLockProc = int32_t (*)(TFisheyeInfo* p, void** ppBuffer);
using TFisheyeUnlockProc = int32_t (*)(TFisheyeInfo* p);
using TFisheyeLockExProc = int32_t (*)(TFisheyeInfo* p, void** ppBuffer, uint32_t dwMode);
using TFisheyePresentProc = int32_t (*)(TFisheyeInfo* p, uintptr_t hWnd, const TFisheyeRect* pRect);
using TFisheyeSetFormatProc = int32_t (*)(TFisheyeInfo* L, TVImage* pCur, TVImage* pReq);
using TFisheyeApplyOptionsProc = int32_t (*)(TFisheyeInfo* L, TFisheyeOptions* R);
using TFisheyeReleasePathProc = int32_t (*)(TFisheyeInfo* p);

// Software pixel writers. pOut is the output pixel (its component 0 byte). i is the output
// index in traversal order: on 4:2:2 output only an even i writes the chroma of its pair,
// at pOut + iOutChroma and pOut + iOutChroma + 2 (iOutChroma is p for a pixel at an even
// memory position, p - 2 for one at an odd position). pSrc is the top-left source sample,
// dwSrcX its x; p is the input chroma position (+1 YUY2, -1 UYVY); iRight and iBelow are
// the byte distances to the right and lower neighbours; pbyW the four weights.
using TFisheyeFillProc = void (*)(uint8_t* pOut, uint32_t i, int32_t iOutChroma);
using TFisheyeNearestProc = void (*)(uint8_t* pOut, uint32_t i, int32_t iOutChroma,
                                     const uint8_t* pSrc, uint32_t dwSrcX, int32_t p);
using TFisheyeBilinearProc = void (*)(uint8_t* pOut, uint32_t i, int32_t iOutChroma,
                                      const uint8_t* pSrc, uint32_t dwSrcX, int32_t p,
                                      ptrdiff_t iRight, ptrdiff_t iBelow, const uint8_t* pbyW);

struct TFisheyeProbePoint {
    int32_t x;
    int32_t y;
};

struct TFisheyeInfo {
    // 1. Option fields, in the order and widths of TFisheyeOptions.
    uint32_t dwFlags;  // not kept up to date
    uint32_t bLimitView;
    TVImage tInFormat;
    TVImage tOutFormat;
    int32_t iCenterX;
    int32_t iCenterY;
    uint32_t dwRadius;
    int32_t iOffsetX;
    int32_t iOffsetY;
    int32_t iTilt;
    int32_t iPan;
    int32_t iRotate;
    uint32_t dwZoom;
    uint32_t bUpsideDown;
    uint32_t dwInterpolation;
    uint32_t dwThreshold;
    uint32_t bAcceleration;

    // 2. Derived view geometry.
    float fCosTilt, fCosPan, fCosRotate;
    float fSinTilt, fSinPan, fSinRotate;
    float fFocal;  // fisheye pixels per radian
    float fScale;  // view-plane units per output pixel
    uint32_t dwOutCenterX, dwOutCenterY;
    uint32_t dwSrcLimitX, dwSrcLimitY;
    float fK0, fK1, fK2, fQ, fD, fK3, fK4, fK5, fDr, fU, fV, fUr, fVr;
    int32_t iLastX, iLastY;  // the last output point mapped
    int32_t iSegment;        // cached angle-table segment
    float fLastU;            // argument of the last table lookup

    // 3. Circle-detection scratch: 16 bytes per entry.
    void* pDetectBuffer;
    uint32_t dwDetectEntries;

    // 4. Probe points on the border of the view.
    TFisheyeProbePoint atProbe[8];

    // 5. Operation table.
    TFisheyeRenderProc pfnRender;
    TFisheyeLockProc pfnLockIn;
    TFisheyeLockProc pfnLockOut;
    TFisheyeUnlockProc pfnUnlockIn;
    TFisheyeUnlockProc pfnUnlockOut;
    TFisheyeLockExProc pfnLockInEx;
    TFisheyeLockExProc pfnLockOutEx;
    TFisheyePresentProc pfnPresent;
    TFisheyeSetFormatProc pfnSetInFormat;
    TFisheyeSetFormatProc pfnSetOutFormat;
    TFisheyeApplyOptionsProc pfnApplyOptions;
    TFisheyeReleasePathProc pfnReleasePath;

    // 6. RGB image that 4:2:2 output is converted into for drawing.
    TVImage tPresentImage;

    // 7. Software pixel writers, chosen with the input format.
    TFisheyeFillProc pfnFillPixel;
    TFisheyeNearestProc pfnNearestPixel;
    TFisheyeBilinearProc pfnBilinearPixel;

    // 8. Locks, always taken in this order.
    TCriticalSection* csOptions;
    TCriticalSection* csInBuffer;
    TCriticalSection* csOutBuffer;

    // 9. Mapping table.
    TFisheyeMapEntry* ptMap;
    uint32_t dwMapCapacity;  // entries
    uint32_t dwMapRows;      // rows holding valid entries
    uint32_t bMapDirty;

    // 10. Accelerated path.
    TFisheyeD3DState tD3D;

    // 11-12. Snapshot link.
    uint32_t bSnapshotValid;
    TFisheyeInfo* pSnapshot;  // live: the snapshot; snapshot: the live record

    // Engine bookkeeping: the source limits and output size the table rows were built
    // for, so a table is never used against an input or output it does not fit.
    uint32_t dwMapSrcLimitX, dwMapSrcLimitY, dwMapOutWidth, dwMapOutHeight;
    // Taken by Fisheye_OneFrame before any other lock, so that two threads rendering the
    // same handle never refresh the snapshot while the other renders from it.
    TCriticalSection* csRender;
};

// The option fields lead the record exactly as TFisheyeOptions lays them out, so the two
// can be copied into each other as one block.
static_assert(offsetof(TFisheyeInfo, bLimitView) == offsetof(TFisheyeOptions, bLimitView));
static_assert(offsetof(TFisheyeInfo, tInFormat) == offsetof(TFisheyeOptions, tInFormat));
static_assert(offsetof(TFisheyeInfo, tOutFormat) == offsetof(TFisheyeOptions, tOutFormat));
static_assert(offsetof(TFisheyeInfo, iCenterX) == offsetof(TFisheyeOptions, iCenterX));
static_assert(offsetof(TFisheyeInfo, bAcceleration) == offsetof(TFisheyeOptions, bAcceleration));

// Bytes of the option fields (156 on a 32-bit build; the record's tail padding excluded).
constexpr size_t kFisheyeOptionBytes = offsetof(TFisheyeOptions, bAcceleration) + sizeof(uint32_t);

#endif
