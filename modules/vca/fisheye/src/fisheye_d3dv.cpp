/*
 * fisheye_d3dv.cpp - the engine's accelerated path: the fisheye frame as a texture on a
 * disc mesh seen through a perspective camera, drawn by the d3d9 layer.
 *
 * Principle of operation:
 *  1. Device. The Direct3D object and the device are created on the first enable (or the
 *     object on the first capability query); the capabilities are read once per process
 *     and give the behaviour flags, the anisotropy and the mesh limits. Whenever the
 *     handle is marked for a rebuild (creation, release of the path, a new back-buffer
 *     size, adapter or interval), the enable resets the device and rebuilds every
 *     resource, keeping the uploaded input picture across the reset.
 *  2. Mesh, once per circle geometry. A walk visits the apex and N rings of segments; for
 *     each vertex a ray of the equidistant fisheye model meets the plane z = f (position)
 *     and the fisheye picture (texture coordinate). An index generator stitches each ring
 *     to the one inside it. Pan, tilt, rotate and zoom are only the world matrix.
 *  3. Per frame. The caller writes the frame into an offscreen surface in its own format;
 *     the unlock stretches it into a 32-bit texture (colour conversion on the GPU); the
 *     render draws the mesh with that texture into the lockable back buffer; the output
 *     lock reads the back buffer back, laid out as the output description says; present
 *     shows it in the caller's window.
 *  4. Stereo. Two passes from eyes moved sideways by the eye offset: the left one keeps
 *     red (plain or weighted), the right one writes only green and blue on top of it.
 *
 * The engine calls these operations with its locks held (Part of the handle's lock
 * protocol): input operations under the input lock, output operations and presentation
 * under the output lock, rendering under both, the enable under all three.
 */
#include "fisheye_d3dv.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "fisheye_info.h"

#if __has_include(<d3dx9.h>)
#define FISHEYE_HAVE_D3D9 1
#include <d3dx9.h>
#endif

#if FISHEYE_HAVE_VIMAGE
#include "vca_trace.h"
#define D3DV_TRACE_TEXT(text) vca_trace("%s", text)
#else
#define VCA_TRACE_ERROR(call_text, result) ((void)(call_text), (void)(result))
#define D3DV_TRACE_TEXT(text) ((void)(text))
#endif

namespace {
// Result of enabling when no Direct3D object can be created (E_FAIL).
constexpr int32_t kD3DUnavailable = static_cast<int32_t>(0x80004005u);
constexpr float kDegToRad = 0.017453292f;

void setPresentDefaults(TFisheyeD3DState& d) {
    d.d3dpp = TFisheyeD3DPresentParams{};
    d.d3dpp.BackBufferWidth = 640;
    d.d3dpp.BackBufferHeight = 480;
    d.d3dpp.BackBufferFormat = 0;  // unknown: the display format
    d.d3dpp.BackBufferCount = 1;
    d.d3dpp.SwapEffect = 1;  // discard
    d.d3dpp.hDeviceWindow = 0;
    d.d3dpp.Windowed = 1;
    d.d3dpp.EnableAutoDepthStencil = 1;
    d.d3dpp.AutoDepthStencilFormat = 80;  // 16-bit depth
    d.d3dpp.Flags = 1;                    // lockable back buffer
    d.d3dpp.PresentationInterval = 0;
}

// Half the eye distance in mesh units: the separation in radians times f times 0.1.
float eyeOffset(const TFisheyeInfo* p) {
    const float f = p->fFocal != 0.0f ? p->fFocal : 63.66198f;
    return static_cast<float>(p->tD3D.dwStereoSeparation) * kDegToRad * f * 0.1f;
}

// The accelerated-path defaults of a new handle: presentation parameters, adapter 0, the
// device to be created, stereo off with separation 10 and method 0.
void setHandleDefaults(TFisheyeInfo* p) {
    TFisheyeD3DState& d = p->tD3D;
    setPresentDefaults(d);
    d.dwAdapter = 0;
    d.bResetDevice = 1;
    d.bStereo = 0;
    d.dwStereoSeparation = 10;
    d.dwStereoMethod = 0;
    d.fEyeOffset = eyeOffset(p);
}
}  // namespace

#if FISHEYE_HAVE_D3D9

// ======================================================================================
// Process-wide state: the capabilities (queried once) and the mesh limits derived from
// them. Queried once under a lock; the limits are atomics, as every handle derives the same values.
// ======================================================================================

namespace {

D3DCAPS9 g_D3D9Caps{};
// Set (release) once g_D3D9Caps holds the queried capabilities; they never change after.
std::atomic<bool> g_bCapsQueried{false};
std::mutex g_capsMutex;  // one query at a time when several handles start together

// Mesh limits; every handle derives the same values, possibly from several threads.
std::atomic<uint32_t> s_dwRingCount{128};
std::atomic<uint32_t> s_dwMaxSegments{128};
std::atomic<uint32_t> s_dwSegmentDivisor{10};
std::atomic<uint32_t> s_dwIndexCap{200000};

// The hidden window that serves as the device's focus window; never shown. Without a
// window system (or without the window layer) there is none: the device renders offscreen.
uintptr_t createFocusWindow() { return 0; }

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

#define D3DV_CHECK(call)                      \
    do {                                      \
        const HRESULT hr_ = (call);           \
        if (FAILED(hr_)) {                    \
            VCA_TRACE_ERROR(#call, hr_);      \
            return hr_;                       \
        }                                     \
    } while (0)

template <class T>
void releaseInBoth(TFisheyeInfo* p, T* TFisheyeD3DState::*member) {
    T*& mine = p->tD3D.*member;
    if (mine) mine->Release();
    mine = nullptr;
    if (p->pSnapshot) p->pSnapshot->tD3D.*member = nullptr;
}

// Releases the texture chain; pTexture and pRenderTexture point into it and are cleared.
void releaseTextureChain(TFisheyeInfo* p) {
    for (TFisheyeInfo* q : {p, p->pSnapshot}) {
        if (!q) continue;
        q->tD3D.pTexture = q->tD3D.pRenderTexture = nullptr;
    }
    for (size_t i = 0; i < std::size(p->tD3D.pTextureChain); ++i) {
        if (p->tD3D.pTextureChain[i]) p->tD3D.pTextureChain[i]->Release();
        p->tD3D.pTextureChain[i] = nullptr;
        if (p->pSnapshot) p->pSnapshot->tD3D.pTextureChain[i] = nullptr;
    }
}

D3DPRESENT_PARAMETERS presentParams(const TFisheyeD3DPresentParams& s) {
    D3DPRESENT_PARAMETERS pp{};
    pp.BackBufferWidth = s.BackBufferWidth;
    pp.BackBufferHeight = s.BackBufferHeight;
    pp.BackBufferFormat = static_cast<D3DFORMAT>(s.BackBufferFormat);
    pp.BackBufferCount = s.BackBufferCount;
    pp.MultiSampleType = static_cast<D3DMULTISAMPLE_TYPE>(s.MultiSampleType);
    pp.MultiSampleQuality = s.MultiSampleQuality;
    pp.SwapEffect = static_cast<D3DSWAPEFFECT>(s.SwapEffect);
    pp.hDeviceWindow = s.hDeviceWindow;
    pp.Windowed = s.Windowed;
    pp.EnableAutoDepthStencil = s.EnableAutoDepthStencil;
    pp.AutoDepthStencilFormat = static_cast<D3DFORMAT>(s.AutoDepthStencilFormat);
    pp.Flags = s.Flags;
    pp.FullScreen_RefreshRateInHz = s.FullScreen_RefreshRateInHz;
    pp.PresentationInterval = s.PresentationInterval;
    return pp;
}

// Behaviour flags, anisotropy and mesh limits from the capabilities.
void deriveFromCaps(TFisheyeD3DState& d) {
    d.dwBehaviorFlags = D3DCREATE_MULTITHREADED | (g_D3D9Caps.VertexProcessingCaps != 0
                                                       ? D3DCREATE_MIXED_VERTEXPROCESSING
                                                       : D3DCREATE_SOFTWARE_VERTEXPROCESSING);
    d.dwMaxAnisotropy = g_D3D9Caps.MaxAnisotropy;
    s_dwRingCount = s_dwMaxSegments = g_D3D9Caps.MaxVertexIndex <= 0xFFFF ? 64 : 192;
    s_dwSegmentDivisor = 10;
    s_dwIndexCap = ((g_D3D9Caps.MaxVertexIndex / 2) / 6) * 6;
}

// Creates the Direct3D object and reads the capabilities when missing.
HRESULT ensureObject(TFisheyeInfo* p) {
    TFisheyeD3DState& d = p->tD3D;
    if (!d.pD3D) {
        d.pD3D = Direct3DCreate9(D3D_SDK_VERSION);
        if (!d.pD3D) {
            VCA_TRACE_ERROR("Direct3DCreate9(D3D_SDK_VERSION)", kD3DUnavailable);
            return kD3DUnavailable;
        }
    }
    D3DV_CHECK(queryCapsOnce(d.pD3D, d.dwAdapter));
    return D3D_OK;
}

// ---- lock modes and strides --------------------------------------------------------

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

// Fills a description of one of the input formats (the layouts of the image module).
void describe(TVImage& img, uint32_t pf, uint32_t w, uint32_t h, uint32_t stride) {
    img.dwWidth = w;
    img.dwHeight = h;
    img.dwStride = stride < w ? w : stride;
    img.pfPixelFormat = pf;
    img.dwComponents = 3;
    switch (pf) {
        case pfYUY2:
            img.dwBitCount = 16;
            img.adwOffset[0] = 0, img.adwOffset[1] = 1, img.adwOffset[2] = 3;
            img.abyStep[0] = 2, img.abyStep[1] = 4, img.abyStep[2] = 4;
            break;
        case pfUYVY:
        case pfUYVYAlt:
            img.dwBitCount = 16;
            img.adwOffset[0] = 1, img.adwOffset[1] = 0, img.adwOffset[2] = 2;
            img.abyStep[0] = 2, img.abyStep[1] = 4, img.abyStep[2] = 4;
            break;
        case pfRGB24:
            img.dwBitCount = 24;
            img.adwOffset[0] = 0, img.adwOffset[1] = 1, img.adwOffset[2] = 2;
            img.abyStep[0] = img.abyStep[1] = img.abyStep[2] = 3;
            break;
        case pfRGB32:
            img.dwBitCount = 32;
            img.adwOffset[0] = 0, img.adwOffset[1] = 1, img.adwOffset[2] = 2;
            img.abyStep[0] = img.abyStep[1] = img.abyStep[2] = 4;
            break;
        default:
            break;  // other codes: width, height, pitch and code only
    }
}

// ---- back buffer <-> output layout ---------------------------------------------------
// The back buffer is 32-bit RGB. An output described as 4:2:2 or 24-bit RGB is handed out
// through a staging buffer in that layout (BT.601 studio swing, the inverse of the
// presentation's 4:2:2 to RGB), so a reader finds what the output description promises.

inline uint8_t clip255(int v) { return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); }

void rgb32ToOutput(const uint8_t* src, INT srcPitch, uint8_t* dst, uint32_t dstPitch,
                   const TVImage& out) {
    const uint32_t w = out.dwWidth, h = out.dwHeight;
    const bool b422 = out.dwBitCount == 16;
    const bool uyvy = out.pfPixelFormat == pfUYVY || out.pfPixelFormat == pfUYVYAlt;
    for (uint32_t y = 0; y < h; ++y) {
        const uint8_t* s = src + static_cast<size_t>(y) * srcPitch;
        uint8_t* d = dst + static_cast<size_t>(y) * dstPitch;
        if (!b422) {
            for (uint32_t x = 0; x < w; ++x) {
                d[3 * x] = s[4 * x];
                d[3 * x + 1] = s[4 * x + 1];
                d[3 * x + 2] = s[4 * x + 2];
            }
            continue;
        }
        for (uint32_t x = 0; x < w; x += 2) {
            const uint8_t* a = s + 4 * x;
            const uint8_t* b = x + 1 < w ? a + 4 : a;
            const int y0 = ((66 * a[2] + 129 * a[1] + 25 * a[0] + 128) >> 8) + 16;
            const int y1 = ((66 * b[2] + 129 * b[1] + 25 * b[0] + 128) >> 8) + 16;
            const int r = a[2] + b[2], g = a[1] + b[1], bl = a[0] + b[0];  // pair sums
            const int u = ((-38 * r - 74 * g + 112 * bl + 256) >> 9) + 128;
            const int v = ((112 * r - 94 * g - 18 * bl + 256) >> 9) + 128;
            uint8_t* q = d + 2 * x;
            if (uyvy) {
                q[0] = clip255(u), q[1] = clip255(y0), q[2] = clip255(v), q[3] = clip255(y1);
            } else {
                q[0] = clip255(y0), q[1] = clip255(u), q[2] = clip255(y1), q[3] = clip255(v);
            }
        }
    }
}

void outputToRgb32(const uint8_t* src, uint32_t srcPitch, uint8_t* dst, INT dstPitch,
                   const TVImage& out) {
    const uint32_t w = out.dwWidth, h = out.dwHeight;
    const bool b422 = out.dwBitCount == 16;
    const bool uyvy = out.pfPixelFormat == pfUYVY || out.pfPixelFormat == pfUYVYAlt;
    for (uint32_t y = 0; y < h; ++y) {
        const uint8_t* s = src + static_cast<size_t>(y) * srcPitch;
        uint8_t* d = dst + static_cast<size_t>(y) * dstPitch;
        for (uint32_t x = 0; x < w; ++x) {
            if (!b422) {
                d[4 * x] = s[3 * x], d[4 * x + 1] = s[3 * x + 1], d[4 * x + 2] = s[3 * x + 2];
                continue;
            }
            const uint8_t* q = s + 4 * (x / 2);
            const int yy = uyvy ? q[1 + 2 * (x & 1)] : q[2 * (x & 1)];
            const int u = (uyvy ? q[0] : q[1]) - 128, v = (uyvy ? q[2] : q[3]) - 128;
            const int c = 76309 * (yy - 16);
            d[4 * x] = clip255((c + 132201 * u + 32768) >> 16);
            d[4 * x + 1] = clip255((c - 25675 * u - 53279 * v + 32768) >> 16);
            d[4 * x + 2] = clip255((c + 104597 * v + 32768) >> 16);
        }
    }
}

void freeStaging(TFisheyeInfo* p) {
    std::free(p->tD3D.pOutStaging);
    p->tD3D.pOutStaging = nullptr;
    p->tD3D.dwOutStagingSize = 0;
    if (p->pSnapshot) {
        p->pSnapshot->tD3D.pOutStaging = nullptr;
        p->pSnapshot->tD3D.dwOutStagingSize = 0;
    }
}

}  // namespace

// ======================================================================================
// Mesh and transforms
// ======================================================================================

namespace {

using TMeshVisit = TFisheyeMeshVisit;
using TMeshVisitor = TFisheyeMeshVisitor;

struct TVertexState {
    TCustomVertex* pOut;
    float cx, cy, W, H, f;
};

void vertexVisitor(const TMeshVisit& v, void* pState) {
    auto* st = static_cast<TVertexState*>(pState);
    const float phi = static_cast<float>(v.iSegment) * 6.2831855f / static_cast<float>(v.iSegmentCount);
    const float s = std::sin(phi), c = std::cos(phi);
    TCustomVertex& o = *st->pOut++;
    o.x = v.fPlaneRadius * s;
    o.y = -(v.fPlaneRadius * c);
    o.z = st->f;
    o.u = (v.fRingRadius * s + st->cx) / st->W;
    o.v = (v.fRingRadius * c + st->cy) / st->H;
}

struct TIndexState {
    uint16_t* pw;  // null: count only
    int32_t nPrev, k, acc, thr, pv, cv;
    int32_t cap;
};

inline void triangle(TIndexState* st, int32_t a, int32_t b, int32_t c) {
    if (!st->pw) return;
    st->pw[st->k] = static_cast<uint16_t>(a);
    st->pw[st->k + 1] = static_cast<uint16_t>(b);
    st->pw[st->k + 2] = static_cast<uint16_t>(c);
}

void indexVisitor(const TMeshVisit& v, void* pState) {
    auto* st = static_cast<TIndexState*>(pState);
    const int32_t i = v.iRing, j = v.iSegment, n = v.iSegmentCount;
    st->acc += st->nPrev;
    if (st->k >= st->cap) return;
    if (i == 0 && j == 0) {
        st->pv = 0, st->nPrev = 1, st->cv = 1;
        return;
    }
    if (j == 0) {
        st->acc = 0, st->cv += 1, st->pv += 1, st->thr = n;
        return;
    }
    if (st->acc < st->thr) {
        triangle(st, st->pv - 1, st->cv - 1, st->cv);
        st->k += 3;
    } else {
        triangle(st, st->pv - 1, st->cv - 1, st->pv);
        st->k += 3;
        triangle(st, st->pv, st->cv - 1, st->cv);
        st->k += 3;
        st->pv += 1;
        st->thr += n;
    }
    if (j == n - 1) {
        if (i > 1) {
            triangle(st, st->pv - 1, st->cv, st->pv - st->nPrev);
            st->k += 3;
        }
        triangle(st, st->pv - st->nPrev, st->cv, st->cv - n + 1);
        st->k += 3;
        st->nPrev = n;
    }
    st->cv += 1;
}

}  // namespace

int32_t Fisheye_D3DWalkMesh(const TFisheyeInfo* p, TFisheyeMeshVisitor visitor, void* pState) {
    const float f = p->fFocal;
    if (visitor) visitor(TMeshVisit{0, 0, 1, 0.0f, 0.0f}, pState);
    int32_t count = 1;
    for (uint32_t i = 1; i <= s_dwRingCount; ++i) {
        const float a = static_cast<float>(i) * 1.5707964f / static_cast<float>(s_dwRingCount);
        const float rho = std::sqrt(static_cast<float>(std::sin(static_cast<double>(a)))) * 0.999f;
        const float rr = static_cast<float>(p->dwRadius) * rho;
        const float h = static_cast<float>(std::tan(static_cast<double>(rho * 1.5707964f))) * f;
        int32_t n = static_cast<int32_t>(h / static_cast<float>(s_dwSegmentDivisor) + 0.5f);
        if (n < 4)
            n = 4;
        else if (n > static_cast<int32_t>(s_dwMaxSegments))
            n = static_cast<int32_t>(s_dwMaxSegments);
        if (visitor)
            for (int32_t j = 0; j < n; ++j)
                visitor(TMeshVisit{static_cast<int32_t>(i), j, n, rr, h}, pState);
        count += n;
    }
    return count;
}

namespace {
int32_t walkMesh(const TFisheyeInfo* p, TMeshVisitor visitor, void* pState) {
    return Fisheye_D3DWalkMesh(p, visitor, pState);
}

int32_t countIndices(const TFisheyeInfo* p) {
    TIndexState st{};
    st.cap = static_cast<int32_t>(std::min<uint32_t>(s_dwIndexCap, 0x7fffffff));
    walkMesh(p, indexVisitor, &st);
    return st.k;
}
}  // namespace

int32_t Fisheye_D3DGenerateIndices(const TFisheyeInfo* p, uint16_t* pwIndices) {
    TIndexState st{};
    st.pw = pwIndices;
    st.cap = static_cast<int32_t>(std::min<uint32_t>(s_dwIndexCap, 0x7fffffff));
    walkMesh(p, indexVisitor, &st);
    return st.k;
}

int32_t Fisheye_D3DGenerateVertices(const TFisheyeInfo* p, TCustomVertex* pVertices) {
    TVertexState st{pVertices, static_cast<float>(p->iCenterX), static_cast<float>(p->iCenterY),
                    static_cast<float>(std::max<uint32_t>(p->tInFormat.dwWidth, 1)),
                    static_cast<float>(std::max<uint32_t>(p->tInFormat.dwHeight, 1)), p->fFocal};
    return walkMesh(p, pVertices ? vertexVisitor : nullptr, &st);
}

void Fisheye_D3DGetMeshLimits(TFisheyeMeshLimits* pLimits) {
    *pLimits = TFisheyeMeshLimits{s_dwRingCount, s_dwMaxSegments, s_dwSegmentDivisor, s_dwIndexCap};
}

void Fisheye_D3DSetMeshLimits(const TFisheyeMeshLimits* pLimits) {
    s_dwRingCount = pLimits->dwRingCount;
    s_dwMaxSegments = pLimits->dwMaxSegments;
    s_dwSegmentDivisor = pLimits->dwSegmentDivisor ? pLimits->dwSegmentDivisor : 10;
    s_dwIndexCap = pLimits->dwIndexCap;
}

int32_t Fisheye_D3DUpdateIndexBuffer(TFisheyeInfo* p) {
    TFisheyeD3DState& d = p->tD3D;
    if (!d.pIB) return -1;
    void* pw = nullptr;
    D3DV_CHECK(d.pIB->Lock(0, 0, &pw, D3DLOCK_DISCARD));
    std::memset(pw, 0, static_cast<size_t>(d.iIndexCount) * 2);
    // Never write past the buffer: only a mesh that fits is written.
    if (countIndices(p) <= d.iIndexCount) Fisheye_D3DGenerateIndices(p, static_cast<uint16_t*>(pw));
    D3DV_CHECK(d.pIB->Unlock());
    D3DV_CHECK(d.pD3DDevice->SetIndices(d.pIB));
    return 0;
}

int32_t Fisheye_D3DUpdateVerticesBuffer(TFisheyeInfo* p) {
    TFisheyeD3DState& d = p->tD3D;
    if (!d.pVB) return -1;
    void* pv = nullptr;
    D3DV_CHECK(d.pVB->Lock(0, 0, &pv, D3DLOCK_DISCARD));
    std::memset(pv, 0, static_cast<size_t>(d.iVertexCount) * sizeof(TCustomVertex));
    if (walkMesh(p, nullptr, nullptr) <= d.iVertexCount)
        Fisheye_D3DGenerateVertices(p, static_cast<TCustomVertex*>(pv));
    D3DV_CHECK(d.pVB->Unlock());
    D3DV_CHECK(d.pD3DDevice->SetStreamSource(0, d.pVB, 0, sizeof(TCustomVertex)));
    D3DV_CHECK(d.pD3DDevice->SetFVF(D3DFVF_XYZ | D3DFVF_TEX1));
    return 0;
}

int32_t Fisheye_D3DUpdateVertices(TFisheyeInfo* p) {
    TFisheyeD3DState& d = p->tD3D;
    if (!d.pD3DDevice) return -1;
    const int32_t V = walkMesh(p, nullptr, nullptr);
    const int32_t I = countIndices(p);
    if (d.iVertexCount < V || !d.pVB) {
        d.iVertexCount = V;
        releaseInBoth(p, &TFisheyeD3DState::pVB);
        D3DV_CHECK(d.pD3DDevice->CreateVertexBuffer(static_cast<UINT>(V) * sizeof(TCustomVertex),
                                                    D3DUSAGE_WRITEONLY, D3DFVF_XYZ | D3DFVF_TEX1,
                                                    D3DPOOL_DEFAULT, &d.pVB, nullptr));
    }
    if (d.iIndexCount < I || !d.pIB) {
        d.iIndexCount = I;
        releaseInBoth(p, &TFisheyeD3DState::pIB);
        D3DV_CHECK(d.pD3DDevice->CreateIndexBuffer(static_cast<UINT>(std::max(I, 3)) * 2,
                                                   D3DUSAGE_WRITEONLY, D3DFMT_INDEX16,
                                                   D3DPOOL_DEFAULT, &d.pIB, nullptr));
    }
    int32_t r = Fisheye_D3DUpdateIndexBuffer(p);
    if (r != 0) return r;
    return Fisheye_D3DUpdateVerticesBuffer(p);
}

int32_t Fisheye_D3DUpdateWorldMatrix(TFisheyeInfo* p) {
    if (!p->tD3D.pD3DDevice) return -1;
    D3DXMATRIX rx, ry, rz, s, world;
    D3DXMatrixRotationX(&rx, static_cast<float>(p->iTilt) * kDegToRad);
    D3DXMatrixRotationY(&ry, static_cast<float>(-p->iPan) * kDegToRad);
    D3DXMatrixRotationZ(&rz, static_cast<float>(p->iRotate) * kDegToRad);
    const float zoom = static_cast<float>(p->dwZoom) * 0.01f;
    D3DXMatrixScaling(&s, zoom, zoom, 1.0f);
    D3DXMatrixMultiply(&world, &rz, &ry);
    D3DXMatrixMultiply(&world, &world, &rx);
    D3DXMatrixMultiply(&world, &world, &s);
    D3DV_CHECK(p->tD3D.pD3DDevice->SetTransform(D3DTS_WORLD, &world));
    return 0;
}

int32_t Fisheye_D3DUpdateViewMatrix(TFisheyeInfo* p) {
    if (!p->tD3D.pD3DDevice) return -1;
    D3DXVECTOR3 eye(0, 0, 0), at(0, 0, 1), up(0, p->bUpsideDown ? -1.0f : 1.0f, 0);
    D3DXMATRIX view;
    D3DXMatrixLookAtLH(&view, &eye, &at, &up);
    D3DV_CHECK(p->tD3D.pD3DDevice->SetTransform(D3DTS_VIEW, &view));
    return 0;
}

int32_t Fisheye_D3DUpdateStereoViewMatrix(TFisheyeInfo* p, float fEyeX) {
    if (!p->tD3D.pD3DDevice) return -1;
    D3DXVECTOR3 eye(fEyeX, 0, 0), at(0, 0, 2.0f * p->fFocal), up(0, p->bUpsideDown ? -1.0f : 1.0f, 0);
    D3DXMATRIX view;
    D3DXMatrixLookAtLH(&view, &eye, &at, &up);
    D3DV_CHECK(p->tD3D.pD3DDevice->SetTransform(D3DTS_VIEW, &view));
    return 0;
}

int32_t Fisheye_D3DUpdateProjectionMatrix(TFisheyeInfo* p) {
    if (!p->tD3D.pD3DDevice) return -1;
    const float w = static_cast<float>(std::max<uint32_t>(p->tOutFormat.dwWidth, 1));
    const float h = static_cast<float>(std::max<uint32_t>(p->tOutFormat.dwHeight, 1));
    D3DXMATRIX proj;
    D3DXMatrixPerspectiveFovLH(&proj, 1.5707964f, w / h, 0.001f, 1000000.0f);
    D3DV_CHECK(p->tD3D.pD3DDevice->SetTransform(D3DTS_PROJECTION, &proj));
    return 0;
}

int32_t Fisheye_D3DUpdateTransformMatrices(TFisheyeInfo* p) {
    Fisheye_D3DUpdateWorldMatrix(p);
    Fisheye_D3DUpdateViewMatrix(p);
    Fisheye_D3DUpdateProjectionMatrix(p);
    return 0;
}

int32_t Fisheye_D3DUpdateInterpolationMethod(TFisheyeInfo* p) {
    IDirect3DDevice9* dev = p->tD3D.pD3DDevice;
    if (!dev) return -1;
    switch (p->dwInterpolation) {
        case fimNearest:
            D3DV_CHECK(dev->SetSamplerState(0, D3DSAMP_MAGFILTER, D3DTEXF_POINT));
            D3DV_CHECK(dev->SetSamplerState(0, D3DSAMP_MINFILTER, D3DTEXF_POINT));
            break;
        case fimBilinear:
            D3DV_CHECK(dev->SetSamplerState(0, D3DSAMP_MAGFILTER, D3DTEXF_LINEAR));
            D3DV_CHECK(dev->SetSamplerState(0, D3DSAMP_MINFILTER, D3DTEXF_LINEAR));
            break;
        case fimBicubic:
            D3DV_CHECK(dev->SetSamplerState(0, D3DSAMP_MAXANISOTROPY, p->tD3D.dwMaxAnisotropy));
            D3DV_CHECK(dev->SetSamplerState(0, D3DSAMP_MAGFILTER, D3DTEXF_ANISOTROPIC));
            D3DV_CHECK(dev->SetSamplerState(0, D3DSAMP_MINFILTER, D3DTEXF_ANISOTROPIC));
            break;
        default:
            break;
    }
    return 0;
}

int32_t Fisheye_D3DApplyOptions(TFisheyeInfo* L, TFisheyeOptions* R) {
    if (!L->bAcceleration || !R || !L->tD3D.pD3DDevice) return 0;
    const uint32_t mask = R->dwFlags;
    // Results are only traced (by the steps): a view change never fails the option call.
    if (mask & 0x2031) Fisheye_D3DUpdateVertices(L);
    if (mask & 0x07C0) Fisheye_D3DUpdateWorldMatrix(L);
    if (mask & 0x0800) Fisheye_D3DUpdateViewMatrix(L);
    if (mask & 0x1000) Fisheye_D3DUpdateInterpolationMethod(L);
    if (mask & 0x0004) Fisheye_D3DUpdateProjectionMatrix(L);
    return 0;
}

// ======================================================================================
// Frame upload, draw and presentation
// ======================================================================================

int32_t Fisheye_D3DLockInBufferEx(TFisheyeInfo* p, void** ppBuffer, uint32_t dwMode) {
    TFisheyeD3DState& d = p->tD3D;
    d.dwLockMode = dwMode;
    if (!d.pTexSysSurface) return -1;
    D3DLOCKED_RECT lr;
    const HRESULT hr = d.pTexSysSurface->LockRect(&lr, nullptr, lockFlags(dwMode));
    if (FAILED(hr)) {
        VCA_TRACE_ERROR("pTexSysSurface->LockRect", hr);
        return -1;
    }
    p->tInFormat.pBuffer = lr.pBits;
    strideFromPitch(p->tInFormat, lr.Pitch);
    if (ppBuffer) *ppBuffer = lr.pBits;
    return 0;
}

int32_t Fisheye_D3DLockInBuffer(TFisheyeInfo* p, void** ppBuffer) {
    return Fisheye_D3DLockInBufferEx(p, ppBuffer, fblmWriteOnly);
}

int32_t Fisheye_D3DUnlockInBuffer(TFisheyeInfo* p) {
    TFisheyeD3DState& d = p->tD3D;
    if (!d.pTexSysSurface) return -1;
    D3DV_CHECK(d.pTexSysSurface->UnlockRect());
    if ((d.dwLockMode & (fblmWriteOnly | fblmDiscard)) && d.pTexture) {
        IDirect3DSurface9* pTextureSurface = nullptr;
        D3DV_CHECK(d.pTexture->GetSurfaceLevel(0, &pTextureSurface));
        const HRESULT hr = d.pD3DDevice->StretchRect(d.pTexSysSurface, nullptr, pTextureSurface,
                                                     nullptr, D3DTEXF_LINEAR);
        pTextureSurface->Release();
        if (FAILED(hr)) {
            VCA_TRACE_ERROR("pD3DDevice->StretchRect", hr);
            return hr;
        }
    }
    return 0;
}

int32_t Fisheye_D3DLockOutBufferEx(TFisheyeInfo* p, void** ppBuffer, uint32_t dwMode) {
    TFisheyeD3DState& d = p->tD3D;
    if (!d.pD3DDevice) return -1;
    if (d.pBackBuffer) {  // a lock already open: refuse rather than leak it
        return -1;
    }
    HRESULT hr = d.pD3DDevice->GetBackBuffer(0, 0, D3DBACKBUFFER_TYPE_MONO, &d.pBackBuffer);
    if (FAILED(hr)) {
        VCA_TRACE_ERROR("pD3DDevice->GetBackBuffer", hr);
        d.pBackBuffer = nullptr;
        return -1;
    }
    D3DLOCKED_RECT lr;
    const DWORD flags = lockFlags(dwMode);
    hr = d.pBackBuffer->LockRect(&lr, nullptr, flags);
    if (FAILED(hr)) {
        VCA_TRACE_ERROR("pBackBuffer->LockRect", hr);
        d.pBackBuffer->Release();
        d.pBackBuffer = nullptr;
        return -1;
    }
    TVImage& out = p->tOutFormat;
    void* pAddress = lr.pBits;
    d.dwOutStagingMode = 0;
    if (out.dwBitCount == 16 || out.dwBitCount == 24) {
        D3DSURFACE_DESC sd;
        d.pBackBuffer->GetDesc(&sd);
        const uint32_t w = std::min<uint32_t>(out.dwWidth, sd.Width);
        const uint32_t h = std::min<uint32_t>(out.dwHeight, sd.Height);
        const uint64_t pitch = out.dwBitCount == 16 ? (static_cast<uint64_t>(w) + 1) / 2 * 4
                                                    : static_cast<uint64_t>(w) * 3;
        const uint64_t size = pitch * h;
        if (size > 0x7fffffffu) {
            d.pBackBuffer->UnlockRect();
            d.pBackBuffer->Release();
            d.pBackBuffer = nullptr;
            return -1;
        }
        if (d.dwOutStagingSize < size) {
            void* q = std::realloc(d.pOutStaging, static_cast<size_t>(size));
            if (!q) {
                d.pBackBuffer->UnlockRect();
                d.pBackBuffer->Release();
                d.pBackBuffer = nullptr;
                return -1;
            }
            d.pOutStaging = q;
            d.dwOutStagingSize = static_cast<uint32_t>(size);
            if (p->pSnapshot) {
                p->pSnapshot->tD3D.pOutStaging = q;
                p->pSnapshot->tD3D.dwOutStagingSize = d.dwOutStagingSize;
            }
        }
        TVImage view = out;
        view.dwWidth = w;
        view.dwHeight = h;
        if (!(flags & D3DLOCK_DISCARD))
            rgb32ToOutput(static_cast<const uint8_t*>(lr.pBits), lr.Pitch,
                          static_cast<uint8_t*>(d.pOutStaging), static_cast<uint32_t>(pitch), view);
        d.dwOutStagingMode = (flags & D3DLOCK_READONLY) ? 1 : 2;  // 2: convert back on unlock
        d.dwOutStagingPitch = static_cast<uint32_t>(pitch);
        d.dwOutStagingBackPitch = static_cast<uint32_t>(lr.Pitch);
        d.pOutStagingBack = lr.pBits;
        pAddress = d.pOutStaging;
        out.dwStride = static_cast<uint32_t>(pitch / (out.dwBitCount / 8));
    } else {
        strideFromPitch(out, lr.Pitch);
    }
    out.pBuffer = pAddress;
    if (ppBuffer) *ppBuffer = pAddress;
    return 0;
}

int32_t Fisheye_D3DLockOutBuffer(TFisheyeInfo* p, void** ppBuffer) {
    return Fisheye_D3DLockOutBufferEx(p, ppBuffer, fblmReadOnly);
}

int32_t Fisheye_D3DUnlockOutBuffer(TFisheyeInfo* p) {
    TFisheyeD3DState& d = p->tD3D;
    if (!d.pBackBuffer) return 0;
    if (d.dwOutStagingMode == 2 && d.pOutStaging && d.pOutStagingBack) {
        D3DSURFACE_DESC sd;
        d.pBackBuffer->GetDesc(&sd);
        TVImage view = p->tOutFormat;
        view.dwWidth = std::min<uint32_t>(view.dwWidth, sd.Width);
        view.dwHeight = std::min<uint32_t>(view.dwHeight, sd.Height);
        outputToRgb32(static_cast<const uint8_t*>(d.pOutStaging), d.dwOutStagingPitch,
                      static_cast<uint8_t*>(d.pOutStagingBack),
                      static_cast<INT>(d.dwOutStagingBackPitch), view);
    }
    d.dwOutStagingMode = 0;
    d.pOutStagingBack = nullptr;
    d.pBackBuffer->UnlockRect();
    d.pBackBuffer->Release();
    d.pBackBuffer = nullptr;
    return 0;
}

int32_t Fisheye_D3DSetInFormat(TFisheyeInfo* p, TVImage* pCur, TVImage* pNewImage) {
    TFisheyeD3DState& d = p->tD3D;
    if (!d.pD3DDevice || !pCur || !pNewImage) return -1;
    const uint32_t dwTargetWidth = std::min<uint32_t>(pNewImage->dwWidth, g_D3D9Caps.MaxTextureWidth);
    const uint32_t dwTargetHeight = std::min<uint32_t>(pNewImage->dwHeight, g_D3D9Caps.MaxTextureHeight);
    const D3DFORMAT fmtSurface = surfaceFormat(pNewImage->pfPixelFormat);
    if (fmtSurface == D3DFMT_UNKNOWN) {
        D3DV_TRACE_TEXT("Unsupported format!\r\n");
        return -1;
    }
    pNewImage->dwWidth = dwTargetWidth;
    pNewImage->dwHeight = dwTargetHeight;
    D3DSURFACE_DESC d3dsd;
    if (d.pTexSysSurface) {
        D3DV_CHECK(d.pTexSysSurface->GetDesc(&d3dsd));
        if (d3dsd.Width != dwTargetWidth || d3dsd.Height != dwTargetHeight || d3dsd.Format != fmtSurface)
            releaseInBoth(p, &TFisheyeD3DState::pTexSysSurface);
    }
    if (d.pTexture) {
        D3DV_CHECK(d.pTexture->GetLevelDesc(0, &d3dsd));
        if (d3dsd.Width != dwTargetWidth || d3dsd.Height != dwTargetHeight) {
            d.pTexture = d.pRenderTexture = nullptr;
            if (p->pSnapshot) p->pSnapshot->tD3D.pTexture = p->pSnapshot->tD3D.pRenderTexture = nullptr;
            releaseTextureChain(p);
        }
    }
    if (!d.pTexSysSurface)
        D3DV_CHECK(d.pD3DDevice->CreateOffscreenPlainSurface(dwTargetWidth, dwTargetHeight, fmtSurface,
                                                             D3DPOOL_DEFAULT, &d.pTexSysSurface, nullptr));
    if (!d.pTexture) {
        for (IDirect3DTexture9*& t : d.pTextureChain)
            D3DV_CHECK(D3DXCreateTexture(d.pD3DDevice, dwTargetWidth, dwTargetHeight, 1,
                                         D3DUSAGE_RENDERTARGET, D3DFMT_X8R8G8B8, D3DPOOL_DEFAULT, &t));
        d.pTexture = d.pRenderTexture = d.pTextureChain[0];
    }
    if (pCur != pNewImage) std::memcpy(pCur, pNewImage, sizeof(TVImage));
    void* pBits = nullptr;
    const int32_t r = Fisheye_D3DLockInBufferEx(p, &pBits, fblmReadOnly);
    if (r != 0) return r;
    pNewImage->dwStride = pCur->dwStride;
    pCur->pBuffer = pNewImage->pBuffer = pBits;
    return Fisheye_D3DUnlockInBuffer(p);
}

int32_t Fisheye_D3DSetOutFormat(TFisheyeInfo* p, TVImage* pCur, TVImage* pReq) {
    TFisheyeD3DState& d = p->tD3D;
    if (!pCur || !pReq) return -1;
    // The output takes the input's pixel format, as on the software path.
    if (p->tInFormat.pfPixelFormat != 0)
        describe(*pReq, p->tInFormat.pfPixelFormat, pReq->dwWidth, pReq->dwHeight, pReq->dwStride);
    if (d.d3dpp.BackBufferWidth != pReq->dwWidth || d.d3dpp.BackBufferHeight != pReq->dwHeight) {
        d.d3dpp.BackBufferWidth = pReq->dwWidth;
        d.d3dpp.BackBufferHeight = pReq->dwHeight;
        d.bResetDevice = 1;
        const int32_t r = Fisheye_D3DEnable(p, 1);
        if (r != 0) return r;
    }
    if (pCur != pReq) std::memcpy(pCur, pReq, sizeof(TVImage));
    void* pBits = nullptr;
    const int32_t r = Fisheye_D3DLockOutBuffer(p, &pBits);
    if (r != 0) return r;
    pReq->dwStride = pCur->dwStride;
    pCur->pBuffer = pReq->pBuffer = pBits;
    Fisheye_D3DUnlockOutBuffer(p);
    return 0;
}

namespace {
// Draws the whole mesh (indexed triangle list) in batches of at most the index cap.
HRESULT drawMesh(const TFisheyeD3DState& d, bool bBatched) {
    const uint32_t total = static_cast<uint32_t>(std::max(d.iIndexCount, 0));
    const uint32_t cap = bBatched && s_dwIndexCap >= 6 ? s_dwIndexCap.load() : std::max<uint32_t>(total, 3);
    for (uint32_t start = 0; start < total; start += cap) {
        const uint32_t count = std::min(cap, total - start);
        const HRESULT hr = d.pD3DDevice->DrawIndexedPrimitive(D3DPT_TRIANGLELIST, 0, 0,
                                                              static_cast<UINT>(d.iVertexCount),
                                                              start, count / 3);
        if (FAILED(hr)) {
            VCA_TRACE_ERROR("pD3DDevice->DrawIndexedPrimitive", hr);
            return hr;
        }
    }
    return D3D_OK;
}

HRESULT stereoPasses(TFisheyeInfo* p) {
    TFisheyeD3DState& d = p->tD3D;
    IDirect3DDevice9* dev = d.pD3DDevice;
    // The eye offset follows the current focal length: an offset kept from another circle
    // radius would give a much weaker or stronger depth than the separation asks for.
    d.fEyeOffset = eyeOffset(p);
    D3DV_CHECK(dev->SetRenderState(D3DRS_ALPHABLENDENABLE, 0));
    D3DV_CHECK(Fisheye_D3DUpdateStereoViewMatrix(p, -d.fEyeOffset));
    if (d.pRenderTexture) D3DV_CHECK(dev->SetTexture(0, d.pRenderTexture));
    D3DV_CHECK(dev->SetTextureStageState(0, D3DTSS_COLORARG2, D3DTA_TEXTURE));
    D3DV_CHECK(dev->SetTextureStageState(0, D3DTSS_COLORARG1, D3DTA_CONSTANT));
    if (d.dwStereoMethod == 1) {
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
    D3DV_CHECK(drawMesh(d, false));
    // The right eye adds green and blue to the red picture. The mesh's ring stitching
    // folds a few thin slivers over their neighbours, so adding by ONE/ONE blending would
    // count those pixels twice; writing only green and blue over the red pass (whose green
    // and blue are 0) gives the sum without that seam.
    D3DV_CHECK(dev->SetRenderState(D3DRS_COLORWRITEENABLE,
                                         D3DCOLORWRITEENABLE_GREEN | D3DCOLORWRITEENABLE_BLUE));
    D3DV_CHECK(Fisheye_D3DUpdateStereoViewMatrix(p, d.fEyeOffset));
    if (d.pRenderTexture) D3DV_CHECK(dev->SetTexture(0, d.pRenderTexture));
    D3DV_CHECK(dev->SetTextureStageState(0, D3DTSS_COLOROP, D3DTOP_MODULATE));
    D3DV_CHECK(dev->SetTextureStageState(0, D3DTSS_CONSTANT, 0xFF00FFFF));
    D3DV_CHECK(dev->SetTextureStageState(0, D3DTSS_COLORARG1, D3DTA_TEXTURE));
    D3DV_CHECK(dev->SetTextureStageState(0, D3DTSS_COLORARG2, D3DTA_CONSTANT));
    D3DV_CHECK(dev->SetTextureStageState(1, D3DTSS_COLOROP, D3DTOP_DISABLE));
    const HRESULT hr = drawMesh(d, false);
    D3DV_CHECK(dev->SetRenderState(D3DRS_COLORWRITEENABLE, 0xF));
    return hr;
}

HRESULT monoPass(TFisheyeInfo* p) {
    TFisheyeD3DState& d = p->tD3D;
    IDirect3DDevice9* dev = d.pD3DDevice;
    // Drawn without blending: where the mesh folds a sliver over its neighbours, the
    // picture must not add up.
    D3DV_CHECK(dev->SetRenderState(D3DRS_ALPHABLENDENABLE, 0));
    if (d.pRenderTexture) {
        D3DV_CHECK(dev->SetTexture(0, d.pRenderTexture));
        D3DV_CHECK(dev->SetTextureStageState(0, D3DTSS_COLOROP, D3DTOP_SELECTARG1));
        D3DV_CHECK(dev->SetTextureStageState(0, D3DTSS_COLORARG1, D3DTA_TEXTURE));
    }
    return drawMesh(d, true);
}
}  // namespace

int32_t Fisheye_D3DRender(TFisheyeInfo* p) {
    TFisheyeD3DState& d = p->tD3D;
    IDirect3DDevice9* dev = d.pD3DDevice;
    if (!dev) return -1;
    D3DV_CHECK(dev->Clear(0, nullptr, D3DCLEAR_TARGET | D3DCLEAR_ZBUFFER, 0xFF000000, 1.0f, 0));
    D3DV_CHECK(dev->BeginScene());
    const HRESULT hr = d.bStereo ? stereoPasses(p) : monoPass(p);
    // The scene is closed even after a failed draw, so the next frame can begin one.
    const HRESULT hrEnd = dev->EndScene();
    if (FAILED(hr)) return hr;
    if (FAILED(hrEnd)) {
        VCA_TRACE_ERROR("pD3DDevice->EndScene()", hrEnd);
        return hrEnd;
    }
    return 0;
}

int32_t Fisheye_D3DPresent(TFisheyeInfo* p, uintptr_t hWnd, const TFisheyeRect* pRect) {
    IDirect3DDevice9* dev = p->tD3D.pD3DDevice;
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

// ======================================================================================
// Device, release, installation, the two exports
// ======================================================================================

int32_t Fisheye_D3DReleasePath(TFisheyeInfo* p) {
    TFisheyeD3DState& d = p->tD3D;
    d.pTexture = d.pRenderTexture = nullptr;
    if (p->pSnapshot) p->pSnapshot->tD3D.pTexture = p->pSnapshot->tD3D.pRenderTexture = nullptr;
    releaseTextureChain(p);
    releaseInBoth(p, &TFisheyeD3DState::pTexSysSurface);
    releaseInBoth(p, &TFisheyeD3DState::pIB);
    d.iIndexCount = 0;
    releaseInBoth(p, &TFisheyeD3DState::pVB);
    d.iVertexCount = 0;
    freeStaging(p);
    p->tInFormat.pBuffer = nullptr;
    p->tOutFormat.pBuffer = nullptr;
    // Both records: the one not released from must also rebuild at the next enable.
    d.bResetDevice = 1;
    if (p->pSnapshot) {
        p->pSnapshot->tD3D.bResetDevice = 1;
        p->pSnapshot->tD3D.iIndexCount = 0;
        p->pSnapshot->tD3D.iVertexCount = 0;
    }
    return 0;
}

void Fisheye_D3DInstall(TFisheyeInfo* p) {
    p->pfnRender = Fisheye_D3DRender;
    p->pfnLockIn = Fisheye_D3DLockInBuffer;
    p->pfnLockOut = Fisheye_D3DLockOutBuffer;
    p->pfnUnlockIn = Fisheye_D3DUnlockInBuffer;
    p->pfnUnlockOut = Fisheye_D3DUnlockOutBuffer;
    p->pfnLockInEx = Fisheye_D3DLockInBufferEx;
    p->pfnLockOutEx = Fisheye_D3DLockOutBufferEx;
    p->pfnPresent = Fisheye_D3DPresent;
    p->pfnSetInFormat = Fisheye_D3DSetInFormat;
    p->pfnSetOutFormat = Fisheye_D3DSetOutFormat;
    p->pfnApplyOptions = Fisheye_D3DApplyOptions;
    p->pfnReleasePath = Fisheye_D3DReleasePath;
}

int32_t Fisheye_D3DSetupHandle(TFisheyeInfo* p) {
    setHandleDefaults(p);
    p->tD3D.hFocusWindow = createFocusWindow();
    return 0;
}

int32_t Fisheye_D3DEnable(TFisheyeInfo* p, uint32_t bEnable) {
    if (!bEnable) return 0;
    TFisheyeD3DState& d = p->tD3D;
    if (!d.pD3D || !capsQueried() || d.dwBehaviorFlags == 0) {
        const HRESULT hr = ensureObject(p);
        if (FAILED(hr)) return hr;
        deriveFromCaps(d);
    }
    if (!d.pD3DDevice) {
        D3DPRESENT_PARAMETERS pp = presentParams(d.d3dpp);
        HRESULT hr = d.pD3D->CreateDevice(d.dwAdapter, D3DDEVTYPE_HAL, d.hFocusWindow,
                                          d.dwBehaviorFlags, &pp, &d.pD3DDevice);
        if (FAILED(hr)) {
            d.dwBehaviorFlags = D3DCREATE_MULTITHREADED | D3DCREATE_SOFTWARE_VERTEXPROCESSING;
            pp = presentParams(d.d3dpp);
            hr = d.pD3D->CreateDevice(d.dwAdapter, D3DDEVTYPE_HAL, d.hFocusWindow,
                                      d.dwBehaviorFlags, &pp, &d.pD3DDevice);
        }
        if (FAILED(hr)) {
            d.pD3DDevice = nullptr;
            VCA_TRACE_ERROR("pD3D->CreateDevice", hr);
            return hr;
        }
    }
    if (!d.bResetDevice) return 0;

    // Keep the input picture across the reset.
    D3DSURFACE_DESC d3dsd{};
    uint8_t* pKept = nullptr;
    INT keptPitch = 0;
    if (d.pTexture) {
        d.pTexture = d.pRenderTexture = nullptr;
        if (p->pSnapshot) p->pSnapshot->tD3D.pTexture = p->pSnapshot->tD3D.pRenderTexture = nullptr;
        releaseTextureChain(p);
    }
    if (d.pTexSysSurface) {
        D3DV_CHECK(d.pTexSysSurface->GetDesc(&d3dsd));
        D3DLOCKED_RECT lr;
        D3DV_CHECK(d.pTexSysSurface->LockRect(&lr, nullptr, D3DLOCK_READONLY));
        const uint64_t bytes = static_cast<uint64_t>(lr.Pitch) * d3dsd.Height;
        pKept = bytes <= 0x7fffffffu ? static_cast<uint8_t*>(std::malloc(static_cast<size_t>(bytes))) : nullptr;
        if (!pKept) {
            d.pTexSysSurface->UnlockRect();
            VCA_TRACE_ERROR("malloc(Pitch * Height)", E_OUTOFMEMORY);
            return E_OUTOFMEMORY;
        }
        std::memcpy(pKept, lr.pBits, static_cast<size_t>(bytes));
        keptPitch = lr.Pitch;
        const HRESULT hr = d.pTexSysSurface->UnlockRect();
        if (FAILED(hr)) {
            std::free(pKept);
            VCA_TRACE_ERROR("pTexSysSurface->UnlockRect()", hr);
            return hr;
        }
        releaseInBoth(p, &TFisheyeD3DState::pTexSysSurface);
    }
    releaseInBoth(p, &TFisheyeD3DState::pIB);
    releaseInBoth(p, &TFisheyeD3DState::pVB);

    auto fail = [&](const char* text, HRESULT hr) {
        std::free(pKept);
        VCA_TRACE_ERROR(text, hr);
        return hr;
    };
    D3DPRESENT_PARAMETERS pp = presentParams(d.d3dpp);
    HRESULT hr = d.pD3DDevice->Reset(&pp);
    if (FAILED(hr)) return fail("pD3DDevice->Reset(&d3dpp)", hr);
    IDirect3DDevice9* dev = d.pD3DDevice;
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
        hr = dev->SetRenderState(s.state, s.value);
        if (FAILED(hr)) return fail(s.text, hr);
    }
    // Where the fisheye circle runs past the picture's edge, the mesh samples outside the
    // texture: black there, as the software path draws it, not the opposite edge of the
    // picture that the default wrapping would repeat.
    const D3DSAMPLERSTATETYPE address[] = {D3DSAMP_ADDRESSU, D3DSAMP_ADDRESSV};
    for (D3DSAMPLERSTATETYPE a : address) {
        hr = dev->SetSamplerState(0, a, D3DTADDRESS_BORDER);
        if (FAILED(hr)) return fail("SetSamplerState(D3DSAMP_ADDRESS)", hr);
    }
    hr = dev->SetSamplerState(0, D3DSAMP_BORDERCOLOR, 0xFF000000);
    if (FAILED(hr)) return fail("SetSamplerState(D3DSAMP_BORDERCOLOR)", hr);
    int32_t r = Fisheye_D3DUpdateInterpolationMethod(p);
    if (r == 0) r = Fisheye_D3DUpdateVertices(p);
    if (r == 0) r = Fisheye_D3DUpdateTransformMatrices(p);
    if (r != 0) return fail("rebuilding the mesh and the transforms", r);
    if (pKept) {
        for (IDirect3DTexture9*& t : d.pTextureChain) {
            hr = D3DXCreateTexture(dev, d3dsd.Width, d3dsd.Height, 1, D3DUSAGE_RENDERTARGET,
                                   D3DFMT_X8R8G8B8, D3DPOOL_DEFAULT, &t);
            if (FAILED(hr)) return fail("D3DXCreateTexture", hr);
        }
        d.pTexture = d.pRenderTexture = d.pTextureChain[0];
        hr = dev->CreateOffscreenPlainSurface(d3dsd.Width, d3dsd.Height, d3dsd.Format,
                                              D3DPOOL_DEFAULT, &d.pTexSysSurface, nullptr);
        if (FAILED(hr)) {
            d.pTexSysSurface = nullptr;
            return fail("pD3DDevice->CreateOffscreenPlainSurface", hr);
        }
        void* pBits = nullptr;
        r = Fisheye_D3DLockInBuffer(p, &pBits);
        if (r != 0) return fail("Fisheye_D3DLockInBuffer", r);
        // Same size and format as the surface it was read from, hence the same pitch.
        std::memcpy(pBits, pKept, static_cast<size_t>(keptPitch) * d3dsd.Height);
        r = Fisheye_D3DUnlockInBuffer(p);
        std::free(pKept);
        pKept = nullptr;
        if (r != 0) {
            VCA_TRACE_ERROR("Fisheye_D3DUnlockInBuffer", r);
            return r;
        }
    }
    d.bResetDevice = 0;
    return 0;
}

void Fisheye_D3DReleaseDevice(TFisheyeInfo* p) {
    freeStaging(p);
    releaseInBoth(p, &TFisheyeD3DState::pD3DDevice);
    releaseInBoth(p, &TFisheyeD3DState::pD3D);
}

int32_t Fisheye_D3DQueryCaps(TFisheyeInfo* p, TFisheyeD3DCaps* pCaps) {
    if (!pCaps) return -1;
    pCaps->bDynamicTextures = 0;
    TFisheyeD3DState& d = p->tD3D;
    if (!d.pD3D) {
        d.pD3D = Direct3DCreate9(D3D_SDK_VERSION);
        if (!d.pD3D) return 0;
        if (p->pSnapshot) p->pSnapshot->tD3D.pD3D = d.pD3D;
    }
    const HRESULT hr = queryCapsOnce(d.pD3D, d.dwAdapter);
    if (FAILED(hr)) {
        VCA_TRACE_ERROR("pD3D->GetDeviceCaps", hr);
        return hr;
    }
    pCaps->bDynamicTextures = (g_D3D9Caps.Caps2 & D3DCAPS2_DYNAMICTEXTURES) ? 1 : 0;
    pCaps->dwMaxTextureWidth = g_D3D9Caps.MaxTextureWidth;
    pCaps->dwMaxTextureHeight = g_D3D9Caps.MaxTextureHeight;
    return 0;
}

#else  // no d3d9 layer in this build: the accelerated path is never available

int32_t Fisheye_D3DSetupHandle(TFisheyeInfo* p) {
    setHandleDefaults(p);
    p->tD3D.hFocusWindow = 0;
    return 0;
}

int32_t Fisheye_D3DEnable(TFisheyeInfo*, uint32_t bEnable) { return bEnable ? kD3DUnavailable : 0; }
void Fisheye_D3DInstall(TFisheyeInfo*) {}
void Fisheye_D3DReleaseDevice(TFisheyeInfo*) {}
int32_t Fisheye_D3DQueryCaps(TFisheyeInfo*, TFisheyeD3DCaps* pCaps) {
    if (!pCaps) return -1;
    pCaps->bDynamicTextures = 0;
    return 0;
}

#endif

namespace {
// Stores the masked settings into one record.
void storeOptions(TFisheyeInfo* p, const TFisheyeD3DOptions* o) {
    TFisheyeD3DState& d = p->tD3D;
    if (o->dwFlags & fdofAdapter) {
        if (o->dwAdapter != d.dwAdapter) d.bResetDevice = 1;
        d.dwAdapter = o->dwAdapter;
    }
    if (o->dwFlags & fdofPresentationInterval) {
        if (o->dwPresentationInterval != d.d3dpp.PresentationInterval) d.bResetDevice = 1;
        d.d3dpp.PresentationInterval = o->dwPresentationInterval;
    }
    if (o->dwFlags & fdofStereo) d.bStereo = o->bStereo;
    if (o->dwFlags & fdofStereoMethod) d.dwStereoMethod = o->dwStereoMethod;
    if (o->dwFlags & fdofStereoSeparation) d.dwStereoSeparation = o->dwStereoSeparation;
    if (o->dwFlags & (0x8 | 0x20 | 0x2000)) d.fEyeOffset = eyeOffset(p);
}
}  // namespace

int32_t Fisheye_D3DStoreOptions(TFisheyeInfo* p, const TFisheyeD3DOptions* pOptions) {
    if (!p || !pOptions) return -1;
    // The settings go into the live record and the render snapshot alike, so a stereo
    // switch shows at the next frame; the buffer locks keep a frame in flight consistent.
    TCriticalSectionGuard gOptions(p->csOptions);
    TCriticalSectionGuard gIn(p->csInBuffer);
    TCriticalSectionGuard gOut(p->csOutBuffer);
    storeOptions(p, pOptions);
    if (p->pSnapshot) storeOptions(p->pSnapshot, pOptions);
#if FISHEYE_HAVE_D3D9
    if ((pOptions->dwFlags & fdofStereo) && p->tD3D.pD3DDevice) Fisheye_D3DUpdateViewMatrix(p);
#endif
    return 0;
}
