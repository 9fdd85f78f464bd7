/*
 * fishgen_test.cpp - the synthetic scene's lens, its perspective view and its pictures.
 *
 * The view's conventions are checked against the engine's own step-by-step mapping
 * (tilt, then pan on the normalised view-plane point, then rotate, then the equidistant
 * radius), written out here independently of fishgen's rotation form, so that a sign or
 * axis slip in either shows up as a position error.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>

#include "fishgen.h"

namespace {

using fishgen::FisheyeLens;
using fishgen::Image;
using fishgen::Vec3;
using fishgen::ViewParams;

constexpr double kPi = std::numbers::pi;

// Gives the angle in radians between two vectors of any length. The cosine is clamped because
// rounding can push it just past ±1, where acos would return NaN.
double angleBetween(const Vec3& a, const Vec3& b) {
    double dot = a.x * b.x + a.y * b.y + a.z * b.z;
    double na = std::sqrt(a.x * a.x + a.y * a.y + a.z * a.z);
    double nb = std::sqrt(b.x * b.x + b.y * b.y + b.z * b.z);
    return std::acos(std::clamp(dot / (na * nb), -1.0, 1.0));
}

// Builds a unit vector theta degrees off the +z optical axis, with the azimuth measured in the x-y
// plane from +x towards +y. For example, (90, 0) gives (1, 0, 0).
Vec3 fromAngles(double thetaDeg, double azimuthDeg) {
    double t = thetaDeg * kPi / 180, a = azimuthDeg * kPi / 180;
    return Vec3{std::sin(t) * std::cos(a), std::sin(t) * std::sin(a), std::cos(t)};
}

TEST(FisheyeLens, DirectionToPixelAndBack) {
    // Fractional centres, a centre near the picture edge and a small radius check that nothing
    // assumes an integer or centred lens.
    const FisheyeLens lenses[] = {{640, 480, 440}, {660.5, 470.25, 450}, {100, 900, 37}};
    // 0.01 probes the limit near the centre; 89.9 and 90 probe the edge of the hemisphere, which
    // must still project.
    const double thetas[] = {0, 0.01, 10, 45, 60, 89.9, 90};
    const double azimuths[] = {0, 33, 90, 181, 270, 359};
    for (const FisheyeLens& lens : lenses)
        for (double t : thetas)
            for (double az : azimuths) {
                Vec3 d = fromAngles(t, az);
                double px, py;
                ASSERT_TRUE(fishgen::lensProject(lens, d, &px, &py)) << t << " " << az;
                // Equidistant: the distance from the centre grows linearly with theta.
                EXPECT_NEAR(std::hypot(px - lens.centerX, py - lens.centerY),
                            lens.radius * t / 90.0, 1e-9 * lens.radius);
                // Unprojecting must give back the same direction within 1e-9 radians, not merely
                // land near the same pixel.
                Vec3 back;
                ASSERT_TRUE(fishgen::lensUnproject(lens, px, py, &back));
                EXPECT_LT(angleBetween(d, back), 1e-9) << "theta " << t << " azimuth " << az;
            }
}

TEST(FisheyeLens, PixelAxesFollowThePicture) {
    // x grows to the right and y downwards in the picture, z is the optical axis.
    FisheyeLens lens{300, 200, 100};
    double px, py;
    // (1, 0, 0) is 90 degrees off axis, so it lands a full radius to the right: 300 + 100 = 400.
    ASSERT_TRUE(fishgen::lensProject(lens, Vec3{1, 0, 0}, &px, &py));
    EXPECT_NEAR(px, 400, 1e-9);
    EXPECT_NEAR(py, 200, 1e-9);
    // (0, 1, 1) is 45 degrees off axis, half of 90, so it lands 50 pixels below the centre, at y =
    // 250.
    ASSERT_TRUE(fishgen::lensProject(lens, Vec3{0, 1, 1}, &px, &py));
    EXPECT_NEAR(px, 300, 1e-9);
    EXPECT_NEAR(py, 250, 1e-9);
}

TEST(FisheyeLens, RefusesWhatItCannotSee) {
    FisheyeLens lens{300, 200, 100};
    double px = -1, py = -1;
    // Any negative z looks behind the lens, even by a hundredth; the zero vector has no direction
    // at all.
    EXPECT_FALSE(fishgen::lensProject(lens, Vec3{0, 0, -1}, &px, &py));
    EXPECT_FALSE(fishgen::lensProject(lens, Vec3{1, 0, -0.01}, &px, &py));
    EXPECT_FALSE(fishgen::lensProject(lens, Vec3{0, 0, 0}, &px, &py));
    // A refused projection must leave the output untouched.
    EXPECT_EQ(px, -1);
    Vec3 d;
    // 100.5 pixels from the centre is outside the radius-100 circle, and a zero radius has no
    // valid pixel at all.
    EXPECT_FALSE(fishgen::lensUnproject(lens, 300 + 100.5, 200, &d));
    EXPECT_FALSE(fishgen::lensUnproject(FisheyeLens{300, 200, 0}, 300, 200, &d));
}

TEST(FisheyePicture, CircleLiesWhereAsked) {
    struct Case {
        int w, h;
        FisheyeLens lens;
    };
    // In the third case the circle spans x = 90 ± 120, from -30 to 210, which runs past both
    // borders of a 200-wide picture.
    const Case cases[] = {
        {320, 240, {160, 120, 100}},
        {320, 240, {131.5, 140.25, 90}},
        {200, 300, {90, 160, 120}},  // circle cut by the picture's left and right borders
    };
    for (const Case& c : cases) {
        fishgen::FisheyeShot shot;
        shot.width = c.w;
        shot.height = c.h;
        shot.lens = c.lens;
        shot.supersample = 2;
        Image img = fishgen::renderFisheye(fishgen::Scene{}, shot);
        ASSERT_EQ(img.width, c.w);
        ASSERT_EQ(img.height, c.h);
        int outsideLit = 0, insideDark = 0;
        for (int y = 0; y < c.h; ++y)
            for (int x = 0; x < c.w; ++x) {
                double r = std::hypot(x - c.lens.centerX, y - c.lens.centerY);
                const uint8_t* p = img.pixel(x, y);
                int sum = p[0] + p[1] + p[2];
                // Pixels within one pixel of the circle's edge are skipped, since they may be only
                // partly covered; anything further out must be exactly black.
                if (r > c.lens.radius + 1.0 && sum != 0) ++outsideLit;
                // The scene has no colour darker than 80 (sum of the three bytes).
                if (r < c.lens.radius - 1.0 && sum < 80) ++insideDark;
            }
        EXPECT_EQ(outsideLit, 0) << "lens at " << c.lens.centerX << "," << c.lens.centerY;
        EXPECT_EQ(insideDark, 0) << "lens at " << c.lens.centerX << "," << c.lens.centerY;
    }
}

// The engine's full mapping of output pixel (x, y), written step by step in double
// precision: view-plane point, tilt, pan on the normalised point, rotate, equidistant lens.
bool engineMapping(const ViewParams& v, const FisheyeLens& lens, double x, double y, double* sx,
                   double* sy) {
    // f makes the lens equidistant with r = f·theta, so theta = pi/2 reaches exactly lens.radius.
    double f = lens.radius * 2 / kPi;
    // s converts output pixels to view-plane units at distance f. At zoom 100 it equals 2f /
    // height, so half the height maps to f, which is 45 degrees.
    double s = f * 200 / (v.zoom * v.height);
    auto rad = [](double d) { return d * kPi / 180; };
    double Ct = std::cos(rad(v.tilt)), St = std::sin(rad(v.tilt));
    double Cp = std::cos(rad(v.pan)), Sp = std::sin(rad(v.pan));
    double Cr = std::cos(rad(v.rotate)), Sr = std::sin(rad(v.rotate));
    // (X0, Y0, f) is the ray through pixel (x, y), measured from the picture centre after the
    // offsets are applied.
    double X0 = s * (x - v.width / 2 + v.offsetX), Y0 = s * (y - v.height / 2 + v.offsetY);
    // Tilt turns the ray about the x axis. vv is its new depth, and dividing by vv puts the point
    // back on the plane z = f.
    double vv = Ct * f + St * Y0;
    double Y1 = f * (Ct * Y0 - St * f) / vv, X1 = f * X0 / vv;
    // Pan turns the tilted point about the y axis in the same way, with w as the new depth.
    double w = Cp * f - Sp * X1;
    double X2 = f * (Sp * f + Cp * X1) / w, Y2 = f * Y1 / w;
    // Rotate turns the point within the plane, about the optical axis.
    double U = Cr * X2 - Sr * Y2, V = Sr * X2 + Cr * Y2;
    // A depth below 1 means the ray left, or nearly left, the front half-space during tilt or pan.
    // The values divided above are discarded in that case.
    if (vv < 1 || w < 1) return false;
    // u equals tan²(theta), because (U, V) lies on the plane z = f.
    double u = (U * U + V * V) / (f * f);
    // k = theta / tan(theta) shrinks the plane distance f·tan(theta) to the equidistant radius
    // f·theta. At the centre the limit 1 is used, which avoids 0/0.
    double k = u > 0 ? std::atan(std::sqrt(u)) / std::sqrt(u) : 1.0;
    *sx = k * U + lens.centerX;
    *sy = k * V + lens.centerY;
    return true;
}

TEST(PerspectiveView, FollowsTheEngineMapping) {
    struct Case {
        int w, h;
        double tilt, pan, rotate, zoom;
        int ox, oy;
    };
    const Case cases[] = {
        {640, 480, 0, 0, 0, 100, 0, 0},      {640, 480, 45, 0, 0, 100, 0, 0},
        {640, 480, -30, 20, 0, 150, 0, 0},   {641, 479, 10, -60, 75, 80, 0, 0},
        {320, 240, 60, 45, -120, 200, 0, 0}, {640, 480, 20, 30, 400, 100, 25, -40},
    };
    const FisheyeLens lens{660, 470, 450};
    for (const Case& c : cases) {
        ViewParams v;
        v.width = c.w;
        v.height = c.h;
        v.tilt = c.tilt;
        v.pan = c.pan;
        v.rotate = c.rotate;
        v.zoom = c.zoom;
        v.offsetX = c.ox;
        v.offsetY = c.oy;
        // The points are the corners, the centre and one interior point. 301 % h gives row 301 for
        // heights 480 and 479, and row 61 for height 240.
        const double pts[][2] = {{0, 0},         {c.w / 2.0, c.h / 2.0}, {c.w - 1.0, 0},
                                 {0, c.h - 1.0}, {c.w - 1.0, c.h - 1.0}, {17.0, double(301 % c.h)}};
        for (auto& p : pts) {
            double ex, ey, gx, gy;
            bool engineSees = engineMapping(v, lens, p[0], p[1], &ex, &ey);
            bool viewSees = fishgen::lensProject(lens, fishgen::viewRay(v, p[0], p[1]), &gx, &gy);
            // The engine also gives up on rays that leave the view plane's half-space
            // during its tilt step; whatever it maps, the lens must see.
            if (!engineSees) continue;
            ASSERT_TRUE(viewSees) << "tilt " << c.tilt << " pan " << c.pan;
            // Both coordinates must agree with the step-by-step mapping to a millionth of a pixel.
            EXPECT_NEAR(gx, ex, 1e-6) << "tilt " << c.tilt << " pan " << c.pan << " at " << p[0];
            EXPECT_NEAR(gy, ey, 1e-6) << "tilt " << c.tilt << " pan " << c.pan << " at " << p[1];
        }
    }
}

TEST(PerspectiveView, EdgeOfAZoom100ViewLooks45DegreesOff) {
    ViewParams v;  // 640 x 480, zoom 100
    // (320, 0) sits 240 rows above the centre row. With s = 2f / 480 that is a plane offset of f,
    // hence 45 degrees.
    Vec3 top = fishgen::viewRay(v, 320, 0), centre = fishgen::viewRay(v, 320, 240);
    EXPECT_NEAR(angleBetween(top, centre) * 180 / kPi, 45.0, 1e-9);
    // With no tilt, pan or rotate, the view centre looks straight along the optical axis.
    EXPECT_NEAR(angleBetween(centre, Vec3{0, 0, 1}), 0.0, 1e-12);
    // Rotate 90: a point right of the centre lies straight below the fisheye centre.
    v.rotate = 90;
    // (420, 240) lies 100 pixels right of the view centre on its middle row.
    Vec3 right = fishgen::viewRay(v, 420, 240);
    EXPECT_NEAR(right.x, 0.0, 1e-9);
    EXPECT_GT(right.y, 0.0);
}

TEST(PerspectiveView, UpsideDownTurnsThePictureBy180Degrees) {
    ViewParams v;
    v.width = 96;
    v.height = 64;
    // Tilt and pan are both nonzero, so the picture has no symmetry that could hide a wrong flip.
    v.tilt = 40;
    v.pan = 25;
    v.supersample = 2;
    Image upright = fishgen::renderView(fishgen::Scene{}, v);
    v.upsideDown = true;
    Image turned = fishgen::renderView(fishgen::Scene{}, v);
    ASSERT_FALSE(upright.empty());
    int worst = 0;
    for (int y = 0; y < v.height; ++y)
        for (int x = 0; x < v.width; ++x)
            for (int k = 0; k < 3; ++k)
                worst = std::max(worst,
                                 std::abs(int(upright.pixel(x, y)[k]) -
                                          int(turned.pixel(v.width - 1 - x, v.height - 1 - y)[k])));
    EXPECT_LE(worst, 1);  // sub-samples are summed in another order
}

TEST(PerspectiveView, HemisphereOnlyBlacksOutWhatTheLensCannotSee) {
    ViewParams v;
    v.width = 64;
    v.height = 48;
    // Pan 89 puts the view centre one degree inside the hemisphere's edge, so the right side of a
    // wide field points past 90 degrees from the axis.
    v.pan = 89;
    v.zoom = 50;  // a 127-degree field: the right part looks behind the lens
    v.supersample = 1;
    Image img = fishgen::renderView(fishgen::Scene{}, v);
    // On the middle row, the right edge must be black under the default setting while the left
    // edge is lit.
    const uint8_t* right = img.pixel(63, 24);
    const uint8_t* left = img.pixel(0, 24);
    EXPECT_EQ(right[0] + right[1] + right[2], 0);
    EXPECT_GT(left[0] + left[1] + left[2], 0);
    // With hemisphereOnly off, the same right-edge pixel is drawn instead of blacked out.
    v.hemisphereOnly = false;
    img = fishgen::renderView(fishgen::Scene{}, v);
    right = img.pixel(63, 24);
    EXPECT_GT(right[0] + right[1] + right[2], 0);
}

TEST(Rendering, SameBytesForAnyThreadCount) {
    fishgen::FisheyeShot shot;
    shot.width = 160;
    shot.height = 120;
    shot.lens = {81, 58, 55};
    shot.supersample = 2;
    shot.threads = 1;
    // The scene phase and the shot are the same in both renders; only the thread count differs,
    // and every byte must match.
    Image one = fishgen::renderFisheye(fishgen::Scene{0.3}, shot);
    shot.threads = 3;
    Image three = fishgen::renderFisheye(fishgen::Scene{0.3}, shot);
    EXPECT_EQ(one.rgb, three.rgb);
}

TEST(Rendering, PhaseMovesOnlyPartOfThePicture) {
    fishgen::FisheyeShot shot;
    shot.width = 160;
    shot.height = 120;
    shot.lens = {80, 60, 56};
    shot.supersample = 1;
    Image a = fishgen::renderFisheye(fishgen::Scene{0.0}, shot);
    Image b = fishgen::renderFisheye(fishgen::Scene{0.4}, shot);
    size_t changed = 0;
    for (size_t i = 0; i < a.rgb.size(); i += 3)
        changed +=
            a.rgb[i] != b.rgb[i] || a.rgb[i + 1] != b.rgb[i + 1] || a.rgb[i + 2] != b.rgb[i + 2];
    // 160 x 120 is 19200 pixels, so between 21 and 1919 of them may differ: the phase must move
    // something, but less than a tenth of the picture.
    EXPECT_GT(changed, 20u);
    EXPECT_LT(changed, a.rgb.size() / 3 / 10);
}

TEST(Rendering, RefusesBadSizes) {
    // Zero sides, negative sides and one past kMaxSide must each give an empty image from both
    // renderers.
    const int sizes[][2] = {{0, 10}, {10, 0}, {-5, 10}, {fishgen::kMaxSide + 1, 2}};
    for (auto& s : sizes) {
        fishgen::FisheyeShot shot;
        shot.width = s[0];
        shot.height = s[1];
        EXPECT_TRUE(fishgen::renderFisheye(fishgen::Scene{}, shot).empty());
        ViewParams v;
        v.width = s[0];
        v.height = s[1];
        EXPECT_TRUE(fishgen::renderView(fishgen::Scene{}, v).empty());
    }
    ViewParams v;
    // A zero zoom with the default, valid size must also give an empty image.
    v.zoom = 0;
    EXPECT_TRUE(fishgen::renderView(fishgen::Scene{}, v).empty());
}

TEST(Rendering, ToBGRXSwapsChannelsAndClearsTheFourthByte) {
    Image img;
    img.width = 2;
    img.height = 2;
    img.rgb = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    // Two rows of 12 bytes each: 8 bytes for the two pixels, then 4 bytes the call must leave at
    // 0xEE.
    std::vector<uint8_t> out(2 * 12, 0xEE);
    // 12 is the destination row stride in bytes, wider than the 8 bytes that two pixels need.
    img.toBGRX(out.data(), 12);
    const std::vector<uint8_t> want = {3, 2, 1, 0, 6,  5,  4,  0, 0xEE, 0xEE, 0xEE, 0xEE,
                                       9, 8, 7, 0, 12, 11, 10, 0, 0xEE, 0xEE, 0xEE, 0xEE};
    EXPECT_EQ(out, want);
}

TEST(Psnr, MeasuresAndMasks) {
    Image a, b;
    a.width = b.width = 2;
    a.height = b.height = 1;
    // Only the second pixel's first byte differs, by 10, so the squared errors sum to 100 over 6
    // bytes.
    a.rgb = {10, 10, 10, 100, 100, 100};
    b.rgb = {10, 10, 10, 110, 100, 100};
    // MSE over 6 bytes = 100 / 6.
    EXPECT_NEAR(fishgen::psnr(a, b), 10 * std::log10(255.0 * 255.0 * 6 / 100), 1e-9);
    // The mask holds one byte per pixel. {1, 0} keeps only the identical first pixel, so the error
    // is zero and the PSNR is infinite.
    std::vector<uint8_t> mask = {1, 0};
    EXPECT_TRUE(std::isinf(fishgen::psnr(a, b, &mask)));
    mask = {0, 0};
    // A mask that keeps nothing, and pictures of different sizes, both give a negative result.
    EXPECT_LT(fishgen::psnr(a, b, &mask), 0);
    b.width = 1;
    EXPECT_LT(fishgen::psnr(a, b), 0);
}

}  // namespace
