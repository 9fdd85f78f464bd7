/*
 * Decorra.h - the decoding library: decodes the compressed media frames that Feedra
 * delivers and hands each picture to its owner in the pixel format the owner chose.
 *
 * A host creates one library handle with Decorra_InitialEx and one decoder channel per
 * stream with Decorra_CreateDecoderChannel, which registers the decoded-picture callback.
 * Decorra_SetChannelOption(channel, DECORRA_OPT_OUTPUT_FORMAT (16), format, 0) picks the
 * output: dofRGB32 (4, bytes B G R X) or dofYUY2 (1, bytes Y0 U Y1 V, full range).
 * Decorra_InputToBeDecodedMediaFrame decodes one TFeedraMediaFrame in the caller's thread
 * and calls the callback, within that call, with kind dfkPicture (1) for every picture.
 * Pictures of the same size and format are always delivered at the same address; the
 * address changes only when the size or format does. A broken or truncated frame is
 * dropped (-1), never delivered, and so is an H.265 picture the decoder did not decode
 * whole (a slice cut short by a lost packet). H.264, H.265 and MPEG-4 pictures that depend
 * on a broken one are dropped too, up to the next key frame, so damage never lingers on
 * screen and no undecoded (green) region is ever shown.
 *
 * Limits, so a camera cannot make the library spend unbounded memory or time: a picture
 * wider or taller than DECORRA_MAX_SIDE (8192) is refused before it is decoded (from the
 * JPEG frame header, the size the stream announces and the decoder's own pixel limit),
 * and a compressed frame larger than DECORRA_MAX_FRAME_BYTES (32 MB) is refused unread.
 *
 * Every export returns a 32-bit signed result: 0 success, -1 failure. Plain C.
 */
#ifndef VCA_DECORRA_H
#define VCA_DECORRA_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32) && !defined(_WIN64)
#define DECORRA_CALL __stdcall
#else
#define DECORRA_CALL
#endif

#if defined(_WIN32)
#if defined(DECORRA_BUILDING_LIBRARY)
#define DECORRA_API __declspec(dllexport)
#else
#define DECORRA_API __declspec(dllimport)
#endif
#else
#define DECORRA_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef void* DECORRA_HANDLE;

/* Mode of Decorra_InitialEx: the library only decodes into memory, it draws nothing. */
#define DECODER_CHANNEL_ONLY 1u

/* The largest picture side and compressed frame a channel decodes. */
#define DECORRA_MAX_SIDE 8192
#define DECORRA_MAX_FRAME_BYTES (32u * 1024u * 1024u)

/* Channel option that selects the output pixel format. */
#define DECORRA_OPT_OUTPUT_FORMAT 16u

/* Output pixel formats. */
enum { dofYUY2 = 1, dofRGB32 = 4 };

/* Kinds given to the decoded-picture callback. */
enum { dfkPicture = 1 };

/* One decoded picture. The record is valid only during the callback. The pixels lie in the
 * channel's own output buffer: they stay readable after the callback only until the next
 * Decorra_InputToBeDecodedMediaFrame on the channel (which overwrites them, on the
 * caller's thread), a picture of another size or format (which frees the buffer and uses
 * a new one), or Decorra_DeleteDecoderChannel (which frees it). A host that paints them
 * on another thread must copy them during the callback, or keep decoding from running
 * meanwhile. On a 32-bit build: width at 0, height at 4, format at 8, pixel address at 12. */
typedef struct TDecodedFrame {
    uint32_t dwWidth;      /* pixels */
    uint32_t dwHeight;     /* rows */
    uint32_t dwFormat;     /* dofRGB32 or dofYUY2 */
    uint8_t* pbyPixels;    /* rows of exactly dwWidth pixels, top row first */
    uint32_t dwPitch;      /* bytes per row: dwWidth * 4 or dwWidth * 2 */
    uint32_t dwSequence;   /* media frame number it came from */
    int64_t llTimestampUs; /* presentation time in microseconds, or INT64_MIN */
} TDecodedFrame;

/* Decoded-picture callback: context, kind (low byte), the frame record. */
typedef int32_t(DECORRA_CALL* TDecodedFrameCallback)(void* pvContext, uint32_t dwKind,
                                                     TDecodedFrame* pFrame);

/* The callback record of Decorra_CreateDecoderChannel, copied during the call. */
typedef struct TDecorraCallbackOptions {
    TDecodedFrameCallback pfnDecodedFrame;
    void* pvContext;
    uint32_t dwOutputFormat; /* initial output format: dofRGB32 or dofYUY2 */
} TDecorraCallbackOptions;

/* phDecorra receives the handle. The five reserved words must be 0; dwVersion is kept;
 * dwMode must be DECODER_CHANNEL_ONLY; crBackground (0x00BBGGRR) is kept. */
DECORRA_API int32_t DECORRA_CALL Decorra_InitialEx(DECORRA_HANDLE* phDecorra, uintptr_t dwReserved1,
                                                   uintptr_t dwReserved2, uintptr_t dwReserved3,
                                                   uintptr_t dwReserved4, uintptr_t dwReserved5,
                                                   uint32_t dwVersion, uint32_t dwMode,
                                                   uint32_t crBackground);
DECORRA_API int32_t DECORRA_CALL Decorra_CreateDecoderChannel(
    DECORRA_HANDLE hDecorra, DECORRA_HANDLE* phChannel, const TDecorraCallbackOptions* pCallback);
/* Option DECORRA_OPT_OUTPUT_FORMAT with dofRGB32 or dofYUY2; anything else gives -1. */
DECORRA_API int32_t DECORRA_CALL Decorra_SetChannelOption(DECORRA_HANDLE hChannel,
                                                          uint32_t dwOption, uintptr_t dwValue,
                                                          uintptr_t dwReserved);
/* pvMediaFrame is a TFeedraMediaFrame (Feedra.h). 0 when it decoded (a picture may or may
 * not have come out of it), -1 when it was refused or broken and dropped. */
DECORRA_API int32_t DECORRA_CALL Decorra_InputToBeDecodedMediaFrame(DECORRA_HANDLE hChannel,
                                                                    void* pvMediaFrame);
/* Waits for a decode in progress on another thread, frees the channel and zeroes
 * *phChannel; no callback of the channel runs after it returns. Refused (-1) from inside
 * the channel's own callback. */
DECORRA_API int32_t DECORRA_CALL Decorra_DeleteDecoderChannel(DECORRA_HANDLE hDecorra,
                                                              DECORRA_HANDLE* phChannel);
/* Deletes every channel left, frees the handle and zeroes *phDecorra. */
DECORRA_API int32_t DECORRA_CALL Decorra_Release(DECORRA_HANDLE* phDecorra);

#ifdef __cplusplus
}
#endif

#if UINTPTR_MAX == 0xFFFFFFFFu && defined(__cplusplus)
static_assert(offsetof(TDecodedFrame, dwWidth) == 0, "width at 0");
static_assert(offsetof(TDecodedFrame, dwHeight) == 4, "height at 4");
static_assert(offsetof(TDecodedFrame, pbyPixels) == 12, "pixel address at 12");
static_assert(sizeof(TDecorraCallbackOptions) == 12, "three 32-bit fields");
#endif

#endif /* VCA_DECORRA_H */
