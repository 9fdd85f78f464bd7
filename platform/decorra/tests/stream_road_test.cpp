/*
 * The road of a live picture below the window: the loopback test camera serves MJPEG,
 * Feedra receives it and hands every frame, inside its data callback, to Decorra, which
 * delivers pictures of the camera's size in the chosen format. Also the camera's fault
 * modes: damaged and cut-off frames are dropped, intact ones still come through.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <string>
#include <mutex>
#include <set>
#include <utility>

#include "Decorra.h"
#include "Feedra.h"
#include "stream_camera.h"

namespace {

using namespace std::chrono_literals;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitizer = true;
#else
constexpr bool kSanitizer = false;
#endif

struct Road {
    FEEDRA_HANDLE feedra = nullptr, conn = nullptr;
    DECORRA_HANDLE decorra = nullptr, channel = nullptr;
    FeedRecorder feed;
    std::mutex mu;
    int pictures = 0;
    uint32_t width = 0, height = 0, format = 0;
    int resizes = 0;
    std::set<std::pair<uint32_t, uint32_t>> sizes;

    static int32_t DECORRA_CALL onPicture(void* ctx, uint32_t kind, TDecodedFrame* f) {
        auto* r = static_cast<Road*>(ctx);
        if ((kind & 0xFF) != dfkPicture) return 0;
        std::lock_guard<std::mutex> lk(r->mu);
        if (f->dwWidth != r->width || f->dwHeight != r->height || f->dwFormat != r->format)
            ++r->resizes;
        r->width = f->dwWidth;
        r->height = f->dwHeight;
        r->format = f->dwFormat;
        r->sizes.emplace(f->dwWidth, f->dwHeight);
        ++r->pictures;
        return 0;
    }
    std::atomic<uint32_t> largestFrame{0};
    static int32_t toDecoder(void* ctx, void* frame) {
        auto* r = static_cast<Road*>(ctx);
        const uint32_t size = static_cast<TFeedraMediaFrame*>(frame)->dwDataSize;
        if (size > r->largestFrame) r->largestFrame = size;
        return Decorra_InputToBeDecodedMediaFrame(r->channel, frame);
    }

    Road(uint16_t port, uint32_t format) {
        EXPECT_EQ(0, Feedra_Initial(&feedra, 1, 0, 0, mctALLCODEC, 0, 0x18000005));
        EXPECT_EQ(0, Feedra_CreateConnection(feedra, &conn));
        EXPECT_EQ(0,
                  Decorra_InitialEx(&decorra, 0, 0, 0, 0, 0, 0x36000404, DECODER_CHANNEL_ONLY, 0));
        TDecorraCallbackOptions cb{onPicture, this, dofRGB32};
        EXPECT_EQ(0, Decorra_CreateDecoderChannel(decorra, &channel, &cb));
        Decorra_SetChannelOption(channel, DECORRA_OPT_OUTPUT_FORMAT, format, 0);
        feed.forwardTo(toDecoder, this);
        TFeedraConnOptions o = feed.options(port, "root", "secret");
        Feedra_SetConnectionOptions(conn, &o);
    }
    ~Road() {
        // The viewer's order: the connection first, so no frame reaches a deleted channel.
        EXPECT_EQ(0, Feedra_DeleteConnection(feedra, &conn));
        EXPECT_EQ(0, Feedra_Release(&feedra));
        EXPECT_EQ(0, Decorra_DeleteDecoderChannel(decorra, &channel));
        EXPECT_EQ(0, Decorra_Release(&decorra));
    }
    int count() {
        std::lock_guard<std::mutex> lk(mu);
        return pictures;
    }
};

struct FormatCase {
    uint32_t format;
    int width, height;
};

class StreamRoad : public ::testing::TestWithParam<FormatCase> {};

TEST_P(StreamRoad, PicturesOfTheCameraSizeInTheChosenFormat) {
    FakecamOptions o = StreamCamera::small(30);
    o.width = GetParam().width;
    o.height = GetParam().height;
    StreamCamera cam(o);
    ASSERT_TRUE(cam.ok());
    Road road(cam.port(), GetParam().format);
    ASSERT_EQ(0, Feedra_Connect(road.conn));
    ASSERT_TRUE(road.feed.waitStatus(fcsConnected));
    ASSERT_TRUE(road.feed.waitFrames(8));
    Feedra_Disconnect(road.conn);
    EXPECT_EQ(fcsStopped, road.feed.waitFinal());
    const long frames = road.feed.frames();
    std::lock_guard<std::mutex> lk(road.mu);
    EXPECT_EQ(frames, road.pictures) << "every intact frame gives a picture";
    EXPECT_EQ(static_cast<uint32_t>(GetParam().width), road.width);
    EXPECT_EQ(static_cast<uint32_t>(GetParam().height), road.height);
    EXPECT_EQ(GetParam().format, road.format);
    EXPECT_EQ(1, road.resizes);
}

INSTANTIATE_TEST_SUITE_P(Formats, StreamRoad,
                         ::testing::Values(FormatCase{dofRGB32, 320, 240},
                                           FormatCase{dofYUY2, 320, 240},
                                           FormatCase{dofRGB32, 250, 190}));

TEST(StreamRoad, CameraSwitchingResolutionGivesEveryPictureAtItsOwnSize) {
    FakecamOptions o = StreamCamera::small(60);
    o.width = 192;
    o.height = 144;
    o.altWidth = 96;
    o.altHeight = 64;
    o.dropAfter = 10;
    StreamCamera cam(o);
    ASSERT_TRUE(cam.ok());
    Road road(cam.port(), dofRGB32);
    ASSERT_EQ(0, Feedra_Connect(road.conn));
    EXPECT_EQ(fcsBroken, road.feed.waitFinal());
    std::lock_guard<std::mutex> lk(road.mu);
    EXPECT_EQ(10, road.pictures);
    EXPECT_EQ(10, road.resizes) << "each picture differs in size from the one before";
    EXPECT_EQ((std::set<std::pair<uint32_t, uint32_t>>{{192, 144}, {96, 64}}), road.sizes);
}

// The process's peak resident memory (VmHWM) in kilobytes.
long peakResidentKb() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

TEST(StreamRoadFaults, HostileCamerasCostBoundedMemoryAndTheRoadGoesOn) {
    using Endless = FakecamOptions::EndlessPart;
    struct {
        const char* name;
        bool bomb;
        Endless endless;
        int altWidth;     // 0: one size
        uint32_t reason;  // of the final fcsBroken
        int minPictures, maxPictures;
    } cases[] = {
        // Pictures alternate 192x144 and 96x64: each is delivered at its own size.
        {"size flips", false, Endless::None, 96, fsrClosed, 10, 10},
        // Frames 1, 3, 5, ... claim 16000 x 16000: refused unread, the others shown.
        {"decoder bombs", true, Endless::None, 0, fsrClosed, 5, 5},
        // A part announced as 600 MB, or one with no length, that never ends: the stream
        // ends once 32 MB came without the end of a frame.
        {"endless announced part", false, Endless::Announced, 0, fsrProtocol, 0, 3},
        {"endless unsized part", false, Endless::Unsized, 0, fsrProtocol, 0, 3},
    };
    // A slow (instrumented) build must reach the 32 MB bound before the receive time-out.
    setenv("FEEDRA_TIMEOUT_MS", "120000", 1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakecamOptions o = StreamCamera::small(60);
        o.width = 192;
        o.height = 144;
        o.altWidth = c.altWidth;
        o.altHeight = c.altWidth ? 64 : 0;
        o.bomb = c.bomb;
        o.endlessPart = c.endless;
        o.dropAfter = 10;
        StreamCamera cam(o);
        ASSERT_TRUE(cam.ok());
        const long peakBefore = peakResidentKb();
        Road road(cam.port(), dofRGB32);
        ASSERT_EQ(0, Feedra_Connect(road.conn));
        EXPECT_EQ(fcsBroken, road.feed.waitFinal());
        ASSERT_FALSE(road.feed.reasons().empty());
        EXPECT_EQ(c.reason, road.feed.reasons().back().first);
        EXPECT_GE(road.count(), c.minPictures);
        EXPECT_LE(road.count(), c.maxPictures);
        EXPECT_LE(road.largestFrame.load(), FEEDRA_MAX_FRAME_BYTES);
        // The sanitizers keep freed blocks (AddressSanitizer's quarantine) and shadow memory
        // resident, so the peak says nothing there.
        if (!kSanitizer) {
            EXPECT_LT(peakResidentKb() - peakBefore, 256 * 1024)
                << "peak memory grew by more than 256 MB";
        }
    }
    unsetenv("FEEDRA_TIMEOUT_MS");
}

TEST(StreamRoadFaults, DamagedAndCutFramesAreDroppedIntactOnesShown) {
    struct {
        const char* name;
        bool corrupt, truncate;
        int frames;
        int minPictures, maxPictures;
    } cases[] = {
        // Every other frame is cut in half: exactly the whole ones come through.
        {"truncate", false, true, 12, 6, 6},
        // Frames 1, 4, 7, ... are junk (never a picture); 2, 5, 8, ... have damaged data.
        {"corrupt", true, false, 12, 4, 8},
    };
    // A slow (instrumented) build must reach the 32 MB bound before the receive time-out.
    setenv("FEEDRA_TIMEOUT_MS", "120000", 1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakecamOptions o = StreamCamera::small(60);
        o.corrupt = c.corrupt;
        o.truncate = c.truncate;
        o.dropAfter = c.frames;
        StreamCamera cam(o);
        ASSERT_TRUE(cam.ok());
        Road road(cam.port(), dofRGB32);
        ASSERT_EQ(0, Feedra_Connect(road.conn));
        EXPECT_EQ(fcsBroken, road.feed.waitFinal()) << "the camera closes after its frames";
        EXPECT_GE(road.count(), c.minPictures);
        EXPECT_LE(road.count(), c.maxPictures);
    }
}

}  // namespace
