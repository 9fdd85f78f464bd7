/*
 * Command-line parsing of the loopback test camera into FakecamOptions.
 */
#include "fakecam_options.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

// Accepts a base-10 integer in [low, high] that fills the whole text. strtoll allows leading
// whitespace and a sign. Trailing characters, overflow (errno set) and a null or empty text all
// fail and leave out untouched.
bool parseInt(const char* text, long long low, long long high, long long& out) {
    if (!text || !*text) return false;
    errno = 0;
    char* end = nullptr;
    long long value = std::strtoll(text, &end, 10);
    if (errno != 0 || *end != '\0' || value < low || value > high) return false;
    out = value;
    return true;
}

}  // namespace

// This text is also what parseFakecamOptions puts into its error string for --help and -h.
const char* fakecamUsage() {
    return "usage: fakecam [options]\n"
           "  --port N             listen on 127.0.0.1:N (0: any free port; default 0)\n"
           "  --user NAME          user name (default root)\n"
           "  --password TEXT      password (default fakecam)\n"
           "  --auth basic|digest|any   accepted authentication (default any)\n"
           "  --never-confirm      setparam method=auto never shows up as a sync in the log\n"
           "  --stall-cgi          never answer camera CGI requests\n"
           "  --refuse-auth        refuse every credential (wrong password for everyone)\n"
           "  --log-fill BYTES     pre-fill the camera log to this size\n"
           "  --sync-delay-ms N    delay before a requested sync is logged (default 1000)\n"
           "  --param NAME=VALUE   initial camera parameter (repeatable)\n"
           "  --bare-lf-headers    CGI answers end their head lines with LF alone\n"
           "  --pair-answers       hold each CGI answer until a second request comes\n"
           "  --stall-body         stop each CGI answer halfway through its body\n"
           "  --width N --height N --fps N   stream picture size and rate\n"
           "  --alternate-size WxH every other picture has this size (e.g. 640x480)\n"
           "  --bomb               every other frame claims 16000x16000 in a few hundred bytes\n"
           "  --endless-part announced|unsized   after three frames, one part that never ends\n"
           "  --drop-after N       close the stream after N frames\n"
           "  --corrupt            send damaged frames\n"
           "  --truncate           send cut-off frames\n"
           "  --stall-stream       stop sending after the stream head\n"
           "  --stop-on-stdin-eof  exit when standard input closes\n"
           "  --rtsp h264|h265|mjpeg|mpeg4   serve the stream over RTSP at /live.sdp instead\n"
           "  --slices N           H.264 slices per picture over RTSP (default 2)\n"
           "  --lose-packets N     RTSP: every Nth RTP packet is lost (0: none)\n"
           "  --save-loop FILE     RTSP: write the coded pictures of the loop to FILE\n";
}

// Options are written into out as they are read, so after a failure out holds everything before
// the bad option. Fields never named keep their prior values, which lets a caller pre-set
// defaults. A repeated option overwrites the earlier one, except --param, which appends.
bool parseFakecamOptions(int argc, const char* const* argv, FakecamOptions& out,
                         std::string& error) {
    for (int i = 1; i < argc; ++i) {
        std::string name = argv[i];
        const char* inlineValue = nullptr;
        std::size_t eq = name.find('=');
        std::string key = name;
        // Only arguments starting with "--" can carry an inline value, split at the first '='.
        // "--port=8080" gives key "--port" and value "8080". A flag written as "--stall-cgi=no"
        // still matches its key, and the value is ignored.
        if (name.rfind("--", 0) == 0 && eq != std::string::npos) {
            key = name.substr(0, eq);
            inlineValue = argv[i] + eq + 1;
        }
        // Returns the inline value if there is one. Otherwise it consumes the next argument by
        // advancing i, even when that argument looks like an option: "--user --port" makes the
        // user name "--port". It returns null when argv is exhausted.
        auto value = [&]() -> const char* {
            if (inlineValue) return inlineValue;
            if (i + 1 < argc) return argv[++i];
            return nullptr;
        };
        // Reports a missing value as "(missing)" in the error. On failure, result is left
        // unchanged.
        auto intValue = [&](long long low, long long high, long long& result) {
            const char* text = value();
            if (!parseInt(text, low, high, result)) {
                error = "bad value for " + key + ": " + (text ? text : "(missing)");
                return false;
            }
            return true;
        };
        long long number = 0;
        // --help ends parsing with false, just like an error. The caller can tell the two apart
        // only because error holds the usage text.
        if (key == "--help" || key == "-h") {
            error = fakecamUsage();
            return false;
        } else if (key == "--port") {
            // Port 0 leaves the choice of a free port to the OS at bind time.
            if (!intValue(0, 65535, number)) return false;
            out.port = static_cast<uint16_t>(number);
        } else if (key == "--user" || key == "--password") {
            const char* text = value();
            if (!text) {
                error = "missing value for " + key;
                return false;
            }
            (key == "--user" ? out.user : out.password) = text;
        } else if (key == "--auth") {
            const char* text = value();
            // A missing value becomes an empty mode and fails with the same message as an unknown
            // mode.
            std::string mode = text ? text : "";
            if (mode == "basic") out.auth = FakecamAuth::Basic;
            else if (mode == "digest") out.auth = FakecamAuth::Digest;
            else if (mode == "any") out.auth = FakecamAuth::Any;
            else {
                error = "bad value for --auth: " + mode + " (basic, digest or any)";
                return false;
            }
        } else if (key == "--never-confirm") {
            out.neverConfirm = true;
        } else if (key == "--stall-cgi") {
            out.stallCgi = true;
        } else if (key == "--refuse-auth") {
            out.refuseAll = true;
        } else if (key == "--bare-lf-headers") {
            out.bareLineFeeds = true;
        } else if (key == "--pair-answers") {
            out.pairAnswers = true;
        } else if (key == "--stall-body") {
            out.stallBody = true;
        } else if (key == "--log-fill") {
            // The fill size is capped at 64 MiB.
            if (!intValue(0, 64LL * 1024 * 1024, number)) return false;
            out.logFillBytes = static_cast<std::size_t>(number);
        } else if (key == "--sync-delay-ms") {
            // The delay is capped at one hour, 3600000 ms.
            if (!intValue(0, 3600 * 1000, number)) return false;
            out.syncDelayMs = static_cast<int>(number);
        } else if (key == "--param") {
            const char* text = value();
            std::string item = text ? text : "";
            std::size_t at = item.find('=');
            // The value is split at the first '=', so it may itself contain '='. An empty name is
            // rejected, but an empty value ("NAME=") is accepted.
            if (at == std::string::npos || at == 0) {
                error = "bad value for --param: " + item + " (NAME=VALUE)";
                return false;
            }
            out.params.emplace_back(item.substr(0, at), item.substr(at + 1));
        } else if (key == "--width" || key == "--height") {
            // Width, height and both sides of --alternate-size share the range 16..8192.
            if (!intValue(16, 8192, number)) return false;
            (key == "--width" ? out.width : out.height) = static_cast<int>(number);
        } else if (key == "--fps") {
            if (!intValue(1, 240, number)) return false;
            out.fps = static_cast<int>(number);
        } else if (key == "--alternate-size") {
            const char* text = value();
            std::string item = text ? text : "";
            // The value is split at the first lowercase 'x', so "640x480" gives 640 and 480. An
            // uppercase X, a missing side or an out-of-range side is rejected.
            const std::size_t x = item.find('x');
            long long w = 0, h = 0;
            if (x == std::string::npos || !parseInt(item.substr(0, x).c_str(), 16, 8192, w) ||
                !parseInt(item.c_str() + x + 1, 16, 8192, h)) {
                error = "bad value for --alternate-size: " + item + " (WIDTHxHEIGHT)";
                return false;
            }
            out.altWidth = static_cast<int>(w);
            out.altHeight = static_cast<int>(h);
        } else if (key == "--bomb") {
            out.bomb = true;
        } else if (key == "--endless-part") {
            const char* text = value();
            const std::string mode = text ? text : "";
            if (mode == "announced") out.endlessPart = FakecamOptions::EndlessPart::Announced;
            else if (mode == "unsized") out.endlessPart = FakecamOptions::EndlessPart::Unsized;
            else {
                error = "bad value for --endless-part: " + mode + " (announced or unsized)";
                return false;
            }
        } else if (key == "--drop-after") {
            // The cap of 2^30 keeps the value within int for the static_cast.
            if (!intValue(0, 1LL << 30, number)) return false;
            out.dropAfter = static_cast<int>(number);
        } else if (key == "--corrupt") {
            out.corrupt = true;
        } else if (key == "--truncate") {
            out.truncate = true;
        } else if (key == "--stall-stream") {
            out.stallStream = true;
        } else if (key == "--rtsp") {
            const char* text = value();
            const std::string codec = text ? text : "";
            // Codec names are compared case-sensitively; "H264" is refused.
            if (codec != "h264" && codec != "h265" && codec != "mjpeg" && codec != "mpeg4") {
                error = "bad value for --rtsp: " + codec + " (h264, h265, mjpeg or mpeg4)";
                return false;
            }
            out.rtspCodec = codec;
        } else if (key == "--slices") {
            if (!intValue(1, 64, number)) return false;
            out.slices = static_cast<int>(number);
        } else if (key == "--save-loop") {
            const char* text = value();
            // Unlike --user, an empty file name is refused.
            if (!text || !*text) {
                error = "missing value for --save-loop";
                return false;
            }
            out.saveLoop = text;
        } else if (key == "--lose-packets") {
            if (!intValue(0, 1LL << 30, number)) return false;
            out.losePackets = static_cast<int>(number);
        } else if (key == "--stop-on-stdin-eof") {
            out.stopOnStdinEof = true;
        } else {
            // The error quotes the full argument, including any inline value.
            error = "unknown option: " + name;
            return false;
        }
    }
    // With no arguments beyond the program name, this returns true and out is left as it was.
    return true;
}
