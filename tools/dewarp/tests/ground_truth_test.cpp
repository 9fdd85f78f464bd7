/*
 * ground_truth_test.cpp - the engine's dewarped views against the true perspective views.
 *
 * fishgen renders the same room twice: as an equidistant fisheye picture (the engine's
 * input) and directly as the perspective view the engine is asked for. The engine's
 * bilinear output, obtained through its exports alone, must match the direct rendering.
 * A wrong sign or axis in the geometry, a centre off by a pixel, a bad angle table or
 * broken interpolation weights all cost many decibels.
 *
 * Pixels that look within 3 degrees of the fisheye's horizon are left out: there the
 * engine's own "behind the lens" rule and the 90-degree rim of the picture decide, not
 * the scene.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "dewarp_render.h"
#include "fishgen.h"

namespace {

// Reached on the views below: about 33 to 36 dB. The bound leaves a margin for rounding
// differences, not for geometry errors: a centre off by one pixel costs about 8 dB, a
// radius off by two pixels about 10 dB.
constexpr double kMinPsnr = 30.5;
// Nearest-neighbour views reach about 25 to 28 dB on the same views.
constexpr double kMinPsnrNearest = 23.5;

struct ViewCase {
    const char* name;
    int width, height;
    int tilt, pan, rotate, zoom;
    bool upsideDown;
};

class GroundTruth : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        s_shot.width = 1280;
        s_shot.height = 960;
        s_shot.lens = {660, 470, 450};
        s_shot.supersample = 3;
        s_fisheye = new fishgen::Image(fishgen::renderFisheye(fishgen::Scene{}, s_shot));
    }
    static void TearDownTestSuite() {
        delete s_fisheye;
        s_fisheye = nullptr;
    }

    static fishgen::ViewParams params(const ViewCase& c) {
        fishgen::ViewParams v;
        v.width = c.width;
        v.height = c.height;
        v.tilt = c.tilt;
        v.pan = c.pan;
        v.rotate = c.rotate;
        v.zoom = c.zoom;
        v.upsideDown = c.upsideDown;
        v.supersample = 4;
        return v;
    }

    static dewarp::View engineView(const ViewCase& c, uint32_t interpolation = 1) {
        dewarp::View v;
        v.width = c.width;
        v.height = c.height;
        v.tilt = c.tilt;
        v.pan = c.pan;
        v.rotate = c.rotate;
        v.zoom = uint32_t(c.zoom);
        v.upsideDown = c.upsideDown;
        v.interpolation = interpolation;
        v.centerGiven = v.radiusGiven = true;
        v.centerX = int(s_shot.lens.centerX);
        v.centerY = int(s_shot.lens.centerY);
        v.radius = uint32_t(s_shot.lens.radius);
        return v;
    }

    // Pixels looking at most 87 degrees off the fisheye axis.
    static std::vector<uint8_t> visibleMask(const fishgen::ViewParams& v) {
        std::vector<uint8_t> mask(size_t(v.width) * v.height);
        const double limit = std::cos(87.0 * std::numbers::pi / 180);
        for (int y = 0; y < v.height; ++y)
            for (int x = 0; x < v.width; ++x) {
                double px = v.upsideDown ? v.width - 1 - x : x;
                double py = v.upsideDown ? v.height - 1 - y : y;
                fishgen::Vec3 d = fishgen::viewRay(v, px, py);
                double n = std::sqrt(d.x * d.x + d.y * d.y + d.z * d.z);
                mask[size_t(y) * v.width + x] = d.z / n > limit;
            }
        return mask;
    }

    static inline fishgen::FisheyeShot s_shot;
    static inline fishgen::Image* s_fisheye = nullptr;
};

TEST_F(GroundTruth, BilinearViewsMatchTheDirectRendering) {
    const ViewCase cases[] = {
        {"straight down", 320, 240, 0, 0, 0, 100, false},
        {"tilted to the north wall", 320, 240, 45, 0, 0, 100, false},
        {"east wall, panned", 320, 240, 30, 60, 0, 120, false},
        {"rotated and zoomed", 400, 300, -35, 20, 30, 180, false},
        {"wide", 320, 240, 10, -15, 0, 60, false},
        {"upside down", 320, 240, -50, -10, 135, 150, true},
        {"odd size, big rotate", 321, 199, 20, 25, -400, 140, false},
    };
    double worst = 1e9;
    for (const ViewCase& c : cases) {
        fishgen::Image engine, truth;
        std::string err;
        ASSERT_TRUE(dewarp::renderView(*s_fisheye, engineView(c), &engine, &err))
            << c.name << ": " << err;
        fishgen::ViewParams p = params(c);
        truth = fishgen::renderView(fishgen::Scene{}, p);
        std::vector<uint8_t> mask = visibleMask(p);
        double db = fishgen::psnr(truth, engine, &mask);
        std::printf("  %-26s %6.2f dB\n", c.name, db);
        worst = std::min(worst, db);
        EXPECT_GE(db, kMinPsnr) << c.name;
    }
    RecordProperty("worst_psnr_db", std::to_string(worst));
}

// Nearest and bicubic go through other pixel writers (bicubic renders like bilinear
// here, with a narrower source area); they must show the same scene too.
TEST_F(GroundTruth, NearestAndBicubicViewsMatchToo) {
    const ViewCase cases[] = {
        {"straight down", 320, 240, 0, 0, 0, 100, false},
        {"panned and rotated", 320, 240, 25, -40, 60, 130, false},
        {"upside down", 320, 240, -30, 15, 0, 90, true},
    };
    for (const ViewCase& c : cases) {
        fishgen::ViewParams p = params(c);
        fishgen::Image truth = fishgen::renderView(fishgen::Scene{}, p);
        std::vector<uint8_t> mask = visibleMask(p);
        for (uint32_t interpolation : {0u, 2u}) {
            fishgen::Image engine;
            std::string err;
            ASSERT_TRUE(dewarp::renderView(*s_fisheye, engineView(c, interpolation), &engine, &err))
                << err;
            double db = fishgen::psnr(truth, engine, &mask);
            std::printf("  %-26s %s %6.2f dB\n", c.name, interpolation ? "bicubic" : "nearest", db);
            EXPECT_GE(db, interpolation ? kMinPsnr : kMinPsnrNearest) << c.name;
        }
    }
}

// The same pictures must not match when the engine is told a circle one or two pixels
// off: this keeps the bound above honest.
TEST_F(GroundTruth, AWrongCircleIsCaught) {
    const ViewCase c{"tilted", 320, 240, 30, 20, 0, 100, false};
    fishgen::ViewParams p = params(c);
    fishgen::Image truth = fishgen::renderView(fishgen::Scene{}, p);
    std::vector<uint8_t> mask = visibleMask(p);
    struct Error {
        int dx, dy, dr;
    };
    for (const Error& e : {Error{1, 0, 0}, Error{0, -1, 0}, Error{0, 0, 2}}) {
        dewarp::View v = engineView(c);
        v.centerX += e.dx;
        v.centerY += e.dy;
        v.radius += e.dr;
        fishgen::Image engine;
        std::string err;
        ASSERT_TRUE(dewarp::renderView(*s_fisheye, v, &engine, &err)) << err;
        EXPECT_LT(fishgen::psnr(truth, engine, &mask), kMinPsnr)
            << "centre moved by " << e.dx << "," << e.dy << " radius by " << e.dr;
    }
}

}  // namespace
