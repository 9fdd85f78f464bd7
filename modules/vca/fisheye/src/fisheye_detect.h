/*
 * fisheye_detect.h - automatic detection of the fisheye circle in the current input frame.
 */
#ifndef VCA_FISHEYE_DETECT_H
#define VCA_FISHEYE_DETECT_H

#include <cstdint>

#include "fisheye.h"

struct TFisheyeInfo;

// Finds the centre and radius of the fisheye disc in the live record's input frame and
// writes them into the live record L and the caller's record R. Called under csOptions.
int32_t Fisheye_DetectCircle(TFisheyeInfo* L, TFisheyeOptions* R);

#endif
