/*
 * Feedra.h - the stream-receiving library: connects to a network camera, authenticates,
 * reports the connection status and hands every compressed media frame to its owner.
 *
 * A host creates one library handle with Feedra_Initial and one connection per camera
 * with Feedra_CreateConnection, describes the camera (address, port, credentials,
 * protocol, callbacks) with Feedra_SetConnectionOptions and starts it with Feedra_Connect.
 * The outcome arrives through the status callback on the connection's own receiving
 * thread: fcsConnected (0) once the stream is open, fcsAuthFailed (1) when the camera
 * refuses the credentials, fcsStopped (4) after Feedra_Disconnect, fcsBroken (11) when
 * the camera cannot be reached or the stream breaks. Every compressed frame then arrives
 * through the data callback as a TFeedraMediaFrame, valid for the duration of the call.
 *
 * The camera is reached with FFmpeg's libavformat: HTTP (multipart MJPEG or anything
 * FFmpeg demuxes) or RTSP (H.264, H.265, MPEG-4 or MJPEG over RTP, any packetisation:
 * single units, aggregates, fragments). Every media frame is one whole coded picture:
 * over RTSP all the packets of one RTP timestamp, so every slice of the picture and the
 * parameter sets sent with it arrive in one frame (handed on when the next picture
 * begins). pszHost is a host name or address, or a URL
 * "http://host[:port][/path]" or "rtsp://host[:port][/path]" (an IPv6 address in
 * brackets). A URL's scheme chooses the protocol (over pszProtocol), its port overrides
 * wPort and its path is the only one asked for. A URL with credentials in it
 * ("user:pass@") is refused: they travel only in pszUserName and pszPassword. Without a
 * scheme the protocol text decides ("auto": RTSP on port 554, HTTP otherwise).
 *
 * Without a path in the URL, the stream path comes from the environment variable
 * FEEDRA_STREAM_PATH. Without either, RTSP asks for "/live.sdp" and HTTP for
 * "/video.mjpg", and while an HTTP camera answers "404 Not Found" the paths "/",
 * "/video", "/mjpeg", "/stream", "/video.cgi" and "/stream.mjpg" are tried in turn. A
 * camera that refuses a request without naming an authentication scheme is asked once
 * more with Basic credentials. RTSP runs over TCP, or over UDP when the environment
 * variable FEEDRA_RTSP_TRANSPORT is "udp" (with receive buffers of FEEDRA_UDP_BUFFER_BYTES,
 * room for a whole 1920 x 1920 key frame).
 *
 * A compressed frame larger than FEEDRA_MAX_FRAME_BYTES (32 MB) is never collected: the
 * stream ends with fcsBroken (fsrProtocol) once that many bytes arrived without the end
 * of a frame, so a camera cannot make the library hold unbounded memory.
 *
 * Every export returns a 32-bit signed result: 0 success, -1 failure. Plain C.
 */
#ifndef VCA_FEEDRA_H
#define VCA_FEEDRA_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32) && !defined(_WIN64)
#define FEEDRA_CALL __stdcall
#else
#define FEEDRA_CALL
#endif

#if defined(_WIN32)
#if defined(FEEDRA_BUILDING_LIBRARY)
#define FEEDRA_API __declspec(dllexport)
#else
#define FEEDRA_API __declspec(dllimport)
#endif
#else
#define FEEDRA_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef void* FEEDRA_HANDLE;

/* Codec mask of Feedra_Initial: every codec the library can carry. */
#define mctALLCODEC 0xFFFFu

/* First stream paths tried; the environment variable FEEDRA_STREAM_PATH replaces them. */
#define FEEDRA_DEFAULT_HTTP_PATH "/video.mjpg"
#define FEEDRA_DEFAULT_RTSP_PATH "/live.sdp"

/* The largest compressed frame a connection collects (see above). */
#define FEEDRA_MAX_FRAME_BYTES (32u * 1024u * 1024u)
/* Receive buffer asked for on RTSP's UDP sockets (the system may cap it, net.core.rmem_max). */
#define FEEDRA_UDP_BUFFER_BYTES (4u * 1024u * 1024u)

/* Connection statuses given to the status callback. */
enum {
    fcsConnected = 0,  /* the stream is open; media frames follow */
    fcsAuthFailed = 1, /* the camera refused the user name or password */
    fcsStopped = 4,    /* Feedra_Disconnect ended the connection */
    fcsBroken = 11     /* the camera could not be reached, or the stream ended or broke */
};

/* Why a connection ended: dwParam1 of the status callback with fcsBroken and fcsStopped.
 * With fsrTimeout dwParam2 carries the receive time-out in milliseconds, else 0. */
enum {
    fsrNone = 0,     /* the host's Feedra_Disconnect, or nothing to say */
    fsrRefused = 1,  /* connection refused, host unreachable or unknown */
    fsrNotFound = 2, /* 404 Not Found on every path tried */
    fsrTimeout = 3,  /* no data within the receive time-out */
    fsrClosed = 4,   /* the camera closed or ended the stream */
    fsrProtocol = 5  /* anything else: a bad answer, an undecodable or oversized stream */
};

/* Codes of TFeedraMediaFrame.dwCodec. */
enum { fmcUnknown = 0, fmcMJPEG = 1, fmcH264 = 2, fmcH265 = 3, fmcMPEG4 = 4 };

/* TFeedraMediaFrame.dwFlags */
enum { fmfKeyFrame = 0x0001 };

/*
 * One compressed media frame, owned by the library and valid only during the data
 * callback. Its owner passes it on unopened; the decoding library reads it.
 */
typedef struct TFeedraMediaFrame {
    uint32_t dwSize;        /* sizeof(TFeedraMediaFrame) */
    uint32_t dwCodec;       /* fmc* code */
    uint32_t dwFlags;       /* fmf* bits */
    uint32_t dwSequence;    /* running frame number of the connection, from 0 */
    int64_t llTimestampUs;  /* presentation time in microseconds, or INT64_MIN */
    const uint8_t* pbyData; /* the compressed bytes */
    uint32_t dwDataSize;
    uint32_t dwExtraDataSize; /* codec set-up bytes (SPS/PPS and the like), may be 0 */
    const uint8_t* pbyExtraData;
    uint32_t dwWidth; /* picture size announced by the stream, 0 if unknown */
    uint32_t dwHeight;
} TFeedraMediaFrame;

/* Status callback: context, status (only the low byte carries it), the reason (fsr*) and
 * the time-out with fsrTimeout. */
typedef int32_t(FEEDRA_CALL* TFeedraStatusCallback)(void* pvContext, uint32_t dwStatus,
                                                    uintptr_t dwParam1, uintptr_t dwParam2);
/* Data callback: context, media frame. Its result is not used by the library. */
typedef int32_t(FEEDRA_CALL* TFeedraDataCallback)(void* pvContext, void* pvMediaFrame);

/*
 * Connection options. On a 32-bit build the record is 140 bytes with the offsets noted;
 * pointer-sized slots grow on 64-bit builds. Fields marked reserved must be zero. The
 * library copies the record and the four texts during Feedra_SetConnectionOptions.
 */
typedef struct TFeedraConnOptions {
    uint32_t adwReserved0[4];        /*   0 */
    TFeedraStatusCallback pfnStatus; /*  16 */
    TFeedraDataCallback pfnData;     /*  20 */
    void* pfnReserved;               /*  24: a third callback slot, unused */
    void* pvStatusContext;           /*  28 */
    void* pvDataContext;             /*  32 */
    void* pvReservedContext;         /*  36 */
    uint16_t wPort;                  /*  40: 0 means 80 (HTTP) or 554 (RTSP) */
    uint16_t wReserved;              /*  42 */
    uint32_t dwReserved1;            /*  44 */
    uint32_t dwMediaType;            /*  48: 2 = video */
    uint32_t adwReserved2[5];        /*  52 */
    const char* pszProtocol;         /*  72: "auto", "http" or "rtsp"; null = "auto" */
    const char* pszHost;             /*  76: address, host name or http/rtsp URL */
    const char* pszUserName;         /*  80: may be null or empty: no credentials */
    const char* pszPassword;         /*  84 */
    uint32_t adwReserved3[10];       /*  88 */
    uint32_t dwStreamFlags;          /* 128: feature bits kept for callers (1944) */
    uint32_t adwReserved4[2];        /* 132 */
} TFeedraConnOptions;

/* phFeedra receives the handle; dwMaxConnections 0 means no limit; dwVersion is kept. */
FEEDRA_API int32_t FEEDRA_CALL Feedra_Initial(FEEDRA_HANDLE* phFeedra, uint32_t dwMaxConnections,
                                              uint32_t dwReserved1, uint32_t dwReserved2,
                                              uint32_t dwCodecMask, uint32_t dwReserved3,
                                              uint32_t dwVersion);
FEEDRA_API int32_t FEEDRA_CALL Feedra_CreateConnection(FEEDRA_HANDLE hFeedra,
                                                       FEEDRA_HANDLE* phConn);
FEEDRA_API int32_t FEEDRA_CALL Feedra_SetConnectionOptions(FEEDRA_HANDLE hConn,
                                                           const TFeedraConnOptions* pOptions);
/* Starts connecting and returns; a connection already running is left as it is. After a
 * Feedra_Disconnect it starts a fresh attempt with the options last set. */
FEEDRA_API int32_t FEEDRA_CALL Feedra_Connect(FEEDRA_HANDLE hConn);
/* Asks the receiving thread to stop at once (blocking I/O, a connection still being made
 * included, is interrupted) and returns; the stop is reported through the status callback
 * as fcsStopped with fsrNone. */
FEEDRA_API int32_t FEEDRA_CALL Feedra_Disconnect(FEEDRA_HANDLE hConn);
/* Stops and joins the receiving thread, frees the connection and zeroes *phConn. No
 * callback of the connection runs after it returns. Refused (-1) from inside one of the
 * connection's own callbacks. */
FEEDRA_API int32_t FEEDRA_CALL Feedra_DeleteConnection(FEEDRA_HANDLE hFeedra,
                                                       FEEDRA_HANDLE* phConn);
/* Writes the address the connection uses, or last used, as "scheme://host:port/path",
 * never with a credential, NUL-terminated ("" before any options). -1 for a bad handle,
 * a null buffer or a buffer too small. */
FEEDRA_API int32_t FEEDRA_CALL Feedra_GetStreamUrl(FEEDRA_HANDLE hConn, char* pszBuffer,
                                                   uint32_t dwBufferSize);
/* Deletes every connection left, frees the handle and zeroes *phFeedra. */
FEEDRA_API int32_t FEEDRA_CALL Feedra_Release(FEEDRA_HANDLE* phFeedra);

#ifdef __cplusplus
}
#endif

#if UINTPTR_MAX == 0xFFFFFFFFu && defined(__cplusplus)
static_assert(sizeof(TFeedraConnOptions) == 140, "TFeedraConnOptions is 140 bytes");
static_assert(offsetof(TFeedraConnOptions, pfnStatus) == 16, "status callback at 16");
static_assert(offsetof(TFeedraConnOptions, pfnData) == 20, "data callback at 20");
static_assert(offsetof(TFeedraConnOptions, pvStatusContext) == 28, "status context at 28");
static_assert(offsetof(TFeedraConnOptions, pvDataContext) == 32, "data context at 32");
static_assert(offsetof(TFeedraConnOptions, wPort) == 40, "port at 40");
static_assert(offsetof(TFeedraConnOptions, dwMediaType) == 48, "media type at 48");
static_assert(offsetof(TFeedraConnOptions, pszProtocol) == 72, "protocol at 72");
static_assert(offsetof(TFeedraConnOptions, pszHost) == 76, "host at 76");
static_assert(offsetof(TFeedraConnOptions, pszUserName) == 80, "user name at 80");
static_assert(offsetof(TFeedraConnOptions, pszPassword) == 84, "password at 84");
static_assert(offsetof(TFeedraConnOptions, dwStreamFlags) == 128, "stream flags at 128");
#endif

#endif /* VCA_FEEDRA_H */
