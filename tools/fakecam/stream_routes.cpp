/*
 * Stream routes of the loopback test camera: a live picture as multipart MJPEG.
 *
 * GET /video.mjpg (FAKECAM_STREAM_PATH, the viewer's default stream path) answers
 * "multipart/x-mixed-replace" and then sends one JPEG part per frame at the configured
 * rate until the client goes away, the server stops, or a fault mode ends it. The
 * pictures are fishgen's synthetic fisheye room with its moving floor disc and clock
 * hand. Rendering a fisheye picture costs far more than sending it, so a loop of
 * phases (FAKECAM_LOOP_FRAMES, 24 by default) is rendered and JPEG-encoded (libjpeg)
 * once, on first use, and shared by every connection of the server.
 *
 * Fault modes (FakecamOptions): dropAfter closes the stream after that many frames;
 * corrupt replaces every third frame by junk between the JPEG markers and damages the
 * coded data of the frame after it; truncate sends every other frame cut to half its
 * length (with a Content-Length that matches what is sent, so the stream stays in step);
 * stallStream sends the head, then nothing until the client or the server gives up;
 * altWidth x altHeight makes every other picture that size (a camera switching resolution).
 * Hostile modes: bomb sends every other frame as a few hundred bytes whose frame header
 * claims a 16000 x 16000 progressive picture; endlessPart, after three frames, starts a
 * part that never ends (announced as 600 MB, or with no length) and feeds it until the
 * client goes away. Wrong credentials are the server core's business (refuseAll).
 */
#include "stream_routes.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fakecam_server.h"
#include "fishgen.h"
#include "picture_io.h"

namespace {

constexpr int kDefaultLoopFrames = 24;

constexpr const char* kBoundary = "fakecamframe";

// The loop of encoded frames, filled on demand and shared by all connections.
class FrameLoop {
public:
    FrameLoop(int width, int height)
        : m_width(width), m_height(height), m_count(fakecam::loopFrames()), m_frames(m_count) {}

    // The JPEG of frame `index` of the loop; empty when it cannot be made.
    std::shared_ptr<const std::vector<uint8_t>> frame(long index) {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto& slot = m_frames[static_cast<size_t>(index % m_count)];
        if (!slot) slot = render(static_cast<int>(index % m_count));
        return slot;
    }

private:
    std::shared_ptr<const std::vector<uint8_t>> render(int index) const {
        fishgen::Image image = fakecam::renderScenePhase(index, m_count, m_width, m_height);
        auto jpeg = std::make_shared<std::vector<uint8_t>>();
        std::string error;
        fishgen::EncodeOptions options;
        options.jpegQuality = 85;
        if (image.empty() || !fishgen::encodePicture(image, fishgen::PictureFormat::Jpeg, jpeg.get(), &error, options))
            jpeg->clear();
        return jpeg;
    }

    int m_width, m_height, m_count;
    std::mutex m_mutex;
    std::vector<std::shared_ptr<const std::vector<uint8_t>>> m_frames;
};

// Offset of the first byte after the JPEG headers (start of the coded data), or 0.
size_t scanStart(const std::vector<uint8_t>& jpeg) {
    for (size_t i = 2; i + 3 < jpeg.size();) {
        if (jpeg[i] != 0xFF) return 0;
        const uint8_t marker = jpeg[i + 1];
        const size_t length = (static_cast<size_t>(jpeg[i + 2]) << 8) | jpeg[i + 3];
        if (marker == 0xDA) return i + 2 + length;
        i += 2 + length;
    }
    return 0;
}

// The bytes actually sent for frame `n` under the configured fault modes.
std::vector<uint8_t> faulted(const std::vector<uint8_t>& jpeg, long n, const FakecamOptions& o) {
    std::vector<uint8_t> out(jpeg);
    if (o.corrupt && n % 3 == 1) {
        // Junk framed by start- and end-of-image markers: no picture can come out of it.
        uint32_t x = 0x9E3779B9u ^ static_cast<uint32_t>(n);
        for (size_t i = 2; i + 2 < out.size(); ++i) {
            x ^= x << 13, x ^= x >> 17, x ^= x << 5;
            out[i] = static_cast<uint8_t>(x) == 0xFF ? 0x00 : static_cast<uint8_t>(x);
        }
    } else if (o.corrupt && n % 3 == 2) {
        // Damaged coded data behind intact headers.
        const size_t from = scanStart(out);
        for (size_t i = from; from && i + 2 < out.size(); i += 7) out[i] ^= 0x5A;
    }
    if (o.truncate && n % 2 == 1) out.resize(out.size() / 2);
    return out;
}

// A decoder bomb made from a real frame: headers kept, the frame header rewritten to claim
// a 16000 x 16000 progressive picture, the coded data cut to a few hundred bytes.
std::vector<uint8_t> bombFrom(const std::vector<uint8_t>& jpeg) {
    std::vector<uint8_t> out(jpeg);
    for (size_t i = 2; i + 8 < out.size() && out[i] == 0xFF;) {
        const uint8_t marker = out[i + 1];
        if (marker == 0xC0 || marker == 0xC1 || marker == 0xC2) {
            out[i + 1] = 0xC2;
            out[i + 5] = 16000 >> 8, out[i + 6] = 16000 & 0xFF;
            out[i + 7] = 16000 >> 8, out[i + 8] = 16000 & 0xFF;
            break;
        }
        i += 2 + ((static_cast<size_t>(out[i + 2]) << 8) | out[i + 3]);
    }
    const size_t start = scanStart(out);
    if (start && start + 256 < out.size()) out.resize(start + 256);
    out.push_back(0xFF);
    out.push_back(0xD9);
    return out;
}

// Feeds a part that never ends until the client or the server gives up.
void sendEndlessPart(fakecam::ResponseWriter& writer, FakecamOptions::EndlessPart mode) {
    std::string head = std::string("--") + kBoundary + "\r\nContent-Type: image/jpeg\r\n";
    if (mode == FakecamOptions::EndlessPart::Announced) head += "Content-Length: 629145600\r\n";
    head += "\r\n\xFF\xD8";
    if (!writer.write(head)) return;
    const std::vector<uint8_t> filler(64 * 1024, 0x11);
    while (writer.write(filler.data(), filler.size())) {
    }
}

const char* streamPath() {
    const char* env = std::getenv("FAKECAM_STREAM_PATH");
    return (env && *env == '/') ? env : "/video.mjpg";
}

}  // namespace

namespace fakecam {

// Fewer frames start faster at large sizes (a benchmark), more give a longer movement.
int loopFrames() {
    const char* env = std::getenv("FAKECAM_LOOP_FRAMES");
    const int n = env ? std::atoi(env) : 0;
    return n >= 1 && n <= 240 ? n : kDefaultLoopFrames;
}

fishgen::Image renderScenePhase(int index, int count, int width, int height) {
    fishgen::Scene scene;
    scene.phase = static_cast<double>(index) / count;
    fishgen::FisheyeShot shot;
    shot.width = width;
    shot.height = height;
    shot.lens.centerX = width / 2.0;
    shot.lens.centerY = height / 2.0;
    shot.lens.radius = std::min(width, height) * 0.46;
    shot.supersample = 1;
    return fishgen::renderFisheye(scene, shot);
}

}  // namespace fakecam

void registerStreamRoutes(fakecam::FakecamServer& server, const FakecamOptions& options) {
    const int width = std::clamp(options.width, 16, fishgen::kMaxSide);
    const int height = std::clamp(options.height, 16, fishgen::kMaxSide);
    const int fps = std::clamp(options.fps, 1, 240);
    auto loop = std::make_shared<FrameLoop>(width, height);
    // A camera that changes its resolution: odd frames come from a loop of the other size.
    std::shared_ptr<FrameLoop> altLoop;
    if (options.altWidth > 0 && options.altHeight > 0)
        altLoop = std::make_shared<FrameLoop>(std::clamp(options.altWidth, 16, fishgen::kMaxSide),
                                              std::clamp(options.altHeight, 16, fishgen::kMaxSide));
    const FakecamOptions opts = options;

    server.addRoute(streamPath(), [loop, altLoop, fps, opts](const fakecam::HttpRequest& request,
                                                    fakecam::ResponseWriter& writer) {
        if (request.method != "GET" || (request.path != streamPath() && request.path != std::string(streamPath()) + "/")) {
            writer.send(404, "text/plain", "not found\n");
            return;
        }
        if (!loop->frame(0) || loop->frame(0)->empty()) {
            writer.send(500, "text/plain", "no picture\n");
            return;
        }
        if (!writer.beginStream(200, {{"Content-Type", std::string("multipart/x-mixed-replace; boundary=") + kBoundary},
                                      {"Pragma", "no-cache"}}))
            return;

        using Clock = std::chrono::steady_clock;
        const auto period = std::chrono::microseconds(1000000 / fps);
        auto next = Clock::now();
        for (long n = 0;; ++n) {
            if (opts.dropAfter > 0 && n >= opts.dropAfter) return;  // closes the connection
            if (opts.stallStream) {
                // Keep the connection open but send nothing until the server stops.
                fakecam::FakecamServer& s = writer.server();
                s.waitForStop();
                return;
            }
            if (opts.endlessPart != FakecamOptions::EndlessPart::None && n == 3) {
                sendEndlessPart(writer, opts.endlessPart);
                return;
            }
            auto jpeg = (altLoop && n % 2 == 1) ? altLoop->frame(n) : loop->frame(n);
            if (!jpeg || jpeg->empty()) return;
            const std::vector<uint8_t> bytes = opts.bomb && n % 2 == 1 ? bombFrom(*jpeg) : faulted(*jpeg, n, opts);
            char head[160];
            std::snprintf(head, sizeof head, "--%s\r\nContent-Type: image/jpeg\r\nContent-Length: %zu\r\n\r\n",
                          kBoundary, bytes.size());
            if (!writer.write(head) || !writer.write(bytes.data(), bytes.size()) || !writer.write("\r\n")) return;
            next += period;
            const auto now = Clock::now();
            if (next < now) next = now;  // a slow client resets the schedule, no burst
            if (writer.server().waitForStop(std::chrono::duration_cast<std::chrono::milliseconds>(next - now)))
                return;
        }
    });
}
