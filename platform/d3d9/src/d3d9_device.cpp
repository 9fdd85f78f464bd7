/*
 * d3d9_device.cpp - the Direct3D 9 style object, device and resources on OpenGL 3.3.
 *
 * Principle of operation:
 *  1. Direct3DCreate9 succeeds only when the process can open an EGL display with an
 *     OpenGL 3.3 core context (d3d9_gl.cpp); the capabilities are derived from that
 *     context's limits once per process.
 *  2. A device owns one GL context. Its back buffer is a framebuffer object with an RGBA8
 *     colour texture and, when asked for, a 16-bit depth buffer. Rows are stored top row
 *     first, so GL row 0 is the top of the Direct3D picture: the vertex stage mirrors y
 *     and moves the geometry by half a pixel so that pixel centres fall on integer
 *     screen coordinates as in Direct3D 9, and the cull mode is mapped accordingly.
 *  3. The fixed-function state (render, sampler, texture-stage states, transforms, the
 *     colour write mask) is
 *     kept in the device and turned into GL state and shader uniforms at each draw; a
 *     GLSL program generated per stage configuration (and cached) evaluates up to four
 *     texture stages (ops MODULATE, SELECTARG1/2,
 *     ADD, SUBTRACT, MODULATE2X/4X, MODULATECOLOR_ADDALPHA, DOTPRODUCT3, DISABLE;
 *     arguments DIFFUSE, CURRENT, TEXTURE, TFACTOR, CONSTANT with their modifiers).
 *  4. Offscreen plain surfaces live in memory in their own format (X8R8G8B8, R8G8B8,
 *     YUY2, UYVY); StretchRect uploads them once per change and converts and scales
 *     them into a render target in one pass (4:2:2 to RGB with the BT.601 studio-swing
 *     coefficients, point or linear filtering).
 *  5. GPU surfaces (texture levels, the back buffer) are lockable: a lock reads the
 *     pixels back into memory and an unlock without D3DLOCK_READONLY writes them back.
 *  6. Present reads the back buffer back and draws it into the target window through
 *     the gdi layer (StretchDIBits); without the gdi layer it only validates.
 *  7. Every call takes the device's lock and makes its context current on the calling
 *     thread (TGlScope), so the device may be used from any thread.
 */
#include <epoxy/gl.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <map>
#include <string>
#include <vector>

#include "d3d9.h"
#include "d3d9_gl.h"
#include "d3d9_present.h"

namespace vca_d3d9 {
namespace {

// Only the first four stages reach the generated shader, the sampler objects and the caps.
// SetTexture and SetTextureStageState accept stages up to kMaxStages, so state set on stages 4 to
// 7 is stored and can be read back but is never drawn.
constexpr int kStages = 4;      // texture stages evaluated by the shader
constexpr int kMaxStages = 8;   // stages whose state is stored
// Bounds the sampler-state table; applySampler is only called for stages below kStages.
constexpr int kMaxSamplers = 8;

// ---------------------------------------------------------------- shader sources -----

const char* const kMeshVS = R"(#version 330 core
layout(location = 0) in vec3 aPos;
layout(location = 1) in vec2 aTex;
uniform mat4 uWVP;
uniform vec2 uPixel;
out vec2 vTex;
void main() {
    vec4 p = uWVP * vec4(aPos, 1.0);
    // Direct3D clip space to GL: depth 0..1 to -1..1, rows stored top first, pixel
    // centres on integer screen coordinates.
    gl_Position = vec4(p.x + uPixel.x * p.w, -p.y + uPixel.y * p.w, 2.0 * p.z - p.w, p.w);
    vTex = aTex;
}
)";

// The fragment stage is generated per texture-stage configuration (ops, arguments and
// which stages have a texture): straight-line code with no per-pixel branching on state,
// which matters on a software rasteriser. Programs are cached by that configuration.
std::string stageArgument(DWORD a, int s) {
    // Maps one D3DTA_ argument to a GLSL expression for stage s: the selector bits pick the
    // source, then the modifier bits wrap it. "cur" and "tex" are locals declared by
    // meshFragmentSource, so the result is only valid inside that generated main().
    std::string v;
    switch (a & D3DTA_SELECTMASK) {
        case D3DTA_CURRENT: v = "cur"; break;
        case D3DTA_TEXTURE: v = "tex"; break;
        case D3DTA_TFACTOR: v = "uTFactor"; break;
        case D3DTA_SPECULAR: v = "vec4(0.0)"; break;  // vertices carry no specular colour
        case D3DTA_TEMP: v = "vec4(0.0)"; break;
        // Each stage reads its own element of uConst, which DrawIndexedPrimitive fills from that
        // stage's D3DTSS_CONSTANT at every draw.
        case D3DTA_CONSTANT: v = "uConst[" + std::to_string(s) + "]"; break;
        default: v = "vec4(1.0)"; break;  // DIFFUSE: vertices carry no colour, so white
    }
    // The complement wraps first and alpha replication wraps the result, so
    // TEXTURE|COMPLEMENT|ALPHAREPLICATE becomes vec4(((vec4(1.0) - tex)).a): one minus the texture
    // alpha in all four channels.
    if (a & D3DTA_COMPLEMENT) v = "(vec4(1.0) - " + v + ")";
    if (a & D3DTA_ALPHAREPLICATE) v = "vec4((" + v + ").a)";
    return v;
}

// Builds one stage operation from two argument expressions already produced by stageArgument.
// Results are not clamped here; meshFragmentSource clamps each stage result to 0..1 before it
// becomes the next stage's current colour.
std::string stageOperation(DWORD op, const std::string& a1, const std::string& a2) {
    switch (op) {
        case D3DTOP_SELECTARG2: return a2;
        case D3DTOP_MODULATE: return a1 + " * " + a2;
        case D3DTOP_MODULATE2X: return a1 + " * " + a2 + " * 2.0";
        case D3DTOP_MODULATE4X: return a1 + " * " + a2 + " * 4.0";
        case D3DTOP_ADD: return a1 + " + " + a2;
        case D3DTOP_SUBTRACT: return a1 + " - " + a2;
        // Colour is arg1 × arg2 plus arg1's alpha in every channel; when this is the colour
        // operation only its rgb is kept.
        case D3DTOP_MODULATECOLOR_ADDALPHA: return a1 + " * " + a2 + " + vec4((" + a1 + ").a)";
        // Each rgb is biased from 0..1 to -0.5..0.5 and the dot product is scaled by four. For
        // example, (1, 0.5, 0.5) with itself gives 4 × 0.25 = 1. The scalar fills all four
        // channels.
        case D3DTOP_DOTPRODUCT3: return "vec4(4.0 * dot((" + a1 + ").rgb - 0.5, (" + a2 + ").rgb - 0.5))";
        default: return a1;  // SELECTARG1 and anything not emulated
    }
}

// True when the argument reads the stage's texture sample; modifier bits are masked off, so a
// complemented texture still counts.
bool usesTexture(DWORD a) { return (a & D3DTA_SELECTMASK) == D3DTA_TEXTURE; }

// Emits a fragment shader that evaluates stages 0 to stages-1 in order, starting from opaque white
// in cur. The returned text is also the cache key in TDevice::meshProgram. Configurations that
// emit different code get their own programs, and configurations that emit the same code share
// one, for example ones that differ only in the arguments of a disabled stage.
std::string meshFragmentSource(const DWORD (*tss)[33], const bool* hasTex, int stages) {
    // All four samplers and both constant uniforms are always declared, so meshProgram can look up
    // the same names in every generated program. Uniforms a configuration does not read are
    // inactive, their locations are -1, and GL ignores glUniform calls on -1.
    std::string src =
        "#version 330 core\n"
        "in vec2 vTex;\nout vec4 oColor;\n"
        "uniform sampler2D uTex0;\nuniform sampler2D uTex1;\nuniform sampler2D uTex2;\nuniform sampler2D uTex3;\n"
        "uniform vec4 uConst[4];\nuniform vec4 uTFactor;\n"
        "void main() {\n    vec4 cur = vec4(1.0);\n    vec4 tex;\n    vec4 c;\n";
    // Evaluation ends at the first stage whose colour op is DISABLE. If stage 1 is disabled,
    // stages 2 and 3 are left out even when they are configured.
    for (int s = 0; s < stages; ++s) {
        const DWORD* t = tss[s];
        if (t[D3DTSS_COLOROP] == D3DTOP_DISABLE) break;
        // Alpha is computed only when this stage's alpha op is enabled and the colour op is not
        // DOTPRODUCT3, whose result already supplies alpha.
        const bool alphaOn = t[D3DTSS_ALPHAOP] != D3DTOP_DISABLE && t[D3DTSS_COLOROP] != D3DTOP_DOTPRODUCT3;
        const bool needTex = usesTexture(t[D3DTSS_COLORARG1]) || usesTexture(t[D3DTSS_COLORARG2]) ||
                             (alphaOn && (usesTexture(t[D3DTSS_ALPHAARG1]) || usesTexture(t[D3DTSS_ALPHAARG2])));
        // The texture is sampled only if an argument this stage actually uses reads it. A stage
        // without a bound texture samples as white, so MODULATE with no texture passes the current
        // colour through unchanged.
        if (needTex)
            src += hasTex[s] ? "    tex = texture(uTex" + std::to_string(s) + ", vTex);\n" : "    tex = vec4(1.0);\n";
        // The colour operation's full vec4 lands in c; only c.rgb is kept, except after
        // DOTPRODUCT3.
        src += "    c = " + stageOperation(t[D3DTSS_COLOROP], stageArgument(t[D3DTSS_COLORARG1], s),
                                           stageArgument(t[D3DTSS_COLORARG2], s)) + ";\n";
        // The new current colour is formed in one of three ways. DOTPRODUCT3 takes all four
        // channels of its result. An enabled alpha op supplies alpha from its own expression and
        // its rgb is dropped. A disabled alpha op keeps the previous alpha. With the default
        // states, stage 0 gives cur = texture colour and texture alpha.
        if (t[D3DTSS_COLOROP] == D3DTOP_DOTPRODUCT3)
            src += "    cur = clamp(c, 0.0, 1.0);\n";  // a dot product fills alpha as well
        else if (alphaOn)
            src += "    cur = clamp(vec4(c.rgb, (" +
                   stageOperation(t[D3DTSS_ALPHAOP], stageArgument(t[D3DTSS_ALPHAARG1], s),
                                  stageArgument(t[D3DTSS_ALPHAARG2], s)) + ").a), 0.0, 1.0);\n";
        else
            src += "    cur = clamp(vec4(c.rgb, cur.a), 0.0, 1.0);\n";
    }
    // Whatever cur holds after the last evaluated stage is the fragment colour; when stage 0 is
    // disabled it stays opaque white.
    src += "    oColor = cur;\n}\n";
    return src;
}

// Draws one triangle that covers the viewport without any vertex buffer. gl_VertexID 0, 1 and 2
// give (-1,-1), (3,-1) and (-1,3); for id 1, x = 1×4-1 = 3 and y = 0×2-1 = -1. StretchRect sets
// the viewport to the destination rectangle, and the fragment shader maps each covered pixel back
// to the source.
const char* const kBlitVS = R"(#version 330 core
void main() {
    vec2 p = vec2(float((gl_VertexID & 1) * 4 - 1), float((gl_VertexID & 2) * 2 - 1));
    gl_Position = vec4(p, 0.0, 1.0);
}
)";

// Converts and scales one source rectangle into the destination viewport.
// Converts and scales one source rectangle into the destination viewport. Compiled once
// per source layout (FORMAT 0 RGB(A), 1 YUY2, 2 UYVY) and filter (LINEAR 0 or 1), so the
// per-pixel code has no branches on state.
const char* const kBlitFS = R"(
out vec4 oColor;
uniform sampler2D uSrc;
uniform vec2 uDstOrigin;
uniform vec2 uScale;
uniform vec2 uSrcOrigin;
uniform ivec2 uSrcMin;
uniform ivec2 uSrcMax;

vec3 fetch(ivec2 p) {
    p = clamp(p, uSrcMin, uSrcMax);
#if FORMAT == 0
    return texelFetch(uSrc, p, 0).rgb;
#else
    vec4 t = texelFetch(uSrc, ivec2(p.x >> 1, p.y), 0) * 255.0;
    bool odd = (p.x & 1) != 0;
#if FORMAT == 1
    float y = odd ? t.b : t.r;
    float u = t.g - 128.0, v = t.a - 128.0;
#else
    float y = odd ? t.a : t.g;
    float u = t.r - 128.0, v = t.b - 128.0;
#endif
    float c = 1.164 * (y - 16.0);
    return clamp(vec3(c + 1.596 * v, c - 0.392 * u - 0.813 * v, c + 2.017 * u) / 255.0, 0.0, 1.0);
#endif
}

void main() {
    vec2 s = (gl_FragCoord.xy - uDstOrigin) * uScale - 0.5 + uSrcOrigin;
#if LINEAR
    vec2 b = floor(s);
    vec2 f = s - b;
    ivec2 i = ivec2(b);
    vec3 top = mix(fetch(i), fetch(i + ivec2(1, 0)), f.x);
    vec3 bottom = mix(fetch(i + ivec2(0, 1)), fetch(i + ivec2(1, 1)), f.x);
    oColor = vec4(mix(top, bottom, f.y), 1.0);
#else
    oColor = vec4(fetch(ivec2(floor(s + 0.5))), 1.0);
#endif
}
)";

// Compiles one shader stage. On failure it deletes the object and returns 0, so callers only test
// for zero; no info log is fetched.
GLuint compile(GLenum type, const char* src) {
    GLuint s = glCreateShader(type);
    glShaderSource(s, 1, &src, nullptr);
    glCompileShader(s);
    GLint ok = 0;
    glGetShaderiv(s, GL_COMPILE_STATUS, &ok);
    if (!ok) {
        glDeleteShader(s);
        return 0;
    }
    return s;
}

// Compiles both stages and links them, returning 0 if either compile or the link fails. Callers
// treat 0 as "no program".
GLuint link(const char* vs, const char* fs) {
    GLuint v = compile(GL_VERTEX_SHADER, vs), f = compile(GL_FRAGMENT_SHADER, fs);
    GLuint p = 0;
    if (v && f) {
        p = glCreateProgram();
        glAttachShader(p, v);
        glAttachShader(p, f);
        glLinkProgram(p);
        GLint ok = 0;
        glGetProgramiv(p, GL_LINK_STATUS, &ok);
        if (!ok) {
            glDeleteProgram(p);
            p = 0;
        }
    }
    // The shader objects are deleted whatever the outcome; a linked program keeps working after
    // its shaders are deleted, so nothing else needs to keep them.
    if (v) glDeleteShader(v);
    if (f) glDeleteShader(f);
    return p;
}

// ------------------------------------------------------------------ formats ---------

// Bytes per pixel of a format in memory; 0 when the layer cannot hold it.
UINT bytesPerPixel(D3DFORMAT fmt) {
    // These five formats are the only ones surfaces can hold; CreateOffscreenPlainSurface rejects
    // any format that maps to 0 here.
    switch (fmt) {
        case D3DFMT_X8R8G8B8:
        case D3DFMT_A8R8G8B8:
            return 4;
        case D3DFMT_R8G8B8:
            return 3;
        case D3DFMT_YUY2:
        case D3DFMT_UYVY:
            return 2;
        default:
            return 0;
    }
}

// The only formats CreateTexture accepts. Together with R8G8B8, these are the memory layouts
// StretchRect copies without the conversion shader.
bool isRgb32(D3DFORMAT fmt) { return fmt == D3DFMT_X8R8G8B8 || fmt == D3DFMT_A8R8G8B8; }

// Row pitch in bytes of a surface in memory; 0 on overflow. Rows are packed (4:2:2 rows
// hold whole pixel pairs) so that a caller's row length in pixels always matches.
UINT pitchOf(D3DFORMAT fmt, UINT width) {
    // Example: YUY2 at width 5 is rounded up to 6 pixels, giving 12 bytes (three pixel pairs);
    // R8G8B8 at width 5 gives 15 bytes. An unsupported format has bpp 0 and yields 0, which
    // initMemory treats as failure.
    const uint64_t bpp = bytesPerPixel(fmt);
    uint64_t w = width;
    if (fmt == D3DFMT_YUY2 || fmt == D3DFMT_UYVY) w = (w + 1) & ~uint64_t(1);
    const uint64_t pitch = w * bpp;
    // Keeps the pitch within INT range, since D3DLOCKED_RECT::Pitch is an INT.
    return pitch > 0x7fffffffu ? 0 : UINT(pitch);
}

// Maps a D3DBLEND_ value to a glBlendFunc factor; values outside the ten listed fall back to
// GL_ONE.
GLenum blendFactor(DWORD v) {
    switch (v) {
        case D3DBLEND_ZERO: return GL_ZERO;
        case D3DBLEND_ONE: return GL_ONE;
        case D3DBLEND_SRCCOLOR: return GL_SRC_COLOR;
        case D3DBLEND_INVSRCCOLOR: return GL_ONE_MINUS_SRC_COLOR;
        case D3DBLEND_SRCALPHA: return GL_SRC_ALPHA;
        case D3DBLEND_INVSRCALPHA: return GL_ONE_MINUS_SRC_ALPHA;
        case D3DBLEND_DESTALPHA: return GL_DST_ALPHA;
        case D3DBLEND_INVDESTALPHA: return GL_ONE_MINUS_DST_ALPHA;
        case D3DBLEND_DESTCOLOR: return GL_DST_COLOR;
        case D3DBLEND_INVDESTCOLOR: return GL_ONE_MINUS_DST_COLOR;
        default: return GL_ONE;
    }
}

// D3DTADDRESS_WRAP and every value not listed become GL_REPEAT.
GLint addressMode(DWORD v) {
    switch (v) {
        case D3DTADDRESS_MIRROR: return GL_MIRRORED_REPEAT;
        case D3DTADDRESS_CLAMP: return GL_CLAMP_TO_EDGE;
        case D3DTADDRESS_BORDER: return GL_CLAMP_TO_BORDER;
        default: return GL_REPEAT;
    }
}

// Declared early so TResource can hold a device pointer and call into it before TDevice is
// defined.
class TDevice;

// ------------------------------------------------------------------ resources -------

// Common reference counting. While the caller holds a reference, a resource holds one on
// its device (as Direct3D 9 does), unless it is part of another object (the back buffer,
// a texture's level). The device's own bindings (texture stages, stream, indices) keep a
// resource alive with a separate bind count instead, so that a device and a resource
// bound to it never keep each other alive once the caller has released both.
template <class Base>
class TResource : public Base {
public:
    // Copies the device's GL core pointer, so the resource's own GL calls can make that context
    // current without going through the device.
    TResource(TDevice* pDevice, bool bHoldsDevice);
    // This is the count seen by callers, and it starts at 1 for the creator; device bindings are
    // counted separately in m_dwBinds.
    DWORD AddRef() override { return ++m_dwRefs; }
    DWORD Release() override;
    HRESULT GetDevice(IDirect3DDevice9** ppDevice) override;
    // Called by the device, under its lock.
    void bind() { ++m_dwBinds; }
    // Called when the device drops a binding. If the caller had already released its last
    // reference, the object is destroyed here.
    void unbind() {
        if (--m_dwBinds == 0 && m_dwRefs == 0) delete this;
    }

protected:
    // Protected so that objects go away only through Release or unbind.
    ~TResource() override;
    std::shared_ptr<TGlCore> m_core;
    TDevice* m_pDevice;
    // False for sub-objects whose lifetime belongs to another object. Release clears it before
    // deleting, so the device is released only once.
    bool m_bHoldsDevice;
    std::atomic<DWORD> m_dwRefs{1};
    std::atomic<DWORD> m_dwBinds{0};
};

// A 2-D picture: in memory (offscreen plain surface) or in a GL texture (texture level,
// back buffer). Both kinds can be locked.
class TSurface final : public TResource<IDirect3DSurface9> {
public:
    // The creator picks the storage afterwards: initMemory for an offscreen plain surface, or
    // attachTexture for a texture level or the back buffer.
    TSurface(TDevice* pDevice, bool bHoldsDevice, UINT w, UINT h, D3DFORMAT fmt, DWORD usage,
             D3DPOOL pool)
        : TResource(pDevice, bHoldsDevice), m_w(w), m_h(h), m_fmt(fmt), m_usage(usage), m_pool(pool) {}

    D3DRESOURCETYPE GetType() override { return D3DRTYPE_SURFACE; }
    // Reports the size, format, usage and pool given at creation, with no multisampling.
    HRESULT GetDesc(D3DSURFACE_DESC* pDesc) override {
        if (!pDesc) return D3DERR_INVALIDCALL;
        *pDesc = D3DSURFACE_DESC{m_fmt, D3DRTYPE_SURFACE, m_usage, m_pool, D3DMULTISAMPLE_NONE, 0, m_w, m_h};
        return D3D_OK;
    }
    HRESULT LockRect(D3DLOCKED_RECT* pLockedRect, const RECT* pRect, DWORD Flags) override;
    HRESULT UnlockRect() override;

    // Memory surface: allocates the pixels. GPU surface: adopts a texture owned elsewhere
    // (bOwnsTexture false) or of its own.
    bool initMemory();
    // Marks the surface as GPU-backed. When bOwns is false, the destructor leaves the texture to
    // its owner (the TTexture or the device).
    void attachTexture(GLuint tex, bool bOwns) {
        m_tex = tex;
        m_bOwnsTexture = bOwns;
        m_bGpu = true;
    }
    // A GL texture holding the current pixels (uploads a memory surface when changed) and
    // the blit format code of the shader.
    GLuint sourceTexture(int* piFormat);
    // Memory surfaces in an RGB layout: writes the source rectangle into texture `tex` at
    // (x, y), converting B, G, R(, X) to the texture's format on the way.
    bool uploadInto(GLuint tex, const RECT& src, int x, int y);
    // The GL texture of a GPU surface; it stays 0 for memory surfaces.
    GLuint texture() const { return m_tex; }
    // The framebuffer object that draws into this GPU surface (created on first use).
    GLuint framebuffer();
    bool gpu() const { return m_bGpu; }
    UINT width() const { return m_w; }
    UINT height() const { return m_h; }
    D3DFORMAT format() const { return m_fmt; }
    // Reads the whole GPU surface top row first as B, G, R, X bytes.
    bool readBack(std::vector<BYTE>& out);

protected:
    ~TSurface() override;

private:
    UINT m_w, m_h;
    D3DFORMAT m_fmt;
    DWORD m_usage;
    D3DPOOL m_pool;
    // Set only by attachTexture. It decides whether locks go through GL read-back and whether
    // StretchRect accepts the surface as a destination.
    bool m_bGpu = false;
    GLuint m_tex = 0;
    bool m_bOwnsTexture = false;
    // Created on first call to framebuffer() and deleted with the surface.
    GLuint m_fbo = 0;
    GLuint m_uploadTex = 0;  // memory surfaces: the uploaded copy
    // Starts set and is set again by every writing unlock of a memory surface. sourceTexture
    // uploads m_mem only while it is set, so an unchanged picture goes to GL once.
    bool m_bDirty = true;
    // For memory surfaces this is the picture itself; for GPU surfaces it is a scratch copy filled
    // at lock and written back at unlock.
    std::vector<BYTE> m_mem;
    // Bytes per row of m_mem. For memory surfaces it comes from pitchOf; for GPU surfaces it is
    // set to width × 4 at each lock.
    UINT m_pitch = 0;
    bool m_bLocked = false;
    // Flags of the current lock; UnlockRect skips the write-back when they include
    // D3DLOCK_READONLY.
    DWORD m_lockFlags = 0;
};

// A single-level texture that owns its GL texture. Its one level is a TSurface sharing that
// texture name, and all locking goes through that level.
class TTexture final : public TResource<IDirect3DTexture9> {
public:
    TTexture(TDevice* pDevice, UINT w, UINT h, D3DFORMAT fmt, DWORD usage, D3DPOOL pool)
        : TResource(pDevice, true), m_w(w), m_h(h), m_fmt(fmt), m_usage(usage), m_pool(pool) {}
    bool init();
    D3DRESOURCETYPE GetType() override { return D3DRTYPE_TEXTURE; }
    // Always one level, matching CreateTexture, which rejects Levels above 1.
    DWORD GetLevelCount() override { return 1; }
    HRESULT GetLevelDesc(UINT Level, D3DSURFACE_DESC* pDesc) override {
        if (Level != 0 || !pDesc) return D3DERR_INVALIDCALL;
        *pDesc = D3DSURFACE_DESC{m_fmt, D3DRTYPE_SURFACE, m_usage, m_pool, D3DMULTISAMPLE_NONE, 0, m_w, m_h};
        return D3D_OK;
    }
    // Hands out the level with an extra reference that the caller must release.
    HRESULT GetSurfaceLevel(UINT Level, IDirect3DSurface9** pp) override {
        if (Level != 0 || !pp) return D3DERR_INVALIDCALL;
        m_level->AddRef();
        *pp = m_level;
        return D3D_OK;
    }
    // Locking is forwarded to the level surface, so the texture and a surface taken from it share
    // one lock state.
    HRESULT LockRect(UINT Level, D3DLOCKED_RECT* p, const RECT* r, DWORD f) override {
        if (Level != 0) return D3DERR_INVALIDCALL;
        return m_level->LockRect(p, r, f);
    }
    HRESULT UnlockRect(UINT Level) override {
        if (Level != 0) return D3DERR_INVALIDCALL;
        return m_level->UnlockRect();
    }
    GLuint texture() const { return m_tex; }

protected:
    ~TTexture() override;

private:
    UINT m_w, m_h;
    D3DFORMAT m_fmt;
    DWORD m_usage;
    D3DPOOL m_pool;
    GLuint m_tex = 0;
    // Created in init and released in the destructor.
    TSurface* m_level = nullptr;
};

// Vertex and index buffers: a memory copy the caller locks, uploaded to a GL buffer on
// unlock.
template <class Base, class Desc>
class TBuffer final : public TResource<Base> {
public:
    // Vertex buffers pass D3DFMT_UNKNOWN and an FVF; index buffers pass their index format and FVF
    // 0. The stored type is what GetType reports.
    TBuffer(TDevice* pDevice, UINT size, DWORD usage, D3DFORMAT fmt, DWORD fvf, D3DPOOL pool,
            D3DRESOURCETYPE type)
        : TResource<Base>(pDevice, true), m_size(size), m_usage(usage), m_fmt(fmt), m_fvf(fvf),
          m_pool(pool), m_type(type) {}
    bool init();
    D3DRESOURCETYPE GetType() override { return m_type; }
    // Only one lock at a time, and flags are ignored. No GL work happens here, so the returned
    // pointer into m_mem is plain memory and stays valid until Unlock.
    HRESULT Lock(UINT offset, UINT size, void** pp, DWORD) override {
        if (!pp || m_bLocked) return D3DERR_INVALIDCALL;
        // Size 0 means "to the end": offset 40 in a 100-byte buffer locks 60 bytes. std::min keeps
        // the subtraction from wrapping when the offset is past the end; the next line then
        // rejects that offset.
        if (size == 0) size = m_size - std::min(offset, m_size);
        // The check is written as size > m_size - offset rather than offset + size > m_size, so it
        // cannot overflow UINT.
        if (offset > m_size || size > m_size - offset) return D3DERR_INVALIDCALL;
        m_bLocked = true;
        m_lockOffset = offset;
        m_lockSize = size;
        *pp = m_mem.data() + offset;
        return D3D_OK;
    }
    HRESULT Unlock() override;
    HRESULT GetDesc(Desc* pDesc) override;
    GLuint buffer() const { return m_buf; }
    UINT size() const { return m_size; }
    D3DFORMAT format() const { return m_fmt; }

protected:
    ~TBuffer() override;

private:
    UINT m_size;
    DWORD m_usage;
    D3DFORMAT m_fmt;
    DWORD m_fvf;
    D3DPOOL m_pool;
    D3DRESOURCETYPE m_type;
    // CPU copy of the whole buffer; it stays at m_size bytes, and Unlock sends only the locked
    // range to m_buf.
    std::vector<BYTE> m_mem;
    GLuint m_buf = 0;
    bool m_bLocked = false;
    UINT m_lockOffset = 0, m_lockSize = 0;
};

using TVertexBuffer = TBuffer<IDirect3DVertexBuffer9, D3DVERTEXBUFFER_DESC>;
using TIndexBuffer = TBuffer<IDirect3DIndexBuffer9, D3DINDEXBUFFER_DESC>;

// ------------------------------------------------------------------ device ----------

D3DMATRIX identity() {
    // Used to initialise and reset all three transforms.
    D3DMATRIX m{};
    m._11 = m._22 = m._33 = m._44 = 1.0f;
    return m;
}

// Row-major product r = a × b. With row vectors, p × (a × b) applies a first, so multiply(world,
// view) applies the world matrix before the view.
D3DMATRIX multiply(const D3DMATRIX& a, const D3DMATRIX& b) {
    D3DMATRIX r{};
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) {
            float s = 0.0f;
            for (int k = 0; k < 4; ++k) s += a.m[i][k] * b.m[k][j];
            r.m[i][j] = s;
        }
    return r;
}

// All Direct3D state is kept in plain arrays and turned into GL state only inside the calls that
// draw or copy (Clear, DrawIndexedPrimitive, StretchRect, Present). The setters just store values
// while holding the lock TGlScope takes.
class TDevice final : public IDirect3DDevice9 {
public:
    // The device is not usable until init succeeds; CreateDevice releases it when init fails.
    TDevice(std::shared_ptr<TGlCore> core, const D3DCAPS9& caps, HWND hFocus)
        : m_core(std::move(core)), m_caps(caps), m_hFocus(hFocus) {}
    bool init(const D3DPRESENT_PARAMETERS& pp);

    DWORD AddRef() override { return ++m_dwRefs; }
    // Resources that hold the device keep this count above zero, so the device outlives every
    // resource the caller still holds.
    DWORD Release() override {
        const DWORD n = --m_dwRefs;
        if (n == 0) delete this;
        return n;
    }
    HRESULT GetDeviceCaps(D3DCAPS9* pCaps) override {
        if (!pCaps) return D3DERR_INVALIDCALL;
        *pCaps = m_caps;
        return D3D_OK;
    }
    HRESULT Reset(D3DPRESENT_PARAMETERS* pp) override;
    HRESULT Present(const RECT* pSourceRect, const RECT* pDestRect, HWND hDestWindowOverride,
                    const RGNDATA* pDirtyRegion) override;
    // Only swap chain 0 and back buffer 0 exist. createBackBuffer replaces the surface on Reset,
    // so a pointer obtained here refers to the old surface afterwards.
    HRESULT GetBackBuffer(UINT iSwapChain, UINT iBackBuffer, D3DBACKBUFFER_TYPE,
                          IDirect3DSurface9** pp) override {
        if (iSwapChain != 0 || iBackBuffer != 0 || !pp) return D3DERR_INVALIDCALL;
        TGlScope scope(m_core.get());
        if (!m_pBackBuffer) return D3DERR_INVALIDCALL;
        m_pBackBuffer->AddRef();
        *pp = m_pBackBuffer;
        return D3D_OK;
    }
    HRESULT CreateTexture(UINT Width, UINT Height, UINT Levels, DWORD Usage, D3DFORMAT Format,
                          D3DPOOL Pool, IDirect3DTexture9** ppTexture, HANDLE*) override;
    HRESULT CreateVertexBuffer(UINT Length, DWORD Usage, DWORD FVF, D3DPOOL Pool,
                               IDirect3DVertexBuffer9** pp, HANDLE*) override;
    HRESULT CreateIndexBuffer(UINT Length, DWORD Usage, D3DFORMAT Format, D3DPOOL Pool,
                              IDirect3DIndexBuffer9** pp, HANDLE*) override;
    HRESULT StretchRect(IDirect3DSurface9* pSourceSurface, const RECT* pSourceRect,
                        IDirect3DSurface9* pDestSurface, const RECT* pDestRect,
                        D3DTEXTUREFILTERTYPE Filter) override;
    HRESULT CreateOffscreenPlainSurface(UINT Width, UINT Height, D3DFORMAT Format, D3DPOOL Pool,
                                        IDirect3DSurface9** ppSurface, HANDLE*) override;
    // The scene flag only rejects nesting. DrawIndexedPrimitive refuses to draw outside a scene;
    // Clear, StretchRect and Present do not check it.
    HRESULT BeginScene() override {
        TGlScope scope(m_core.get());
        if (m_bInScene) return D3DERR_INVALIDCALL;
        m_bInScene = true;
        return D3D_OK;
    }
    HRESULT EndScene() override {
        TGlScope scope(m_core.get());
        if (!m_bInScene) return D3DERR_INVALIDCALL;
        m_bInScene = false;
        return D3D_OK;
    }
    HRESULT Clear(DWORD Count, const RECT* pRects, DWORD Flags, D3DCOLOR Color, float Z,
                  DWORD Stencil) override;
    // Only world, view and projection are stored; other transform types, such as texture
    // transforms, are rejected.
    HRESULT SetTransform(D3DTRANSFORMSTATETYPE State, const D3DMATRIX* pMatrix) override {
        D3DMATRIX* slot = transformSlot(State);
        if (!slot || !pMatrix) return D3DERR_INVALIDCALL;
        TGlScope scope(m_core.get());
        *slot = *pMatrix;
        return D3D_OK;
    }
    HRESULT GetTransform(D3DTRANSFORMSTATETYPE State, D3DMATRIX* pMatrix) override {
        D3DMATRIX* slot = transformSlot(State);
        if (!slot || !pMatrix) return D3DERR_INVALIDCALL;
        TGlScope scope(m_core.get());
        *pMatrix = *slot;
        return D3D_OK;
    }
    // Any state number below 256 is stored as given without checking its value; only the states
    // DrawIndexedPrimitive reads have an effect.
    HRESULT SetRenderState(D3DRENDERSTATETYPE State, DWORD Value) override {
        if (UINT(State) >= 256) return D3DERR_INVALIDCALL;
        TGlScope scope(m_core.get());
        m_rs[State] = Value;
        return D3D_OK;
    }
    HRESULT GetRenderState(D3DRENDERSTATETYPE State, DWORD* pValue) override {
        if (UINT(State) >= 256 || !pValue) return D3DERR_INVALIDCALL;
        TGlScope scope(m_core.get());
        *pValue = m_rs[State];
        return D3D_OK;
    }
    HRESULT SetTexture(DWORD Stage, IDirect3DBaseTexture9* pTexture) override;
    // Types 0..32 fit the 33-entry rows of m_tss.
    HRESULT SetTextureStageState(DWORD Stage, D3DTEXTURESTAGESTATETYPE Type, DWORD Value) override {
        if (Stage >= kMaxStages || UINT(Type) > 32) return D3DERR_INVALIDCALL;
        TGlScope scope(m_core.get());
        m_tss[Stage][Type] = Value;
        return D3D_OK;
    }
    HRESULT GetTextureStageState(DWORD Stage, D3DTEXTURESTAGESTATETYPE Type, DWORD* pValue) override {
        if (Stage >= kMaxStages || UINT(Type) > 32 || !pValue) return D3DERR_INVALIDCALL;
        TGlScope scope(m_core.get());
        *pValue = m_tss[Stage][Type];
        return D3D_OK;
    }
    // Sampler types 0..13 fit the 14-entry rows of m_ss.
    HRESULT SetSamplerState(DWORD Sampler, D3DSAMPLERSTATETYPE Type, DWORD Value) override {
        if (Sampler >= kMaxSamplers || UINT(Type) > 13) return D3DERR_INVALIDCALL;
        TGlScope scope(m_core.get());
        m_ss[Sampler][Type] = Value;
        return D3D_OK;
    }
    HRESULT GetSamplerState(DWORD Sampler, D3DSAMPLERSTATETYPE Type, DWORD* pValue) override {
        if (Sampler >= kMaxSamplers || UINT(Type) > 13 || !pValue) return D3DERR_INVALIDCALL;
        TGlScope scope(m_core.get());
        *pValue = m_ss[Sampler][Type];
        return D3D_OK;
    }
    HRESULT DrawIndexedPrimitive(D3DPRIMITIVETYPE Type, INT BaseVertexIndex, UINT MinVertexIndex,
                                 UINT NumVertices, UINT startIndex, UINT primCount) override;
    // Stored as given; DrawIndexedPrimitive tests only D3DFVF_XYZ and D3DFVF_TEX1.
    HRESULT SetFVF(DWORD FVF) override {
        TGlScope scope(m_core.get());
        m_fvf = FVF;
        return D3D_OK;
    }
    HRESULT SetStreamSource(UINT StreamNumber, IDirect3DVertexBuffer9* pStreamData,
                            UINT OffsetInBytes, UINT Stride) override;
    HRESULT SetIndices(IDirect3DIndexBuffer9* pIndexData) override;

    // Resources copy this pointer when they are constructed.
    const std::shared_ptr<TGlCore>& core() const { return m_core; }

protected:
    ~TDevice() override;

private:
    // Returns null for unsupported types, which SetTransform and GetTransform turn into
    // INVALIDCALL.
    D3DMATRIX* transformSlot(D3DTRANSFORMSTATETYPE s) {
        switch (s) {
            case D3DTS_WORLD: return &m_world;
            case D3DTS_VIEW: return &m_view;
            case D3DTS_PROJECTION: return &m_proj;
            default: return nullptr;
        }
    }
    void setDefaultStates();
    // Drops every binding through unbind, which may destroy resources the caller has already
    // released.
    void releaseBindings();
    bool createBackBuffer();
    void applySampler(int stage);

    // The device's GL context; a TGlScope on it takes the device's lock and makes the context
    // current for every call.
    std::shared_ptr<TGlCore> m_core;
    // The creator's caps. They are used for the size checks in Reset and the create calls, and for
    // the anisotropy clamp.
    D3DCAPS9 m_caps;
    // Fallback window for Present when neither an override nor hDeviceWindow is given.
    HWND m_hFocus;
    std::atomic<DWORD> m_dwRefs{1};
    // Present parameters after defaults: width and height at least 1, and D3DFMT_UNKNOWN replaced
    // by X8R8G8B8.
    D3DPRESENT_PARAMETERS m_pp{};
    // The device holds one reference to this surface; createBackBuffer replaces it.
    TSurface* m_pBackBuffer = nullptr;
    // Back-buffer GL objects. m_depthRb stays 0 unless EnableAutoDepthStencil is set, and Clear,
    // DrawIndexedPrimitive and framebuffer() test it to decide whether depth exists.
    GLuint m_colorTex = 0, m_depthRb = 0;
    // Mesh programs by texture-stage configuration.
    struct TMeshProgram {
        GLuint prog = 0;
        // Looked up once when the program is linked, and reused at every draw.
        GLint uWVP = -1, uPixel = -1, uConst = -1, uTFactor = -1;
    };
    // Returns null when the generated shader fails to compile or link.
    const TMeshProgram* meshProgram(const bool* hasTex);
    // Keyed by the generated fragment source; entries live until the device is destroyed.
    std::map<std::string, TMeshProgram> m_meshPrograms;
    // Six blit programs indexed by [source format code][linear], all linked in init. m_blitVao is
    // an empty array object, because a core profile needs one bound to draw even without
    // attributes.
    GLuint m_blitProg[3][2] = {}, m_vao = 0, m_blitVao = 0;
    // One sampler object per evaluated stage; applySampler rewrites its parameters before every
    // draw.
    GLuint m_samplers[kStages] = {};
    bool m_bInScene = false;

    DWORD m_rs[256] = {};
    DWORD m_tss[kMaxStages][33] = {};
    DWORD m_ss[kMaxSamplers][14] = {};
    // Kept alive by bind counts rather than references. SetTexture casts whatever it is given to
    // TTexture.
    IDirect3DTexture9* m_tex[kMaxStages] = {};
    D3DMATRIX m_world = identity(), m_view = identity(), m_proj = identity();
    DWORD m_fvf = 0;
    TVertexBuffer* m_pStream = nullptr;
    // Set by SetStreamSource. A stride of 0 makes DrawIndexedPrimitive refuse to draw.
    UINT m_streamOffset = 0, m_streamStride = 0;
    TIndexBuffer* m_pIndices = nullptr;

    // uniform locations of the mesh program
    GLint m_uBlit[3][2][8] = {};

    // TSurface::framebuffer reads m_pBackBuffer and m_depthRb to attach the depth buffer only to
    // the back buffer.
    friend class TSurface;
};

// ------------------------------------------------------------------ TResource -------

template <class Base>
TResource<Base>::TResource(TDevice* pDevice, bool bHoldsDevice)
    : m_core(pDevice->core()), m_pDevice(pDevice), m_bHoldsDevice(bHoldsDevice) {
    // The reference taken here is dropped either in Release, when the caller's count reaches zero,
    // or in the destructor.
    if (m_bHoldsDevice) m_pDevice->AddRef();
}

// Releases the device only if Release has not already done so; Release clears the flag before
// deleting.
template <class Base>
TResource<Base>::~TResource() {
    if (m_bHoldsDevice) m_pDevice->Release();
}

// When the count reaches zero, the device pointer is saved and the flag cleared before any delete,
// because this object may be freed just below. The device is released last; if that destroys it,
// releaseBindings deletes this object if it is still bound.
template <class Base>
DWORD TResource<Base>::Release() {
    const DWORD n = --m_dwRefs;
    if (n != 0) return n;
    TDevice* pDevice = m_bHoldsDevice ? m_pDevice : nullptr;
    m_bHoldsDevice = false;
    // Still bound: the device deletes it at the unbind (perhaps while the device itself
    // goes away just below), so nothing of this object is touched after that.
    if (m_dwBinds == 0) delete this;
    if (pDevice) pDevice->Release();
    return 0;
}

// Adds a reference to the device even for sub-objects that do not hold one themselves.
template <class Base>
HRESULT TResource<Base>::GetDevice(IDirect3DDevice9** ppDevice) {
    if (!ppDevice) return D3DERR_INVALIDCALL;
    m_pDevice->AddRef();
    *ppDevice = m_pDevice;
    return D3D_OK;
}

// ------------------------------------------------------------------ TSurface --------

bool TSurface::initMemory() {
    // Zero-sized surfaces and unsupported formats fail here. The picture is zero-filled, so a new
    // surface holds all-zero bytes until it is written.
    m_pitch = pitchOf(m_fmt, m_w);
    if (m_pitch == 0 || m_w == 0 || m_h == 0) return false;
    const uint64_t bytes = uint64_t(m_pitch) * m_h;
    // Caps the allocation at 0x7fffffff bytes, the same range as the pitch; for example, 8192 ×
    // 8192 X8R8G8B8 is 256 MiB and passes.
    if (bytes > 0x7fffffffu) return false;
    try {
        m_mem.assign(size_t(bytes), 0);
    } catch (...) {
        return false;
    }
    return true;
}

// The context is made current only when there are GL objects to free; a borrowed texture is left
// to its owner.
TSurface::~TSurface() {
    if (m_tex || m_fbo || m_uploadTex) {
        TGlScope scope(m_core.get());
        if (m_fbo) glDeleteFramebuffers(1, &m_fbo);
        if (m_uploadTex) glDeleteTextures(1, &m_uploadTex);
        if (m_bOwnsTexture && m_tex) glDeleteTextures(1, &m_tex);
    }
}

// Memory surfaces return 0. The FBO is made on the first call and then reused. It is left bound
// only when newly created, so callers bind it themselves. If it is incomplete, 0 is returned and
// the next call tries again.
GLuint TSurface::framebuffer() {
    if (!m_bGpu) return 0;
    if (!m_fbo) {
        glGenFramebuffers(1, &m_fbo);
        glBindFramebuffer(GL_FRAMEBUFFER, m_fbo);
        glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, m_tex, 0);
        // The depth renderbuffer has the back buffer's size, so only the back buffer gets it;
        // texture levels used as targets get colour only.
        if (m_pDevice->m_pBackBuffer == this && m_pDevice->m_depthRb)
            glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, GL_RENDERBUFFER,
                                      m_pDevice->m_depthRb);
        if (glCheckFramebufferStatus(GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE) {
            glDeleteFramebuffers(1, &m_fbo);
            m_fbo = 0;
        }
    }
    return m_fbo;
}

// Works only for GPU surfaces, since it reads through their framebuffer. GL row 0 holds the top
// row, so rows arrive in Direct3D order without flipping: width × height × 4 bytes at a pitch of
// width × 4.
bool TSurface::readBack(std::vector<BYTE>& out) {
    GLuint fbo = framebuffer();
    if (!fbo) return false;
    try {
        out.resize(size_t(m_w) * m_h * 4);
    } catch (...) {
        return false;
    }
    glBindFramebuffer(GL_READ_FRAMEBUFFER, fbo);
    // Alignment 4 and row length 0 make GL write rows of exactly width × 4 bytes, matching the
    // vector size.
    glPixelStorei(GL_PACK_ALIGNMENT, 4);
    glPixelStorei(GL_PACK_ROW_LENGTH, 0);
    glReadPixels(0, 0, GLsizei(m_w), GLsizei(m_h), GL_BGRA, GL_UNSIGNED_INT_8_8_8_8_REV, out.data());
    return glGetError() == GL_NO_ERROR;
}

// One lock at a time. The rectangle only moves pBits: the whole picture is in m_mem, and the pitch
// is that of a full row. Example: X8R8G8B8 width 100, rect left 10 top 2 gives pBits = base +
// 2×400 + 10×4 = base + 840.
HRESULT TSurface::LockRect(D3DLOCKED_RECT* pLockedRect, const RECT* pRect, DWORD Flags) {
    if (!pLockedRect) return D3DERR_INVALIDCALL;
    TGlScope scope(m_core.get());
    if (m_bLocked || !scope.ok()) return D3DERR_INVALIDCALL;
    RECT r{0, 0, INT(m_w), INT(m_h)};
    if (pRect) {
        r = *pRect;
        if (r.left < 0 || r.top < 0 || r.right > INT(m_w) || r.bottom > INT(m_h) ||
            r.left >= r.right || r.top >= r.bottom)
            return D3DERR_INVALIDCALL;
    }
    if (m_bGpu) {
        // GPU pictures are read back whole; they are always 32-bit here.
        if (!(Flags & D3DLOCK_DISCARD) || (Flags & D3DLOCK_READONLY)) {
            if (!readBack(m_mem)) return D3DERR_INVALIDCALL;
        } else {
            try {
                m_mem.resize(size_t(m_w) * m_h * 4);
            } catch (...) {
                return E_OUTOFMEMORY;
            }
        }
        m_pitch = m_w * 4;
    }
    const UINT bpp = bytesPerPixel(m_fmt);
    m_bLocked = true;
    m_lockFlags = Flags;
    pLockedRect->Pitch = INT(m_pitch);
    pLockedRect->pBits = m_mem.data() + size_t(r.top) * m_pitch + size_t(r.left) * bpp;
    return D3D_OK;
}

// A read-only lock changes nothing. A memory surface is only marked dirty, and its upload waits
// for the next StretchRect. A GPU surface gets the whole picture written back, not just the locked
// rectangle.
HRESULT TSurface::UnlockRect() {
    TGlScope scope(m_core.get());
    if (!m_bLocked) return D3DERR_INVALIDCALL;
    m_bLocked = false;
    if (m_lockFlags & D3DLOCK_READONLY) return D3D_OK;
    if (!m_bGpu) {
        m_bDirty = true;
        return D3D_OK;
    }
    glBindTexture(GL_TEXTURE_2D, m_tex);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, GLsizei(m_w), GLsizei(m_h), GL_BGRA, GL_UNSIGNED_INT_8_8_8_8_REV,
                    m_mem.data());
    return glGetError() == GL_NO_ERROR ? D3D_OK : D3DERR_INVALIDCALL;
}

GLuint TSurface::sourceTexture(int* piFormat) {
    // GPU surfaces are sampled directly with format code 0. Memory surfaces get a private texture,
    // created on first use and re-uploaded only while dirty.
    if (m_bGpu) {
        *piFormat = 0;
        return m_tex;
    }
    const bool b422 = m_fmt == D3DFMT_YUY2 || m_fmt == D3DFMT_UYVY;
    *piFormat = m_fmt == D3DFMT_YUY2 ? 1 : m_fmt == D3DFMT_UYVY ? 2 : 0;
    // 4:2:2 textures are half as wide, one texel per pixel pair; width 5 gives 3 texels.
    const GLsizei texW = GLsizei(b422 ? (m_w + 1) / 2 : m_w);
    const bool bNew = m_uploadTex == 0;
    if (bNew) {
        glGenTextures(1, &m_uploadTex);
        glBindTexture(GL_TEXTURE_2D, m_uploadTex);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, 0);
        // Created with the layout of the uploads so the driver can keep the bytes as they
        // are (no per-pixel swizzle on every frame).
        glTexImage2D(GL_TEXTURE_2D, 0, m_fmt == D3DFMT_R8G8B8 ? GL_RGB8 : GL_RGBA8, texW,
                     GLsizei(m_h), 0, b422 ? GL_RGBA : m_fmt == D3DFMT_R8G8B8 ? GL_BGR : GL_BGRA,
                     GL_UNSIGNED_BYTE, nullptr);
        // A fresh texture has undefined contents, so the upload below must run even if the pixels
        // have not changed.
        m_bDirty = true;
    }
    if (m_bDirty) {
        glBindTexture(GL_TEXTURE_2D, m_uploadTex);
        glPixelStorei(GL_UNPACK_ALIGNMENT, 1);  // 24-bit rows are packed
        // 4:2:2 pairs go up as one RGBA texel (Y0 U Y1 V or U Y0 V Y1) and are decoded
        // in the blit shader; RGB layouts go up as B, G, R(, X).
        GLenum fmt = b422 ? GL_RGBA : m_fmt == D3DFMT_R8G8B8 ? GL_BGR : GL_BGRA;
        // For 4:2:2 a texel is one pair of 4 bytes; otherwise a texel is one pixel.
        const UINT bpp = b422 ? 4 : bytesPerPixel(m_fmt);
        // When the pitch is a whole number of texels, one call uploads everything, with ROW_LENGTH
        // set to the pitch in texels; for YUY2 width 5 that is 12 / 4 = 3. Otherwise each row is
        // sent by itself.
        if (m_pitch % bpp == 0) {
            glPixelStorei(GL_UNPACK_ROW_LENGTH, GLint(m_pitch / bpp));
            glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, texW, GLsizei(m_h), fmt, GL_UNSIGNED_BYTE,
                            m_mem.data());
        } else {
            glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
            glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
            for (UINT y = 0; y < m_h; ++y)
                glTexSubImage2D(GL_TEXTURE_2D, 0, 0, GLint(y), texW, 1, fmt, GL_UNSIGNED_BYTE,
                                m_mem.data() + size_t(y) * m_pitch);
        }
        // Restores GL's default unpack state (row length 0, alignment 4) for the uploads that
        // follow elsewhere.
        glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
        glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
        m_bDirty = false;
    }
    return m_uploadTex;
}

// Only RGB memory surfaces qualify. Pixels are written straight into the destination texture with
// no scaling, and GL converts B, G, R(, X) to the texture's RGBA8. StretchRect has already checked
// that the rectangles fit.
bool TSurface::uploadInto(GLuint tex, const RECT& src, int x, int y) {
    const UINT bpp = bytesPerPixel(m_fmt);
    if (m_bGpu || (bpp != 3 && bpp != 4) || m_pitch % bpp != 0) return false;
    glBindTexture(GL_TEXTURE_2D, tex);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    // ROW_LENGTH in pixels lets GL skip the rest of each source row. Alignment 1 is needed
    // because, for R8G8B8 width 5, alignment 4 would take rows as 16 bytes instead of 15.
    glPixelStorei(GL_UNPACK_ROW_LENGTH, GLint(m_pitch / bpp));
    // Byte address of the rectangle's top-left pixel in m_mem.
    const BYTE* first = m_mem.data() + size_t(src.top) * m_pitch + size_t(src.left) * bpp;
    glTexSubImage2D(GL_TEXTURE_2D, 0, x, y, src.right - src.left, src.bottom - src.top,
                    bpp == 4 ? GL_BGRA : GL_BGR,
                    bpp == 4 ? GL_UNSIGNED_INT_8_8_8_8_REV : GL_UNSIGNED_BYTE, first);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    return glGetError() == GL_NO_ERROR;
}

// ------------------------------------------------------------------ TTexture --------

bool TTexture::init() {
    // Allocates RGBA8 storage with no initial data. On a GL error it returns false, and
    // CreateTexture releases the object, whose destructor frees what was made.
    TGlScope scope(m_core.get());
    if (!scope.ok()) return false;
    glGenTextures(1, &m_tex);
    glBindTexture(GL_TEXTURE_2D, m_tex);
    // MAX_LEVEL 0 makes the single level complete for sampling whatever the minification filter.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, 0);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, GLsizei(m_w), GLsizei(m_h), 0, GL_BGRA,
                 GL_UNSIGNED_INT_8_8_8_8_REV, nullptr);
    if (glGetError() != GL_NO_ERROR) return false;
    // The level is part of the texture, which holds the device.
    m_level = new (std::nothrow) TSurface(m_pDevice, false, m_w, m_h, m_fmt, m_usage, m_pool);
    if (!m_level) return false;
    m_level->attachTexture(m_tex, false);
    return true;
}

// Drops the texture's reference to its level and deletes the GL texture with the context current.
TTexture::~TTexture() {
    TGlScope scope(m_core.get());
    if (m_level) m_level->Release();
    if (m_tex) glDeleteTextures(1, &m_tex);
}

// ------------------------------------------------------------------ TBuffer ---------

template <class Base, class Desc>
bool TBuffer<Base, Desc>::init() {
    // The CPU copy is zero-filled and then used as the initial data of the GL buffer, so both
    // start equal. GL_ARRAY_BUFFER is only a binding point here; the same buffer is later bound as
    // GL_ELEMENT_ARRAY_BUFFER for index buffers.
    try {
        m_mem.assign(m_size, 0);
    } catch (...) {
        return false;
    }
    TGlScope scope(this->m_core.get());
    if (!scope.ok()) return false;
    glGenBuffers(1, &m_buf);
    glBindBuffer(GL_ARRAY_BUFFER, m_buf);
    // GL_STATIC_DRAW is only a usage hint; Unlock updates the store with glBufferSubData.
    glBufferData(GL_ARRAY_BUFFER, GLsizeiptr(m_size), m_mem.data(), GL_STATIC_DRAW);
    glBindBuffer(GL_ARRAY_BUFFER, 0);
    return glGetError() == GL_NO_ERROR;
}

template <class Base, class Desc>
TBuffer<Base, Desc>::~TBuffer() {
    if (m_buf) {
        TGlScope scope(this->m_core.get());
        glDeleteBuffers(1, &m_buf);
    }
}

template <class Base, class Desc>
HRESULT TBuffer<Base, Desc>::Unlock() {
    // Only the range given to Lock is uploaded. Bytes written outside it stay in the CPU copy
    // until a later lock that covers them is unlocked.
    TGlScope scope(this->m_core.get());
    if (!m_bLocked) return D3DERR_INVALIDCALL;
    m_bLocked = false;
    glBindBuffer(GL_ARRAY_BUFFER, m_buf);
    glBufferSubData(GL_ARRAY_BUFFER, GLintptr(m_lockOffset), GLsizeiptr(m_lockSize),
                    m_mem.data() + m_lockOffset);
    glBindBuffer(GL_ARRAY_BUFFER, 0);
    return glGetError() == GL_NO_ERROR ? D3D_OK : D3DERR_INVALIDCALL;
}

template <>
HRESULT TVertexBuffer::GetDesc(D3DVERTEXBUFFER_DESC* p) {
    if (!p) return D3DERR_INVALIDCALL;
    *p = D3DVERTEXBUFFER_DESC{D3DFMT_UNKNOWN, D3DRTYPE_VERTEXBUFFER, m_usage, m_pool, m_size, m_fvf};
    return D3D_OK;
}

template <>
HRESULT TIndexBuffer::GetDesc(D3DINDEXBUFFER_DESC* p) {
    if (!p) return D3DERR_INVALIDCALL;
    *p = D3DINDEXBUFFER_DESC{m_fmt, D3DRTYPE_INDEXBUFFER, m_usage, m_pool, m_size};
    return D3D_OK;
}

// ------------------------------------------------------------------ TDevice ---------

void TDevice::setDefaultStates() {
    // Every render state starts at 0, and then the states read elsewhere get their defaults. Depth
    // testing starts enabled only when an automatic depth buffer was requested.
    std::memset(m_rs, 0, sizeof m_rs);
    m_rs[D3DRS_ZENABLE] = m_pp.EnableAutoDepthStencil ? 1 : 0;
    m_rs[D3DRS_ZWRITEENABLE] = 1;
    m_rs[D3DRS_SRCBLEND] = D3DBLEND_ONE;
    m_rs[D3DRS_DESTBLEND] = D3DBLEND_ZERO;
    m_rs[D3DRS_CULLMODE] = D3DCULL_CCW;
    m_rs[D3DRS_ALPHABLENDENABLE] = 0;
    // Opaque white, so a TFACTOR argument leaves colours unchanged until it is set.
    m_rs[D3DRS_TEXTUREFACTOR] = 0xFFFFFFFFu;
    m_rs[D3DRS_LIGHTING] = 1;
    m_rs[D3DRS_COLORWRITEENABLE] = 0xF;
    std::memset(m_tss, 0, sizeof m_tss);
    for (int s = 0; s < kMaxStages; ++s) {
        // Stage 0 modulates the texture with the current colour (white at start) and takes the
        // texture's alpha, and all other stages are disabled. The default shader therefore outputs
        // the stage-0 texture as it is.
        m_tss[s][D3DTSS_COLOROP] = s == 0 ? D3DTOP_MODULATE : D3DTOP_DISABLE;
        m_tss[s][D3DTSS_COLORARG1] = D3DTA_TEXTURE;
        m_tss[s][D3DTSS_COLORARG2] = D3DTA_CURRENT;
        m_tss[s][D3DTSS_ALPHAOP] = s == 0 ? D3DTOP_SELECTARG1 : D3DTOP_DISABLE;
        m_tss[s][D3DTSS_ALPHAARG1] = D3DTA_TEXTURE;
        m_tss[s][D3DTSS_ALPHAARG2] = D3DTA_CURRENT;
        m_tss[s][D3DTSS_TEXCOORDINDEX] = DWORD(s);
        // Per-stage constants also default to opaque white.
        m_tss[s][D3DTSS_CONSTANT] = 0xFFFFFFFFu;
    }
    std::memset(m_ss, 0, sizeof m_ss);
    for (int s = 0; s < kMaxSamplers; ++s) {
        m_ss[s][D3DSAMP_ADDRESSU] = D3DTADDRESS_WRAP;
        m_ss[s][D3DSAMP_ADDRESSV] = D3DTADDRESS_WRAP;
        m_ss[s][D3DSAMP_MAGFILTER] = D3DTEXF_POINT;
        m_ss[s][D3DSAMP_MINFILTER] = D3DTEXF_POINT;
        m_ss[s][D3DSAMP_MIPFILTER] = D3DTEXF_NONE;
        m_ss[s][D3DSAMP_MAXANISOTROPY] = 1;
    }
    m_world = m_view = m_proj = identity();
    m_fvf = 0;
}

// Each binding is dropped with unbind, which deletes resources the caller has already released.
// The pointers are cleared so a second call finds nothing.
void TDevice::releaseBindings() {
    for (auto& t : m_tex) {
        if (t) static_cast<TTexture*>(t)->unbind();
        t = nullptr;
    }
    if (m_pStream) m_pStream->unbind();
    if (m_pIndices) m_pIndices->unbind();
    m_pStream = nullptr;
    m_pIndices = nullptr;
}

// Replaces the back buffer. The device drops its reference to the old surface (a caller may still
// hold it), frees the old GL objects and makes new ones of m_pp's size. The new picture is cleared
// to opaque black, and depth to 1.
bool TDevice::createBackBuffer() {
    if (m_pBackBuffer) {
        m_pBackBuffer->Release();
        m_pBackBuffer = nullptr;
    }
    if (m_colorTex) glDeleteTextures(1, &m_colorTex);
    if (m_depthRb) glDeleteRenderbuffers(1, &m_depthRb);
    m_colorTex = m_depthRb = 0;
    const GLsizei w = GLsizei(m_pp.BackBufferWidth), h = GLsizei(m_pp.BackBufferHeight);
    glGenTextures(1, &m_colorTex);
    glBindTexture(GL_TEXTURE_2D, m_colorTex);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, 0);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, w, h, 0, GL_BGRA, GL_UNSIGNED_INT_8_8_8_8_REV, nullptr);
    if (m_pp.EnableAutoDepthStencil) {
        glGenRenderbuffers(1, &m_depthRb);
        glBindRenderbuffer(GL_RENDERBUFFER, m_depthRb);
        glRenderbufferStorage(GL_RENDERBUFFER, GL_DEPTH_COMPONENT16, w, h);
    }
    // Any GL error from the allocations, such as a size beyond the limits, fails here before the
    // surface is created.
    if (glGetError() != GL_NO_ERROR) return false;
    m_pBackBuffer = new (std::nothrow) TSurface(this, false, m_pp.BackBufferWidth,
                                                m_pp.BackBufferHeight, D3DFMT_X8R8G8B8,
                                                D3DUSAGE_RENDERTARGET, D3DPOOL_DEFAULT);
    if (!m_pBackBuffer) return false;
    // The surface borrows the texture: a caller may hold the old back buffer past a reset.
    m_pBackBuffer->attachTexture(m_colorTex, false);
    // framebuffer() attaches the depth renderbuffer only because m_pBackBuffer already points at
    // this surface; the call also fails if the attachments are incomplete.
    if (!m_pBackBuffer->framebuffer()) return false;
    glBindFramebuffer(GL_FRAMEBUFFER, m_pBackBuffer->framebuffer());
    glClearColor(0, 0, 0, 1);
    glClearDepth(1.0);
    glClear(GL_COLOR_BUFFER_BIT | (m_depthRb ? GL_DEPTH_BUFFER_BIT : 0));
    return true;
}

// Runs once after construction. It applies defaults to the present parameters, links the six blit
// programs, creates the array and sampler objects, sets default states and makes the back buffer.
// On failure CreateDevice releases the device, and the destructor frees whatever exists.
bool TDevice::init(const D3DPRESENT_PARAMETERS& pp) {
    TGlScope scope(m_core.get());
    if (!scope.ok()) return false;
    m_pp = pp;
    if (m_pp.BackBufferWidth == 0) m_pp.BackBufferWidth = 1;
    if (m_pp.BackBufferHeight == 0) m_pp.BackBufferHeight = 1;
    if (m_pp.BackBufferFormat == D3DFMT_UNKNOWN) m_pp.BackBufferFormat = D3DFMT_X8R8G8B8;
    // Positions match the u[] indices StretchRect uses (0 and 3 to 7); the empty names at 1 and 2
    // give location -1.
    const char* blit[8] = {"uSrc", "", "", "uDstOrigin", "uScale", "uSrcOrigin", "uSrcMin", "uSrcMax"};
    for (int f = 0; f < 3; ++f)
        for (int l = 0; l < 2; ++l) {
            // FORMAT and LINEAR are defined ahead of the shared body so its #if blocks pick the
            // per-pixel code; the #version line must come first.
            const std::string src = "#version 330 core\n#define FORMAT " + std::to_string(f) +
                                    "\n#define LINEAR " + std::to_string(l) + "\n" + kBlitFS;
            m_blitProg[f][l] = link(kBlitVS, src.c_str());
            if (!m_blitProg[f][l]) return false;
            for (int i = 0; i < 8; ++i) m_uBlit[f][l][i] = glGetUniformLocation(m_blitProg[f][l], blit[i]);
        }
    glGenVertexArrays(1, &m_vao);
    glGenVertexArrays(1, &m_blitVao);
    glGenSamplers(kStages, m_samplers);
    setDefaultStates();
    return createBackBuffer();
}

// Bindings are dropped first, so bound resources the caller already released are freed while the
// context is current.
TDevice::~TDevice() {
    TGlScope scope(m_core.get());
    releaseBindings();
    if (m_pBackBuffer) m_pBackBuffer->Release();
    if (m_colorTex) glDeleteTextures(1, &m_colorTex);
    if (m_depthRb) glDeleteRenderbuffers(1, &m_depthRb);
    for (auto& kv : m_meshPrograms) glDeleteProgram(kv.second.prog);
    for (auto& row : m_blitProg)
        for (GLuint prog : row)
            if (prog) glDeleteProgram(prog);
    if (m_vao) glDeleteVertexArrays(1, &m_vao);
    if (m_blitVao) glDeleteVertexArrays(1, &m_blitVao);
    glDeleteSamplers(kStages, m_samplers);
}

// The new size is checked against the caps before anything changes, so a rejected reset leaves the
// device as it was. Zero sizes become 1, as in init.
HRESULT TDevice::Reset(D3DPRESENT_PARAMETERS* pp) {
    if (!pp) return D3DERR_INVALIDCALL;
    TGlScope scope(m_core.get());
    if (!scope.ok()) return D3DERR_DEVICELOST;
    if (uint64_t(pp->BackBufferWidth) > uint64_t(m_caps.MaxTextureWidth) ||
        uint64_t(pp->BackBufferHeight) > uint64_t(m_caps.MaxTextureHeight))
        return D3DERR_INVALIDCALL;
    m_pp = *pp;
    if (m_pp.BackBufferWidth == 0) m_pp.BackBufferWidth = 1;
    if (m_pp.BackBufferHeight == 0) m_pp.BackBufferHeight = 1;
    if (m_pp.BackBufferFormat == D3DFMT_UNKNOWN) m_pp.BackBufferFormat = D3DFMT_X8R8G8B8;
    // A reset returns the device to its default state, as Direct3D does.
    releaseBindings();
    setDefaultStates();
    m_bInScene = false;
    return createBackBuffer() ? D3D_OK : D3DERR_OUTOFVIDEOMEMORY;
}

HRESULT TDevice::CreateTexture(UINT Width, UINT Height, UINT Levels, DWORD Usage,
                               D3DFORMAT Format, D3DPOOL Pool, IDirect3DTexture9** ppTexture,
                               HANDLE*) {
    // Levels 0 and 1 both give a single level. Only 32-bit RGB is accepted, the layout GPU surface
    // locks and uploads handle.
    if (!ppTexture || Width == 0 || Height == 0 || Levels > 1) return D3DERR_INVALIDCALL;
    if (!isRgb32(Format)) return D3DERR_INVALIDCALL;
    if (Width > m_caps.MaxTextureWidth || Height > m_caps.MaxTextureHeight)
        return D3DERR_INVALIDCALL;
    auto* t = new (std::nothrow) TTexture(this, Width, Height, Format, Usage, Pool);
    if (!t) return E_OUTOFMEMORY;
    if (!t->init()) {
        t->Release();
        return D3DERR_OUTOFVIDEOMEMORY;
    }
    *ppTexture = t;
    return D3D_OK;
}

HRESULT TDevice::CreateVertexBuffer(UINT Length, DWORD Usage, DWORD FVF, D3DPOOL Pool,
                                    IDirect3DVertexBuffer9** pp, HANDLE*) {
    // Lengths above 0x7fffffff are refused, so the size fits GL's signed size types.
    if (!pp || Length == 0 || Length > 0x7fffffffu) return D3DERR_INVALIDCALL;
    auto* b = new (std::nothrow) TVertexBuffer(this, Length, Usage, D3DFMT_UNKNOWN, FVF, Pool,
                                               D3DRTYPE_VERTEXBUFFER);
    if (!b) return E_OUTOFMEMORY;
    if (!b->init()) {
        b->Release();
        return E_OUTOFMEMORY;
    }
    *pp = b;
    return D3D_OK;
}

HRESULT TDevice::CreateIndexBuffer(UINT Length, DWORD Usage, D3DFORMAT Format, D3DPOOL Pool,
                                   IDirect3DIndexBuffer9** pp, HANDLE*) {
    if (!pp || Length == 0 || Length > 0x7fffffffu) return D3DERR_INVALIDCALL;
    // Only 16- and 32-bit indices; DrawIndexedPrimitive picks the index size from this format.
    if (Format != D3DFMT_INDEX16 && Format != D3DFMT_INDEX32) return D3DERR_INVALIDCALL;
    auto* b = new (std::nothrow) TIndexBuffer(this, Length, Usage, Format, 0, Pool,
                                              D3DRTYPE_INDEXBUFFER);
    if (!b) return E_OUTOFMEMORY;
    if (!b->init()) {
        b->Release();
        return E_OUTOFMEMORY;
    }
    *pp = b;
    return D3D_OK;
}

HRESULT TDevice::CreateOffscreenPlainSurface(UINT Width, UINT Height, D3DFORMAT Format,
                                             D3DPOOL Pool, IDirect3DSurface9** ppSurface, HANDLE*) {
    if (!ppSurface || Width == 0 || Height == 0) return D3DERR_INVALIDCALL;
    if (bytesPerPixel(Format) == 0) return D3DERR_INVALIDCALL;
    // A 4:2:2 surface may be twice the texture limit wide, because its upload texture holds one
    // pixel pair per texel; with a limit of 8192, a YUY2 surface can be 16384 pixels wide.
    if (Width > m_caps.MaxTextureWidth * ((Format == D3DFMT_YUY2 || Format == D3DFMT_UYVY) ? 2u : 1u) ||
        Height > m_caps.MaxTextureHeight)
        return D3DERR_INVALIDCALL;
    // A standalone surface, so it holds a reference to the device.
    auto* s = new (std::nothrow) TSurface(this, true, Width, Height, Format, 0, Pool);
    if (!s) return E_OUTOFMEMORY;
    if (!s->initMemory()) {
        s->Release();
        return E_OUTOFMEMORY;
    }
    *ppSurface = s;
    return D3D_OK;
}

// The new texture is bound before the old one is unbound, so setting the same texture again never
// lets its count reach zero in between.
HRESULT TDevice::SetTexture(DWORD Stage, IDirect3DBaseTexture9* pTexture) {
    if (Stage >= kMaxStages) return D3DERR_INVALIDCALL;
    TGlScope scope(m_core.get());
    auto* t = static_cast<TTexture*>(static_cast<IDirect3DTexture9*>(pTexture));
    if (t) t->bind();
    if (m_tex[Stage]) static_cast<TTexture*>(m_tex[Stage])->unbind();
    m_tex[Stage] = t;
    return D3D_OK;
}

HRESULT TDevice::SetStreamSource(UINT StreamNumber, IDirect3DVertexBuffer9* pStreamData,
                                 UINT OffsetInBytes, UINT Stride) {
    // Only stream 0 exists, matching MaxStreams 1 in the caps.
    if (StreamNumber != 0) return D3DERR_INVALIDCALL;
    TGlScope scope(m_core.get());
    auto* vb = static_cast<TVertexBuffer*>(pStreamData);
    if (vb) vb->bind();
    if (m_pStream) m_pStream->unbind();
    m_pStream = vb;
    m_streamOffset = OffsetInBytes;
    m_streamStride = Stride;
    return D3D_OK;
}

HRESULT TDevice::SetIndices(IDirect3DIndexBuffer9* pIndexData) {
    TGlScope scope(m_core.get());
    auto* ib = static_cast<TIndexBuffer*>(pIndexData);
    if (ib) ib->bind();
    if (m_pIndices) m_pIndices->unbind();
    m_pIndices = ib;
    return D3D_OK;
}

// Clears only the back buffer. The stencil value has no effect, since no stencil buffer is
// created.
HRESULT TDevice::Clear(DWORD Count, const RECT* pRects, DWORD Flags, D3DCOLOR Color, float Z,
                       DWORD Stencil) {
    (void)Stencil;
    TGlScope scope(m_core.get());
    if (!scope.ok()) return D3DERR_DEVICELOST;
    if (!m_pBackBuffer) return D3DERR_INVALIDCALL;
    if ((Flags & D3DCLEAR_ZBUFFER) && !m_depthRb) return D3DERR_INVALIDCALL;
    glBindFramebuffer(GL_FRAMEBUFFER, m_pBackBuffer->framebuffer());
    // glClear honours the write masks, and a draw with ZWRITEENABLE 0 leaves the depth mask off,
    // so both masks are opened first.
    glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    glDepthMask(GL_TRUE);
    // D3DCOLOR is packed A8R8G8B8; for example, 0xFF336699 clears to (0.2, 0.4, 0.6, 1.0).
    glClearColor(((Color >> 16) & 0xff) / 255.0f, ((Color >> 8) & 0xff) / 255.0f,
                 (Color & 0xff) / 255.0f, ((Color >> 24) & 0xff) / 255.0f);
    glClearDepth(std::clamp(Z, 0.0f, 1.0f));
    GLbitfield mask = 0;
    if (Flags & D3DCLEAR_TARGET) mask |= GL_COLOR_BUFFER_BIT;
    if (Flags & D3DCLEAR_ZBUFFER) mask |= GL_DEPTH_BUFFER_BIT;
    const int h = int(m_pp.BackBufferHeight);
    // No rectangles, or a null array, clears the whole target.
    if (Count == 0 || !pRects) {
        glDisable(GL_SCISSOR_TEST);
        glClear(mask);
    } else {
        glEnable(GL_SCISSOR_TEST);
        for (DWORD i = 0; i < Count; ++i) {
            const RECT& r = pRects[i];
            // Empty or inverted rectangles are skipped rather than failing the call.
            if (r.right <= r.left || r.bottom <= r.top) continue;
            (void)h;
            glScissor(r.left, r.top, r.right - r.left, r.bottom - r.top);  // rows top first
            glClear(mask);
        }
        glDisable(GL_SCISSOR_TEST);
    }
    return glGetError() == GL_NO_ERROR ? D3D_OK : D3DERR_INVALIDCALL;
}

// Rewrites every parameter of one stage's sampler from m_ss on each draw, so changes between draws
// take effect without tracking them. The mip filter is not read.
void TDevice::applySampler(int s) {
    const GLuint smp = m_samplers[s];
    const DWORD mag = m_ss[s][D3DSAMP_MAGFILTER], min = m_ss[s][D3DSAMP_MINFILTER];
    // Point and none map to nearest; linear and anisotropic map to linear.
    glSamplerParameteri(smp, GL_TEXTURE_MAG_FILTER, mag == D3DTEXF_POINT || mag == D3DTEXF_NONE ? GL_NEAREST : GL_LINEAR);
    glSamplerParameteri(smp, GL_TEXTURE_MIN_FILTER, min == D3DTEXF_POINT || min == D3DTEXF_NONE ? GL_NEAREST : GL_LINEAR);
    glSamplerParameteri(smp, GL_TEXTURE_WRAP_S, addressMode(m_ss[s][D3DSAMP_ADDRESSU]));
    glSamplerParameteri(smp, GL_TEXTURE_WRAP_T, addressMode(m_ss[s][D3DSAMP_ADDRESSV]));
    const DWORD bc = m_ss[s][D3DSAMP_BORDERCOLOR];
    const GLfloat border[4] = {((bc >> 16) & 0xff) / 255.0f, ((bc >> 8) & 0xff) / 255.0f,
                               (bc & 0xff) / 255.0f, ((bc >> 24) & 0xff) / 255.0f};
    glSamplerParameterfv(smp, GL_TEXTURE_BORDER_COLOR, border);
    // Anisotropy is set only when the caps advertise it, clamped to 1..MaxAnisotropy.
    // Non-anisotropic filters set it back to 1, so an earlier value does not linger on the reused
    // sampler.
    if (m_caps.MaxAnisotropy > 1) {
        float aniso = 1.0f;
        if (mag == D3DTEXF_ANISOTROPIC || min == D3DTEXF_ANISOTROPIC)
            aniso = float(std::clamp<DWORD>(m_ss[s][D3DSAMP_MAXANISOTROPY], 1, m_caps.MaxAnisotropy));
        glSamplerParameterf(smp, GL_TEXTURE_MAX_ANISOTROPY_EXT, aniso);
    }
}

// The generated fragment source is the cache key: a hit returns the stored entry and a miss links
// a new program. The returned pointers stay valid because std::map never moves its nodes.
const TDevice::TMeshProgram* TDevice::meshProgram(const bool* hasTex) {
    const std::string src = meshFragmentSource(m_tss, hasTex, kStages);
    auto it = m_meshPrograms.find(src);
    if (it != m_meshPrograms.end()) return &it->second;
    TMeshProgram p;
    p.prog = link(kMeshVS, src.c_str());
    if (!p.prog) return nullptr;
    p.uWVP = glGetUniformLocation(p.prog, "uWVP");
    p.uPixel = glGetUniformLocation(p.prog, "uPixel");
    p.uConst = glGetUniformLocation(p.prog, "uConst");
    p.uTFactor = glGetUniformLocation(p.prog, "uTFactor");
    // Sampler units are fixed once here, so uTexN reads unit N, matching
    // glActiveTexture(GL_TEXTURE0 + st) at each draw. glUniform needs the program current, hence
    // glUseProgram first.
    glUseProgram(p.prog);
    const char* names[kStages] = {"uTex0", "uTex1", "uTex2", "uTex3"};
    for (int i = 0; i < kStages; ++i) glUniform1i(glGetUniformLocation(p.prog, names[i]), i);
    return &m_meshPrograms.emplace(src, p).first->second;
}

HRESULT TDevice::DrawIndexedPrimitive(D3DPRIMITIVETYPE Type, INT BaseVertexIndex,
                                      UINT MinVertexIndex, UINT NumVertices, UINT startIndex,
                                      UINT primCount) {
    (void)MinVertexIndex;
    (void)NumVertices;
    // Draws from stream 0 and the index buffer into the back buffer only. Every piece of GL state
    // the draw depends on is set here from the stored Direct3D state, because Clear and
    // StretchRect change the same GL state in between.
    TGlScope scope(m_core.get());
    if (!scope.ok()) return D3DERR_DEVICELOST;
    if (!m_bInScene || !m_pStream || !m_pIndices || !m_pBackBuffer || m_streamStride == 0)
        return D3DERR_INVALIDCALL;
    if (!(m_fvf & D3DFVF_XYZ)) return D3DERR_INVALIDCALL;
    GLenum mode;
    uint64_t count;
    // Index counts from primitive counts: 2 triangles need 6 indices in a list and 4 in a strip or
    // fan; 2 lines need 4 in a list and 3 in a strip.
    switch (Type) {
        case D3DPT_TRIANGLELIST: mode = GL_TRIANGLES; count = uint64_t(primCount) * 3; break;
        case D3DPT_TRIANGLESTRIP: mode = GL_TRIANGLE_STRIP; count = uint64_t(primCount) + 2; break;
        case D3DPT_TRIANGLEFAN: mode = GL_TRIANGLE_FAN; count = uint64_t(primCount) + 2; break;
        case D3DPT_LINELIST: mode = GL_LINES; count = uint64_t(primCount) * 2; break;
        case D3DPT_LINESTRIP: mode = GL_LINE_STRIP; count = uint64_t(primCount) + 1; break;
        case D3DPT_POINTLIST: mode = GL_POINTS; count = primCount; break;
        default: return D3DERR_INVALIDCALL;
    }
    // The type is checked before a zero count is accepted, so an unknown type fails even with
    // nothing to draw.
    if (primCount == 0) return D3D_OK;
    const bool b32 = m_pIndices->format() == D3DFMT_INDEX32;
    const uint64_t isize = b32 ? 4 : 2;
    // Example: 16-bit indices, startIndex 10 and 2 list triangles need (10 + 6) × 2 = 32 bytes
    // within the index buffer.
    if ((uint64_t(startIndex) + count) * isize > m_pIndices->size()) return D3DERR_INVALIDCALL;

    glBindFramebuffer(GL_FRAMEBUFFER, m_pBackBuffer->framebuffer());
    glViewport(0, 0, GLsizei(m_pp.BackBufferWidth), GLsizei(m_pp.BackBufferHeight));
    glDisable(GL_SCISSOR_TEST);
    const DWORD mask = m_rs[D3DRS_COLORWRITEENABLE];
    glColorMask((mask & D3DCOLORWRITEENABLE_RED) ? GL_TRUE : GL_FALSE,
                (mask & D3DCOLORWRITEENABLE_GREEN) ? GL_TRUE : GL_FALSE,
                (mask & D3DCOLORWRITEENABLE_BLUE) ? GL_TRUE : GL_FALSE,
                (mask & D3DCOLORWRITEENABLE_ALPHA) ? GL_TRUE : GL_FALSE);
    // Cull mode: rows are stored top first, so a triangle clockwise on the Direct3D
    // screen has positive area in GL window coordinates, i.e. is GL's front face.
    const DWORD cull = m_rs[D3DRS_CULLMODE];
    // The default D3DCULL_CCW culls GL back faces, which are the triangles counter-clockwise on
    // the Direct3D screen.
    if (cull == D3DCULL_CW || cull == D3DCULL_CCW) {
        glEnable(GL_CULL_FACE);
        glFrontFace(GL_CCW);
        glCullFace(cull == D3DCULL_CW ? GL_FRONT : GL_BACK);
    } else {
        glDisable(GL_CULL_FACE);
    }
    if (m_rs[D3DRS_ZENABLE] && m_depthRb) {
        glEnable(GL_DEPTH_TEST);
        // LEQUAL matches Direct3D's default comparison; D3DRS_ZFUNC is not read.
        glDepthFunc(GL_LEQUAL);
        glDepthMask(m_rs[D3DRS_ZWRITEENABLE] ? GL_TRUE : GL_FALSE);
    } else {
        glDisable(GL_DEPTH_TEST);
    }
    if (m_rs[D3DRS_ALPHABLENDENABLE]) {
        glEnable(GL_BLEND);
        // Blending always uses addition; D3DRS_BLENDOP is not read.
        glBlendEquation(GL_FUNC_ADD);
        glBlendFunc(blendFactor(m_rs[D3DRS_SRCBLEND]), blendFactor(m_rs[D3DRS_DESTBLEND]));
    } else {
        glDisable(GL_BLEND);
    }

    bool hasTex[kStages];
    // A stage counts as textured when it has any texture bound; this choice is part of the program
    // key.
    for (int st = 0; st < kStages; ++st) hasTex[st] = m_tex[st] != nullptr;
    const TMeshProgram* prog = meshProgram(hasTex);
    if (!prog) return D3DERR_DRIVERINTERNALERROR;
    glUseProgram(prog->prog);
    // The world matrix is applied first, then the view, then the projection, for row vectors.
    const D3DMATRIX wvp = multiply(multiply(m_world, m_view), m_proj);
    // Row-vector matrices read column-major give exactly the transpose GLSL needs.
    glUniformMatrix4fv(prog->uWVP, 1, GL_FALSE, &wvp.m[0][0]);
    // Normalised device coordinates span 2 units across the width, so one pixel is 2/width and
    // half a pixel is 1/width. The vertex shader multiplies this by w so the shift survives the
    // perspective divide; at width 640 it is 1/640.
    glUniform2f(prog->uPixel, 1.0f / float(m_pp.BackBufferWidth), 1.0f / float(m_pp.BackBufferHeight));
    GLfloat cst[kStages * 4];
    for (int st = 0; st < kStages; ++st) {
        auto* t = static_cast<TTexture*>(m_tex[st]);
        // Each stage's texture, or 0, goes on unit st, which meshProgram tied to uTex of the same
        // number.
        glActiveTexture(GL_TEXTURE0 + st);
        glBindTexture(GL_TEXTURE_2D, t ? t->texture() : 0);
        applySampler(st);
        glBindSampler(GLuint(st), m_samplers[st]);
        // Per-stage constants are converted from ARGB bytes to RGBA floats, the same as TFACTOR
        // below.
        const DWORD c = m_tss[st][D3DTSS_CONSTANT];
        cst[st * 4] = ((c >> 16) & 0xff) / 255.0f;
        cst[st * 4 + 1] = ((c >> 8) & 0xff) / 255.0f;
        cst[st * 4 + 2] = (c & 0xff) / 255.0f;
        cst[st * 4 + 3] = ((c >> 24) & 0xff) / 255.0f;
    }
    glActiveTexture(GL_TEXTURE0);
    glUniform4fv(prog->uConst, kStages, cst);
    const DWORD tf = m_rs[D3DRS_TEXTUREFACTOR];
    glUniform4f(prog->uTFactor, ((tf >> 16) & 0xff) / 255.0f, ((tf >> 8) & 0xff) / 255.0f,
                (tf & 0xff) / 255.0f, ((tf >> 24) & 0xff) / 255.0f);

    // The stream is read as three floats of position and, when D3DFVF_TEX1 is set, two floats of
    // texture coordinates at byte 12. No other FVF component is read, so nothing may sit between
    // the two.
    glBindVertexArray(m_vao);
    glBindBuffer(GL_ARRAY_BUFFER, m_pStream->buffer());
    glEnableVertexAttribArray(0);
    glVertexAttribPointer(0, 3, GL_FLOAT, GL_FALSE, GLsizei(m_streamStride),
                          reinterpret_cast<const void*>(uintptr_t(m_streamOffset)));
    if (m_fvf & D3DFVF_TEX1) {
        glEnableVertexAttribArray(1);
        glVertexAttribPointer(1, 2, GL_FLOAT, GL_FALSE, GLsizei(m_streamStride),
                              reinterpret_cast<const void*>(uintptr_t(m_streamOffset + 12)));
    } else {
        glDisableVertexAttribArray(1);
        // Without TEX1 the attribute is the constant (0, 0), so every fragment samples the same
        // texel.
        glVertexAttrib2f(1, 0.0f, 0.0f);
    }
    glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, m_pIndices->buffer());
    // BaseVertexIndex is added to every index, and the first index lies at byte startIndex × index
    // size.
    glDrawElementsBaseVertex(mode, GLsizei(count), b32 ? GL_UNSIGNED_INT : GL_UNSIGNED_SHORT,
                             reinterpret_cast<const void*>(uintptr_t(startIndex * isize)),
                             BaseVertexIndex);
    glBindVertexArray(0);
    // The colour mask is reopened and the samplers unbound, so later clears, blits and uploads are
    // unaffected by this draw's state.
    glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    for (int s = 0; s < kStages; ++s) glBindSampler(GLuint(s), 0);
    return glGetError() == GL_NO_ERROR ? D3D_OK : D3DERR_INVALIDCALL;
}

// The destination must be a GPU surface other than the source; the source may be either kind. Null
// rectangles mean the whole surface, and given rectangles must lie inside and be non-empty.
HRESULT TDevice::StretchRect(IDirect3DSurface9* pSourceSurface, const RECT* pSourceRect,
                             IDirect3DSurface9* pDestSurface, const RECT* pDestRect,
                             D3DTEXTUREFILTERTYPE Filter) {
    if (!pSourceSurface || !pDestSurface) return D3DERR_INVALIDCALL;
    TGlScope scope(m_core.get());
    if (!scope.ok()) return D3DERR_DEVICELOST;
    auto* src = static_cast<TSurface*>(pSourceSurface);
    auto* dst = static_cast<TSurface*>(pDestSurface);
    if (!dst->gpu() || src == dst) return D3DERR_INVALIDCALL;
    RECT sr{0, 0, INT(src->width()), INT(src->height())};
    RECT dr{0, 0, INT(dst->width()), INT(dst->height())};
    if (pSourceRect) sr = *pSourceRect;
    if (pDestRect) dr = *pDestRect;
    auto bad = [](const RECT& r, UINT w, UINT h) {
        return r.left < 0 || r.top < 0 || r.right > INT(w) || r.bottom > INT(h) ||
               r.left >= r.right || r.top >= r.bottom;
    };
    if (bad(sr, src->width(), src->height()) || bad(dr, dst->width(), dst->height()))
        return D3DERR_INVALIDCALL;
    const int sw = sr.right - sr.left, sh = sr.bottom - sr.top;
    const int dw = dr.right - dr.left, dh = dr.bottom - dr.top;
    // A same-size copy of a 32- or 24-bit picture in memory needs no filtering and no
    // conversion shader: the pixels go straight into the destination texture.
    if (!src->gpu() && sw == dw && sh == dh && (isRgb32(src->format()) || src->format() == D3DFMT_R8G8B8))
        return src->uploadInto(dst->texture(), sr, dr.left, dr.top) ? D3D_OK : D3DERR_INVALIDCALL;
    // Set by sourceTexture: 0 for GPU and RGB memory sources, 1 for YUY2, 2 for UYVY. It selects
    // the row of blit programs.
    int fmt = 0;
    const GLuint srcTex = src->sourceTexture(&fmt);
    const GLuint fbo = dst->framebuffer();
    if (!srcTex || !fbo) return D3DERR_INVALIDCALL;

    glBindFramebuffer(GL_FRAMEBUFFER, fbo);
    // Rows are stored top first, so dr.top is used as the viewport's GL y without flipping.
    glViewport(dr.left, dr.top, dr.right - dr.left, dr.bottom - dr.top);
    glDisable(GL_SCISSOR_TEST);
    glDisable(GL_BLEND);
    glDisable(GL_CULL_FACE);
    glDisable(GL_DEPTH_TEST);
    glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    // Same size: every destination pixel centre falls on a source pixel centre, so
    // linear filtering would give the same result with four times the fetches.
    const int lin = !(Filter == D3DTEXF_POINT || Filter == D3DTEXF_NONE) && (sw != dw || sh != dh) ? 1 : 0;
    const GLint* u = m_uBlit[fmt][lin];
    glUseProgram(m_blitProg[fmt][lin]);
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, srcTex);
    glBindSampler(0, 0);
    glUniform1i(u[0], 0);
    // The shader maps gl_FragCoord to the source as s = (frag - dstOrigin) × scale - 0.5 +
    // srcOrigin. Example: 4 source pixels into 2 gives scale 2, so the first destination centre
    // 0.5 maps to 0.5 past sr.left. Linear filtering averages source pixels 0 and 1 there, and
    // nearest rounds to pixel 1.
    glUniform2f(u[3], float(dr.left), float(dr.top));
    glUniform2f(u[4], float(sr.right - sr.left) / float(dr.right - dr.left),
                float(sr.bottom - sr.top) / float(dr.bottom - dr.top));
    glUniform2f(u[5], float(sr.left), float(sr.top));
    // These bounds clamp every fetch to the source rectangle, so linear filtering at its edges
    // repeats the edge pixels instead of reading outside.
    glUniform2i(u[6], sr.left, sr.top);
    glUniform2i(u[7], sr.right - 1, sr.bottom - 1);
    glBindVertexArray(m_blitVao);
    // The three vertices of the oversized triangle; the viewport limits drawing to the destination
    // rectangle.
    glDrawArrays(GL_TRIANGLE_STRIP, 0, 3);
    glBindVertexArray(0);
    return glGetError() == GL_NO_ERROR ? D3D_OK : D3DERR_INVALIDCALL;
}

HRESULT TDevice::Present(const RECT* pSourceRect, const RECT* pDestRect, HWND hDestWindowOverride,
                         const RGNDATA*) {
    // The window is chosen in this order: the override, then the device window, then the focus
    // window. The dirty region is not read, and pDestRect is handed on to PresentToWindow.
    TGlScope scope(m_core.get());
    if (!scope.ok()) return D3DERR_DEVICELOST;
    if (!m_pBackBuffer) return D3DERR_INVALIDCALL;
    HWND hWnd = hDestWindowOverride ? hDestWindowOverride
                                    : m_pp.hDeviceWindow ? m_pp.hDeviceWindow : m_hFocus;
    const UINT w = m_pp.BackBufferWidth, h = m_pp.BackBufferHeight;
    RECT sr{0, 0, INT(w), INT(h)};
    if (pSourceRect) {
        sr = *pSourceRect;
        if (sr.left < 0 || sr.top < 0 || sr.right > INT(w) || sr.bottom > INT(h) ||
            sr.left >= sr.right || sr.top >= sr.bottom)
            return D3DERR_INVALIDCALL;
    }
    if (!hWnd) return D3D_OK;  // nowhere to show the picture
    std::vector<BYTE> pixels;
    // The whole back buffer is read back on every present; the source rectangle only tells
    // PresentToWindow which part of it to show.
    if (!m_pBackBuffer->readBack(pixels)) return D3DERR_DEVICELOST;
    return PresentToWindow(hWnd, pDestRect, pixels.data(), w, h, sr) ? D3D_OK : D3DERR_INVALIDCALL;
}

// ------------------------------------------------------------------ the object ------

class TDirect3D final : public IDirect3D9 {
public:
    explicit TDirect3D(const TGlLimits& lim) {
        // Every caps field not set below stays zero.
        std::memset(&m_caps, 0, sizeof m_caps);
        m_caps.DeviceType = D3DDEVTYPE_HAL;
        m_caps.AdapterOrdinal = 0;
        m_caps.Caps2 = D3DCAPS2_DYNAMICTEXTURES;
        m_caps.PresentationIntervals = D3DPRESENT_INTERVAL_IMMEDIATE | D3DPRESENT_INTERVAL_ONE;
        m_caps.PrimitiveMiscCaps = D3DPMISCCAPS_PERSTAGECONSTANT;
        m_caps.TextureCaps = 0;  // any size, no power-of-two restriction
        m_caps.TextureFilterCaps = D3DPTFILTERCAPS_MINFPOINT | D3DPTFILTERCAPS_MINFLINEAR |
                                   D3DPTFILTERCAPS_MAGFPOINT | D3DPTFILTERCAPS_MAGFLINEAR;
        if (lim.bAnisotropy && lim.fMaxAnisotropy > 1.0f)
            m_caps.TextureFilterCaps |= D3DPTFILTERCAPS_MINFANISOTROPIC | D3DPTFILTERCAPS_MAGFANISOTROPIC;
        m_caps.TextureOpCaps = D3DTEXOPCAPS_DISABLE | D3DTEXOPCAPS_SELECTARG1 | D3DTEXOPCAPS_MODULATE |
                               D3DTEXOPCAPS_MODULATECOLOR_ADDALPHA | D3DTEXOPCAPS_DOTPRODUCT3;
        // The limit is the smaller of the texture and renderbuffer sizes, because a back buffer
        // uses a texture and a depth renderbuffer of equal size. A renderbuffer limit of 0 or less
        // is ignored.
        const GLint size = std::min(lim.iMaxTextureSize, lim.iMaxRenderbufferSize > 0
                                                             ? lim.iMaxRenderbufferSize
                                                             : lim.iMaxTextureSize);
        m_caps.MaxTextureWidth = m_caps.MaxTextureHeight = DWORD(size);
        // The float limit is truncated to a whole number.
        m_caps.MaxAnisotropy = DWORD(lim.bAnisotropy ? lim.fMaxAnisotropy : 1.0f);
        m_caps.MaxTextureBlendStages = kStages;
        m_caps.MaxSimultaneousTextures = kStages;
        m_caps.VertexProcessingCaps = D3DVTXPCAPS_TEXGEN;
        m_caps.MaxPrimitiveCount = 0xFFFFFF;
        m_caps.MaxVertexIndex = 0xFFFFFF;  // 32-bit indices are always available in GL 3.3
        m_caps.MaxStreams = 1;
    }
    DWORD AddRef() override { return ++m_dwRefs; }
    DWORD Release() override {
        const DWORD n = --m_dwRefs;
        if (n == 0) delete this;
        return n;
    }
    UINT GetAdapterCount() override { return 1; }
    HRESULT GetDeviceCaps(UINT Adapter, D3DDEVTYPE DeviceType, D3DCAPS9* pCaps) override {
        if (Adapter != 0 || !pCaps) return D3DERR_INVALIDCALL;
        if (DeviceType != D3DDEVTYPE_HAL) return D3DERR_NOTAVAILABLE;
        *pCaps = m_caps;
        return D3D_OK;
    }
    // Each device gets its own GL core from GlCreateCore. Behaviour flags are ignored, the
    // back-buffer size is checked against the caps, and an init failure is reported as
    // D3DERR_NOTAVAILABLE.
    HRESULT CreateDevice(UINT Adapter, D3DDEVTYPE DeviceType, HWND hFocusWindow, DWORD,
                         D3DPRESENT_PARAMETERS* pp, IDirect3DDevice9** ppDevice) override {
        if (Adapter != 0 || !pp || !ppDevice) return D3DERR_INVALIDCALL;
        if (DeviceType != D3DDEVTYPE_HAL) return D3DERR_NOTAVAILABLE;
        if (pp->BackBufferWidth > m_caps.MaxTextureWidth || pp->BackBufferHeight > m_caps.MaxTextureHeight)
            return D3DERR_INVALIDCALL;
        std::shared_ptr<TGlCore> core = GlCreateCore();
        if (!core) return D3DERR_NOTAVAILABLE;
        auto* dev = new (std::nothrow) TDevice(std::move(core), m_caps, hFocusWindow);
        if (!dev) return E_OUTOFMEMORY;
        if (!dev->init(*pp)) {
            dev->Release();
            return D3DERR_NOTAVAILABLE;
        }
        *ppDevice = dev;
        return D3D_OK;
    }

private:
    ~TDirect3D() override = default;
    D3DCAPS9 m_caps;
    std::atomic<DWORD> m_dwRefs{1};
};

}  // namespace
}  // namespace vca_d3d9

IDirect3D9* Direct3DCreate9(UINT SDKVersion) {
    // The SDK version must match exactly.
    if (SDKVersion != D3D_SDK_VERSION) return nullptr;
    const char* off = std::getenv("VCA_D3D9_DISABLE");
    // Any non-empty value other than "0" turns the layer off, for example "1" or "yes"; unset,
    // empty or "0" leave it on.
    if (off && *off && std::strcmp(off, "0") != 0) return nullptr;
    vca_d3d9::TGlLimits lim;
    // GlAvailable fills the limits the caps are built from; without a usable GL context, no object
    // is created.
    if (!vca_d3d9::GlAvailable(&lim)) return nullptr;
    return new (std::nothrow) vca_d3d9::TDirect3D(lim);
}
