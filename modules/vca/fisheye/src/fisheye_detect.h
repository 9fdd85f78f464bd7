/*
 * fisheye_detect.h - automatic detection of the fisheye circle in the current input frame.
 */
#ifndef VCA_FISHEYE_DETECT_H
#define VCA_FISHEYE_DETECT_H

#include <cstdint>

#include "fisheye.h"

struct TFisheyeInfo;

// Finds the centre and radius of the fisheye disc in the input frame of the path in use
// and writes them (and the focal length) into the live view. 0 when found; -1 (view
// unchanged) without a frame to scan. Called under csOptions.
int32_t Fisheye_DetectCircle(TFisheyeInfo* pInfo);

#endif
