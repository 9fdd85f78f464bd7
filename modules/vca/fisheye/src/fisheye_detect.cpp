// Placeholder until the circle detection lands.
#include "fisheye_detect.h"

int32_t Fisheye_DetectCircle(TFisheyeInfo*, TFisheyeOptions*) { return 0; }
