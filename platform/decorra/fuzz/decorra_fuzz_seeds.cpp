/*
 * decorra_fuzz_seeds - writes a seed corpus for decorra_fuzz: a few small frames of each
 * codec (MJPEG, H.264, H.265, MPEG-4) made with libavcodec's encoders, each prefixed with
 * the two selector bytes the fuzz target reads (codec and format, set-up length).
 *   decorra_fuzz_seeds DIR
 */
#include <cstdio>
#include <string>
#include <vector>

#include "Feedra.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
}

// Encodes six synthetic pictures with one encoder and writes every packet as a seed file. Returns
// the packet count, or 0 when the encoder is missing or fails to open.
static int writeSeeds(const char* dir, uint32_t code, AVCodecID id, AVPixelFormat pf, int w, int h) {
    const AVCodec* codec = avcodec_find_encoder(id);
    if (!codec) return 0;
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    ctx->width = w;
    ctx->height = h;
    ctx->time_base = AVRational{1, 25};
    ctx->pix_fmt = pf;
    ctx->gop_size = 4;
    ctx->max_b_frames = 0;
    // An encoder without one of these private options is left unchanged by that call, so MJPEG and
    // MPEG-4 ignore all three.
    av_opt_set(ctx->priv_data, "preset", "ultrafast", 0);
    av_opt_set(ctx->priv_data, "tune", "zerolatency", 0);
    av_opt_set(ctx->priv_data, "x265-params", "log-level=none", 0);
    if (avcodec_open2(ctx, codec, nullptr) < 0) {
        avcodec_free_context(&ctx);
        return 0;
    }
    AVFrame* f = av_frame_alloc();
    f->format = pf;
    f->width = w;
    f->height = h;
    av_frame_get_buffer(f, 0);
    AVPacket* pkt = av_packet_alloc();
    int n = 0;
    // Passes 0 to 5 send pictures; pass 6 sends null, which flushes the packets the encoder still
    // holds.
    for (int i = 0; i <= 6; ++i) {
        if (i < 6) {
            av_frame_make_writable(f);
            // Chroma planes are halved both ways, matching the 4:2:0 formats main passes. Luma is
            // a gradient that shifts by 9 per picture and wraps in uint8_t (x=47, y=31, i=5 gives
            // 295, stored as 39). Chroma stays at 148 and 168.
            for (int p = 0; p < 3; ++p)
                for (int y = 0; y < (p ? h / 2 : h); ++y)
                    for (int x = 0; x < (p ? w / 2 : w); ++x)
                        f->data[p][y * f->linesize[p] + x] = static_cast<uint8_t>(p ? 128 + 20 * p : x * 4 + y * 2 + i * 9);
            f->pts = i;
        }
        avcodec_send_frame(ctx, i < 6 ? f : nullptr);
        while (avcodec_receive_packet(ctx, pkt) == 0) {
            std::string path = std::string(dir) + "/codec" + std::to_string(code) + "_" + std::to_string(n++);
            if (FILE* out = std::fopen(path.c_str(), "wb")) {
                // Same bits the fuzz target reads: codec in the low bits, 0x08 key frame, 0x80
                // YUY2. n was already incremented for the path, so the first packet (n=1) asks for
                // YUY2 and formats alternate.
                const uint8_t sel = static_cast<uint8_t>(code | ((pkt->flags & AV_PKT_FLAG_KEY) ? 0x08 : 0) | (n % 2 ? 0x80 : 0));
                // The target keeps only six bits of the length byte, so set-up bytes of 64 or more
                // are left out.
                const uint8_t extraLen = ctx->extradata_size > 0 && ctx->extradata_size < 64 ? ctx->extradata_size : 0;
                std::fputc(sel, out);
                std::fputc(extraLen, out);
                if (extraLen) std::fwrite(ctx->extradata, 1, extraLen, out);
                std::fwrite(pkt->data, 1, pkt->size, out);
                std::fclose(out);
            }
            av_packet_unref(pkt);
        }
    }
    av_packet_free(&pkt);
    av_frame_free(&f);
    avcodec_free_context(&ctx);
    return n;
}

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: decorra_fuzz_seeds DIR\n");
        return 2;
    }
    av_log_set_level(AV_LOG_QUIET);
    int n = 0;
    // Even sizes keep the halved chroma planes exact.
    n += writeSeeds(argv[1], fmcMJPEG, AV_CODEC_ID_MJPEG, AV_PIX_FMT_YUVJ420P, 48, 32);
    n += writeSeeds(argv[1], fmcH264, AV_CODEC_ID_H264, AV_PIX_FMT_YUV420P, 64, 48);
    n += writeSeeds(argv[1], fmcH265, AV_CODEC_ID_HEVC, AV_PIX_FMT_YUV420P, 64, 48);
    n += writeSeeds(argv[1], fmcMPEG4, AV_CODEC_ID_MPEG4, AV_PIX_FMT_YUV420P, 48, 32);
    std::printf("%d seeds\n", n);
    // Exit 1 when no encoder produced a single packet.
    return n > 0 ? 0 : 1;
}
