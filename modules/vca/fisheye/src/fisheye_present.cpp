/*
 * fisheye_present.cpp - drawing the software path's output frame into a window.
 *
 * Principle of operation:
 *  1. Get the window's device context and the destination rectangle (the given one, or the
 *     whole client area), describe the frame in a bitmap header (width = the row pitch,
 *     height = the output height, positive) from the live view's output description.
 *  2. RGB32 output is drawn straight from the path's output frame. Packed 4:2:2 output
 *     (YUY2, UYVY) is first converted into the path's RGB32 presentation image with the
 *     drawing's conversion (fisheye_colour.cpp). RGB24 output whose rows are not a multiple
 *     of 4 bytes long is repacked into the presentation image first, because bitmap rows
 *     are 4-byte aligned.
 *  3. Stretch with the area-averaging (HALFTONE) mode: source y = H - 1 with height -H, so
 *     the buffer's first row shows at the top, and the picture lands two pixels above the
 *     rectangle's top, as the drawing has always done.
 *  4. Release the device context. A frame without an output buffer draws nothing and
 *     still succeeds. The caller holds the output lock throughout.
 */
#include "fisheye_present.h"

#include <algorithm>
#include <cstring>

#include "fisheye_colour.h"
#include "fisheye_softpath.h"
#include "gdi.h"

int32_t Fisheye_SoftPresent(TFisheyeSoftPath* s, const TFisheyeView* L, uintptr_t hWnd,
                            const TFisheyeRect* pRect) {
    if (s == nullptr || L == nullptr) return -1;
    HDC hdc = GetDC(static_cast<HWND>(hWnd));
    if (hdc == nullptr) return -1;

    RECT rc;
    if (pRect != nullptr) {
        rc = RECT{pRect->left, pRect->top, pRect->right, pRect->bottom};
    } else if (GetClientRect(static_cast<HWND>(hWnd), &rc) == 0) {
        ReleaseDC(static_cast<HWND>(hWnd), hdc);
        return -1;
    }

    const TVImage& out = L->tOutFormat;
    BITMAPINFO bmi;
    std::memset(&bmi, 0, sizeof bmi);
    bmi.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    bmi.bmiHeader.biWidth = static_cast<int32_t>(out.dwStride);
    bmi.bmiHeader.biHeight = static_cast<int32_t>(out.dwHeight);
    bmi.bmiHeader.biPlanes = 1;
    bmi.bmiHeader.biBitCount = static_cast<uint16_t>(out.dwBitCount);
    bmi.bmiHeader.biCompression = BI_RGB;

    const void* pBuffer = s->pOut;

    // Sizes the bitmap header cannot carry are not drawn.
    const bool drawable = pBuffer != nullptr && out.dwStride <= INT32_MAX && out.dwHeight <= INT32_MAX &&
                          out.dwWidth <= out.dwStride;
    if (drawable) {
        const void* pBits = pBuffer;
        const uint32_t format = out.pfPixelFormat;
        const TVImage& present = s->tPresentImage;
        if (format == pfYUY2 || format == pfUYVY || format == pfUYVYAlt) {
            pBits = nullptr;
            if (present.pBuffer != nullptr && present.dwStride >= out.dwWidth) {
                Fisheye_Present422ToRgb32(static_cast<const uint8_t*>(pBuffer), out.dwStride,
                                          static_cast<uint8_t*>(present.pBuffer), present.dwStride,
                                          out.dwWidth, out.dwHeight, format != pfYUY2);
                bmi.bmiHeader.biWidth = static_cast<int32_t>(present.dwStride);
                bmi.bmiHeader.biBitCount = static_cast<uint16_t>(present.dwBitCount);
                pBits = present.pBuffer;
            }
        } else if (out.dwBitCount == 24 && (out.dwStride * 3u) % 4u != 0 && present.pBuffer != nullptr) {
            // Bitmap rows are 4-byte aligned: repack the rows so the picture does not skew.
            // The presentation image holds twice the output's size, more than enough.
            const size_t rowBytes = static_cast<size_t>(out.dwStride) * 3;
            const size_t aligned = (rowBytes + 3) & ~static_cast<size_t>(3);
            for (uint32_t y = 0; y < out.dwHeight; ++y) {
                std::memcpy(static_cast<uint8_t*>(present.pBuffer) + y * aligned,
                            static_cast<const uint8_t*>(pBuffer) + y * rowBytes, rowBytes);
            }
            pBits = present.pBuffer;
        }
        if (pBits != nullptr) {
            const int32_t H = static_cast<int32_t>(out.dwHeight);
            SetStretchBltMode(hdc, HALFTONE);
            StretchDIBits(hdc, rc.left, rc.top - 2, rc.right - rc.left, rc.bottom - rc.top, 0, H - 1,
                          static_cast<int32_t>(out.dwWidth), -H, pBits, &bmi, DIB_RGB_COLORS, SRCCOPY);
        }
    }

    ReleaseDC(static_cast<HWND>(hWnd), hdc);
    return 0;
}
