/*
 * d3d9_present.cpp - Present's window side: the back buffer, read back into memory, is
 * drawn into the target window with the gdi layer's StretchDIBits (a top-down 32-bit
 * bitmap), stretched to the destination rectangle with the area-averaging mode when it
 * shrinks. Without the gdi layer in the build, presenting fails.
 */
#include "d3d9_present.h"

#if VCA_D3D9_HAVE_GDI
#include "gdi.h"
#endif

namespace vca_d3d9 {

#if VCA_D3D9_HAVE_GDI

bool PresentToWindow(HWND hWnd, const RECT* pDest, const BYTE* pPixels, UINT w, UINT h,
                     const RECT& src) {
    RECT dest;
    if (pDest) {
        dest = *pDest;
    } else if (!GetClientRect(hWnd, &dest)) {
        return false;
    }
    if (dest.right <= dest.left || dest.bottom <= dest.top) return true;  // nothing to cover
    HDC hdc = GetDC(hWnd);
    if (!hdc) return false;
    const int dw = dest.right - dest.left, dh = dest.bottom - dest.top;
    const int sw = src.right - src.left, sh = src.bottom - src.top;
    SetStretchBltMode(hdc, dw < sw || dh < sh ? HALFTONE : COLORONCOLOR);
    BITMAPINFO bmi{};
    bmi.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    bmi.bmiHeader.biWidth = static_cast<int32_t>(w);
    bmi.bmiHeader.biHeight = -static_cast<int32_t>(h);  // rows top first
    bmi.bmiHeader.biPlanes = 1;
    bmi.bmiHeader.biBitCount = 32;
    bmi.bmiHeader.biCompression = BI_RGB;
    const int rows = StretchDIBits(hdc, dest.left, dest.top, dw, dh, src.left, src.top, sw, sh,
                                   pPixels, &bmi, DIB_RGB_COLORS, SRCCOPY);
    ReleaseDC(hWnd, hdc);
    return rows != 0;
}

#else

bool PresentToWindow(HWND, const RECT*, const BYTE*, UINT, UINT, const RECT&) { return false; }

#endif

}  // namespace vca_d3d9
