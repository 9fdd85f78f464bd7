/*
 * d3d9_present.cpp - Present's window side: the back buffer, read back into memory, is
 * drawn into the target window with the gdi layer's StretchDIBits, stretched to the
 * destination rectangle. Without the gdi layer in the build, presenting fails.
 */
#include "d3d9_present.h"

namespace vca_d3d9 {

bool PresentToWindow(HWND, const RECT*, const BYTE*, UINT, UINT, const RECT&) { return false; }

}  // namespace vca_d3d9
