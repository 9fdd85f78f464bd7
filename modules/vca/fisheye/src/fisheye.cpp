/*
 * fisheye.cpp - the exported interface of the engine: handle life, option application,
 * locking, rendering and presentation.
 *
 * Principle of operation:
 *   1. A handle is the address of its live record; the render snapshot is allocated with
 *      it. Fisheye_SetOptions edits only the live record (under csOptions) and marks the
 *      snapshot stale; Fisheye_OneFrame refreshes the snapshot from the live record and
 *      renders from it, so a view change never tears a frame.
 *   2. Locks are taken in the order csRender (only by Fisheye_OneFrame), csOptions,
 *      csInBuffer, csOutBuffer. The snapshot is written only under csOptions (refresh,
 *      bLimitView) or under both buffer locks (rendering), and read by the option procedure
 *      only with the locks that exclude those writers.
 *   3. Both paths sit behind the operation table; the option procedure never asks which
 *      path it has. A path switch re-creates the input (keeping the frame) and the output
 *      on the new path, then frees the old path's resources through the old table.
 *   4. Values the engine refuses or adjusts are written back into the caller's record;
 *      the caller's own buffer pointers in that record are left as the caller set them.
 */
#include "fisheye.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "fisheye_d3dv.h"
#include "fisheye_detect.h"
#include "fisheye_geometry.h"
#include "fisheye_info.h"
#include "fisheye_resample.h"
#include "fisheye_softpath.h"

namespace {

constexpr uint32_t kScaleMask = fofOutFormat | fofRadius | fofZoom | fofAutoCalibrate;  // 0x2424
constexpr uint32_t kLimitsMask = fofInFormat | fofInterpolation;                      // 0x1001
constexpr uint32_t kCoeffMask =
    fofOutFormat | fofRadius | fofTilt | fofPan | fofRotate | fofZoom | fofAutoCalibrate;  // 0x27A4
constexpr uint32_t kViewMask = fofOffset | fofTilt | fofPan | fofZoom;  // 0x05C0
constexpr double kTwoOverPi = 0.6366197723675814;

TFisheyeInfo* info(FISHEYE_HANDLE h) { return static_cast<TFisheyeInfo*>(h); }

// Copies the live record into the snapshot; the snapshot keeps its own link.
void refreshSnapshot(TFisheyeInfo* L) {
    TFisheyeInfo* S = L->pSnapshot;
    std::memcpy(static_cast<void*>(S), L, sizeof(TFisheyeInfo));
    S->pSnapshot = L;
}

// Copies a description into the caller's record, leaving the caller's buffer pointer.
void writeBackImage(TVImage& dst, const TVImage& src) {
    void* b = dst.pBuffer;
    dst = src;
    dst.pBuffer = b;
}

// Copies the option fields of L into R (the caller's buffer pointers stay).
void writeBackOptions(TFisheyeOptions* R, const TFisheyeInfo* L) {
    void* in = R->tInFormat.pBuffer;
    void* out = R->tOutFormat.pBuffer;
    const uint32_t flags = R->dwFlags;
    std::memcpy(R, L, kFisheyeOptionBytes);
    R->dwFlags = flags;
    R->tInFormat.pBuffer = in;
    R->tOutFormat.pBuffer = out;
}

// Brings the live record back to the last rendered state after the view could not be
// limited. The options, the descriptions and the derived geometry return to the
// snapshot's; what the live record owns (buffers, table, operation table, locks, path
// state) stays, since the snapshot's copies of those may be stale or already freed.
// Buffers only ever grow, so every earlier description fits the buffers held now.
// Called with all three locks held.
void restoreFromSnapshot(TFisheyeInfo* L) {
    const TFisheyeInfo* P = L->pSnapshot;
    void* in = L->tInFormat.pBuffer;
    void* out = L->tOutFormat.pBuffer;
    // Only the view: other threads read the lock pointers and the operation table of the
    // live record before taking a lock, so those are never written here.
    std::memcpy(static_cast<void*>(L), P, kFisheyeOptionBytes);
    L->tInFormat.pBuffer = in;
    L->tOutFormat.pBuffer = out;
    const size_t geoFirst = offsetof(TFisheyeInfo, fCosTilt);
    const size_t geoEnd = offsetof(TFisheyeInfo, pDetectBuffer);
    std::memcpy(reinterpret_cast<uint8_t*>(L) + geoFirst, reinterpret_cast<const uint8_t*>(P) + geoFirst,
                geoEnd - geoFirst);
    std::memcpy(L->atProbe, P->atProbe, sizeof(L->atProbe));
    L->dwMapRows = 0;
    L->bMapDirty = 1;
    Fisheye_SelectWriters(L, L->tInFormat.pfPixelFormat);
}

// Moves the current input frame to the new path and re-creates the output there.
void migrateBuffers(TFisheyeInfo* L) {
    TFisheyeInfo* S = L->pSnapshot;
    if (S->tInFormat.pBuffer) {
        L->tInFormat.pBuffer = nullptr;
        L->tInFormat.dwStride = L->tInFormat.dwWidth;
        if (L->pfnSetInFormat(L, &L->tInFormat, &L->tInFormat) != 0) return;
        void* pNew = nullptr;
        void* pOld = nullptr;
        if (L->pfnLockInEx(L, &pNew, fblmDiscard) != 0) return;
        if (S->pfnLockInEx(S, &pOld, fblmReadOnly) != 0) {
            L->pfnUnlockIn(L);
            return;
        }
        if (pNew && pOld) {
            const TVImage& ni = L->tInFormat;
            const TVImage& oi = S->tInFormat;
            const size_t rowBytes = size_t(ni.dwBitCount) * ni.dwWidth / 8;
            const size_t newPitch = size_t(ni.dwBitCount) * ni.dwStride / 8;
            const size_t oldPitch = size_t(oi.dwBitCount) * oi.dwStride / 8;
            for (uint32_t y = 0; y < ni.dwHeight && y < oi.dwHeight; ++y)
                std::memcpy(static_cast<uint8_t*>(pNew) + y * newPitch,
                            static_cast<const uint8_t*>(pOld) + y * oldPitch, rowBytes);
        }
        L->pfnUnlockIn(L);
        S->pfnUnlockIn(S);
    }
    L->tOutFormat.pBuffer = nullptr;
    L->tOutFormat.dwStride = L->tOutFormat.dwWidth;
    L->tPresentImage.pBuffer = nullptr;
    L->tPresentImage.dwStride = L->tOutFormat.dwWidth;
    L->pfnSetOutFormat(L, &L->tOutFormat, &L->tOutFormat);
}

// Scratch of the circle detection: at least the larger input dimension, 16 bytes each.
// An input without pixels (zero width or height) has nothing to scan and needs none,
// however large its other side.
bool growDetectScratch(TFisheyeInfo* L) {
    if (L->tInFormat.dwWidth == 0 || L->tInFormat.dwHeight == 0) return true;
    const uint32_t need = L->tInFormat.dwWidth > L->tInFormat.dwHeight ? L->tInFormat.dwWidth
                                                                       : L->tInFormat.dwHeight;
    if (need <= L->dwDetectEntries) return true;
    void* b = std::calloc(need, 16);
    if (!b) return false;
    std::free(L->pDetectBuffer);
    L->pDetectBuffer = b;
    L->dwDetectEntries = need;
    L->pSnapshot->pDetectBuffer = b;
    L->pSnapshot->dwDetectEntries = need;
    return true;
}

void freeHandle(TFisheyeInfo* L) {
    DeleteCriticalSection(L->csOptions);
    DeleteCriticalSection(L->csInBuffer);
    DeleteCriticalSection(L->csOutBuffer);
    DeleteCriticalSection(L->csRender);
    std::free(L);
}

int32_t setOptions(TFisheyeInfo* L, TFisheyeOptions* R) {
    TFisheyeInfo* S = L->pSnapshot;
    const uint32_t flags = R->dwFlags;

    // Every call takes the caller's bLimitView, under the option lock so that no snapshot
    // refresh copies the records at the same time.
    TCriticalSectionGuard options(L->csOptions);
    L->bLimitView = R->bLimitView;
    S->bLimitView = R->bLimitView;

    if ((flags & fofAcceleration) && R->bAcceleration != L->bAcceleration) {
        TCriticalSectionGuard in(L->csInBuffer);
        TCriticalSectionGuard out(L->csOutBuffer);
        if (!L->bSnapshotValid) refreshSnapshot(L);
        const int32_t rc = Fisheye_D3DEnable(L, R->bAcceleration);
        if (rc != 0) {
            R->bAcceleration = 0;
            L->bSnapshotValid = 0;
            return rc;
        }
        L->bAcceleration = R->bAcceleration;
        if (L->bAcceleration) Fisheye_D3DInstall(L);
        else Fisheye_SoftInstall(L);
        migrateBuffers(L);
        S->pfnReleasePath(S);
        writeBackImage(R->tInFormat, L->tInFormat);
        writeBackImage(R->tOutFormat, L->tOutFormat);
    }

    if (flags & fofInFormat) {
        if (!Fisheye_IsInputFormat(R->tInFormat.pfPixelFormat)) {
            L->bSnapshotValid = 0;
            return -1;
        }
        TCriticalSectionGuard in(L->csInBuffer);
        if (L->pfnSetInFormat(L, &L->tInFormat, &R->tInFormat) != 0 || !growDetectScratch(L)) {
            L->bSnapshotValid = 0;
            return -1;
        }
    }

    if (flags & fofThreshold) L->dwThreshold = R->dwThreshold;

    if (flags & fofAutoCalibrate) {
        // The detection reads the input frame, which a writer holds under csInBuffer.
        TCriticalSectionGuard in(L->csInBuffer);
        Fisheye_DetectCircle(L, R);
        L->fFocal = float(double(L->dwRadius) * kTwoOverPi);
    }

    if (flags & fofOutFormat) {
        // Without an input format the output has no pixel format to take: refused, and
        // the output stays as it was.
        if (!Fisheye_IsInputFormat(L->tInFormat.pfPixelFormat)) {
            L->bSnapshotValid = 0;
            return -1;
        }
        TCriticalSectionGuard in(L->csInBuffer);
        TCriticalSectionGuard out(L->csOutBuffer);
        if (L->pfnSetOutFormat(L, &L->tOutFormat, &R->tOutFormat) != 0) {
            L->bSnapshotValid = 0;
            return -1;
        }
        Fisheye_UpdateProbePoints(L);
    }

    if (flags & fofCenter) {
        L->iCenterX = R->iCenterX;
        L->iCenterY = R->iCenterY;
    }
    if (flags & fofRadius) {
        L->dwRadius = R->dwRadius;
        L->fFocal = float(double(L->dwRadius) * kTwoOverPi);
    }
    if (flags & fofOffset) {
        L->iOffsetX = R->iOffsetX;
        L->iOffsetY = R->iOffsetY;
    }
    if (flags & fofZoom) L->dwZoom = R->dwZoom;
    if (flags & fofTilt) {
        if (R->iTilt > -90 && R->iTilt < 90) {
            L->iTilt = R->iTilt;
            Fisheye_CosSin(L->iTilt, &L->fCosTilt, &L->fSinTilt);
        } else {
            R->iTilt = L->iTilt;
        }
    }
    if (flags & fofPan) {
        if (R->iPan > -90 && R->iPan < 90) {
            L->iPan = R->iPan;
            Fisheye_CosSin(L->iPan, &L->fCosPan, &L->fSinPan);
        } else {
            R->iPan = L->iPan;
        }
    }
    if (flags & fofRotate) {
        L->iRotate = R->iRotate;
        Fisheye_CosSin(L->iRotate, &L->fCosRotate, &L->fSinRotate);
    }
    if (flags & fofUpsideDown) L->bUpsideDown = R->bUpsideDown;
    if (flags & fofInterpolation) L->dwInterpolation = R->dwInterpolation;

    if (flags & kScaleMask) Fisheye_UpdateScale(L);
    if (flags & kLimitsMask) Fisheye_UpdateSourceLimits(L);
    if (flags & kCoeffMask) Fisheye_UpdateCoefficients(L);

    int32_t rc = 0;
    if ((flags & kViewMask) && Fisheye_LimitView(L, R) != 0) {
        // The snapshot is being rendered from under the buffer locks.
        TCriticalSectionGuard in(L->csInBuffer);
        TCriticalSectionGuard out(L->csOutBuffer);
        restoreFromSnapshot(L);
        writeBackOptions(R, L);
        rc = -1;
    } else {
        rc = L->pfnApplyOptions(L, R);
    }
    if (flags != 0) L->bSnapshotValid = 0;
    return rc;
}

}  // namespace

extern "C" {

FISHEYE_API int32_t FISHEYE_CALL Fisheye_Initial(FISHEYE_HANDLE* phObject,
                                                 const TFisheyeInitOptions* pInit) {
    if (!phObject || !pInit) return -1;
    if ((pInit->dwVersion >> 24) != 0x32) return -2;
    auto* L = static_cast<TFisheyeInfo*>(std::calloc(2, sizeof(TFisheyeInfo)));
    if (!L) return -1;
    TFisheyeInfo* S = L + 1;
    L->iCenterX = 50;
    L->iCenterY = 50;
    L->dwRadius = 100;
    L->dwZoom = 100;
    L->fCosTilt = L->fCosPan = L->fCosRotate = 1.0f;
    L->fFocal = 63.66198f;
    L->fScale = 1.0f;
    L->dwOutCenterX = 100;
    L->dwOutCenterY = 100;
    L->csOptions = CreateCriticalSection();
    L->csInBuffer = CreateCriticalSection();
    L->csOutBuffer = CreateCriticalSection();
    L->csRender = CreateCriticalSection();
    if (!L->csOptions || !L->csInBuffer || !L->csOutBuffer || !L->csRender) {
        freeHandle(L);
        return -1;
    }
    Fisheye_SoftInstall(L);
    Fisheye_UpdateCoefficients(L);
    L->pSnapshot = S;
    Fisheye_D3DSetupHandle(L);
    L->bSnapshotValid = 1;
    refreshSnapshot(L);
    *phObject = L;
    return 0;
}

FISHEYE_API int32_t FISHEYE_CALL Fisheye_Release(FISHEYE_HANDLE* phObject) {
    if (!phObject || !*phObject) return -1;
    TFisheyeInfo* L = info(*phObject);
    std::free(L->pDetectBuffer);
    L->pDetectBuffer = nullptr;
    L->pSnapshot->pDetectBuffer = nullptr;
    L->pfnReleasePath(L);
    Fisheye_D3DReleaseDevice(L);
    freeHandle(L);
    *phObject = nullptr;
    return 0;
}

FISHEYE_API int32_t FISHEYE_CALL Fisheye_SetOptions(FISHEYE_HANDLE hObject,
                                                    TFisheyeOptions* pOptions) {
    if (!hObject || !pOptions) return -1;
    return setOptions(info(hObject), pOptions);
}

FISHEYE_API int32_t FISHEYE_CALL Fisheye_OneFrame(FISHEYE_HANDLE hObject) {
    if (!hObject) return -1;
    TFisheyeInfo* L = info(hObject);
    TCriticalSectionGuard render(L->csRender);
    EnterCriticalSection(L->csOptions);
    // An output left in the other pixel family by an input change alone is refused until
    // the caller describes the output again.
    if (!L->tInFormat.pBuffer || !L->tOutFormat.pBuffer ||
        !Fisheye_OutputFitsInput(L->tInFormat, L->tOutFormat)) {
        LeaveCriticalSection(L->csOptions);
        return -1;
    }
    if (!L->bSnapshotValid) {
        refreshSnapshot(L);
        L->bSnapshotValid = 1;
    }
    LeaveCriticalSection(L->csOptions);
    TCriticalSectionGuard in(L->csInBuffer);
    TCriticalSectionGuard out(L->csOutBuffer);
    TFisheyeInfo* S = L->pSnapshot;
    S->pfnRender(S);
    return 0;
}

FISHEYE_API int32_t FISHEYE_CALL Fisheye_LockInBufferEx(FISHEYE_HANDLE hObject, void** ppBuffer,
                                                        uint32_t dwMode) {
    if (!hObject || !ppBuffer) return -1;
    TFisheyeInfo* L = info(hObject);
    EnterCriticalSection(L->csInBuffer);
    if (L->pfnLockInEx(L, ppBuffer, dwMode) != 0) {
        LeaveCriticalSection(L->csInBuffer);
        return -1;
    }
    return 0;
}

FISHEYE_API int32_t FISHEYE_CALL Fisheye_LockOutBufferEx(FISHEYE_HANDLE hObject, void** ppBuffer,
                                                         uint32_t dwMode) {
    if (!hObject || !ppBuffer) return -1;
    TFisheyeInfo* L = info(hObject);
    EnterCriticalSection(L->csOutBuffer);
    if (L->pfnLockOutEx(L, ppBuffer, dwMode) != 0) {
        LeaveCriticalSection(L->csOutBuffer);
        return -1;
    }
    return 0;
}

FISHEYE_API int32_t FISHEYE_CALL Fisheye_LockInBuffer(FISHEYE_HANDLE hObject, void** ppBuffer) {
    if (!hObject || !ppBuffer) return -1;
    TFisheyeInfo* L = info(hObject);
    EnterCriticalSection(L->csInBuffer);
    if (L->pfnLockIn(L, ppBuffer) != 0) {
        LeaveCriticalSection(L->csInBuffer);
        return -1;
    }
    return 0;
}

FISHEYE_API int32_t FISHEYE_CALL Fisheye_LockOutBuffer(FISHEYE_HANDLE hObject, void** ppBuffer) {
    if (!hObject || !ppBuffer) return -1;
    TFisheyeInfo* L = info(hObject);
    EnterCriticalSection(L->csOutBuffer);
    if (L->pfnLockOut(L, ppBuffer) != 0) {
        LeaveCriticalSection(L->csOutBuffer);
        return -1;
    }
    return 0;
}

// An unlock from a thread that does not hold the lock is refused with -1.
FISHEYE_API int32_t FISHEYE_CALL Fisheye_UnlockInBuffer(FISHEYE_HANDLE hObject) {
    if (!hObject) return -1;
    TFisheyeInfo* L = info(hObject);
    if (L->csInBuffer->owner.load(std::memory_order_relaxed) != std::this_thread::get_id())
        return -1;
    const int32_t rc = L->pfnUnlockIn(L);
    LeaveCriticalSection(L->csInBuffer);
    return rc;
}

FISHEYE_API int32_t FISHEYE_CALL Fisheye_UnlockOutBuffer(FISHEYE_HANDLE hObject) {
    if (!hObject) return -1;
    TFisheyeInfo* L = info(hObject);
    if (L->csOutBuffer->owner.load(std::memory_order_relaxed) != std::this_thread::get_id())
        return -1;
    const int32_t rc = L->pfnUnlockOut(L);
    LeaveCriticalSection(L->csOutBuffer);
    return rc;
}

FISHEYE_API int32_t FISHEYE_CALL Fisheye_Present(FISHEYE_HANDLE hObject, uintptr_t hWnd,
                                                 const TFisheyeRect* pRect) {
    if (!hObject) return -1;
    TFisheyeInfo* L = info(hObject);
    TCriticalSectionGuard out(L->csOutBuffer);
    return L->pfnPresent(L, hWnd, pRect);
}

FISHEYE_API int32_t FISHEYE_CALL Fisheye_D3DGetCaps(FISHEYE_HANDLE hObject, TFisheyeD3DCaps* pCaps) {
    if (!hObject || !pCaps) return -1;
    TFisheyeInfo* L = info(hObject);
    TCriticalSectionGuard options(L->csOptions);
    return Fisheye_D3DQueryCaps(L, pCaps);
}

FISHEYE_API int32_t FISHEYE_CALL Fisheye_D3DSetOptions(FISHEYE_HANDLE hObject,
                                                       const TFisheyeD3DOptions* pOptions) {
    if (!hObject || !pOptions) return -1;
    TFisheyeInfo* L = info(hObject);
    TCriticalSectionGuard options(L->csOptions);
    return Fisheye_D3DStoreOptions(L, pOptions);
}

}  // extern "C"
