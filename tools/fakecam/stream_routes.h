/*
 * Stream routes of the loopback test camera: registered on the server by main() and by
 * tests that run the camera in-process.
 */
#pragma once

#include "fakecam_options.h"

namespace fakecam {
class FakecamServer;
}

// Adds the camera's stream endpoints to `server`.
void registerStreamRoutes(fakecam::FakecamServer& server, const FakecamOptions& options);
