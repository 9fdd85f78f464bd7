/*
 * d3d9_gl.cpp - EGL display, per-device contexts and the per-call current-context guard
 * of the d3d9 layer (see d3d9_gl.h for the principle of operation).
 */
#include "d3d9_gl.h"

#include <cstdlib>
#include <cstring>

namespace vca_d3d9 {
namespace {

// Process-wide probe state, written once by initProcess. dpy stays EGL_NO_DISPLAY unless every
// probe step succeeded, so dpy alone tells whether GL is usable. config matters only when
// bNoConfig is false.
struct TGlProcess {
    std::once_flag once;
    EGLDisplay dpy = EGL_NO_DISPLAY;
    EGLConfig config = nullptr;
    bool bNoConfig = false;
    TGlLimits limits;
};

// A function-local static is built on first call, and C++11 makes that thread-safe, so every
// thread shares one instance without a separate initialiser.
TGlProcess& process() {
    static TGlProcess s_process;
    return s_process;
}

// Matches whole space-separated tokens only. Searching "EGL_KHR_surfaceless" in
// "EGL_KHR_surfaceless_context" finds the substring, but p[n] is '_', so the loop skips n
// characters and keeps looking. A null list gives false.
bool hasExtension(const char* list, const char* name) {
    if (!list) return false;
    const size_t n = std::strlen(name);
    for (const char* p = list; (p = std::strstr(p, name)) != nullptr; p += n) {
        if ((p == list || p[-1] == ' ') && (p[n] == ' ' || p[n] == '\0')) return true;
    }
    return false;
}

// No share context is passed, so each context created here keeps its GL objects to itself.
EGLContext createContext(EGLDisplay dpy, EGLConfig config) {
    const EGLint attribs[] = {EGL_CONTEXT_MAJOR_VERSION,
                              3,
                              EGL_CONTEXT_MINOR_VERSION,
                              3,
                              EGL_CONTEXT_OPENGL_PROFILE_MASK,
                              EGL_CONTEXT_OPENGL_CORE_PROFILE_BIT,
                              EGL_NONE};
    return eglCreateContext(dpy, config, EGL_NO_CONTEXT, attribs);
}

// Tries Mesa's surfaceless platform first. If that extension is missing or eglInitialize fails, it
// falls back to the default display. Returns an initialised display or EGL_NO_DISPLAY.
EGLDisplay openDisplay() {
    const char* clientExts = eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS);
    EGLDisplay dpy = EGL_NO_DISPLAY;
    // The surfaceless platform needs neither a window system nor a GPU (llvmpipe works).
    if (hasExtension(clientExts, "EGL_MESA_platform_surfaceless")) {
        dpy = eglGetPlatformDisplayEXT(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
        if (dpy != EGL_NO_DISPLAY && !eglInitialize(dpy, nullptr, nullptr)) dpy = EGL_NO_DISPLAY;
    }
    if (dpy == EGL_NO_DISPLAY) {
        dpy = eglGetDisplay(EGL_DEFAULT_DISPLAY);
        if (dpy != EGL_NO_DISPLAY && !eglInitialize(dpy, nullptr, nullptr)) dpy = EGL_NO_DISPLAY;
    }
    return dpy;
}

// Every early return leaves p untouched, so GlAvailable then reports false. eglBindAPI must come
// before eglCreateContext because the context's API is taken from the bound API.
// EGL_KHR_surfaceless_context is required because contexts are made current with no surfaces.
void initProcess(TGlProcess& p) {
    EGLDisplay dpy = openDisplay();
    if (dpy == EGL_NO_DISPLAY) return;
    if (!eglBindAPI(EGL_OPENGL_API)) return;
    const char* exts = eglQueryString(dpy, EGL_EXTENSIONS);
    if (!hasExtension(exts, "EGL_KHR_surfaceless_context")) return;
    EGLConfig config = nullptr;
    bool bNoConfig = hasExtension(exts, "EGL_KHR_no_config_context");
    if (!bNoConfig) {
        const EGLint want[] = {EGL_RENDERABLE_TYPE, EGL_OPENGL_BIT, EGL_NONE};
        EGLint n = 0;
        if (!eglChooseConfig(dpy, want, &config, 1, &n) || n < 1) return;
    }
    EGLContext ctx = createContext(dpy, bNoConfig ? EGL_NO_CONFIG_KHR : config);
    if (ctx == EGL_NO_CONTEXT) return;
    if (!eglMakeCurrent(dpy, EGL_NO_SURFACE, EGL_NO_SURFACE, ctx)) {
        eglDestroyContext(dpy, ctx);
        return;
    }
    TGlLimits lim;
    // epoxy reports the version times ten, so 33 means 3.3.
    if (epoxy_gl_version() >= 33) {
        glGetIntegerv(GL_MAX_TEXTURE_SIZE, &lim.iMaxTextureSize);
        glGetIntegerv(GL_MAX_RENDERBUFFER_SIZE, &lim.iMaxRenderbufferSize);
        if (epoxy_has_gl_extension("GL_ARB_texture_filter_anisotropic") ||
            epoxy_has_gl_extension("GL_EXT_texture_filter_anisotropic")) {
            GLfloat f = 1.0f;
            glGetFloatv(GL_MAX_TEXTURE_MAX_ANISOTROPY_EXT, &f);
            lim.fMaxAnisotropy = f < 1.0f ? 1.0f : f;
            lim.bAnisotropy = true;
        }
        // The limits count only if the texture size is positive and none of the queries above
        // raised a GL error.
        lim.bValid = lim.iMaxTextureSize > 0 && glGetError() == GL_NO_ERROR;
    }
    // The probe context is released and destroyed. Only the display, config choice and limits are
    // kept.
    eglMakeCurrent(dpy, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    eglDestroyContext(dpy, ctx);
    if (!lim.bValid) return;
    p.dpy = dpy;
    p.config = config;
    p.bNoConfig = bNoConfig;
    p.limits = lim;
}

}  // namespace

// call_once runs initProcess once even under concurrent first calls. A failed probe is never
// retried. pLimits may be null.
bool GlAvailable(TGlLimits* pLimits) {
    TGlProcess& p = process();
    std::call_once(p.once, [&p] { initProcess(p); });
    if (p.dpy == EGL_NO_DISPLAY) return false;
    if (pLimits) *pLimits = p.limits;
    return true;
}

TGlCore::~TGlCore() {
    if (ctx != EGL_NO_CONTEXT) eglDestroyContext(dpy, ctx);
}

// Each core gets its own context from the shared display and config. A null result comes back if
// the probe failed, allocation failed or context creation failed. In the last case the destructor
// sees EGL_NO_CONTEXT and skips eglDestroyContext.
std::shared_ptr<TGlCore> GlCreateCore() {
    if (!GlAvailable(nullptr)) return nullptr;
    TGlProcess& p = process();
    std::shared_ptr<TGlCore> core(new (std::nothrow) TGlCore);
    if (!core) return nullptr;
    // The bound API is per-thread EGL state, so it is bound again on the calling thread.
    eglBindAPI(EGL_OPENGL_API);
    core->dpy = p.dpy;
    core->ctx = createContext(p.dpy, p.bNoConfig ? EGL_NO_CONFIG_KHR : p.config);
    if (core->ctx == EGL_NO_CONTEXT) return nullptr;
    return core;
}

// The mutex stays locked until the destructor, and it is recursive, so nested scopes on one thread
// pass through. Only the outermost scope saves the thread's current binding and switches. Nested
// scopes report ok without checking anything.
TGlScope::TGlScope(TGlCore* pCore) : m_pCore(pCore) {
    m_pCore->mutex.lock();
    if (m_pCore->iDepth++ > 0) {
        m_bOk = true;
        return;
    }
    // Keep whatever the thread had current (another library's context) to put it back.
    m_pCore->prevCtx = eglGetCurrentContext();
    m_pCore->prevDpy = eglGetCurrentDisplay();
    m_pCore->prevDraw = eglGetCurrentSurface(EGL_DRAW);
    m_pCore->prevRead = eglGetCurrentSurface(EGL_READ);
    // The context is already current here, so nothing is switched, and the destructor will not
    // unbind it either.
    if (m_pCore->prevCtx == m_pCore->ctx) {
        m_bOk = true;
        return;
    }
    eglBindAPI(EGL_OPENGL_API);
    m_bOk = eglMakeCurrent(m_pCore->dpy, EGL_NO_SURFACE, EGL_NO_SURFACE, m_pCore->ctx) == EGL_TRUE;
}

// On the outermost exit, this puts back the thread's previous context or unbinds. A context can be
// current on only one thread, so another thread can then take it. The unlock comes last so the
// rebinding happens under the lock.
TGlScope::~TGlScope() {
    if (--m_pCore->iDepth == 0 && m_pCore->prevCtx != m_pCore->ctx) {
        if (m_pCore->prevCtx != EGL_NO_CONTEXT && m_pCore->prevDpy != EGL_NO_DISPLAY)
            eglMakeCurrent(m_pCore->prevDpy, m_pCore->prevDraw, m_pCore->prevRead, m_pCore->prevCtx);
        else
            eglMakeCurrent(m_pCore->dpy, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    }
    m_pCore->mutex.unlock();
}

}  // namespace vca_d3d9
