/*
 * dewarp_cli_test.cpp - the dewarp program end to end: exit codes and one-line messages,
 * several views in one call, and no file written (or half-written) when something fails.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "fishgen.h"
#include "picture_io.h"

// Declared here so the spawned program gets this test's environment through posix_spawn.
extern char** environ;

namespace {

struct Result {
    int status = -1;
    std::string out, err;
};

// Reads a whole file as bytes; a file that cannot be opened gives an empty string.
std::string slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

class DewarpCli : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The suite shares one temporary folder holding the input pictures; each test then gets
        // its own subfolder for outputs.
        char tmpl[] = "/tmp/dewarp_cli_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        s_dir = tmpl;
        // A small off-centre fisheye picture of the synthetic room.
        fishgen::FisheyeShot shot;
        shot.width = 320;
        shot.height = 240;
        // The lens circle is centred at (166,118) with radius 110 while the picture's middle is
        // (160,120), so assuming a centred circle would fail the detection test.
        shot.lens = {166, 118, 110};
        shot.supersample = 2;
        std::string err;
        const fishgen::Image room = fishgen::renderFisheye(fishgen::Scene{}, shot);
        ASSERT_TRUE(fishgen::writePicture(s_dir + "/in.png", room, &err)) << err;
        // Hostile inputs: a JPEG cut to 40 %, and a small progressive one whose header
        // claims 20000x20000.
        fishgen::EncodeOptions progressive;
        progressive.jpegProgressive = true;
        std::vector<uint8_t> jpeg;
        ASSERT_TRUE(fishgen::encodePicture(room, fishgen::PictureFormat::Jpeg, &jpeg, &err));
        std::ofstream(s_dir + "/cut.jpg", std::ios::binary)
            .write(reinterpret_cast<const char*>(jpeg.data()), long(jpeg.size() * 4 / 10));
        ASSERT_TRUE(
            fishgen::encodePicture(room, fishgen::PictureFormat::Jpeg, &jpeg, &err, progressive));
        // Finds the first 0xFF 0xC2 byte pair after the first two bytes and overwrites the two
        // 16-bit values at offsets 5 and 7 after it, high byte first: 20000 >> 8 is 78, 20000 &
        // 0xFF is 32, and 78 * 256 + 32 is 20000. The bound i + 9 < size keeps i + 8 inside the
        // buffer.
        for (size_t i = 2; i + 9 < jpeg.size(); ++i)
            if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xC2) {
                jpeg[i + 5] = jpeg[i + 7] = 20000 >> 8;
                jpeg[i + 6] = jpeg[i + 8] = 20000 & 0xFF;
                break;
            }
        std::ofstream(s_dir + "/bomb.jpg", std::ios::binary)
            .write(reinterpret_cast<const char*>(jpeg.data()), long(jpeg.size()));
    }
    static void TearDownTestSuite() {
        std::string cmd = "rm -rf '" + s_dir + "'";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
    }
    void SetUp() override {
        // Each test's outputs go to a folder named after the test; mkdir fails if it already
        // exists, so every test starts from an empty folder that files() can check.
        out = s_dir + "/" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
        ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
    }

    static Result run(std::vector<std::string> args) {
        Result r;
        // Captured output goes to the suite folder, not the test's folder, so it never shows up in
        // files(); O_TRUNC clears what the previous run left.
        std::string o = s_dir + "/stdout", e = s_dir + "/stderr";
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, o.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&fa, 2, e.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // The program path is also passed as argv[0]; argv points into the strings of args, which
        // live until the call returns.
        args.insert(args.begin(), DEWARP_PATH);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_t pid;
        if (posix_spawn(&pid, DEWARP_PATH, &fa, nullptr, argv.data(), environ) == 0) {
            int st = 0;
            waitpid(pid, &st, 0);
            // A normal exit gives its exit code and an end by signal gives 128 plus the signal
            // number, e.g. signal 11 gives 139, so a crash never reads as 0, 1 or 2.
            r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        }
        posix_spawn_file_actions_destroy(&fa);
        r.out = slurp(o);
        r.err = slurp(e);
        return r;
    }

    // Lists the test's output folder sorted, so tests can compare it with an exact list.
    std::vector<std::string> files() const {
        std::vector<std::string> names;
        DIR* d = opendir(out.c_str());
        while (dirent* e = readdir(d))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
                names.push_back(e->d_name);  // hidden names too: a left-over temporary file
        closedir(d);
        std::sort(names.begin(), names.end());
        return names;
    }

    static std::string input() { return s_dir + "/in.png"; }
    static inline std::string s_dir;
    std::string out;
};

// Usage errors exit with 2 and failures while reading or writing with 1; either way stderr holds
// exactly one line starting with "dewarp: " and the folder stays empty. The "@/missing/b.png" case
// shows that a writable a.png is not written when a later output cannot be, and "remature end"
// matches with either a capital or a small p.
TEST_F(DewarpCli, FailuresGiveOneLineNamingTheCulpritAndWriteNothing) {
    struct Case {
        std::vector<std::string> args;  // "@" stands for the output folder
        int status;
        const char* mentions;
    };
    const std::string in = input();
    const Case cases[] = {
        {{in, "--frobnicate", "-o", "@/a.png"}, 2, "--frobnicate"},
        {{in, "--tilt", "120", "-o", "@/a.png"}, 2, "--tilt"},
        {{in, "--zoom", "0", "-o", "@/a.png"}, 2, "--zoom"},
        {{in, "--interp", "sharp", "-o", "@/a.png"}, 2, "sharp"},
        {{in, "-o", "@/a.png", "-o", "@/b.tiff"}, 2, "b.tiff"},
        {{in, "-o", "@/a.png", "--pan", "10"}, 2, "--pan"},
        {{"/nonexistent/in.jpg", "-o", "@/a.png"}, 1, "/nonexistent/in.jpg"},
        {{"@", "-o", "@/a.png"}, 1, "cannot read"},
        {{in, "-o", "@/a.png", "-o", "@/missing/b.png"}, 1, "missing/b.png"},
        {{s_dir + "/cut.jpg", "-o", "@/a.png"}, 1, "remature end"},
        {{s_dir + "/bomb.jpg", "-o", "@/a.png"}, 1, "20000x20000"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args;
        for (std::string a : c.args) {
            // A bare "@" becomes the output folder itself, which is then given as an unreadable
            // input.
            if (a.rfind("@", 0) == 0) a = out + a.substr(1);
            args.push_back(a);
        }
        Result r = run(args);
        EXPECT_EQ(r.status, c.status) << args[1] << " " << r.err;
        EXPECT_NE(r.err.find(c.mentions), std::string::npos) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_EQ(r.err.rfind("dewarp: ", 0), 0u) << r.err;
        // The folder is shared by all cases of this test, so a file left by any earlier case would
        // also fail here.
        EXPECT_TRUE(files().empty()) << "after " << r.err;
    }
}

TEST_F(DewarpCli, UnreadablePictureContentIsReported) {
    std::ofstream(out + "/fake.jpg") << "this is no picture";
    Result r = run({out + "/fake.jpg", "-o", out + "/a.png"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("fake.jpg"), std::string::npos) << r.err;
    // Only the fake input remains: no a.png and no temporary file.
    EXPECT_EQ(files(), std::vector<std::string>{"fake.jpg"});
}

// Three views in one call: the second inherits size and tilt, the third also inherits pan 90,
// which stderr reports as taken as 89, and adds upside-down and nearest.
TEST_F(DewarpCli, SeveralViewsInOneCallMatchSeparateCalls) {
    Result r = run({input(), "--size", "160x120", "--tilt", "45", "--pan", "0", "-o",
                    out + "/A.png", "--pan", "90", "-o", out + "/B.png", "--upside-down",
                    "--interp", "nearest", "-o", out + "/C.jpg"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 3) << r.out;
    EXPECT_NE(r.err.find("--pan 90 taken as 89"), std::string::npos) << r.err;
    EXPECT_EQ(files(), (std::vector<std::string>{"A.png", "B.png", "C.jpg"}));

    fishgen::Image a, b, c;
    std::string err;
    ASSERT_TRUE(fishgen::readPicture(out + "/A.png", &a, &err)) << err;
    ASSERT_TRUE(fishgen::readPicture(out + "/B.png", &b, &err)) << err;
    ASSERT_TRUE(fishgen::readPicture(out + "/C.jpg", &c, &err)) << err;
    EXPECT_EQ(a.width, 160);
    EXPECT_EQ(c.height, 120);
    EXPECT_NE(a.rgb, b.rgb);

    // The same views, one per call: state left over from an earlier view would show.
    ASSERT_EQ(
        run({input(), "--size", "160x120", "--tilt", "45", "--pan", "89", "-o", out + "/B1.png"})
            .status,
        0);
    // A1 is rendered after B1, the reverse of the first call's order, so state carried from one
    // view to the next would make the byte comparisons below differ; B1 gives pan 89 directly, the
    // value 90 became.
    ASSERT_EQ(
        run({input(), "--size", "160x120", "--tilt", "45", "--pan", "0", "-o", out + "/A1.png"})
            .status,
        0);
    EXPECT_EQ(slurp(out + "/A.png"), slurp(out + "/A1.png"));
    EXPECT_EQ(slurp(out + "/B.png"), slurp(out + "/B1.png"));
}

// The circle each view used, as the program reports it: "circle (x,y) radius r".
bool reportedCircle(const std::string& out, int* x, int* y, int* r) {
    size_t at = out.find("circle (");
    // Only the first occurrence is read, and sscanf must fill all three numbers for a true result.
    return at != std::string::npos &&
           std::sscanf(out.c_str() + at, "circle (%d,%d) radius %d", x, y, r) == 3;
}

TEST_F(DewarpCli, DetectsTheCircleUnlessGiven) {
    int x, y, r;
    Result detected = run({input(), "--size", "80x60", "-o", out + "/auto.png"});
    ASSERT_EQ(detected.status, 0) << detected.err;
    ASSERT_TRUE(reportedCircle(detected.out, &x, &y, &r)) << detected.out;
    // Detection must land within one pixel of the lens circle set in SetUpTestSuite.
    EXPECT_NEAR(x, 166, 1);
    EXPECT_NEAR(y, 118, 1);
    EXPECT_NEAR(r, 110, 1);
    const int detectedRadius = r;

    // A given centre replaces the detected one; the radius is still detected.
    Result moved =
        run({input(), "--size", "80x60", "--center", "130,118", "-o", out + "/moved.png"});
    ASSERT_EQ(moved.status, 0) << moved.err;
    ASSERT_TRUE(reportedCircle(moved.out, &x, &y, &r)) << moved.out;
    EXPECT_EQ(x, 130);
    EXPECT_EQ(y, 118);
    EXPECT_EQ(r, detectedRadius);

    Result given = run({input(), "--size", "80x60", "--center", "166,118", "--radius", "110", "-o",
                        out + "/given.png"});
    ASSERT_EQ(given.status, 0) << given.err;
    ASSERT_TRUE(reportedCircle(given.out, &x, &y, &r)) << given.out;
    EXPECT_EQ(r, 110);

    fishgen::Image a, b;
    std::string err;
    ASSERT_TRUE(fishgen::readPicture(out + "/given.png", &a, &err));
    ASSERT_TRUE(fishgen::readPicture(out + "/moved.png", &b, &err));
    EXPECT_LT(fishgen::psnr(a, b), 20.0);  // the moved centre really moved the view
}

TEST_F(DewarpCli, ExistingOutputIsReplacedWhole) {
    std::string target = out + "/view.png";
    // The old file is far larger than the new picture, so any of its bytes left after the new data
    // would keep the result from decoding; the listing then shows that no temporary file was left
    // beside it.
    std::ofstream(target) << std::string(100000, 'x');
    Result r = run({input(), "--size", "32x24", "-o", target});
    ASSERT_EQ(r.status, 0) << r.err;
    fishgen::Image img;
    std::string err;
    EXPECT_TRUE(fishgen::readPicture(target, &img, &err)) << err;
    EXPECT_EQ(files(), std::vector<std::string>{"view.png"});
}

TEST_F(DewarpCli, HelpExitsCleanly) {
    Result r = run({"--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("--auto-calibrate"), std::string::npos);
    EXPECT_TRUE(r.err.empty());
}

}  // namespace
