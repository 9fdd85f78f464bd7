/*
 * fisheye_accel_frame.cpp - the accelerated path's frames: input, output, drawing, stereo
 * and presentation.
 *
 * Principle of operation:
 *  1. Input. The caller writes the frame into an offscreen surface in its own format
 *     (YUY2, UYVY, 24- or 32-bit RGB); the unlock of a writing lock stretches it into a
 *     32-bit texture, the colour conversion running on the GPU. The input description
 *     takes its pitch from the surface when it is set.
 *  2. Drawing. The mesh is drawn with that texture into the lockable back buffer, without
 *     blending, in batches of at most the index cap.
 *  3. Stereo. Two passes from eyes moved sideways by the eye offset (which follows the
 *     snapshot's focal length): the left one keeps red (plain or weighted), the right one
 *     writes only green and blue on top of it.
 *  4. Output. The output lock reads the back buffer back. A 32-bit output gets the back
 *     buffer itself; a 4:2:2 or 24-bit output gets a staging buffer in its own layout
 *     (fisheye_colour.cpp), converted back on the unlock of a writing lock. The output
 *     description (from the format layouts of Fisheye_Describe) takes the input's format.
 *  5. Presentation copies the back buffer into the caller's window.
 */
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "fisheye_accel.h"
#include "fisheye_accel_state.h"
#include "fisheye_colour.h"
#include "fisheye_softpath.h"

namespace {

TFisheyeAccelPath* accel(void* p) { return static_cast<TFisheyeAccelPath*>(p); }

DWORD lockFlags(uint32_t dwMode) {
    switch (dwMode) {
        case fblmWriteOnly:
        case fblmDiscard:
            return D3DLOCK_DISCARD;
        case fblmReadWrite:
            return 0;
        default:
            return D3DLOCK_READONLY;
    }
}

// Row length in pixels from a locked pitch. 24-bit rows are packed by the layer; their
// row length follows the pitch too, so a caller never writes rows the surface does not
// have (a requested longer row cannot be honoured by the surface).
void strideFromPitch(TVImage& img, INT pitch) {
    if (img.dwBitCount == 32)
        img.dwStride = static_cast<uint32_t>(pitch / 4);
    else if (img.dwBitCount == 16)
        img.dwStride = static_cast<uint32_t>(pitch / 2);
    else if (img.dwBitCount == 24 && pitch % 3 == 0)
        img.dwStride = static_cast<uint32_t>(pitch / 3);
}

D3DFORMAT surfaceFormat(uint32_t pf) {
    switch (pf) {
        case pfYUY2: return D3DFMT_YUY2;
        case pfUYVY:
        case pfUYVYAlt: return D3DFMT_UYVY;
        case pfRGB24: return D3DFMT_R8G8B8;
        case pfRGB32: return D3DFMT_X8R8G8B8;
        default: return D3DFMT_UNKNOWN;
    }
}

// Locks the input surface; the pitch through pPitch.
int32_t lockInput(TFisheyeAccelPath* a, uint32_t dwMode, void** ppBits, INT* pPitch) {
    a->dwLockMode = dwMode;
    if (!a->pTexSysSurface) return -1;
    D3DLOCKED_RECT lr;
    const HRESULT hr = a->pTexSysSurface->LockRect(&lr, nullptr, lockFlags(dwMode));
    if (FAILED(hr)) {
        VCA_TRACE_ERROR("pTexSysSurface->LockRect", hr);
        return -1;
    }
    a->bInReady = 1;
    *ppBits = lr.pBits;
    *pPitch = lr.Pitch;
    return 0;
}

void unlockBackBuffer(TFisheyeAccelPath* a) {
    a->pBackBuffer->UnlockRect();
    a->pBackBuffer->Release();
    a->pBackBuffer = nullptr;
}

// Locks the back buffer for output out; the address handed out (the back buffer or the
// staging buffer) and the row length in pixels through ppBits and pStride.
int32_t lockOutput(TFisheyeAccelPath* a, const TVImage& out, uint32_t dwMode, void** ppBits,
                   uint32_t* pStride) {
    if (!a->pD3DDevice) return -1;
    if (a->pBackBuffer) return -1;  // a lock already open: refuse rather than leak it
    HRESULT hr = a->pD3DDevice->GetBackBuffer(0, 0, D3DBACKBUFFER_TYPE_MONO, &a->pBackBuffer);
    if (FAILED(hr)) {
        VCA_TRACE_ERROR("pD3DDevice->GetBackBuffer", hr);
        a->pBackBuffer = nullptr;
        return -1;
    }
    D3DLOCKED_RECT lr;
    const DWORD flags = lockFlags(dwMode);
    hr = a->pBackBuffer->LockRect(&lr, nullptr, flags);
    if (FAILED(hr)) {
        VCA_TRACE_ERROR("pBackBuffer->LockRect", hr);
        a->pBackBuffer->Release();
        a->pBackBuffer = nullptr;
        return -1;
    }
    void* pAddress = lr.pBits;
    a->dwOutStagingMode = 0;
    TVImage laid = out;
    if (out.dwBitCount == 16 || out.dwBitCount == 24) {
        D3DSURFACE_DESC sd;
        a->pBackBuffer->GetDesc(&sd);
        const uint32_t w = std::min<uint32_t>(out.dwWidth, sd.Width);
        const uint32_t h = std::min<uint32_t>(out.dwHeight, sd.Height);
        const uint64_t pitch = out.dwBitCount == 16 ? (static_cast<uint64_t>(w) + 1) / 2 * 4
                                                    : static_cast<uint64_t>(w) * 3;
        const uint64_t size = pitch * h;
        if (size > 0x7fffffffu) {
            unlockBackBuffer(a);
            return -1;
        }
        if (a->dwOutStagingSize < size) {
            void* q = std::realloc(a->pOutStaging, static_cast<size_t>(size));
            if (!q) {
                unlockBackBuffer(a);
                return -1;
            }
            a->pOutStaging = q;
            a->dwOutStagingSize = static_cast<uint32_t>(size);
        }
        TVImage view = out;
        view.dwWidth = w;
        view.dwHeight = h;
        if (!(flags & D3DLOCK_DISCARD))
            Fisheye_Rgb32ToStudio(static_cast<const uint8_t*>(lr.pBits), lr.Pitch,
                                  static_cast<uint8_t*>(a->pOutStaging), static_cast<uint32_t>(pitch), view);
        a->dwOutStagingMode = (flags & D3DLOCK_READONLY) ? 1 : 2;  // 2: convert back on unlock
        a->dwOutStagingPitch = static_cast<uint32_t>(pitch);
        a->dwOutStagingBackPitch = static_cast<uint32_t>(lr.Pitch);
        a->pOutStagingBack = lr.pBits;
        pAddress = a->pOutStaging;
        laid.dwStride = static_cast<uint32_t>(pitch / (out.dwBitCount / 8));
    } else {
        strideFromPitch(laid, lr.Pitch);
    }
    a->bOutReady = 1;
    *ppBits = pAddress;
    *pStride = laid.dwStride;
    return 0;
}

// Draws the whole mesh (indexed triangle list) in batches of at most the index cap.
HRESULT drawMesh(const TFisheyeAccelPath* a, bool bBatched) {
    TFisheyeMeshLimits l;
    Fisheye_D3DGetMeshLimits(&l);
    const uint32_t total = static_cast<uint32_t>(std::max(a->iIndexCount, 0));
    const uint32_t cap = bBatched && l.dwIndexCap >= 6 ? l.dwIndexCap : std::max<uint32_t>(total, 3);
    for (uint32_t start = 0; start < total; start += cap) {
        const uint32_t count = std::min(cap, total - start);
        const HRESULT hr = a->pD3DDevice->DrawIndexedPrimitive(D3DPT_TRIANGLELIST, 0, 0,
                                                               static_cast<UINT>(a->iVertexCount),
                                                               start, count / 3);
        if (FAILED(hr)) {
            VCA_TRACE_ERROR("pD3DDevice->DrawIndexedPrimitive", hr);
            return hr;
        }
    }
    return D3D_OK;
}

HRESULT stereoPasses(TFisheyeAccelPath* a, const TFisheyeView* S) {
    IDirect3DDevice9* dev = a->pD3DDevice;
    // The eye offset follows the current focal length: an offset kept from another circle
    // radius would give a much weaker or stronger depth than the separation asks for.
    a->fEyeOffset = Fisheye_AccelEyeOffset(a, S->fFocal);
    D3DV_CHECK(dev->SetRenderState(D3DRS_ALPHABLENDENABLE, 0));
    D3DV_CHECK(Fisheye_AccelUpdateViewMatrix(a, S, true, -a->fEyeOffset));
    if (a->pTexture) D3DV_CHECK(dev->SetTexture(0, a->pTexture));
    D3DV_CHECK(dev->SetTextureStageState(0, D3DTSS_COLORARG2, D3DTA_TEXTURE));
    D3DV_CHECK(dev->SetTextureStageState(0, D3DTSS_COLORARG1, D3DTA_CONSTANT));
    if (a->dwStereoMethod == 1) {
        // Weighted red: (0.7 G + 0.3 B) of the left picture, through a signed dot product.
        D3DV_CHECK(dev->SetTextureStageState(0, D3DTSS_COLOROP, D3DTOP_MODULATECOLOR_ADDALPHA));
        D3DV_CHECK(dev->SetTextureStageState(0, D3DTSS_CONSTANT, 0x80005926));
        D3DV_CHECK(dev->SetTextureStageState(1, D3DTSS_COLORARG1, D3DTA_CURRENT));
        D3DV_CHECK(dev->SetTextureStageState(1, D3DTSS_COLORARG2, D3DTA_CONSTANT));
        D3DV_CHECK(dev->SetTextureStageState(1, D3DTSS_COLOROP, D3DTOP_DOTPRODUCT3));
        D3DV_CHECK(dev->SetTextureStageState(1, D3DTSS_CONSTANT, 0xFF00FFFF));
        D3DV_CHECK(dev->SetTextureStageState(2, D3DTSS_COLORARG1, D3DTA_CURRENT));
        D3DV_CHECK(dev->SetTextureStageState(2, D3DTSS_COLORARG2, D3DTA_CONSTANT));
        D3DV_CHECK(dev->SetTextureStageState(2, D3DTSS_COLOROP, D3DTOP_MODULATE));
        D3DV_CHECK(dev->SetTextureStageState(2, D3DTSS_CONSTANT, 0xFFFF0000));
    } else {
        D3DV_CHECK(dev->SetTextureStageState(0, D3DTSS_COLOROP, D3DTOP_MODULATE));
        D3DV_CHECK(dev->SetTextureStageState(0, D3DTSS_CONSTANT, 0xFFFF0000));
        D3DV_CHECK(dev->SetTextureStageState(1, D3DTSS_COLOROP, D3DTOP_DISABLE));
    }
    D3DV_CHECK(drawMesh(a, false));
    // The right eye adds green and blue to the red picture. The mesh's ring stitching
    // folds a few thin slivers over their neighbours, so adding by ONE/ONE blending would
    // count those pixels twice; writing only green and blue over the red pass (whose green
    // and blue are 0) gives the sum without that seam.
    D3DV_CHECK(dev->SetRenderState(D3DRS_COLORWRITEENABLE,
                                   D3DCOLORWRITEENABLE_GREEN | D3DCOLORWRITEENABLE_BLUE));
    D3DV_CHECK(Fisheye_AccelUpdateViewMatrix(a, S, true, a->fEyeOffset));
    if (a->pTexture) D3DV_CHECK(dev->SetTexture(0, a->pTexture));
    D3DV_CHECK(dev->SetTextureStageState(0, D3DTSS_COLOROP, D3DTOP_MODULATE));
    D3DV_CHECK(dev->SetTextureStageState(0, D3DTSS_CONSTANT, 0xFF00FFFF));
    D3DV_CHECK(dev->SetTextureStageState(0, D3DTSS_COLORARG1, D3DTA_TEXTURE));
    D3DV_CHECK(dev->SetTextureStageState(0, D3DTSS_COLORARG2, D3DTA_CONSTANT));
    D3DV_CHECK(dev->SetTextureStageState(1, D3DTSS_COLOROP, D3DTOP_DISABLE));
    const HRESULT hr = drawMesh(a, false);
    D3DV_CHECK(dev->SetRenderState(D3DRS_COLORWRITEENABLE, 0xF));
    return hr;
}

HRESULT monoPass(TFisheyeAccelPath* a) {
    IDirect3DDevice9* dev = a->pD3DDevice;
    // Drawn without blending: where the mesh folds a sliver over its neighbours, the
    // picture must not add up.
    D3DV_CHECK(dev->SetRenderState(D3DRS_ALPHABLENDENABLE, 0));
    if (a->pTexture) {
        D3DV_CHECK(dev->SetTexture(0, a->pTexture));
        D3DV_CHECK(dev->SetTextureStageState(0, D3DTSS_COLOROP, D3DTOP_SELECTARG1));
        D3DV_CHECK(dev->SetTextureStageState(0, D3DTSS_COLORARG1, D3DTA_TEXTURE));
    }
    return drawMesh(a, true);
}

}  // namespace

void Fisheye_AccelFreeStaging(TFisheyeAccelPath* a) {
    std::free(a->pOutStaging);
    a->pOutStaging = nullptr;
    a->dwOutStagingSize = 0;
}

bool Fisheye_AccelHasInput(const void* p) { return static_cast<const TFisheyeAccelPath*>(p)->bInReady != 0; }
bool Fisheye_AccelHasOutput(const void* p) { return static_cast<const TFisheyeAccelPath*>(p)->bOutReady != 0; }

int32_t Fisheye_AccelLockIn(void* p, const TFisheyeView*, void** ppBuffer, uint32_t dwMode) {
    void* bits = nullptr;
    INT pitch = 0;
    const int32_t r = lockInput(accel(p), dwMode, &bits, &pitch);
    if (r != 0) return r;
    if (ppBuffer) *ppBuffer = bits;
    return 0;
}

int32_t Fisheye_AccelUnlockIn(void* p) {
    TFisheyeAccelPath* a = accel(p);
    if (!a->pTexSysSurface) return -1;
    D3DV_CHECK(a->pTexSysSurface->UnlockRect());
    if ((a->dwLockMode & (fblmWriteOnly | fblmDiscard)) && a->pTexture) {
        IDirect3DSurface9* pTextureSurface = nullptr;
        D3DV_CHECK(a->pTexture->GetSurfaceLevel(0, &pTextureSurface));
        const HRESULT hr = a->pD3DDevice->StretchRect(a->pTexSysSurface, nullptr, pTextureSurface,
                                                      nullptr, D3DTEXF_LINEAR);
        pTextureSurface->Release();
        if (FAILED(hr)) {
            VCA_TRACE_ERROR("pD3DDevice->StretchRect", hr);
            return hr;
        }
    }
    return 0;
}

int32_t Fisheye_AccelLockOut(void* p, const TFisheyeView* L, void** ppBuffer, uint32_t dwMode) {
    void* bits = nullptr;
    uint32_t stride = 0;
    const int32_t r = lockOutput(accel(p), L->tOutFormat, dwMode, &bits, &stride);
    if (r != 0) return r;
    if (ppBuffer) *ppBuffer = bits;
    return 0;
}

int32_t Fisheye_AccelUnlockOut(void* p, const TFisheyeView* L) {
    TFisheyeAccelPath* a = accel(p);
    if (!a->pBackBuffer) return 0;
    if (a->dwOutStagingMode == 2 && a->pOutStaging && a->pOutStagingBack) {
        D3DSURFACE_DESC sd;
        a->pBackBuffer->GetDesc(&sd);
        TVImage view = L->tOutFormat;
        view.dwWidth = std::min<uint32_t>(view.dwWidth, sd.Width);
        view.dwHeight = std::min<uint32_t>(view.dwHeight, sd.Height);
        Fisheye_StudioToRgb32(static_cast<const uint8_t*>(a->pOutStaging), a->dwOutStagingPitch,
                              static_cast<uint8_t*>(a->pOutStagingBack),
                              static_cast<int32_t>(a->dwOutStagingBackPitch), view);
    }
    a->dwOutStagingMode = 0;
    a->pOutStagingBack = nullptr;
    unlockBackBuffer(a);
    return 0;
}

int32_t Fisheye_AccelSetInFormat(void* p, TFisheyeView* L, const TVImage* pReq, TVImage* pBack) {
    TFisheyeAccelPath* a = accel(p);
    if (!a->pD3DDevice || !pReq) return -1;
    const D3DCAPS9& caps = Fisheye_AccelCaps();
    const uint32_t dwTargetWidth = std::min<uint32_t>(pReq->dwWidth, caps.MaxTextureWidth);
    const uint32_t dwTargetHeight = std::min<uint32_t>(pReq->dwHeight, caps.MaxTextureHeight);
    const D3DFORMAT fmtSurface = surfaceFormat(pReq->pfPixelFormat);
    if (fmtSurface == D3DFMT_UNKNOWN) {
        vca_trace("%s", "Unsupported format!\r\n");
        return -1;
    }
    D3DSURFACE_DESC d3dsd;
    if (a->pTexSysSurface) {
        D3DV_CHECK(a->pTexSysSurface->GetDesc(&d3dsd));
        if (d3dsd.Width != dwTargetWidth || d3dsd.Height != dwTargetHeight || d3dsd.Format != fmtSurface) {
            a->pTexSysSurface->Release();
            a->pTexSysSurface = nullptr;
        }
    }
    if (a->pTexture) {
        D3DV_CHECK(a->pTexture->GetLevelDesc(0, &d3dsd));
        if (d3dsd.Width != dwTargetWidth || d3dsd.Height != dwTargetHeight) {
            a->pTexture->Release();
            a->pTexture = nullptr;
        }
    }
    if (!a->pTexSysSurface)
        D3DV_CHECK(a->pD3DDevice->CreateOffscreenPlainSurface(dwTargetWidth, dwTargetHeight, fmtSurface,
                                                              D3DPOOL_DEFAULT, &a->pTexSysSurface, nullptr));
    if (!a->pTexture)
        D3DV_CHECK(D3DXCreateTexture(a->pD3DDevice, dwTargetWidth, dwTargetHeight, 1, D3DUSAGE_RENDERTARGET,
                                     D3DFMT_X8R8G8B8, D3DPOOL_DEFAULT, &a->pTexture));
    // The request as the surface holds it: clamped to the texture limits, the pitch of the
    // surface; the caller's record receives the surface's address.
    TVImage d = *pReq;
    d.dwWidth = dwTargetWidth;
    d.dwHeight = dwTargetHeight;
    void* pBits = nullptr;
    INT pitch = 0;
    const int32_t r = lockInput(a, fblmReadOnly, &pBits, &pitch);
    if (r != 0) return r;
    strideFromPitch(d, pitch);
    *pBack = d;
    pBack->pBuffer = pBits;
    d.pBuffer = nullptr;
    L->tInFormat = d;
    return Fisheye_AccelUnlockIn(a);
}

int32_t Fisheye_AccelSetOutFormat(void* p, TFisheyeView* L, const TVImage* pReq, TVImage* pBack) {
    TFisheyeAccelPath* a = accel(p);
    if (!pReq) return -1;
    // The output takes the input's pixel format, as on the software path.
    TVImage d = *pReq;
    if (L->tInFormat.pfPixelFormat != 0 &&
        Fisheye_Describe(&d, L->tInFormat.pfPixelFormat, pReq->dwWidth, pReq->dwHeight, pReq->dwStride) != 0)
        return -1;
    if (a->d3dpp.BackBufferWidth != d.dwWidth || a->d3dpp.BackBufferHeight != d.dwHeight) {
        a->d3dpp.BackBufferWidth = d.dwWidth;
        a->d3dpp.BackBufferHeight = d.dwHeight;
        a->bResetDevice = 1;
        const int32_t r = Fisheye_AccelEnable(a, L);
        if (r != 0) return r;
    }
    void* pBits = nullptr;
    uint32_t stride = 0;
    const int32_t r = lockOutput(a, d, fblmReadOnly, &pBits, &stride);
    if (r != 0) return r;
    d.dwStride = stride;
    *pBack = d;
    pBack->pBuffer = pBits;
    d.pBuffer = nullptr;
    L->tOutFormat = d;
    Fisheye_AccelUnlockOut(a, L);
    return 0;
}

int32_t Fisheye_AccelRender(void* p, const TFisheyeView* S) {
    TFisheyeAccelPath* a = accel(p);
    IDirect3DDevice9* dev = a->pD3DDevice;
    if (!dev) return -1;
    D3DV_CHECK(dev->Clear(0, nullptr, D3DCLEAR_TARGET | D3DCLEAR_ZBUFFER, 0xFF000000, 1.0f, 0));
    D3DV_CHECK(dev->BeginScene());
    const HRESULT hr = a->bStereo ? stereoPasses(a, S) : monoPass(a);
    // The scene is closed even after a failed draw, so the next frame can begin one.
    const HRESULT hrEnd = dev->EndScene();
    if (FAILED(hr)) return hr;
    if (FAILED(hrEnd)) {
        VCA_TRACE_ERROR("pD3DDevice->EndScene()", hrEnd);
        return hrEnd;
    }
    return 0;
}

int32_t Fisheye_AccelPresent(void* p, const TFisheyeView*, uintptr_t hWnd, const TFisheyeRect* pRect) {
    IDirect3DDevice9* dev = accel(p)->pD3DDevice;
    if (!dev) return -1;
    RECT rc;
    const RECT* pDest = nullptr;
    if (pRect) {
        rc = RECT{pRect->left, pRect->top, pRect->right, pRect->bottom};
        pDest = &rc;
    }
    const HRESULT hr = dev->Present(nullptr, pDest, static_cast<HWND>(hWnd), nullptr);
    if (FAILED(hr)) VCA_TRACE_ERROR("pD3DDevice->Present", hr);
    return hr;
}
