/*
 * fisheyedewarp_steer_test.cpp - pointer steering at the edges of its ranges: the rotate
 * wrap, the tilt limits, the zoom steps and the frame's border.
 */
#include <gtest/gtest.h>

#include "fisheyedewarp_steer.h"

namespace {

// Every other field starts at zero, so pan and offsets read 0 unless a steer call writes them.
TFisheyeOptions options(int tilt, int rotate, uint32_t zoom) {
    TFisheyeOptions o{};
    o.iTilt = tilt, o.iRotate = rotate, o.dwZoom = zoom;
    return o;
}

// The centre row is 60 in every case. From y 10 a drag 5 right gives -5, and (-5 + 360) % 360 =
// 355. At y 80 it gives +5. With rotate -400 and no movement, (-400 + 360) % 360 stays -40,
// because C++ % keeps the sign. A tilt of 80 moved 20 up gives 100, clamped to 89.
TEST(Steer, LeftDragRotatesAndTilts) {
    struct {
        const char* what;
        int tilt, rotate;
        int fromX, fromY, toX, toY;
        int wantTilt, wantRotate;
    } cases[] = {
        {"right, above the middle", 0, 0, 10, 10, 15, 10, 0, 355},
        {"right, below the middle", 0, 0, 10, 80, 15, 80, 0, 5},
        {"wraps below zero", 0, 2, 10, 80, 5, 80, 0, 357},
        {"wraps past 359", 0, 358, 10, 80, 13, 80, 0, 1},
        {"negative rotate keeps its sign", 0, -400, 10, 80, 10, 80, 0, -40},
        {"up raises the tilt", 10, 0, 10, 50, 10, 30, 30, 0},
        {"tilt stops at 89", 80, 0, 10, 50, 10, 30, 89, 0},
        {"tilt stops at -89", -80, 0, 10, 30, 10, 50, -89, 0},
        {"on the middle row counts as below", 0, 0, 10, 60, 12, 60, 0, 2},
    };
    for (const auto& c : cases) {
        TSteerState s;
        TFisheyeOptions o = options(c.tilt, c.rotate, 100);
        ASSERT_TRUE(steerPress(&s, kSteerButtonLeft, c.fromX, c.fromY));
        // The mask names pan as well, though pan itself stays 0.
        EXPECT_EQ(steerMove(&s, &o, c.toX, c.toY, 60), uint32_t(fofTilt | fofPan | fofRotate))
            << c.what;
        EXPECT_EQ(o.iTilt, c.wantTilt) << c.what;
        EXPECT_EQ(o.iRotate, c.wantRotate) << c.what;
        EXPECT_EQ(o.iPan, 0) << c.what;
    }
}

// The right press at (20, 20) overwrites the remembered point. Moving to (23, 16) gives dx 3 and
// dy -4, so the offsets become -3 and 4, while tilt and rotate are untouched.
TEST(Steer, RightDragShiftsAndWinsOverLeft) {
    TSteerState s;
    TFisheyeOptions o = options(5, 7, 100);
    steerPress(&s, kSteerButtonLeft, 10, 10);
    steerPress(&s, kSteerButtonRight, 20, 20);
    EXPECT_EQ(steerMove(&s, &o, 23, 16, 60), uint32_t(fofOffset));
    EXPECT_EQ(o.iOffsetX, -3);
    EXPECT_EQ(o.iOffsetY, 4);
    EXPECT_EQ(o.iTilt, 5);
    EXPECT_EQ(o.iRotate, 7);
}

TEST(Steer, MovesWithoutAButtonAndOtherButtonsDoNothing) {
    TSteerState s;
    TFisheyeOptions o = options(5, 7, 100);
    EXPECT_EQ(steerMove(&s, &o, 50, 50, 60), 0u);
    // Button 2 does not steer and leaves no button held.
    EXPECT_FALSE(steerPress(&s, 2, 10, 10));
    EXPECT_EQ(steerMove(&s, &o, 50, 50, 60), 0u);
    ASSERT_TRUE(steerPress(&s, kSteerButtonLeft, 10, 10));
    ASSERT_TRUE(steerRelease(&s, kSteerButtonLeft));
    EXPECT_EQ(steerMove(&s, &o, 50, 50, 60), 0u);
    EXPECT_EQ(o.iTilt, 5);
    EXPECT_EQ(o.iRotate, 7);
}

// Any positive dy, 1 or 120, is one step of 5. 799 caps at 800. 21 falls to 16 because the minimum
// is checked before subtracting, and 19 rises to 24 because the increase only checks the maximum.
TEST(Steer, WheelStepsByFiveWithinItsRange) {
    struct {
        uint32_t zoom;
        double dy;
        uint32_t want;
    } cases[] = {{100, 1, 105}, {100, 120, 105}, {100, -1, 95}, {800, 1, 800},
                 {799, 1, 800}, {20, -1, 20},    {21, -1, 16},  {19, 1, 24}};
    for (const auto& c : cases) {
        TFisheyeOptions o = options(0, 0, c.zoom);
        EXPECT_EQ(steerWheel(&o, 50, 50, c.dy, 160, 120), uint32_t(fofZoom));
        EXPECT_EQ(o.dwZoom, c.want) << c.zoom << " by " << c.dy;
    }
}

// The frame's edges count as outside: x 0 and 160, and y 0 and 120, return 0 with zoom untouched.
TEST(Steer, WheelOutsideOrOnTheBorderIsNotUsed) {
    const double points[][2] = {{0, 50}, {160, 50}, {50, 0}, {50, 120}, {-5, 50}, {50, 300}};
    for (const auto& p : points) {
        TFisheyeOptions o = options(0, 0, 100);
        EXPECT_EQ(steerWheel(&o, p[0], p[1], 1, 160, 120), 0u) << p[0] << ", " << p[1];
        EXPECT_EQ(o.dwZoom, 100u);
    }
    TFisheyeOptions o = options(0, 0, 100);
    // dy of 0 returns 0 even inside the frame.
    EXPECT_EQ(steerWheel(&o, 50, 50, 0, 160, 120), 0u) << "a sideways scroll";
}

}  // namespace
