/*
 * fisheye_softpath.h - the software path's operation table and its buffer management.
 */
#ifndef VCA_FISHEYE_SOFTPATH_H
#define VCA_FISHEYE_SOFTPATH_H

#include <cstdint>

#include "fisheye.h"

struct TFisheyeInfo;

// Fills the operation table of p with the software operations and chooses the pixel
// writers for p's input format.
void Fisheye_SoftInstall(TFisheyeInfo* p);

// Describes img as format pf with the given width, height and pitch: a pitch below the
// width becomes the width; the per-format fields come from the format's layout (other
// codes keep only width, height, pitch and code). -1 when the buffer size of the
// description does not fit in 32 bits (img then unchanged).
int32_t Fisheye_Describe(TVImage* img, uint32_t pf, uint32_t w, uint32_t h, uint32_t stride);

// dwBitCount x dwHeight x dwStride / 8 of a description, or -1 when it exceeds 32 bits.
int64_t Fisheye_BufferSize(const TVImage& img);

// True for the input formats the engine renders from.
bool Fisheye_IsInputFormat(uint32_t pf);

// True when out is laid out in the family of in (both RGB, or both packed 4:2:2), so that
// the writers chosen for the input can write it. An input change alone can leave an
// output of the other family behind; no frame is rendered into it.
bool Fisheye_OutputFitsInput(const TVImage& in, const TVImage& out);

#endif
