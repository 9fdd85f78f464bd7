/*
 * rsshape.cpp - the calibration circle overlay (see rsshape.h).
 *
 * Principle of operation:
 *  1. While no button is down, each pointer move classifies the point by its squared
 *     distance s from the circle's centre: inside the rim band -> move zone, within 5
 *     pixels of the outline -> rim zone (with a sizing cursor by direction), else none.
 *  2. A press records the pointer, the size, the position and the distance of the grab
 *     point from the centre; the zone stays fixed until the release.
 *  3. Each move while dragging proposes a rectangle in parent coordinates (shifted for a
 *     move, grown by the change of the grab distance for a rim drag), passes it through
 *     ConstrainRect, applies it and fires OnChange.
 */
#include "rsshape.h"

#include <QMouseEvent>
#include <QPainter>

#include <algorithm>
#include <cmath>
#include <cstdlib>

TRect32 ConstrainRect(TRect32 rc, const TRect32& rcLimit, TConstrainMode mode) {
    if (mode == TConstrainMode::Move) {
        if (rc.left < rcLimit.left) {
            const int32_t d = rcLimit.left - rc.left;
            rc.left += d;
            rc.right += d;
        }
        if (rc.right >= rcLimit.right) {
            const int32_t d = rc.right - rcLimit.right;
            rc.left -= d;
            rc.right -= d;
        }
        if (rc.top < rcLimit.top) {
            const int32_t d = rcLimit.top - rc.top;
            rc.top += d;
            rc.bottom += d;
        }
        if (rc.bottom >= rcLimit.bottom) {
            const int32_t d = rc.bottom - rcLimit.bottom;
            rc.top -= d;
            rc.bottom -= d;
        }
    }
    const int32_t e = std::max({0, rcLimit.left - rc.left, rc.right - rcLimit.right,
                                rcLimit.top - rc.top, rc.bottom - rcLimit.bottom});
    if (e > 0) {
        rc.left += e;
        rc.top += e;
        rc.right -= e;
        rc.bottom -= e;
    }
    return rc;
}

static int32_t isqrt64(int64_t v) {
    return v <= 0 ? 0 : static_cast<int32_t>(std::sqrt(static_cast<double>(v)));
}

TRSShape::TRSShape(QWidget* pParent) : QWidget(pParent) {
    setCursor(Qt::SizeAllCursor);
    setMouseTracking(true);
    // Only the ring is painted; everything else shows the picture beneath.
    setAttribute(Qt::WA_NoSystemBackground);
    setAutoFillBackground(false);
}

void TRSShape::SetPenColor(const QColor& c) {
    m_PenColor = c;
    update();
}

void TRSShape::SetLimits(int iLeft, int iTop, int iRight, int iBottom) {
    m_rcLimit = {iLeft, iTop, iRight, iBottom};
    setMaximumSize(std::max(0, iRight - iLeft), std::max(0, iBottom - iTop));
}

void TRSShape::SetBounds(int iLeft, int iTop, int iWidth, int iHeight) {
    // Sizes below zero (a rim dragged through the centre) stay at zero.
    setGeometry(iLeft, iTop, std::max(0, iWidth), std::max(0, iHeight));
}

void TRSShape::paintEvent(QPaintEvent*) {
    if (width() <= 0 || height() <= 0) return;
    QPainter p(this);
    // destination OR NOT pen; the white brush of the shape would be destination OR black,
    // which leaves the inside unchanged, so the fill is not drawn at all.
    p.setCompositionMode(QPainter::RasterOp_NotSourceOrDestination);
    p.setRenderHint(QPainter::Antialiasing, false);
    QPen pen(m_PenColor);
    pen.setWidth(m_iPenWidth);
    pen.setJoinStyle(Qt::MiterJoin);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    // The circle of the largest square that fits, with the pen inside the bounds.
    const int s = std::min(width(), height()) - m_iPenWidth;
    if (s <= 0) return;
    const int x = (width() - s) / 2;
    const int y = (height() - s) / 2;
    p.drawEllipse(QRect(x, y, s, s));
}

void TRSShape::Hover(int X, int Y) {
    const int32_t r = width() / 2;
    const int64_t dx = X - r, dy = Y - r;
    const int64_t s = dx * dx + dy * dy;
    const int64_t rIn = r - 5, rOut = r + 5;
    if (s < rIn * rIn) {
        m_Zone = rszMove;
        setCursor(Qt::SizeAllCursor);
    } else if (s >= rOut * rOut) {
        m_Zone = rszNone;
        setCursor(Qt::ArrowCursor);
    } else {
        m_Zone = rszRim;
        const int64_t ax = std::llabs(dx), ay = std::llabs(dy);
        if (2 * ay < ax)
            setCursor(Qt::SizeHorCursor);
        else if (2 * ax < ay)
            setCursor(Qt::SizeVerCursor);
        else if ((dx >= 0 && dy < 0) || (dx < 0 && dy >= 0))
            setCursor(Qt::SizeBDiagCursor);  // north-east / south-west
        else
            setCursor(Qt::SizeFDiagCursor);  // north-west / south-east
    }
}

void TRSShape::MouseDown(int X, int Y) {
    m_bDragging = true;
    m_ptDown = {X, Y};
    m_szDown = {width(), height()};
    m_ptDownPos = {x(), y()};
    const int64_t h = width() / 2;
    m_iGrabRadius = isqrt64((X - h) * (X - h) + (Y - h) * (Y - h));
}

void TRSShape::MouseMove(int X, int Y) {
    if (!m_bDragging) {
        Hover(X, Y);
        return;
    }
    if (m_Zone == rszNone) return;
    m_bMoved = true;
    TRect32 rc;
    if (m_Zone == rszMove) {
        const int32_t l = x() + X - m_ptDown.x;
        const int32_t t = y() + Y - m_ptDown.y;
        rc = ConstrainRect({l, t, l + width(), t + height()}, m_rcLimit, TConstrainMode::Move);
    } else {
        const int64_t h = width() / 2;
        int32_t k = isqrt64((X - h) * (X - h) + (Y - h) * (Y - h)) - m_iGrabRadius;
        // Shrinking stops at zero size about the same centre.
        k = std::max(k, -std::min(m_szDown.x, m_szDown.y) / 2);
        rc = ConstrainRect({m_ptDownPos.x - k, m_ptDownPos.y - k, m_ptDownPos.x + m_szDown.x + k,
                            m_ptDownPos.y + m_szDown.y + k},
                           m_rcLimit, TConstrainMode::Grow);
    }
    SetBounds(rc.left, rc.top, rc.right - rc.left, rc.bottom - rc.top);
    update();
    if (OnChange) OnChange(this);
}

void TRSShape::MouseUp() {
    m_bDragging = false;
    if (m_bMoved) {
        m_bMoved = false;
        if (OnChange) OnChange(this);
    }
}

void TRSShape::mousePressEvent(QMouseEvent* e) {
    const QPoint pt = e->position().toPoint();
    MouseDown(pt.x(), pt.y());
}

void TRSShape::mouseMoveEvent(QMouseEvent* e) {
    const QPoint pt = e->position().toPoint();
    MouseMove(pt.x(), pt.y());
}

void TRSShape::mouseReleaseEvent(QMouseEvent*) { MouseUp(); }
