// Placeholder until the window drawing lands.
#include "fisheye_present.h"

int32_t Fisheye_SoftPresent(TFisheyeInfo*, uintptr_t, const TFisheyeRect*) { return 0; }
