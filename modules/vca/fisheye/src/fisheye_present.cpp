/*
 * fisheye_present.cpp - drawing the software path's output frame into a window.
 *
 * Principle of operation:
 *  1. Get the window's device context and the destination rectangle (the given one, or the
 *     whole client area), describe the frame in a bitmap header (width = the row pitch,
 *     height = the output height, positive) and lock the output buffer.
 *  2. RGB32 output is drawn straight from the output buffer. Packed 4:2:2 output (YUY2,
 *     UYVY) is first converted into the RGB32 presentation image with 16.16 fixed-point
 *     tables built once per process: full-range BT.601 (Y, and 1.402 / 0.714 / 0.344 /
 *     1.772 (C - 128)), the range in which vimage and the stream decoder write 4:2:2, with
 *     the rounding half folded into the Y table, so a picture converted to YUY2 shows its
 *     own colours again. RGB24 output whose rows are not a multiple of 4 bytes long is
 *     repacked into the presentation image first, because bitmap rows are 4-byte aligned.
 *  3. Stretch with the area-averaging (HALFTONE) mode: source y = H - 1 with height -H, so
 *     the buffer's first row shows at the top, and the picture lands two pixels above the
 *     rectangle's top, as the drawing has always done.
 *  4. Unlock the output and release the device context. A frame without an output buffer
 *     draws nothing and still succeeds.
 */
#include "fisheye_present.h"

#include <algorithm>
#include <cstring>

#include "fisheye_info.h"
#include "gdi.h"

namespace {

// The presentation's 4:2:2 to RGB tables, 16.16 fixed point, and a clipping table for the
// indices -384..639. The coefficients are vimage's YUV to RGB ones; TY carries + 0.5 so that
// the floor of each sum is vimage's rounded result.
struct TPresentTables {
    int32_t aiTY[256], aiTRV[256], aiTGU[256], aiTGV[256], aiTBU[256];
    uint8_t abyClip[1024];
    const uint8_t* clip() const { return abyClip + 384; }

    TPresentTables() {
        for (int32_t i = 0; i < 256; ++i) {
            aiTY[i] = 65536 * i + 32768;
            aiTRV[i] = 91881 * i - 11760768;
            aiTGU[i] = 22544 * i - 2885632;
            aiTGV[i] = 46792 * i - 5989376;
            aiTBU[i] = 116129 * i - 14864512;
        }
        for (int i = -384; i < 640; ++i) abyClip[i + 384] = static_cast<uint8_t>(std::clamp(i, 0, 255));
    }
};

// Built on first use; a function-local static is initialised exactly once even when two
// handles present for the first time on two threads.
const TPresentTables& presentTables() {
    static const TPresentTables s_tTables;
    return s_tTables;
}

// The chroma terms of one pair, shared by its two pixels.
struct TPairChroma {
    int32_t b, g, r;
};

inline TPairChroma pairChroma(const TPresentTables& t, uint32_t u, uint32_t v) {
    return {t.aiTBU[u], -t.aiTGV[v] - t.aiTGU[u], t.aiTRV[v]};
}

inline void putPixel(const TPresentTables& t, const uint8_t* clip, uint8_t* d, uint32_t y,
                     const TPairChroma& c) {
    const int32_t ty = t.aiTY[y];
    d[0] = clip[(ty + c.b) >> 16];
    d[1] = clip[(ty + c.g) >> 16];
    d[2] = clip[(ty + c.r) >> 16];
    d[3] = 0;
}

// Byte positions of Y0, U, Y1, V inside a pair.
template <bool kUyvy>
struct TPairOrder {
    static constexpr int y0 = kUyvy ? 1 : 0, u = kUyvy ? 0 : 1, y1 = kUyvy ? 3 : 2, v = kUyvy ? 2 : 3;
};

template <bool kUyvy>
void convert422(const uint8_t* pSrc, uint32_t dwSrcStride, uint8_t* pDst, uint32_t dwDstStride,
                uint32_t W, uint32_t H) {
    using O = TPairOrder<kUyvy>;
    const TPresentTables& t = presentTables();
    const uint8_t* clip = t.clip();
    for (uint32_t row = 0; row < H; ++row) {
        const uint8_t* s = pSrc + static_cast<size_t>(row) * 2 * dwSrcStride;
        uint8_t* d = pDst + static_cast<size_t>(row) * 4 * dwDstStride;
        uint32_t x = 0;
        for (; x + 1 < W; x += 2) {
            const uint8_t* q = s + static_cast<size_t>(x) * 2;
            const TPairChroma c = pairChroma(t, q[O::u], q[O::v]);
            putPixel(t, clip, d + static_cast<size_t>(x) * 4, q[O::y0], c);
            putPixel(t, clip, d + static_cast<size_t>(x) * 4 + 4, q[O::y1], c);
        }
        if (x < W) {
            // Odd width: the last pair is whole only when both rows have room for its second
            // pixel; otherwise only its first half exists, and V is borrowed from the pair
            // before (neutral for a one-pixel row), so nothing is read or written outside.
            const uint8_t* q = s + static_cast<size_t>(x) * 2;
            uint8_t* o = d + static_cast<size_t>(x) * 4;
            if (x + 1 < dwSrcStride && x + 1 < dwDstStride) {
                const TPairChroma c = pairChroma(t, q[O::u], q[O::v]);
                putPixel(t, clip, o, q[O::y0], c);
                putPixel(t, clip, o + 4, q[O::y1], c);
            } else {
                const uint32_t v = x >= 2 ? q[O::v - 4] : 128u;
                // In UYVY order the lone pixel's bytes are U, Y0; in YUY2 order Y0, U.
                putPixel(t, clip, o, q[O::y0], pairChroma(t, q[O::u], v));
            }
        }
    }
}

}  // namespace

void Fisheye_Present422ToRgb32(const uint8_t* pSrc, uint32_t dwSrcStride, uint8_t* pDst,
                               uint32_t dwDstStride, uint32_t W, uint32_t H, bool bUyvy) {
    if (bUyvy) {
        convert422<true>(pSrc, dwSrcStride, pDst, dwDstStride, W, H);
    } else {
        convert422<false>(pSrc, dwSrcStride, pDst, dwDstStride, W, H);
    }
}

int32_t Fisheye_SoftPresent(TFisheyeInfo* L, uintptr_t hWnd, const TFisheyeRect* pRect) {
    if (L == nullptr) return -1;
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

    void* pBuffer = nullptr;
    if (L->pfnLockOut == nullptr || L->pfnLockOut(L, &pBuffer) != 0) {
        ReleaseDC(static_cast<HWND>(hWnd), hdc);
        return -1;
    }

    // Sizes the bitmap header cannot carry are not drawn.
    const bool drawable = pBuffer != nullptr && out.dwStride <= INT32_MAX && out.dwHeight <= INT32_MAX &&
                          out.dwWidth <= out.dwStride;
    if (drawable) {
        const void* pBits = pBuffer;
        const uint32_t format = out.pfPixelFormat;
        TVImage& present = L->tPresentImage;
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

    if (L->pfnUnlockOut != nullptr) L->pfnUnlockOut(L);
    ReleaseDC(static_cast<HWND>(hWnd), hdc);
    return 0;
}
