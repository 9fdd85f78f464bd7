/*
 * fisheye_present.h - the software path's presentation: draws the dewarped output frame
 * into a window (pfnPresent of the software operation table).
 */
#ifndef VCA_FISHEYE_PRESENT_H
#define VCA_FISHEYE_PRESENT_H

#include <cstdint>

#include "fisheye.h"

struct TFisheyeSoftPath;
struct TFisheyeView;

// Draws the output frame of path s, laid out by the live view L, into window hWnd, into
// pRect (client coordinates) or the whole client area when pRect is null. Called with
// csOutBuffer held.
int32_t Fisheye_SoftPresent(TFisheyeSoftPath* s, const TFisheyeView* L, uintptr_t hWnd,
                            const TFisheyeRect* pRect);

#endif
