/*
 * fisheye_accel_none.cpp - the accelerated path of a build without it
 * (FISHEYE_WITH_ACCELERATION off).
 *
 * Principle of operation: the table answers as a machine without a GPU does. Enabling
 * fails with the code of a missing Direct3D object, so the handle keeps the software path
 * and no other entry is ever reached; the capabilities are empty; device settings are
 * accepted and have nothing to act on.
 */
#if !FISHEYE_WITH_ACCELERATION

#include <cstdlib>

#include "fisheye_accel.h"
#include "fisheye_path.h"

namespace {

constexpr int32_t kD3DUnavailable = static_cast<int32_t>(0x80004005u);

struct TNoAccel {
    uint32_t dwUnused;
};

void* noneCreate() { return std::calloc(1, sizeof(TNoAccel)); }
void noneDestroy(void* p) { std::free(p); }
int32_t noneEnable(void*, const TFisheyeView*) { return kD3DUnavailable; }
int32_t noneRelease(void*) { return 0; }
int32_t noneSetFormat(void*, TFisheyeView*, const TVImage*, TVImage*) { return -1; }
int32_t noneApply(void*, const TFisheyeView*, uint32_t) { return 0; }
bool noneHas(const void*) { return false; }
int32_t noneRender(void*, const TFisheyeView*) { return -1; }
int32_t noneLock(void*, const TFisheyeView*, void**, uint32_t) { return -1; }
int32_t noneUnlockIn(void*) { return -1; }
int32_t noneUnlockOut(void*, const TFisheyeView*) { return -1; }
int32_t nonePresent(void*, const TFisheyeView*, uintptr_t, const TFisheyeRect*) { return -1; }

}  // namespace

int32_t Fisheye_AccelQueryCaps(void*, TFisheyeD3DCaps* pCaps) {
    if (!pCaps) return -1;
    pCaps->bDynamicTextures = 0;
    return 0;
}

int32_t Fisheye_AccelStoreOptions(void* p, const TFisheyeView*, const TFisheyeD3DOptions* o) {
    return p && o ? 0 : -1;
}

const TFisheyePathOps g_tAccelPathOps = {
    noneCreate,  noneDestroy, noneEnable, noneRelease,  noneSetFormat, noneSetFormat,
    noneApply,   noneHas,     noneHas,    noneRender,   noneLock,      noneUnlockIn,
    noneLock,    noneUnlockOut, nonePresent,
};

#endif
