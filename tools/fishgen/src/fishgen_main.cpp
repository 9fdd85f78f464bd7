/*
 * fishgen_main.cpp - the fishgen program: writes synthetic fisheye pictures and their
 * perspective ground truth, and regenerates the bundled sample pictures.
 *
 *   fishgen [--size WxH] [--center X,Y] [--radius R] [--phase P] -o fisheye.jpg
 *   fishgen --view [--size WxH] [--tilt T] [--pan P] [--rotate R] [--zoom Z]
 *           [--offset X,Y] [--upside-down] [--phase P] -o view.png
 *   fishgen --samples DIR
 *
 * The picture type follows the output name (.jpg, .png, .bmp). A bad argument gets a
 * one-line message and exit status 2; a failed write exit status 1.
 */
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "fishgen.h"
#include "picture_io.h"

namespace {

// Printed by --help. The fisheye defaults it names are the ones run sets up (1280x960, centre from
// the size, radius 0.46 of the shorter side, supersample 3); supersample 4 and the view's own size
// apply only when --view is given.
const char kUsage[] =
    "usage: fishgen [options] -o FILE      write a synthetic fisheye picture (or --view)\n"
    "       fishgen --samples DIR          write the bundled sample pictures into DIR\n"
    "options:\n"
    "  --view              render the perspective ground truth instead of the fisheye\n"
    "  --size WxH          picture size (fisheye 1280x960, view 640x480)\n"
    "  --center X,Y        fisheye circle centre in pixels (default: picture centre)\n"
    "  --radius R          radius of the 90-degree circle (default: 0.46 x shorter side)\n"
    "  --tilt/--pan/--rotate DEG, --zoom PERCENT, --offset X,Y, --upside-down  (view)\n"
    "  --phase P           moves the floor disc and the clock hand (period 1)\n"
    "  --supersample N     samples per pixel along each axis, 1..16 (default 3 / 4)\n"
    "  --quality Q         JPEG quality 1..100 (default 92)\n"
    "  --bmp32             write 32-bit BMP instead of 24-bit\n";

// Never returns: every bad argument ends the process here with status 2, so the parsing helpers
// need no error result and their callers can treat any value they get back as valid.
[[noreturn]] void usageError(const std::string& text) {
    std::fprintf(stderr, "fishgen: %s\n", text.c_str());
    std::exit(2);
}

// Accepts a value only if strtod consumes all of it and the result is finite: "12px" stops at 'p',
// a too large "1e999" sets errno, and "inf" or "nan", which strtod parses, fail isfinite. The
// empty check is needed because on an empty string strtod leaves end at the start, where *end is
// already the terminator.
double parseNumber(const std::string& opt, const std::string& v) {
    char* end = nullptr;
    errno = 0;
    double d = std::strtod(v.c_str(), &end);
    if (v.empty() || *end || errno || !std::isfinite(d))
        usageError("invalid value '" + v + "' for " + opt);
    return d;
}

// Splits at the first separator only: "1280x960" gives 1280 and 960, while "1x2x3" leaves "2x3"
// for the second number and is refused there. A value with no separator is refused before any
// number is read.
void parsePair(const std::string& opt, const std::string& v, char sep, double* a, double* b) {
    size_t at = v.find(sep);
    if (at == std::string::npos) usageError("invalid value '" + v + "' for " + opt);
    *a = parseNumber(opt, v.substr(0, at));
    *b = parseNumber(opt, v.substr(at + 1));
}

// An empty picture means the renderer refused the size or could not allocate it. On success,
// "path: WxH" is printed on standard output.
bool save(const std::string& path, const fishgen::Image& img, const fishgen::EncodeOptions& eo) {
    std::string error;
    if (img.empty()) {
        std::fprintf(stderr, "fishgen: cannot render a picture of that size\n");
        return false;
    }
    if (!fishgen::writePicture(path, img, &error, eo)) {
        std::fprintf(stderr, "fishgen: %s\n", error.c_str());
        return false;
    }
    std::printf("%s: %dx%d\n", path.c_str(), img.width, img.height);
    return true;
}

// The bundled samples: the centres lie off the picture centre on purpose, so that a viewer
// or a test that assumes a centred circle is caught.
int writeSamples(const std::string& dir) {
    struct Sample {
        const char* name;
        int w, h;
        double cx, cy, r, phase;
        int quality;
    };
    // Quality 0 marks the BMP entry, which keeps the default JPEG quality because it is not used.
    // The centres lie off the middle, e.g. 660,470 against 639.5,479.5 for 1280x960.
    const Sample samples[] = {
        {"fisheye_room.jpg", 1280, 960, 660, 470, 450, 0.0, 80},
        {"fisheye_room_small.jpg", 640, 480, 312, 246, 226, 0.25, 85},
        {"fisheye_room.bmp", 256, 192, 131, 94, 90, 0.5, 0},
    };
    bool ok = true;
    for (const Sample& s : samples) {
        fishgen::FisheyeShot shot;
        shot.width = s.w;
        shot.height = s.h;
        shot.lens = {s.cx, s.cy, s.r};
        shot.supersample = 4;
        fishgen::Scene scene;
        scene.phase = s.phase;
        fishgen::EncodeOptions eo;
        if (s.quality) eo.jpegQuality = s.quality;
        // save comes before the && so that a failed sample does not stop the later ones being
        // written; the status is 1 if any of them failed.
        ok = save(dir + "/" + s.name, fishgen::renderFisheye(scene, shot), eo) && ok;
    }
    return ok ? 0 : 1;
}

// All arguments are parsed before anything is rendered. A later option overrides an earlier one,
// and the position of -o or --view among the options does not matter. --samples then takes
// precedence and ignores every other option.
int run(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    bool view = false;
    bool sizeGiven = false, centerGiven = false, radiusGiven = false, ssGiven = false;
    int w = 1280, h = 960;
    double cx = 0, cy = 0, radius = 0;
    fishgen::ViewParams vp;
    fishgen::Scene scene;
    fishgen::EncodeOptions eo;
    int supersample = 3;
    std::string out, samplesDir;

    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Takes the next argument as this option's value and moves i past it, so the value is
        // never read as an option itself. A trailing option without a value ends with status 2.
        auto value = [&]() -> std::string {
            if (i + 1 >= args.size()) usageError("missing value for " + a);
            return args[++i];
        };
        // Returns at once with status 0. Arguments before it have already been checked, though,
        // and a bad one has already ended the program.
        if (a == "--help" || a == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (a == "--view") {
            view = true;
        } else if (a == "--samples") {
            samplesDir = value();
        } else if (a == "-o") {
            out = value();
        } else if (a == "--size") {
            double dw, dh;
            std::string v = value();
            parsePair(a, v, 'x', &dw, &dh);
            // The bounds are checked on the double before int(), so the conversion cannot
            // overflow. The floor test refuses fractions such as 640.5x480.
            if (dw < 1 || dh < 1 || dw > fishgen::kMaxSide || dh > fishgen::kMaxSide ||
                dw != std::floor(dw) || dh != std::floor(dh))
                usageError("invalid value '" + v + "' for --size");
            w = int(dw);
            h = int(dh);
            sizeGiven = true;
        } else if (a == "--center") {
            parsePair(a, value(), ',', &cx, &cy);
            centerGiven = true;
        } else if (a == "--radius") {
            std::string v = value();
            radius = parseNumber(a, v);
            if (radius <= 0) usageError("invalid value '" + v + "' for --radius");
            radiusGiven = true;
        } else if (a == "--tilt") {
            vp.tilt = parseNumber(a, value());
        } else if (a == "--pan") {
            vp.pan = parseNumber(a, value());
        } else if (a == "--rotate") {
            vp.rotate = parseNumber(a, value());
        } else if (a == "--zoom") {
            std::string v = value();
            vp.zoom = parseNumber(a, v);
            if (vp.zoom <= 0) usageError("invalid value '" + v + "' for --zoom");
        } else if (a == "--offset") {
            double ox, oy;
            parsePair(a, value(), ',', &ox, &oy);
            // Offsets are rounded to whole pixels; lround takes halves away from zero, so 2.5
            // becomes 3 and -2.5 becomes -3.
            vp.offsetX = int(std::lround(ox));
            vp.offsetY = int(std::lround(oy));
        } else if (a == "--upside-down") {
            vp.upsideDown = true;
        } else if (a == "--phase") {
            scene.phase = parseNumber(a, value());
        } else if (a == "--supersample") {
            std::string v = value();
            double n = parseNumber(a, v);
            // Same range that render clamps to, but out-of-range values are refused here instead
            // of being clamped silently.
            if (n < 1 || n > 16 || n != std::floor(n))
                usageError("invalid value '" + v + "' for --supersample");
            supersample = int(n);
            ssGiven = true;
        } else if (a == "--quality") {
            std::string v = value();
            double q = parseNumber(a, v);
            if (q < 1 || q > 100) usageError("invalid value '" + v + "' for --quality");
            // Fractions are cut, not rounded: 92.7 gives quality 92.
            eo.jpegQuality = int(q);
        } else if (a == "--bmp32") {
            eo.bmpBits = 32;
        } else {
            usageError("unknown option '" + a + "'");
        }
    }

    if (!samplesDir.empty()) return writeSamples(samplesDir);
    if (out.empty()) usageError("no output file (-o FILE)");
    // The name is checked before rendering, so a wrong extension fails at once instead of after
    // the picture is drawn.
    if (fishgen::formatFromName(out) == fishgen::PictureFormat::Unknown)
        usageError("unknown picture type for '" + out + "' (use .png, .jpg or .bmp)");

    if (view) {
        // Without --size the view keeps the size ViewParams starts with; the fisheye defaults held
        // in w and h are not passed on.
        if (sizeGiven) {
            vp.width = w;
            vp.height = h;
        }
        vp.supersample = ssGiven ? supersample : 4;
        return save(out, fishgen::renderView(scene, vp), eo) ? 0 : 1;
    }
    fishgen::FisheyeShot shot;
    shot.width = w;
    shot.height = h;
    // Pixel centres sit at whole coordinates, so the middle of a 1280-wide picture is (1280 - 1) /
    // 2 = 639.5, between pixels 639 and 640.
    shot.lens.centerX = centerGiven ? cx : (w - 1) / 2.0;
    shot.lens.centerY = centerGiven ? cy : (h - 1) / 2.0;
    // 0.46 of the shorter side keeps the 90-degree circle inside the picture: 1280x960 gives
    // radius 441.6 around y = 479.5, leaving about 38 pixels above and below.
    shot.lens.radius = radiusGiven ? radius : 0.46 * std::min(w, h);
    shot.supersample = supersample;
    return save(out, fishgen::renderFisheye(scene, shot), eo) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {  // out of memory in a string or a list
        std::fprintf(stderr, "fishgen: %s\n", e.what());
        return 1;
    }
}
