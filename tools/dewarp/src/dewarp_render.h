/*
 * dewarp_render.h - runs a parsed dewarp command through the engine's exports.
 *
 * The picture is read once, written into one engine handle's input buffer as 32-bit RGB,
 * and every view of the plan is set up with Fisheye_SetOptions, rendered with
 * Fisheye_OneFrame, read back between Fisheye_LockOutBuffer and Fisheye_UnlockOutBuffer
 * and written to its file (through a temporary file and a rename).
 */
#ifndef VCA_DEWARP_RENDER_H
#define VCA_DEWARP_RENDER_H

#include <cstdio>
#include <string>

#include "dewarp_args.h"
#include "fishgen.h"

namespace dewarp {

/* Dewarps one view of an RGB picture through a fresh engine handle. The view's output
 * name is not used. On failure returns false with a one-line message. */
bool renderView(const fishgen::Image& input, const View& view, fishgen::Image* out,
                std::string* error, std::string* circle = nullptr);

/* Runs the whole plan: checks that every output can be written, reads the input, writes
 * each view. Prints one line per written view to log (when not null). Returns false with
 * a one-line message on the first failure. */
bool runPlan(const Plan& plan, std::string* error, std::FILE* log);

}  // namespace dewarp

#endif /* VCA_DEWARP_RENDER_H */
