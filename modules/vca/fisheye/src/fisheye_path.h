/*
 * fisheye_path.h - the operation table every rendering path fills.
 *
 * Principle of operation:
 *   1. A path is a static const table of functions and a state of its own, created with
 *      the handle and opaque to the core. The handle holds a pointer to the table in use
 *      and a pointer to that path's state; switching paths swaps those two pointers.
 *   2. A path's state owns its frames (or surfaces), its mapping table or device objects;
 *      they are freed in one place, pfnReleaseFrames (the frames) or pfnDestroy (all).
 *   3. The core calls the operations with its locks held: input operations under the input
 *      lock, output operations and presentation under the output lock, rendering under
 *      both, format changes and the option step under all three or the ones they touch.
 *      The live view L is passed for reading; only the set-format operations write it
 *      (its description of the frame they made), and never the caller's record: they
 *      return the description to hand back, which the core writes back in one place.
 */
#ifndef VCA_FISHEYE_PATH_H
#define VCA_FISHEYE_PATH_H

#include <cstdint>

#include "fisheye.h"
#include "fisheye_view.h"

struct TFisheyePathOps {
    // A new state of this path with its defaults, or null when it cannot be allocated.
    void* (*pfnCreate)();
    // Frees the state and everything it owns.
    void (*pfnDestroy)(void* pPath);
    // Makes the path ready to take over (device creation, a pending rebuild). 0, or the
    // failure code Fisheye_SetOptions passes on.
    int32_t (*pfnEnable)(void* pPath, const TFisheyeView* L);
    // Frees the frames (or surfaces) and what is built from them; the state stays usable.
    int32_t (*pfnReleaseFrames)(void* pPath);

    // Describe and (re)allocate the input or output frame for request req. On success the
    // live description (L->tInFormat or L->tOutFormat) is the new one and *pBack is what
    // the caller's record receives. On -1 (or a path failure code) the live description
    // stays; the software path also keeps its frames, the accelerated one may have let its
    // old surfaces go.
    int32_t (*pfnSetInFormat)(void* pPath, TFisheyeView* L, const TVImage* pReq, TVImage* pBack);
    int32_t (*pfnSetOutFormat)(void* pPath, TFisheyeView* L, const TVImage* pReq, TVImage* pBack);
    // Takes the option changes dwFlags after the live view took them.
    int32_t (*pfnApplyOptions)(void* pPath, const TFisheyeView* L, uint32_t dwFlags);

    // True when the input (or output) frame exists.
    bool (*pfnHasInput)(const void* pPath);
    bool (*pfnHasOutput)(const void* pPath);

    // One frame from the render snapshot S.
    int32_t (*pfnRender)(void* pPath, const TFisheyeView* S);
    // The frames, laid out as the live descriptions say; dwMode is a fblm value.
    int32_t (*pfnLockIn)(void* pPath, const TFisheyeView* L, void** ppBuffer, uint32_t dwMode);
    int32_t (*pfnUnlockIn)(void* pPath);
    int32_t (*pfnLockOut)(void* pPath, const TFisheyeView* L, void** ppBuffer, uint32_t dwMode);
    int32_t (*pfnUnlockOut)(void* pPath, const TFisheyeView* L);
    // Draws the output into window hWnd (pRect in client coordinates, null: all of it).
    int32_t (*pfnPresent)(void* pPath, const TFisheyeView* L, uintptr_t hWnd, const TFisheyeRect* pRect);
};

// The software path (fisheye_softpath.cpp) and the accelerated path (fisheye_accel_device.cpp).
extern const TFisheyePathOps g_tSoftPathOps;
extern const TFisheyePathOps g_tAccelPathOps;

#endif
