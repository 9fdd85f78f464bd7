/*
 * fisheyedewarp_steer.h - steering the view with the pointer, as the viewer's output
 * panel does.
 *
 * A press of the left or right button remembers the pointer; a move while the left button
 * is held rotates (the direction depends on whether the pointer is above or below the
 * frame's middle row) and tilts by one degree per pixel; a move while the right button is
 * held shifts the view's offset by the negative of the movement (the right button wins
 * when both are held). One wheel step zooms by 5 percent within 20 ... 800. Each function
 * edits the option record and returns the engine's change mask for what it changed (0:
 * the event is not one that steers, and it should go on upstream).
 */
#ifndef VCA_GST_FISHEYEDEWARP_STEER_H
#define VCA_GST_FISHEYEDEWARP_STEER_H

#include <cstdint>

#include "fisheye.h"

/* Mouse buttons as GStreamer's navigation events number them. */
enum { kSteerButtonLeft = 1, kSteerButtonRight = 3 };

struct TSteerState {
    int iMouseX = 0, iMouseY = 0;  // last pointer position, output pixels
    bool bLeftDown = false;
    bool bRightDown = false;
};

/* A button went down at (x, y). Returns true when the button is one that steers. */
bool steerPress(TSteerState* s, int button, int x, int y);
/* A button went up. Returns true when it was one that steers. */
bool steerRelease(TSteerState* s, int button);
/* The pointer moved to (x, y) over a frame whose middle row is centreY. Returns the mask
 * of the fields changed, 0 when no steering button is held. */
uint32_t steerMove(TSteerState* s, TFisheyeOptions* o, int x, int y, int centreY);
/* One wheel event with vertical delta dy (positive: away from the user) at (x, y) over a
 * width x height frame. Returns fofZoom when the event is over the frame (strictly
 * inside) and vertical, else 0; the zoom may be unchanged at its limits. */
uint32_t steerWheel(TFisheyeOptions* o, double x, double y, double dy, int width, int height);

#endif /* VCA_GST_FISHEYEDEWARP_STEER_H */
