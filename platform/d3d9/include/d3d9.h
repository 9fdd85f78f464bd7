/*
 * d3d9.h - our Direct3D 9 style rendering interface, implemented on OpenGL 3.3 core
 * through EGL (libvca_d3d9).
 *
 * It declares exactly the part of the Direct3D 9 surface that the engine's accelerated
 * path uses: the object (capabilities, device creation), the device (reset, clear, scene,
 * present, render/sampler/texture-stage states, transforms, streams, indexed draws,
 * resource creation, StretchRect, back-buffer access), surfaces, textures and vertex and
 * index buffers. Interfaces are C++ classes with virtual methods and COM-like reference
 * counting (AddRef/Release); results are HRESULT-style 32-bit codes (0 success, negative
 * failure). Constants carry the numeric values callers exchange with files and peers.
 *
 * Coordinates follow the Direct3D conventions: row-vector matrices, left-handed view
 * space, clip-space depth 0..1, screen and texture origin at the top left, pixel centres
 * on integer coordinates, clockwise culling by default.
 *
 * Direct3DCreate9 returns null when no EGL/OpenGL 3.3 context can be had, or when the
 * environment variable VCA_D3D9_DISABLE is set to a non-empty value other than "0".
 */
#ifndef VCA_D3D9_H
#define VCA_D3D9_H

#include <cstddef>
#include <cstdint>

// ---- basic types --------------------------------------------------------------------

typedef int32_t HRESULT;
// Fixed-width typedefs keep every field and argument the same size on every build. BOOL is a
// signed 32-bit integer rather than bool, so any nonzero value counts as true and the records that
// hold it keep 4-byte fields.
typedef uint32_t UINT;
typedef uint32_t DWORD;
typedef int32_t BOOL;
typedef uint16_t WORD;
typedef uint8_t BYTE;
typedef int32_t INT;
typedef float FLOAT;
typedef uintptr_t HWND;       // an X11 window id here; 0 is "no window"
typedef void* HANDLE;
typedef uint32_t D3DCOLOR;    // 0xAARRGGBB
typedef void RGNDATA;         // dirty regions are not supported; callers pass null

#ifndef VCA_RECT_DEFINED
#define VCA_RECT_DEFINED
// The VCA_RECT_DEFINED guard lets a header that already declares RECT define the macro first and
// skip this declaration. The methods below take const RECT*, so any such declaration has to
// provide the same four int32 members.
struct RECT {
    int32_t left, top, right, bottom;
};
#endif

// The value callers pass as SDKVersion to Direct3DCreate9.
#define D3D_SDK_VERSION 32

// Each component is masked to its low eight bits before shifting, so an out-of-range argument
// cannot spill into its neighbour. For example, D3DCOLOR_ARGB(255, 0x1FF, 0, 0) gives 0xFF000000 |
// 0x00FF0000 = 0xFFFF0000. The unsigned mask also keeps the shift by 24 in unsigned arithmetic.
#define D3DCOLOR_ARGB(a, r, g, b) \
    ((D3DCOLOR)((((a) & 0xffu) << 24) | (((r) & 0xffu) << 16) | (((g) & 0xffu) << 8) | ((b) & 0xffu)))
// The first character lands in the lowest byte. MAKEFOURCC('Y','U','Y','2') is 0x59 | 0x55 << 8 |
// 0x59 << 16 | 0x32 << 24 = 0x32595559, the value of D3DFMT_YUY2. The BYTE casts drop any bits
// above eight in each argument.
#define MAKEFOURCC(c0, c1, c2, c3) \
    ((DWORD)(BYTE)(c0) | ((DWORD)(BYTE)(c1) << 8) | ((DWORD)(BYTE)(c2) << 16) | ((DWORD)(BYTE)(c3) << 24))

// The result is cast to the signed type, so codes with the top bit set, such as E_FAIL, test as
// failures. Any zero or positive value, not only D3D_OK, tests as success.
#define SUCCEEDED(hr) (((HRESULT)(hr)) >= 0)
#define FAILED(hr) (((HRESULT)(hr)) < 0)

// ---- result codes -------------------------------------------------------------------

#define D3D_OK ((HRESULT)0)
#define S_OK ((HRESULT)0)
// The codes are written as unsigned hex with the top bit set. The cast to HRESULT makes them
// negative, which is what FAILED checks.
#define E_FAIL ((HRESULT)0x80004005u)
#define E_OUTOFMEMORY ((HRESULT)0x8007000Eu)
#define E_NOTIMPL ((HRESULT)0x80004001u)
#define D3DERR_WRONGTEXTUREFORMAT ((HRESULT)0x88760818u)
#define D3DERR_UNSUPPORTEDCOLOROPERATION ((HRESULT)0x88760819u)
#define D3DERR_DRIVERINTERNALERROR ((HRESULT)0x88760827u)
#define D3DERR_NOTFOUND ((HRESULT)0x88760866u)
#define D3DERR_DEVICELOST ((HRESULT)0x88760868u)
#define D3DERR_NOTAVAILABLE ((HRESULT)0x8876086Au)
#define D3DERR_INVALIDCALL ((HRESULT)0x8876086Cu)
#define D3DERR_OUTOFVIDEOMEMORY ((HRESULT)0x8876017Cu)

// ---- enumerations (numeric values as exchanged by callers) --------------------------

typedef enum D3DFORMAT {
    // The enumerators carry the exact numbers callers exchange. D3DFMT_FORCE_DWORD stretches the
    // enumeration's range to 0x7fffffff, so a format number that is not listed here, such as
    // another FOURCC, can still be held in a D3DFORMAT.
    D3DFMT_UNKNOWN = 0,
    D3DFMT_R8G8B8 = 20,
    D3DFMT_A8R8G8B8 = 21,
    D3DFMT_X8R8G8B8 = 22,
    D3DFMT_D16 = 80,
    D3DFMT_INDEX16 = 101,
    D3DFMT_INDEX32 = 102,
    D3DFMT_UYVY = 0x59565955,  // MAKEFOURCC('U', 'Y', 'V', 'Y')
    D3DFMT_YUY2 = 0x32595559,  // MAKEFOURCC('Y', 'U', 'Y', '2')
    D3DFMT_FORCE_DWORD = 0x7fffffff
} D3DFORMAT;

// Signed 32-bit underneath: callers mark "not yet queried" capabilities with -1.
typedef enum D3DDEVTYPE : int32_t { D3DDEVTYPE_HAL = 1, D3DDEVTYPE_REF = 2, D3DDEVTYPE_SW = 3 } D3DDEVTYPE;

typedef enum D3DPOOL {
    D3DPOOL_DEFAULT = 0,
    D3DPOOL_MANAGED = 1,
    D3DPOOL_SYSTEMMEM = 2,
    D3DPOOL_SCRATCH = 3
} D3DPOOL;

typedef enum D3DRESOURCETYPE {
    D3DRTYPE_SURFACE = 1,
    D3DRTYPE_VOLUME = 2,
    D3DRTYPE_TEXTURE = 3,
    D3DRTYPE_VERTEXBUFFER = 6,
    D3DRTYPE_INDEXBUFFER = 7
} D3DRESOURCETYPE;

// NONE is the only multisample value declared; both D3DPRESENT_PARAMETERS and D3DSURFACE_DESC
// carry this type.
typedef enum D3DMULTISAMPLE_TYPE { D3DMULTISAMPLE_NONE = 0 } D3DMULTISAMPLE_TYPE;

typedef enum D3DSWAPEFFECT {
    D3DSWAPEFFECT_DISCARD = 1,
    D3DSWAPEFFECT_FLIP = 2,
    D3DSWAPEFFECT_COPY = 3
} D3DSWAPEFFECT;

// MONO is the only back-buffer type declared; GetBackBuffer takes it as its Type argument.
typedef enum D3DBACKBUFFER_TYPE { D3DBACKBUFFER_TYPE_MONO = 0 } D3DBACKBUFFER_TYPE;

// The Type argument of DrawIndexedPrimitive. These values are numbered from 1, so a zeroed value
// is not one of them.
typedef enum D3DPRIMITIVETYPE {
    D3DPT_POINTLIST = 1,
    D3DPT_LINELIST = 2,
    D3DPT_LINESTRIP = 3,
    D3DPT_TRIANGLELIST = 4,
    D3DPT_TRIANGLESTRIP = 5,
    D3DPT_TRIANGLEFAN = 6
} D3DPRIMITIVETYPE;

// The State argument of SetTransform and GetTransform. The world matrix sits at 256, apart from
// view at 2 and projection at 3.
typedef enum D3DTRANSFORMSTATETYPE {
    D3DTS_VIEW = 2,
    D3DTS_PROJECTION = 3,
    D3DTS_WORLD = 256
} D3DTRANSFORMSTATETYPE;

// The first argument of SetRenderState and GetRenderState. The numbers keep the gaps of the
// exchanged values; the DWORD that goes with each state is interpreted per state.
typedef enum D3DRENDERSTATETYPE {
    D3DRS_ZENABLE = 7,
    D3DRS_ZWRITEENABLE = 14,
    D3DRS_SRCBLEND = 19,
    D3DRS_DESTBLEND = 20,
    D3DRS_CULLMODE = 22,
    D3DRS_ALPHABLENDENABLE = 27,
    D3DRS_TEXTUREFACTOR = 60,
    D3DRS_LIGHTING = 137,
    D3DRS_COLORWRITEENABLE = 168
} D3DRENDERSTATETYPE;

// One bit per channel, or-ed together. 0x1 | 0x2 | 0x4 | 0x8 = 0xF writes all four channels, while
// 0x7 leaves alpha unwritten.
#define D3DCOLORWRITEENABLE_RED 0x1u
#define D3DCOLORWRITEENABLE_GREEN 0x2u
#define D3DCOLORWRITEENABLE_BLUE 0x4u
#define D3DCOLORWRITEENABLE_ALPHA 0x8u

typedef enum D3DCULL { D3DCULL_NONE = 1, D3DCULL_CW = 2, D3DCULL_CCW = 3 } D3DCULL;

// Blend factors start at 1, so zero is not a valid factor value.
typedef enum D3DBLEND {
    D3DBLEND_ZERO = 1,
    D3DBLEND_ONE = 2,
    D3DBLEND_SRCCOLOR = 3,
    D3DBLEND_INVSRCCOLOR = 4,
    D3DBLEND_SRCALPHA = 5,
    D3DBLEND_INVSRCALPHA = 6,
    D3DBLEND_DESTALPHA = 7,
    D3DBLEND_INVDESTALPHA = 8,
    D3DBLEND_DESTCOLOR = 9,
    D3DBLEND_INVDESTCOLOR = 10
} D3DBLEND;

// The Type argument of SetSamplerState and GetSamplerState. The numbering is kept with its gaps,
// so the values are not contiguous.
typedef enum D3DSAMPLERSTATETYPE {
    D3DSAMP_ADDRESSU = 1,
    D3DSAMP_ADDRESSV = 2,
    D3DSAMP_BORDERCOLOR = 4,
    D3DSAMP_MAGFILTER = 5,
    D3DSAMP_MINFILTER = 6,
    D3DSAMP_MIPFILTER = 7,
    D3DSAMP_MAXANISOTROPY = 10
} D3DSAMPLERSTATETYPE;

// Address modes start at 1. BORDER is the mode that goes with the colour set through
// D3DSAMP_BORDERCOLOR.
typedef enum D3DTEXTUREADDRESS {
    D3DTADDRESS_WRAP = 1,
    D3DTADDRESS_MIRROR = 2,
    D3DTADDRESS_CLAMP = 3,
    D3DTADDRESS_BORDER = 4
} D3DTEXTUREADDRESS;

// NONE is 0. StretchRect takes this type as its Filter argument as well.
typedef enum D3DTEXTUREFILTERTYPE {
    D3DTEXF_NONE = 0,
    D3DTEXF_POINT = 1,
    D3DTEXF_LINEAR = 2,
    D3DTEXF_ANISOTROPIC = 3
} D3DTEXTUREFILTERTYPE;

// The Type argument of SetTextureStageState and GetTextureStageState. The argument states take
// D3DTA values, and the operation states take D3DTOP values.
typedef enum D3DTEXTURESTAGESTATETYPE {
    D3DTSS_COLOROP = 1,
    D3DTSS_COLORARG1 = 2,
    D3DTSS_COLORARG2 = 3,
    D3DTSS_ALPHAOP = 4,
    D3DTSS_ALPHAARG1 = 5,
    D3DTSS_ALPHAARG2 = 6,
    D3DTSS_TEXCOORDINDEX = 11,
    D3DTSS_CONSTANT = 32
} D3DTEXTURESTAGESTATETYPE;

// Operations numbered as exchanged, with gaps. DISABLE is 1, so a zeroed value is not an
// operation.
typedef enum D3DTEXTUREOP {
    D3DTOP_DISABLE = 1,
    D3DTOP_SELECTARG1 = 2,
    D3DTOP_SELECTARG2 = 3,
    D3DTOP_MODULATE = 4,
    D3DTOP_MODULATE2X = 5,
    D3DTOP_MODULATE4X = 6,
    D3DTOP_ADD = 7,
    D3DTOP_SUBTRACT = 10,
    D3DTOP_MODULATECOLOR_ADDALPHA = 19,
    D3DTOP_DOTPRODUCT3 = 24
} D3DTEXTUREOP;

// Texture-stage arguments; the two modifiers may be or-ed into any of them.
#define D3DTA_SELECTMASK 0x0000000fu
// The low four bits pick the source and the modifiers sit above them. D3DTA_TEXTURE |
// D3DTA_COMPLEMENT is 0x12; 0x12 & D3DTA_SELECTMASK gives 2, the texture, with bit 0x10 still set.
// An argument of 0 selects diffuse.
#define D3DTA_DIFFUSE 0x00000000u
#define D3DTA_CURRENT 0x00000001u
#define D3DTA_TEXTURE 0x00000002u
#define D3DTA_TFACTOR 0x00000003u
#define D3DTA_SPECULAR 0x00000004u
#define D3DTA_TEMP 0x00000005u
#define D3DTA_CONSTANT 0x00000006u
#define D3DTA_COMPLEMENT 0x00000010u
#define D3DTA_ALPHAREPLICATE 0x00000020u

// Flags for Clear, combined with or. 0x3 clears both the target and the depth buffer.
#define D3DCLEAR_TARGET 0x00000001u
#define D3DCLEAR_ZBUFFER 0x00000002u
#define D3DCLEAR_STENCIL 0x00000004u

// Usage bits are or-ed into the Usage argument of the create methods and reported back in the
// descriptors.
#define D3DUSAGE_RENDERTARGET 0x00000001u
#define D3DUSAGE_DEPTHSTENCIL 0x00000002u
#define D3DUSAGE_WRITEONLY 0x00000008u
#define D3DUSAGE_DYNAMIC 0x00000200u

// The Flags argument of the Lock and LockRect methods, combined with or.
#define D3DLOCK_READONLY 0x00000010u
#define D3DLOCK_NOOVERWRITE 0x00001000u
#define D3DLOCK_DISCARD 0x00002000u

// Vertex-format bits for SetFVF and CreateVertexBuffer. Under the Direct3D 9 rules, D3DFVF_XYZ |
// D3DFVF_TEX1 = 0x102 describes three position floats followed by one pair of texture floats,
// which is 20 bytes per vertex.
#define D3DFVF_XYZ 0x002u
#define D3DFVF_TEX1 0x100u

// The BehaviorFlags of CreateDevice. MULTITHREADED can be or-ed in alongside a vertex-processing
// flag.
#define D3DCREATE_MULTITHREADED 0x00000004u
#define D3DCREATE_SOFTWARE_VERTEXPROCESSING 0x00000020u
#define D3DCREATE_HARDWARE_VERTEXPROCESSING 0x00000040u
#define D3DCREATE_MIXED_VERTEXPROCESSING 0x00000080u

#define D3DPRESENTFLAG_LOCKABLE_BACKBUFFER 0x00000001u
// DEFAULT is 0, so a zeroed D3DPRESENT_PARAMETERS asks for the default interval. IMMEDIATE uses
// the top bit alone.
#define D3DPRESENT_INTERVAL_DEFAULT 0x00000000u
#define D3DPRESENT_INTERVAL_ONE 0x00000001u
#define D3DPRESENT_INTERVAL_IMMEDIATE 0x80000000u

// Capability bits, tested with & against the matching D3DCAPS9 field; for example,
// TextureFilterCaps & D3DPTFILTERCAPS_MINFLINEAR.
#define D3DCAPS2_DYNAMICTEXTURES 0x20000000u
#define D3DPTEXTURECAPS_POW2 0x00000002u
#define D3DPTFILTERCAPS_MINFPOINT 0x00000100u
#define D3DPTFILTERCAPS_MINFLINEAR 0x00000200u
#define D3DPTFILTERCAPS_MINFANISOTROPIC 0x00000400u
#define D3DPTFILTERCAPS_MAGFPOINT 0x01000000u
#define D3DPTFILTERCAPS_MAGFLINEAR 0x02000000u
#define D3DPTFILTERCAPS_MAGFANISOTROPIC 0x04000000u
#define D3DVTXPCAPS_TEXGEN 0x00000001u
#define D3DTEXOPCAPS_DISABLE 0x00000001u
#define D3DTEXOPCAPS_SELECTARG1 0x00000002u
#define D3DTEXOPCAPS_MODULATE 0x00000008u
#define D3DTEXOPCAPS_MODULATECOLOR_ADDALPHA 0x00040000u
#define D3DTEXOPCAPS_DOTPRODUCT3 0x00800000u
#define D3DPMISCCAPS_PERSTAGECONSTANT 0x00008000u

// ---- records ------------------------------------------------------------------------

struct D3DMATRIX {
    // The named fields and m share storage: _ij is m[i-1][j-1], so _42 is m[3][1]. With row
    // vectors, the translation sits in _41, _42 and _43.
    union {
        struct {
            float _11, _12, _13, _14;
            float _21, _22, _23, _24;
            float _31, _32, _33, _34;
            float _41, _42, _43, _44;
        };
        float m[4][4];
    };
};

// The record is passed to CreateDevice and to Reset, both of which take a non-const pointer.
struct D3DPRESENT_PARAMETERS {
    UINT BackBufferWidth;
    UINT BackBufferHeight;
    D3DFORMAT BackBufferFormat;
    UINT BackBufferCount;
    D3DMULTISAMPLE_TYPE MultiSampleType;
    DWORD MultiSampleQuality;
    D3DSWAPEFFECT SwapEffect;
    HWND hDeviceWindow;
    BOOL Windowed;
    BOOL EnableAutoDepthStencil;
    D3DFORMAT AutoDepthStencilFormat;
    DWORD Flags;
    UINT FullScreen_RefreshRateInHz;
    UINT PresentationInterval;
};

struct D3DSURFACE_DESC {
    D3DFORMAT Format;
    D3DRESOURCETYPE Type;
    DWORD Usage;
    D3DPOOL Pool;
    D3DMULTISAMPLE_TYPE MultiSampleType;
    DWORD MultiSampleQuality;
    UINT Width;
    UINT Height;
};

struct D3DVERTEXBUFFER_DESC {
    D3DFORMAT Format;
    D3DRESOURCETYPE Type;
    DWORD Usage;
    D3DPOOL Pool;
    UINT Size;
    DWORD FVF;
};

struct D3DINDEXBUFFER_DESC {
    D3DFORMAT Format;
    D3DRESOURCETYPE Type;
    DWORD Usage;
    D3DPOOL Pool;
    UINT Size;
};

// Pitch is the signed distance in bytes from the start of one row to the next. It can exceed the
// width times the pixel size, so rows must be stepped by Pitch and not by the width.
struct D3DLOCKED_RECT {
    INT Pitch;
    void* pBits;
};

// The device capabilities the callers read; filled from the OpenGL context.
struct D3DCAPS9 {
    // DeviceType uses the signed D3DDEVTYPE, so a capability record can hold -1 there.
    D3DDEVTYPE DeviceType;
    UINT AdapterOrdinal;
    DWORD Caps;
    DWORD Caps2;
    DWORD Caps3;
    DWORD PresentationIntervals;
    DWORD PrimitiveMiscCaps;
    DWORD TextureCaps;
    DWORD TextureFilterCaps;
    DWORD TextureOpCaps;
    DWORD MaxTextureWidth;
    DWORD MaxTextureHeight;
    DWORD MaxAnisotropy;
    DWORD MaxTextureBlendStages;
    DWORD MaxSimultaneousTextures;
    DWORD VertexProcessingCaps;
    DWORD MaxPrimitiveCount;
    DWORD MaxVertexIndex;
    DWORD MaxStreams;
};

// ---- interfaces ---------------------------------------------------------------------

struct IDirect3DDevice9;

// The destructor is protected, so callers cannot delete through these interfaces and end an
// object's lifetime with Release instead. Each AddRef needs its own matching Release.
struct IUnknownLike {
    virtual DWORD AddRef() = 0;
    virtual DWORD Release() = 0;

protected:
    virtual ~IUnknownLike() = default;
};

// Every resource reports its device through an out pointer and its kind as a D3DRESOURCETYPE.
struct IDirect3DResource9 : IUnknownLike {
    virtual HRESULT GetDevice(IDirect3DDevice9** ppDevice) = 0;
    virtual D3DRESOURCETYPE GetType() = 0;
};

struct IDirect3DSurface9 : IDirect3DResource9 {
    virtual HRESULT GetDesc(D3DSURFACE_DESC* pDesc) = 0;
    // Locks the whole surface (pRect null) or a rectangle of it. The rows are top first.
    virtual HRESULT LockRect(D3DLOCKED_RECT* pLockedRect, const RECT* pRect, DWORD Flags) = 0;
    // Pairs with LockRect on the same surface; the pointer from LockRect is only used until this
    // call.
    virtual HRESULT UnlockRect() = 0;
};

struct IDirect3DBaseTexture9 : IDirect3DResource9 {
    // Each level counted here is a valid Level argument from 0 up to one less than the count.
    virtual DWORD GetLevelCount() = 0;
};

struct IDirect3DTexture9 : IDirect3DBaseTexture9 {
    // Level 0 is the full-size image. GetSurfaceLevel hands back a surface interface for that
    // level.
    virtual HRESULT GetLevelDesc(UINT Level, D3DSURFACE_DESC* pDesc) = 0;
    virtual HRESULT GetSurfaceLevel(UINT Level, IDirect3DSurface9** ppSurfaceLevel) = 0;
    virtual HRESULT LockRect(UINT Level, D3DLOCKED_RECT* pLockedRect, const RECT* pRect,
                             DWORD Flags) = 0;
    virtual HRESULT UnlockRect(UINT Level) = 0;
};

struct IDirect3DVertexBuffer9 : IDirect3DResource9 {
    // The offset and size are in bytes. ppbData receives the pointer to write through until
    // Unlock.
    virtual HRESULT Lock(UINT OffsetToLock, UINT SizeToLock, void** ppbData, DWORD Flags) = 0;
    virtual HRESULT Unlock() = 0;
    virtual HRESULT GetDesc(D3DVERTEXBUFFER_DESC* pDesc) = 0;
};

struct IDirect3DIndexBuffer9 : IDirect3DResource9 {
    // Same locking contract as the vertex buffer. The element size follows the buffer's format,
    // either D3DFMT_INDEX16 or D3DFMT_INDEX32.
    virtual HRESULT Lock(UINT OffsetToLock, UINT SizeToLock, void** ppbData, DWORD Flags) = 0;
    virtual HRESULT Unlock() = 0;
    virtual HRESULT GetDesc(D3DINDEXBUFFER_DESC* pDesc) = 0;
};

struct IDirect3DDevice9 : IUnknownLike {
    virtual HRESULT GetDeviceCaps(D3DCAPS9* pCaps) = 0;
    // Takes the same record as CreateDevice, to change the back-buffer setup of an existing
    // device.
    virtual HRESULT Reset(D3DPRESENT_PARAMETERS* pPresentationParameters) = 0;
    virtual HRESULT Present(const RECT* pSourceRect, const RECT* pDestRect,
                            HWND hDestWindowOverride, const RGNDATA* pDirtyRegion) = 0;
    virtual HRESULT GetBackBuffer(UINT iSwapChain, UINT iBackBuffer, D3DBACKBUFFER_TYPE Type,
                                  IDirect3DSurface9** ppBackBuffer) = 0;
    virtual HRESULT CreateTexture(UINT Width, UINT Height, UINT Levels, DWORD Usage,
                                  D3DFORMAT Format, D3DPOOL Pool, IDirect3DTexture9** ppTexture,
                                  HANDLE* pSharedHandle) = 0;
    virtual HRESULT CreateVertexBuffer(UINT Length, DWORD Usage, DWORD FVF, D3DPOOL Pool,
                                       IDirect3DVertexBuffer9** ppVertexBuffer,
                                       HANDLE* pSharedHandle) = 0;
    virtual HRESULT CreateIndexBuffer(UINT Length, DWORD Usage, D3DFORMAT Format, D3DPOOL Pool,
                                      IDirect3DIndexBuffer9** ppIndexBuffer,
                                      HANDLE* pSharedHandle) = 0;
    virtual HRESULT StretchRect(IDirect3DSurface9* pSourceSurface, const RECT* pSourceRect,
                                IDirect3DSurface9* pDestSurface, const RECT* pDestRect,
                                D3DTEXTUREFILTERTYPE Filter) = 0;
    virtual HRESULT CreateOffscreenPlainSurface(UINT Width, UINT Height, D3DFORMAT Format,
                                                D3DPOOL Pool, IDirect3DSurface9** ppSurface,
                                                HANDLE* pSharedHandle) = 0;
    // In Direct3D 9, draw calls go between BeginScene and EndScene, and Present follows EndScene.
    virtual HRESULT BeginScene() = 0;
    virtual HRESULT EndScene() = 0;
    virtual HRESULT Clear(DWORD Count, const RECT* pRects, DWORD Flags, D3DCOLOR Color, float Z,
                          DWORD Stencil) = 0;
    virtual HRESULT SetTransform(D3DTRANSFORMSTATETYPE State, const D3DMATRIX* pMatrix) = 0;
    virtual HRESULT GetTransform(D3DTRANSFORMSTATETYPE State, D3DMATRIX* pMatrix) = 0;
    virtual HRESULT SetRenderState(D3DRENDERSTATETYPE State, DWORD Value) = 0;
    virtual HRESULT GetRenderState(D3DRENDERSTATETYPE State, DWORD* pValue) = 0;
    virtual HRESULT SetTexture(DWORD Stage, IDirect3DBaseTexture9* pTexture) = 0;
    virtual HRESULT SetTextureStageState(DWORD Stage, D3DTEXTURESTAGESTATETYPE Type,
                                         DWORD Value) = 0;
    virtual HRESULT GetTextureStageState(DWORD Stage, D3DTEXTURESTAGESTATETYPE Type,
                                         DWORD* pValue) = 0;
    virtual HRESULT SetSamplerState(DWORD Sampler, D3DSAMPLERSTATETYPE Type, DWORD Value) = 0;
    virtual HRESULT GetSamplerState(DWORD Sampler, D3DSAMPLERSTATETYPE Type, DWORD* pValue) = 0;
    // primCount counts primitives, not indices. Two triangles take 6 indices as a triangle list
    // but 4 as a strip. BaseVertexIndex is added to every stored index before the vertex is
    // fetched.
    virtual HRESULT DrawIndexedPrimitive(D3DPRIMITIVETYPE Type, INT BaseVertexIndex,
                                         UINT MinVertexIndex, UINT NumVertices, UINT startIndex,
                                         UINT primCount) = 0;
    virtual HRESULT SetFVF(DWORD FVF) = 0;
    // Stride is the byte distance between vertices, for example 20 for a D3DFVF_XYZ | D3DFVF_TEX1
    // vertex.
    virtual HRESULT SetStreamSource(UINT StreamNumber, IDirect3DVertexBuffer9* pStreamData,
                                    UINT OffsetInBytes, UINT Stride) = 0;
    virtual HRESULT SetIndices(IDirect3DIndexBuffer9* pIndexData) = 0;
};

struct IDirect3D9 : IUnknownLike {
    virtual UINT GetAdapterCount() = 0;
    virtual HRESULT GetDeviceCaps(UINT Adapter, D3DDEVTYPE DeviceType, D3DCAPS9* pCaps) = 0;
    // On success the device is returned through ppReturnedDeviceInterface. hFocusWindow is an X11
    // window id, as HWND is declared here.
    virtual HRESULT CreateDevice(UINT Adapter, D3DDEVTYPE DeviceType, HWND hFocusWindow,
                                 DWORD BehaviorFlags,
                                 D3DPRESENT_PARAMETERS* pPresentationParameters,
                                 IDirect3DDevice9** ppReturnedDeviceInterface) = 0;
};

// Returns a new object with one reference, or null when no EGL/OpenGL 3.3 core context
// can be had (or the layer is disabled through VCA_D3D9_DISABLE).
IDirect3D9* Direct3DCreate9(UINT SDKVersion);

#endif  // VCA_D3D9_H
