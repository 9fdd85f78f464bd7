/*
 * fakecam options: everything the loopback test camera can be told on its command line.
 *
 * The camera CGI part (authentication, fault modes, the log) is read by the server core;
 * the stream fields are read by the stream routes. parseFakecamOptions() turns argv into
 * this record so tests can build the same record in-process.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

enum class FakecamAuth { Basic, Digest, Any };

struct FakecamOptions {
    // Server
    uint16_t port = 0;  // 0: the OS chooses; the chosen port is printed on the first line
    std::string user = "root";
    std::string password = "fakecam";
    FakecamAuth auth = FakecamAuth::Any;
    bool stopOnStdinEof = false;  // child-process use: exit when the parent goes away

    // Camera CGI
    bool neverConfirm = false;  // setparam method=auto never leads to a sync line in the log
    bool stallCgi = false;      // camera CGI requests are read but never answered
    bool refuseAll = false;     // every credential is refused (as if the password were wrong)
    std::size_t logFillBytes = 0;  // pre-fill the camera log with this many bytes of lines
    int syncDelayMs = 1000;        // delay between method=auto and the logged synchronisation
    std::vector<std::pair<std::string, std::string>> params;  // initial parameter values
    bool bareLineFeeds = false;  // CGI answers end their head lines with LF alone
    bool pairAnswers = false;    // a CGI answer waits for a second request; both go out at once
    bool stallBody = false;      // a CGI answer stops halfway through its body, never ending

    // Stream (read by the stream routes)
    int width = 1024;
    int height = 1024;
    int fps = 15;
    int dropAfter = 0;  // close the stream after this many frames; 0 never
    bool corrupt = false;
    bool truncate = false;
    bool stallStream = false;
    // Every other picture (frames 1, 3, 5, ...) has this size instead; 0 keeps one size.
    int altWidth = 0;
    int altHeight = 0;
    // Hostile cameras: every other frame a few hundred bytes whose header claims a
    // 16000 x 16000 progressive picture; or, after three frames, one part that never ends
    // (announced as 600 MB, or without a length).
    bool bomb = false;
    enum class EndlessPart { None, Announced, Unsized } endlessPart = EndlessPart::None;

    // RTSP camera (the fakecam program with --rtsp): instead of HTTP, the stream is served
    // over RTSP at /live.sdp in this codec ("h264", "h265", "mjpeg" or "mpeg4"; empty: HTTP).
    // dropAfter and stallStream apply to it too.
    std::string rtspCodec;
    int slices = 2;       // H.264 slices per picture
    int losePackets = 0;  // every Nth RTP packet is lost on the way out; 0 none
    // The coded loop is written here (each picture: 4-byte big-endian length, the bytes),
    // so a test can decode exactly what the camera sends; empty: not written.
    std::string saveLoop;
};

// Parses argv into `out`. Returns false with a message in `error` for an unknown option or
// a bad value. "--help" yields false with the usage text in `error`.
bool parseFakecamOptions(int argc, const char* const* argv, FakecamOptions& out,
                         std::string& error);

// The usage text printed by --help.
const char* fakecamUsage();
