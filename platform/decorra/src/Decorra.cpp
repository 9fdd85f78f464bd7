/*
 * Decorra.cpp - the decoding library on FFmpeg's libavcodec and libswscale.
 *
 * Principle of operation:
 *  1. A channel holds one decoder, one scaler and one output buffer. The decoder is
 *     opened for the codec of the first media frame and opened again only when the codec
 *     or its set-up bytes change.
 *  2. Each media frame is checked (record size, data size, codec) and copied into a
 *     padded packet, because the decoder may read past the end of its input.
 *  3. Every picture the decoder gives is checked (size, error flags) and converted by the
 *     scaler straight into the output buffer in RGB32 (B G R X) or full-range YUY2. The
 *     scaler and the buffer are built once per size and format and reused, so pictures of
 *     one size and format always land at the same address.
 *  4. The picture goes to the callback within the caller's call. A channel mutex
 *     serialises decoding and deletion (the output format is an atomic, so setting it
 *     never waits for a decode): deletion waits for a decode in
 *     progress, marks the channel dead, and a later input finds it dead. Channels are
 *     shared-owned by the registry and by a decode in progress, so a racing input never
 *     touches freed memory.
 *  5. A JPEG that does not end with its end-of-image marker is truncated and is dropped
 *     before decoding; any other error the decoder reports drops the frame too. After a
 *     broken frame of a codec whose pictures depend on earlier ones, pictures are dropped
 *     until the next key frame: one concealed by the decoder would carry the damage on.
 *     H.265 pictures are decoded into buffers cleared to zero, and one that still holds a
 *     block of zeros was not decoded whole (that decoder reports no cut-short slice).
 *  6. Sizes are checked before any decoding: the frame's byte count, the size the stream
 *     announces, a JPEG's frame header; the decoder's own pixel limit catches the rest
 *     before it allocates a picture. So a tiny frame claiming a huge picture costs nothing.
 */
#include "Decorra.h"

#include "Feedra.h"

#include <atomic>
#include <climits>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <unordered_map>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

namespace {

// Bounds that keep every size computation far from overflow.
constexpr uint32_t kMaxFrameBytes = DECORRA_MAX_FRAME_BYTES;
constexpr uint32_t kMaxExtraBytes = 1u * 1024 * 1024;
constexpr int kMaxSide = DECORRA_MAX_SIDE;
constexpr int64_t kMaxPixels = int64_t{kMaxSide} * kMaxSide;

struct Library;

struct Channel {
    Library* owner = nullptr;
    std::recursive_mutex mu;  // re-entrant: the callback may change options
    std::atomic<bool> dead{false};
    std::thread::id callbackThread;  // the thread inside the callback, if any

    TDecodedFrameCallback pfn = nullptr;
    void* context = nullptr;
    // Written by Decorra_SetChannelOption without the channel mutex: a host may set it
    // while a decode on another thread waits on the host (its callback), and must not
    // block on that decode. Read once per picture.
    std::atomic<uint32_t> outFormat{dofRGB32};

    AVCodecContext* dec = nullptr;
    uint32_t decCodec = fmcUnknown;
    bool awaitKey = false;  // a broken frame came: drop pictures up to the next key frame
    std::vector<uint8_t> decExtra;
    AVPacket* pkt = nullptr;
    AVFrame* frame = nullptr;

    SwsContext* sws = nullptr;
    int swsW = 0, swsH = 0, swsSrcFmt = -1, swsRange = -1;
    uint32_t swsOut = 0;

    uint8_t* out = nullptr;  // av_malloc'd, padded
    size_t outBytes = 0;
    int outW = 0, outH = 0;
    uint32_t outFmt = 0;

    TDecodedFrame record{};

    void closeDecoder() {
        avcodec_free_context(&dec);
        decCodec = fmcUnknown;
        awaitKey = false;
        decExtra.clear();
    }
    ~Channel() {
        closeDecoder();
        av_packet_free(&pkt);
        av_frame_free(&frame);
        sws_freeContext(sws);
        av_free(out);
    }
};

struct Library {
    std::mutex mu;
    std::vector<Channel*> channels;
};

std::mutex g_registryMu;
std::unordered_map<void*, std::unique_ptr<Library>> g_libraries;
std::unordered_map<void*, std::shared_ptr<Channel>> g_channels;

void silentLog(void*, int, const char*, va_list) {}

void initOnce() {
    static std::once_flag once;
    std::call_once(once, [] {
        av_log_set_callback(silentLog);
        av_log_set_level(AV_LOG_QUIET);
    });
}

std::shared_ptr<Channel> findChannel(void* h) {
    std::lock_guard<std::mutex> lk(g_registryMu);
    auto it = g_channels.find(h);
    return it == g_channels.end() ? nullptr : it->second;
}

Library* findLibrary(void* h) {
    std::lock_guard<std::mutex> lk(g_registryMu);
    auto it = g_libraries.find(h);
    return it == g_libraries.end() ? nullptr : it->second.get();
}

AVCodecID codecId(uint32_t code) {
    switch (code) {
        case fmcMJPEG:
            return AV_CODEC_ID_MJPEG;
        case fmcH264:
            return AV_CODEC_ID_H264;
        case fmcH265:
            return AV_CODEC_ID_HEVC;
        case fmcMPEG4:
            return AV_CODEC_ID_MPEG4;
        default:
            return AV_CODEC_ID_NONE;
    }
}

// A complete JPEG ends with FF D9; a transport may add a few bytes of padding after it.
bool jpegComplete(const uint8_t* p, uint32_t n) {
    if (n < 4 || p[0] != 0xFF || p[1] != 0xD8) return false;
    uint32_t from = n > 34 ? n - 34 : 2;
    for (uint32_t i = n - 2; i + 1 > from; --i) {
        if (p[i] == 0xFF && p[i + 1] == 0xD9) return true;
        if (i == from) break;
    }
    return false;
}

// The picture size in a JPEG's frame header (SOF0 to SOF15 but DHT, JPG and DAC); false
// when there is none before the scan.
bool jpegSize(const uint8_t* p, uint32_t n, int* w, int* h) {
    uint32_t i = 2;
    while (i + 4 <= n) {
        if (p[i] != 0xFF) return false;
        const uint8_t marker = p[i + 1];
        if (marker == 0xFF) {  // fill byte
            ++i;
            continue;
        }
        const uint32_t length = (uint32_t{p[i + 2]} << 8) | p[i + 3];
        if (length < 2) return false;
        if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 &&
            marker != 0xCC) {
            if (i + 9 > n || length < 7) return false;
            *h = (p[i + 5] << 8) | p[i + 6];
            *w = (p[i + 7] << 8) | p[i + 8];
            return true;
        }
        if (marker == 0xDA) return false;
        i += 2 + length;
    }
    return false;
}

bool sizeAllowed(int64_t w, int64_t h) { return w > 0 && h > 0 && w <= kMaxSide && h <= kMaxSide; }

bool dependsOnEarlierPictures(uint32_t code) {
    return code == fmcH264 || code == fmcH265 || code == fmcMPEG4;
}

// H.265 pictures: libavcodec's decoder neither conceals nor reports the part of a picture
// it never reached (a slice cut short by a lost packet ends early without an error), and
// that part keeps whatever the buffer held. So every picture buffer starts as zero
// samples in every plane, which is green, and a decoded picture that still holds a
// 16 x 16 block of zeros in all three planes was not decoded whole. Real pictures do not
// contain it: it lies outside the studio range and is a saturated colour in full range.
int clearedBuffer(AVCodecContext* ctx, AVFrame* f, int flags) {
    const int err = avcodec_default_get_buffer2(ctx, f, flags);
    if (err < 0) return err;
    const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(f->format));
    for (int p = 0; d && p < 4 && f->data[p]; ++p) {
        const int rows = p == 1 || p == 2 ? AV_CEIL_RSHIFT(f->height, d->log2_chroma_h) : f->height;
        if (f->linesize[p] > 0) std::memset(f->data[p], 0, static_cast<size_t>(f->linesize[p]) * rows);
    }
    return 0;
}

bool undecodedBlock(const AVFrame* f) {
    const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(f->format));
    if (!d || d->nb_components < 3 || (d->flags & AV_PIX_FMT_FLAG_RGB) ||
        !(d->flags & AV_PIX_FMT_FLAG_PLANAR))
        return false;
    const int bytes = d->comp[0].depth > 8 ? 2 : 1;
    const int sx = d->log2_chroma_w, sy = d->log2_chroma_h;
    auto zero = [&](int plane, int x, int y) {
        const uint8_t* s = f->data[plane] + static_cast<ptrdiff_t>(y) * f->linesize[plane] + x * bytes;
        return s[0] == 0 && s[bytes - 1] == 0;
    };
    // Samples 4 pixels inside each 8 x 8 quarter: no deblocking of a decoded neighbour
    // reaches them.
    for (int by = 0; by + 16 <= f->height; by += 16) {
        for (int bx = 0; bx + 16 <= f->width; bx += 16) {
            bool all = true;
            for (int j = 4; all && j < 16; j += 8)
                for (int i = 4; all && i < 16; i += 8) {
                    const int x = bx + i, y = by + j;
                    all = zero(0, x, y) && zero(1, x >> sx, y >> sy) && zero(2, x >> sx, y >> sy);
                }
            if (all) return true;
        }
    }
    return false;
}

bool openDecoder(Channel& ch, uint32_t code, const uint8_t* extra, uint32_t extraSize) {
    ch.closeDecoder();
    const AVCodec* codec = avcodec_find_decoder(codecId(code));
    if (!codec) return false;
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    if (!ctx) return false;
    if (extra && extraSize) {
        ctx->extradata =
            static_cast<uint8_t*>(av_mallocz(extraSize + AV_INPUT_BUFFER_PADDING_SIZE));
        if (!ctx->extradata) {
            avcodec_free_context(&ctx);
            return false;
        }
        std::memcpy(ctx->extradata, extra, extraSize);
        ctx->extradata_size = static_cast<int>(extraSize);
    }
    ctx->flags |= AV_CODEC_FLAG_LOW_DELAY;
    // The decoder refuses a larger picture before allocating it.
    ctx->max_pixels = kMaxPixels;
    ctx->err_recognition |= AV_EF_EXPLODE;
    // One thread: frame threads would hold pictures back by a frame per thread, and with
    // slice threads the H.264 decoder neither conceals nor reports a lost slice, which
    // would then be shown as an undecoded (green) region.
    ctx->thread_count = 1;
    if (code == fmcH265) ctx->get_buffer2 = clearedBuffer;
    if (avcodec_open2(ctx, codec, nullptr) < 0) {
        avcodec_free_context(&ctx);
        return false;
    }
    try {
        ch.decExtra.assign(extra, extra + extraSize);
    } catch (...) {
        avcodec_free_context(&ctx);
        return false;
    }
    ch.dec = ctx;
    ch.decCodec = code;
    return true;
}

bool fullRange(const AVFrame* f) {
    switch (f->format) {
        case AV_PIX_FMT_YUVJ420P:
        case AV_PIX_FMT_YUVJ422P:
        case AV_PIX_FMT_YUVJ444P:
        case AV_PIX_FMT_YUVJ440P:
        case AV_PIX_FMT_YUVJ411P:
            return true;
        default:
            return f->color_range == AVCOL_RANGE_JPEG;
    }
}

// Builds the scaler and the output buffer for this picture size and format, or keeps
// them when nothing changed.
bool prepareOutput(Channel& ch, const AVFrame* f) {
    const int w = f->width, h = f->height;
    const int range = fullRange(f) ? 1 : 0;
    const uint32_t fmt = ch.outFormat.load();
    if (!ch.sws || ch.swsW != w || ch.swsH != h || ch.swsSrcFmt != f->format ||
        ch.swsRange != range || ch.swsOut != fmt) {
        sws_freeContext(ch.sws);
        ch.sws = nullptr;
        const AVPixelFormat dst = fmt == dofYUY2 ? AV_PIX_FMT_YUYV422 : AV_PIX_FMT_BGR0;
        SwsContext* s = sws_getContext(w, h, static_cast<AVPixelFormat>(f->format), w, h, dst,
                                       SWS_BILINEAR, nullptr, nullptr, nullptr);
        if (!s) return false;
        // Keep the source's range and write full range: the viewer's YUY2 conversion uses
        // full-range (JPEG) coefficients.
        const int* coef = sws_getCoefficients(SWS_CS_ITU601);
        sws_setColorspaceDetails(s, coef, range, coef, 1, 0, 1 << 16, 1 << 16);
        ch.sws = s;
        ch.swsW = w;
        ch.swsH = h;
        ch.swsSrcFmt = f->format;
        ch.swsRange = range;
        ch.swsOut = fmt;
    }
    if (!ch.out || ch.outW != w || ch.outH != h || ch.outFmt != fmt) {
        const size_t bpp = fmt == dofYUY2 ? 2 : 4;
        // The scaler writes whole pixel pairs for YUY2: pad so an odd width cannot overrun.
        const size_t bytes = static_cast<size_t>(w) * static_cast<size_t>(h) * bpp + 64;
        uint8_t* buf = static_cast<uint8_t*>(av_malloc(bytes));
        if (!buf) return false;
        av_free(ch.out);
        ch.out = buf;
        ch.outBytes = bytes;
        ch.outW = w;
        ch.outH = h;
        ch.outFmt = fmt;
    }
    return true;
}

// Converts and delivers one decoded picture; false drops it.
bool deliver(Channel& ch, const AVFrame* f, const TFeedraMediaFrame* src) {
    if (f->width <= 0 || f->height <= 0 || f->width > kMaxSide || f->height > kMaxSide ||
        static_cast<int64_t>(f->width) * f->height > kMaxPixels)
        return false;
    if (f->decode_error_flags || (f->flags & AV_FRAME_FLAG_CORRUPT)) return false;
    if (!prepareOutput(ch, f)) return false;
    const int bpp = ch.outFmt == dofYUY2 ? 2 : 4;
    uint8_t* dst[4] = {ch.out, nullptr, nullptr, nullptr};
    int dstStride[4] = {f->width * bpp, 0, 0, 0};
    if (sws_scale(ch.sws, f->data, f->linesize, 0, f->height, dst, dstStride) != f->height)
        return false;

    ch.record = TDecodedFrame{};
    ch.record.dwWidth = static_cast<uint32_t>(f->width);
    ch.record.dwHeight = static_cast<uint32_t>(f->height);
    ch.record.dwFormat = ch.outFmt;
    ch.record.pbyPixels = ch.out;
    ch.record.dwPitch = static_cast<uint32_t>(dstStride[0]);
    ch.record.dwSequence = src->dwSequence;
    ch.record.llTimestampUs = src->llTimestampUs;
    if (ch.pfn) {
        ch.callbackThread = std::this_thread::get_id();
        ch.pfn(ch.context, dfkPicture, &ch.record);
        ch.callbackThread = std::thread::id();
    }
    return true;
}

int32_t decode(Channel& ch, const TFeedraMediaFrame* mf) {
    if (mf->dwSize < sizeof(TFeedraMediaFrame) || !mf->pbyData || mf->dwDataSize == 0 ||
        mf->dwDataSize > kMaxFrameBytes || mf->dwExtraDataSize > kMaxExtraBytes ||
        (mf->dwExtraDataSize && !mf->pbyExtraData))
        return -1;
    if (codecId(mf->dwCodec) == AV_CODEC_ID_NONE) return -1;
    if ((mf->dwWidth || mf->dwHeight) &&
        !sizeAllowed(mf->dwWidth ? mf->dwWidth : 1, mf->dwHeight ? mf->dwHeight : 1))
        return -1;
    if (mf->dwCodec == fmcMJPEG) {
        int w = 0, h = 0;
        if (!jpegComplete(mf->pbyData, mf->dwDataSize) ||
            !jpegSize(mf->pbyData, mf->dwDataSize, &w, &h) || !sizeAllowed(w, h))
            return -1;
    }

    const uint8_t* extra = mf->dwExtraDataSize ? mf->pbyExtraData : nullptr;
    const bool extraChanged =
        mf->dwExtraDataSize != ch.decExtra.size() ||
        (mf->dwExtraDataSize && std::memcmp(extra, ch.decExtra.data(), mf->dwExtraDataSize) != 0);
    if (!ch.dec || ch.decCodec != mf->dwCodec || extraChanged) {
        if (!openDecoder(ch, mf->dwCodec, extra, mf->dwExtraDataSize)) return -1;
    }
    if (!ch.pkt) ch.pkt = av_packet_alloc();
    if (!ch.frame) ch.frame = av_frame_alloc();
    if (!ch.pkt || !ch.frame) return -1;

    if (av_new_packet(ch.pkt, static_cast<int>(mf->dwDataSize)) < 0) return -1;
    std::memcpy(ch.pkt->data, mf->pbyData, mf->dwDataSize);
    if (mf->dwFlags & fmfKeyFrame) ch.pkt->flags |= AV_PKT_FLAG_KEY;
    int err = avcodec_send_packet(ch.dec, ch.pkt);
    av_packet_unref(ch.pkt);
    const bool dependent = dependsOnEarlierPictures(ch.decCodec);
    if (err < 0 && err != AVERROR(EAGAIN)) {
        // A decoder left in an error state is rebuilt on the next frame.
        if (err != AVERROR_INVALIDDATA)
            ch.closeDecoder();
        else if (dependent)
            ch.awaitKey = true;
        return -1;
    }
    int32_t result = err < 0 ? -1 : 0;
    for (;;) {
        err = avcodec_receive_frame(ch.dec, ch.frame);
        if (err < 0) {
            if (err != AVERROR(EAGAIN) && err != AVERROR_EOF && dependent) ch.awaitKey = true;
            break;
        }
        const AVFrame* f = ch.frame;
        const bool broken = f->decode_error_flags || (f->flags & AV_FRAME_FLAG_CORRUPT) ||
                            (ch.decCodec == fmcH265 && undecodedBlock(f));
        const bool key = f->key_frame || f->pict_type == AV_PICTURE_TYPE_I;
        if (dependent && broken) ch.awaitKey = true;
        if (ch.awaitKey && key && !broken) ch.awaitKey = false;
        if (ch.awaitKey || !deliver(ch, f, mf)) result = -1;
        av_frame_unref(ch.frame);
        if (ch.dead) break;
    }
    return result;
}

}  // namespace

extern "C" {

DECORRA_API int32_t DECORRA_CALL Decorra_InitialEx(DECORRA_HANDLE* phDecorra, uintptr_t, uintptr_t,
                                                   uintptr_t, uintptr_t, uintptr_t, uint32_t,
                                                   uint32_t dwMode, uint32_t) {
    if (!phDecorra || dwMode != DECODER_CHANNEL_ONLY) return -1;
    try {
        initOnce();
        auto lib = std::make_unique<Library>();
        Library* raw = lib.get();
        std::lock_guard<std::mutex> lk(g_registryMu);
        g_libraries.emplace(raw, std::move(lib));
        *phDecorra = raw;
        return 0;
    } catch (...) {
        return -1;
    }
}

DECORRA_API int32_t DECORRA_CALL Decorra_CreateDecoderChannel(
    DECORRA_HANDLE hDecorra, DECORRA_HANDLE* phChannel, const TDecorraCallbackOptions* pCallback) {
    Library* lib = findLibrary(hDecorra);
    if (!lib || !phChannel || !pCallback) return -1;
    if (pCallback->dwOutputFormat != dofRGB32 && pCallback->dwOutputFormat != dofYUY2) return -1;
    try {
        auto ch = std::make_shared<Channel>();
        ch->owner = lib;
        ch->pfn = pCallback->pfnDecodedFrame;
        ch->context = pCallback->pvContext;
        ch->outFormat = pCallback->dwOutputFormat;
        std::lock_guard<std::mutex> lk(lib->mu);
        lib->channels.push_back(ch.get());
        try {
            std::lock_guard<std::mutex> rk(g_registryMu);
            g_channels.emplace(ch.get(), ch);
        } catch (...) {
            lib->channels.pop_back();
            throw;
        }
        *phChannel = ch.get();
        return 0;
    } catch (...) {
        return -1;
    }
}

DECORRA_API int32_t DECORRA_CALL Decorra_SetChannelOption(DECORRA_HANDLE hChannel,
                                                          uint32_t dwOption, uintptr_t dwValue,
                                                          uintptr_t) {
    std::shared_ptr<Channel> ch = findChannel(hChannel);
    if (!ch) return -1;
    if (dwOption != DECORRA_OPT_OUTPUT_FORMAT || (dwValue != dofRGB32 && dwValue != dofYUY2))
        return -1;
    if (ch->dead.load()) return -1;
    ch->outFormat.store(static_cast<uint32_t>(dwValue));
    return 0;
}

DECORRA_API int32_t DECORRA_CALL Decorra_InputToBeDecodedMediaFrame(DECORRA_HANDLE hChannel,
                                                                    void* pvMediaFrame) {
    std::shared_ptr<Channel> ch = findChannel(hChannel);
    if (!ch || !pvMediaFrame) return -1;
    try {
        std::lock_guard<std::recursive_mutex> lk(ch->mu);
        if (ch->dead) return -1;
        if (ch->callbackThread == std::this_thread::get_id()) return -1;  // no re-entry
        return decode(*ch, static_cast<const TFeedraMediaFrame*>(pvMediaFrame));
    } catch (...) {
        return -1;
    }
}

DECORRA_API int32_t DECORRA_CALL Decorra_DeleteDecoderChannel(DECORRA_HANDLE hDecorra,
                                                              DECORRA_HANDLE* phChannel) {
    Library* lib = findLibrary(hDecorra);
    if (!lib || !phChannel) return -1;
    std::shared_ptr<Channel> ch = findChannel(*phChannel);
    if (!ch || ch->owner != lib) return -1;
    {
        // Waits for a decode in progress on another thread; refused from the callback.
        std::lock_guard<std::recursive_mutex> lk(ch->mu);
        if (ch->callbackThread == std::this_thread::get_id()) return -1;
        ch->dead = true;
    }
    {
        std::lock_guard<std::mutex> lk(lib->mu);
        std::erase(lib->channels, ch.get());
    }
    {
        std::lock_guard<std::mutex> rk(g_registryMu);
        g_channels.erase(ch.get());
    }
    *phChannel = nullptr;
    return 0;  // memory goes when the last decode holding it returns
}

DECORRA_API int32_t DECORRA_CALL Decorra_Release(DECORRA_HANDLE* phDecorra) {
    if (!phDecorra) return -1;
    Library* lib = findLibrary(*phDecorra);
    if (!lib) return -1;
    std::vector<Channel*> left;
    {
        std::lock_guard<std::mutex> lk(lib->mu);
        left = lib->channels;
    }
    for (Channel* c : left) {
        DECORRA_HANDLE h = c;
        if (Decorra_DeleteDecoderChannel(lib, &h) != 0) return -1;
    }
    {
        std::lock_guard<std::mutex> rk(g_registryMu);
        g_libraries.erase(lib);
    }
    *phDecorra = nullptr;
    return 0;
}

}  // extern "C"
