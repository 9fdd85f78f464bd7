/*
 * fisheye_accel_device.cpp - the accelerated path's device: its life, the capabilities,
 * the mesh buffers, the transforms and the operation table.
 *
 * Principle of operation:
 *  1. The Direct3D object and the device are created on the first enable (or the object on
 *     the first capability query); the capabilities are read once per process and give
 *     the behaviour flags, the anisotropy and the mesh limits.
 *  2. Whenever a rebuild is pending (a new state, released frames, a new back-buffer size,
 *     adapter or interval), the enable resets the device and rebuilds every resource: the
 *     render and sampler states, the mesh buffers, the transforms, and the input surface
 *     and texture with the uploaded picture kept across the reset.
 *  3. The mesh (fisheye_accel_mesh.cpp) changes only with the circle and the input size;
 *     pan, tilt, rotate and zoom are the world matrix, upside-down the view matrix's up
 *     vector, the output's aspect the projection.
 *  4. This state owns the object, the device and every resource made on it: frames are
 *     freed by the release of the frames, the rest with the state.
 *
 * There is no focus window: the device renders offscreen into its back buffer, which the
 * presentation copies into the caller's window.
 */
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "fisheye_accel.h"
#include "fisheye_accel_state.h"
#include "fisheye_path.h"

namespace {

// Result of enabling when no Direct3D object can be created (E_FAIL).
constexpr int32_t kD3DUnavailable = static_cast<int32_t>(0x80004005u);
constexpr float kDegToRad = 0.017453292f;

// The option changes each part of the device state follows.
constexpr uint32_t kMeshMask = fofInFormat | fofCenter | fofRadius | fofAutoCalibrate;
constexpr uint32_t kWorldMask = fofOffset | fofTilt | fofPan | fofRotate | fofZoom;
constexpr uint32_t kViewMatrixMask = fofUpsideDown;
constexpr uint32_t kSamplerMask = fofInterpolation;
constexpr uint32_t kProjectionMask = fofOutFormat;
// The device setting the stored eye distance follows (a frame recomputes it from its own
// focal length).
constexpr uint32_t kEyeMask = fdofStereoSeparation;

D3DCAPS9 g_D3D9Caps{};
// Set (release) once g_D3D9Caps holds the queried capabilities; they never change after.
std::atomic<bool> g_bCapsQueried{false};
std::mutex g_capsMutex;  // one query at a time when several handles start together

bool capsQueried() { return g_bCapsQueried.load(std::memory_order_acquire); }

// Queries the adapter's capabilities once per process.
HRESULT queryCapsOnce(IDirect3D9* pD3D, UINT dwAdapter) {
    std::lock_guard<std::mutex> lock(g_capsMutex);
    if (capsQueried()) return D3D_OK;
    D3DCAPS9 caps;
    const HRESULT hr = pD3D->GetDeviceCaps(dwAdapter, D3DDEVTYPE_HAL, &caps);
    if (FAILED(hr)) return hr;
    g_D3D9Caps = caps;
    g_bCapsQueried.store(true, std::memory_order_release);
    return D3D_OK;
}

TFisheyeAccelPath* accel(void* p) { return static_cast<TFisheyeAccelPath*>(p); }

template <class T>
void release(T*& p) {
    if (p) p->Release();
    p = nullptr;
}

void setPresentDefaults(D3DPRESENT_PARAMETERS& pp) {
    pp = D3DPRESENT_PARAMETERS{};
    pp.BackBufferWidth = 640;
    pp.BackBufferHeight = 480;
    pp.BackBufferFormat = D3DFMT_UNKNOWN;  // the display format
    pp.BackBufferCount = 1;
    pp.SwapEffect = D3DSWAPEFFECT_DISCARD;
    pp.hDeviceWindow = 0;
    pp.Windowed = 1;
    pp.EnableAutoDepthStencil = 1;
    pp.AutoDepthStencilFormat = D3DFMT_D16;
    pp.Flags = D3DPRESENTFLAG_LOCKABLE_BACKBUFFER;
    pp.PresentationInterval = 0;
}

// Behaviour flags, anisotropy and mesh limits from the capabilities.
void deriveFromCaps(TFisheyeAccelPath* a) {
    a->dwBehaviorFlags = D3DCREATE_MULTITHREADED | (g_D3D9Caps.VertexProcessingCaps != 0
                                                        ? D3DCREATE_MIXED_VERTEXPROCESSING
                                                        : D3DCREATE_SOFTWARE_VERTEXPROCESSING);
    a->dwMaxAnisotropy = g_D3D9Caps.MaxAnisotropy;
    const uint32_t rings = g_D3D9Caps.MaxVertexIndex <= 0xFFFF ? 64 : 192;
    const TFisheyeMeshLimits l{rings, rings, 10, ((g_D3D9Caps.MaxVertexIndex / 2) / 6) * 6};
    Fisheye_D3DSetMeshLimits(&l);
}

// Creates the Direct3D object and reads the capabilities when missing.
HRESULT ensureObject(TFisheyeAccelPath* a) {
    if (!a->pD3D) {
        a->pD3D = Direct3DCreate9(D3D_SDK_VERSION);
        if (!a->pD3D) {
            VCA_TRACE_ERROR("Direct3DCreate9(D3D_SDK_VERSION)", kD3DUnavailable);
            return kD3DUnavailable;
        }
    }
    D3DV_CHECK(queryCapsOnce(a->pD3D, a->dwAdapter));
    return D3D_OK;
}

// ---- mesh buffers ----------------------------------------------------------------------

int32_t updateIndexBuffer(TFisheyeAccelPath* a, const TFisheyeView* L) {
    if (!a->pIB) return -1;
    void* pw = nullptr;
    D3DV_CHECK(a->pIB->Lock(0, 0, &pw, D3DLOCK_DISCARD));
    std::memset(pw, 0, static_cast<size_t>(a->iIndexCount) * 2);
    // Never write past the buffer: only a mesh that fits is written.
    if (Fisheye_D3DGenerateIndices(L, nullptr) <= a->iIndexCount)
        Fisheye_D3DGenerateIndices(L, static_cast<uint16_t*>(pw));
    D3DV_CHECK(a->pIB->Unlock());
    D3DV_CHECK(a->pD3DDevice->SetIndices(a->pIB));
    return 0;
}

int32_t updateVertexBuffer(TFisheyeAccelPath* a, const TFisheyeView* L) {
    if (!a->pVB) return -1;
    void* pv = nullptr;
    D3DV_CHECK(a->pVB->Lock(0, 0, &pv, D3DLOCK_DISCARD));
    std::memset(pv, 0, static_cast<size_t>(a->iVertexCount) * sizeof(TCustomVertex));
    if (Fisheye_D3DWalkMesh(L, nullptr, nullptr) <= a->iVertexCount)
        Fisheye_D3DGenerateVertices(L, static_cast<TCustomVertex*>(pv));
    D3DV_CHECK(a->pVB->Unlock());
    D3DV_CHECK(a->pD3DDevice->SetStreamSource(0, a->pVB, 0, sizeof(TCustomVertex)));
    D3DV_CHECK(a->pD3DDevice->SetFVF(D3DFVF_XYZ | D3DFVF_TEX1));
    return 0;
}

// Grows the buffers to the mesh of L and writes it.
int32_t updateMesh(TFisheyeAccelPath* a, const TFisheyeView* L) {
    if (!a->pD3DDevice) return -1;
    const int32_t V = Fisheye_D3DWalkMesh(L, nullptr, nullptr);
    const int32_t I = Fisheye_D3DGenerateIndices(L, nullptr);
    if (a->iVertexCount < V || !a->pVB) {
        a->iVertexCount = V;
        release(a->pVB);
        D3DV_CHECK(a->pD3DDevice->CreateVertexBuffer(static_cast<UINT>(V) * sizeof(TCustomVertex),
                                                     D3DUSAGE_WRITEONLY, D3DFVF_XYZ | D3DFVF_TEX1,
                                                     D3DPOOL_DEFAULT, &a->pVB, nullptr));
    }
    if (a->iIndexCount < I || !a->pIB) {
        a->iIndexCount = I;
        release(a->pIB);
        D3DV_CHECK(a->pD3DDevice->CreateIndexBuffer(static_cast<UINT>(std::max(I, 3)) * 2,
                                                    D3DUSAGE_WRITEONLY, D3DFMT_INDEX16,
                                                    D3DPOOL_DEFAULT, &a->pIB, nullptr));
    }
    const int32_t r = updateIndexBuffer(a, L);
    if (r != 0) return r;
    return updateVertexBuffer(a, L);
}

// ---- transforms and sampling -----------------------------------------------------------

int32_t updateWorldMatrix(TFisheyeAccelPath* a, const TFisheyeView* L) {
    if (!a->pD3DDevice) return -1;
    D3DXMATRIX rx, ry, rz, s, world;
    D3DXMatrixRotationX(&rx, static_cast<float>(L->iTilt) * kDegToRad);
    D3DXMatrixRotationY(&ry, static_cast<float>(-L->iPan) * kDegToRad);
    D3DXMatrixRotationZ(&rz, static_cast<float>(L->iRotate) * kDegToRad);
    const float zoom = static_cast<float>(L->dwZoom) * 0.01f;
    D3DXMatrixScaling(&s, zoom, zoom, 1.0f);
    D3DXMatrixMultiply(&world, &rz, &ry);
    D3DXMatrixMultiply(&world, &world, &rx);
    D3DXMatrixMultiply(&world, &world, &s);
    D3DV_CHECK(a->pD3DDevice->SetTransform(D3DTS_WORLD, &world));
    return 0;
}

int32_t updateProjectionMatrix(TFisheyeAccelPath* a, const TFisheyeView* L) {
    if (!a->pD3DDevice) return -1;
    const float w = static_cast<float>(std::max<uint32_t>(L->tOutFormat.dwWidth, 1));
    const float h = static_cast<float>(std::max<uint32_t>(L->tOutFormat.dwHeight, 1));
    D3DXMATRIX proj;
    D3DXMatrixPerspectiveFovLH(&proj, 1.5707964f, w / h, 0.001f, 1000000.0f);
    D3DV_CHECK(a->pD3DDevice->SetTransform(D3DTS_PROJECTION, &proj));
    return 0;
}

int32_t updateInterpolationMethod(TFisheyeAccelPath* a, const TFisheyeView* L) {
    IDirect3DDevice9* dev = a->pD3DDevice;
    if (!dev) return -1;
    switch (L->dwInterpolation) {
        case fimNearest:
            D3DV_CHECK(dev->SetSamplerState(0, D3DSAMP_MAGFILTER, D3DTEXF_POINT));
            D3DV_CHECK(dev->SetSamplerState(0, D3DSAMP_MINFILTER, D3DTEXF_POINT));
            break;
        case fimBilinear:
            D3DV_CHECK(dev->SetSamplerState(0, D3DSAMP_MAGFILTER, D3DTEXF_LINEAR));
            D3DV_CHECK(dev->SetSamplerState(0, D3DSAMP_MINFILTER, D3DTEXF_LINEAR));
            break;
        case fimBicubic:
            D3DV_CHECK(dev->SetSamplerState(0, D3DSAMP_MAXANISOTROPY, a->dwMaxAnisotropy));
            D3DV_CHECK(dev->SetSamplerState(0, D3DSAMP_MAGFILTER, D3DTEXF_ANISOTROPIC));
            D3DV_CHECK(dev->SetSamplerState(0, D3DSAMP_MINFILTER, D3DTEXF_ANISOTROPIC));
            break;
        default:
            break;
    }
    return 0;
}

// Render and sampler states of a freshly reset device.
HRESULT setDeviceStates(IDirect3DDevice9* dev) {
    const struct {
        D3DRENDERSTATETYPE state;
        DWORD value;
        const char* text;
    } states[] = {{D3DRS_CULLMODE, D3DCULL_CW, "SetRenderState(D3DRS_CULLMODE)"},
                  {D3DRS_LIGHTING, 0, "SetRenderState(D3DRS_LIGHTING)"},
                  {D3DRS_ZENABLE, 0, "SetRenderState(D3DRS_ZENABLE)"},
                  {D3DRS_SRCBLEND, D3DBLEND_ONE, "SetRenderState(D3DRS_SRCBLEND)"},
                  {D3DRS_DESTBLEND, D3DBLEND_ONE, "SetRenderState(D3DRS_DESTBLEND)"}};
    for (const auto& s : states) {
        const HRESULT hr = dev->SetRenderState(s.state, s.value);
        if (FAILED(hr)) {
            VCA_TRACE_ERROR(s.text, hr);
            return hr;
        }
    }
    // Where the fisheye circle runs past the picture's edge, the mesh samples outside the
    // texture: black there, as the software path draws it, not the opposite edge of the
    // picture that the default wrapping would repeat.
    for (D3DSAMPLERSTATETYPE addr : {D3DSAMP_ADDRESSU, D3DSAMP_ADDRESSV}) {
        const HRESULT hr = dev->SetSamplerState(0, addr, D3DTADDRESS_BORDER);
        if (FAILED(hr)) {
            VCA_TRACE_ERROR("SetSamplerState(D3DSAMP_ADDRESS)", hr);
            return hr;
        }
    }
    D3DV_CHECK(dev->SetSamplerState(0, D3DSAMP_BORDERCOLOR, 0xFF000000));
    return D3D_OK;
}

// Creates the device when missing (falling back to software vertex processing).
HRESULT ensureDevice(TFisheyeAccelPath* a) {
    if (a->pD3DDevice) return D3D_OK;
    D3DPRESENT_PARAMETERS pp = a->d3dpp;
    HRESULT hr = a->pD3D->CreateDevice(a->dwAdapter, D3DDEVTYPE_HAL, 0, a->dwBehaviorFlags, &pp,
                                       &a->pD3DDevice);
    if (FAILED(hr)) {
        a->dwBehaviorFlags = D3DCREATE_MULTITHREADED | D3DCREATE_SOFTWARE_VERTEXPROCESSING;
        pp = a->d3dpp;
        hr = a->pD3D->CreateDevice(a->dwAdapter, D3DDEVTYPE_HAL, 0, a->dwBehaviorFlags, &pp,
                                   &a->pD3DDevice);
    }
    if (FAILED(hr)) {
        a->pD3DDevice = nullptr;
        VCA_TRACE_ERROR("pD3D->CreateDevice", hr);
    }
    return hr;
}

// ---- the operation table's device entries ----------------------------------------------

void* accelCreate() {
    auto* a = static_cast<TFisheyeAccelPath*>(std::calloc(1, sizeof(TFisheyeAccelPath)));
    if (!a) return nullptr;
    setPresentDefaults(a->d3dpp);
    a->bResetDevice = 1;
    a->dwStereoSeparation = 10;
    a->fEyeOffset = Fisheye_AccelEyeOffset(a, 0.0f);
    return a;
}

int32_t accelReleaseFrames(void* p) {
    TFisheyeAccelPath* a = accel(p);
    Fisheye_AccelReleaseInput(a);
    release(a->pIB);
    a->iIndexCount = 0;
    release(a->pVB);
    a->iVertexCount = 0;
    Fisheye_AccelFreeStaging(a);
    a->bInReady = a->bOutReady = 0;
    a->bResetDevice = 1;  // the next enable rebuilds
    return 0;
}

void accelDestroy(void* p) {
    if (!p) return;
    TFisheyeAccelPath* a = accel(p);
    accelReleaseFrames(a);
    release(a->pBackBuffer);
    release(a->pD3DDevice);
    release(a->pD3D);
    std::free(a);
}

int32_t accelEnable(void* p, const TFisheyeView* L) { return Fisheye_AccelEnable(accel(p), L); }

int32_t accelApplyOptions(void* p, const TFisheyeView* L, uint32_t dwFlags) {
    TFisheyeAccelPath* a = accel(p);
    if (!a->pD3DDevice) return 0;
    // Results are only traced (by the steps): a view change never fails the option call.
    if (dwFlags & kMeshMask) updateMesh(a, L);
    if (dwFlags & kWorldMask) updateWorldMatrix(a, L);
    if (dwFlags & kViewMatrixMask) Fisheye_AccelUpdateViewMatrix(a, L, false, 0.0f);
    if (dwFlags & kSamplerMask) updateInterpolationMethod(a, L);
    if (dwFlags & kProjectionMask) updateProjectionMatrix(a, L);
    return 0;
}

}  // namespace

const D3DCAPS9& Fisheye_AccelCaps() { return g_D3D9Caps; }

float Fisheye_AccelEyeOffset(const TFisheyeAccelPath* a, float fFocal) {
    // The separation in radians times f times 0.1; the default focal length before a view.
    const float f = fFocal != 0.0f ? fFocal : 63.66198f;
    return static_cast<float>(a->dwStereoSeparation) * kDegToRad * f * 0.1f;
}

int32_t Fisheye_AccelUpdateViewMatrix(TFisheyeAccelPath* a, const TFisheyeView* L, bool bStereo, float fEyeX) {
    if (!a->pD3DDevice) return -1;
    const D3DXVECTOR3 eye(bStereo ? fEyeX : 0.0f, 0, 0);
    const D3DXVECTOR3 at(0, 0, bStereo ? 2.0f * L->fFocal : 1.0f);
    const D3DXVECTOR3 up(0, L->bUpsideDown ? -1.0f : 1.0f, 0);
    D3DXMATRIX view;
    D3DXMatrixLookAtLH(&view, &eye, &at, &up);
    D3DV_CHECK(a->pD3DDevice->SetTransform(D3DTS_VIEW, &view));
    return 0;
}

void Fisheye_AccelReleaseInput(TFisheyeAccelPath* a) {
    release(a->pTexture);
    release(a->pTexSysSurface);
}

int32_t Fisheye_AccelEnable(TFisheyeAccelPath* a, const TFisheyeView* L) {
    if (!a->pD3D || !capsQueried() || a->dwBehaviorFlags == 0) {
        const HRESULT hr = ensureObject(a);
        if (FAILED(hr)) return hr;
        deriveFromCaps(a);
    }
    HRESULT hr = ensureDevice(a);
    if (FAILED(hr)) return hr;
    if (!a->bResetDevice) return 0;

    // Keep the input picture across the reset.
    D3DSURFACE_DESC d3dsd{};
    uint8_t* pKept = nullptr;
    INT keptPitch = 0;
    release(a->pTexture);
    if (a->pTexSysSurface) {
        D3DV_CHECK(a->pTexSysSurface->GetDesc(&d3dsd));
        D3DLOCKED_RECT lr;
        D3DV_CHECK(a->pTexSysSurface->LockRect(&lr, nullptr, D3DLOCK_READONLY));
        const uint64_t bytes = static_cast<uint64_t>(lr.Pitch) * d3dsd.Height;
        pKept = bytes <= 0x7fffffffu ? static_cast<uint8_t*>(std::malloc(static_cast<size_t>(bytes))) : nullptr;
        if (!pKept) {
            a->pTexSysSurface->UnlockRect();
            VCA_TRACE_ERROR("malloc(Pitch * Height)", E_OUTOFMEMORY);
            return E_OUTOFMEMORY;
        }
        std::memcpy(pKept, lr.pBits, static_cast<size_t>(bytes));
        keptPitch = lr.Pitch;
        hr = a->pTexSysSurface->UnlockRect();
        if (FAILED(hr)) {
            std::free(pKept);
            VCA_TRACE_ERROR("pTexSysSurface->UnlockRect()", hr);
            return hr;
        }
        release(a->pTexSysSurface);
    }
    release(a->pIB);
    release(a->pVB);

    auto fail = [&](const char* text, HRESULT r) {
        std::free(pKept);
        VCA_TRACE_ERROR(text, r);
        return r;
    };
    D3DPRESENT_PARAMETERS pp = a->d3dpp;
    hr = a->pD3DDevice->Reset(&pp);
    if (FAILED(hr)) return fail("pD3DDevice->Reset(&d3dpp)", hr);
    IDirect3DDevice9* dev = a->pD3DDevice;
    hr = setDeviceStates(dev);
    if (FAILED(hr)) {
        std::free(pKept);
        return hr;
    }
    int32_t r = updateInterpolationMethod(a, L);
    if (r == 0) r = updateMesh(a, L);
    if (r == 0) {
        updateWorldMatrix(a, L);
        Fisheye_AccelUpdateViewMatrix(a, L, false, 0.0f);
        updateProjectionMatrix(a, L);
    }
    if (r != 0) return fail("rebuilding the mesh and the transforms", r);
    if (pKept) {
        hr = D3DXCreateTexture(dev, d3dsd.Width, d3dsd.Height, 1, D3DUSAGE_RENDERTARGET, D3DFMT_X8R8G8B8,
                               D3DPOOL_DEFAULT, &a->pTexture);
        if (FAILED(hr)) return fail("D3DXCreateTexture", hr);
        hr = dev->CreateOffscreenPlainSurface(d3dsd.Width, d3dsd.Height, d3dsd.Format, D3DPOOL_DEFAULT,
                                              &a->pTexSysSurface, nullptr);
        if (FAILED(hr)) {
            a->pTexSysSurface = nullptr;
            return fail("pD3DDevice->CreateOffscreenPlainSurface", hr);
        }
        void* pBits = nullptr;
        r = Fisheye_AccelLockIn(a, L, &pBits, fblmWriteOnly);
        if (r != 0) return fail("Fisheye_D3DLockInBuffer", r);
        // Same size and format as the surface it was read from, hence the same pitch.
        std::memcpy(pBits, pKept, static_cast<size_t>(keptPitch) * d3dsd.Height);
        r = Fisheye_AccelUnlockIn(a);
        std::free(pKept);
        pKept = nullptr;
        if (r != 0) {
            VCA_TRACE_ERROR("Fisheye_D3DUnlockInBuffer", r);
            return r;
        }
    }
    a->bResetDevice = 0;
    return 0;
}

int32_t Fisheye_AccelQueryCaps(void* p, TFisheyeD3DCaps* pCaps) {
    if (!pCaps) return -1;
    pCaps->bDynamicTextures = 0;
    TFisheyeAccelPath* a = accel(p);
    if (!a->pD3D) {
        a->pD3D = Direct3DCreate9(D3D_SDK_VERSION);
        if (!a->pD3D) return 0;
    }
    const HRESULT hr = queryCapsOnce(a->pD3D, a->dwAdapter);
    if (FAILED(hr)) {
        VCA_TRACE_ERROR("pD3D->GetDeviceCaps", hr);
        return hr;
    }
    pCaps->bDynamicTextures = (g_D3D9Caps.Caps2 & D3DCAPS2_DYNAMICTEXTURES) ? 1 : 0;
    pCaps->dwMaxTextureWidth = g_D3D9Caps.MaxTextureWidth;
    pCaps->dwMaxTextureHeight = g_D3D9Caps.MaxTextureHeight;
    return 0;
}

int32_t Fisheye_AccelStoreOptions(void* p, const TFisheyeView* L, const TFisheyeD3DOptions* o) {
    if (!p || !o) return -1;
    TFisheyeAccelPath* a = accel(p);
    if (o->dwFlags & fdofAdapter) {
        if (o->dwAdapter != a->dwAdapter) a->bResetDevice = 1;
        a->dwAdapter = o->dwAdapter;
    }
    if (o->dwFlags & fdofPresentationInterval) {
        if (o->dwPresentationInterval != a->d3dpp.PresentationInterval) a->bResetDevice = 1;
        a->d3dpp.PresentationInterval = o->dwPresentationInterval;
    }
    if (o->dwFlags & fdofStereo) a->bStereo = o->bStereo;
    if (o->dwFlags & fdofStereoMethod) a->dwStereoMethod = o->dwStereoMethod;
    if (o->dwFlags & fdofStereoSeparation) a->dwStereoSeparation = o->dwStereoSeparation;
    if (o->dwFlags & kEyeMask) a->fEyeOffset = Fisheye_AccelEyeOffset(a, L->fFocal);
    if ((o->dwFlags & fdofStereo) && a->pD3DDevice) Fisheye_AccelUpdateViewMatrix(a, L, false, 0.0f);
    return 0;
}

const TFisheyePathOps g_tAccelPathOps = {
    accelCreate,               accelDestroy,              accelEnable,
    accelReleaseFrames,        Fisheye_AccelSetInFormat,  Fisheye_AccelSetOutFormat,
    accelApplyOptions,         Fisheye_AccelHasInput,     Fisheye_AccelHasOutput,
    Fisheye_AccelRender,       Fisheye_AccelLockIn,       Fisheye_AccelUnlockIn,
    Fisheye_AccelLockOut,      Fisheye_AccelUnlockOut,    Fisheye_AccelPresent,
};
