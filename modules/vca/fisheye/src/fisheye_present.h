/*
 * fisheye_present.h - the software path's presentation: draws the dewarped output frame
 * into a window (pfnPresent of the software operation table).
 */
#ifndef VCA_FISHEYE_PRESENT_H
#define VCA_FISHEYE_PRESENT_H

#include <cstdint>

#include "fisheye.h"

struct TFisheyeInfo;

// Draws the live record's output into window hWnd, into pRect (client coordinates) or the
// whole client area when pRect is null. Called with csOutBuffer held.
int32_t Fisheye_SoftPresent(TFisheyeInfo* pInfo, uintptr_t hWnd, const TFisheyeRect* pRect);

// Converts H rows of W pixels of packed 4:2:2 output (pfYUY2 or pfUYVY order, rows
// 2 x dwSrcStride bytes apart) into B, G, R, 0 pixels (rows 4 x dwDstStride bytes apart)
// with the presentation's 16.16 tables. Exposed for the presentation's tests.
void Fisheye_Present422ToRgb32(const uint8_t* pSrc, uint32_t dwSrcStride, uint8_t* pDst,
                               uint32_t dwDstStride, uint32_t W, uint32_t H, bool bUyvy);

#endif
