/*
 * dewarp_main.cpp - the dewarp program: a command-line front end on the engine.
 *
 * Exit status: 0 when every view was written, 2 for a bad command line (nothing is read
 * or written), 1 when the input cannot be read, the engine fails or a file cannot be
 * written. Every failure is reported in one line on stderr, naming what failed.
 */
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "dewarp_args.h"
#include "dewarp_render.h"

namespace {

int run(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    dewarp::Plan plan;
    std::string error;
    if (!dewarp::parseArgs(args, &plan, &error)) {
        std::fprintf(stderr, "dewarp: %s\n", error.c_str());
        return 2;
    }
    if (plan.help) {
        std::fputs(dewarp::kUsage, stdout);
        return 0;
    }
    for (const std::string& note : plan.notes)
        std::fprintf(stderr, "dewarp: note: %s\n", note.c_str());
    if (!dewarp::runPlan(plan, &error, stdout)) {
        std::fprintf(stderr, "dewarp: %s\n", error.c_str());
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {  // out of memory in a string or a list
        std::fprintf(stderr, "dewarp: %s\n", e.what());
        return 1;
    }
}
