/*
 * rsshape_test.cpp - the calibration circle at a display scale of 1.5 (set for this
 * program): clicks that pass through to the picture, moves and rim drags that keep the
 * other quantity exact in picture pixels, and the ring painted where the circle lies in
 * device pixels.
 */
#include <QApplication>
#include <QImage>
#include <QPalette>
#include <QTest>
#include <QWidget>

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "gui_test_support.h"
#include "rsshape.h"

namespace {

using dvtest::MoveHeld;
using dvtest::Press;
using dvtest::Release;

// A 200 x 200 circle at (100, 100) in a black 400 x 400 parent, limits the whole parent.
// Pointer positions are given in the parent's coordinates.
class ScaledShape : public ::testing::Test {
protected:
    void SetUp() override {
        m_Parent.resize(400, 400);
        QPalette pal = m_Parent.palette();
        pal.setColor(QPalette::Window, Qt::black);
        m_Parent.setPalette(pal);
        m_Parent.setAutoFillBackground(true);
        m_pShape = new TRSShape(&m_Parent);
        m_pShape->SetPenColor(Qt::black);
        m_pShape->SetLimits(0, 0, 400, 400);
        m_pShape->SetBounds(100, 100, 200, 200);
        m_pShape->OnChange = [this](QObject*) { ++m_iChanges; };
        QObject::connect(m_pShape, &TRSShape::clicked, [this](QPoint pt, Qt::MouseButton b) {
            m_Clicks.push_back({pt, b});
        });
        m_Parent.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&m_Parent));
    }

    QPoint Local(QPoint ptParent) const { return ptParent - m_pShape->pos(); }
    void Hover(QPoint pt) { MoveHeld(m_pShape, Local(pt), Qt::NoButton); }
    void Down(QPoint pt, Qt::MouseButton b = Qt::LeftButton) {
        Hover(pt);
        Press(m_pShape, Local(pt), b);
    }
    void Drag(QPoint pt, Qt::MouseButton b = Qt::LeftButton) { MoveHeld(m_pShape, Local(pt), b); }
    void Up(QPoint pt, Qt::MouseButton b = Qt::LeftButton) { Release(m_pShape, Local(pt), b); }

    struct Click {
        QPoint pt;
        Qt::MouseButton button;
    };
    QWidget m_Parent;
    TRSShape* m_pShape = nullptr;
    int m_iChanges = 0;
    std::vector<Click> m_Clicks;
};

TEST_F(ScaledShape, RunsAtAFractionalDeviceScale) {
    EXPECT_DOUBLE_EQ(m_Parent.devicePixelRatioF(), 1.5);
}

TEST_F(ScaledShape, PressAndReleaseWithoutADragIsAClickAtThePressPoint) {
    struct Case {
        const char* name;
        QPoint press;
        std::vector<QPoint> moves;
        Qt::MouseButton button;
        bool bClick;
        int iChanges;
        QRect geometry;
    } const cases[] = {
        {"inside", {200, 200}, {}, Qt::LeftButton, true, 0, {100, 100, 200, 200}},
        {"inside, the pointer shaking by 3",
         {200, 200},
         {{203, 197}, {197, 203}},
         Qt::LeftButton,
         true,
         0,
         {100, 100, 200, 200}},
        {"on the rim", {300, 200}, {{302, 200}}, Qt::LeftButton, true, 0, {100, 100, 200, 200}},
        {"in the corner outside the circle",
         {102, 102},
         {},
         Qt::LeftButton,
         true,
         0,
         {100, 100, 200, 200}},
        {"right button", {220, 180}, {}, Qt::RightButton, true, 0, {100, 100, 200, 200}},
        {"4 pixels is a move",
         {200, 200},
         {{204, 200}},
         Qt::LeftButton,
         false,
         2,
         {104, 100, 200, 200}},
        {"a move that comes back is no click",
         {200, 200},
         {{240, 200}, {200, 200}},
         Qt::LeftButton,
         false,
         3,
         {100, 100, 200, 200}},
        {"4 pixels on the rim is a resize",
         {300, 200},
         {{304, 200}},
         Qt::LeftButton,
         false,
         2,
         {96, 96, 208, 208}},
        {"a drag outside the circle is nothing",
         {102, 102},
         {{150, 102}},
         Qt::LeftButton,
         false,
         0,
         {100, 100, 200, 200}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        m_pShape->SetBounds(100, 100, 200, 200);
        m_iChanges = 0;
        m_Clicks.clear();
        Down(c.press, c.button);
        for (QPoint pt : c.moves) Drag(pt, c.button);
        Up(c.moves.empty() ? c.press : c.moves.back(), c.button);
        EXPECT_FALSE(m_pShape->m_bDragging);
        EXPECT_EQ(m_iChanges, c.iChanges);
        EXPECT_EQ(m_pShape->geometry(), c.geometry);
        if (c.bClick) {
            ASSERT_EQ(m_Clicks.size(), 1u);
            EXPECT_EQ(m_Clicks[0].pt, c.press);
            EXPECT_EQ(m_Clicks[0].button, c.button);
        } else {
            EXPECT_TRUE(m_Clicks.empty());
        }
    }
}

TEST_F(ScaledShape, SecondButtonDuringADragIsIgnoredAndALostReleaseDoesNotStickTheDrag) {
    Down({200, 200});
    Press(m_pShape, Local({200, 200}));  // the same button again: its release was lost
    Press(m_pShape, Local({210, 200}), Qt::RightButton);  // right while left is held
    Release(m_pShape, Local({210, 200}), Qt::RightButton);
    EXPECT_TRUE(m_pShape->m_bDragging);
    Drag({220, 200});
    EXPECT_EQ(m_pShape->geometry(), QRect(120, 100, 200, 200));
    // The left release never arrives: a move without the button ends the drag (as a
    // drag, no click), and a new press starts afresh.
    Hover({300, 300});
    EXPECT_FALSE(m_pShape->m_bDragging);
    EXPECT_EQ(m_iChanges, 2);
    EXPECT_TRUE(m_Clicks.empty());
    Down({300, 300});
    Up({300, 300});
    EXPECT_FALSE(m_pShape->m_bDragging);
    ASSERT_EQ(m_Clicks.size(), 1u);
    EXPECT_EQ(m_Clicks[0].pt, QPoint(300, 300));
    EXPECT_EQ(m_pShape->geometry(), QRect(120, 100, 200, 200));
}

// Pictures shown smaller and larger than their size, with scales that are no round numbers.
struct Mapping {
    const char* name;
    QRectF rcPicture;
    int iPictureWidth;
    int32_t iCenterX, iCenterY;
    uint32_t dwRadius;
};
const Mapping kMappings[] = {
    {"2592 wide in 376", {0, 59, 376, 282}, 2592, 1296, 972, 449},
    {"1920 wide in 333", {33, 0, 333, 400}, 1920, 960, 1100, 449},
    {"300 wide in 400", {0, 50, 400, 300}, 300, 150, 112, 97},
};

TEST_F(ScaledShape, PictureCircleReadsBackAsPlaced) {
    for (const auto& m : kMappings) {
        SCOPED_TRACE(m.name);
        m_pShape->SetPictureRect(m.rcPicture, m.iPictureWidth);
        ASSERT_TRUE(m_pShape->PlacePictureCircle(m.iCenterX, m.iCenterY, m.dwRadius));
        const double s = m.rcPicture.width() / m.iPictureWidth;
        EXPECT_NEAR(m_pShape->Center().x(), m.rcPicture.left() + m.iCenterX * s, 1e-9);
        EXPECT_NEAR(m_pShape->Center().y(), m.rcPicture.top() + m.iCenterY * s, 1e-9);
        EXPECT_NEAR(m_pShape->Radius(), m.dwRadius * s, 1e-9);
        // The bounds are the whole-pixel box around the exact circle.
        const QRect g = m_pShape->geometry();
        EXPECT_EQ(g.left(), std::floor(m_pShape->Center().x() - m_pShape->Radius()));
        EXPECT_EQ(g.right() + 1, std::ceil(m_pShape->Center().x() + m_pShape->Radius()));
        int32_t cx = 0, cy = 0;
        uint32_t r = 0;
        ASSERT_TRUE(m_pShape->ReadPictureCircle(&cx, &cy, &r));
        EXPECT_EQ(cx, m.iCenterX);
        EXPECT_EQ(cy, m.iCenterY);
        EXPECT_EQ(r, m.dwRadius);
    }
    // A radius of 0 has no size on screen, also at a centre between pixels.
    m_pShape->SetPictureRect(kMappings[0].rcPicture, kMappings[0].iPictureWidth);
    ASSERT_TRUE(m_pShape->PlacePictureCircle(1001, 999, 0));
    EXPECT_EQ(m_pShape->size(), QSize(0, 0));

    // Without a picture nothing is placed or read.
    m_pShape->SetPictureRect({}, 0);
    const QRect before = m_pShape->geometry();
    int32_t cx = 7, cy = 7;
    uint32_t r = 7;
    EXPECT_FALSE(m_pShape->PlacePictureCircle(1, 2, 3));
    EXPECT_FALSE(m_pShape->ReadPictureCircle(&cx, &cy, &r));
    EXPECT_EQ(m_pShape->geometry(), before);
    EXPECT_EQ(r, 7u);
}

TEST_F(ScaledShape, MovingKeepsThePictureRadiusAndTheRimKeepsTheCentre) {
    for (const auto& m : kMappings) {
        SCOPED_TRACE(m.name);
        m_pShape->SetPictureRect(m.rcPicture, m.iPictureWidth);
        ASSERT_TRUE(m_pShape->PlacePictureCircle(m.iCenterX, m.iCenterY, m.dwRadius));
        const double s = m.rcPicture.width() / m.iPictureWidth;
        int32_t cx = 0, cy = 0;
        uint32_t r = 0;

        // Move in several steps; every step reads the same radius, and the centre follows
        // the pointer. Back at the press point the circle is where it was placed.
        const QPoint press = m_pShape->Center().toPoint();
        Down(press);
        ASSERT_EQ(m_pShape->Zone(), rszMove);
        for (QPoint step : {QPoint(7, -3), QPoint(20, 11), QPoint(-13, 5), QPoint(0, 0)}) {
            SCOPED_TRACE(step.x() * 1000 + step.y());
            Drag(press + step);
            ASSERT_TRUE(m_pShape->ReadPictureCircle(&cx, &cy, &r));
            EXPECT_EQ(r, m.dwRadius);
            EXPECT_NEAR(cx, m.iCenterX + step.x() / s, 0.5 + 1e-9);
            EXPECT_NEAR(cy, m.iCenterY + step.y() / s, 0.5 + 1e-9);
        }
        Up(press);
        ASSERT_TRUE(m_pShape->ReadPictureCircle(&cx, &cy, &r));
        EXPECT_EQ(cx, m.iCenterX);
        EXPECT_EQ(cy, m.iCenterY);
        EXPECT_EQ(r, m.dwRadius);

        // The rim 10 pixels further out: the radius grows by 10 screen pixels, the centre
        // stays on the picture pixel it was.
        const QPointF c = m_pShape->Center();
        const QPoint rim(static_cast<int>(std::round(c.x() + m_pShape->Radius())),
                         static_cast<int>(std::round(c.y())));
        Down(rim);
        ASSERT_EQ(m_pShape->Zone(), rszRim);
        Drag(rim + QPoint(10, 0));
        Up(rim + QPoint(10, 0));
        ASSERT_TRUE(m_pShape->ReadPictureCircle(&cx, &cy, &r));
        EXPECT_EQ(cx, m.iCenterX);
        EXPECT_EQ(cy, m.iCenterY);
        EXPECT_NEAR(r, m.dwRadius + 10 / s, 0.5 + 1e-9);
    }
}

TEST_F(ScaledShape, RingIsPaintedWhereTheExactCircleLiesInDevicePixels) {
    struct Case {
        const char* name;
        QPointF center;
        double radius;
    } const cases[] = {
        {"whole pixels", {200, 200}, 100},
        {"fractions", {150.4, 170.6}, 80.3},
        {"near the corner", {60.75, 61.25}, 40.5},
    };
    const double dpr = m_Parent.devicePixelRatioF();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        m_pShape->SetCircle(c.center, c.radius);
        m_Parent.repaint();
        const QImage img = m_Parent.grab().toImage();
        ASSERT_EQ(img.width(), std::lround(400 * dpr));
        // The white ring's extent along the row and the column through the centre.
        const int row = static_cast<int>(c.center.y() * dpr);
        const int col = static_cast<int>(c.center.x() * dpr);
        int x0 = img.width(), x1 = -1, y0 = img.height(), y1 = -1;
        for (int x = 0; x < img.width(); ++x)
            if (QColor(img.pixel(x, row)) == QColor(Qt::white)) x0 = std::min(x0, x), x1 = x;
        for (int y = 0; y < img.height(); ++y)
            if (QColor(img.pixel(col, y)) == QColor(Qt::white)) y0 = std::min(y0, y), y1 = y;
        ASSERT_GE(x1, 0);
        ASSERT_GE(y1, 0);
        const double tol = 1.5;
        EXPECT_NEAR(x0, (c.center.x() - c.radius) * dpr, tol);
        EXPECT_NEAR(x1 + 1, (c.center.x() + c.radius) * dpr, tol);
        EXPECT_NEAR(y0, (c.center.y() - c.radius) * dpr, tol);
        EXPECT_NEAR(y1 + 1, (c.center.y() + c.radius) * dpr, tol);
    }
}

}  // namespace
