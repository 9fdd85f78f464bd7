/*
 * fisheye_resample.cpp - per-frame resampling of the software path.
 *
 * Principle of operation:
 *   1. The mapping of an output pixel depends only on the view, the output size, the
 *      interpolation method and the source limits, so it is cached per pixel in an 8-byte
 *      table entry: integer source x, y (0xFFFF = outside) and four bilinear weights in
 *      1/128 units.
 *   2. While the table is incomplete a frame maps the pixels with the incremental mapping
 *      (one division per pixel); it stores up to 257 rows per frame, so a 480-row view is
 *      complete after two frames. The three pixel writers chosen at the last input-format
 *      change are the reference the row kernels are tested against, and draw layouts no
 *      kernel covers (an output left in another format than the input).
 *   3. Once complete, a frame is a pure table-driven copy: one entry read and integer
 *      arithmetic per pixel (weights summed, shifted by 7, no rounding term). The row
 *      kernel for the pixel layout and method comes from the kernel table of
 *      fisheye_kernels.h (chosen once per process for the processor); it is picked with
 *      the entry mapper when the formats or the method change (kept in the path's state
 *      with what it was picked for), never per frame or per pixel, and the rows are split
 *      over the library's worker pool; every row is written by one thread with the same
 *      integer arithmetic, so the result is byte-identical whatever the kernel set or the
 *      thread count.
 *   3a. A filling frame maps its rows independently (each from its own first point), so
 *      it is split over the pool as well; each row is mapped straight into table entries
 *      and drawn by the same row kernel while it is in the cache; rows already in the
 *      table are drawn from it.
 *   4. A table is used only for the source limits and output size it was built for; any
 *      other state restarts the filling.
 *   5. Upside-down output walks the output backwards from its last pixel. On 4:2:2 output
 *      the pixel at an even traversal index writes the chroma of the memory pair that
 *      holds it, so the turned picture is exactly the normal one turned by 180 degrees,
 *      chroma pairs included.
 */
#include "fisheye_resample.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "fisheye_geometry.h"
#include "fisheye_info.h"
#include "fisheye_kernels.h"
#include "fisheye_pool.h"
#include "fisheye_softpath.h"

namespace {

// Tests draw table-driven rows through the writers instead, on their own thread.
thread_local bool t_bRowKernels = true;

// ---- Pixel writers -------------------------------------------------------------------

void rgbFill(uint8_t* o, uint32_t, int32_t) {
    o[0] = 0;
    o[1] = 0;
    o[2] = 0;
}

void rgbNearest(uint8_t* o, uint32_t, int32_t, const uint8_t* s, uint32_t, int32_t) {
    o[0] = s[0];
    o[1] = s[1];
    o[2] = s[2];
}

void rgbBilinear(uint8_t* o, uint32_t, int32_t, const uint8_t* s, uint32_t, int32_t,
                 ptrdiff_t r, ptrdiff_t b, const uint8_t* w) {
    for (int k = 0; k < 3; ++k)
        o[k] = uint8_t((s[k] * w[0] + s[k + r] * w[1] + s[k + b] * w[2] + s[k + r + b] * w[3]) >> 7);
}

// Chroma of the source pixel's pair: U at pair start + p, V two bytes further.
inline void copyChroma(uint8_t* o, int32_t oc, const uint8_t* s, uint32_t sx, int32_t p) {
    const uint8_t* c = s + p - ((sx & 1) ? 2 : 0);
    o[oc] = c[0];
    o[oc + 2] = c[2];
}

void yuvFill(uint8_t* o, uint32_t i, int32_t oc) {
    o[0] = 0;
    if (!(i & 1)) {
        o[oc] = 128;
        o[oc + 2] = 128;
    }
}

void yuvNearest(uint8_t* o, uint32_t i, int32_t oc, const uint8_t* s, uint32_t sx, int32_t p) {
    o[0] = s[0];
    if (!(i & 1)) copyChroma(o, oc, s, sx, p);
}

void yuvBilinear(uint8_t* o, uint32_t i, int32_t oc, const uint8_t* s, uint32_t sx, int32_t p,
                 ptrdiff_t r, ptrdiff_t b, const uint8_t* w) {
    o[0] = uint8_t((s[0] * w[0] + s[r] * w[1] + s[b] * w[2] + s[r + b] * w[3]) >> 7);
    if (!(i & 1)) copyChroma(o, oc, s, sx, p);
}

bool isRgb(uint32_t pf) { return pf == pfRGB32 || pf == pfRGB24; }

using TFrame = TFisheyeFrame;

inline const uint8_t* srcAt(const TFrame& f, uint32_t x, uint32_t y) {
    return f.pIn + ptrdiff_t(y) * f.iInRow + ptrdiff_t(x) * f.iInStep;
}

// Chroma offset for the even-index pixels of traversal row y (their memory parity is the
// same along the row).
inline int32_t outChroma(const TFrame& f, uint32_t y) {
    const uint64_t m0 = f.bUpsideDown ? uint64_t(f.H - 1 - y) * f.dwOutStride + (f.W - 1)
                                      : uint64_t(y) * f.dwOutStride;
    return (m0 & 1) ? f.pOutChroma - 2 : f.pOutChroma;
}

// ---- Table-driven rows through the writers (reference) -------------------------------

void rowsWriters(const TFrame& f, const TFisheyeMapEntry* e, uint32_t y, uint32_t i0, uint32_t i1) {
    uint8_t* o = f.pOut + ptrdiff_t(y) * f.iOutRow + f.iOutStep * ptrdiff_t(i0);
    const int32_t oc = outChroma(f, y);
    for (uint32_t i = i0; i < i1; ++i, o += f.iOutStep) {
        if (e[i].wSrcX == kMapOutside) {
            f.fill(o, i, oc);
        } else if (f.dwInterp == fimNearest) {
            f.nearest(o, i, oc, srcAt(f, e[i].wSrcX, e[i].wSrcY), e[i].wSrcX, f.p);
        } else if (f.dwInterp == fimBilinear || f.dwInterp == fimBicubic) {
            f.bilinear(o, i, oc, srcAt(f, e[i].wSrcX, e[i].wSrcY), e[i].wSrcX, f.p, f.iInStep,
                       f.iInRow, &e[i].byW00);
        }
    }
}

void rowsNothing(const TFrame&, const TFisheyeMapEntry*, uint32_t, uint32_t, uint32_t) {}

// The row kernel and entry mapper for key k, or the writer loop when no kernel fits the
// layout.
TFisheyeRowChoice chooseRows(const TFisheyeRowKey& k) {
    TFisheyeRowChoice c{k, rowsNothing, nullptr};
    if (k.dwInterp > fimBicubic) return c;  // an unknown method writes nothing
    const bool bil = k.dwInterp != fimNearest;
    c.pfnMapEntries = k.pKernels->mapEntries[bil ? 1 : 0];
    c.pfnRow = rowsWriters;
    if (!k.bRowKernels) return c;
    const int in = k.iInStep, out = k.iOutStepBytes;
    if (isRgb(k.pfIn) && (in == 3 || in == 4) && (out == 3 || out == 4))
        c.pfnRow = k.pKernels->rows[(bil ? frlRgbBilinear : frlRgbNearest) + (in == 4 ? 2 : 0) +
                                    (out == 4 ? 1 : 0)];
    else if (!isRgb(k.pfIn) && in == 2 && out == 2)
        c.pfnRow = k.pKernels->rows[(bil ? frlYuvBilinear : frlYuvNearest) + (k.p > 0 ? 1 : 0)];
    return c;
}

// The row kernel and the entry mapping of one frame, resolved on the rendering thread.
struct TRowJob {
    TFrame f;
    TFisheyeRowProc row;
};

// Table-driven rows.
void rowsTable(void* ctx, uint32_t y0, uint32_t y1) {
    const TRowJob& job = *static_cast<const TRowJob*>(ctx);
    for (uint32_t y = y0; y < y1; ++y) job.row(job.f, job.f.pMap + size_t(y) * job.f.W, y, 0, job.f.W);
}

// A filling frame: rows below R0 come from the table (their entries are exactly what
// mapping them again gives); the others are mapped straight into entries (stored in the
// table for rows R0 .. R0+256, else in scratch) and drawn by the same row kernel up to
// kFillRun pixels at a time, while the entries are still in the cache.
struct TFillJob {
    TRowJob r;
    TFisheyeMapEntriesProc mapEntries;  // null for a method that writes nothing
    const TFisheyeView* P;
    TFisheyeMapEntry* pMap;  // null: no table to use or fill
    uint32_t R0, dwStoreEnd;
    std::atomic<bool> bFailed{false};
};

// Pixels mapped and drawn together (even): a whole row of the usual widths, whose entries
// (8 KiB) stay in the first-level cache, so the drawing asks early for the sources of
// nearly every pixel and the mapping's per-run setup is paid once or twice a row.
constexpr uint32_t kFillRun = 1024;

void rowsFill(void* ctx, uint32_t y0, uint32_t y1) {
    TFillJob& job = *static_cast<TFillJob*>(ctx);
    const TFrame& f = job.r.f;
    const uint32_t W = f.W;
    if (!job.mapEntries) return;  // an unknown method writes nothing
    TFisheyeMapEntry* tmp = static_cast<TFisheyeMapEntry*>(std::malloc(sizeof(TFisheyeMapEntry) * size_t(W)));
    if (!tmp) {
        job.bFailed = true;
        return;
    }
    for (uint32_t y = y0; y < y1; ++y) {
        if (job.pMap && y < job.R0) {
            job.r.row(f, job.pMap + size_t(y) * W, y, 0, W);
            continue;
        }
        TFisheyeRowSetup s;
        Fisheye_RowSetup(job.P, int32_t(y), W, &s);
        TFisheyeMapEntry* e = (job.pMap && y < job.dwStoreEnd) ? job.pMap + size_t(y) * W : tmp;
        for (uint32_t x = 0; x < W; x += kFillRun) {
            const uint32_t x1 = W - x > kFillRun ? x + kFillRun : W;
            job.mapEntries(s, x, x1, e);
            job.r.row(f, e, y, x, x1);
        }
    }
    std::free(tmp);
}

}  // namespace

TFisheyeMapEntry Fisheye_BilinearEntry(float sx, float sy) {
    const uint32_t x0 = uint32_t(sx), y0 = uint32_t(sy);
    const uint32_t fx = uint32_t((sx - float(x0)) * 128.0f);
    const uint32_t fy = uint32_t((sy - float(y0)) * 128.0f);
    return TFisheyeMapEntry{uint16_t(x0),
                            uint16_t(y0),
                            uint8_t(((128 - fy) * (128 - fx)) >> 7),
                            uint8_t(((128 - fy) * fx) >> 7),
                            uint8_t((fy * (128 - fx)) >> 7),
                            uint8_t((fy * fx) >> 7)};
}

void Fisheye_UseRowKernels(bool bOn) { t_bRowKernels = bOn; }

TFisheyeWriters Fisheye_SelectWriters(uint32_t pfInput) {
    if (isRgb(pfInput)) return TFisheyeWriters{rgbFill, rgbNearest, rgbBilinear};
    return TFisheyeWriters{yuvFill, yuvNearest, yuvBilinear};
}

int32_t Fisheye_SoftRender(TFisheyeSoftPath* s, const TFisheyeView* P) {
    // A table built for another view is restarted.
    if (s->dwMapEpoch != P->dwMapEpoch) {
        s->dwMapRows = 0;
        s->dwMapEpoch = P->dwMapEpoch;
    }
    const TVImage& in = P->tInFormat;
    const TVImage& out = P->tOutFormat;
    const uint32_t W = out.dwWidth, H = out.dwHeight;
    if (!s->pIn || !s->pOut || W == 0 || H == 0) return 0;
    // The writers are those of the input's family; an output of the other family (left
    // from before an input change) is not written at all.
    if (!Fisheye_OutputFitsInput(in, out)) return -1;

    // A table is only good for the limits and size it was built for; it must also have
    // room for the whole view.
    const bool tableFits = s->ptMap && uint64_t(s->dwMapCapacity) >= uint64_t(W) * H;
    if (!tableFits || s->dwMapSrcLimitX != P->dwSrcLimitX || s->dwMapSrcLimitY != P->dwSrcLimitY ||
        s->dwMapOutWidth != W || s->dwMapOutHeight != H || s->dwMapRows > H) {
        s->dwMapRows = 0;
    }

    TFrame f;
    f.pIn = static_cast<const uint8_t*>(s->pIn) + in.adwOffset[0];
    f.iInStep = in.abyStep[0];
    f.iInRow = ptrdiff_t(in.abyStep[0]) * ptrdiff_t(in.dwStride);
    f.dwInStride = in.dwStride;
    // Vector rows address input bytes by signed 32-bit lanes.
    f.bInGather = uint64_t(in.dwStride) * uint64_t(in.dwHeight) * in.abyStep[0] < (uint64_t(1) << 31);
    const ptrdiff_t e = out.abyStep[0];
    const ptrdiff_t r = e * ptrdiff_t(out.dwStride);
    f.bUpsideDown = P->bUpsideDown != 0;
    uint8_t* outBase = static_cast<uint8_t*>(s->pOut) + out.adwOffset[0];
    if (f.bUpsideDown) {
        f.pOut = outBase + e * (ptrdiff_t(out.dwStride) * ptrdiff_t(H - 1) + ptrdiff_t(W - 1));
        f.iOutStep = -e;
        f.iOutRow = -r;
    } else {
        f.pOut = outBase;
        f.iOutStep = e;
        f.iOutRow = r;
    }
    f.W = W;
    f.H = H;
    f.dwOutStride = out.dwStride;
    // Chroma is read at the input's layout and written at the output's: after an input
    // change alone the two may differ (YUY2 in, UYVY out).
    f.p = int32_t(in.adwOffset[1]) - int32_t(in.adwOffset[0]);
    f.pOutChroma = int32_t(out.adwOffset[1]) - int32_t(out.adwOffset[0]);
    f.dwInterp = P->dwInterpolation;
    f.pMap = s->ptMap;
    const TFisheyeWriters w = Fisheye_SelectWriters(in.pfPixelFormat);
    f.fill = w.pfnFillPixel;
    f.nearest = w.pfnNearestPixel;
    f.bilinear = w.pfnBilinearPixel;

    // The choice is remade only when the formats, the method or the rendering thread's
    // kernel table or drawing mode differ from those it was made for.
    const TFisheyeRowKey key{in.pfPixelFormat, int32_t(f.iInStep),    f.p,
                             int32_t(e),        f.dwInterp,           &Fisheye_ActiveKernels(),
                             t_bRowKernels};
    if (!s->tRows.pfnRow || !(s->tRows.tKey == key)) s->tRows = chooseRows(key);
    TRowJob rj{f, s->tRows.pfnRow};
    // On 4:2:2 output of an odd pitch the last pixel of a row and the first of the next
    // share a chroma pair, which both rows write: such frames are drawn by one thread, in
    // row order, so the later row's chroma wins as on one thread.
    const bool shared = e == 2 && (out.dwStride & 1);
    const auto rows = [&](TFisheyeRowsProc proc, void* ctx) {
        if (shared)
            proc(ctx, 0, H);
        else
            Fisheye_ParallelRows(H, proc, ctx);
    };
    if (tableFits && s->dwMapRows == H) {
        rows(rowsTable, &rj);
        return 0;
    }

    TFillJob job;
    job.r = rj;
    job.mapEntries = s->tRows.pfnMapEntries;
    job.P = P;
    job.pMap = tableFits ? s->ptMap : nullptr;
    job.R0 = tableFits ? s->dwMapRows : 0;
    job.dwStoreEnd = job.R0 + 257 < H ? job.R0 + 257 : H;
    rows(rowsFill, &job);
    if (job.pMap) {
        s->dwMapRows = job.bFailed ? 0 : (job.R0 + 256 < H ? job.R0 + 256 : H);
        s->dwMapSrcLimitX = P->dwSrcLimitX;
        s->dwMapSrcLimitY = P->dwSrcLimitY;
        s->dwMapOutWidth = W;
        s->dwMapOutHeight = H;
    }
    return 0;
}
