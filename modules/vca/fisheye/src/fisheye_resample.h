/*
 * fisheye_resample.h - the software path's renderer and its pixel writers.
 *
 * The renderer fills the output frame of a render snapshot from its input frame through
 * the mapping of fisheye_geometry.h, caching the mapping per output pixel in the table
 * ptMap. The writers are chosen once per input format.
 */
#ifndef VCA_FISHEYE_RESAMPLE_H
#define VCA_FISHEYE_RESAMPLE_H

#include <cstdint>

struct TFisheyeInfo;

// Chooses pfnFillPixel, pfnNearestPixel and pfnBilinearPixel: the RGB set for pfRGB32 and
// pfRGB24, the 4:2:2 set otherwise.
void Fisheye_SelectWriters(TFisheyeInfo* p, uint32_t pfInput);

struct TFisheyeMapEntry;

// The table entry of a source position for the bilinear methods: integer parts and the
// four weights from 7-bit fractions (truncated, no rounding term).
TFisheyeMapEntry Fisheye_BilinearEntry(float sx, float sy);

// pfnRender of the software path: one frame from the snapshot P. Always returns 0.
int32_t Fisheye_SoftRender(TFisheyeInfo* P);

// Tests only: table-driven frames rendered on the calling thread use the row kernels of
// fisheye_kernels.h (the default); with this off they go through the three writers instead
// (the reference the kernels are tested against).
void Fisheye_UseRowKernels(bool bOn);

#endif
