/*
 * fisheyedewarp_test.cpp - the fisheyedewarp element in real pipelines
 * (appsrc ! fisheyedewarp ! appsink), against the engine driven directly through its
 * exports on the same frames and views.
 *
 * The element is found the way a user finds it in the build tree: through GST_PLUGIN_PATH
 * (set by CTest, with a private registry and only the few system plugins the pipelines
 * use). A synthetic fisheye room (fishgen) is the input, converted into each format.
 */
#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/check/gstharness.h>
#include <gst/controller/gstdirectcontrolbinding.h>
#include <gst/controller/gstinterpolationcontrolsource.h>
#include <gst/gst.h>
#include <gst/video/navigation.h>
#include <gst/video/video.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fisheye.h"
#include "fishgen.h"

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

namespace {

// ---- GStreamer for the whole program ----

class GstEnvironment : public ::testing::Environment {
public:
    // Runs once before any test; with no argument vector, GStreamer reads its settings only from
    // the environment, which is how GST_PLUGIN_PATH and the private registry reach it.
    void SetUp() override { gst_init(nullptr, nullptr); }
    // Frees GStreamer's own allocations so the leak checker sees only real leaks.
    void TearDown() override { gst_deinit(); }
};
// Registering at static initialisation puts the environment in place before the first test runs;
// gtest owns the object, and the returned pointer is kept only so the call has somewhere to go.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new GstEnvironment);

// ---- the input picture in every format ----

constexpr int kInW = 320, kInH = 240;
constexpr int kCx = 162, kCy = 118, kRadius = 110;  // off the frame's middle on purpose
// The element's output in most tests: half the input each way, so every pixel of the output is
// resampled rather than copied.
constexpr int kOutW = 160, kOutH = 120;

// Pairs a GStreamer format name with the engine's pixel format and the packed size of one pixel,
// so one table drives the caps, the input bytes and the engine's record.
struct TFormat {
    const char* name;  // GStreamer's
    // BGRx and BGRA both map to pfRGB32: the engine gets the same record for either, and only the
    // caps string differs.
    uint32_t pf;
    int bpp;          // bytes per pixel
    bool fourthByte;  // BGRx / BGRA: a byte the engine does not write
};

const TFormat kBGRx{"BGRx", pfRGB32, 4, true};
const TFormat kBGRA{"BGRA", pfRGB32, 4, true};
const TFormat kBGR{"BGR", pfRGB24, 3, false};
const TFormat kYUY2{"YUY2", pfYUY2, 2, false};
const TFormat kUYVY{"UYVY", pfUYVY, 2, false};

// One frame as tightly packed rows.
struct TFrame {
    // bpp is bytes per pixel; bytes holds width * height * bpp with no row padding, so row y
    // starts at y * width * bpp.
    int width = 0, height = 0, bpp = 0;
    std::vector<uint8_t> bytes;
};

// Only two pictures are kept: phase 0 in slot 0 and, in slot 1, whichever nonzero phase is asked
// for first; a later call with a different nonzero phase gets that same cached picture.
const fishgen::Image& room(double phase = 0) {
    static fishgen::Image images[2];
    const int i = phase == 0 ? 0 : 1;
    // Rendering happens once per slot; every later call returns a reference to the cached image,
    // so callers must not keep a copy expecting a fresh render.
    if (images[i].empty()) {
        fishgen::FisheyeShot shot;
        shot.width = kInW;
        shot.height = kInH;
        shot.lens = {double(kCx), double(kCy), double(kRadius)};
        // One sample per pixel keeps each render cheap while still producing the same bytes on
        // every run.
        shot.supersample = 1;
        images[i] = fishgen::renderFisheye(fishgen::Scene{phase}, shot);
    }
    return images[i];
}

// Keeps colour conversions in 0..255: -5 becomes 0 and 300 becomes 255.
uint8_t clampByte(int v) { return uint8_t(v < 0 ? 0 : v > 255 ? 255 : v); }

// Converts an RGB image from fishgen into one packed frame of format f; the byte at (x, y) starts
// at (y * width + x) * bpp, so pixel (3, 2) of a 320-wide BGRx frame starts at byte 2572.
TFrame pictureOf(const TFormat& f, const fishgen::Image& img) {
    TFrame fr{img.width, img.height, f.bpp, {}};
    fr.bytes.resize(size_t(img.width) * img.height * f.bpp);
    for (int y = 0; y < img.height; ++y)
        for (int x = 0; x < img.width; ++x) {
            const uint8_t* p = img.pixel(x, y);
            uint8_t* q = &fr.bytes[(size_t(y) * img.width + x) * f.bpp];
            if (f.pf == pfRGB32 || f.pf == pfRGB24) {
                // fishgen gives R, G, B; the packed RGB formats store B first, so the channels are
                // written in reverse.
                q[0] = p[2], q[1] = p[1], q[2] = p[0];
                // The alpha-or-padding byte takes the column number cut to eight bits, so column
                // 300 gets 44; expectSameFrame later requires 0xFF there, which a pass-through
                // could not give.
                if (f.pf == pfRGB32) q[3] = uint8_t(x);  // not opaque: the element must fix it
                continue;
            }
            // BT.601 studio range; chroma from each pixel's own colour, even pixels U, odd V.
            const int r = p[0], g = p[1], b = p[2];
            // White (255, 255, 255) traces to (220 * 255 + 128) / 256 = 219, plus 16, giving luma
            // 235; for white the chroma sums cancel to 128.
            const uint8_t luma = clampByte((66 * r + 129 * g + 25 * b + 128) / 256 + 16);
            // Chroma is not averaged over the pixel pair: each byte comes from its own pixel,
            // which the engine comparison tolerates because both sides read the same bytes.
            const uint8_t chroma = (x & 1)
                                       ? clampByte((112 * r - 94 * g - 18 * b + 128) / 256 + 128)
                                       : clampByte((-38 * r - 74 * g + 112 * b + 128) / 256 + 128);
            // The two bytes of pixel x land so that a YUY2 pair reads Y0 U Y1 V and a UYVY pair
            // reads U Y0 V Y1.
            q[f.pf == pfYUY2 ? 0 : 1] = luma;
            q[f.pf == pfYUY2 ? 1 : 0] = chroma;
        }
    return fr;
}

// The usual way tests get input: the cached room at the given phase, converted afresh on every
// call.
TFrame picture(const TFormat& f, double phase = 0) { return pictureOf(f, room(phase)); }

// ---- the engine on its own ----

TVImage describe(uint32_t pf, int w, int h) {
    // Zero-initialised so every field not set below, such as any padding or unused slot, starts at
    // zero in the engine's record.
    TVImage t{};
    t.dwWidth = uint32_t(w);
    t.dwHeight = uint32_t(h);
    // The stride is counted in pixels, not bytes; the copies in engineFrame and engineOutput
    // multiply it by bpp, giving 640 bytes per row for a 160-wide BGRx output.
    t.dwStride = uint32_t(w);
    t.dwComponents = 3;
    t.pfPixelFormat = pf;
    // Offsets and steps locate each of the three components inside a pixel: for YUY2, luma every 2
    // bytes from 0, and the two chroma bytes every 4 bytes from 1 and from 3; UYVY swaps so luma
    // starts at 1.
    const uint32_t rgbOffsets[3] = {0, 1, 2}, yuy2[3] = {0, 1, 3}, uyvy[3] = {1, 0, 2};
    const uint32_t* off = pf == pfYUY2 ? yuy2 : pf == pfUYVY ? uyvy : rgbOffsets;
    std::memcpy(t.adwOffset, off, sizeof t.adwOffset);
    if (pf == pfRGB32 || pf == pfRGB24) {
        t.dwBitCount = pf == pfRGB32 ? 32 : 24;
        // A step of 4 for 32-bit pixels makes the engine skip the fourth byte of each pixel.
        t.abyStep[0] = t.abyStep[1] = t.abyStep[2] = uint8_t(t.dwBitCount / 8);
    } else {
        t.dwBitCount = 16;
        t.abyStep[0] = 2, t.abyStep[1] = t.abyStep[2] = 4;
    }
    return t;
}

// The engine's record for the test picture in pf and a kOutW x kOutH output, the test
// circle, zoom 100 and bilinear, with the flags that set all of it.
TFisheyeOptions testOptions(uint32_t pf) {
    // The fields describe the full test setup, but dwFlags is what selects which of them
    // Fisheye_SetOptions applies.
    TFisheyeOptions o{};
    o.tInFormat = describe(pf, kInW, kInH);
    o.tOutFormat = describe(pf, kOutW, kOutH);
    o.iCenterX = kCx, o.iCenterY = kCy, o.dwRadius = kRadius, o.dwZoom = 100;
    o.dwInterpolation = fimBilinear;
    o.dwFlags = fofInFormat | fofOutFormat | fofCenter | fofRadius | fofZoom | fofInterpolation;
    return o;
}

// The engine's current output, tightly packed; the fourth byte of 32-bit pixels (which the
// engine leaves alone) is zeroed.
TFrame engineOutput(FISHEYE_HANDLE h, const TFormat& f, const TFisheyeOptions& o) {
    // The output size comes from the record o, so the caller must pass the same record it gave
    // Fisheye_SetOptions.
    const int outW = int(o.tOutFormat.dwWidth), outH = int(o.tOutFormat.dwHeight);
    TFrame out{outW, outH, f.bpp, std::vector<uint8_t>(size_t(outW) * outH * f.bpp)};
    void* p = nullptr;
    EXPECT_EQ(Fisheye_LockOutBuffer(h, &p), 0);
    // Rows are read with the engine's pitch and written without padding; since describe sets the
    // stride to the width, both are equal here and each row is a plain copy.
    const size_t outPitch = size_t(o.tOutFormat.dwStride) * f.bpp, outRow = size_t(outW) * f.bpp;
    for (int y = 0; y < outH; ++y)
        std::memcpy(&out.bytes[outRow * y], static_cast<uint8_t*>(p) + outPitch * y, outRow);
    Fisheye_UnlockOutBuffer(h);
    // Zeroing the fourth byte makes the result independent of whatever the engine buffer held
    // there; expectSameFrame zeroes the element's copy the same way after checking it is 0xFF.
    if (f.fourthByte)
        for (size_t i = 3; i < out.bytes.size(); i += 4) out.bytes[i] = 0;
    return out;
}

// A view as the engine takes it; the defaults are the test circle with a straight view, zoom 100
// and bilinear interpolation, which match the element's properties in the pipelines that set only
// kFixedCircle.
struct TView {
    int tilt = 0, pan = 0, rotate = 0;
    uint32_t zoom = 100;
    uint32_t interpolation = fimBilinear;
    int offsetX = 0, offsetY = 0;
    bool upsideDown = false;
    int cx = kCx, cy = kCy;
    uint32_t radius = kRadius;
};

// The engine's own output for one frame and view, tightly packed; the fourth byte of
// 32-bit pixels (which the engine leaves alone) is zeroed.
TFrame engineFrame(const TFormat& f, const TFrame& in, int outW, int outH, const TView& v) {
    FISHEYE_HANDLE h = nullptr;
    // The init record carries only the interface version the test was built against.
    TFisheyeInitOptions init{FISHEYE_INTERFACE_VERSION};
    EXPECT_EQ(Fisheye_Initial(&h, &init), 0);
    TFisheyeOptions o{};
    o.tInFormat = describe(f.pf, in.width, in.height);
    o.tOutFormat = describe(f.pf, outW, outH);
    // Formats go in a call of their own before the input is written; the view follows in a second
    // call with only the view flags, so the format fields are not sent twice.
    o.dwFlags = fofInFormat | fofOutFormat;
    EXPECT_EQ(Fisheye_SetOptions(h, &o), 0);
    void* p = nullptr;
    EXPECT_EQ(Fisheye_LockInBuffer(h, &p), 0);
    // inPitch and rowBytes agree because describe sets the stride to the width; the loop still
    // copies row by row so the two sides stay separate.
    const size_t inPitch = size_t(o.tInFormat.dwStride) * f.bpp,
                 rowBytes = size_t(in.width) * f.bpp;
    for (int y = 0; y < in.height; ++y)
        std::memcpy(static_cast<uint8_t*>(p) + inPitch * y, &in.bytes[rowBytes * y], rowBytes);
    Fisheye_UnlockInBuffer(h);
    o.iCenterX = v.cx, o.iCenterY = v.cy, o.dwRadius = v.radius;
    o.iTilt = v.tilt, o.iPan = v.pan, o.iRotate = v.rotate, o.dwZoom = v.zoom;
    o.dwInterpolation = v.interpolation, o.bUpsideDown = v.upsideDown;
    o.iOffsetX = v.offsetX, o.iOffsetY = v.offsetY;
    // Every view flag is set, so each TView field overrides the engine's value, including those
    // left at their defaults.
    o.dwFlags = fofCenter | fofRadius | fofTilt | fofPan | fofRotate | fofZoom | fofInterpolation |
                fofUpsideDown | fofOffset;
    EXPECT_EQ(Fisheye_SetOptions(h, &o), 0);
    EXPECT_EQ(Fisheye_OneFrame(h), 0);
    // Reads back the frame just rendered and then frees the handle, so each call is an independent
    // engine with no earlier view to walk back from.
    TFrame out = engineOutput(h, f, o);
    Fisheye_Release(&h);
    return out;
}

// ---- pipelines ----

// GLib's queues and locks wait on futexes, which ThreadSanitizer does not see, so it would
// take every buffer handed from this thread to a streaming thread (and back) for a race.
// The hand-overs are declared to it: this thread releases before it pushes and acquires
// after it pulls; each element under test acquires as data arrives at it and releases as
// data leaves it (pad probes in the streaming threads). Nothing of the element's own
// locking is declared.
char g_toElements, g_fromElements;
// Marks this point as a release on tag for ThreadSanitizer; in other builds it compiles to
// nothing.
void handOver(void* tag) {
#if defined(__SANITIZE_THREAD__)
    __tsan_release(tag);
#else
    (void)tag;
#endif
}
// The acquire side matching handOver: memory written before a release on the same tag is seen as
// ordered before this point.
void takeOver(void* tag) {
#if defined(__SANITIZE_THREAD__)
    __tsan_acquire(tag);
#else
    (void)tag;
#endif
}
// Runs in the element's streaming thread as data arrives on its sink pad, pairing with the
// releases made in play and push.
GstPadProbeReturn takeOverProbe(GstPad*, GstPadProbeInfo*, gpointer) {
    takeOver(&g_toElements);
    return GST_PAD_PROBE_OK;
}
// Runs as data leaves on the element's source pad, pairing with the acquire that pull makes after
// taking a sample.
GstPadProbeReturn handOverProbe(GstPad*, GstPadProbeInfo*, gpointer) {
    handOver(&g_fromElements);
    return GST_PAD_PROBE_OK;
}
// Takes both static pads by name, so it expects an element with exactly one sink pad called "sink"
// and one source pad called "src".
void declareHandOvers(GstElement* element) {
    // Buffers, buffer lists and downstream events all count as data crossing the element, so each
    // of them is a hand-over.
    const auto types = GstPadProbeType(GST_PAD_PROBE_TYPE_DATA_DOWNSTREAM);
    GstPad* sink = gst_element_get_static_pad(element, "sink");
    GstPad* src = gst_element_get_static_pad(element, "src");
    gst_pad_add_probe(sink, types, takeOverProbe, nullptr, nullptr);
    gst_pad_add_probe(src, types, handOverProbe, nullptr, nullptr);
    // The probes stay attached to the pads after the references taken above are dropped; they live
    // as long as the pads do.
    gst_object_unref(sink);
    gst_object_unref(src);
}

GstBuffer* bufferOf(const TFrame& fr, GstClockTime pts) {
    // The frame's bytes are copied, so the TFrame may change or go away after the push.
    GstBuffer* b = gst_buffer_new_memdup(fr.bytes.data(), fr.bytes.size());
    GST_BUFFER_PTS(b) = pts;
    // 40 ms, one frame at the 25/1 rate that sourceCaps declares.
    GST_BUFFER_DURATION(b) = GST_SECOND / 25;
    return b;
}

// extra is appended verbatim and must begin with a comma; sourceCaps(kBGR, 400, 300) gives
// video/x-raw,format=BGR,width=400,height=300,framerate=25/1.
std::string sourceCaps(const TFormat& f, int w = kInW, int h = kInH, const char* extra = "") {
    return std::string("video/x-raw,format=") + f.name + ",width=" + std::to_string(w) +
           ",height=" + std::to_string(h) + ",framerate=25/1" + extra;
}

// No format field: the element's output keeps the input's format, so only the size is constrained
// downstream.
std::string outCaps(int w = kOutW, int h = kOutH) {
    return "video/x-raw,width=" + std::to_string(w) + ",height=" + std::to_string(h);
}

// The circle given explicitly and no view limit: the tests compare exact pictures.
const char* const kFixedCircle = "center-x=162 center-y=118 radius=110 limit-view=false";

// Owns a parsed pipeline for one test; elements are reached by the names in the description, and
// the pipeline is stopped and freed when the object goes out of scope.
class Pipeline {
public:
    explicit Pipeline(const std::string& description) {
        GError* err = nullptr;
        // A parse failure records a test failure and goes on; get, play and the rest then rely on
        // pipe_ being usable.
        pipe_ = gst_parse_launch(description.c_str(), &err);
        if (err) {
            ADD_FAILURE() << "cannot build " << description << ": " << err->message;
            g_error_free(err);
        }
    }
    ~Pipeline() {
        if (!pipe_) return;
        // Going to NULL first stops the streaming threads before the last reference is dropped.
        gst_element_set_state(pipe_, GST_STATE_NULL);
        gst_object_unref(pipe_);
    }
    // Copying would give two owners of one pipeline reference and unref it twice.
    Pipeline(const Pipeline&) = delete;
    Pipeline& operator=(const Pipeline&) = delete;

    GstElement* get(const char* name) {
        GstElement* e = gst_bin_get_by_name(GST_BIN(pipe_), name);
        // Returns a borrowed pointer, valid while the pipeline lives; a missing name returns null
        // and the casts at the call sites do not check it.
        if (e) gst_object_unref(e);  // the pipeline keeps it alive
        return e;
    }
    bool play() {
        // Recursing finds elements inside nested bins as well, such as both branches after a tee.
        GstIterator* it = gst_bin_iterate_recurse(GST_BIN(pipe_));
        GValue item = G_VALUE_INIT;
        while (gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
            auto* e = GST_ELEMENT(g_value_get_object(&item));
            GstElementFactory* f = gst_element_get_factory(e);
            // Matching on the factory name catches every fisheyedewarp whatever it is called in
            // the description, so each of them gets its probes.
            if (f && std::string(GST_OBJECT_NAME(f)) == "fisheyedewarp") declareHandOvers(e);
            g_value_reset(&item);
        }
        g_value_unset(&item);
        gst_iterator_free(it);
        // The release comes before the state change because going to PLAYING can start streaming
        // threads that read what this thread set up.
        handOver(&g_toElements);
        return gst_element_set_state(pipe_, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE;
    }
    // src names the appsrc to push into; pts is in nanoseconds, and buffers in the same stream
    // should be pushed in rising order.
    void push(const TFrame& fr, GstClockTime pts = 0, const char* src = "src") {
        GstBuffer* b = bufferOf(fr, pts);
        // Released after the buffer is filled and before the push, so the streaming thread that
        // takes it sees the writes.
        handOver(&g_toElements);
        // ASSERT returns only from push itself, so a failed push stops no more than this helper
        // and the test carries on.
        ASSERT_EQ(gst_app_src_push_buffer(GST_APP_SRC(get(src)), b), GST_FLOW_OK);
    }
    // The next output frame, tightly packed; empty on timeout or error.
    TFrame pull(const char* sink = "sink") {
        TFrame fr;
        // A ten-second wait keeps a stalled pipeline from hanging the run; a null sample means a
        // timeout or end of stream.
        GstSample* s = gst_app_sink_try_pull_sample(GST_APP_SINK(get(sink)), 10 * GST_SECOND);
        // The acquire comes before any read of the sample and is made on timeout too, where it
        // does no harm.
        takeOver(&g_fromElements);
        if (!s) return fr;
        GstVideoInfo info;
        GstVideoFrame vf;
        if (gst_video_info_from_caps(&info, gst_sample_get_caps(s)) &&
            gst_video_frame_map(&vf, &info, gst_sample_get_buffer(s), GST_MAP_READ)) {
            fr.width = GST_VIDEO_FRAME_WIDTH(&vf);
            fr.height = GST_VIDEO_FRAME_HEIGHT(&vf);
            // For the packed formats here, the pixel stride of component 0 is the whole pixel: 4
            // for BGRx or BGRA, 3 for BGR, 2 for YUY2 or UYVY.
            fr.bpp = GST_VIDEO_FRAME_COMP_PSTRIDE(&vf, 0);
            const size_t row = size_t(fr.width) * fr.bpp;
            fr.bytes.resize(row * fr.height);
            // Only plane 0 is copied, which holds the whole picture for these single-plane
            // formats; padding at each row's end is dropped.
            for (int y = 0; y < fr.height; ++y)
                std::memcpy(&fr.bytes[row * y],
                            static_cast<const uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&vf, 0)) +
                                size_t(GST_VIDEO_FRAME_PLANE_STRIDE(&vf, 0)) * y,
                            row);
            gst_video_frame_unmap(&vf);
        }
        gst_sample_unref(s);
        return fr;
    }
    // The first error or warning on the bus within the timeout (null when none); the
    // caller frees it with gst_message_unref.
    GstMessage* waitFor(GstMessageType types, GstClockTime timeout = 10 * GST_SECOND) {
        GstBus* bus = gst_element_get_bus(pipe_);
        // The timeout is in nanoseconds; with GST_SECOND the wait gives up after one second.
        GstMessage* m = gst_bus_timed_pop_filtered(bus, timeout, types);
        gst_object_unref(bus);
        return m;
    }

private:
    GstElement* pipe_ = nullptr;
};

// Takes an error or a warning message; any other type is parsed as a warning. Gives an empty
// string when there is no GError.
std::string messageText(GstMessage* m) {
    GError* err = nullptr;
    gchar* debug = nullptr;
    if (GST_MESSAGE_TYPE(m) == GST_MESSAGE_ERROR)
        gst_message_parse_error(m, &err, &debug);
    else
        gst_message_parse_warning(m, &err, &debug);
    std::string text = err ? err->message : "";
    g_clear_error(&err);
    g_free(debug);
    return text;
}

// Checks an element's frame against the engine's: the same bytes, and for 32-bit formats
// an opaque fourth byte.
void expectSameFrame(const TFormat& f, TFrame got, const TFrame& want) {
    // A size mismatch stops the check here, before the byte loop could read past the smaller
    // vector.
    ASSERT_EQ(got.width, want.width);
    ASSERT_EQ(got.height, want.height);
    ASSERT_EQ(got.bytes.size(), want.bytes.size());
    if (f.fourthByte) {
        for (size_t i = 3; i < got.bytes.size(); i += 4) {
            ASSERT_EQ(got.bytes[i], 0xFF) << "pixel " << i / 4;
            got.bytes[i] = 0;
        }
    }
    // Every byte is compared and only the count and the first index are reported, which keeps a
    // wrong frame to one readable failure.
    size_t differing = 0, first = got.bytes.size();
    for (size_t i = 0; i < got.bytes.size(); ++i)
        if (got.bytes[i] != want.bytes[i]) {
            if (!differing) first = i;
            ++differing;
        }
    // The pixel index is the byte index divided by bpp: byte 1001 of a BGR frame is pixel 333.
    EXPECT_EQ(differing, 0u) << "first differing byte " << first << " (pixel " << first / f.bpp
                             << ")";
}

// g_object_get writes through the pointer according to the property's own type, so this is for int
// properties only; zoom and radius go through uintProp.
gint intProp(GstElement* e, const char* name) {
    gint v = 0;
    g_object_get(e, name, &v, nullptr);
    return v;
}

guint uintProp(GstElement* e, const char* name) {
    guint v = 0;
    g_object_get(e, name, &v, nullptr);
    return v;
}

// Counts notify signals per property name.
struct TNotifyCounter {
    // Every notify is recorded by name, in arrival order; tests clear the list before each action
    // they want to count.
    std::vector<std::string> names;
    // Used with g_signal_connect, the counter's address as user data; the counter must outlive the
    // element's signals, so it is declared after the pipeline or the element is made.
    static void onNotify(GObject*, GParamSpec* pspec, gpointer self) {
        static_cast<TNotifyCounter*>(self)->names.push_back(pspec->name);
    }
    int count(const std::string& name) const {
        int n = 0;
        for (const auto& s : names) n += s == name;
        return n;
    }
};

// ---- each format equals the engine ----

struct TFormatCase {
    // view and props describe the same settings twice, once for the engine and once as element
    // properties, and must be kept in step by hand.
    const TFormat* format;
    TView view;
    const char* props;
};

class FormatOutput : public ::testing::TestWithParam<TFormatCase> {};

TEST_P(FormatOutput, EqualsTheEngineByteForByte) {
    const TFormatCase& c = GetParam();
    // Besides the circle, only the case's properties are set; everything else stays at the
    // element's defaults, which TView's defaults mirror.
    Pipeline p("appsrc name=src format=time caps=" + sourceCaps(*c.format) +
               " ! fisheyedewarp name=d " + kFixedCircle + " " + c.props + " ! " + outCaps() +
               " ! appsink name=sink sync=false");
    ASSERT_TRUE(p.play());
    const TFrame in = picture(*c.format);
    p.push(in);
    // The same input bytes go to both sides, and the output size is fixed at kOutW x kOutH by the
    // caps after the element.
    expectSameFrame(*c.format, p.pull(), engineFrame(*c.format, in, kOutW, kOutH, c.view));
}

// Builds a view on the test circle from the arguments in the order tilt, pan, rotate, zoom,
// interpolation.
TView view(int tilt, int pan, int rotate, uint32_t zoom, uint32_t interpolation,
           bool upsideDown = false, int offsetX = 0, int offsetY = 0) {
    TView v;
    v.tilt = tilt, v.pan = pan, v.rotate = rotate, v.zoom = zoom;
    v.interpolation = interpolation, v.upsideDown = upsideDown;
    v.offsetX = offsetX, v.offsetY = offsetY;
    return v;
}

// One case per format, each with a different view, so every interpolation and the upside-down and
// offset settings are also covered.
INSTANTIATE_TEST_SUITE_P(
    Formats, FormatOutput,
    ::testing::Values(TFormatCase{&kBGRx, view(30, 10, 45, 120, fimBilinear),
                                  "tilt=30 pan=10 rotate=45 zoom=120"},
                      TFormatCase{&kBGRA, view(-20, 0, 300, 100, fimNearest),
                                  "tilt=-20 rotate=300 interpolation=nearest"},
                      TFormatCase{
                          &kBGR, view(45, -15, 0, 150, fimBicubic, true),
                          "tilt=45 pan=-15 zoom=150 interpolation=bicubic upside-down=true"},
                      TFormatCase{&kYUY2, view(60, 0, 90, 100, fimBilinear, false, 7, -5),
                                  "tilt=60 rotate=90 offset-x=7 offset-y=-5"},
                      TFormatCase{&kUYVY, view(10, 20, 180, 200, fimBicubic),
                                  "tilt=10 pan=20 rotate=180 zoom=200 interpolation=bicubic"}),
    [](const auto& info) { return std::string(info.param.format->name); });

// ---- output size ----

struct TSizeCase {
    const char* name;
    // An empty string means appsink directly follows the element, so nothing constrains the output
    // size.
    std::string downstream;  // caps after the element ("" = none)
    int width, height;
};

class OutputSize : public ::testing::TestWithParam<TSizeCase> {};

TEST_P(OutputSize, FollowsDownstreamCaps) {
    const TSizeCase& c = GetParam();
    // The caps string, when there is one, goes between the element and appsink as a capsfilter.
    Pipeline p("appsrc name=src format=time caps=" + sourceCaps(kBGRx) + " ! fisheyedewarp " +
               kFixedCircle + (c.downstream.empty() ? "" : " ! " + c.downstream) +
               " ! appsink name=sink sync=false");
    ASSERT_TRUE(p.play());
    const TFrame in = picture(kBGRx);
    p.push(in);
    const TFrame got = p.pull();
    EXPECT_EQ(got.width, c.width);
    EXPECT_EQ(got.height, c.height);
    // The engine is asked for the size that downstream settled on, with the straight view, so only
    // the size differs between cases.
    expectSameFrame(kBGRx, got, engineFrame(kBGRx, in, c.width, c.height, TView{}));
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, OutputSize,
    ::testing::Values(TSizeCase{"capsfilter", "video/x-raw,width=200,height=150", 200, 150},
                      TSizeCase{"free", "", 1280, 720},
                      TSizeCase{"width_limited", "video/x-raw,width=[16,640]", 640, 720},
                      TSizeCase{"odd", "video/x-raw,width=97,height=33", 97, 33}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- properties while playing ----

TEST(Properties, ChangeWhilePlayingTakesEffectAtTheNextFrame) {
    Pipeline p("appsrc name=src format=time caps=" + sourceCaps(kBGRx) +
               " ! fisheyedewarp name=d " + kFixedCircle + " ! " + outCaps() +
               " ! appsink name=sink sync=false");
    ASSERT_TRUE(p.play());
    // Both expected frames are rendered before the pipeline runs, each by an engine of its own.
    const TFrame in = picture(kBGRx);
    const TFrame before = engineFrame(kBGRx, in, kOutW, kOutH, TView{});
    TView turned;
    turned.tilt = 40, turned.rotate = 120, turned.zoom = 150;
    const TFrame after = engineFrame(kBGRx, in, kOutW, kOutH, turned);

    // Each frame is pulled before the next is pushed, so the property change happens strictly
    // between two frames.
    p.push(in, 0);
    expectSameFrame(kBGRx, p.pull(), before);
    // zoom is an unsigned property, so its value is passed as 150u to match the varargs type.
    g_object_set(p.get("d"), "tilt", 40, "rotate", 120, "zoom", 150u, nullptr);
    // Two frames after the change both show the new view, so the change holds rather than applying
    // once.
    for (int i = 1; i <= 2; ++i) {
        p.push(in, i * GST_SECOND / 25);
        expectSameFrame(kBGRx, p.pull(), after);
    }
    // Setting the defaults back brings back the first frame exactly.
    g_object_set(p.get("d"), "tilt", 0, "rotate", 0, "zoom", 100u, nullptr);
    p.push(in, 3 * GST_SECOND / 25);
    expectSameFrame(kBGRx, p.pull(), before);
}

TEST(Properties, RefusedTiltAndPanComeBackWithNotify) {
    // The element is used alone, outside any pipeline, so this checks only the property handling
    // with no frame rendered.
    GstElement* d = gst_element_factory_make("fisheyedewarp", nullptr);
    ASSERT_NE(d, nullptr);
    TNotifyCounter notes;
    g_signal_connect(d, "notify", G_CALLBACK(TNotifyCounter::onNotify), &notes);
    struct {
        const char* name;
        int request, kept;
    } cases[] = {{"tilt", 20, 20}, {"tilt", 90, 20}, {"tilt", -90, 20}, {"tilt", -89, -89},
                 {"pan", 89, 89},  {"pan", 120, 89}, {"pan", -180, 89}};
    for (const auto& c : cases) {
        notes.names.clear();
        g_object_set(d, c.name, c.request, nullptr);
        EXPECT_EQ(intProp(d, c.name), c.kept) << c.name << " = " << c.request;
        // Exactly one notify per set, refused or not, so anything watching the property sees the
        // kept value.
        EXPECT_EQ(notes.count(c.name), 1) << c.name << " = " << c.request;
    }
    gst_object_unref(d);
}

// With the view limit on, the engine walks a view that shows space outside the circle
// back toward the last rendered one; the properties show what it kept, as the engine's
// own record does for the same requests.
TEST(Properties, LimitedViewComesBackAsTheEngineKeptIt) {
    Pipeline p("appsrc name=src format=time caps=" + sourceCaps(kBGRx) +
               " ! fisheyedewarp name=d center-x=162 center-y=118 radius=110 ! " + outCaps() +
               " ! appsink name=sink sync=false");
    ASSERT_TRUE(p.play());
    const TFrame in = picture(kBGRx);
    p.push(in);
    // One frame through the element gives it a last rendered view, the straight one, to walk back
    // to.
    ASSERT_FALSE(p.pull().bytes.empty());

    // The engine alone: the same frames, one rendered frame, then the same requests.
    FISHEYE_HANDLE h = nullptr;
    TFisheyeInitOptions init{FISHEYE_INTERFACE_VERSION};
    ASSERT_EQ(Fisheye_Initial(&h, &init), 0);
    // The engine gets the same record and one rendered frame, so both sides start from the same
    // straight view; the input buffer is not filled, since only the kept view is compared.
    TFisheyeOptions o = testOptions(pfRGB32);
    ASSERT_EQ(Fisheye_SetOptions(h, &o), 0);
    ASSERT_EQ(Fisheye_OneFrame(h), 0);
    // Set in the record once and kept for every later call; each case below sends only its own
    // flag, so the engine applies just that field.
    o.bLimitView = 1;

    GstElement* d = p.get("d");
    TNotifyCounter notes;
    g_signal_connect(d, "notify", G_CALLBACK(TNotifyCounter::onNotify), &notes);
    // Tilt 60 is walked back; with that tilt an offset or a wide zoom shows space behind
    // the lens and is refused; a refused pan restores the last rendered view whole.
    struct {
        const char* name;
        int request;
        uint32_t flag;
    } cases[] = {{"tilt", 60, fofTilt},
                 {"offset-y", -400, fofOffset},
                 {"zoom", 20, fofZoom},
                 {"tilt", 60, fofTilt},
                 {"pan", 70, fofPan}};
    // Reads what the engine wrote back into o after Fisheye_SetOptions, which is how the test
    // learns the value the engine kept.
    auto field = [&o](const std::string& name) -> int64_t {
        return name == "tilt"   ? o.iTilt
               : name == "pan"  ? o.iPan
               : name == "zoom" ? o.dwZoom
                                : o.iOffsetY;
    };
    // Both sides see the same requests in the same order, so each case starts from the state the
    // previous one left on both.
    for (const auto& c : cases) {
        const std::string name = c.name;
        notes.names.clear();
        if (name == "tilt") o.iTilt = c.request;
        if (name == "pan") o.iPan = c.request;
        if (name == "zoom") o.dwZoom = uint32_t(c.request);
        if (name == "offset-y") o.iOffsetY = c.request;
        o.dwFlags = c.flag;
        // Called before the element is touched so field() holds the engine's answer when the
        // comparison is made; its return value is not checked because a refusal is expected here.
        Fisheye_SetOptions(h, &o);
        if (name == "zoom")
            g_object_set(d, c.name, guint(c.request), nullptr);
        else
            g_object_set(d, c.name, c.request, nullptr);
        const int64_t shown = name == "zoom" ? int64_t(uintProp(d, c.name)) : intProp(d, c.name);
        EXPECT_EQ(shown, field(name)) << c.name << " = " << c.request;
        // Every case must be corrected, otherwise it would not tell a walked-back view from one
        // simply accepted.
        EXPECT_NE(shown, c.request) << c.name << " = " << c.request << " should be corrected";
        EXPECT_EQ(notes.count(c.name), 1) << c.name << " = " << c.request;
        // Tilt is rechecked after each case because refusing an offset, zoom or pan may also move
        // tilt on both sides.
        EXPECT_EQ(intProp(d, "tilt"), o.iTilt) << "after " << c.name << " = " << c.request;
    }
    Fisheye_Release(&h);
}

// The view asked for before the first frame is checked against the circle on that frame
// (given, or found on it): the engine walks it back from the straight view, and the
// frame and the properties show what it kept.
struct TFirstView {
    const char* name;
    // When false, neither side is given the centre and radius, and both must find the circle on
    // the first frame.
    bool circleGiven;
    int tilt, pan;
    uint32_t zoom;
    bool corrected;  // the engine does not keep the view as asked
};

class FirstLimitedView : public ::testing::TestWithParam<TFirstView> {};

TEST_P(FirstLimitedView, IsKeptInsideTheCircle) {
    const TFirstView& c = GetParam();
    const TFrame in = picture(kBGRx);

    // The engine alone: frames and circle with the straight view, one frame, then the view.
    FISHEYE_HANDLE h = nullptr;
    TFisheyeInitOptions init{FISHEYE_INTERFACE_VERSION};
    ASSERT_EQ(Fisheye_Initial(&h, &init), 0);
    TFisheyeOptions o = testOptions(pfRGB32);
    // Without a given circle, only the format, zoom and interpolation flags of testOptions stay
    // set.
    if (!c.circleGiven) o.dwFlags &= ~uint32_t(fofCenter | fofRadius);
    ASSERT_EQ(Fisheye_SetOptions(h, &o), 0);
    void* buf = nullptr;
    ASSERT_EQ(Fisheye_LockInBuffer(h, &buf), 0);
    // The whole picture goes in one copy, which matches the buffer only because describe makes the
    // stride equal to the width.
    std::memcpy(buf, in.bytes.data(), in.bytes.size());
    Fisheye_UnlockInBuffer(h);
    if (!c.circleGiven) {
        // The circle is found on the picture just written; the threshold flag is sent with it
        // alongside the record's threshold field.
        o.dwFlags = fofAutoCalibrate | fofThreshold;
        ASSERT_EQ(Fisheye_SetOptions(h, &o), 0);
    }
    ASSERT_EQ(Fisheye_OneFrame(h), 0);
    o.bLimitView = 1;
    o.iTilt = c.tilt, o.iPan = c.pan, o.dwZoom = c.zoom;
    // The offset flag sends the record's zero offsets along with the view, matching an element
    // whose offset properties are left at zero.
    o.dwFlags = fofTilt | fofPan | fofZoom | fofOffset;
    Fisheye_SetOptions(h, &o);
    // A second frame renders the view the engine kept, which is the frame the element must
    // produce.
    ASSERT_EQ(Fisheye_OneFrame(h), 0);
    const TFrame want = engineOutput(h, kBGRx, o);
    Fisheye_Release(&h);
    // The engine must have corrected the view exactly when the case says so; otherwise the case
    // does not test what its name says.
    EXPECT_EQ(o.iTilt != c.tilt || o.dwZoom != c.zoom || o.iPan != c.pan, c.corrected);

    std::string props = "tilt=" + std::to_string(c.tilt) + " pan=" + std::to_string(c.pan) +
                        " zoom=" + std::to_string(c.zoom);
    if (c.circleGiven) props += " center-x=162 center-y=118 radius=110";
    Pipeline p("appsrc name=src format=time caps=" + sourceCaps(kBGRx) +
               " ! fisheyedewarp name=d " + props + " ! " + outCaps() +
               " ! appsink name=sink sync=false");
    // The counter is connected before play so the notify for a correction made on the first frame
    // is counted.
    GstElement* d = p.get("d");
    TNotifyCounter notes;
    g_signal_connect(d, "notify", G_CALLBACK(TNotifyCounter::onNotify), &notes);
    ASSERT_TRUE(p.play());
    p.push(in);
    expectSameFrame(kBGRx, p.pull(), want);
    EXPECT_EQ(intProp(d, "tilt"), o.iTilt);
    EXPECT_EQ(intProp(d, "pan"), o.iPan);
    EXPECT_EQ(uintProp(d, "zoom"), o.dwZoom);
    // A notify is expected only for a property whose value the engine changed; pan's notify is not
    // counted.
    EXPECT_EQ(notes.count("tilt"), o.iTilt != c.tilt ? 1 : 0);
    EXPECT_EQ(notes.count("zoom"), o.dwZoom != c.zoom ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(
    Views, FirstLimitedView,
    ::testing::Values(TFirstView{"inside_circle_given", true, 20, 10, 100, false},
                      TFirstView{"outside_circle_given", true, 80, 0, 40, true},
                      TFirstView{"outside_circle_found", false, 80, 0, 40, true},
                      TFirstView{"inside_circle_found", false, -15, 20, 120, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Properties, AccelerationFallsBackToSoftwareWithAWarning) {
    // Set before the pipeline is built and cleared at the end of the test so other tests run
    // without it.
    setenv("VCA_D3D9_DISABLE", "1", 1);
    Pipeline p("appsrc name=src format=time caps=" + sourceCaps(kBGR) + " ! fisheyedewarp name=d " +
               kFixedCircle + " ! " + outCaps() + " ! appsink name=sink sync=false");
    ASSERT_TRUE(p.play());
    const TFrame in = picture(kBGR);
    p.push(in);
    // One frame is rendered before acceleration is asked for, so the switch happens on an element
    // that is already running.
    ASSERT_FALSE(p.pull().bytes.empty());
    GstElement* d = p.get("d");
    TNotifyCounter notes;
    g_signal_connect(d, "notify", G_CALLBACK(TNotifyCounter::onNotify), &notes);
    // Asking for acceleration here is expected to leave the property false with a single notify
    // and to post a warning on the bus.
    g_object_set(d, "acceleration", TRUE, nullptr);
    gboolean on = TRUE;
    g_object_get(d, "acceleration", &on, nullptr);
    EXPECT_FALSE(on);
    EXPECT_EQ(notes.count("acceleration"), 1);
    // A one-second wait is enough because the warning is expected to be posted by the time the
    // property set returns.
    GstMessage* m = p.waitFor(GST_MESSAGE_WARNING, GST_SECOND);
    ASSERT_NE(m, nullptr);
    EXPECT_NE(messageText(m).find("software"), std::string::npos) << messageText(m);
    gst_message_unref(m);
    // Still rendering, in software.
    p.push(in, GST_SECOND / 25);
    // The frame after the fallback must still equal the engine's straight view exactly.
    expectSameFrame(kBGR, p.pull(), engineFrame(kBGR, in, kOutW, kOutH, TView{}));
    unsetenv("VCA_D3D9_DISABLE");
}

// ---- the circle found on the first frame ----

// The circle the engine itself finds in a frame: the centre and radius of its record.
TFisheyeOptions engineCircle(const TFormat& f, const TFrame& in) {
    // A throwaway engine: only the input format and the picture are given, with no output and no
    // view.
    FISHEYE_HANDLE h = nullptr;
    TFisheyeInitOptions init{FISHEYE_INTERFACE_VERSION};
    TFisheyeOptions o{};
    EXPECT_EQ(Fisheye_Initial(&h, &init), 0);
    o.tInFormat = describe(f.pf, in.width, in.height);
    o.dwFlags = fofInFormat;
    EXPECT_EQ(Fisheye_SetOptions(h, &o), 0);
    void* buf = nullptr;
    EXPECT_EQ(Fisheye_LockInBuffer(h, &buf), 0);
    std::memcpy(buf, in.bytes.data(), in.bytes.size());
    Fisheye_UnlockInBuffer(h);
    // Only the auto-calibrate flag is sent; the found centre and radius come back in o through
    // this call, with no frame rendered.
    o.dwFlags = fofAutoCalibrate;
    EXPECT_EQ(Fisheye_SetOptions(h, &o), 0);
    // Releasing the handle leaves o untouched, so the circle read from it stays valid.
    Fisheye_Release(&h);
    return o;
}

TEST(AutoCircle, FirstFrameFindsWhatTheEngineFinds) {
    const TFrame in = picture(kYUY2);
    const TFisheyeOptions o = engineCircle(kYUY2, in);
    // A tolerance of 3 pixels checks the engine found the lens at all; the element is then held to
    // the engine's exact values, not to kCx and kRadius.
    ASSERT_NEAR(o.iCenterX, kCx, 3);  // the engine did find the lens
    ASSERT_NEAR(int(o.dwRadius), kRadius, 3);

    Pipeline p("appsrc name=src format=time caps=" + sourceCaps(kYUY2) +
               " ! fisheyedewarp name=d limit-view=false tilt=50 ! " + outCaps() +
               " ! appsink name=sink sync=false");
    GstElement* d = p.get("d");
    // A radius of 0 before any frame means no circle is known yet.
    EXPECT_EQ(uintProp(d, "radius"), 0u);
    TNotifyCounter notes;
    g_signal_connect(d, "notify", G_CALLBACK(TNotifyCounter::onNotify), &notes);
    ASSERT_TRUE(p.play());
    p.push(in);
    const TFrame got = p.pull();
    EXPECT_EQ(intProp(d, "center-x"), o.iCenterX);
    EXPECT_EQ(intProp(d, "center-y"), o.iCenterY);
    EXPECT_EQ(uintProp(d, "radius"), o.dwRadius);
    // The found circle is announced once through radius; notifies for center-x and center-y are
    // not counted.
    EXPECT_EQ(notes.count("radius"), 1);
    TView v;
    v.tilt = 50, v.cx = o.iCenterX, v.cy = o.iCenterY, v.radius = o.dwRadius;
    // The engine renders with the circle it found and the same tilt, so a different circle on the
    // element's side would change the bytes.
    expectSameFrame(kYUY2, got, engineFrame(kYUY2, in, kOutW, kOutH, v));
}

// Each new size of the input is a new picture whose circle is found again on its first
// frame; frames between caps changes keep the circle found.
TEST(AutoCircle, FoundAgainAfterEveryCapsChange) {
    // Each shot is rendered with its lens at a known centre and radius; the last one repeats the
    // first size, so returning to an earlier size must find the circle again.
    struct {
        int width, height, cx, cy, radius;
    } shots[] = {{kInW, kInH, kCx, kCy, kRadius},
                 {400, 300, 230, 140, 125},
                 {256, 256, 120, 136, 100},
                 {kInW, kInH, kCx, kCy, kRadius}};
    Pipeline p("appsrc name=src format=time caps=" + sourceCaps(kBGR) +
               " ! fisheyedewarp name=d limit-view=false tilt=30 ! " + outCaps() +
               " ! appsink name=sink sync=false");
    GstElement* d = p.get("d");
    ASSERT_TRUE(p.play());
    GstClockTime pts = 0;
    for (const auto& shot : shots) {
        fishgen::FisheyeShot lens;
        lens.width = shot.width;
        lens.height = shot.height;
        lens.lens = {double(shot.cx), double(shot.cy), double(shot.radius)};
        lens.supersample = 1;
        // The picture is rendered fresh per shot instead of taken from room, since the size and
        // lens differ each time.
        const TFrame in = pictureOf(kBGR, fishgen::renderFisheye(fishgen::Scene{}, lens));
        const TFisheyeOptions found = engineCircle(kBGR, in);
        ASSERT_NEAR(found.iCenterX, shot.cx, 3) << shot.width << "x" << shot.height;
        ASSERT_NEAR(int(found.dwRadius), shot.radius, 3) << shot.width << "x" << shot.height;

        GstCaps* caps = gst_caps_from_string(sourceCaps(kBGR, shot.width, shot.height).c_str());
        // The new caps take effect with the next buffer pushed, so the first frame of each shot
        // arrives with caps of its size.
        g_object_set(p.get("src"), "caps", caps, nullptr);
        gst_caps_unref(caps);
        TView v;
        v.tilt = 30, v.cx = found.iCenterX, v.cy = found.iCenterY, v.radius = found.dwRadius;
        const TFrame want = engineFrame(kBGR, in, kOutW, kOutH, v);
        // The first frame finds the circle; a dark second frame of the same size would
        // give another circle, but the circle is kept until the caps change.
        TFrame dark = in;
        std::fill(dark.bytes.begin(), dark.bytes.end(), 0);
        // Timestamps only need to rise: the dark frame is 1 ns after its shot, and pts steps by 2
        // ns per shot.
        p.push(in, pts);
        p.push(dark, pts + 1);
        pts += 2;
        // The first frame of each size must match the engine with the circle found on it.
        expectSameFrame(kBGR, p.pull(), want);
        // The dark frame must still render; its content is not compared, only that it came out.
        EXPECT_FALSE(p.pull().bytes.empty());
        // The properties still show the circle found on the first frame, not one taken from the
        // dark frame.
        EXPECT_EQ(intProp(d, "center-x"), found.iCenterX) << shot.width << "x" << shot.height;
        EXPECT_EQ(intProp(d, "center-y"), found.iCenterY) << shot.width << "x" << shot.height;
        EXPECT_EQ(uintProp(d, "radius"), found.dwRadius) << shot.width << "x" << shot.height;
    }
}

// ---- navigation ----

// Sends an upstream navigation event from the sink's side, as a video window does, and
// tells whether it went on past the element (counted at appsrc).
class Navigation : public ::testing::Test {
protected:
    // One frame goes through first so the pipeline has negotiated caps before any event is sent.
    void SetUp() override {
        p_ = std::make_unique<Pipeline>("appsrc name=src format=time caps=" + sourceCaps(kBGRx) +
                                        " ! fisheyedewarp name=d " + kFixedCircle + " ! " +
                                        outCaps() + " ! appsink name=sink sync=false");
        GstPad* srcPad = gst_element_get_static_pad(p_->get("src"), "src");
        // The probe sits on appsrc's source pad, upstream of the element, so only events the
        // element forwards are counted.
        gst_pad_add_probe(srcPad, GST_PAD_PROBE_TYPE_EVENT_UPSTREAM, countNavigation, &passed_,
                          nullptr);
        gst_object_unref(srcPad);
        ASSERT_TRUE(p_->play());
        p_->push(picture(kBGRx));
        ASSERT_FALSE(p_->pull().bytes.empty());
    }
    static GstPadProbeReturn countNavigation(GstPad*, GstPadProbeInfo* info, gpointer n) {
        // Only navigation events are counted; other upstream events, such as those from
        // negotiation, pass uncounted.
        if (GST_EVENT_TYPE(GST_PAD_PROBE_INFO_EVENT(info)) == GST_EVENT_NAVIGATION)
            ++*static_cast<int*>(n);
        return GST_PAD_PROBE_OK;
    }
    // True when the event went on upstream.
    bool send(GstEvent* event) {
        // Pushing an upstream event from the sink pad runs the chain in this thread, so the
        // counter has its final value when the push returns.
        const int before = passed_;
        GstPad* sinkPad = gst_element_get_static_pad(p_->get("sink"), "sink");
        // The push takes ownership of the event, so each event must be sent only once.
        gst_pad_push_event(sinkPad, event);
        gst_object_unref(sinkPad);
        return passed_ > before;
    }
    std::unique_ptr<Pipeline> p_;
    int passed_ = 0;
};

// No modifier keys on any event, so every step depends only on the buttons and positions.
const auto kNoMods = GST_NAVIGATION_MODIFIER_NONE;

TEST_F(Navigation, DragAndWheelSteerLikeTheViewer) {
    GstElement* d = p_->get("d");
    // Each step lists the event, whether it goes on upstream, and the view expected after it; the
    // steps run in order and each starts from the view the previous one left.
    struct {
        const char* what;
        GstEvent* event;
        bool passes;
        int tilt, rotate, zoom, offsetX, offsetY;
    } steps[] = {
        {"left press", gst_navigation_event_new_mouse_button_press(1, 50, 30, kNoMods), false, 0, 0,
         100, 0, 0},
        {"drag above the middle", gst_navigation_event_new_mouse_move(60, 40, kNoMods), false, -10,
         350, 100, 0, 0},
        {"drag below the middle", gst_navigation_event_new_mouse_move(55, 90, kNoMods), false, -60,
         345, 100, 0, 0},
        {"drag past the tilt limit", gst_navigation_event_new_mouse_move(55, 200, kNoMods), false,
         -89, 345, 100, 0, 0},
        {"left release", gst_navigation_event_new_mouse_button_release(1, 55, 200, kNoMods), false,
         -89, 345, 100, 0, 0},
        {"move with no button", gst_navigation_event_new_mouse_move(70, 70, kNoMods), true, -89,
         345, 100, 0, 0},
        {"right press", gst_navigation_event_new_mouse_button_press(3, 70, 70, kNoMods), false, -89,
         345, 100, 0, 0},
        {"right drag shifts", gst_navigation_event_new_mouse_move(80, 75, kNoMods), false, -89, 345,
         100, -10, -5},
        {"right release", gst_navigation_event_new_mouse_button_release(3, 80, 75, kNoMods), false,
         -89, 345, 100, -10, -5},
        {"wheel up", gst_navigation_event_new_mouse_scroll(80, 60, 0, 1, kNoMods), false, -89, 345,
         105, -10, -5},
        {"wheel up, big delta", gst_navigation_event_new_mouse_scroll(80, 60, 0, 3, kNoMods), false,
         -89, 345, 110, -10, -5},
        {"wheel down", gst_navigation_event_new_mouse_scroll(80, 60, 0, -1, kNoMods), false, -89,
         345, 105, -10, -5},
        {"wheel on the border", gst_navigation_event_new_mouse_scroll(0, 60, 0, 1, kNoMods), true,
         -89, 345, 105, -10, -5},
        {"middle button", gst_navigation_event_new_mouse_button_press(2, 70, 70, kNoMods), true,
         -89, 345, 105, -10, -5},
        {"key", gst_navigation_event_new_key_press("a", kNoMods), true, -89, 345, 105, -10, -5},
    };
    for (auto& s : steps) {
        EXPECT_EQ(send(s.event), s.passes) << s.what;
        EXPECT_EQ(intProp(d, "tilt"), s.tilt) << s.what;
        EXPECT_EQ(intProp(d, "rotate"), s.rotate) << s.what;
        EXPECT_EQ(int(uintProp(d, "zoom")), s.zoom) << s.what;
        EXPECT_EQ(intProp(d, "offset-x"), s.offsetX) << s.what;
        EXPECT_EQ(intProp(d, "offset-y"), s.offsetY) << s.what;
    }
    // The next frame shows the steered view.
    const TFrame in = picture(kBGRx);
    p_->push(in, GST_SECOND);
    // The view after steering has pan 0 and the last tilt, rotate, zoom and offsets, and the next
    // frame must show exactly that.
    expectSameFrame(
        kBGRx, p_->pull(),
        engineFrame(kBGRx, in, kOutW, kOutH, view(-89, 0, 345, 105, fimBilinear, false, -10, -5)));
}

// ---- negotiation failures ----

struct TRefusedCaps {
    const char* name;
    // caps is a std::string because some cases are built with sourceCaps at run time.
    std::string caps;
    const char* says;
};

class RefusedCaps : public ::testing::TestWithParam<TRefusedCaps> {};

TEST_P(RefusedCaps, FailNegotiationWithAClearMessage) {
    const TRefusedCaps& c = GetParam();
    Pipeline p("appsrc name=src format=time caps=" + c.caps +
               " ! fisheyedewarp name=d ! appsink name=sink sync=false");
    ASSERT_TRUE(p.play());
    // The pushed buffer is 4 bytes per pixel whatever the caps; it is never rendered, since
    // negotiation fails first.
    TFrame fr{kInW, kInH, 4, std::vector<uint8_t>(size_t(kInW) * kInH * 4)};
    p.push(fr);
    GstMessage* m = p.waitFor(GST_MESSAGE_ERROR);
    ASSERT_NE(m, nullptr);
    // The error must come from the element itself, not from appsrc or appsink.
    EXPECT_STREQ(GST_OBJECT_NAME(GST_MESSAGE_SRC(m)), "d");
    // Only a part of the error text is required, so the wording around it can change.
    EXPECT_NE(messageText(m).find(c.says), std::string::npos) << messageText(m);
    gst_message_unref(m);
}

INSTANTIATE_TEST_SUITE_P(
    Caps, RefusedCaps,
    ::testing::Values(
        TRefusedCaps{"I420", "video/x-raw,format=I420,width=320,height=240,framerate=25/1",
                     "BGRx, BGRA, BGR, YUY2 or UYVY"},
        TRefusedCaps{"RGBA", "video/x-raw,format=RGBA,width=320,height=240,framerate=25/1",
                     "videoconvert"},
        TRefusedCaps{"interlaced", sourceCaps(kBGRx, kInW, kInH, ",interlace-mode=interleaved"),
                     "progressive"},
        TRefusedCaps{"oversized", sourceCaps(kBGRx, 60000, 60000), "too large"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- wrong-size buffers ----

TEST(Buffers, WrongSizeIsRefusedWithAFlowError) {
    // The harness wires the element's pads directly, with no appsrc, so the flow return of each
    // push is seen straight away.
    GstHarness* h = gst_harness_new("fisheyedewarp");
    gst_harness_set_src_caps_str(h, sourceCaps(kBGRx).c_str());
    // A format-and-size caps string for the harness's sink side fixes the output at 64x48 BGRx.
    gst_harness_set_sink_caps_str(h, "video/x-raw,format=BGRx,width=64,height=48");
    // Half of a 320x240 BGRx frame: 153600 bytes where 307200 are needed.
    GstBuffer* small = gst_buffer_new_allocate(nullptr, size_t(kInW) * kInH * 4 / 2, nullptr);
    EXPECT_EQ(gst_harness_push(h, small), GST_FLOW_ERROR);
    // A whole frame still goes through afterwards.
    GstBuffer* whole = gst_buffer_new_memdup(picture(kBGRx).bytes.data(), size_t(kInW) * kInH * 4);
    EXPECT_EQ(gst_harness_push(h, whole), GST_FLOW_OK);
    GstBuffer* out = gst_harness_pull(h);
    ASSERT_NE(out, nullptr);
    // 64 * 48 * 4 = 12288 bytes, the size of one output frame in the negotiated caps.
    EXPECT_EQ(gst_buffer_get_size(out), size_t(64) * 48 * 4);
    gst_buffer_unref(out);
    gst_harness_teardown(h);
}

// ---- several elements ----

TEST(Instances, TwoElementsRenderTheirOwnViewsSideBySide) {
    // The tee with a queue on each branch gives each element its own streaming thread; the second
    // branch has its own view and a 96x64 output.
    Pipeline p("appsrc name=src format=time caps=" + sourceCaps(kUYVY) +
               " ! tee name=t"
               " t. ! queue ! fisheyedewarp name=d1 " +
               kFixedCircle + " tilt=30 ! " + outCaps() +
               " ! appsink name=s1 sync=false"
               " t. ! queue ! fisheyedewarp name=d2 " +
               kFixedCircle + " tilt=-45 rotate=90 interpolation=nearest ! " + outCaps(96, 64) +
               " ! appsink name=s2 sync=false");
    ASSERT_TRUE(p.play());
    // Two different pictures alternate, so a branch that reused an earlier frame would fail the
    // comparison.
    const TFrame frames[] = {picture(kUYVY, 0), picture(kUYVY, 0.25)};
    // All four frames are pushed before any pull; appsink holds them until the loop below takes
    // them.
    for (int i = 0; i < 4; ++i) p.push(frames[i % 2], i * GST_SECOND / 25);
    const TView v1 = view(30, 0, 0, 100, fimBilinear), v2 = view(-45, 0, 90, 100, fimNearest);
    // Pulls alternate between the two sinks, and frame i of each must match the engine for the
    // same input and that branch's view.
    for (int i = 0; i < 4; ++i) {
        expectSameFrame(kUYVY, p.pull("s1"), engineFrame(kUYVY, frames[i % 2], kOutW, kOutH, v1));
        expectSameFrame(kUYVY, p.pull("s2"), engineFrame(kUYVY, frames[i % 2], 96, 64, v2));
    }
}

// Properties set from this thread while both streaming threads render: every frame is one
// of the two views, never a mix: the engine renders from a consistent snapshot, and the
// properties of one g_object_set reach the same frame.
TEST(Instances, PropertiesChangeWhileFramesRender) {
    Pipeline p("appsrc name=src format=time caps=" + sourceCaps(kBGRx) +
               " ! tee name=t"
               " t. ! queue ! fisheyedewarp name=d1 " +
               kFixedCircle + " ! " + outCaps() +
               " ! appsink name=s1 sync=false"
               " t. ! queue ! fisheyedewarp name=d2 " +
               kFixedCircle + " ! " + outCaps() + " ! appsink name=s2 sync=false");
    ASSERT_TRUE(p.play());
    const TFrame in = picture(kBGRx);
    // The two allowed results, each with the fourth bytes already zeroed by engineFrame.
    const TFrame a = engineFrame(kBGRx, in, kOutW, kOutH, TView{});
    const TFrame b = engineFrame(kBGRx, in, kOutW, kOutH, view(35, 0, 200, 100, fimBilinear));
    constexpr int kFrames = 12;
    // All frames are queued before the property changes, so rendering and setting overlap.
    for (int i = 0; i < kFrames; ++i) p.push(in, i * GST_SECOND / 25);
    for (int i = 0; i < 40; ++i)
        for (const char* name : {"d1", "d2"}) {
            // Tilt and rotate change together in one g_object_set; the loop ends on an odd i,
            // leaving both elements at the straight view.
            const bool turned = i % 2 == 0;
            g_object_set(p.get(name), "tilt", turned ? 35 : 0, "rotate", turned ? 200 : 0, nullptr);
        }
    for (const char* sink : {"s1", "s2"})
        for (int i = 0; i < kFrames; ++i) {
            TFrame got = p.pull(sink);
            ASSERT_EQ(got.bytes.size(), a.bytes.size());
            // The fourth bytes are zeroed directly rather than with expectSameFrame, which
            // compares against a single expected frame.
            for (size_t k = 3; k < got.bytes.size(); k += 4) got.bytes[k] = 0;
            // A frame equal to neither would have tilt from one set and rotate from another, or a
            // view changed partway through rendering.
            EXPECT_TRUE(got.bytes == a.bytes || got.bytes == b.bytes) << sink << " frame " << i;
        }
}

// ---- a controller drives the view ----

TEST(Controller, DrivesTheViewByStreamTime) {
    Pipeline p("appsrc name=src format=time caps=" + sourceCaps(kBGRx) +
               " ! fisheyedewarp name=d " + kFixedCircle + " ! " + outCaps() +
               " ! appsink name=sink sync=false");
    GstElement* d = p.get("d");
    // Linear interpolation between two points: pan 0 at time 0 and pan 60 at one second.
    GstControlSource* cs = gst_interpolation_control_source_new();
    g_object_set(cs, "mode", GST_INTERPOLATION_MODE_LINEAR, nullptr);
    GstTimedValueControlSource* tv = GST_TIMED_VALUE_CONTROL_SOURCE(cs);
    gst_timed_value_control_source_set(tv, 0, 0.0);
    gst_timed_value_control_source_set(tv, GST_SECOND, 60.0);
    // An absolute binding passes control values as they are, so 30.0 becomes pan 30.
    gst_object_add_control_binding(
        GST_OBJECT(d), gst_direct_control_binding_new_absolute(GST_OBJECT(d), "pan", cs));
    gst_object_unref(cs);
    ASSERT_TRUE(p.play());
    const TFrame in = picture(kBGRx);
    struct {
        GstClockTime pts;
        int pan;
    } frames[] = {{0, 0}, {GST_SECOND / 2, 30}, {GST_SECOND, 60}};
    for (const auto& f : frames) {
        p.push(in, f.pts);
        TView v;
        v.pan = f.pan;
        // Each frame must show the pan for its own timestamp, with the rest of the view at its
        // defaults.
        expectSameFrame(kBGRx, p.pull(), engineFrame(kBGRx, in, kOutW, kOutH, v));
        // After the frame, the property holds the value the controller set for that timestamp.
        EXPECT_EQ(intProp(d, "pan"), f.pan);
    }
}

}  // namespace
