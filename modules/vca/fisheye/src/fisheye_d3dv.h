/*
 * fisheye_d3dv.h - the hooks through which the engine core reaches the accelerated path.
 *
 * The core never looks inside the accelerated path: it calls these at the fixed points of
 * the handle's life (creation, the path switch, release) and for the two Direct3D exports.
 * A machine without Direct3D answers them as a build without the accelerated path does:
 * no capabilities, enabling fails, settings are stored.
 */
#ifndef VCA_FISHEYE_D3DV_H
#define VCA_FISHEYE_D3DV_H

#include <cstdint>

#include "fisheye.h"

struct TFisheyeInfo;

// Creation: present-parameter defaults, adapter 0, rebuild flag, stereo defaults and the
// hidden focus window. Returns 0.
int32_t Fisheye_D3DSetupHandle(TFisheyeInfo* p);

// Enables (bEnable 1) the accelerated path on the live record: creates the Direct3D object
// and device when missing and rebuilds device resources. 0 on success, otherwise a
// non-zero failure code that Fisheye_SetOptions passes on.
int32_t Fisheye_D3DEnable(TFisheyeInfo* p, uint32_t bEnable);

// Fills the operation table of p with the accelerated path's operations.
void Fisheye_D3DInstall(TFisheyeInfo* p);

// Release of a handle: releases the device and the Direct3D object when present, clearing
// them in p and in its linked record.
void Fisheye_D3DReleaseDevice(TFisheyeInfo* p);

// Bodies of the exports Fisheye_D3DGetCaps and Fisheye_D3DSetOptions.
int32_t Fisheye_D3DQueryCaps(TFisheyeInfo* p, TFisheyeD3DCaps* pCaps);
int32_t Fisheye_D3DStoreOptions(TFisheyeInfo* p, const TFisheyeD3DOptions* pOptions);

// ---- the mesh (exposed for the engine's tests) ----------------------------------------

// The Direct3D vertex: position on the plane z = f and the texture coordinate in the
// fisheye picture (20 bytes, position and one coordinate pair).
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

// Visits every vertex of p's mesh in buffer order; returns the vertex count. A null
// visitor only counts.
int32_t Fisheye_D3DWalkMesh(const TFisheyeInfo* p, TFisheyeMeshVisitor visitor, void* pState);
// Writes the vertices (null: counts) and returns the vertex count.
int32_t Fisheye_D3DGenerateVertices(const TFisheyeInfo* p, TCustomVertex* pVertices);
// Writes the 16-bit triangle-list indices (null: counts) and returns the index count.
int32_t Fisheye_D3DGenerateIndices(const TFisheyeInfo* p, uint16_t* pwIndices);

#endif
