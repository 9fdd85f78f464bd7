/*
 * Stream routes of the loopback test camera: registered on the server by main() and by
 * tests that run the camera in-process.
 */
#pragma once

#include "fakecam_options.h"
#include "fishgen.h"

namespace fakecam {
class FakecamServer;
}

namespace fakecam {
// Picture `index` of a loop of `count` phases of the camera's scene, width x height.
fishgen::Image renderScenePhase(int index, int count, int width, int height);
// Phases in the camera's loop: FAKECAM_LOOP_FRAMES (1 to 240) or 24.
int loopFrames();
}  // namespace fakecam

// Adds the camera's stream endpoints to `server`.
void registerStreamRoutes(fakecam::FakecamServer& server, const FakecamOptions& options);
