/*
 * fisheye_accel_mesh.cpp - the accelerated path's mesh: a disc of rings that carries the
 * fisheye picture as a texture. Plain arithmetic on a view; no device code.
 *
 * Principle of operation:
 *  1. The walk visits the apex and N rings of segments, N and the segment count from the
 *     process-wide limits (set from the capabilities at the first enable). Ring i lies at
 *     the angle a = i * pi/2 / N; rho = sqrt(sin a) * 0.999 spaces the rings more densely
 *     toward the rim, where the picture is squeezed most.
 *  2. For each vertex a ray of the equidistant fisheye model at angle rho * pi/2 meets the
 *     plane z = f at radius tan(rho * pi/2) * f (the position) and the fisheye picture at
 *     radius * rho around the circle centre (the texture coordinate, in 0..1 of the input).
 *     A ring has one segment per divisor plane units, at least 4, at most the limit.
 *  3. The index generator stitches each ring to the one inside it with a triangle list,
 *     walking both rings in step (the inner one advances when its share of the outer
 *     ring's segments is used up), and never writes more indices than the cap.
 *  4. Pan, tilt, rotate and zoom do not touch the mesh: they are the world matrix.
 */
#include <algorithm>
#include <atomic>
#include <cmath>

#include "fisheye_accel.h"

namespace {

// Mesh limits; every handle derives the same values, possibly from several threads.
std::atomic<uint32_t> s_dwRingCount{128};
std::atomic<uint32_t> s_dwMaxSegments{128};
std::atomic<uint32_t> s_dwSegmentDivisor{10};
std::atomic<uint32_t> s_dwIndexCap{200000};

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

int32_t Fisheye_D3DWalkMesh(const TFisheyeView* p, TFisheyeMeshVisitor visitor, void* pState) {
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
int32_t walkMesh(const TFisheyeView* p, TMeshVisitor visitor, void* pState) {
    return Fisheye_D3DWalkMesh(p, visitor, pState);
}

}  // namespace

int32_t Fisheye_D3DGenerateIndices(const TFisheyeView* p, uint16_t* pwIndices) {
    TIndexState st{};
    st.pw = pwIndices;
    st.cap = static_cast<int32_t>(std::min<uint32_t>(s_dwIndexCap, 0x7fffffff));
    walkMesh(p, indexVisitor, &st);
    return st.k;
}

int32_t Fisheye_D3DGenerateVertices(const TFisheyeView* p, TCustomVertex* pVertices) {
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
