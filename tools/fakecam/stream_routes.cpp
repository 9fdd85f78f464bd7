/*
 * Stream routes of the loopback test camera (none yet).
 */
#include "stream_routes.h"

#include "fakecam_server.h"

void registerStreamRoutes(fakecam::FakecamServer& server, const FakecamOptions& options) {
    (void)server;
    (void)options;
}
