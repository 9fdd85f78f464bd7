/*
 * fishgen_cli_test.cpp - the fishgen program: the bundled samples are what it makes, and
 * bad arguments are refused in one line.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "picture_io.h"

namespace {

// Reads the whole file as raw bytes; a file that cannot be opened gives an empty string, so a
// comparison against it fails instead of throwing.
std::string slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

// std::system runs cmd through the shell; the result is the command's exit code, or -1 when it did
// not exit normally, for example when a signal killed it.
int runShell(const std::string& cmd) {
    int st = std::system(cmd.c_str());
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

class FishgenCli : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array and not a
        // string literal.
        char tmpl[] = "/tmp/fishgen_cli_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    // The single quotes keep the shell from splitting the path, and a failed removal fails the
    // test.
    void TearDown() override { ASSERT_EQ(runShell("rm -rf '" + dir + "'"), 0); }
    std::string dir;
};

// The committed samples must come out of the generator unchanged, so that their
// documented centres and radii stay true. The BMP is compared byte for byte (no codec in
// between); the JPEGs by content.
TEST_F(FishgenCli, RegeneratesTheBundledSamples) {
    // The committed samples are found through this environment variable; without it the test stops
    // before running anything.
    const char* src = std::getenv("VCA_SOURCE_DIR");
    ASSERT_NE(src, nullptr) << "VCA_SOURCE_DIR is not set (run through ctest)";
    // The samples are written into the temporary directory with stdout discarded, and a nonzero
    // exit stops the test before any comparison.
    ASSERT_EQ(runShell(std::string(FISHGEN_PATH) + " --samples '" + dir + "' >/dev/null"), 0);
    const std::string samples = std::string(src) + "/samples/";
    EXPECT_EQ(slurp(dir + "/fisheye_room.bmp"), slurp(samples + "fisheye_room.bmp"));
    for (const char* name : {"fisheye_room.jpg", "fisheye_room_small.jpg"}) {
        fishgen::Image made, committed;
        std::string err;
        ASSERT_TRUE(fishgen::readPicture(dir + "/" + name, &made, &err)) << err;
        ASSERT_TRUE(fishgen::readPicture(samples + name, &committed, &err)) << err;
        // Each JPEG must reach a PSNR above 45 dB against its committed twin.
        EXPECT_GT(fishgen::psnr(committed, made), 45.0) << name;
    }
}

TEST_F(FishgenCli, RefusesBadArguments) {
    // Each entry has one flaw: an unknown flag, a bare size of 10, a negative radius, a
    // supersample of 17, a .gif output, and a command with no -o at all.
    const char* bad[] = {"--bogus -o x.png",          "--size 10 -o x.png", "--radius -3 -o x.png",
                         "--supersample 17 -o x.png", "-o x.gif",           "--size 64x48"};
    for (const char* args : bad) {
        std::string err = dir + "/err";
        // stderr goes to a file in the temporary directory, which is overwritten on each pass.
        int rc = runShell(std::string(FISHGEN_PATH) + " " + args + " 2>'" + err + "'");
        // Every refusal must exit with 2, not 1 or a signal.
        EXPECT_EQ(rc, 2) << args;
        std::string text = slurp(err);
        // Exactly one newline means the whole complaint is a single line.
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << args << ": " << text;
    }
}

TEST_F(FishgenCli, WritesAViewAndAFisheye) {
    // The output extensions choose the formats: PNG for the view and BMP for the fisheye.
    ASSERT_EQ(runShell(std::string(FISHGEN_PATH) + " --view --size 64x48 --tilt 30 -o '" + dir +
                       "/v.png' >/dev/null"),
              0);
    ASSERT_EQ(runShell(std::string(FISHGEN_PATH) + " --size 80x60 --center 40,30 --radius 28 -o '" +
                       dir + "/f.bmp' >/dev/null"),
              0);
    fishgen::Image v, f;
    std::string err;
    ASSERT_TRUE(fishgen::readPicture(dir + "/v.png", &v, &err)) << err;
    ASSERT_TRUE(fishgen::readPicture(dir + "/f.bmp", &f, &err)) << err;
    EXPECT_EQ(v.width, 64);
    EXPECT_EQ(f.height, 60);
    // With centre (40, 30) and radius 28, pixel (0, 0) lies hypot(40, 30) = 50 pixels from the
    // centre, far outside the circle, so it must be pure black.
    const uint8_t* corner = f.pixel(0, 0);
    EXPECT_EQ(corner[0] + corner[1] + corner[2], 0);  // outside the circle
}

}  // namespace
