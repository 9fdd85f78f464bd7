/*
 * RTSP mode of the loopback test camera (fakecam --rtsp CODEC): the moving synthetic
 * fisheye scene served over RTSP on 127.0.0.1 at /live.sdp, with GStreamer's RTSP server
 * library.
 *
 * 1. start() renders the scene's loop of phases (FAKECAM_LOOP_FRAMES, 24 by default) and
 *    encodes it once with libavcodec: H.264 (libx264, `slices` slices per picture),
 *    H.265 (libx265), MJPEG or MPEG-4 part 2. Each loop is one group of pictures that
 *    starts with a key frame, so repeating the loop is a valid endless stream and every
 *    client receives the same coded pictures at the same phase. saveLoop writes them to a
 *    file, so a test can compare what a client shows with a plain decode of them.
 * 2. Every client gets its own pipeline (appsrc ! RTP payloader) that plays the loop from
 *    its first picture at the configured rate, over RTP on UDP or interleaved in the RTSP
 *    connection, as the client asks. The payloader fragments large pictures (FU-A, FU,
 *    RFC 2435 fragments) and sends parameter sets with every key frame.
 * 3. Authentication is the RTSP server's own: Basic, Digest or either (FakecamOptions.auth)
 *    with the configured user and password; refuseAll refuses every credential.
 * 4. Fault modes: dropAfter ends the stream (RTCP BYE) after that many pictures,
 *    stallStream sends the first picture and then nothing, losePackets loses every Nth
 *    RTP packet on the way out (the same on UDP and TCP, unlike real loss).
 * 5. stop() closes every client's connection and ends the server's thread.
 */
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "fakecam_options.h"

namespace fakecam {

class RtspCamera {
public:
    explicit RtspCamera(FakecamOptions options);
    ~RtspCamera();
    RtspCamera(const RtspCamera&) = delete;
    RtspCamera& operator=(const RtspCamera&) = delete;

    // Encodes the loop and starts serving; false with a message when the codec, the
    // encoder or the port cannot be had.
    bool start(std::string* error = nullptr);
    uint16_t port() const;
    void stop();

    // The path served.
    static const char* path() { return "/live.sdp"; }

private:
    struct Impl;
    std::unique_ptr<Impl> m;
};

}  // namespace fakecam
