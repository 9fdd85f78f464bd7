/*
 * v360_peer.h - FFmpeg's v360 filter (fisheye in, flat view out) as a benchmark peer.
 *
 * Principle of operation: one filter graph, buffer source -> v360 -> buffer sink, on the
 * planar layout v360 works in, so no format conversion joins the graph (a graph that
 * needed one is refused). The input frame is filled once from the caller's planes and
 * pushed again for every frame; a view change goes to the filter as a command, after
 * which it builds its maps again, as it would for a steered view.
 */
#ifndef VCA_BENCH_V360_PEER_H
#define VCA_BENCH_V360_PEER_H

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <numbers>
#include <string>

extern "C" {
#include <libavfilter/avfilter.h>
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavutil/frame.h>
#include <libavutil/opt.h>
}

struct TV360Setup {
    AVPixelFormat format;        // GBRP or YUV422P
    int inSide;                  // square input
    const uint8_t* planes[3];    // tightly packed planes of the input
    int planeWidth[3];           // bytes per row of each plane
    int outW, outH;
    bool bilinear;
    int pitch, yaw;              // degrees
    int threads;
};

class TV360Peer {
public:
    TV360Peer() = default;
    TV360Peer(const TV360Peer&) = delete;
    TV360Peer& operator=(const TV360Peer&) = delete;
    ~TV360Peer() {
        av_frame_free(&in_);
        av_frame_free(&out_);
        avfilter_graph_free(&graph_);
    }

    bool open(const TV360Setup& s, std::string* why) {
        graph_ = avfilter_graph_alloc();
        if (!graph_) return *why = "no filter graph", false;
        graph_->nb_threads = s.threads;
        char args[512];
        std::snprintf(args, sizeof args, "video_size=%dx%d:pix_fmt=%d:time_base=1/30:pixel_aspect=1/1",
                      s.inSide, s.inSide, int(s.format));
        if (avfilter_graph_create_filter(&src_, avfilter_get_by_name("buffer"), "in", args, nullptr, graph_) < 0)
            return *why = "buffer source", false;
        if (avfilter_graph_create_filter(&sink_, avfilter_get_by_name("buffersink"), "out", nullptr, nullptr,
                                         graph_) < 0)
            return *why = "buffer sink", false;
        const AVPixelFormat fmts[] = {s.format, AV_PIX_FMT_NONE};
        av_opt_set_int_list(sink_, "pix_fmts", fmts, AV_PIX_FMT_NONE, AV_OPT_SEARCH_CHILDREN);
        // 90 degrees high, as zoom 100 gives the engine.
        const double hfov = 2 * std::atan(double(s.outW) / s.outH) * 180 / std::numbers::pi;
        std::snprintf(args, sizeof args,
                      "input=fisheye:output=flat:ih_fov=180:iv_fov=180:h_fov=%.4f:v_fov=90:"
                      "w=%d:h=%d:interp=%s:pitch=%d:yaw=%d",
                      hfov, s.outW, s.outH, s.bilinear ? "linear" : "near", s.pitch, s.yaw);
        AVFilterContext* v360 = nullptr;
        if (avfilter_graph_create_filter(&v360, avfilter_get_by_name("v360"), "v360", args, nullptr, graph_) < 0)
            return *why = "v360 filter", false;
        if (avfilter_link(src_, 0, v360, 0) < 0 || avfilter_link(v360, 0, sink_, 0) < 0)
            return *why = "linking", false;
        if (avfilter_graph_config(graph_, nullptr) < 0) return *why = "graph configuration", false;
        if (graph_->nb_filters != 3) return *why = "v360 needed a format conversion", false;

        in_ = av_frame_alloc();
        out_ = av_frame_alloc();
        if (!in_ || !out_) return *why = "frames", false;
        in_->format = s.format;
        in_->width = in_->height = s.inSide;
        if (av_frame_get_buffer(in_, 32) < 0) return *why = "frame buffer", false;
        for (int k = 0; k < 3; ++k)
            for (int y = 0; y < s.inSide; ++y)
                std::memcpy(in_->data[k] + size_t(in_->linesize[k]) * y,
                            s.planes[k] + size_t(s.planeWidth[k]) * y, size_t(s.planeWidth[k]));
        return true;
    }

    // Turns the view; the next frame builds the filter's maps again.
    bool setYaw(int degrees) {
        char value[16], reply[64];
        std::snprintf(value, sizeof value, "%d", degrees);
        return avfilter_graph_send_command(graph_, "v360", "yaw", value, reply, sizeof reply, 0) >= 0;
    }

    bool frame() {
        in_->pts = pts_++;
        if (av_buffersrc_add_frame_flags(src_, in_, AV_BUFFERSRC_FLAG_KEEP_REF) < 0) return false;
        if (av_buffersink_get_frame(sink_, out_) < 0) return false;
        av_frame_unref(out_);
        return true;
    }

    int64_t frames() const { return pts_; }

private:
    AVFilterGraph* graph_ = nullptr;
    AVFilterContext* src_ = nullptr;
    AVFilterContext* sink_ = nullptr;
    AVFrame* in_ = nullptr;
    AVFrame* out_ = nullptr;
    int64_t pts_ = 0;
};

#endif
