/*
 * gst_bench.cpp - the fisheyedewarp element against FFmpeg's v360 filter and GStreamer's
 * OpenCV dewarp element, on the same 1920x1920 fisheye frames.
 *
 * Principle of operation:
 *  1. One synthetic fisheye picture (fishgen, circle radius 940 in a 1920x1920 frame) is
 *     made once in the layout each contender takes without a conversion: BGRx for
 *     fisheyedewarp, RGBA for the OpenCV element, GBR planes for v360.
 *  2. Each contender is set up once per benchmark and warmed up with one batch; an
 *     iteration is one batch of 30 frames (a one-second 30 fps source) through it, and the
 *     iteration ends when the last output frame has arrived.
 *  3. fisheyedewarp: appsrc ! fisheyedewarp ! 1280x720 caps ! fakesink, bilinear. The
 *     OpenCV element: appsrc ! dewarp (single panorama of a ring of the lens whose output
 *     has about as many pixels as 1280x720) ! fakesink, bilinear. v360: a libavfilter
 *     graph buffer -> v360 (fisheye -> flat, 1280x720, the same view) -> buffersink,
 *     bilinear, slice threads on every core.
 *  4. Two views: fixed, and moving (pan += 1 before every frame: the element's property
 *     from a probe ahead of it, v360's yaw command, the OpenCV element's centre nudged,
 *     each of which makes the contender build its mapping again).
 *  5. Time is wall time; CPU is the whole process's (every thread the contender runs).
 *     The summary gives frames per second, CPU milliseconds per frame, and the ratio of
 *     fisheyedewarp's frame rate to each peer's, from this one run.
 */
#include <benchmark/benchmark.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <numbers>
#include <string>
#include <thread>
#include <vector>


#include "../common/v360_peer.h"
#include "fishgen.h"

namespace {

constexpr int kInSide = 1920;
constexpr double kLensRadius = 940;
constexpr int kOutW = 1280, kOutH = 720;
constexpr int kFrames = 30;
constexpr int kTilt = 20, kPan = 15;
// The OpenCV element's panorama: the ring between these radii (fractions of the frame's
// width); its output (about 5376x176) has about as many pixels as 1280x720.
constexpr double kRingOuter = kLensRadius / kInSide, kRingInner = 0.4;

enum class Motion { Fixed, Moving };
const char* motionName(Motion m) { return m == Motion::Fixed ? "fixed" : "moving"; }

// The pan of frame i of the moving view: one degree more each frame, within -40 ... 40.
int movingPan(int64_t i) { return int((i + kPan + 40) % 81) - 40; }

int allCores() { return std::max(1, int(std::thread::hardware_concurrency())); }

// ---- the input, in every layout ----

struct Inputs {
    std::vector<uint8_t> bgrx, rgba;
    std::vector<uint8_t> gbrPlanes[3];  // G, B, R (FFmpeg's GBRP order)
};

const Inputs& inputs() {
    static const Inputs in = [] {
        Inputs d;
        fishgen::FisheyeShot shot;
        shot.width = shot.height = kInSide;
        shot.lens = {kInSide / 2.0, kInSide / 2.0, kLensRadius};
        shot.supersample = 1;
        const fishgen::Image img = fishgen::renderFisheye(fishgen::Scene{}, shot);
        const size_t n = size_t(kInSide) * kInSide;
        d.bgrx.resize(n * 4);
        img.toBGRX(d.bgrx.data(), size_t(kInSide) * 4);
        d.rgba.resize(n * 4);
        for (auto& p : d.gbrPlanes) p.resize(n);
        for (size_t i = 0; i < n; ++i) {
            const uint8_t* p = &img.rgb[3 * i];
            d.rgba[4 * i] = p[0], d.rgba[4 * i + 1] = p[1], d.rgba[4 * i + 2] = p[2];
            d.rgba[4 * i + 3] = 255;
            d.gbrPlanes[0][i] = p[1], d.gbrPlanes[1][i] = p[2], d.gbrPlanes[2][i] = p[0];
        }
        return d;
    }();
    return in;
}

// ---- GStreamer pipelines ----

// A pipeline appsrc ! ... ! fakesink name=sink, fed with the same frame over and over.
// steer, when given, is called from a probe ahead of the element named steered before
// each frame reaches it, with the frame's number.
class Pipeline {
public:
    using Steer = void (*)(GstElement* element, int64_t frame);

    ~Pipeline() {
        if (pipeline_) {
            gst_element_set_state(pipeline_, GST_STATE_NULL);
            gst_object_unref(src_);
            gst_object_unref(pipeline_);
        }
        g_mutex_clear(&lock_);
        g_cond_clear(&arrived_);
    }

    bool open(const std::string& launch, const std::vector<uint8_t>* frame, Steer steer,
              std::string* why) {
        g_mutex_init(&lock_);
        g_cond_init(&arrived_);
        frame_ = frame;
        steer_ = steer;
        GError* error = nullptr;
        pipeline_ = gst_parse_launch(launch.c_str(), &error);
        if (!pipeline_ || error) {
            *why = error ? error->message : "gst_parse_launch failed";
            if (error) g_error_free(error);
            return false;
        }
        src_ = gst_bin_get_by_name(GST_BIN(pipeline_), "src");
        GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline_), "sink");
        GstElement* steered = gst_bin_get_by_name(GST_BIN(pipeline_), "steered");
        if (!src_ || !sink || !steered) {
            *why = "pipeline lacks src, steered or sink";
            return false;
        }
        GstPad* in = gst_element_get_static_pad(sink, "sink");
        gst_pad_add_probe(in, GST_PAD_PROBE_TYPE_BUFFER, countArrival, this, nullptr);
        gst_object_unref(in);
        if (steer_) {
            GstPad* pad = gst_element_get_static_pad(steered, "sink");
            steerTarget_ = steered;
            gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, steerFrame, this, nullptr);
            gst_object_unref(pad);
        }
        gst_object_unref(steered);
        gst_object_unref(sink);
        if (gst_element_set_state(pipeline_, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
            *why = "the pipeline does not start";
            return false;
        }
        return true;
    }

    // Pushes n frames and waits until n more have reached the sink.
    bool batch(int n, std::string* why) {
        g_mutex_lock(&lock_);
        const int64_t target = arrived_count_ + n;
        g_mutex_unlock(&lock_);
        for (int i = 0; i < n; ++i) {
            GstBuffer* b = gst_buffer_new_wrapped_full(
                GST_MEMORY_FLAG_READONLY, const_cast<uint8_t*>(frame_->data()), frame_->size(), 0,
                frame_->size(), nullptr, nullptr);
            GST_BUFFER_PTS(b) = GstClockTime(pushed_) * GST_SECOND / 30;
            GST_BUFFER_DURATION(b) = GST_SECOND / 30;
            ++pushed_;
            if (gst_app_src_push_buffer(GST_APP_SRC(src_), b) != GST_FLOW_OK)
                return *why = "appsrc refused a frame", false;
        }
        g_mutex_lock(&lock_);
        const gint64 deadline = g_get_monotonic_time() + 60 * G_TIME_SPAN_SECOND;
        bool ok = true;
        while (ok && arrived_count_ < target) ok = g_cond_wait_until(&arrived_, &lock_, deadline);
        g_mutex_unlock(&lock_);
        if (!ok) {
            GstBus* bus = gst_element_get_bus(pipeline_);
            GstMessage* m = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR);
            *why = "frames did not arrive";
            if (m) {
                GError* e = nullptr;
                gst_message_parse_error(m, &e, nullptr);
                *why += std::string(": ") + e->message;
                g_error_free(e);
                gst_message_unref(m);
            }
            gst_object_unref(bus);
        }
        return ok;
    }

    // The caps the sink got, as text.
    std::string sinkCaps() const {
        GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline_), "sink");
        GstPad* pad = gst_element_get_static_pad(sink, "sink");
        GstCaps* caps = gst_pad_get_current_caps(pad);
        std::string text = "?";
        if (caps) {
            const GstStructure* s = gst_caps_get_structure(caps, 0);
            int w = 0, h = 0;
            gst_structure_get_int(s, "width", &w);
            gst_structure_get_int(s, "height", &h);
            text = std::to_string(w) + "x" + std::to_string(h);
            gst_caps_unref(caps);
        }
        gst_object_unref(pad);
        gst_object_unref(sink);
        return text;
    }

private:
    static GstPadProbeReturn countArrival(GstPad*, GstPadProbeInfo*, gpointer data) {
        auto* self = static_cast<Pipeline*>(data);
        g_mutex_lock(&self->lock_);
        ++self->arrived_count_;
        g_cond_signal(&self->arrived_);
        g_mutex_unlock(&self->lock_);
        return GST_PAD_PROBE_OK;
    }
    static GstPadProbeReturn steerFrame(GstPad*, GstPadProbeInfo*, gpointer data) {
        auto* self = static_cast<Pipeline*>(data);
        self->steer_(self->steerTarget_, self->steered_++);
        return GST_PAD_PROBE_OK;
    }

    GstElement* pipeline_ = nullptr;
    GstElement* src_ = nullptr;
    GstElement* steerTarget_ = nullptr;  // owned by the pipeline
    const std::vector<uint8_t>* frame_ = nullptr;
    Steer steer_ = nullptr;
    int64_t pushed_ = 0;
    int64_t steered_ = 0;  // streaming thread only
    GMutex lock_;
    GCond arrived_;
    int64_t arrived_count_ = 0;
};

std::string appsrcFor(const char* format) {
    char buf[320];
    std::snprintf(buf, sizeof buf,
                  "appsrc name=src format=time block=true max-bytes=%zu "
                  "caps=video/x-raw,format=%s,width=%d,height=%d,framerate=30/1 ! ",
                  size_t(kInSide) * kInSide * 4 * 3, format, kInSide, kInSide);
    return buf;
}

void steerPan(GstElement* e, int64_t frame) { g_object_set(e, "pan", movingPan(frame), nullptr); }

// The OpenCV element has no pan; a changed centre makes it build its maps again.
void steerCentre(GstElement* e, int64_t frame) {
    g_object_set(e, "x-center", 0.5 + ((frame & 1) ? 1e-4 : 0.0), nullptr);
}

std::map<std::string, std::string> g_outputSizes;

void BM_Pipeline(benchmark::State& state, const std::string& name, const std::string& launch,
                 const std::vector<uint8_t>* frame, Pipeline::Steer steer) {
    Pipeline p;
    std::string why;
    if (!p.open(launch, frame, steer, &why) || !p.batch(kFrames, &why)) {
        state.SkipWithError(why.c_str());
        return;
    }
    g_outputSizes[name] = p.sinkCaps();
    for (auto _ : state)
        if (!p.batch(kFrames, &why)) {
            state.SkipWithError(why.c_str());
            break;
        }
    state.SetItemsProcessed(state.iterations() * kFrames);
}

void BM_Fisheyedewarp(benchmark::State& state, Motion m) {
    char launch[512];
    std::snprintf(launch, sizeof launch,
                  "fisheyedewarp name=steered center-x=%d center-y=%d radius=%d tilt=%d pan=%d "
                  "limit-view=false interpolation=bilinear ! "
                  "video/x-raw,width=%d,height=%d ! fakesink name=sink sync=false",
                  kInSide / 2, kInSide / 2, int(kLensRadius), kTilt, kPan, kOutW, kOutH);
    BM_Pipeline(state, std::string("fisheyedewarp/") + motionName(m), appsrcFor("BGRx") + launch,
                &inputs().bgrx, m == Motion::Moving ? steerPan : nullptr);
}

void BM_OpenCVDewarp(benchmark::State& state, Motion m) {
    char launch[512];
    std::snprintf(launch, sizeof launch,
                  "dewarp name=steered outer-radius=%.4f inner-radius=%.4f "
                  "display-mode=single-panorama interpolation-method=bilinear ! "
                  "fakesink name=sink sync=false",
                  kRingOuter, kRingInner);
    BM_Pipeline(state, std::string("opencv_dewarp/") + motionName(m), appsrcFor("RGBA") + launch,
                &inputs().rgba, m == Motion::Moving ? steerCentre : nullptr);
}

// ---- FFmpeg v360 ----

void BM_V360(benchmark::State& state, Motion m) {
    const auto& g = inputs().gbrPlanes;
    const TV360Setup setup{AV_PIX_FMT_GBRP, kInSide, {g[0].data(), g[1].data(), g[2].data()},
                           {kInSide, kInSide, kInSide}, kOutW, kOutH, true, -kTilt, kPan, allCores()};
    TV360Peer f;
    std::string why;
    const bool moving = m == Motion::Moving;
    // One frame; with moving set, the yaw is changed first (v360 then builds its maps).
    auto frame = [&] { return (!moving || f.setYaw(movingPan(f.frames()))) && f.frame(); };
    if (!f.open(setup, &why)) {
        state.SkipWithError(("v360: " + why).c_str());
        return;
    }
    for (int i = 0; i < kFrames; ++i)
        if (!frame()) {
            state.SkipWithError("v360 frame failed");
            return;
        }
    g_outputSizes[std::string("ffmpeg_v360/") + motionName(m)] =
        std::to_string(kOutW) + "x" + std::to_string(kOutH);
    for (auto _ : state)
        for (int i = 0; i < kFrames; ++i)
            if (!frame()) {
                state.SkipWithError("v360 frame failed");
                return;
            }
    state.SetItemsProcessed(state.iterations() * kFrames);
}

// ---- summary ----

// Collects wall and process CPU seconds per iteration by name while the console reporter
// prints as usual.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& r : runs)
            if (!r.error_occurred && r.iterations > 0 && r.run_type == Run::RT_Iteration) {
                wall[r.run_name.function_name] = r.real_accumulated_time / double(r.iterations);
                cpu[r.run_name.function_name] = r.cpu_accumulated_time / double(r.iterations);
            }
    }
    std::map<std::string, double> wall, cpu;
};

const char* const kWho[] = {"fisheyedewarp", "ffmpeg_v360", "opencv_dewarp"};

void printSummary(const RatioReporter& r) {
    std::printf("\n%d frames of %dx%d per iteration; %d cores\n", kFrames, kInSide, kInSide,
                allCores());
    std::printf("%-22s %-10s %10s %14s %12s %12s\n", "contender/view", "output", "fps",
                "CPU ms/frame", "fps ratio", "CPU ratio");
    for (Motion m : {Motion::Fixed, Motion::Moving}) {
        const std::string ours = std::string("fisheyedewarp/") + motionName(m);
        const auto oursIt = r.wall.find(ours);
        for (const char* who : kWho) {
            const std::string name = std::string(who) + "/" + motionName(m);
            const auto w = r.wall.find(name);
            const auto c = r.cpu.find(name);
            if (w == r.wall.end()) {
                std::printf("%-22s %-10s %10s\n", name.c_str(), "-", "n/a");
                continue;
            }
            char ratio[32] = "", cpuRatio[32] = "";
            if (oursIt != r.wall.end() && name != ours) {
                std::snprintf(ratio, sizeof ratio, "%.2f", w->second / oursIt->second);
                std::snprintf(cpuRatio, sizeof cpuRatio, "%.2f", c->second / r.cpu.at(ours));
            }
            std::printf("%-22s %-10s %10.1f %14.2f %12s %12s\n", name.c_str(),
                        g_outputSizes[name].c_str(), kFrames / w->second,
                        c->second * 1e3 / kFrames, ratio, cpuRatio);
        }
    }
    std::printf(
        "fps ratio: fisheyedewarp's frame rate over the peer's (targets: >= 5 over v360 on the "
        "fixed view, >= 10 on the moving view).\nCPU ratio: the peer's CPU per frame over "
        "fisheyedewarp's (the steadier figure on a busy machine).\n");
}

}  // namespace

int main(int argc, char** argv) {
    // The element from this build tree, ahead of any installed copy.
    std::string path = GST_BENCH_PLUGIN_DIR;
    if (const char* old = std::getenv("GST_PLUGIN_PATH")) path += std::string(":") + old;
    setenv("GST_PLUGIN_PATH", path.c_str(), 1);
    gst_init(&argc, &argv);
    av_log_set_level(AV_LOG_ERROR);
    for (const char* factory : {"fisheyedewarp", "dewarp", "appsrc", "fakesink"}) {
        GstElementFactory* f = gst_element_factory_find(factory);
        if (!f) {
            std::fprintf(stderr, "gst_bench: GStreamer element %s not found\n", factory);
            return 1;
        }
        gst_object_unref(f);
    }
    inputs();  // made before any timing

    for (Motion m : {Motion::Fixed, Motion::Moving}) {
        const std::string suffix = std::string("/") + motionName(m);
        using Fn = void (*)(benchmark::State&, Motion);
        const std::pair<const char*, Fn> contenders[] = {{"fisheyedewarp", BM_Fisheyedewarp},
                                                         {"ffmpeg_v360", BM_V360},
                                                         {"opencv_dewarp", BM_OpenCVDewarp}};
        for (auto [who, fn] : contenders)
            benchmark::RegisterBenchmark((who + suffix).c_str(), fn, m)
                ->UseRealTime()
                ->MeasureProcessCPUTime()
                ->Unit(benchmark::kMillisecond);
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    printSummary(reporter);
    gst_deinit();
    return 0;
}
