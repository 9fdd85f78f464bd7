/*
 * arithmetic_test.cpp - the window's integer geometry: the letterbox rectangle, the
 * circle's limit square, the conversions between the circle on screen and the centre and
 * radius in picture pixels, the pointing direction, and the circle's constraint rule.
 */
#include <gtest/gtest.h>

#include "fisheye_frmain.h"
#include "rsshape.h"

using domeview::CalcPictureRect;
using domeview::CircleBounds;
using domeview::CircleFields;
using domeview::CircleLimits;
using domeview::PointRotate;

namespace {

// Each row gives a box of bw x bh, a picture of pw x ph, and the rectangle (left, top, right,
// bottom) that CalcPictureRect must return for them.
struct LetterboxCase {
    const char* name;
    int bw, bh, pw, ph;
    TRect32 expected;
};

// The rows pin the scaling down by their numbers: a 1000 x 1000 picture in a 376 x 360 box becomes
// 360 wide, and the 16 spare columns split 8 either side. A 640 x 480 picture in 300 x 300 becomes
// 225 tall, and the 75 spare rows give a top margin of 37 after truncation, so the bottom lands at
// 262. A zero-sized picture gives an all-zero rectangle rather than a division fault.
TEST(Letterbox, PictureLiesCentredAtItsAspect) {
    const LetterboxCase cases[] = {
        {"square picture in a wide box is pillar-boxed", 376, 360, 1000, 1000, {8, 0, 368, 360}},
        {"wide picture in a square box is letterboxed", 300, 300, 640, 480, {0, 37, 300, 262}},
        {"tall picture is pillar-boxed", 400, 300, 300, 600, {125, 0, 275, 300}},
        {"same aspect fills the box", 320, 240, 640, 480, {0, 0, 320, 240}},
        {"odd margins truncate", 101, 50, 100, 100, {25, 0, 75, 50}},
        {"heights truncate: 7 x 3 picture in 10 x 10", 10, 10, 7, 3, {0, 3, 10, 7}},
        {"a picture too thin for the box width is zero wide", 8, 8, 1, 10000, {4, 0, 4, 8}},
        {"huge sizes do not overflow", 2000, 1000, 60000, 60000, {500, 0, 1500, 1000}},
        {"no picture gives an empty rectangle", 100, 100, 0, 0, {0, 0, 0, 0}},
    };
    // SCOPED_TRACE adds the row's name to any failure, so one loop can check every row and still
    // say which row failed.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(CalcPictureRect(c.bw, c.bh, c.pw, c.ph), c.expected);
    }
}

// The limit runs over the whole of the longer side, and the shorter side gets the margin (shorter
// - longer) / 2 at each end. For 376 x 360 that margin is -8, so the rows run from -8 to 368. With
// 101 x 50 the margin -25.5 truncates to -25 and the bottom is 50 + 25 = 75, so an odd difference
// leaves the box one pixel short of square (101 by 100).
TEST(CircleLimitsSquare, CentredSquareOfTheLongerSide) {
    struct Case {
        int W, H;
        TRect32 expected;
    } const cases[] = {
        {376, 360, {0, -8, 376, 368}}, {360, 376, {-8, 0, 368, 376}}, {300, 300, {0, 0, 300, 300}},
        {101, 50, {0, -25, 101, 75}},  // (50 - 101) / 2 truncates toward zero
        {0, 0, {0, 0, 0, 0}},
    };
    // These rows have no names, so the trace shows the panel size instead.
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.W << "x" << c.H);
        EXPECT_EQ(CircleLimits(c.W, c.H), c.expected);
    }
}

// The rows show that each edge of the disc is scaled on its own, using the picture rectangle's
// width over the picture width for both axes. For "half scale with margins", left = 8 + (360 -
// 300) * 360 / 720 = 38. For the negative-origin row, left = (10 - 20) * 100 / 300 = -3.3, which
// truncates toward zero to -3, while right = 30 * 100 / 300 = 10.
TEST(CircleConversion, FieldsToScreenBounds) {
    struct Case {
        const char* name;
        TRect32 rcPicture;
        int pw;
        int32_t cx, cy;
        uint32_t r;
        TRect32 expected;
    } const cases[] = {
        {"same scale", {0, 0, 400, 300}, 400, 200, 150, 100, {100, 50, 300, 250}},
        {"half scale with margins", {8, 0, 368, 360}, 720, 360, 360, 300, {38, 30, 338, 330}},
        {"disc reaching past the left edge", {0, 0, 100, 100}, 100, 10, 50, 30, {-20, 20, 40, 80}},
        {"negative origin truncates toward zero",
         {0, 0, 100, 100},
         300,
         10,
         10,
         20,
         {-3, -3, 10, 10}},
        {"zero radius is a point", {10, 20, 110, 120}, 200, 100, 100, 0, {60, 70, 60, 70}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TRect32 rc;
        // ASSERT rather than EXPECT: if the conversion refuses, rc is left unset and comparing it
        // would be meaningless.
        ASSERT_TRUE(CircleBounds(c.rcPicture, c.pw, c.cx, c.cy, c.r, &rc));
        EXPECT_EQ(rc, c.expected);
    }
}

// This is the reverse of the conversion above, with rows traced the same way. A circle {10, 10,
// 21, 21} is 11 wide, so the radius is 11 / 2 = 5 and the centre is 10 + 5 = 15. A picture
// rectangle that starts at 50 and is 100 wide for a 200-pixel picture doubles every distance, so a
// screen centre at x 20 gives (20 - 50) * 2 = -60.
TEST(CircleConversion, ScreenBoundsToFields) {
    struct Case {
        const char* name;
        TRect32 rcPicture;
        int pw;
        TRect32 rcCircle;
        int32_t cx, cy;
        uint32_t r;
    } const cases[] = {
        {"same scale", {0, 0, 400, 300}, 400, {100, 50, 300, 250}, 200, 150, 100},
        {"double scale with margins", {8, 0, 368, 360}, 720, {38, 30, 338, 330}, 360, 360, 300},
        {"odd width halves down", {0, 0, 100, 100}, 100, {10, 10, 21, 21}, 15, 15, 5},
        {"circle left of the picture", {50, 0, 150, 100}, 200, {0, 0, 40, 40}, -60, 40, 40},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int32_t cx = 0, cy = 0;
        uint32_t r = 0;
        ASSERT_TRUE(CircleFields(c.rcPicture, c.pw, c.rcCircle, &cx, &cy, &r));
        EXPECT_EQ(cx, c.cx);
        EXPECT_EQ(cy, c.cy);
        EXPECT_EQ(r, c.r);
    }
}

// A picture rectangle of zero width, or a picture width of zero, leaves no scale. Both conversions
// then return false and leave every output at its preset value, which the odd starting values 1-4
// and 7-9 make visible.
TEST(CircleConversion, UndefinedScaleLeavesEverythingAlone) {
    TRect32 rc{1, 2, 3, 4};
    EXPECT_FALSE(CircleBounds({5, 0, 5, 10}, 100, 1, 1, 1, &rc));
    EXPECT_FALSE(CircleBounds({0, 0, 10, 10}, 0, 1, 1, 1, &rc));
    EXPECT_EQ(rc, (TRect32{1, 2, 3, 4}));
    int32_t cx = 7, cy = 8;
    uint32_t r = 9;
    EXPECT_FALSE(CircleFields({5, 0, 5, 10}, 100, {0, 0, 10, 10}, &cx, &cy, &r));
    EXPECT_EQ(cx, 7);
    EXPECT_EQ(cy, 8);
    EXPECT_EQ(r, 9u);
}

// The expected values show the direction in whole degrees, clockwise from up, where up is negative
// dy. Mirrored points sum to 360: (30, -40) is 37 and (-30, -40) is 323. A result is never 360,
// because (-1, -100) is expected as 0.
TEST(Pointing, DirectionClockwiseFromStraightUp) {
    struct Case {
        int dx, dy;
        int32_t expected;
    } const cases[] = {
        {0, -50, 0},   {50, 0, 90},     {0, 50, 180},   {-50, 0, 270},  // the four axes
        {30, -30, 45}, {30, 30, 135},   {-30, 30, 225}, {-30, -30, 315},
        {30, -40, 37}, {-30, -40, 323}, {40, 30, 126},  {-40, 30, 234},  // d = 50 exactly
        {1, -100, 0},   // d truncates to 100 = |dy|: straight up
        {-1, -100, 0},  // 270 + 90 is the same direction as 0
        {100, 1, 90},   // theta truncates to 0
        {0, -1, 0},    {1, 0, 90},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "dx " << c.dx << " dy " << c.dy);
        EXPECT_EQ(PointRotate(c.dx, c.dy), c.expected);
    }
}

// The limit is the one CircleLimits gives for the 376 x 360 panel. Move shifts a rectangle back
// inside without resizing it, so {-30, 10, 70, 110} keeps its width of 100 and starts at 0. Grow
// keeps the centre and takes the largest overhang off every side. For {-10, -10, 390, 390} the
// bottom passes 368 by 22, and removing 22 all round gives {12, 12, 368, 368} around the same
// centre, 190.
TEST(Constrain, MoveSlidesBackAndGrowShrinksEqually) {
    const TRect32 limit{0, -8, 376, 368};
    struct Case {
        const char* name;
        TRect32 rc;
        TConstrainMode mode;
        TRect32 expected;
    } const cases[] = {
        {"inside stays", {10, 10, 110, 110}, TConstrainMode::Move, {10, 10, 110, 110}},
        {"past the left edge is pinned there, size kept",
         {-30, 10, 70, 110},
         TConstrainMode::Move,
         {0, 10, 100, 110}},
        {"past the right edge is pinned there",
         {300, 10, 400, 110},
         TConstrainMode::Move,
         {276, 10, 376, 110}},
        {"past the top edge", {10, -20, 110, 80}, TConstrainMode::Move, {10, -8, 110, 92}},
        {"larger than the limit ends on its right edge, then shrinks by the overhang",
         {-10, 0, 390, 400},
         TConstrainMode::Move,
         {0, -8, 352, 344}},
        {"growth beyond the limit stops equally on all sides",
         {-10, -10, 390, 390},
         TConstrainMode::Grow,
         {12, 12, 368, 368}},
        {"growth inside stays", {50, 50, 150, 150}, TConstrainMode::Grow, {50, 50, 150, 150}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ConstrainRect(c.rc, limit, c.mode), c.expected);
    }
}

}  // namespace
