/*
 * fisheye_softpath.cpp - the software path's operations behind the engine's table.
 *
 * Principle of operation:
 *   1. The software path's state (TFisheyeSoftPath) alone owns its frames, presentation
 *      image and mapping table: C-heap blocks it allocates and alone reallocates or frees
 *      (all of them in softReleaseFrames). A caller's pBuffer in a request is never taken
 *      over (it returns to the caller's record), so the engine never frees memory it did
 *      not get. The live view only describes the frames.
 *   2. A format request is checked whole before anything changes: every size is computed
 *      in 64 bits and refused with -1 when it does not fit the 32-bit description, and
 *      every new block is allocated before an old one is given up, so a failure leaves the
 *      path and the view exactly as they were. Blocks only grow, so a frame fits every
 *      earlier description (the snapshot's, or a view restored after a refused change).
 *   3. The output always takes the input's pixel format; the presentation image is RGB of
 *      the same geometry and twice the output's bytes; the mapping table grows to one
 *      entry per output pixel and restarts its filling when it is reallocated.
 *   5. Locks hand out the frames as they are; presentation and rendering are the
 *      resampling's and the presentation's units working on this state.
 *   4. Buffers carry a few bytes of slack past the described size: 4:2:2 pairs of an odd
 *      width and an RGB writer on a 16-bit output may touch up to three bytes past the
 *      last described pixel.
 */
#include "fisheye_softpath.h"

#include <cstdlib>
#include <cstring>

#include "fisheye_path.h"
#include "fisheye_present.h"
#include "fisheye_resample.h"
#include "vimage.h"

namespace {

constexpr size_t kBufferSlack = 4;
// Bytes past the frame that a row kernel's widest read (8 bytes from the first or last
// pixel, after the layout's first offset) may touch.
constexpr uint64_t kReadReach = 16;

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

TFisheyeSoftPath* soft(void* p) { return static_cast<TFisheyeSoftPath*>(p); }
const TFisheyeSoftPath* soft(const void* p) { return static_cast<const TFisheyeSoftPath*>(p); }

void* softCreate() { return std::calloc(1, sizeof(TFisheyeSoftPath)); }

int32_t softReleaseFrames(void* p) {
    TFisheyeSoftPath* s = soft(p);
    std::free(s->pIn);
    std::free(s->pOut);
    std::free(s->tPresentImage.pBuffer);
    std::free(s->ptMap);
    *s = TFisheyeSoftPath{};
    return 0;
}

void softDestroy(void* p) {
    if (!p) return;
    softReleaseFrames(p);
    std::free(p);
}

int32_t softEnable(void*, const TFisheyeView*) { return 0; }

bool softHasInput(const void* p) { return soft(p)->pIn != nullptr; }
bool softHasOutput(const void* p) { return soft(p)->pOut != nullptr; }

int32_t softLockIn(void* p, const TFisheyeView*, void** pp, uint32_t) {
    *pp = soft(p)->pIn;
    return 0;
}
int32_t softLockOut(void* p, const TFisheyeView*, void** pp, uint32_t) {
    *pp = soft(p)->pOut;
    return 0;
}
int32_t softUnlockIn(void*) { return 0; }
int32_t softUnlockOut(void*, const TFisheyeView*) { return 0; }

int32_t softSetInFormat(void* p, TFisheyeView* L, const TVImage* req, TVImage* back) {
    TFisheyeSoftPath* s = soft(p);
    // The renderer addresses the input through its component offset and step, so these
    // come from the format's own layout, never from the request.
    TVImage d = *req;
    if (Fisheye_Describe(&d, req->pfPixelFormat, req->dwWidth, req->dwHeight, req->dwStride) != 0)
        return -1;
    const int64_t S = Fisheye_BufferSize(d);
    if (S < 0) return -1;
    // Vector rows read whole words: a source pair of 4:2:2 pixels, or a pixel and its right
    // neighbour, and lanes outside the disc read at the frame's first byte. A few bytes
    // past the frame stay readable, so a picture of one pixel (or none) is safe.
    const uint64_t need = uint64_t(S) + kReadReach;
    if (!s->pIn || need > s->dwInBytes) {
        void* nb = newBlock(need);
        if (!nb) return -1;
        if (s->pIn) {
            std::memcpy(nb, s->pIn, size_t(s->dwInBytes));  // the frame survives a growth
            std::free(s->pIn);
        }
        s->pIn = nb;
        s->dwInBytes = need;
    }
    *back = d;  // the caller's own pBuffer stays in its record
    d.pBuffer = nullptr;
    L->tInFormat = d;
    return 0;
}

int32_t softSetOutFormat(void* p, TFisheyeView* L, const TVImage* req, TVImage* back) {
    TFisheyeSoftPath* s = soft(p);
    const uint32_t pfIn = L->tInFormat.pfPixelFormat;
    if (!Fisheye_IsInputFormat(pfIn)) return -1;
    TVImage d = *req;
    if (Fisheye_Describe(&d, pfIn, req->dwWidth, req->dwHeight, req->dwStride) != 0) return -1;
    TVImage pres = s->tPresentImage;
    if (Fisheye_Describe(&pres, pfIn == pfRGB24 ? pfRGB24 : pfRGB32, d.dwWidth, d.dwHeight,
                         d.dwStride) != 0)
        return -1;
    const int64_t S = Fisheye_BufferSize(d);
    if (S < 0) return -1;
    const uint64_t entries = uint64_t(d.dwWidth) * d.dwHeight;
    if (entries > 0xFFFFFFFFu) return -1;

    // Every new block first; nothing changes unless all of them are there.
    const bool growPres = !pres.pBuffer || 2 * uint64_t(S) > s->dwPresentBytes;
    const bool growOut = !s->pOut || uint64_t(S) > s->dwOutBytes;
    const bool growMap = s->dwMapCapacity < entries;
    void* newPres = growPres ? newBlock(2 * uint64_t(S)) : nullptr;
    void* newOut = growOut ? newBlock(uint64_t(S)) : nullptr;
    void* newMap = growMap ? newBlock(entries * sizeof(TFisheyeMapEntry)) : nullptr;
    if ((growPres && !newPres) || (growOut && !newOut) || (growMap && !newMap)) {
        std::free(newPres);
        std::free(newOut);
        std::free(newMap);
        return -1;
    }
    if (growPres) {
        std::free(pres.pBuffer);
        pres.pBuffer = newPres;
        s->dwPresentBytes = 2 * uint64_t(S);
    }
    s->tPresentImage = pres;
    if (growOut) {
        std::free(s->pOut);
        s->pOut = newOut;
        s->dwOutBytes = uint32_t(S);
    }
    if (growMap) {
        std::free(s->ptMap);
        s->ptMap = static_cast<TFisheyeMapEntry*>(newMap);
        s->dwMapCapacity = uint32_t(entries);
        s->dwMapRows = 0;
    }
    *back = d;
    d.pBuffer = nullptr;
    L->tOutFormat = d;
    return 0;
}

// The mapping table follows the view's epoch (fisheye_resample.cpp); nothing to do here.
int32_t softApplyOptions(void*, const TFisheyeView*, uint32_t) { return 0; }

int32_t softRender(void* p, const TFisheyeView* S) { return Fisheye_SoftRender(soft(p), S); }

int32_t softPresent(void* p, const TFisheyeView* L, uintptr_t hWnd, const TFisheyeRect* pRect) {
    return Fisheye_SoftPresent(soft(p), L, hWnd, pRect);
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

const TFisheyePathOps g_tSoftPathOps = {
    softCreate,      softDestroy,      softEnable,       softReleaseFrames,
    softSetInFormat, softSetOutFormat, softApplyOptions, softHasInput,
    softHasOutput,   softRender,       softLockIn,       softUnlockIn,
    softLockOut,     softUnlockOut,    softPresent,
};
