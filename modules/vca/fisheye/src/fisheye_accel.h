/*
 * fisheye_accel.h - what the engine core and the tests reach of the accelerated path
 * beyond its operation table (g_tAccelPathOps, fisheye_path.h).
 *
 * The core passes the path's state as the opaque pointer it holds; it never sees a device
 * type. A build without the accelerated path (FISHEYE_WITH_ACCELERATION off) answers these
 * as a machine without a GPU does: no capabilities, enabling fails, settings are stored.
 * The mesh (fisheye_accel_mesh.cpp) is plain arithmetic on a view and builds either way.
 */
#ifndef VCA_FISHEYE_ACCEL_H
#define VCA_FISHEYE_ACCEL_H

#include <cstdint>

#include "fisheye.h"
#include "fisheye_view.h"

// Bodies of the exports Fisheye_D3DGetCaps and Fisheye_D3DSetOptions; L is the live view
// (the eye distance follows its focal length). Called with the handle's locks held.
int32_t Fisheye_AccelQueryCaps(void* pAccel, TFisheyeD3DCaps* pCaps);
int32_t Fisheye_AccelStoreOptions(void* pAccel, const TFisheyeView* L, const TFisheyeD3DOptions* pOptions);

// ---- the mesh --------------------------------------------------------------------------

// The vertex: position on the plane z = f and the texture coordinate in the fisheye
// picture (20 bytes, position and one coordinate pair).
struct TCustomVertex {
    float x, y, z;
    float u, v;
};
static_assert(sizeof(TCustomVertex) == 20, "TCustomVertex is 20 bytes");

// What the mesh walk hands a visitor for each vertex, in buffer order.
struct TFisheyeMeshVisit {
    int32_t iRing;
    int32_t iSegment;
    int32_t iSegmentCount;  // segments of this ring
    float fRingRadius;      // input pixels
    float fPlaneRadius;     // plane units
};
using TFisheyeMeshVisitor = void (*)(const TFisheyeMeshVisit& v, void* pState);

// Process-wide mesh limits (from the capabilities at the first enable).
struct TFisheyeMeshLimits {
    uint32_t dwRingCount;
    uint32_t dwMaxSegments;
    uint32_t dwSegmentDivisor;
    uint32_t dwIndexCap;
};
void Fisheye_D3DGetMeshLimits(TFisheyeMeshLimits* pLimits);
void Fisheye_D3DSetMeshLimits(const TFisheyeMeshLimits* pLimits);

// Visits every vertex of the mesh of view p in buffer order; returns the vertex count. A
// null visitor only counts.
int32_t Fisheye_D3DWalkMesh(const TFisheyeView* p, TFisheyeMeshVisitor visitor, void* pState);
// Writes the vertices (null: counts) and returns the vertex count.
int32_t Fisheye_D3DGenerateVertices(const TFisheyeView* p, TCustomVertex* pVertices);
// Writes the 16-bit triangle-list indices (null: counts) and returns the index count; never
// more than the index cap of the limits.
int32_t Fisheye_D3DGenerateIndices(const TFisheyeView* p, uint16_t* pwIndices);

#endif
