/*
 * fisheye_softpath.cpp - the software path's operations behind the engine's table.
 *
 * Principle of operation:
 *   1. The software path keeps its frames in C-heap buffers that the engine allocates and
 *      alone reallocates or frees; a caller's pBuffer in a request is never taken over (it
 *      stays in the caller's record), so the engine never frees memory it did not get.
 *   2. A format request is checked whole before anything changes: every size is computed
 *      in 64 bits and refused with -1 when it does not fit the 32-bit description, and
 *      every new block is allocated before an old one is given up, so a failure leaves the
 *      handle exactly as it was.
 *   3. The output always takes the input's pixel format; the presentation image is RGB of
 *      the same geometry and twice the output's bytes; the mapping table grows to one
 *      entry per output pixel and restarts its filling when it is reallocated.
 *   4. Buffers carry a few bytes of slack past the described size: 4:2:2 pairs of an odd
 *      width and an RGB writer on a 16-bit output may touch up to three bytes past the
 *      last described pixel.
 */
#include "fisheye_softpath.h"

#include <cstdlib>
#include <cstring>

#include "fisheye_info.h"
#include "fisheye_present.h"
#include "fisheye_resample.h"
#include "vimage.h"

namespace {

constexpr size_t kBufferSlack = 4;

bool isDerivedFormat(uint32_t pf) {
    switch (pf) {
    case pfYUV420: case pfYUY2: case pfUYVY: case pfUYVYAlt: case pfRGB24: case pfRGB32:
    case pfNV12: case pfYV12: case pfGray8: case pfMono1: case pfMono1Alt:
        return true;
    default:
        return false;
    }
}

// A zero-filled block of n bytes plus slack; null on failure.
void* newBlock(uint64_t n) {
    if (n > SIZE_MAX - kBufferSlack) return nullptr;
    return std::calloc(1, size_t(n) + kBufferSlack);
}

// Frees block b of record p and clears every reference to it in p's linked record.
void freeShared(TFisheyeInfo* p, void* b) {
    if (!b) return;
    TFisheyeInfo* q = p->pSnapshot;
    if (q) {
        if (q->tInFormat.pBuffer == b) q->tInFormat.pBuffer = nullptr;
        if (q->tOutFormat.pBuffer == b) q->tOutFormat.pBuffer = nullptr;
        if (q->tPresentImage.pBuffer == b) q->tPresentImage.pBuffer = nullptr;
        if (q->ptMap == b) {
            q->ptMap = nullptr;
            q->dwMapCapacity = 0;
            q->dwMapRows = 0;
        }
    }
    std::free(b);
}

int32_t softLock(TFisheyeInfo* p, void** pp, bool in) {
    *pp = in ? p->tInFormat.pBuffer : p->tOutFormat.pBuffer;
    return 0;
}
int32_t softLockIn(TFisheyeInfo* p, void** pp) { return softLock(p, pp, true); }
int32_t softLockOut(TFisheyeInfo* p, void** pp) { return softLock(p, pp, false); }
int32_t softLockInEx(TFisheyeInfo* p, void** pp, uint32_t) { return softLock(p, pp, true); }
int32_t softLockOutEx(TFisheyeInfo* p, void** pp, uint32_t) { return softLock(p, pp, false); }
int32_t softUnlock(TFisheyeInfo*) { return 0; }

int32_t softSetInFormat(TFisheyeInfo* L, TVImage* cur, TVImage* req) {
    if (req->dwStride < req->dwWidth) req->dwStride = req->dwWidth;
    // The renderer addresses the input through its component offset and step, so these
    // come from the format's own layout, never from the request.
    TVImage d = *req;
    if (Fisheye_Describe(&d, req->pfPixelFormat, req->dwWidth, req->dwHeight, req->dwStride) != 0)
        return -1;
    const int64_t S = Fisheye_BufferSize(d);
    const int64_t S0 = Fisheye_BufferSize(*cur);
    if (S < 0) return -1;
    void* buf = cur->pBuffer;  // the engine's own buffer, never the request's
    if (!buf || S0 < 0 || S > S0) {
        void* nb = newBlock(uint64_t(S));
        if (!nb) return -1;
        if (buf) {
            std::memcpy(nb, buf, size_t(S0 < S ? S0 : S));
            freeShared(L, buf);
        }
        buf = nb;
    }
    void* callerBuffer = req->pBuffer;
    *req = d;
    req->pBuffer = callerBuffer;
    *cur = d;
    cur->pBuffer = buf;
    Fisheye_SelectWriters(L, cur->pfPixelFormat);
    return 0;
}

int32_t softSetOutFormat(TFisheyeInfo* L, TVImage* cur, TVImage* req) {
    const uint32_t pfIn = L->tInFormat.pfPixelFormat;
    if (!Fisheye_IsInputFormat(pfIn)) return -1;
    if (req->dwStride < req->dwWidth) req->dwStride = req->dwWidth;
    TVImage d = *req;
    if (Fisheye_Describe(&d, pfIn, req->dwWidth, req->dwHeight, req->dwStride) != 0) return -1;
    TVImage pres = L->tPresentImage;
    if (Fisheye_Describe(&pres, pfIn == pfRGB24 ? pfRGB24 : pfRGB32, d.dwWidth, d.dwHeight,
                         d.dwStride) != 0)
        return -1;
    const int64_t S = Fisheye_BufferSize(d);
    const int64_t S0 = Fisheye_BufferSize(*cur);
    if (S < 0) return -1;
    const bool grow = S0 < 0 || S > S0;
    const uint64_t entries = uint64_t(d.dwWidth) * d.dwHeight;
    if (entries > 0xFFFFFFFFu) return -1;

    // Every new block first; nothing changes unless all of them are there.
    void* newPres = (grow || !pres.pBuffer) ? newBlock(2 * uint64_t(S)) : nullptr;
    void* newOut = (grow || !cur->pBuffer) ? newBlock(uint64_t(S)) : nullptr;
    void* newMap = L->dwMapCapacity < entries ? newBlock(entries * sizeof(TFisheyeMapEntry)) : nullptr;
    if (((grow || !pres.pBuffer) && !newPres) || ((grow || !cur->pBuffer) && !newOut) ||
        (L->dwMapCapacity < entries && !newMap)) {
        std::free(newPres);
        std::free(newOut);
        std::free(newMap);
        return -1;
    }
    if (newPres) {
        freeShared(L, pres.pBuffer);
        pres.pBuffer = newPres;
    }
    L->tPresentImage = pres;
    void* out = cur->pBuffer;
    if (newOut) {
        freeShared(L, out);
        out = newOut;
    }
    void* callerBuffer = req->pBuffer;
    *req = d;
    req->pBuffer = callerBuffer;
    *cur = d;
    cur->pBuffer = out;
    if (newMap) {
        freeShared(L, L->ptMap);
        L->ptMap = static_cast<TFisheyeMapEntry*>(newMap);
        L->dwMapCapacity = uint32_t(entries);
        L->dwMapRows = 0;
    }
    return 0;
}

int32_t softApplyOptions(TFisheyeInfo* L, TFisheyeOptions* R) {
    if (R->dwFlags & 0x37F4) L->bMapDirty = 1;
    return 0;
}

int32_t softReleasePath(TFisheyeInfo* p) {
    void* blocks[4] = {p->tInFormat.pBuffer, p->tOutFormat.pBuffer, p->tPresentImage.pBuffer, p->ptMap};
    p->tInFormat.pBuffer = nullptr;
    p->tOutFormat.pBuffer = nullptr;
    p->tPresentImage.pBuffer = nullptr;
    p->ptMap = nullptr;
    p->dwMapCapacity = 0;
    p->dwMapRows = 0;
    for (void* b : blocks) freeShared(p, b);
    return 0;
}

}  // namespace

bool Fisheye_IsInputFormat(uint32_t pf) {
    return pf == pfYUY2 || pf == pfUYVY || pf == pfRGB24 || pf == pfRGB32;
}

bool Fisheye_OutputFitsInput(const TVImage& in, const TVImage& out) {
    const auto rgb = [](uint32_t pf) { return pf == pfRGB24 || pf == pfRGB32; };
    const auto packed422 = [](uint32_t pf) {
        return pf == pfYUY2 || pf == pfUYVY || pf == pfUYVYAlt;
    };
    return (rgb(in.pfPixelFormat) && rgb(out.pfPixelFormat)) ||
           (packed422(in.pfPixelFormat) && packed422(out.pfPixelFormat));
}

int64_t Fisheye_BufferSize(const TVImage& img) {
    // Bit count x height fits 64 bits; the stride factor is checked before multiplying.
    const uint64_t bh = uint64_t(img.dwBitCount) * img.dwHeight;
    if (img.dwStride && bh > (uint64_t(0xFFFFFFFFu) * 8 + 7) / img.dwStride) return -1;
    const uint64_t bytes = bh * img.dwStride / 8;
    if (bytes > 0xFFFFFFFFu) return -1;
    return int64_t(bytes);
}

int32_t Fisheye_Describe(TVImage* img, uint32_t pf, uint32_t w, uint32_t h, uint32_t stride) {
    if (stride < w) stride = w;
    TVImage d = *img;
    if (isDerivedFormat(pf)) {
        if (VImage_Initial(w, h, stride, pf, &d) != 0) return -1;
        d.dwStride = stride;  // the engine's pitch rule: no rounding
    } else {
        d.dwWidth = w;
        d.dwHeight = h;
        d.dwStride = stride;
        d.pfPixelFormat = pf;
    }
    if (Fisheye_BufferSize(d) < 0) return -1;
    d.pBuffer = img->pBuffer;
    *img = d;
    return 0;
}

void Fisheye_SoftInstall(TFisheyeInfo* p) {
    p->pfnRender = Fisheye_SoftRender;
    p->pfnLockIn = softLockIn;
    p->pfnLockOut = softLockOut;
    p->pfnUnlockIn = softUnlock;
    p->pfnUnlockOut = softUnlock;
    p->pfnLockInEx = softLockInEx;
    p->pfnLockOutEx = softLockOutEx;
    p->pfnPresent = Fisheye_SoftPresent;
    p->pfnSetInFormat = softSetInFormat;
    p->pfnSetOutFormat = softSetOutFormat;
    p->pfnApplyOptions = softApplyOptions;
    p->pfnReleasePath = softReleasePath;
    Fisheye_SelectWriters(p, p->tInFormat.pfPixelFormat);
}
