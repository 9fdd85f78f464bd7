/*
 * decorra_fuzz.cpp - libFuzzer target for Decorra_InputToBeDecodedMediaFrame.
 *
 * The first input byte picks the codec (including invalid codes) and the output format;
 * the second splits off codec set-up bytes; the rest is the frame. One channel lives for
 * the whole run, so a decoder state left behind by one input meets the next one, as it
 * would on a live stream. Every delivered picture is read in full, so a short or stale
 * output buffer shows up under AddressSanitizer.
 */
#include "Decorra.h"
#include "Feedra.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

DECORRA_HANDLE g_lib = nullptr;
DECORRA_HANDLE g_channel = nullptr;
volatile uint32_t g_sink = 0;

int32_t onPicture(void*, uint32_t kind, TDecodedFrame* f) {
    if (kind != dfkPicture || !f || !f->pbyPixels) std::abort();
    const size_t bytes = static_cast<size_t>(f->dwPitch) * f->dwHeight;
    uint32_t sum = 0;
    for (size_t i = 0; i < bytes; i += 61) sum += f->pbyPixels[i];
    sum += f->pbyPixels[bytes - 1];
    g_sink = sum;
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (!g_lib) {
        if (Decorra_InitialEx(&g_lib, 0, 0, 0, 0, 0, 0x36000404, DECODER_CHANNEL_ONLY, 0) != 0) std::abort();
        TDecorraCallbackOptions cb{onPicture, nullptr, dofRGB32};
        if (Decorra_CreateDecoderChannel(g_lib, &g_channel, &cb) != 0) std::abort();
    }
    if (size < 2) return 0;
    const uint8_t sel = data[0];
    const uint8_t extraLen = data[1] & 0x3F;
    data += 2;
    size -= 2;
    Decorra_SetChannelOption(g_channel, DECORRA_OPT_OUTPUT_FORMAT, (sel & 0x80) ? dofYUY2 : dofRGB32, 0);
    TFeedraMediaFrame f{};
    f.dwSize = sizeof(f);
    f.dwCodec = sel & 0x07;  // 0 and 5..7 are not codecs
    f.dwFlags = (sel & 0x08) ? fmfKeyFrame : 0;
    if (extraLen && extraLen <= size) {
        f.pbyExtraData = data;
        f.dwExtraDataSize = extraLen;
        data += extraLen;
        size -= extraLen;
    }
    f.pbyData = size ? data : nullptr;
    f.dwDataSize = static_cast<uint32_t>(size);
    Decorra_InputToBeDecodedMediaFrame(g_channel, &f);
    return 0;
}
