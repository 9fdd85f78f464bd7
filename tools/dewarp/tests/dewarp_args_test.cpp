/*
 * dewarp_args_test.cpp - the dewarp command line: accepted forms, sticky options, and a
 * one-line message naming the culprit for everything refused.
 */
#include <gtest/gtest.h>

#include "dewarp_args.h"

namespace {

using dewarp::Plan;

// Splits on single spaces and drops empty pieces, so runs of spaces add no empty arguments, while
// "--tilt=" keeps its empty value inside one token. For "a  b" the first space gives "a", the
// second gives an empty piece that is skipped, and the end of the line gives "b".
std::vector<std::string> split(const std::string& line) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i < line.size()) {
        size_t j = line.find(' ', i);
        if (j == std::string::npos) j = line.size();
        if (j > i) out.push_back(line.substr(i, j - i));
        i = j + 1;
    }
    return out;
}

// Each refused command must make parseArgs return false with a single-line message that quotes the
// offending value or option, so a user can find it in a long command line.
TEST(DewarpArgs, RefusesBadArgumentsNamingThem) {
    struct Case {
        const char* args;
        const char* mentions;  // the message must contain this
    };
    const Case cases[] = {
        {"in.jpg --bogus -o a.png", "'--bogus'"},
        {"in.jpg -x -o a.png", "'-x'"},
        {"in.jpg --tilt 91 -o a.png", "'91' for --tilt"},
        {"in.jpg --tilt -91 -o a.png", "'-91' for --tilt"},
        {"in.jpg --pan 45.5 -o a.png", "'45.5' for --pan"},
        {"in.jpg --pan abc -o a.png", "'abc' for --pan"},
        {"in.jpg --tilt= -o a.png", "'' for --tilt"},
        {"in.jpg --rotate 1e3 -o a.png", "'1e3' for --rotate"},
        {"in.jpg --zoom 0 -o a.png", "'0' for --zoom"},
        {"in.jpg --zoom 10001 -o a.png", "'10001' for --zoom"},
        {"in.jpg --zoom -5 -o a.png", "'-5' for --zoom"},
        {"in.jpg --size 640 -o a.png", "'640' for --size"},
        {"in.jpg --size 0x480 -o a.png", "'0x480' for --size"},
        {"in.jpg --size 16385x10 -o a.png", "'16385x10' for --size"},
        {"in.jpg --size 64x-48 -o a.png", "'64x-48' for --size"},
        {"in.jpg --size 99999999999999999999x2 -o a.png", "for --size"},
        {"in.jpg --interp cubic -o a.png", "'cubic' for --interp"},
        {"in.jpg --center 10 -o a.png", "'10' for --center"},
        {"in.jpg --center 10,y -o a.png", "'10,y' for --center"},
        {"in.jpg --radius 0 -o a.png", "'0' for --radius"},
        {"in.jpg --auto-calibrate=256 -o a.png", "'256' for --auto-calibrate"},
        {"in.jpg --auto-calibrate=-1 -o a.png", "'-1' for --auto-calibrate"},
        {"in.jpg --upside-down=1 -o a.png", "--upside-down takes no value"},
        {"in.jpg --quality 101 -o a.png", "'101' for --quality"},
        {"in.jpg -o a.gif", "'a.gif'"},
        {"in.jpg -o", "missing value for -o"},
        {"in.jpg --tilt", "missing value for --tilt"},
        {"in.jpg", "no output"},
        {"-o a.png", "no input"},
        {"in.jpg other.jpg -o a.png", "'other.jpg'"},
        {"in.jpg -o a.png --tilt 10", "--tilt after the last -o"},
    };
    // A fresh Plan and error string per case keep a value left by one case from satisfying the
    // next.
    for (const Case& c : cases) {
        Plan plan;
        std::string error;
        EXPECT_FALSE(dewarp::parseArgs(split(c.args), &plan, &error)) << c.args;
        EXPECT_NE(error.find(c.mentions), std::string::npos) << c.args << " -> " << error;
        EXPECT_EQ(error.find('\n'), std::string::npos) << c.args;
    }
}

// Mixes the "--opt value" and "--opt=value" forms and shows what is taken as given: an upper-case
// X in the size, an upper-case extension, a negative centre coordinate, and a rotation of -400
// that is stored unchanged rather than wrapped.
TEST(DewarpArgs, AcceptsEveryOptionInBothForms) {
    Plan plan;
    std::string error;
    ASSERT_TRUE(dewarp::parseArgs(
        split("in.bmp --size=320X200 --tilt -89 --pan=89 --rotate -400 --zoom 250 "
              "--interp nearest --upside-down --center=-5,1200 --radius 600 --quality 50 "
              "-o out.JPG"),
        &plan, &error))
        << error;
    ASSERT_EQ(plan.views.size(), 1u);
    const dewarp::View& v = plan.views[0];
    EXPECT_EQ(plan.input, "in.bmp");
    EXPECT_EQ(v.output, "out.JPG");
    EXPECT_EQ(v.width, 320);
    EXPECT_EQ(v.height, 200);
    EXPECT_EQ(v.tilt, -89);
    EXPECT_EQ(v.pan, 89);
    EXPECT_EQ(v.rotate, -400);
    EXPECT_EQ(v.zoom, 250u);
    // Nearest is stored as 0; the defaults test below shows bilinear as 1.
    EXPECT_EQ(v.interpolation, 0u);
    EXPECT_TRUE(v.upsideDown);
    EXPECT_TRUE(v.centerGiven);
    EXPECT_EQ(v.centerX, -5);
    EXPECT_EQ(v.centerY, 1200);
    EXPECT_TRUE(v.radiusGiven);
    EXPECT_EQ(v.radius, 600u);
    EXPECT_EQ(v.jpegQuality, 50);
    // Tilt -89 and pan 89 are inside the accepted range, so nothing is adjusted and no note is
    // produced.
    EXPECT_TRUE(plan.notes.empty());
}

TEST(DewarpArgs, DefaultsDetectTheCircleAndRenderBilinear640x480) {
    Plan plan;
    std::string error;
    ASSERT_TRUE(dewarp::parseArgs(split("in.jpg -o a.png"), &plan, &error)) << error;
    const dewarp::View& v = plan.views.at(0);
    EXPECT_EQ(v.width, 640);
    EXPECT_EQ(v.height, 480);
    EXPECT_EQ(v.zoom, 100u);
    EXPECT_EQ(v.interpolation, 1u);
    EXPECT_FALSE(v.centerGiven);
    EXPECT_FALSE(v.radiusGiven);
    // With no --auto-calibrate the threshold stays 0; the sticky test shows --auto-calibrate=90
    // setting it to 90.
    EXPECT_EQ(v.threshold, 0u);
}

// Each -o takes a copy of the options set so far, and later options change only the views after
// it. Here --size and --tilt given once reach all four views, --pan 30 reaches B, C and D, and
// --no-upside-down turns off for C what B switched on.
TEST(DewarpArgs, OptionsStickFromOneViewToTheNext) {
    Plan plan;
    std::string error;
    ASSERT_TRUE(dewarp::parseArgs(split("in.jpg --size 64x48 --tilt 45 --pan 0 -o A.png "
                                        "--pan 30 --upside-down -o B.png --no-upside-down "
                                        "--center 10,20 -o C.png --auto-calibrate=90 -o D.png"),
                                  &plan, &error))
        << error;
    ASSERT_EQ(plan.views.size(), 4u);
    const auto& A = plan.views[0];
    const auto& B = plan.views[1];
    const auto& C = plan.views[2];
    const auto& D = plan.views[3];
    EXPECT_EQ(A.output, "A.png");
    EXPECT_EQ(A.pan, 0);
    EXPECT_FALSE(A.upsideDown);
    EXPECT_EQ(B.width, 64);
    EXPECT_EQ(B.tilt, 45);
    EXPECT_EQ(B.pan, 30);
    EXPECT_TRUE(B.upsideDown);
    EXPECT_FALSE(C.upsideDown);
    EXPECT_TRUE(C.centerGiven);
    // Giving a centre does not mark the radius as given; it is still left to detection.
    EXPECT_FALSE(C.radiusGiven);
    EXPECT_EQ(C.pan, 30);
    // --auto-calibrate drops a given centre again and sets the threshold.
    EXPECT_FALSE(D.centerGiven);
    EXPECT_EQ(D.threshold, 90u);
}

// A view at 90 degrees would look exactly along the horizon, which the engine cannot
// reach; the command takes the nearest view it can show and says so.
TEST(DewarpArgs, NinetyDegreesIsTakenAs89WithANote) {
    Plan plan;
    std::string error;
    ASSERT_TRUE(dewarp::parseArgs(split("in.jpg --tilt -90 --pan 90 -o a.png"), &plan, &error));
    EXPECT_EQ(plan.views[0].tilt, -89);
    EXPECT_EQ(plan.views[0].pan, 89);
    // One note per adjusted angle; --tilt comes first on the line, so the pan note is the second.
    ASSERT_EQ(plan.notes.size(), 2u);
    EXPECT_NE(plan.notes[1].find("--pan 90 taken as 89"), std::string::npos) << plan.notes[1];
}

TEST(DewarpArgs, HelpAndDashNames) {
    Plan plan;
    std::string error;
    ASSERT_TRUE(dewarp::parseArgs({"--help"}, &plan, &error));
    EXPECT_TRUE(plan.help);
    // The "--" ends option parsing, so "-odd.jpg" is taken as the input even though it begins with
    // a dash, and -o may come before the input.
    ASSERT_TRUE(dewarp::parseArgs({"-o", "x.png", "--", "-odd.jpg"}, &plan, &error)) << error;
    EXPECT_EQ(plan.input, "-odd.jpg");
}

}  // namespace
