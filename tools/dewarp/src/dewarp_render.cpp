/*
 * dewarp_render.cpp - the dewarp command's use of the engine.
 *
 * Principle of operation:
 *  1. One engine handle takes the picture as a 32-bit RGB input (fofInFormat, then the
 *     pixels between Fisheye_LockInBuffer and Fisheye_UnlockInBuffer).
 *  2. For a view whose circle is not fully given, the engine's circle detection runs on
 *     that input (fofThreshold | fofAutoCalibrate, in a call of its own, because the
 *     detection writes the centre and radius it finds into the caller's record). Results
 *     are kept per threshold, so several views detect once.
 *  3. One option call sets output size, circle and view; the engine's write-backs are
 *     checked, so a value the engine refused is reported, never silently replaced.
 *  4. Fisheye_OneFrame renders; the output is read back under the output lock using the
 *     description the engine wrote back (its pitch, offsets and steps).
 */
#include "dewarp_render.h"

#include <cerrno>
#include <cstring>
#include <map>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

#include "fisheye.h"
#include "picture_io.h"

namespace dewarp {
namespace {

// The engine stores source positions in 16 bits and keeps 0xFFFF as a marker.
constexpr int kMaxInputSide = 65534;

bool fail(std::string* error, const std::string& text) {
    if (error) *error = text;
    return false;
}

// A 32-bit RGB frame description: B, G, R, unused byte.
TVImage rgb32Description(uint32_t width, uint32_t height) {
    TVImage d;
    std::memset(&d, 0, sizeof d);
    d.dwWidth = width;
    d.dwHeight = height;
    d.dwStride = width;
    d.dwBitCount = 32;
    d.dwComponents = 3;
    d.pfPixelFormat = pfRGB32;
    d.adwOffset[0] = 0;
    d.adwOffset[1] = 1;
    d.adwOffset[2] = 2;
    d.abyStep[0] = d.abyStep[1] = d.abyStep[2] = 4;
    return d;
}

class Session {
public:
    ~Session() {
        if (handle_) Fisheye_Release(&handle_);
    }

    bool open(const fishgen::Image& input, std::string* error) {
        if (input.empty()) return fail(error, "empty input picture");
        if (input.width > kMaxInputSide || input.height > kMaxInputSide)
            return fail(error, "input picture " + std::to_string(input.width) + "x" +
                                   std::to_string(input.height) + " is too large (at most " +
                                   std::to_string(kMaxInputSide) + " pixels a side)");
        TFisheyeInitOptions init{FISHEYE_INTERFACE_VERSION};
        int32_t rc = Fisheye_Initial(&handle_, &init);
        if (rc != 0) {
            handle_ = nullptr;
            return fail(error, "the engine could not start (code " + std::to_string(rc) + ")");
        }
        std::memset(&opt_, 0, sizeof opt_);
        opt_.tInFormat = rgb32Description(uint32_t(input.width), uint32_t(input.height));
        opt_.dwFlags = fofInFormat;
        rc = Fisheye_SetOptions(handle_, &opt_);
        if (rc != 0)
            return fail(error, "the engine refused a " + std::to_string(input.width) + "x" +
                                   std::to_string(input.height) + " input (code " +
                                   std::to_string(rc) + ")");
        void* buffer = nullptr;
        if (Fisheye_LockInBuffer(handle_, &buffer) != 0)
            return fail(error, "the engine's input buffer could not be locked");
        if (!buffer) {
            Fisheye_UnlockInBuffer(handle_);
            return fail(error, "the engine has no input buffer");
        }
        input.toBGRX(static_cast<uint8_t*>(buffer), size_t(opt_.tInFormat.dwStride) * 4);
        Fisheye_UnlockInBuffer(handle_);
        return true;
    }

    bool render(const View& view, fishgen::Image* out, std::string* error, std::string* circle) {
        // The output description goes in first: detection recomputes the view scale from
        // the record's output height.
        opt_.tOutFormat = rgb32Description(uint32_t(view.width), uint32_t(view.height));
        int32_t cx = view.centerX, cy = view.centerY;
        uint32_t radius = view.radius;
        if (!view.centerGiven || !view.radiusGiven) {
            auto found = detected_.find(view.threshold);
            if (found == detected_.end()) {
                opt_.dwFlags = fofThreshold | fofAutoCalibrate;
                opt_.dwThreshold = view.threshold;
                if (Fisheye_SetOptions(handle_, &opt_) != 0)
                    return fail(error, "the engine's circle detection failed");
                found = detected_
                            .emplace(view.threshold,
                                     Circle{opt_.iCenterX, opt_.iCenterY, opt_.dwRadius})
                            .first;
            }
            if (!view.centerGiven) {
                cx = found->second.x;
                cy = found->second.y;
            }
            if (!view.radiusGiven) radius = found->second.r;
        }
        if (radius == 0) return fail(error, "no fisheye circle found (give --center and --radius)");

        opt_.dwFlags = fofOutFormat | fofCenter | fofRadius | fofOffset | fofTilt | fofPan |
                       fofRotate | fofZoom | fofUpsideDown | fofInterpolation;
        opt_.bLimitView = 0;
        opt_.iCenterX = cx;
        opt_.iCenterY = cy;
        opt_.dwRadius = radius;
        opt_.iOffsetX = opt_.iOffsetY = 0;
        opt_.iTilt = view.tilt;
        opt_.iPan = view.pan;
        opt_.iRotate = view.rotate;
        opt_.dwZoom = view.zoom;
        opt_.bUpsideDown = view.upsideDown ? 1 : 0;
        opt_.dwInterpolation = view.interpolation;
        int32_t rc = Fisheye_SetOptions(handle_, &opt_);
        if (rc != 0)
            return fail(error, "the engine refused the view (code " + std::to_string(rc) + ")");
        if (opt_.iTilt != view.tilt || opt_.iPan != view.pan || opt_.dwZoom != view.zoom)
            return fail(error, "the engine kept tilt " + std::to_string(opt_.iTilt) + ", pan " +
                                   std::to_string(opt_.iPan) + ", zoom " +
                                   std::to_string(opt_.dwZoom) + " instead of the asked view");
        const TVImage& o = opt_.tOutFormat;
        if (o.pfPixelFormat != pfRGB32 || o.dwWidth != uint32_t(view.width) ||
            o.dwHeight != uint32_t(view.height) || o.dwStride < o.dwWidth || o.abyStep[0] != 4)
            return fail(error, "the engine described an unexpected output frame");
        if (Fisheye_OneFrame(handle_) != 0)
            return fail(error, "the engine could not render the view");

        fishgen::Image img;
        try {
            img.rgb.assign(size_t(view.width) * view.height * 3, 0);
        } catch (const std::bad_alloc&) {
            return fail(error, "out of memory for a " + std::to_string(view.width) + "x" +
                                   std::to_string(view.height) + " view");
        }
        img.width = view.width;
        img.height = view.height;
        void* buffer = nullptr;
        if (Fisheye_LockOutBuffer(handle_, &buffer) != 0)
            return fail(error, "the engine's output buffer could not be locked");
        if (!buffer) {
            Fisheye_UnlockOutBuffer(handle_);
            return fail(error, "the engine has no output buffer");
        }
        const uint8_t* base = static_cast<const uint8_t*>(buffer);
        for (int y = 0; y < view.height; ++y) {
            const uint8_t* s = base + size_t(o.dwStride) * 4 * size_t(y);
            uint8_t* d = img.pixel(0, y);
            for (int x = 0; x < view.width; ++x, s += 4, d += 3) {
                d[0] = s[o.adwOffset[2]];
                d[1] = s[o.adwOffset[1]];
                d[2] = s[o.adwOffset[0]];
            }
        }
        Fisheye_UnlockOutBuffer(handle_);
        *out = std::move(img);
        if (circle)
            *circle = "circle (" + std::to_string(cx) + "," + std::to_string(cy) + ") radius " +
                      std::to_string(radius);
        return true;
    }

private:
    struct Circle {
        int32_t x, y;
        uint32_t r;
    };
    FISHEYE_HANDLE handle_ = nullptr;
    TFisheyeOptions opt_{};
    std::map<uint32_t, Circle> detected_;
};

// Fails when path cannot be written: its folder is missing or not writable, or a folder
// stands in its place. Checked for every output before any work, so a bad name late on
// the command line does not leave the earlier views written.
bool checkWritable(const std::string& path, std::string* error) {
    size_t slash = path.find_last_of('/');
    std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    struct stat st;
    if (::stat(dir.c_str(), &st) != 0)
        return fail(error, "cannot write '" + path + "': " + std::strerror(errno));
    if (!S_ISDIR(st.st_mode)) return fail(error, "cannot write '" + path + "': Not a directory");
    if (::access(dir.c_str(), W_OK | X_OK) != 0)
        return fail(error, "cannot write '" + path + "': " + std::strerror(errno));
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        return fail(error, "cannot write '" + path + "': Is a directory");
    return true;
}

}  // namespace

bool renderView(const fishgen::Image& input, const View& view, fishgen::Image* out,
                std::string* error, std::string* circle) {
    Session s;
    return s.open(input, error) && s.render(view, out, error, circle);
}

bool runPlan(const Plan& plan, std::string* error, std::FILE* log) {
    for (const View& v : plan.views)
        if (!checkWritable(v.output, error)) return false;
    fishgen::Image input;
    if (!fishgen::readPicture(plan.input, &input, error)) return false;
    Session s;
    if (!s.open(input, error)) return fail(error, plan.input + ": " + *error);
    for (const View& v : plan.views) {
        fishgen::Image img;
        std::string circle;
        if (!s.render(v, &img, error, &circle)) return fail(error, v.output + ": " + *error);
        fishgen::EncodeOptions eo;
        eo.jpegQuality = v.jpegQuality;
        if (!fishgen::writePicture(v.output, img, error, eo)) return false;
        if (log)
            std::fprintf(log, "%s: %dx%d, tilt %d pan %d rotate %d zoom %u, %s\n", v.output.c_str(),
                         v.width, v.height, v.tilt, v.pan, v.rotate, v.zoom, circle.c_str());
    }
    return true;
}

}  // namespace dewarp
