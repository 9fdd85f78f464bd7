/*
 * RTSP mode of the loopback test camera: the scene's loop encoded once with libavcodec,
 * served by GStreamer's RTSP server library through appsrc and the RTP payloaders. See
 * rtsp_camera.h for what a client sees.
 */
#include "rtsp_camera.h"

#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/rtsp-server/rtsp-server.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <thread>
#include <vector>

#include "stream_routes.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

namespace fakecam {
namespace {

// One encoded packet as the encoder gave it; key is the packet's key-frame flag, which needData
// turns into the absence of the delta-unit flag.
struct CodedPicture {
    std::vector<uint8_t> bytes;
    bool key = false;
};

// The encoded loop, shared by every client's pipeline.
struct CodedLoop {
    // After a successful encodeLoop it holds exactly loopFrames() pictures in encode order, the
    // first a key frame; needData indexes it modulo its size to repeat it forever.
    std::vector<CodedPicture> pictures;
};

// Pairs a libavcodec encoder and its input pixel format with the appsrc caps prefix and payloader
// text that serve() splices into its launch line.
struct CodecChoice {
    const char* encoder;
    AVPixelFormat format;
    const char* caps;     // appsrc caps, before the size and rate
    const char* payload;  // payloader and its settings
};

// Fills c for "h264", "h265", "mjpeg" or "mpeg4" and returns false for any other name without
// touching c; every payloader is named pay0, the name mediaConfigure looks up.
bool chooseCodec(const std::string& name, CodecChoice* c) {
    if (name == "h264")
        *c = {"libx264", AV_PIX_FMT_YUV420P,
              "video/x-h264,stream-format=(string)byte-stream,alignment=(string)au",
              "rtph264pay name=pay0 pt=96 config-interval=-1"};
    else if (name == "h265")
        *c = {"libx265", AV_PIX_FMT_YUV420P,
              "video/x-h265,stream-format=(string)byte-stream,alignment=(string)au",
              "rtph265pay name=pay0 pt=96 config-interval=-1"};
    else if (name == "mjpeg")
        *c = {"mjpeg", AV_PIX_FMT_YUVJ420P, "image/jpeg", "rtpjpegpay name=pay0 pt=26"};
    else if (name == "mpeg4")
        *c = {"mpeg4", AV_PIX_FMT_YUV420P, "video/mpeg,mpegversion=(int)4,systemstream=(boolean)false",
              "rtpmp4vpay name=pay0 pt=96 config-interval=-1"};
    else
        return false;
    return true;
}

// Takes every packet the encoder has ready.
bool drain(AVCodecContext* enc, AVPacket* pkt, CodedLoop* loop) {
    // EAGAIN means the encoder wants more input and EOF means it is fully flushed; both count as
    // success, any other negative code as failure.
    for (;;) {
        const int err = avcodec_receive_packet(enc, pkt);
        if (err == AVERROR(EAGAIN) || err == AVERROR_EOF) return true;
        if (err < 0) return false;
        CodedPicture p;
        // The bytes are copied out because av_packet_unref below releases the packet's buffer
        // before the next receive.
        p.bytes.assign(pkt->data, pkt->data + pkt->size);
        p.key = (pkt->flags & AV_PKT_FLAG_KEY) != 0;
        loop->pictures.push_back(std::move(p));
        av_packet_unref(pkt);
    }
}

// Renders and encodes the loop: one group of pictures, a key frame first, no B-frames.
bool encodeLoop(const FakecamOptions& o, const CodecChoice& c, int width, int height, int fps,
                CodedLoop* loop, std::string* error) {
    // The loop length sets both the number of rendered frames and the GOP size, so the whole loop
    // is one group of pictures.
    const int count = loopFrames();
    av_log_set_level(AV_LOG_ERROR);
    const AVCodec* codec = avcodec_find_encoder_by_name(c.encoder);
    if (!codec) {
        *error = std::string("libavcodec has no encoder ") + c.encoder;
        return false;
    }
    AVCodecContext* enc = avcodec_alloc_context3(codec);
    AVFrame* frame = av_frame_alloc();
    AVPacket* pkt = av_packet_alloc();
    SwsContext* sws = sws_getContext(width, height, AV_PIX_FMT_RGB24, width, height, c.format,
                                     SWS_BILINEAR, nullptr, nullptr, nullptr);
    // If any allocation failed, ok stays false and every later step is skipped down to the shared
    // cleanup at the end.
    bool ok = enc && frame && pkt && sws;
    if (ok) {
        enc->width = width;
        enc->height = height;
        enc->pix_fmt = c.format;
        enc->time_base = AVRational{1, fps};
        enc->framerate = AVRational{fps, 1};
        // A GOP as long as the loop and no B-frames give one packet per frame, only the first a
        // key frame, which the check after flushing relies on.
        enc->gop_size = count;
        enc->max_b_frames = 0;
        enc->thread_count = 1;
        // The same interval goes into the x264/x265 parameter strings; scenecut=0 keeps a scene
        // change from starting an extra key frame.
        const std::string keyint = "keyint=" + std::to_string(count) +
                                   ":min-keyint=" + std::to_string(count) + ":scenecut=0";
        if (codec->id == AV_CODEC_ID_H264) {
            // At least one slice, even when options.slices is zero or negative.
            enc->slices = std::max(1, o.slices);
            av_opt_set(enc->priv_data, "preset", "veryfast", 0);
            av_opt_set(enc->priv_data, "tune", "zerolatency", 0);
            av_opt_set(enc->priv_data, "x264-params", (keyint + ":repeat-headers=1").c_str(), 0);
        } else if (codec->id == AV_CODEC_ID_HEVC) {
            av_opt_set(enc->priv_data, "preset", "ultrafast", 0);
            av_opt_set(enc->priv_data, "x265-params",
                       (keyint + ":bframes=0:repeat-headers=1:log-level=error").c_str(), 0);
        } else {
            // RTP carries JPEG with the standard Huffman tables only (RFC 2435).
            if (codec->id == AV_CODEC_ID_MJPEG) av_opt_set(enc->priv_data, "huffman", "default", 0);
            // MJPEG and MPEG-4 get a fixed quantiser: QSCALE mode with global_quality at quantiser
            // 3 in lambda units, also copied into each frame's quality below.
            enc->flags |= AV_CODEC_FLAG_QSCALE;
            enc->global_quality = FF_QP2LAMBDA * 3;
        }
        ok = avcodec_open2(enc, codec, nullptr) >= 0;
        if (!ok) *error = std::string("cannot open the encoder ") + c.encoder;
    }
    if (ok) {
        frame->format = c.format;
        frame->width = width;
        frame->height = height;
        // The planes are allocated once and reused for every frame after av_frame_make_writable.
        ok = av_frame_get_buffer(frame, 0) >= 0;
    }
    for (int i = 0; ok && i < count; ++i) {
        const fishgen::Image image = renderScenePhase(i, count, width, height);
        // An empty rendered image stops the loop with ok false.
        ok = !image.empty() && av_frame_make_writable(frame) >= 0;
        if (!ok) break;
        const uint8_t* src[1] = {image.rgb.data()};
        // Packed RGB24 uses three bytes per pixel, e.g. a 640-pixel row has a stride of 1920.
        const int srcStride[1] = {width * 3};
        sws_scale(sws, src, srcStride, 0, height, frame->data, frame->linesize);
        frame->pts = i;
        frame->quality = enc->global_quality;
        frame->pict_type = i == 0 ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
        ok = avcodec_send_frame(enc, frame) >= 0 && drain(enc, pkt, loop);
    }
    // A null frame starts flushing; drain then collects the delayed packets until AVERROR_EOF.
    if (ok) ok = avcodec_send_frame(enc, nullptr) >= 0 && drain(enc, pkt, loop);
    if (ok && (static_cast<int>(loop->pictures.size()) != count || !loop->pictures[0].key)) {
        *error = "the encoder did not give one picture per frame, a key frame first";
        ok = false;
    }
    // The generic message applies only when no earlier step set a more specific one.
    if (!ok && error->empty()) *error = "cannot render or encode the scene";
    sws_freeContext(sws);
    av_packet_free(&pkt);
    av_frame_free(&frame);
    avcodec_free_context(&enc);
    return ok;
}

// Each picture is written as a 4-byte big-endian length and then its bytes, e.g. a 300-byte
// picture starts with 00 00 01 2C; once a write fails the && skips further writes, but fclose
// still runs.
bool saveLoop(const CodedLoop& loop, const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    bool ok = true;
    for (const CodedPicture& p : loop.pictures) {
        const uint32_t n = static_cast<uint32_t>(p.bytes.size());
        const uint8_t length[4] = {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)};
        ok = ok && std::fwrite(length, 1, 4, f) == 4 && std::fwrite(p.bytes.data(), 1, n, f) == n;
    }
    return std::fclose(f) == 0 && ok;
}

// One client's pipeline: where it is in the loop and how many packets went out.
struct Feed {
    std::shared_ptr<const CodedLoop> loop;
    int fps = 25;
    // A positive value ends the stream after that many pictures; 0 streams forever.
    int dropAfter = 0;
    bool stall = false;
    // 0 loses nothing; N makes losePackets drop every Nth RTP packet.
    int losePackets = 0;
    long next = 0;       // streaming thread of appsrc only
    std::chrono::steady_clock::time_point last;  // when the picture before went out
    uint64_t packets = 0;  // streaming thread of the payloader only
};

// appsrc's need-data handler; with max-bytes=1 in the launch line appsrc asks again once each
// buffer is taken, so each call pushes at most one picture.
void needData(GstElement* src, guint, gpointer data) {
    auto* feed = static_cast<std::shared_ptr<Feed>*>(data)->get();
    const long n = feed->next;
    // End-of-stream is sent only when n equals dropAfter; next still advances, so later calls
    // return without sending it again.
    if (feed->dropAfter > 0 && n >= feed->dropAfter) {
        if (n == feed->dropAfter) gst_app_src_end_of_stream(GST_APP_SRC(src));
        feed->next = n + 1;
        return;
    }
    // A stalled feed pushes picture 0 and then never another, so the client sees a stream that
    // stops without ending.
    if (feed->stall && n >= 1) return;  // nothing more, ever
    // The server's sinks do not wait for the pictures' times: pace them here, in the
    // pipeline's own streaming thread, one period after the picture before. A pipeline
    // held up (prerolled before PLAY, or a slow client) resumes at the rate, no burst.
    const auto now = std::chrono::steady_clock::now();
    auto due = now;
    // At 25 fps the period is 40000 µs: if the last picture was due at t and now is t+10 ms, it
    // sleeps 30 ms; at t+100 ms it sends at once.
    if (n > 0) due = std::max(now, feed->last + std::chrono::microseconds(1000000 / feed->fps));
    if (due > now) std::this_thread::sleep_for(due - now);
    // last takes the scheduled time rather than the wake-up time, so sleep overshoot does not add
    // up over pictures.
    feed->last = due;
    // n keeps growing while the modulo wraps, e.g. with 250 pictures n=260 sends picture 10, yet
    // its timestamp keeps rising.
    const CodedPicture& p = feed->loop->pictures[static_cast<size_t>(n) % feed->loop->pictures.size()];
    GstBuffer* buffer = gst_buffer_new_memdup(p.bytes.data(), p.bytes.size());
    // The timestamp is n periods in nanoseconds, e.g. n=50 at 25 fps gives 2 seconds.
    GST_BUFFER_PTS(buffer) = gst_util_uint64_scale(static_cast<guint64>(n), GST_SECOND, feed->fps);
    GST_BUFFER_DURATION(buffer) = gst_util_uint64_scale(1, GST_SECOND, feed->fps);
    if (!p.key) GST_BUFFER_FLAG_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT);
    feed->next = n + 1;
    gst_app_src_push_buffer(GST_APP_SRC(src), buffer);  // takes the buffer
}

// Loses every Nth RTP packet leaving the payloader.
GstPadProbeReturn losePackets(GstPad*, GstPadProbeInfo* info, gpointer data) {
    auto* feed = static_cast<std::shared_ptr<Feed>*>(data)->get();
    const uint64_t every = static_cast<uint64_t>(feed->losePackets);
    if (info->type & GST_PAD_PROBE_TYPE_BUFFER)
        return ++feed->packets % every == 0 ? GST_PAD_PROBE_DROP : GST_PAD_PROBE_OK;
    if (info->type & GST_PAD_PROBE_TYPE_BUFFER_LIST) {
        // The list is made writable first and stored back into info so the pad passes on the
        // edited list.
        GstBufferList* list = gst_buffer_list_make_writable(GST_PAD_PROBE_INFO_BUFFER_LIST(info));
        // i is not advanced after a removal because the next buffer moves into slot i.
        for (guint i = 0; i < gst_buffer_list_length(list);) {
            if (++feed->packets % every == 0)
                gst_buffer_list_remove(list, i, 1);
            else
                ++i;
        }
        GST_PAD_PROBE_INFO_DATA(info) = list;
    }
    return GST_PAD_PROBE_OK;
}

// Deletes one heap copy of the shared pointer; the Feed itself lives until the last copy, held by
// the signal closure or the probe, is freed.
void freeFeed(gpointer data) { delete static_cast<std::shared_ptr<Feed>*>(data); }

}  // namespace

struct RtspCamera::Impl {
    FakecamOptions options;
    CodecChoice codec{};
    // Set by start() before serve(); every Feed holds a reference to it.
    std::shared_ptr<const CodedLoop> loop;
    int width = 0, height = 0, fps = 25;
    // A private main context, run by the thread serve() starts, so the server's sources do not use
    // the default context.
    GMainContext* context = nullptr;
    GMainLoop* mainLoop = nullptr;
    GstRTSPServer* server = nullptr;
    guint source = 0;
    uint16_t port = 0;
    std::thread thread;

    // Runs for each new media; the factory is unshared, so every client gets its own pipeline and
    // a fresh Feed starting at picture 0, a key frame.
    static void mediaConfigure(GstRTSPMediaFactory*, GstRTSPMedia* media, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        GstElement* bin = gst_rtsp_media_get_element(media);
        GstElement* src = gst_bin_get_by_name_recurse_up(GST_BIN(bin), "src");
        GstElement* pay = gst_bin_get_by_name_recurse_up(GST_BIN(bin), "pay0");
        if (src) {
            auto feed = std::make_shared<Feed>();
            feed->loop = self->loop;
            feed->fps = self->fps;
            feed->dropAfter = self->options.dropAfter;
            feed->stall = self->options.stallStream;
            feed->losePackets = self->options.losePackets;
            // Each callback gets its own heap copy of the shared pointer, released by freeFeed
            // when that callback is removed.
            g_signal_connect_data(src, "need-data", G_CALLBACK(needData),
                                  new std::shared_ptr<Feed>(feed),
                                  [](gpointer d, GClosure*) { freeFeed(d); }, GConnectFlags(0));
            if (pay && feed->losePackets > 0) {
                GstPad* pad = gst_element_get_static_pad(pay, "src");
                gst_pad_add_probe(pad,
                                  GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER |
                                                  GST_PAD_PROBE_TYPE_BUFFER_LIST),
                                  losePackets, new std::shared_ptr<Feed>(feed), freeFeed);
                gst_object_unref(pad);
            }
            gst_object_unref(src);
        }
        if (pay) gst_object_unref(pay);
        gst_object_unref(bin);
    }

    // Returns false only when attaching fails; the main-loop thread starts only after that
    // succeeds.
    bool serve(std::string* error) {
        context = g_main_context_new();
        mainLoop = g_main_loop_new(context, FALSE);
        server = gst_rtsp_server_new();
        gst_rtsp_server_set_address(server, "127.0.0.1");
        gst_rtsp_server_set_service(server, std::to_string(options.port).c_str());

        GstRTSPMediaFactory* factory = gst_rtsp_media_factory_new();
        char launch[512];
        // e.g. h264 at 640x480, 25 fps yields caps ending
        // "width=(int)640,height=(int)480,framerate=(fraction)25/1"; format=time makes appsrc use
        // the PTS set in needData.
        std::snprintf(launch, sizeof launch,
                      "( appsrc name=src format=time max-bytes=1 caps=\"%s,width=(int)%d,height=(int)%d,"
                      "framerate=(fraction)%d/1\" ! %s )",
                      codec.caps, width, height, fps, codec.payload);
        gst_rtsp_media_factory_set_launch(factory, launch);
        gst_rtsp_media_factory_set_shared(factory, FALSE);
        g_signal_connect(factory, "media-configure", G_CALLBACK(mediaConfigure), this);

        // Authentication: the configured user, or nobody when every credential is refused.
        std::string password = options.password;
        // With refuseAll the password is a random one no client is given, so every credential
        // fails.
        if (options.refuseAll) password = "refused-" + std::to_string(std::random_device{}());
        GstRTSPAuth* auth = gst_rtsp_auth_new();
        GstRTSPToken* token = gst_rtsp_token_new(GST_RTSP_TOKEN_MEDIA_FACTORY_ROLE, G_TYPE_STRING,
                                                 "viewer", nullptr);
        // Basic is offered unless the mode is Digest, Digest unless it is Basic, so the mixed mode
        // offers both.
        int methods = 0;
        if (options.auth != FakecamAuth::Digest) {
            gchar* basic = gst_rtsp_auth_make_basic(options.user.c_str(), password.c_str());
            gst_rtsp_auth_add_basic(auth, basic, token);
            g_free(basic);
            methods |= GST_RTSP_AUTH_BASIC;
        }
        if (options.auth != FakecamAuth::Basic) {
            gst_rtsp_auth_add_digest(auth, options.user.c_str(), password.c_str(), token);
            methods |= GST_RTSP_AUTH_DIGEST;
        }
        gst_rtsp_auth_set_supported_methods(auth, GstRTSPAuthMethod(methods));
        gst_rtsp_token_unref(token);
        gst_rtsp_server_set_auth(server, auth);
        g_object_unref(auth);
        // Only the viewer role, which the tokens of valid credentials carry, may open and build
        // this mount's media.
        gst_rtsp_media_factory_add_role(factory, "viewer", GST_RTSP_PERM_MEDIA_FACTORY_ACCESS,
                                        G_TYPE_BOOLEAN, TRUE, GST_RTSP_PERM_MEDIA_FACTORY_CONSTRUCT,
                                        G_TYPE_BOOLEAN, TRUE, nullptr);

        GstRTSPMountPoints* mounts = gst_rtsp_server_get_mount_points(server);
        gst_rtsp_mount_points_add_factory(mounts, RtspCamera::path(), factory);
        g_object_unref(mounts);

        // 0 means the server could not attach, e.g. when the port is taken; port 0 lets the OS
        // choose, read back just below.
        source = gst_rtsp_server_attach(server, context);
        if (source == 0) {
            *error = "cannot listen on 127.0.0.1:" + std::to_string(options.port);
            return false;
        }
        const int bound = gst_rtsp_server_get_bound_port(server);
        port = static_cast<uint16_t>(bound > 0 ? bound : 0);
        // The context is made thread-default so sources created inside callbacks attach to it too.
        thread = std::thread([this] {
            g_main_context_push_thread_default(context);
            g_main_loop_run(mainLoop);
            g_main_context_pop_thread_default(context);
        });
        return true;
    }

    // Clients are removed while the loop still runs, then the loop is stopped and joined before
    // the source and objects are released; fields are nulled so a second call does nothing.
    void shutdown() {
        if (server) {
            gst_rtsp_server_client_filter(
                server, [](GstRTSPServer*, GstRTSPClient*, gpointer) { return GST_RTSP_FILTER_REMOVE; },
                nullptr);
        }
        if (thread.joinable()) {
            g_main_loop_quit(mainLoop);
            thread.join();
        }
        if (source) {
            if (GSource* s = g_main_context_find_source_by_id(context, source)) g_source_destroy(s);
            source = 0;
        }
        if (server) g_object_unref(server);
        if (mainLoop) g_main_loop_unref(mainLoop);
        if (context) g_main_context_unref(context);
        server = nullptr;
        mainLoop = nullptr;
        context = nullptr;
    }
};

RtspCamera::RtspCamera(FakecamOptions options) : m(std::make_unique<Impl>()) {
    m->options = std::move(options);
}

RtspCamera::~RtspCamera() { stop(); }

bool RtspCamera::start(std::string* error) {
    std::string scratch;
    // scratch lets callers pass a null error pointer.
    std::string& err = error ? *error : scratch;
    err.clear();
    if (!chooseCodec(m->options.rtspCodec, &m->codec)) {
        err = "unknown RTSP codec " + m->options.rtspCodec;
        return false;
    }
    // Sides are clamped and made even for 4:2:0 chroma, e.g. 641 becomes 640 and 10 becomes 16.
    m->width = std::clamp(m->options.width, 16, fishgen::kMaxSide) & ~1;
    m->height = std::clamp(m->options.height, 16, fishgen::kMaxSide) & ~1;
    m->fps = std::clamp(m->options.fps, 1, 240);
    auto loop = std::make_shared<CodedLoop>();
    if (!encodeLoop(m->options, m->codec, m->width, m->height, m->fps, loop.get(), &err))
        return false;
    if (!m->options.saveLoop.empty() && !saveLoop(*loop, m->options.saveLoop)) {
        err = "cannot write " + m->options.saveLoop;
        return false;
    }
    m->loop = std::move(loop);
    // A function-local static runs gst_init once per process, even with several cameras.
    static const bool initialised = [] {
        gst_init(nullptr, nullptr);
        return true;
    }();
    (void)initialised;
    // A failed serve is torn down here so a partly built server does not stay bound.
    if (!m->serve(&err)) {
        m->shutdown();
        return false;
    }
    return true;
}

uint16_t RtspCamera::port() const { return m->port; }

void RtspCamera::stop() { m->shutdown(); }

}  // namespace fakecam
