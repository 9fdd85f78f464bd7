/*
 * fisheye_resample.h - the software path's renderer and its pixel writers.
 *
 * The renderer fills the software path's output frame from its input frame for the view
 * of a render snapshot, through the mapping of fisheye_geometry.h, caching the mapping per
 * output pixel in the path's table. The writers follow the input format.
 */
#ifndef VCA_FISHEYE_RESAMPLE_H
#define VCA_FISHEYE_RESAMPLE_H

#include <cstddef>
#include <cstdint>

struct TFisheyeMapEntry;
struct TFisheyeSoftPath;
struct TFisheyeView;

// Software pixel writers. pOut is the output pixel (its component 0 byte). i is the output
// index in traversal order: on 4:2:2 output only an even i writes the chroma of its pair,
// at pOut + iOutChroma and pOut + iOutChroma + 2 (iOutChroma is p for a pixel at an even
// memory position, p - 2 for one at an odd position). pSrc is the top-left source sample,
// dwSrcX its x; p is the input chroma position (+1 YUY2, -1 UYVY); iRight and iBelow are
// the byte distances to the right and lower neighbours; pbyW the four weights.
using TFisheyeFillProc = void (*)(uint8_t* pOut, uint32_t i, int32_t iOutChroma);
using TFisheyeNearestProc = void (*)(uint8_t* pOut, uint32_t i, int32_t iOutChroma,
                                     const uint8_t* pSrc, uint32_t dwSrcX, int32_t p);
using TFisheyeBilinearProc = void (*)(uint8_t* pOut, uint32_t i, int32_t iOutChroma,
                                      const uint8_t* pSrc, uint32_t dwSrcX, int32_t p,
                                      ptrdiff_t iRight, ptrdiff_t iBelow, const uint8_t* pbyW);
struct TFisheyeWriters {
    TFisheyeFillProc pfnFillPixel;
    TFisheyeNearestProc pfnNearestPixel;
    TFisheyeBilinearProc pfnBilinearPixel;
};

// The writers of an input format: the RGB set for pfRGB32 and pfRGB24, the 4:2:2 set
// otherwise.
TFisheyeWriters Fisheye_SelectWriters(uint32_t pfInput);

// The table entry of a source position for the bilinear methods: integer parts and the
// four weights from 7-bit fractions (truncated, no rounding term).
TFisheyeMapEntry Fisheye_BilinearEntry(float sx, float sy);

// pfnRender of the software path: one frame of path s for the view of snapshot P. 0, or
// -1 for an output of the other pixel family than the input.
int32_t Fisheye_SoftRender(TFisheyeSoftPath* s, const TFisheyeView* P);

// Tests only: table-driven frames rendered on the calling thread use the row kernels of
// fisheye_kernels.h (the default); with this off they go through the three writers instead
// (the reference the kernels are tested against).
void Fisheye_UseRowKernels(bool bOn);

#endif
