/*
 * fisheye_d3dv_stub.cpp - the accelerated-path hooks on a build without Direct3D.
 *
 * Principle of operation:
 *   1. Creation stores the Direct3D defaults (640x480 back buffer, adapter 0, rebuild
 *      pending, stereo off with separation 10) so the record looks as it does anywhere.
 *   2. Enabling fails with a non-zero code; the engine writes bAcceleration 0 back and
 *      stays on the software path.
 *   3. The capability query reports no support and succeeds; the settings call stores the
 *      masked values and succeeds.
 */
#include "fisheye_d3dv.h"

#include "fisheye_info.h"

namespace {
// Result of enabling when no Direct3D object can be created (E_FAIL).
constexpr int32_t kD3DUnavailable = static_cast<int32_t>(0x80004005u);
}  // namespace

int32_t Fisheye_D3DSetupHandle(TFisheyeInfo* p) {
    TFisheyeD3DState& d = p->tD3D;
    d.d3dpp = TFisheyeD3DPresentParams{};
    d.d3dpp.BackBufferWidth = 640;
    d.d3dpp.BackBufferHeight = 480;
    d.d3dpp.BackBufferCount = 1;
    d.d3dpp.SwapEffect = 1;  // discard
    d.d3dpp.Windowed = 1;
    d.d3dpp.EnableAutoDepthStencil = 1;
    d.d3dpp.AutoDepthStencilFormat = 80;  // 16-bit depth
    d.d3dpp.Flags = 1;                    // lockable back buffer
    d.dwAdapter = 0;
    d.bResetDevice = 1;
    d.bStereo = 0;
    d.dwStereoSeparation = 10;
    d.dwStereoMethod = 0;
    d.fEyeOffset = 0.0f;
    d.hFocusWindow = 0;
    return 0;
}

int32_t Fisheye_D3DEnable(TFisheyeInfo*, uint32_t bEnable) {
    return bEnable ? kD3DUnavailable : 0;
}

void Fisheye_D3DInstall(TFisheyeInfo*) {}

void Fisheye_D3DReleaseDevice(TFisheyeInfo*) {}

int32_t Fisheye_D3DQueryCaps(TFisheyeInfo*, TFisheyeD3DCaps* pCaps) {
    if (pCaps) pCaps->bDynamicTextures = 0;
    return 0;
}

int32_t Fisheye_D3DStoreOptions(TFisheyeInfo* p, const TFisheyeD3DOptions* pOptions) {
    if (!pOptions) return -1;
    TFisheyeD3DState& d = p->tD3D;
    if (pOptions->dwFlags & fdofAdapter) {
        if (pOptions->dwAdapter != d.dwAdapter) d.bResetDevice = 1;
        d.dwAdapter = pOptions->dwAdapter;
    }
    if (pOptions->dwFlags & fdofPresentationInterval) {
        if (pOptions->dwPresentationInterval != d.d3dpp.PresentationInterval) d.bResetDevice = 1;
        d.d3dpp.PresentationInterval = pOptions->dwPresentationInterval;
    }
    if (pOptions->dwFlags & fdofStereo) d.bStereo = pOptions->bStereo;
    if (pOptions->dwFlags & fdofStereoMethod) d.dwStereoMethod = pOptions->dwStereoMethod;
    if (pOptions->dwFlags & fdofStereoSeparation)
        d.dwStereoSeparation = pOptions->dwStereoSeparation;
    return 0;
}
