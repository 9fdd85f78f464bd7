/*
 * fisheye_accel_state.h - the accelerated path's own state and the calls its files share.
 *
 * Principle of operation:
 *   1. One TFisheyeAccelPath per handle, made with the handle and reached by the core only
 *      as an opaque pointer. It alone owns the Direct3D object, the device and every
 *      resource made on it; fisheye_accel_device.cpp frees them in one place.
 *   2. The files split by concern: fisheye_accel_mesh.cpp (the mesh, plain arithmetic),
 *      fisheye_accel_device.cpp (device life, capabilities, mesh buffers, transforms, the
 *      operation table), fisheye_accel_frame.cpp (frame input and output, drawing, stereo,
 *      presentation).
 */
#ifndef VCA_FISHEYE_ACCEL_STATE_H
#define VCA_FISHEYE_ACCEL_STATE_H

#include <d3dx9.h>

#include <cstdint>

#include "fisheye.h"
#include "fisheye_view.h"
#include "vca_trace.h"

struct TFisheyeAccelPath {
    // Device.
    D3DPRESENT_PARAMETERS d3dpp;
    IDirect3D9* pD3D;
    IDirect3DDevice9* pD3DDevice;
    uint32_t dwAdapter;
    uint32_t dwBehaviorFlags;
    uint32_t dwMaxAnisotropy;
    uint32_t bResetDevice;  // the next enable resets the device and rebuilds what is below

    // Mesh buffers.
    IDirect3DVertexBuffer9* pVB;
    IDirect3DIndexBuffer9* pIB;
    int32_t iVertexCount;
    int32_t iIndexCount;

    // Frames: the input in the caller's format, its 32-bit copy that the mesh samples, the
    // back buffer while the output is locked.
    IDirect3DSurface9* pTexSysSurface;
    IDirect3DTexture9* pTexture;
    IDirect3DSurface9* pBackBuffer;
    uint32_t dwLockMode;
    uint32_t bInReady;   // an input frame was described (and locked) on this path
    uint32_t bOutReady;  // an output was described (and locked) on this path

    // Output lock of a 4:2:2 or 24-bit output: the back buffer (32-bit RGB) is handed out
    // through this staging buffer in the output's own layout.
    void* pOutStaging;
    uint32_t dwOutStagingSize;   // bytes allocated
    uint32_t dwOutStagingMode;   // 0 none, 1 read-only lock, 2 convert back on unlock
    uint32_t dwOutStagingPitch;  // bytes per staging row
    uint32_t dwOutStagingBackPitch;
    void* pOutStagingBack;       // the locked back-buffer bits while a lock is open

    // Stereo.
    uint32_t bStereo;
    uint32_t dwStereoSeparation;
    uint32_t dwStereoMethod;
    float fEyeOffset;
};

// Checked call: a failed result is traced with the call's text and returned.
#define D3DV_CHECK(call)                 \
    do {                                 \
        const HRESULT hr_ = (call);      \
        if (FAILED(hr_)) {               \
            VCA_TRACE_ERROR(#call, hr_); \
            return hr_;                  \
        }                                \
    } while (0)

// ---- fisheye_accel_device.cpp ----------------------------------------------------------

// The capabilities read once per process (valid after the first enable or query).
const D3DCAPS9& Fisheye_AccelCaps();
// Creates the object and the device when missing; resets the device and rebuilds every
// resource when a rebuild is pending, keeping the uploaded input picture.
int32_t Fisheye_AccelEnable(TFisheyeAccelPath* a, const TFisheyeView* L);
// The view matrix, from an eye moved sideways by fEyeX looking at 2f (stereo), or from the
// origin along z (bStereo false).
int32_t Fisheye_AccelUpdateViewMatrix(TFisheyeAccelPath* a, const TFisheyeView* L, bool bStereo, float fEyeX);
// Half the eye distance in mesh units for focal length fFocal.
float Fisheye_AccelEyeOffset(const TFisheyeAccelPath* a, float fFocal);
// Releases the input surface and texture.
void Fisheye_AccelReleaseInput(TFisheyeAccelPath* a);

// ---- fisheye_accel_frame.cpp -----------------------------------------------------------

int32_t Fisheye_AccelSetInFormat(void* p, TFisheyeView* L, const TVImage* pReq, TVImage* pBack);
int32_t Fisheye_AccelSetOutFormat(void* p, TFisheyeView* L, const TVImage* pReq, TVImage* pBack);
bool Fisheye_AccelHasInput(const void* p);
bool Fisheye_AccelHasOutput(const void* p);
int32_t Fisheye_AccelRender(void* p, const TFisheyeView* S);
int32_t Fisheye_AccelLockIn(void* p, const TFisheyeView* L, void** ppBuffer, uint32_t dwMode);
int32_t Fisheye_AccelUnlockIn(void* p);
int32_t Fisheye_AccelLockOut(void* p, const TFisheyeView* L, void** ppBuffer, uint32_t dwMode);
int32_t Fisheye_AccelUnlockOut(void* p, const TFisheyeView* L);
int32_t Fisheye_AccelPresent(void* p, const TFisheyeView* L, uintptr_t hWnd, const TFisheyeRect* pRect);
// Frees the output staging buffer.
void Fisheye_AccelFreeStaging(TFisheyeAccelPath* a);

#endif
