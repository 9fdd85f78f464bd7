/*
 * fisheye_d3d_state.h - the accelerated path's per-handle state inside TFisheyeInfo.
 *
 * The engine core only stores this block (zero-filled with the handle, copied with the
 * record) and hands it to the accelerated path through the hooks of fisheye_d3dv.h. The
 * interface types are opaque here; the accelerated path includes the real declarations.
 * Pointers are held in the live record and the snapshot alike; whoever frees one clears
 * it in both.
 */
#ifndef VCA_FISHEYE_D3D_STATE_H
#define VCA_FISHEYE_D3D_STATE_H

#include <cstdint>

struct IDirect3D9;
struct IDirect3DDevice9;
struct IDirect3DVertexBuffer9;
struct IDirect3DIndexBuffer9;
struct IDirect3DTexture9;
struct IDirect3DSurface9;

// Present parameters, member for member as the device creation and reset take them.
struct TFisheyeD3DPresentParams {
    uint32_t BackBufferWidth;
    uint32_t BackBufferHeight;
    uint32_t BackBufferFormat;
    uint32_t BackBufferCount;
    uint32_t MultiSampleType;
    uint32_t MultiSampleQuality;
    uint32_t SwapEffect;
    uintptr_t hDeviceWindow;
    int32_t Windowed;
    int32_t EnableAutoDepthStencil;
    uint32_t AutoDepthStencilFormat;
    uint32_t Flags;
    uint32_t FullScreen_RefreshRateInHz;
    uint32_t PresentationInterval;
};

struct TFisheyeD3DState {
    TFisheyeD3DPresentParams d3dpp;
    IDirect3DDevice9* pD3DDevice;
    IDirect3DVertexBuffer9* pVB;
    IDirect3DTexture9* pTexture;
    IDirect3DTexture9* pRenderTexture;
    IDirect3DTexture9* pTextureChain[1];
    IDirect3DIndexBuffer9* pIB;
    IDirect3DSurface9* pBackBuffer;
    uint32_t dwAdapter;
    uint32_t bResetDevice;
    int32_t iVertexCount;
    int32_t iIndexCount;
    uint32_t dwLockMode;
    IDirect3D9* pD3D;
    uintptr_t hFocusWindow;
    uint32_t dwMaxAnisotropy;
    uint32_t dwBehaviorFlags;
    uint32_t bStereo;
    uint32_t dwStereoSeparation;
    float fEyeOffset;
    uint32_t dwStereoMethod;
    IDirect3DSurface9* pTexSysSurface;

    // Output lock of a 4:2:2 or 24-bit output: the back buffer (32-bit RGB) is handed out
    // through this staging buffer in the output's own layout.
    void* pOutStaging;
    uint32_t dwOutStagingSize;   // bytes allocated
    uint32_t dwOutStagingMode;   // 0 none, 1 read-only lock, 2 convert back on unlock
    uint32_t dwOutStagingPitch;  // bytes per staging row
    uint32_t dwOutStagingBackPitch;
    void* pOutStagingBack;       // the locked back-buffer bits while a lock is open
};

#endif
