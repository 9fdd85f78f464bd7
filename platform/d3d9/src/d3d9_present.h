/*
 * d3d9_present.h - shows a read-back back buffer in a window (the window-system side of
 * Present). The pixels are B, G, R, X bytes, top row first, w × h, pitch w × 4.
 */
#ifndef VCA_D3D9_PRESENT_H
#define VCA_D3D9_PRESENT_H

#include "d3d9.h"

namespace vca_d3d9 {

// Draws the source rectangle of the picture into pDest (client coordinates of hWnd; null:
// the whole client area). False when the window cannot be drawn into.
bool PresentToWindow(HWND hWnd, const RECT* pDest, const BYTE* pPixels, UINT w, UINT h,
                     const RECT& src);

}  // namespace vca_d3d9

#endif
