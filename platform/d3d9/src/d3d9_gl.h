/*
 * d3d9_gl.h - the OpenGL side of the d3d9 layer: the process-wide EGL display, one
 * OpenGL 3.3 core context per device, and the guard that makes a context current on the
 * calling thread for the length of one interface call.
 *
 * Principle of operation:
 *  1. The EGL display is opened once per process on Mesa's surfaceless platform (falling
 *     back to the default display) and kept for the life of the process.
 *  2. Each device owns one context (no window surface: everything renders into
 *     framebuffer objects). The context and a recursive mutex live in a TGlCore shared
 *     by the device and every resource it created, so a resource released after its
 *     device can still delete its GL objects.
 *  3. Every public call runs inside a TGlScope: it takes the core's mutex and makes the
 *     context current on the calling thread, and on leaving the outermost scope releases
 *     the context again, so the next call may come from any thread.
 */
#ifndef VCA_D3D9_GL_H
#define VCA_D3D9_GL_H

#include <epoxy/egl.h>
#include <epoxy/gl.h>

#include <memory>
#include <mutex>

#include "d3d9.h"

namespace vca_d3d9 {

// What the GL implementation offers, read once per process from a probe context.
struct TGlLimits {
    bool bValid = false;
    GLint iMaxTextureSize = 0;
    GLint iMaxRenderbufferSize = 0;
    float fMaxAnisotropy = 1.0f;
    bool bAnisotropy = false;
};

// Opens the process-wide display (once) and probes the limits; false when no EGL display
// with an OpenGL 3.3 core context can be had. Thread-safe.
bool GlAvailable(TGlLimits* pLimits);

struct TGlCore {
    EGLDisplay dpy = EGL_NO_DISPLAY;
    EGLContext ctx = EGL_NO_CONTEXT;
    std::recursive_mutex mutex;
    int iDepth = 0;  // nesting of TGlScope on the owning thread (guarded by mutex)
    EGLContext prevCtx = EGL_NO_CONTEXT;
    EGLSurface prevDraw = EGL_NO_SURFACE, prevRead = EGL_NO_SURFACE;
    EGLDisplay prevDpy = EGL_NO_DISPLAY;

    ~TGlCore();
};

// Creates a new core with its own context; null on failure.
std::shared_ptr<TGlCore> GlCreateCore();

class TGlScope {
public:
    explicit TGlScope(TGlCore* pCore);
    ~TGlScope();
    bool ok() const { return m_bOk; }
    TGlScope(const TGlScope&) = delete;
    TGlScope& operator=(const TGlScope&) = delete;

private:
    TGlCore* m_pCore;
    bool m_bOk = false;
};

}  // namespace vca_d3d9

#endif
