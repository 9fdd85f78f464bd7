/*
 * dewarp_args.h - the dewarp command line, turned into a list of views to write.
 *
 * Options are sticky: each one changes the current settings, and every "-o FILE" writes
 * one view with the settings as they stand at that point, so
 *     dewarp in.jpg --size 640x480 --tilt 45 -o a.png --pan 30 -o b.png
 * writes two 640x480 views at tilt 45, the second panned by 30 degrees.
 * The whole command line is checked before anything is read or written.
 */
#ifndef VCA_DEWARP_ARGS_H
#define VCA_DEWARP_ARGS_H

#include <cstdint>
#include <string>
#include <vector>

namespace dewarp {

// Limits of the values the command accepts.
constexpr int kMaxOutputSide = 16384;
constexpr int kMaxAngle = 89;            // tilt and pan, whole degrees
constexpr uint32_t kMaxZoom = 10000;     // percent
constexpr int kMaxCoordinate = 1000000;  // centre and radius, input pixels

struct View {
    std::string output;  // picture file; its extension picks the type
    int width = 640;
    int height = 480;
    int tilt = 0;
    int pan = 0;
    int rotate = 0;
    uint32_t zoom = 100;
    uint32_t interpolation = 1;  // 0 nearest, 1 bilinear, 2 bicubic (engine codes)
    bool upsideDown = false;
    // Circle: detected in the picture unless given; a given centre or radius overrides
    // the detected one.
    bool centerGiven = false;
    int centerX = 0;
    int centerY = 0;
    bool radiusGiven = false;
    uint32_t radius = 0;
    uint32_t threshold = 0;  // detection brightness level; 0 = the picture's mean
    int jpegQuality = 92;
};

struct Plan {
    bool help = false;
    std::string input;
    std::vector<View> views;
    std::vector<std::string> notes;  // adjustments worth telling the user (one line each)
};

/* Parses the arguments (without the program name). On failure returns false with a
 * one-line message naming the offending argument. */
bool parseArgs(const std::vector<std::string>& args, Plan* plan, std::string* error);

extern const char kUsage[];

}  // namespace dewarp

#endif /* VCA_DEWARP_ARGS_H */
