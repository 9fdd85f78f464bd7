/*
 * fisheye.cpp - the exported interface of the engine: handle life, option application,
 * locking, rendering and presentation.
 *
 * Principle of operation:
 *   1. A handle is the address of its record (fisheye_info.h). Fisheye_SetOptions edits
 *      only the live view (under csOptions) and marks the snapshot stale; Fisheye_OneFrame
 *      copies the live view into the snapshot and renders from it, so a view change never
 *      tears a frame. The snapshot is a plain view: nothing in it is owned or freed.
 *   2. Locks are taken in the order csRender (only by Fisheye_OneFrame), csOptions,
 *      csInBuffer, csOutBuffer. The snapshot is written only under csOptions (refresh,
 *      bLimitView) and read by the option procedure only with the locks that exclude the
 *      renderer.
 *   3. Both paths sit behind their operation tables (fisheye_path.h); nothing here asks
 *      which path is in use. A path switch enables the other path, moves the input frame
 *      and the output description over, frees the old path's frames and swaps the table
 *      and state pointers.
 *   4. The option procedure reads the caller's record and changes only the engine; what
 *      the engine refused or adjusted is collected in a reply and written back into the
 *      caller's record in one place, on every return. The caller's own buffer pointers
 *      there are left as the caller set them, unless the path hands out a frame address.
 */
#include "fisheye.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "fisheye_accel.h"
#include "fisheye_detect.h"
#include "fisheye_geometry.h"
#include "fisheye_info.h"
#include "fisheye_softpath.h"

namespace {

constexpr uint32_t kScaleMask = fofOutFormat | fofRadius | fofZoom | fofAutoCalibrate;
constexpr uint32_t kLimitsMask = fofInFormat | fofInterpolation;
constexpr uint32_t kCoeffMask =
    fofOutFormat | fofRadius | fofTilt | fofPan | fofRotate | fofZoom | fofAutoCalibrate;
constexpr uint32_t kViewMask = fofOffset | fofTilt | fofPan | fofZoom;
constexpr double kTwoOverPi = 0.6366197723675814;

TFisheyeInfo* info(FISHEYE_HANDLE h) { return static_cast<TFisheyeInfo*>(h); }

// What Fisheye_SetOptions hands back to the caller's record.
struct TFisheyeReply {
    uint32_t dwFields = 0;      // fof bits whose option words return from the live view
    bool bAllFields = false;    // every option word returns (the view was restored)
    bool bAccelRefused = false; // the accelerated path could not be enabled
    bool bIn = false, bOut = false;
    TVImage tIn{}, tOut{};      // descriptions handed back, pBuffer included
};

// The one place that writes into the caller's record.
void writeBack(TFisheyeOptions* R, const TFisheyeView& L, const TFisheyeReply& a) {
    if (a.bIn) R->tInFormat = a.tIn;
    if (a.bOut) R->tOutFormat = a.tOut;
    if (a.bAllFields) {
        void* in = R->tInFormat.pBuffer;
        void* out = R->tOutFormat.pBuffer;
        const uint32_t flags = R->dwFlags;
        std::memcpy(static_cast<void*>(R), &L, kFisheyeOptionBytes);
        R->dwFlags = flags;
        R->tInFormat.pBuffer = in;
        R->tOutFormat.pBuffer = out;
    }
    if (a.dwFields & fofCenter) {
        R->iCenterX = L.iCenterX;
        R->iCenterY = L.iCenterY;
    }
    if (a.dwFields & fofRadius) R->dwRadius = L.dwRadius;
    if (a.dwFields & fofOffset) {
        R->iOffsetX = L.iOffsetX;
        R->iOffsetY = L.iOffsetY;
    }
    if (a.dwFields & fofTilt) R->iTilt = L.iTilt;
    if (a.dwFields & fofPan) R->iPan = L.iPan;
    if (a.dwFields & fofZoom) R->dwZoom = L.dwZoom;
    if (a.bAccelRefused) R->bAcceleration = 0;
}

// A description handed back with the caller's own buffer pointer.
TVImage withBuffer(const TVImage& d, void* pBuffer) {
    TVImage r = d;
    r.pBuffer = pBuffer;
    return r;
}

void refreshSnapshot(TFisheyeInfo* H) {
    H->tSnapshot = H->tView;
    H->bSnapshotValid = 1;
}

// Brings the live view back to the last rendered one after the view could not be limited.
// Frames only ever grow, so every earlier description fits the frames held now. Called
// with all three locks held.
void restoreFromSnapshot(TFisheyeInfo* H) {
    const uint32_t epoch = H->tView.dwMapEpoch;
    H->tView = H->tSnapshot;
    H->tView.dwMapEpoch = epoch + 1;
}

// Moves the current input frame from the old path to the new one (H->pOps, H->pPath) and
// describes the output there. Called with all three locks held.
void moveFrames(TFisheyeInfo* H, const TFisheyePathOps* oldOps, void* oldPath) {
    TFisheyeView& L = H->tView;
    if (oldOps->pfnHasInput(oldPath)) {
        const TVImage oi = L.tInFormat;  // the old frame's layout
        TVImage req = L.tInFormat;
        req.dwStride = req.dwWidth;
        TVImage back;
        if (H->pOps->pfnSetInFormat(H->pPath, &L, &req, &back) != 0) return;
        void* pNew = nullptr;
        void* pOld = nullptr;
        if (H->pOps->pfnLockIn(H->pPath, &L, &pNew, fblmDiscard) != 0) return;
        if (oldOps->pfnLockIn(oldPath, &L, &pOld, fblmReadOnly) != 0) {
            H->pOps->pfnUnlockIn(H->pPath);
            return;
        }
        if (pNew && pOld) {
            const TVImage& ni = L.tInFormat;
            const size_t rowBytes = size_t(ni.dwBitCount) * ni.dwWidth / 8;
            const size_t newPitch = size_t(ni.dwBitCount) * ni.dwStride / 8;
            const size_t oldPitch = size_t(oi.dwBitCount) * oi.dwStride / 8;
            for (uint32_t y = 0; y < ni.dwHeight && y < oi.dwHeight; ++y)
                std::memcpy(static_cast<uint8_t*>(pNew) + y * newPitch,
                            static_cast<const uint8_t*>(pOld) + y * oldPitch, rowBytes);
        }
        H->pOps->pfnUnlockIn(H->pPath);
        oldOps->pfnUnlockIn(oldPath);
    }
    TVImage req = L.tOutFormat;
    req.dwStride = req.dwWidth;
    TVImage back;
    H->pOps->pfnSetOutFormat(H->pPath, &L, &req, &back);
}

// Scratch of the circle detection: at least the larger input dimension, 16 bytes each.
// An input without pixels (zero width or height) has nothing to scan and needs none,
// however large its other side.
bool growDetectScratch(TFisheyeInfo* H) {
    const TVImage& in = H->tView.tInFormat;
    if (in.dwWidth == 0 || in.dwHeight == 0) return true;
    const uint32_t need = in.dwWidth > in.dwHeight ? in.dwWidth : in.dwHeight;
    if (need <= H->dwDetectEntries) return true;
    void* b = std::calloc(need, 16);
    if (!b) return false;
    std::free(H->pDetectBuffer);
    H->pDetectBuffer = b;
    H->dwDetectEntries = need;
    return true;
}

void freeHandle(TFisheyeInfo* H) {
    std::free(H->pDetectBuffer);
    g_tSoftPathOps.pfnDestroy(H->pSoftPath);
    g_tAccelPathOps.pfnDestroy(H->pAccelPath);
    DeleteCriticalSection(H->csOptions);
    DeleteCriticalSection(H->csInBuffer);
    DeleteCriticalSection(H->csOutBuffer);
    DeleteCriticalSection(H->csRender);
    delete H;
}

// Switches to the path R asks for. 0, or the enable's failure code.
int32_t switchPath(TFisheyeInfo* H, const TFisheyeOptions* R, TFisheyeReply& reply) {
    TFisheyeView& L = H->tView;
    const bool bAccel = R->bAcceleration != 0;
    const TFisheyePathOps* ops = bAccel ? &g_tAccelPathOps : &g_tSoftPathOps;
    void* path = bAccel ? H->pAccelPath : H->pSoftPath;
    const int32_t rc = ops->pfnEnable(path, &L);
    if (rc != 0) {
        reply.bAccelRefused = true;
        return rc;
    }
    L.bAcceleration = R->bAcceleration;
    if (ops == H->pOps) return 0;  // another non-zero value for the path in use
    const TFisheyePathOps* oldOps = H->pOps;
    void* oldPath = H->pPath;
    H->pOps = ops;
    H->pPath = path;
    moveFrames(H, oldOps, oldPath);
    oldOps->pfnReleaseFrames(oldPath);
    reply.bIn = reply.bOut = true;
    reply.tIn = withBuffer(L.tInFormat, R->tInFormat.pBuffer);
    reply.tOut = withBuffer(L.tOutFormat, R->tOutFormat.pBuffer);
    return 0;
}

int32_t setOptions(TFisheyeInfo* H, const TFisheyeOptions* R, TFisheyeReply& reply) {
    TFisheyeView& L = H->tView;
    const uint32_t flags = R->dwFlags;

    // Every call takes the caller's bLimitView (into the snapshot too, which a restore
    // below returns to).
    L.bLimitView = R->bLimitView;
    H->tSnapshot.bLimitView = R->bLimitView;

    if ((flags & fofAcceleration) && R->bAcceleration != L.bAcceleration) {
        TCriticalSectionGuard in(H->csInBuffer);
        TCriticalSectionGuard out(H->csOutBuffer);
        if (!H->bSnapshotValid) refreshSnapshot(H);
        const int32_t rc = switchPath(H, R, reply);
        if (rc != 0) return rc;
    }

    if (flags & fofInFormat) {
        if (!Fisheye_IsInputFormat(R->tInFormat.pfPixelFormat)) return -1;
        TCriticalSectionGuard in(H->csInBuffer);
        TVImage back;
        if (H->pOps->pfnSetInFormat(H->pPath, &L, &R->tInFormat, &back) != 0) return -1;
        reply.bIn = true;
        reply.tIn = back;
        if (!growDetectScratch(H)) return -1;
    }

    if (flags & fofThreshold) L.dwThreshold = R->dwThreshold;

    // A circle found in the frame takes the place of the caller's centre and radius in
    // this call too.
    bool bDetected = false;
    if (flags & fofAutoCalibrate) {
        // The detection reads the input frame, which a writer holds under csInBuffer.
        TCriticalSectionGuard in(H->csInBuffer);
        bDetected = Fisheye_DetectCircle(H) == 0;
        if (bDetected) reply.dwFields |= fofCenter | fofRadius;
        L.fFocal = float(double(L.dwRadius) * kTwoOverPi);
    }

    if (flags & fofOutFormat) {
        // Without an input format the output has no pixel format to take: refused, and
        // the output stays as it was.
        if (!Fisheye_IsInputFormat(L.tInFormat.pfPixelFormat)) return -1;
        TCriticalSectionGuard in(H->csInBuffer);
        TCriticalSectionGuard out(H->csOutBuffer);
        TVImage back;
        if (H->pOps->pfnSetOutFormat(H->pPath, &L, &R->tOutFormat, &back) != 0) return -1;
        reply.bOut = true;
        reply.tOut = back;
        Fisheye_UpdateProbePoints(&L);
    }

    if ((flags & fofCenter) && !bDetected) {
        L.iCenterX = R->iCenterX;
        L.iCenterY = R->iCenterY;
    }
    if ((flags & fofRadius) && !bDetected) {
        L.dwRadius = R->dwRadius;
        L.fFocal = float(double(L.dwRadius) * kTwoOverPi);
    }
    if (flags & fofOffset) {
        L.iOffsetX = R->iOffsetX;
        L.iOffsetY = R->iOffsetY;
    }
    if (flags & fofZoom) L.dwZoom = R->dwZoom;
    if (flags & fofTilt) {
        if (R->iTilt > -90 && R->iTilt < 90) {
            L.iTilt = R->iTilt;
            Fisheye_CosSin(L.iTilt, &L.fCosTilt, &L.fSinTilt);
        }
        reply.dwFields |= fofTilt;  // a refused angle returns as the one kept
    }
    if (flags & fofPan) {
        if (R->iPan > -90 && R->iPan < 90) {
            L.iPan = R->iPan;
            Fisheye_CosSin(L.iPan, &L.fCosPan, &L.fSinPan);
        }
        reply.dwFields |= fofPan;
    }
    if (flags & fofRotate) {
        L.iRotate = R->iRotate;
        Fisheye_CosSin(L.iRotate, &L.fCosRotate, &L.fSinRotate);
    }
    if (flags & fofUpsideDown) L.bUpsideDown = R->bUpsideDown;
    if (flags & fofInterpolation) L.dwInterpolation = R->dwInterpolation;

    if (flags & kScaleMask) Fisheye_UpdateScale(&L);
    if (flags & kLimitsMask) Fisheye_UpdateSourceLimits(&L);
    if (flags & kCoeffMask) Fisheye_UpdateCoefficients(&L);
    if (flags & kFisheyeMappingMask) ++L.dwMapEpoch;

    if (flags & kViewMask) {
        // The limit moves the values it steps back toward the rendered view; they return
        // to the caller as they end.
        reply.dwFields |= flags & (fofOffset | fofZoom);
        if (Fisheye_LimitView(&L, &H->tSnapshot, flags) != 0) {
            // The snapshot is being rendered from under the buffer locks.
            TCriticalSectionGuard in(H->csInBuffer);
            TCriticalSectionGuard out(H->csOutBuffer);
            restoreFromSnapshot(H);
            reply.bAllFields = true;
            return -1;
        }
    }
    return H->pOps->pfnApplyOptions(H->pPath, &L, flags);
}

}  // namespace

extern "C" {

FISHEYE_API int32_t FISHEYE_CALL Fisheye_Initial(FISHEYE_HANDLE* phObject,
                                                 const TFisheyeInitOptions* pInit) {
    if (!phObject || !pInit) return -1;
    if ((pInit->dwVersion >> 24) != 0x32) return -2;
    auto* H = new (std::nothrow) TFisheyeInfo{};
    if (!H) return -1;
    TFisheyeView& L = H->tView;
    L.iCenterX = 50;
    L.iCenterY = 50;
    L.dwRadius = 100;
    L.dwZoom = 100;
    L.fCosTilt = L.fCosPan = L.fCosRotate = 1.0f;
    L.fFocal = 63.66198f;
    L.fScale = 1.0f;
    L.dwOutCenterX = 100;
    L.dwOutCenterY = 100;
    Fisheye_UpdateCoefficients(&L);
    H->csOptions = CreateCriticalSection();
    H->csInBuffer = CreateCriticalSection();
    H->csOutBuffer = CreateCriticalSection();
    H->csRender = CreateCriticalSection();
    H->pSoftPath = g_tSoftPathOps.pfnCreate();
    H->pAccelPath = g_tAccelPathOps.pfnCreate();
    if (!H->csOptions || !H->csInBuffer || !H->csOutBuffer || !H->csRender || !H->pSoftPath ||
        !H->pAccelPath) {
        freeHandle(H);
        return -1;
    }
    H->pOps = &g_tSoftPathOps;
    H->pPath = H->pSoftPath;
    refreshSnapshot(H);
    *phObject = H;
    return 0;
}

FISHEYE_API int32_t FISHEYE_CALL Fisheye_Release(FISHEYE_HANDLE* phObject) {
    if (!phObject || !*phObject) return -1;
    freeHandle(info(*phObject));
    *phObject = nullptr;
    return 0;
}

FISHEYE_API int32_t FISHEYE_CALL Fisheye_SetOptions(FISHEYE_HANDLE hObject,
                                                    TFisheyeOptions* pOptions) {
    if (!hObject || !pOptions) return -1;
    TFisheyeInfo* H = info(hObject);
    TFisheyeReply reply;
    TCriticalSectionGuard options(H->csOptions);
    const int32_t rc = setOptions(H, pOptions, reply);
    if (pOptions->dwFlags != 0) H->bSnapshotValid = 0;
    writeBack(pOptions, H->tView, reply);
    return rc;
}

FISHEYE_API int32_t FISHEYE_CALL Fisheye_OneFrame(FISHEYE_HANDLE hObject) {
    if (!hObject) return -1;
    TFisheyeInfo* H = info(hObject);
    TCriticalSectionGuard render(H->csRender);
    EnterCriticalSection(H->csOptions);
    // An output left in the other pixel family by an input change alone is refused until
    // the caller describes the output again.
    if (!H->pOps->pfnHasInput(H->pPath) || !H->pOps->pfnHasOutput(H->pPath) ||
        !Fisheye_OutputFitsInput(H->tView.tInFormat, H->tView.tOutFormat)) {
        LeaveCriticalSection(H->csOptions);
        return -1;
    }
    if (!H->bSnapshotValid) refreshSnapshot(H);
    LeaveCriticalSection(H->csOptions);
    TCriticalSectionGuard in(H->csInBuffer);
    TCriticalSectionGuard out(H->csOutBuffer);
    H->pOps->pfnRender(H->pPath, &H->tSnapshot);
    return 0;
}

FISHEYE_API int32_t FISHEYE_CALL Fisheye_LockInBufferEx(FISHEYE_HANDLE hObject, void** ppBuffer,
                                                        uint32_t dwMode) {
    if (!hObject || !ppBuffer) return -1;
    TFisheyeInfo* H = info(hObject);
    EnterCriticalSection(H->csInBuffer);
    if (H->pOps->pfnLockIn(H->pPath, &H->tView, ppBuffer, dwMode) != 0) {
        LeaveCriticalSection(H->csInBuffer);
        return -1;
    }
    return 0;
}

FISHEYE_API int32_t FISHEYE_CALL Fisheye_LockOutBufferEx(FISHEYE_HANDLE hObject, void** ppBuffer,
                                                         uint32_t dwMode) {
    if (!hObject || !ppBuffer) return -1;
    TFisheyeInfo* H = info(hObject);
    EnterCriticalSection(H->csOutBuffer);
    if (H->pOps->pfnLockOut(H->pPath, &H->tView, ppBuffer, dwMode) != 0) {
        LeaveCriticalSection(H->csOutBuffer);
        return -1;
    }
    return 0;
}

// The plain locks: the input is locked for writing, the output for reading.
FISHEYE_API int32_t FISHEYE_CALL Fisheye_LockInBuffer(FISHEYE_HANDLE hObject, void** ppBuffer) {
    return Fisheye_LockInBufferEx(hObject, ppBuffer, fblmWriteOnly);
}

FISHEYE_API int32_t FISHEYE_CALL Fisheye_LockOutBuffer(FISHEYE_HANDLE hObject, void** ppBuffer) {
    return Fisheye_LockOutBufferEx(hObject, ppBuffer, fblmReadOnly);
}

// An unlock from a thread that does not hold the lock is refused with -1.
FISHEYE_API int32_t FISHEYE_CALL Fisheye_UnlockInBuffer(FISHEYE_HANDLE hObject) {
    if (!hObject) return -1;
    TFisheyeInfo* H = info(hObject);
    if (H->csInBuffer->owner.load(std::memory_order_relaxed) != std::this_thread::get_id())
        return -1;
    const int32_t rc = H->pOps->pfnUnlockIn(H->pPath);
    LeaveCriticalSection(H->csInBuffer);
    return rc;
}

FISHEYE_API int32_t FISHEYE_CALL Fisheye_UnlockOutBuffer(FISHEYE_HANDLE hObject) {
    if (!hObject) return -1;
    TFisheyeInfo* H = info(hObject);
    if (H->csOutBuffer->owner.load(std::memory_order_relaxed) != std::this_thread::get_id())
        return -1;
    const int32_t rc = H->pOps->pfnUnlockOut(H->pPath, &H->tView);
    LeaveCriticalSection(H->csOutBuffer);
    return rc;
}

FISHEYE_API int32_t FISHEYE_CALL Fisheye_Present(FISHEYE_HANDLE hObject, uintptr_t hWnd,
                                                 const TFisheyeRect* pRect) {
    if (!hObject) return -1;
    TFisheyeInfo* H = info(hObject);
    TCriticalSectionGuard out(H->csOutBuffer);
    return H->pOps->pfnPresent(H->pPath, &H->tView, hWnd, pRect);
}

FISHEYE_API int32_t FISHEYE_CALL Fisheye_D3DGetCaps(FISHEYE_HANDLE hObject, TFisheyeD3DCaps* pCaps) {
    if (!hObject || !pCaps) return -1;
    TFisheyeInfo* H = info(hObject);
    TCriticalSectionGuard options(H->csOptions);
    return Fisheye_AccelQueryCaps(H->pAccelPath, pCaps);
}

FISHEYE_API int32_t FISHEYE_CALL Fisheye_D3DSetOptions(FISHEYE_HANDLE hObject,
                                                       const TFisheyeD3DOptions* pOptions) {
    if (!hObject || !pOptions) return -1;
    TFisheyeInfo* H = info(hObject);
    // The settings take effect at the next frame; the buffer locks keep a frame in
    // flight consistent.
    TCriticalSectionGuard options(H->csOptions);
    TCriticalSectionGuard in(H->csInBuffer);
    TCriticalSectionGuard out(H->csOutBuffer);
    return Fisheye_AccelStoreOptions(H->pAccelPath, &H->tView, pOptions);
}

}  // extern "C"
