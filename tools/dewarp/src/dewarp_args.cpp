/*
 * dewarp_args.cpp - parsing and checking the dewarp command line.
 *
 * Every value is checked against the range the engine can honour before anything else
 * happens, so a bad argument never leaves some views written and others not. Messages are
 * one line and name the option and the value.
 */
#include "dewarp_args.h"

#include <cerrno>
#include <cstdlib>
#include <limits>

#include "picture_io.h"

namespace dewarp {

// This is the text printed for --help. The ranges it states must match the checks in parseArgs and
// the limits in dewarp_args.h.
const char kUsage[] =
    "usage: dewarp INPUT [options] -o OUTPUT [[options] -o OUTPUT ...]\n"
    "Dewarps a fisheye picture (JPEG, PNG or BMP) into one perspective view per -o.\n"
    "Options apply to the -o that follows them and stay in force for later ones.\n"
    "  -o FILE                  write a view; .png or .jpg (.bmp also works)\n"
    "  --size WxH               view size in pixels (default 640x480, at most 16384)\n"
    "  --tilt DEG               tilt, whole degrees -89..89 (90 is taken as 89)\n"
    "  --pan DEG                pan, whole degrees -89..89 (90 is taken as 89)\n"
    "  --rotate DEG             rotation about the lens axis, whole degrees\n"
    "  --zoom PERCENT           1..10000; 100 gives a 90-degree vertical field (default)\n"
    "  --interp METHOD          nearest, bilinear (default) or bicubic\n"
    "  --upside-down            turn the view by 180 degrees (--no-upside-down undoes it)\n"
    "  --center X,Y             fisheye circle centre in input pixels\n"
    "  --radius R               radius of the fisheye's 90-degree circle in input pixels\n"
    "  --auto-calibrate[=T]     find centre and radius in the picture (the default for\n"
    "                           whatever --center/--radius do not give); T is the\n"
    "                           brightness level 1..255, 0 or none = the picture's mean\n"
    "  --quality Q              JPEG quality 1..100 (default 92)\n"
    "  --help                   show this text\n";

namespace {

// fail stores the message and returns false, so every check can end with return fail(...).
bool fail(std::string* error, const std::string& text) {
    *error = text;
    return false;
}

// A whole decimal number, no spaces, no trailing characters.
bool parseInteger(const std::string& text, long long* out) {
    // The longest long long, "-9223372036854775808", is 20 characters, so longer text is refused
    // outright. A number out of range within 20 characters sets errno to ERANGE and is refused
    // too.
    if (text.empty() || text.size() > 20) return false;
    char* end = nullptr;
    errno = 0;
    long long v = std::strtoll(text.c_str(), &end, 10);
    // strtoll skips leading whitespace and accepts '+', so those forms are refused here. A
    // non-zero *end refuses trailing text such as "12px" or the "x10" of "0x10".
    if (errno || *end || text[0] == ' ' || text[0] == '\t' || text[0] == '+') return false;
    *out = v;
    return true;
}

}  // namespace

// cur holds the sticky settings, and each -o appends a copy of it. Any failure returns false at
// once with one message, leaving plan partly filled.
bool parseArgs(const std::vector<std::string>& args, Plan* plan, std::string* error) {
    *plan = Plan{};
    View cur;
    // lastViewOption is non-empty while some option has been given since the last -o. If it is
    // still set at the end, that option would apply to no view.
    std::string lastViewOption;  // an option given after the last -o
    bool endOfOptions = false;

    for (size_t i = 0; i < args.size(); ++i) {
        std::string arg = args[i];
        // An empty argument, a lone "-", anything not starting with '-' and everything after "--"
        // is taken as the input. A second one fails, so "dewarp a.jpg b.jpg" names b.jpg as
        // unexpected.
        if (endOfOptions || arg.empty() || arg[0] != '-' || arg == "-") {
            if (!plan->input.empty())
                return fail(error, "unexpected argument '" + arg + "' (input already given: '" +
                                       plan->input + "')");
            plan->input = arg;
            continue;
        }
        // After "--", a name starting with '-' such as "-x.jpg" can be given as the input.
        if (arg == "--") {
            endOfOptions = true;
            continue;
        }
        // "--name=value" or "--name value".
        std::string name = arg, inlineValue;
        bool hasInline = false;
        size_t eq = arg.find('=');
        // Only options starting with "--" are split at '=', so "-o=x.png" keeps that whole name
        // and is reported as unknown.
        if (arg.rfind("--", 0) == 0 && eq != std::string::npos) {
            name = arg.substr(0, eq);
            inlineValue = arg.substr(eq + 1);
            hasInline = true;
        }
        // takeValue consumes the next argument by advancing i, even one starting with '-', so
        // "--tilt -5" works. It fails when no argument follows.
        auto takeValue = [&](std::string* value) {
            if (hasInline) {
                *value = inlineValue;
                return true;
            }
            if (i + 1 >= args.size()) return fail(error, "missing value for " + name);
            *value = args[++i];
            return true;
        };
        // noValue refuses inline values such as "--upside-down=1".
        auto noValue = [&]() {
            if (hasInline) return fail(error, name + " takes no value ('" + arg + "')");
            return true;
        };
        auto bad = [&](const std::string& value, const std::string& range) {
            return fail(error, "invalid value '" + value + "' for " + name + " (" + range + ")");
        };
        std::string v;
        long long n;

        // Help returns at once, so later arguments are not checked and no input is required.
        if (name == "--help" || name == "-h") {
            if (!noValue()) return false;
            plan->help = true;
            return true;
        } else if (name == "-o" || name == "--output") {
            if (!takeValue(&v)) return false;
            if (v.empty()) return fail(error, "empty file name for " + name);
            fishgen::PictureFormat f = fishgen::formatFromName(v);
            if (f == fishgen::PictureFormat::Unknown)
                return fail(error,
                            "unknown picture type for output '" + v + "' (use .png or .jpg)");
            cur.output = v;
            // A copy is pushed, so later options do not change views already listed.
            plan->views.push_back(cur);
            lastViewOption.clear();
            continue;
        } else if (name == "--size") {
            if (!takeValue(&v)) return false;
            // Either 'x' or 'X' separates the two sides. "640x480" gives 640 and 480, while in
            // "640x" the empty second part fails parseInteger.
            size_t x = v.find_first_of("xX");
            long long w, h;
            if (x == std::string::npos || !parseInteger(v.substr(0, x), &w) ||
                !parseInteger(v.substr(x + 1), &h) || w < 1 || h < 1 || w > kMaxOutputSide ||
                h > kMaxOutputSide)
                return bad(v, "WxH, each 1.." + std::to_string(kMaxOutputSide));
            cur.width = int(w);
            cur.height = int(h);
        } else if (name == "--tilt" || name == "--pan") {
            if (!takeValue(&v)) return false;
            // The range admits ±90 so it can be clamped with a note, and 91 is refused. For
            // example, "--tilt 90" stores 89 and adds "--tilt 90 taken as 89".
            if (!parseInteger(v, &n) || n < -(kMaxAngle + 1) || n > kMaxAngle + 1)
                return bad(v, "whole degrees -89..89");
            if (n == kMaxAngle + 1 || n == -(kMaxAngle + 1)) {
                // 90 degrees would look exactly at the horizon, which the engine's view
                // cannot reach; the nearest view it can show is 89.
                n = n > 0 ? kMaxAngle : -kMaxAngle;
                plan->notes.push_back(name + " " + v + " taken as " + std::to_string(n));
            }
            (name == "--tilt" ? cur.tilt : cur.pan) = int(n);
        } else if (name == "--rotate") {
            if (!takeValue(&v)) return false;
            // The ±1000000 bound keeps the value well inside int.
            if (!parseInteger(v, &n) || n < -1000000 || n > 1000000) return bad(v, "whole degrees");
            cur.rotate = int(n);
        } else if (name == "--zoom") {
            if (!takeValue(&v)) return false;
            if (!parseInteger(v, &n) || n < 1 || n > kMaxZoom)
                return bad(v, "percent 1.." + std::to_string(kMaxZoom));
            cur.zoom = uint32_t(n);
        } else if (name == "--interp" || name == "--interpolation") {
            if (!takeValue(&v)) return false;
            // The names map to the engine codes documented on View::interpolation.
            if (v == "nearest")
                cur.interpolation = 0;
            else if (v == "bilinear")
                cur.interpolation = 1;
            else if (v == "bicubic")
                cur.interpolation = 2;
            else
                return bad(v, "nearest, bilinear or bicubic");
        } else if (name == "--upside-down") {
            if (!noValue()) return false;
            cur.upsideDown = true;
        } else if (name == "--no-upside-down") {
            if (!noValue()) return false;
            cur.upsideDown = false;
        } else if (name == "--center" || name == "--centre") {
            if (!takeValue(&v)) return false;
            size_t comma = v.find(',');
            long long cx, cy;
            // Centre coordinates may be negative, within ±kMaxCoordinate, as in "320,240" or
            // "-10,5".
            if (comma == std::string::npos || !parseInteger(v.substr(0, comma), &cx) ||
                !parseInteger(v.substr(comma + 1), &cy) || cx < -kMaxCoordinate ||
                cx > kMaxCoordinate || cy < -kMaxCoordinate || cy > kMaxCoordinate)
                return bad(v, "X,Y in whole input pixels");
            cur.centerGiven = true;
            cur.centerX = int(cx);
            cur.centerY = int(cy);
        } else if (name == "--radius") {
            if (!takeValue(&v)) return false;
            if (!parseInteger(v, &n) || n < 1 || n > kMaxCoordinate)
                return bad(v, "whole input pixels 1.." + std::to_string(kMaxCoordinate));
            cur.radiusGiven = true;
            cur.radius = uint32_t(n);
        } else if (name == "--auto-calibrate") {
            // The threshold is optional, so it only comes inline: --auto-calibrate=128.
            n = 0;
            if (hasInline && (!parseInteger(inlineValue, &n) || n < 0 || n > 255))
                return bad(inlineValue, "brightness 0..255");
            cur.centerGiven = false;
            cur.radiusGiven = false;
            cur.threshold = uint32_t(n);
        } else if (name == "--quality") {
            if (!takeValue(&v)) return false;
            if (!parseInteger(v, &n) || n < 1 || n > 100) return bad(v, "1..100");
            cur.jpegQuality = int(n);
        } else {
            // This branch also receives short forms other than -o and -h, and the unsplit "-o=..."
            // form.
            return fail(error, "unknown option '" + arg + "'");
        }
        // Every branch except -o, which continues, and help, which returns, reaches this line.
        lastViewOption = name;
    }

    // The final checks run in order: input, then at least one view, then options left after the
    // last -o.
    if (plan->input.empty()) return fail(error, "no input picture given (see --help)");
    if (plan->views.empty()) return fail(error, "no output given (-o FILE)");
    if (!lastViewOption.empty())
        return fail(error, lastViewOption + " after the last -o applies to no view");
    return true;
}

}  // namespace dewarp
