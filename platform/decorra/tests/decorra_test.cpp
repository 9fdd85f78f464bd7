/*
 * Tests of the decoding library. Media frames are made in the test with libavcodec's
 * encoders from a known two-colour picture, so every codec and both output formats are
 * checked for size, byte order and colour; then broken input, option and handle errors,
 * the stable output address, and that no callback outlives the channel.
 */
#include <dlfcn.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "Decorra.h"
#include "Feedra.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

// The H.265 encoder that makes test input keeps a few blocks to the end of the process;
// that is libx265's, not the decoder's, so the leak checker is told to pass over it.
extern "C" __attribute__((visibility("default"), used)) const char* __lsan_default_suppressions() {
    // LeakSanitizer reads this hook when the process starts; each line of the returned text is one
    // pattern, and this one passes over any leak whose stack goes through the x265 shared library.
    return "leak:libx265.so\n";
}

namespace {

// The fields are plain ints because toYuv subtracts them and the differences can be negative, such
// as 20 - 86 for the blue part of kLeft.
struct Rgb {
    int r, g, b;
};
constexpr Rgb kLeft{240, 20, 20};  // saturated: limited-range output would miss by > 10
// Every channel differs a lot from kLeft. If red and blue were swapped, byte 0 would read 240
// instead of 20, which is far beyond any tolerance.
constexpr Rgb kRight{20, 40, 240};

// packets holds one buffer per packet that the encoder gives out. extra holds the encoder's set-up
// bytes, which are passed along with every frame. ok is true only if at least one packet came out.
struct Encoded {
    std::vector<std::vector<uint8_t>> packets;
    std::vector<uint8_t> extra;
    bool ok = false;
};

// Encodes `count` frames of a w x h picture whose left half is kLeft and right half kRight.
// `slices` > 0 asks the encoder for that many slices per picture.
Encoded encode(uint32_t code, int w, int h, int count, int slices = 0) {
    Encoded out;
    // Any code other than the three named ones falls back to MPEG-4, so fmcMPEG4 and any unknown
    // code both end up here.
    AVCodecID id = code == fmcMJPEG  ? AV_CODEC_ID_MJPEG
                   : code == fmcH264 ? AV_CODEC_ID_H264
                   : code == fmcH265 ? AV_CODEC_ID_HEVC
                                     : AV_CODEC_ID_MPEG4;
    const AVCodec* codec = avcodec_find_encoder(id);
    if (!codec) return out;
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    ctx->width = w;
    ctx->height = h;
    ctx->time_base = AVRational{1, 25};
    ctx->framerate = AVRational{25, 1};
    // MJPEG is fed the full-range J variant of 4:2:0, while the other codecs get the limited-range
    // one.
    ctx->pix_fmt = code == fmcMJPEG ? AV_PIX_FMT_YUVJ420P : AV_PIX_FMT_YUV420P;
    // A key frame every ten pictures puts key frames at 0, 10 and 20, which the lost-slice test
    // counts on. With no B frames, packets come out in input order, one per picture, so picture
    // counts match packet counts.
    ctx->gop_size = 10;
    ctx->max_b_frames = 0;
    ctx->bit_rate = 2000000;
    if (slices > 0) ctx->slices = slices;
    if (code == fmcMJPEG) {
        // MJPEG gets a fixed quantizer of 2 (lambda = FF_QP2LAMBDA * 2). This keeps the colours
        // close enough for the tolerances below.
        ctx->flags |= AV_CODEC_FLAG_QSCALE;
        ctx->global_quality = FF_QP2LAMBDA * 2;
    }
    // The return values are not checked, so an encoder that lacks one of these private options
    // simply goes on without it.
    av_opt_set(ctx->priv_data, "preset", "ultrafast", 0);
    av_opt_set(ctx->priv_data, "tune", "zerolatency", 0);
    av_opt_set(ctx->priv_data, "x265-params", "log-level=none", 0);
    if (avcodec_open2(ctx, codec, nullptr) < 0) {
        avcodec_free_context(&ctx);
        return out;
    }
    // Set-up bytes are copied only when the opened encoder made some. Otherwise extra stays empty
    // and mediaFrame passes a null pointer with size zero.
    if (ctx->extradata_size > 0)
        out.extra.assign(ctx->extradata, ctx->extradata + ctx->extradata_size);

    // Packed RGB24 uses 3 bytes per pixel. For w = 96 the split falls at x = 48: pixels 0..47 are
    // kLeft and 48..95 are kRight.
    std::vector<uint8_t> rgb(static_cast<size_t>(w) * h * 3);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const Rgb& c = x < w / 2 ? kLeft : kRight;
            uint8_t* p = &rgb[(static_cast<size_t>(y) * w + x) * 3];
            p[0] = c.r, p[1] = c.g, p[2] = c.b;
        }
    // The RGB picture is converted once into the encoder's pixel format. The same frame is then
    // sent count times, with only the bar changed.
    SwsContext* sws = sws_getContext(w, h, AV_PIX_FMT_RGB24, w, h, ctx->pix_fmt, SWS_BILINEAR,
                                     nullptr, nullptr, nullptr);
    AVFrame* frame = av_frame_alloc();
    frame->format = ctx->pix_fmt;
    frame->width = w;
    frame->height = h;
    // Alignment 0 lets libavutil choose the row padding, so rows are reached through linesize and
    // not through w.
    av_frame_get_buffer(frame, 0);
    const uint8_t* src[1] = {rgb.data()};
    int srcStride[1] = {w * 3};
    sws_scale(sws, src, srcStride, 0, h, frame->data, frame->linesize);
    AVPacket* pkt = av_packet_alloc();
    // Pulls every packet that is ready. It runs after each frame and once more after the flush, so
    // delayed packets are not lost.
    auto drain = [&] {
        while (avcodec_receive_packet(ctx, pkt) == 0) {
            out.packets.emplace_back(pkt->data, pkt->data + pkt->size);
            av_packet_unref(pkt);
        }
    };
    for (int i = 0; i < count; ++i) {
        frame->pts = i;
        // The encoder may still hold a reference to the frame's buffers. Making the frame writable
        // first keeps the bar written for frame i out of a packet that is still pending.
        av_frame_make_writable(frame);
        // A moving bar, so inter pictures carry changes that depend on the picture before.
        for (int y = 0; y < h && count > 1; ++y)
            frame->data[0][y * frame->linesize[0] + (i * 4) % w] = 255;
        avcodec_send_frame(ctx, frame);
        drain();
    }
    // A null frame flushes the encoder, so the drain that follows collects whatever it held back.
    avcodec_send_frame(ctx, nullptr);
    drain();
    // An encoder that opens but gives no packets counts as a failure, the same as a missing
    // encoder.
    out.ok = !out.packets.empty();
    av_packet_free(&pkt);
    av_frame_free(&frame);
    sws_freeContext(sws);
    avcodec_free_context(&ctx);
    return out;
}

// The record points into data and extra without copying them, so both vectors must outlive every
// use of the returned frame.
TFeedraMediaFrame mediaFrame(uint32_t code, const std::vector<uint8_t>& data,
                             const std::vector<uint8_t>& extra = {}) {
    TFeedraMediaFrame f{};
    // The library checks this size field; a smaller value, such as the 8 used in the broken-input
    // test, makes the input call refuse the frame.
    f.dwSize = sizeof f;
    f.dwCodec = code;
    f.pbyData = data.data();
    f.dwDataSize = static_cast<uint32_t>(data.size());
    // Empty set-up bytes become a null pointer with size 0. A non-zero size with a null pointer is
    // refused, as the broken-input test shows.
    f.pbyExtraData = extra.empty() ? nullptr : extra.data();
    f.dwExtraDataSize = static_cast<uint32_t>(extra.size());
    f.llTimestampUs = INT64_MIN;
    return f;
}

// What the callback saw.
struct Pictures {
    // The two counters are atomic so that tests can read them with load(). The plain fields below
    // are read only after the input call has returned.
    std::atomic<int> count{0};
    std::atomic<int> otherKinds{0};
    uint32_t width = 0, height = 0, format = 0, pitch = 0;
    std::vector<const uint8_t*> addresses;
    std::vector<uint8_t> last;  // copy of the last picture's bytes

    // Only kinds whose low byte is dfkPicture are recorded; any other kind is counted and ignored.
    // The picture's pitch * height bytes are copied, so the last picture can still be checked
    // after the library reuses its one output address.
    static int32_t DECORRA_CALL onFrame(void* ctx, uint32_t kind, TDecodedFrame* f) {
        auto* p = static_cast<Pictures*>(ctx);
        if ((kind & 0xFF) != dfkPicture) {
            ++p->otherKinds;
            return 0;
        }
        p->width = f->dwWidth;
        p->height = f->dwHeight;
        p->format = f->dwFormat;
        p->pitch = f->dwPitch;
        // Every delivered address is kept so tests can check that the output stays at one address.
        p->addresses.push_back(f->pbyPixels);
        p->last.assign(f->pbyPixels, f->pbyPixels + static_cast<size_t>(f->dwPitch) * f->dwHeight);
        ++p->count;
        return 0;
    }
};

// Owns a library handle and one decoder channel that sends pictures to a Pictures sink. The
// destructor deletes the channel only if ch is still set, then releases the library.
class Channel {
public:
    explicit Channel(Pictures* sink, uint32_t format = dofRGB32) {
        EXPECT_EQ(0, Decorra_InitialEx(&lib, 0, 0, 0, 0, 0, 0x36000404, DECODER_CHANNEL_ONLY, 0));
        TDecorraCallbackOptions cb{Pictures::onFrame, sink, format};
        EXPECT_EQ(0, Decorra_CreateDecoderChannel(lib, &ch, &cb));
    }
    ~Channel() {
        if (ch) {
            EXPECT_EQ(0, Decorra_DeleteDecoderChannel(lib, &ch));
        }
        EXPECT_EQ(0, Decorra_Release(&lib));
    }
    // The record is taken by value and its address is passed, so callers can hand in temporaries
    // from mediaFrame.
    int32_t input(TFeedraMediaFrame f) { return Decorra_InputToBeDecodedMediaFrame(ch, &f); }
    DECORRA_HANDLE lib = nullptr;
    DECORRA_HANDLE ch = nullptr;
};

// Limits a value to 0..255, the range of one output byte.
int clip(int v) { return v < 0 ? 0 : v > 255 ? 255 : v; }

// Full-range BT.601, the arithmetic the viewer uses to show YUY2.
void toYuv(const Rgb& c, int* y, int* u, int* v) {
    *y = clip(static_cast<int>(0.299 * c.r + 0.587 * c.g + 0.114 * c.b + 0.5));
    *u = clip(static_cast<int>(128 + 0.564 * (c.b - *y) + 0.5));
    *v = clip(static_cast<int>(128 + 0.713 * (c.r - *y) + 0.5));
}

// tolerance is the largest allowed per-byte difference from the expected colour. Each codec's
// RGB32 case gets a larger one than its YUY2 case.
struct CodecCase {
    const char* name;
    uint32_t code;
    uint32_t format;
    int tolerance;
};

class DecorraCodec : public ::testing::TestWithParam<CodecCase> {};

TEST_P(DecorraCodec, DecodesToTheChosenFormatAtOneAddress) {
    const CodecCase& c = GetParam();
    // Both halves are 48 pixels wide, and both sample columns (24 and 72) are even.
    constexpr int W = 96, H = 64;
    Encoded e = encode(c.code, W, H, 6);
    // The case is skipped, not failed, when this libavcodec build cannot make input for the codec.
    if (!e.ok) GTEST_SKIP() << "libavcodec has no encoder for " << c.name << " to make test input";
    Pictures pics;
    // The channel starts as RGB32 and is switched by option to the case's format before any frame,
    // so the option path is exercised as well.
    Channel chan(&pics, dofRGB32);
    ASSERT_EQ(0, Decorra_SetChannelOption(chan.ch, DECORRA_OPT_OUTPUT_FORMAT, c.format, 0));
    for (const auto& p : e.packets) EXPECT_EQ(0, chan.input(mediaFrame(c.code, p, e.extra)));
    // Each input call must give out its picture before it returns. A decoder that held back even
    // one frame would fail here.
    ASSERT_EQ(static_cast<int>(e.packets.size()), pics.count.load())
        << "one picture per frame, none held back";
    EXPECT_EQ(0, pics.otherKinds.load());
    EXPECT_EQ(static_cast<uint32_t>(W), pics.width);
    EXPECT_EQ(static_cast<uint32_t>(H), pics.height);
    EXPECT_EQ(c.format, pics.format);
    // YUY2 stores two pixels in 4 bytes, so 2 bytes per pixel. At W = 96 the pitch is 384 for
    // RGB32 and 192 for YUY2.
    const uint32_t bpp = c.format == dofRGB32 ? 4 : 2;
    EXPECT_EQ(W * bpp, pics.pitch) << "rows of exactly width pixels";
    // Every picture of the run must come from the same output address as the first.
    for (const uint8_t* a : pics.addresses) EXPECT_EQ(pics.addresses.front(), a);

    // Sample well inside each half (pixel pairs for YUY2 start at even x).
    for (auto [x, want] :
         {std::pair<int, Rgb>{W / 4, kLeft}, std::pair<int, Rgb>{3 * W / 4, kRight}}) {
        // Row H / 2 = 32. For RGB32 at x = 24 the offset is 32 * 384 + 96; for YUY2 it is 32 * 192
        // + 48, the start of a pixel pair.
        const uint8_t* px = pics.last.data() + static_cast<size_t>(H / 2) * pics.pitch + x * bpp;
        if (c.format == dofRGB32) {
            // RGB32 is laid out as blue, green, red, then a fourth byte, which is not checked.
            EXPECT_NEAR(want.b, px[0], c.tolerance) << "byte 0 is blue";
            EXPECT_NEAR(want.g, px[1], c.tolerance);
            EXPECT_NEAR(want.r, px[2], c.tolerance) << "byte 2 is red";
        } else {
            int y, u, v;
            // For kLeft (240, 20, 20) this gives y = 86 (85.78 rounded), u = 91 (128 - 37.2) and v
            // = 238 (128 + 109.8).
            toYuv(want, &y, &u, &v);
            // A pair is Y0 U Y1 V. Both pixels of a sampled pair have the same colour, so both Y
            // bytes are compared with the same y.
            EXPECT_NEAR(y, px[0], c.tolerance) << "Y0";
            EXPECT_NEAR(u, px[1], c.tolerance) << "U (full range)";
            EXPECT_NEAR(y, px[2], c.tolerance) << "Y1";
            EXPECT_NEAR(v, px[3], c.tolerance) << "V (full range)";
        }
    }
}

// There are seven cases; H.265 is checked only as RGB32. Each case's name becomes the test name's
// suffix, so names may use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Codecs, DecorraCodec,
                         ::testing::Values(CodecCase{"MJPEG_RGB32", fmcMJPEG, dofRGB32, 12},
                                           CodecCase{"MJPEG_YUY2", fmcMJPEG, dofYUY2, 8},
                                           CodecCase{"H264_RGB32", fmcH264, dofRGB32, 16},
                                           CodecCase{"H264_YUY2", fmcH264, dofYUY2, 12},
                                           CodecCase{"H265_RGB32", fmcH265, dofRGB32, 16},
                                           CodecCase{"MPEG4_RGB32", fmcMPEG4, dofRGB32, 16},
                                           CodecCase{"MPEG4_YUY2", fmcMPEG4, dofYUY2, 12}),
                         [](const ::testing::TestParamInfo<CodecCase>& info) {
                             return std::string(info.param.name);
                         });

TEST(DecorraOutput, NewSizeOrFormatGivesANewPictureAndTheOldStaysUntouched) {
    // One frame at each of two sizes. MJPEG frames carry no set-up bytes, so none are passed
    // below.
    Encoded big = encode(fmcMJPEG, 96, 64, 1), small = encode(fmcMJPEG, 32, 16, 1);
    ASSERT_TRUE(big.ok && small.ok);
    Pictures pics;
    Channel chan(&pics);
    ASSERT_EQ(0, chan.input(mediaFrame(fmcMJPEG, big.packets[0])));
    EXPECT_EQ(96u, pics.width);
    // The size changes from 96 x 64 to 32 x 16 inside one channel. Width, height and pitch must
    // all follow the new frame.
    ASSERT_EQ(0, chan.input(mediaFrame(fmcMJPEG, small.packets[0])));
    EXPECT_EQ(32u, pics.width);
    EXPECT_EQ(16u, pics.height);
    EXPECT_EQ(32u * 4, pics.pitch);
    // Switching the format between two frames takes effect on the next picture.
    ASSERT_EQ(0, Decorra_SetChannelOption(chan.ch, DECORRA_OPT_OUTPUT_FORMAT, dofYUY2, 0));
    ASSERT_EQ(0, chan.input(mediaFrame(fmcMJPEG, small.packets[0])));
    EXPECT_EQ(static_cast<uint32_t>(dofYUY2), pics.format);
    EXPECT_EQ(32u * 2, pics.pitch);
    ASSERT_EQ(0, chan.input(mediaFrame(fmcMJPEG, small.packets[0])));
    // Only the two YUY2 pictures of the same size and format are compared. Across a change of size
    // or format the address is not checked.
    EXPECT_EQ(pics.addresses[2], pics.addresses[3]);
}

TEST(DecorraOutput, OddWidthYuy2StaysInsideItsBuffer) {
    // The scaler writes YUY2 in pixel pairs; an odd width must not write past the picture
    // (AddressSanitizer watches the copy the callback makes and the library's writes).
    Encoded e = encode(fmcMPEG4, 33, 18, 2);
    ASSERT_TRUE(e.ok);
    Pictures pics;
    Channel chan(&pics, dofYUY2);
    // Return values are ignored, because only the buffer bounds and the reported geometry matter
    // here.
    for (const auto& p : e.packets) chan.input(mediaFrame(fmcMPEG4, p, e.extra));
    ASSERT_GT(pics.count.load(), 0);
    EXPECT_EQ(33u, pics.width);
    // The pitch is 33 * 2 = 66 bytes, not rounded up to a whole pixel pair.
    EXPECT_EQ(33u * 2, pics.pitch);
}

TEST(DecorraInput, BrokenFramesAreDroppedAndTheChannelGoesOn) {
    Encoded e = encode(fmcMJPEG, 64, 48, 1);
    ASSERT_TRUE(e.ok);
    const std::vector<uint8_t>& good = e.packets[0];
    // Keeps the first half of a valid frame.
    std::vector<uint8_t> truncated(good.begin(), good.begin() + good.size() / 2);
    std::vector<uint8_t> junk(good.size(), 0x5A);
    // Filler bytes framed by the JPEG start-of-image and end-of-image markers, so the frame looks
    // whole at its ends.
    junk[0] = 0xFF, junk[1] = 0xD8, junk[junk.size() - 2] = 0xFF, junk[junk.size() - 1] = 0xD9;
    // Keeps the first 200 bytes of the real frame and closes them with an end-of-image marker.
    std::vector<uint8_t> headersOnly(good.begin(), good.begin() + 200);
    headersOnly.push_back(0xFF);
    headersOnly.push_back(0xD9);
    std::vector<uint8_t> oneByte{0xFF};

    Pictures pics;
    Channel chan(&pics);
    struct {
        const char* name;
        TFeedraMediaFrame frame;
    } bad[] = {
        {"truncated", mediaFrame(fmcMJPEG, truncated)},
        {"junk between markers", mediaFrame(fmcMJPEG, junk)},
        {"headers only", mediaFrame(fmcMJPEG, headersOnly)},
        {"one byte", mediaFrame(fmcMJPEG, oneByte)},
        {"unknown codec", mediaFrame(99, good)},
        {"junk as H.264", mediaFrame(fmcH264, junk)},
        {"junk as MPEG-4", mediaFrame(fmcMPEG4, junk)},
    };
    for (auto& b : bad) {
        SCOPED_TRACE(b.name);
        // Any non-zero result counts as a refusal here, while the malformed records below must
        // give exactly -1.
        EXPECT_NE(0, chan.input(b.frame));
        EXPECT_EQ(0, pics.count.load()) << "nothing delivered";
        // The decoder is not left broken: a good frame right after decodes.
        ASSERT_EQ(0, chan.input(mediaFrame(fmcMJPEG, good)));
        EXPECT_EQ(1, pics.count.load());
        // The counter is cleared so the next case again starts from zero pictures.
        pics.count = 0;
    }

    // Records that lie about themselves.
    TFeedraMediaFrame f = mediaFrame(fmcMJPEG, good);
    // The declared record size is smaller than the record itself.
    f.dwSize = 8;
    EXPECT_EQ(-1, chan.input(f));
    f = mediaFrame(fmcMJPEG, good);
    f.pbyData = nullptr;
    EXPECT_EQ(-1, chan.input(f));
    f = mediaFrame(fmcMJPEG, good);
    f.dwDataSize = 0;
    EXPECT_EQ(-1, chan.input(f));
    f = mediaFrame(fmcMJPEG, good);
    // Refused before any read, so AddressSanitizer sees no read past the real buffer.
    f.dwDataSize = 0xFFFFFFF0u;  // a size far past the buffer is refused before any read
    EXPECT_EQ(-1, chan.input(f));
    f = mediaFrame(fmcMJPEG, good);
    f.dwExtraDataSize = 16;  // set-up size without set-up bytes
    EXPECT_EQ(-1, chan.input(f));
    EXPECT_EQ(-1, Decorra_InputToBeDecodedMediaFrame(chan.ch, nullptr));
    // None of the malformed records produced a picture.
    EXPECT_EQ(0, pics.count.load());
}

// Offsets of the H.264 slice NAL units (types 1 and 5) in an Annex B packet, each with the
// offset where it ends.
std::vector<std::pair<size_t, size_t>> sliceUnits(const std::vector<uint8_t>& p) {
    // Each match of 00 00 01 is a start code. When a zero comes just before it, the unit starts
    // one byte earlier, at a four-byte code. The bound i + 3 < size makes sure the unit's header
    // byte exists.
    std::vector<size_t> starts;  // first byte of each unit's start code
    for (size_t i = 0; i + 3 < p.size(); ++i)
        if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1)
            starts.push_back(i > 0 && p[i - 1] == 0 ? i - 1 : i);
    std::vector<std::pair<size_t, size_t>> out;
    for (size_t k = 0; k < starts.size(); ++k) {
        // For 00 00 00 01 65 at offset 10, the match is at 11 and the start is 10. Bytes 10 and 12
        // are both zero, so the header is at 14 and its type is 0x65 & 0x1F = 5. A three-byte code
        // at 10 puts the header at 13.
        const size_t head =
            p[starts[k]] == 0 && p[starts[k] + 2] == 0 ? starts[k] + 4 : starts[k] + 3;
        const int type = p[head] & 0x1F;
        // A unit ends where the next start code begins, or at the end of the packet for the last
        // one.
        if (type == 1 || type == 5)
            out.emplace_back(starts[k], k + 1 < starts.size() ? starts[k + 1] : p.size());
    }
    return out;
}

TEST(DecorraInput, LostSliceSpoilsPicturesOnlyUpToTheNextKeyFrame) {
    // Two slices a picture, a key frame every ten: the first slice of picture 3 is lost, as
    // a lost packet would lose it. Pictures 3 to 9 depend on the damaged one and never come
    // out; from the key frame at 10 every picture does.
    Encoded e = encode(fmcH264, 128, 96, 25, 2);
    ASSERT_TRUE(e.ok);
    // The test needs one packet per picture, so that packet index and picture number agree.
    ASSERT_EQ(25u, e.packets.size());
    std::vector<uint8_t> damaged = e.packets[3];
    const auto slices = sliceUnits(damaged);
    ASSERT_EQ(2u, slices.size()) << "the encoder made two slices";
    // Only the first slice's bytes are cut out. The second slice stays, so the packet still parses
    // as a picture.
    damaged.erase(damaged.begin() + static_cast<long>(slices[0].first),
                  damaged.begin() + static_cast<long>(slices[0].second));

    // Each delivered picture must carry the dwSequence of the frame it came from. That is how the
    // test tells which pictures came out.
    struct Seen {
        std::vector<uint32_t> sequences;
        static int32_t DECORRA_CALL onFrame(void* ctx, uint32_t, TDecodedFrame* f) {
            static_cast<Seen*>(ctx)->sequences.push_back(f->dwSequence);
            return 0;
        }
    } seen;
    DECORRA_HANDLE lib = nullptr, ch = nullptr;
    ASSERT_EQ(0, Decorra_InitialEx(&lib, 0, 0, 0, 0, 0, 0x36000404, DECODER_CHANNEL_ONLY, 0));
    TDecorraCallbackOptions cb{Seen::onFrame, &seen, dofRGB32};
    ASSERT_EQ(0, Decorra_CreateDecoderChannel(lib, &ch, &cb));
    for (uint32_t i = 0; i < e.packets.size(); ++i) {
        TFeedraMediaFrame f = mediaFrame(fmcH264, i == 3 ? damaged : e.packets[i], e.extra);
        f.dwSequence = i;
        // The result is ignored, since frames that depend on the damaged picture may be refused.
        Decorra_InputToBeDecodedMediaFrame(ch, &f);
    }
    // Pictures 0..2 come before the damage and 10..24 follow the key frame: 18 in all.
    std::vector<uint32_t> expected = {0, 1, 2};
    for (uint32_t i = 10; i < 25; ++i) expected.push_back(i);
    EXPECT_EQ(expected, seen.sequences);
    // The channel is not deleted first; Release takes care of channels that are left.
    EXPECT_EQ(0, Decorra_Release(&lib));
}

TEST(DecorraInput, PicturesLargerThanTheLimitAreRefusedBeforeDecoding) {
    Encoded widest = encode(fmcMJPEG, DECORRA_MAX_SIDE, 16, 1);
    Encoded tooWide = encode(fmcMJPEG, DECORRA_MAX_SIDE + 16, 16, 1);
    Encoded small = encode(fmcMJPEG, 64, 48, 1);
    ASSERT_TRUE(widest.ok && tooWide.ok && small.ok);
    // A few hundred bytes whose frame header claims 16000 x 16000: decoding it would take
    // a gigabyte before the data ran out.
    std::vector<uint8_t> bomb = small.packets[0];
    // This walks the JPEG marker segments after the 2-byte start marker. Each segment is a 2-byte
    // marker plus a big-endian length that includes the length bytes, so the next one starts at i
    // + 2 + length. The bound i + 8 keeps the size bytes inside the buffer.
    for (size_t i = 2; i + 8 < bomb.size(); i += 2 + ((bomb[i + 2] << 8) | bomb[i + 3])) {
        if (bomb[i] == 0xFF && (bomb[i + 1] == 0xC0 || bomb[i + 1] == 0xC2)) {
            // In a frame header, height is at i + 5 and width at i + 7, both big-endian. 16000
            // becomes 62 and 128, since 62 * 256 + 128 = 16000.
            bomb[i + 5] = 16000 >> 8, bomb[i + 6] = 16000 & 0xFF;
            bomb[i + 7] = 16000 >> 8, bomb[i + 8] = 16000 & 0xFF;
            bomb[i + 1] = 0xC2;  // progressive: the decoder would keep every coefficient
            break;
        }
    }
    // Checks that a frame header was found and changed; otherwise the bomb case would only test a
    // normal picture.
    ASSERT_NE(bomb, small.packets[0]);
    // The data is an ordinary small picture. Only the record's own width and height claim 16000 x
    // 16000.
    TFeedraMediaFrame announced = mediaFrame(fmcMJPEG, small.packets[0]);
    announced.dwWidth = 16000;
    announced.dwHeight = 16000;
    // One byte over the compressed-frame limit: zeros framed by start and end markers.
    std::vector<uint8_t> oversized(DECORRA_MAX_FRAME_BYTES + 1, 0);
    oversized[0] = 0xFF, oversized[1] = 0xD8;
    oversized[oversized.size() - 2] = 0xFF, oversized[oversized.size() - 1] = 0xD9;
    struct {
        const char* name;
        TFeedraMediaFrame frame;
        int result, pictures;
    } cases[] = {
        {"the limit itself", mediaFrame(fmcMJPEG, widest.packets[0]), 0, 1},
        {"wider than the limit", mediaFrame(fmcMJPEG, tooWide.packets[0]), -1, 0},
        {"header claims 16000 x 16000", mediaFrame(fmcMJPEG, bomb), -1, 0},
        {"stream announces 16000 x 16000", announced, -1, 0},
        {"compressed frame over the limit", mediaFrame(fmcMJPEG, oversized), -1, 0},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        Pictures pics;
        // A fresh channel for each case, so an earlier refusal or picture cannot affect the next
        // one.
        Channel chan(&pics);
        EXPECT_EQ(c.result, chan.input(c.frame));
        EXPECT_EQ(c.pictures, pics.count.load());
    }
}

TEST(DecorraLibrary, ExportsEveryOperationByName) {
    const char* dir = std::getenv("VCA_BINARY_DIR");
    // The library is looked for under the directory given in the environment, or under the current
    // directory if that is not set.
    const std::string path = std::string(dir ? dir : ".") + "/lib/libDecorra.so";
    // RTLD_NOW resolves every symbol at load time, so a missing dependency fails here and not
    // later.
    void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    for (const char* name :
         {"Decorra_InitialEx", "Decorra_CreateDecoderChannel", "Decorra_SetChannelOption",
          "Decorra_InputToBeDecodedMediaFrame", "Decorra_DeleteDecoderChannel", "Decorra_Release"})
        EXPECT_NE(dlsym(lib, name), nullptr) << name;
    dlclose(lib);
}

TEST(DecorraHandles, BadArgumentsAreRefused) {
    DECORRA_HANDLE lib = nullptr, ch = nullptr;
    // The address of a local int serves as a handle the library never gave out; every call must
    // refuse it.
    int bogus = 0;
    EXPECT_EQ(-1, Decorra_InitialEx(nullptr, 0, 0, 0, 0, 0, 0x36000404, DECODER_CHANNEL_ONLY, 0));
    // A channel-kind value of 7 is refused where DECODER_CHANNEL_ONLY is accepted.
    EXPECT_EQ(-1, Decorra_InitialEx(&lib, 0, 0, 0, 0, 0, 0x36000404, 7, 0))
        << "only decoder channels";
    ASSERT_EQ(0, Decorra_InitialEx(&lib, 0, 0, 0, 0, 0, 0x36000404, DECODER_CHANNEL_ONLY, 0));
    TDecorraCallbackOptions cb{Pictures::onFrame, nullptr, dofRGB32};
    EXPECT_EQ(-1, Decorra_CreateDecoderChannel(&bogus, &ch, &cb));
    EXPECT_EQ(-1, Decorra_CreateDecoderChannel(lib, &ch, nullptr));
    // Format 9 is not one of the output formats, so channel creation fails.
    cb.dwOutputFormat = 9;
    EXPECT_EQ(-1, Decorra_CreateDecoderChannel(lib, &ch, &cb));
    cb.dwOutputFormat = dofRGB32;
    ASSERT_EQ(0, Decorra_CreateDecoderChannel(lib, &ch, &cb));
    // Option 15 is unknown, and 2 is not a valid output format.
    EXPECT_EQ(-1, Decorra_SetChannelOption(ch, 15, dofRGB32, 0));
    EXPECT_EQ(-1, Decorra_SetChannelOption(ch, DECORRA_OPT_OUTPUT_FORMAT, 2, 0));
    EXPECT_EQ(-1, Decorra_SetChannelOption(&bogus, DECORRA_OPT_OUTPUT_FORMAT, dofRGB32, 0));
    // A copy of the handle is kept, because a successful delete sets ch to null.
    DECORRA_HANDLE stale = ch;
    EXPECT_EQ(0, Decorra_DeleteDecoderChannel(lib, &ch));
    EXPECT_EQ(nullptr, ch);
    // Once the channel is deleted, its old handle is refused by both delete and set-option.
    EXPECT_EQ(-1, Decorra_DeleteDecoderChannel(lib, &stale));
    EXPECT_EQ(-1, Decorra_SetChannelOption(stale, DECORRA_OPT_OUTPUT_FORMAT, dofRGB32, 0));
    EXPECT_EQ(0, Decorra_Release(&lib));
    EXPECT_EQ(nullptr, lib);
    // Releasing a handle already set to null is refused.
    EXPECT_EQ(-1, Decorra_Release(&lib));
}

// Deleting from inside the channel's own callback would free the decoder under itself.
struct SelfDelete {
    DECORRA_HANDLE lib = nullptr, ch = nullptr;
    // It starts at 1, so -1 shows that the callback ran and its delete was refused.
    int result = 1;
    static int32_t DECORRA_CALL onFrame(void* ctx, uint32_t, TDecodedFrame*) {
        auto* s = static_cast<SelfDelete*>(ctx);
        // A local copy is passed, so that a delete which cleared the handle could not clear s->ch,
        // which the test still needs afterwards.
        DECORRA_HANDLE h = s->ch;
        s->result = Decorra_DeleteDecoderChannel(s->lib, &h);
        return 0;
    }
};

TEST(DecorraDelete, RefusedFromTheChannelsOwnCallback) {
    Encoded e = encode(fmcMJPEG, 32, 32, 1);
    ASSERT_TRUE(e.ok);
    SelfDelete s;
    ASSERT_EQ(0, Decorra_InitialEx(&s.lib, 0, 0, 0, 0, 0, 0x36000404, DECODER_CHANNEL_ONLY, 0));
    TDecorraCallbackOptions cb{SelfDelete::onFrame, &s, dofRGB32};
    ASSERT_EQ(0, Decorra_CreateDecoderChannel(s.lib, &s.ch, &cb));
    TFeedraMediaFrame f = mediaFrame(fmcMJPEG, e.packets[0]);
    EXPECT_EQ(0, Decorra_InputToBeDecodedMediaFrame(s.ch, &f));
    EXPECT_EQ(-1, s.result);
    // After the refused delete, the channel is still valid and can be deleted normally.
    EXPECT_EQ(0, Decorra_DeleteDecoderChannel(s.lib, &s.ch));
    EXPECT_EQ(0, Decorra_Release(&s.lib));
}

TEST(DecorraDelete, NoCallbackAfterDeleteWhileAnotherThreadFeeds) {
    Encoded e = encode(fmcMJPEG, 160, 120, 1);
    ASSERT_TRUE(e.ok);
    // Odd rounds delete the channel before releasing the library; even rounds leave it for Release
    // to delete. Each round waits for one more callback than the last, so the teardown happens at
    // different points.
    for (int round = 0; round < 8; ++round) {
        struct Probe {
            std::atomic<bool> deleted{false};
            // calls lets the main thread wait until the feeder is really decoding. late counts
            // callbacks that start after deleted is set.
            std::atomic<int> late{0}, calls{0};
            static int32_t DECORRA_CALL onFrame(void* ctx, uint32_t, TDecodedFrame*) {
                auto* p = static_cast<Probe*>(ctx);
                if (p->deleted) ++p->late;
                ++p->calls;
                return 0;
            }
        } probe;
        DECORRA_HANDLE lib = nullptr, ch = nullptr;
        ASSERT_EQ(0, Decorra_InitialEx(&lib, 0, 0, 0, 0, 0, 0x36000404, DECODER_CHANNEL_ONLY, 0));
        TDecorraCallbackOptions cb{Probe::onFrame, &probe, dofRGB32};
        ASSERT_EQ(0, Decorra_CreateDecoderChannel(lib, &ch, &cb));
        std::atomic<bool> stop{false};
        // The feeder uses its own copy of the handle, so it never reads ch, which the delete call
        // sets to null.
        DECORRA_HANDLE shared = ch;
        std::thread feeder([&] {
            TFeedraMediaFrame f = mediaFrame(fmcMJPEG, e.packets[0]);
            while (!stop) Decorra_InputToBeDecodedMediaFrame(shared, &f);  // -1 once deleted
        });
        while (probe.calls < round + 1) std::this_thread::yield();
        if (round % 2) {
            ASSERT_EQ(0, Decorra_DeleteDecoderChannel(lib, &ch));
        }
        ASSERT_EQ(0, Decorra_Release(&lib));  // deletes what is left
        // This is set only after Release has returned. Any callback that starts after that point
        // counts as late.
        probe.deleted = true;
        // Gives a callback that outlived the channel 10 ms to show up before the feeder is
        // stopped.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        stop = true;
        feeder.join();
        EXPECT_EQ(0, probe.late.load());
    }
}

}  // namespace
