/*
 * fisheyedewarp_steer.cpp - pointer steering of the view (drag and wheel).
 */
#include "fisheyedewarp_steer.h"

namespace {

constexpr int kAngleLimit = 89;
constexpr uint32_t kZoomMax = 800, kZoomMin = 20, kZoomStep = 5;

int32_t clampAngle(int64_t v) {
    if (v >= kAngleLimit + 1) return kAngleLimit;
    if (v <= -(kAngleLimit + 1)) return -kAngleLimit;
    return static_cast<int32_t>(v);
}

// Offsets are kept in the int32 range; a drag never wraps them around.
int32_t saturate(int64_t v) {
    if (v > INT32_MAX) return INT32_MAX;
    if (v < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(v);
}

}  // namespace

bool steerPress(TSteerState* s, int button, int x, int y) {
    if (button != kSteerButtonLeft && button != kSteerButtonRight) return false;
    s->iMouseX = x;
    s->iMouseY = y;
    (button == kSteerButtonLeft ? s->bLeftDown : s->bRightDown) = true;
    return true;
}

bool steerRelease(TSteerState* s, int button) {
    if (button != kSteerButtonLeft && button != kSteerButtonRight) return false;
    (button == kSteerButtonLeft ? s->bLeftDown : s->bRightDown) = false;
    return true;
}

uint32_t steerMove(TSteerState* s, TFisheyeOptions* o, int x, int y, int centreY) {
    if (!s->bLeftDown && !s->bRightDown) return 0;
    const int64_t dx = int64_t(x) - s->iMouseX, dy = int64_t(y) - s->iMouseY;
    uint32_t mask;
    if (s->bRightDown) {
        o->iOffsetX = saturate(o->iOffsetX - dx);
        o->iOffsetY = saturate(o->iOffsetY - dy);
        mask = fofOffset;
    } else {
        // Above the middle a drag to the right turns the view one way, below it the other,
        // so the picture follows the pointer around the circle.
        const int64_t rotate = y < centreY ? int64_t(o->iRotate) - dx : int64_t(o->iRotate) + dx;
        o->iRotate = static_cast<int32_t>((rotate + 360) % 360);
        o->iTilt = clampAngle(int64_t(o->iTilt) - dy);
        mask = fofTilt | fofPan | fofRotate;
    }
    s->iMouseX = x;
    s->iMouseY = y;
    return mask;
}

uint32_t steerWheel(TFisheyeOptions* o, double x, double y, double dy, int width, int height) {
    if (!(x > 0 && x < width && y > 0 && y < height) || dy == 0) return 0;
    if (dy > 0 && o->dwZoom < kZoomMax)
        o->dwZoom = o->dwZoom + kZoomStep > kZoomMax ? kZoomMax : o->dwZoom + kZoomStep;
    else if (dy < 0 && o->dwZoom > kZoomMin)
        o->dwZoom -= kZoomStep;
    return fofZoom;
}
