/*
 * widgets_test.cpp - the window's own widget kinds: the spin edit's clamping, unbounded
 * range, text reading and change event; the calibration circle's hover zones, cursors,
 * move and rim drags, limits, change events and its white outline.
 */
#include <QApplication>
#include <QImage>
#include <QLineEdit>
#include <QPainter>
#include <QSignalBlocker>
#include <QTest>
#include <QWidget>

#include <gtest/gtest.h>

#include <climits>
#include <vector>

#include "cspinedit.h"
#include "gui_test_support.h"
#include "rsshape.h"

namespace {

using dvtest::MoveHeld;
using dvtest::Press;
using dvtest::Release;

// ---- TCSpinEdit ----

TEST(SpinEdit, SetValueClampsOnlyWhenBounded) {
    // A range of 0 to 0 counts as unbounded; shown is both the expected Value() and the expected
    // text.
    struct Case {
        const char* name;
        int min, max, set, shown;
    } const cases[] = {
        {"inside", 0, 359, 120, 120},
        {"above", 1, 800, 804, 800},
        {"below", -89, 89, -120, -89},
        {"unbounded takes anything", 0, 0, -123456, -123456},
        {"unbounded takes the extremes", 0, 0, INT_MAX, INT_MAX},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TCSpinEdit e;
        e.setMinValue(c.min);
        e.setMaxValue(c.max);
        // When bounded, SetValue clamps into [min, max], so 804 with 1..800 shows 800 and -120
        // with -89..89 shows -89.
        e.SetValue(c.set);
        EXPECT_EQ(e.Value(), c.shown);
        EXPECT_EQ(e.text(), QString::number(c.shown));
    }
}

TEST(SpinEdit, TextThatIsNotAnIntegerReadsAsTheMinimum) {
    TCSpinEdit e;
    e.setMinValue(-89);
    e.setMaxValue(89);
    e.SetValue(40);
    // The spin edit holds an inner QLineEdit; its text is written directly here, without going
    // through SetValue.
    auto* pLine = e.findChild<QLineEdit*>();
    ASSERT_NE(pLine, nullptr);
    // Empty text reads as the minimum, and the edit then shows the minimum as its text.
    pLine->setText("");
    EXPECT_EQ(e.Value(), -89);
    EXPECT_EQ(pLine->text(), "-89");
    pLine->setText("-");
    // A lone minus sign is not an integer either, so it too reads as -89.
    EXPECT_EQ(e.Value(), -89);
}

TEST(SpinEdit, EveryValueChangeSignalsAndABlockedEditStaysQuiet) {
    TCSpinEdit e;
    e.setMinValue(1);
    e.setMaxValue(800);
    e.SetValue(100);
    std::vector<int> seen;
    // The recorder stores Value() at the moment of each changed signal, so seen lists the values
    // in the order they arrived.
    QObject::connect(&e, &TCSpinEdit::changed, [&] { seen.push_back(e.Value()); });
    e.SetValue(799);
    e.SetValue(804);  // clamps: the text changes to 800
    // 900 clamps to 800, which is already shown, so the text does not change and no signal is
    // sent.
    e.SetValue(900);  // still 800: no change, no event
    EXPECT_EQ(seen, (std::vector<int>{799, 800}));
    {
        // While the blocker lives, the value 5 is still applied but changed is not delivered; the
        // count stays at 2 after the scope ends.
        const QSignalBlocker block(&e);
        e.SetValue(5);
    }
    EXPECT_EQ(seen.size(), 2u);

    // Typing counts as a change once it is entered.
    e.findChild<QLineEdit*>()->setText("42");
    // Return commits the typed text, which sends exactly one changed signal with the value 42.
    QTest::keyClick(&e, Qt::Key_Return);
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen.back(), 42);
}

TEST(SpinEdit, TypedNumbersKeepEveryDigitAndAreClampedWhenEntered) {
    struct Case {
        const char* name;
        int min, max;
        const char* typed;
        int read;
    } const cases[] = {
        {"tilt above its range", -89, 89, "200", 89},
        {"tilt below its range", -89, 89, "-150", -89},
        {"a sign first", -89, 89, "-10", -10},
        {"radius above its range", 0, 1000, "5000", 1000},
        {"inside", 1, 800, "250", 250},
        {"unbounded", 0, 0, "-123456", -123456},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TCSpinEdit e;
        e.setMinValue(c.min);
        e.setMaxValue(c.max);
        // A bounded edit starts at min + 1 (for example -88 for -89..89) and an unbounded one
        // starts at 0.
        e.SetValue(c.min == c.max ? 0 : c.min + 1);
        std::vector<int> seen;
        QObject::connect(&e, &TCSpinEdit::changed, [&] { seen.push_back(e.Value()); });
        // The edit must be shown to receive the key clicks, and selectAll makes the typed text
        // replace the starting value.
        e.show();
        e.selectAll();
        QTest::keyClicks(&e, c.typed);
        // Nothing is acted on while typing, and no digit was refused.
        EXPECT_TRUE(seen.empty());
        // The text still holds every typed character even when it is out of range, for example
        // "5000" with a maximum of 1000.
        EXPECT_EQ(e.findChild<QLineEdit*>()->text(), QString(c.typed));
        QTest::keyClick(&e, Qt::Key_Return);
        ASSERT_EQ(seen.size(), 1u);
        // Clamping happens only when the text is entered: "200" in -89..89 reads 89, and "-150"
        // reads -89.
        EXPECT_EQ(seen.back(), c.read);
    }
}

// ---- TRSShape ----

// A 200 x 200 circle at (100, 100) in a 400 x 400 parent, limits the whole parent.
class ShapeFixture : public ::testing::Test {
protected:
    void SetUp() override {
        m_Parent.resize(400, 400);
        m_pShape = new TRSShape(&m_Parent);
        m_pShape->SetPenColor(Qt::black);
        m_pShape->SetLimits(0, 0, 400, 400);
        // In parent coordinates the shape covers x and y from 100 to 300, so its centre is at
        // (200, 200) and its outline radius is 100.
        m_pShape->SetBounds(100, 100, 200, 200);
        // Each OnChange adds one to the count and records the geometry at that moment, so later
        // checks can see both how many changes came and their order.
        m_pShape->OnChange = [this](QObject*) {
            ++m_iChanges;
            m_Geometries.push_back(m_pShape->geometry());
        };
        m_Parent.show();
        // The parent must be exposed before synthetic mouse events and grab() act on the shape; a
        // failed ASSERT here ends the test.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&m_Parent));
    }

    // Points passed to Hover, Press, MoveHeld and Release are in the shape's own coordinates,
    // where the centre is (100, 100).
    void Hover(QPoint pt) { MoveHeld(m_pShape, pt, Qt::NoButton); }

    QWidget m_Parent;
    TRSShape* m_pShape = nullptr;
    int m_iChanges = 0;
    std::vector<QRect> m_Geometries;
};

TEST_F(ShapeFixture, HoverZonesAndCursors) {
    struct Case {
        const char* name;
        QPoint pt;
        uint8_t zone;
        Qt::CursorShape cursor;
    } const cases[] = {
        {"centre moves", {100, 100}, rszMove, Qt::SizeAllCursor},
        {"6 inside the outline moves", {194, 100}, rszMove, Qt::SizeAllCursor},
        {"5 inside the outline is rim", {195, 100}, rszRim, Qt::SizeHorCursor},
        {"4 outside the outline is rim", {100, 204}, rszRim, Qt::SizeVerCursor},
        {"5 outside the outline is nothing", {100, 205}, rszNone, Qt::ArrowCursor},
        {"upper right rim: north-east cursor", {171, 29}, rszRim, Qt::SizeBDiagCursor},
        {"lower left rim: north-east cursor", {29, 171}, rszRim, Qt::SizeBDiagCursor},
        {"lower right rim: north-west cursor", {171, 171}, rszRim, Qt::SizeFDiagCursor},
        {"left rim", {0, 100}, rszRim, Qt::SizeHorCursor},
        {"corner of the bounds is nothing", {2, 2}, rszNone, Qt::ArrowCursor},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Hover(c.pt);
        EXPECT_EQ(m_pShape->Zone(), c.zone);
        EXPECT_EQ(m_pShape->cursor().shape(), c.cursor);
    }
}

TEST_F(ShapeFixture, RimDragOutwardsGrowsByTheSameOnEverySide) {
    // The point (200, 100) is exactly 100 from the centre, which puts it on the outline.
    Hover({200, 100});  // on the right outline
    ASSERT_EQ(m_pShape->Zone(), rszRim);
    Press(m_pShape, {200, 100});
    // The shape is unchanged until the move; the pointer is 10 further from the centre.
    MoveHeld(m_pShape, {210, 100}, Qt::LeftButton);
    // The pointer moved 10 further out, so each side grows by 10: (100 - 10, 100 - 10, 200 + 20,
    // 200 + 20).
    EXPECT_EQ(m_pShape->geometry(), QRect(90, 90, 220, 220));
    EXPECT_EQ(m_iChanges, 1);
    Release(m_pShape, {220, 110});
    EXPECT_EQ(m_iChanges, 2) << "release after a drag fires once more";
}

TEST_F(ShapeFixture, RimDragBeyondTheLimitStopsEquallyAndInwardsStopsAtZero) {
    Hover({200, 100});
    Press(m_pShape, {200, 100});
    MoveHeld(m_pShape, {350, 100}, Qt::LeftButton);  // k = 150: would be (-50, -50, 500, 500)
    // Every side stops at the same step, so the centre stays at (200, 200) and the rectangle fills
    // the 400 x 400 limits exactly.
    EXPECT_EQ(m_pShape->geometry(), QRect(0, 0, 400, 400));
    Release(m_pShape, {350, 100});

    // Grabbed 4 pixels outside the outline and dragged to the centre: k = -104 would give
    // a negative size; the circle stops at zero size about the same centre.
    m_pShape->SetBounds(100, 100, 200, 200);
    Hover({100, 204});
    ASSERT_EQ(m_pShape->Zone(), rszRim);
    Press(m_pShape, {100, 204});
    MoveHeld(m_pShape, {100, 110}, Qt::LeftButton);  // 10 from the centre: k = -94
    // The pointer is 10 from the centre and was grabbed 104 from it, so k = 10 - 104 = -94: the
    // size is 200 - 188 = 12 and the origin is 100 + 94 = 194.
    EXPECT_EQ(m_pShape->geometry(), QRect(194, 194, 12, 12));
    MoveHeld(m_pShape, {6, 6}, Qt::LeftButton);  // the centre, in the moved shape's coordinates
    // With k = -104 the size would be -8, so it stops at 0, still centred on (200, 200).
    EXPECT_EQ(m_pShape->geometry(), QRect(200, 200, 0, 0));
    Release(m_pShape, {0, 0});
}

TEST_F(ShapeFixture, MovePastTheLeftEdgeIsPinnedThereWithItsSize) {
    Hover({100, 100});
    Press(m_pShape, {100, 100});
    MoveHeld(m_pShape, {60, 120}, Qt::LeftButton);
    // The pointer moved by (-40, +20) from the press point, and the shape moves by the same
    // amount.
    EXPECT_EQ(m_pShape->geometry(), QRect(60, 120, 200, 200));
    MoveHeld(m_pShape, {-100, 100}, Qt::LeftButton);  // 160 further left than the edge allows
    // The left edge is held at the limit 0, while the top stays at 120 and the size stays at 200.
    EXPECT_EQ(m_pShape->geometry(), QRect(0, 120, 200, 200));
    Release(m_pShape, {-100, 100});
    // There are three changes: two moves and the release that ends the drag.
    EXPECT_EQ(m_iChanges, 3);
}

TEST_F(ShapeFixture, ReleaseWithoutMovingAndDragsFromNowhereFireNothing) {
    Hover({100, 100});
    Press(m_pShape, {100, 100});
    Release(m_pShape, {100, 100});
    EXPECT_EQ(m_iChanges, 0);

    // A press in zone none starts no drag, so the later move leaves the geometry and the change
    // count as they were.
    Hover({2, 2});  // zone none
    Press(m_pShape, {2, 2});
    MoveHeld(m_pShape, {50, 50}, Qt::LeftButton);
    Release(m_pShape, {50, 50});
    EXPECT_EQ(m_iChanges, 0);
    EXPECT_EQ(m_pShape->geometry(), QRect(100, 100, 200, 200));
}

TEST_F(ShapeFixture, SetLimitsCapsTheSize) {
    m_pShape->SetLimits(0, -8, 376, 368);
    // The two spans are 376 - 0 and 368 - (-8), both 376, and the maximum size comes out as 376 x
    // 376.
    EXPECT_EQ(m_pShape->maximumSize(), QSize(376, 376));
    m_pShape->SetBounds(0, 0, 1000, 1000);
    // Bounds larger than the maximum are cut down to 376 x 376.
    EXPECT_EQ(m_pShape->size(), QSize(376, 376));
}

TEST_F(ShapeFixture, OutlineIsWhiteOnAnyPictureAndTheInsideIsUntouched) {
    // A picture of mid grey and saturated colours under the circle.
    struct Backdrop : QWidget {
        using QWidget::QWidget;
        void paintEvent(QPaintEvent*) override {
            QPainter p(this);
            // The left half of the parent is grey and the right half green, so the circle crosses
            // both colours.
            p.fillRect(0, 0, 200, 400, QColor(90, 90, 90));
            p.fillRect(200, 0, 200, 400, QColor(20, 200, 40));
        }
    };
    auto* pBack = new Backdrop(&m_Parent);
    pBack->setGeometry(0, 0, 400, 400);
    // lower() puts the backdrop behind the shape, so the shape is painted over it.
    pBack->lower();
    pBack->show();
    m_Parent.repaint();
    const QImage img = m_Parent.grab().toImage();
    // img is the parent grabbed with its children; row 200 passes through the circle's centre.
    auto rgb = [&](int x, int y) { return QColor(img.pixel(x, y)); };
    // The ring crosses the horizontal middle line near x = 100 and x = 299.
    auto whiteBetween = [&](int x0, int x1) {
        for (int x = x0; x <= x1; ++x)
            if (rgb(x, 200) == QColor(Qt::white)) return true;
        return false;
    };
    EXPECT_TRUE(whiteBetween(98, 104));
    EXPECT_TRUE(whiteBetween(295, 301));
    // Pixels inside the circle (x 150 and x 250) and outside it (x 50) keep the backdrop's colour,
    // so the shape paints nothing but its outline.
    EXPECT_EQ(rgb(150, 200), QColor(90, 90, 90));
    EXPECT_EQ(rgb(250, 200), QColor(20, 200, 40));
    EXPECT_EQ(rgb(50, 200), QColor(90, 90, 90));
}

}  // namespace
