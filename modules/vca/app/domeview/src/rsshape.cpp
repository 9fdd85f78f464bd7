/*
 * rsshape.cpp - the calibration circle overlay (see rsshape.h).
 *
 * Principle of operation:
 *  1. The circle is a centre and a radius in parent coordinates, held as doubles; the
 *     widget's bounds and the painted ring are derived from them, never the other way.
 *  2. While no button is down, each pointer move classifies the point by its squared
 *     distance s from the circle's centre: inside the rim band -> move zone, within 5
 *     pixels of the outline -> rim zone (with a sizing cursor by direction), else none.
 *  3. A press records the pointer (also in parent coordinates), the circle, and the
 *     distance of the grab point from the centre; the zone stays fixed until the release.
 *  4. Moves that keep the pointer within kClickSlop of the press change nothing. Past it,
 *     each move while dragging proposes a new circle from the press state and the pointer
 *     (the centre shifted by the pointer's travel for a move, the radius changed by the
 *     change of the grab distance for a rim drag), keeps it in
 *     the limits by the rules of ConstrainRect, applies it and fires OnChange.
 *  5. A release that never left the slop is a click, reported by the clicked signal.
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

namespace {

// The rules of ConstrainRect applied to a circle's square (left = cx - r, ...), exactly.
void ConstrainCircle(QPointF* pC, double* pR, const TRect32& rcLimit, TConstrainMode mode) {
    double cx = pC->x(), cy = pC->y(), r = *pR;
    if (mode == TConstrainMode::Move) {
        if (cx - r < rcLimit.left) cx = rcLimit.left + r;
        if (cx + r >= rcLimit.right) cx = rcLimit.right - r;
        if (cy - r < rcLimit.top) cy = rcLimit.top + r;
        if (cy + r >= rcLimit.bottom) cy = rcLimit.bottom - r;
    }
    const double e = std::max({0.0, rcLimit.left - (cx - r), (cx + r) - rcLimit.right,
                               rcLimit.top - (cy - r), (cy + r) - rcLimit.bottom});
    *pC = QPointF(cx, cy);
    *pR = std::max(0.0, r - e);
}

}  // namespace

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
    // Sizes below zero (a rim dragged through the centre) stay at zero; the limits cap them
    // as the size constraints of the control would.
    const int w = std::clamp(iWidth, 0, maximumWidth());
    const int h = std::clamp(iHeight, 0, maximumHeight());
    m_ptCenter = QPointF(iLeft + w / 2.0, iTop + h / 2.0);
    m_dRadius = std::min(w, h) / 2.0;
    setGeometry(iLeft, iTop, w, h);
    update();
}

void TRSShape::SetCircle(QPointF ptCenter, double dRadius) {
    if (!std::isfinite(ptCenter.x()) || !std::isfinite(ptCenter.y()) || !std::isfinite(dRadius))
        return;
    double r = std::max(0.0, dRadius);
    const double dMax = std::min(maximumWidth(), maximumHeight()) / 2.0;
    if (r > dMax) {
        // Capped like the bounds: the top-left corner stays.
        ptCenter -= QPointF(r - dMax, r - dMax);
        r = dMax;
    }
    m_ptCenter = ptCenter;
    m_dRadius = r;
    ApplyCircle();
}

void TRSShape::ApplyCircle() {
    // Far outside any screen the place no longer matters; the clamp keeps it an int.
    const auto px = [](double v) { return static_cast<int>(std::clamp(v, -1e9, 1e9)); };
    const int l = px(std::floor(m_ptCenter.x() - m_dRadius));
    const int t = px(std::floor(m_ptCenter.y() - m_dRadius));
    // A circle of no radius has bounds of no size, wherever its centre lies.
    const int r = m_dRadius > 0 ? px(std::ceil(m_ptCenter.x() + m_dRadius)) : l;
    const int b = m_dRadius > 0 ? px(std::ceil(m_ptCenter.y() + m_dRadius)) : t;
    setGeometry(l, t, r - l, b - t);
    update();
}

void TRSShape::SetPictureRect(const QRectF& rcPicture, int iPictureWidth) {
    if (rcPicture.width() <= 0 || iPictureWidth <= 0) {
        m_dScale = 0;
        return;
    }
    m_ptPictureOrigin = rcPicture.topLeft();
    m_dScale = rcPicture.width() / iPictureWidth;
}

bool TRSShape::PlacePictureCircle(int32_t iCenterX, int32_t iCenterY, uint32_t dwRadius) {
    if (m_dScale <= 0) return false;
    SetCircle(m_ptPictureOrigin + QPointF(iCenterX, iCenterY) * m_dScale, dwRadius * m_dScale);
    return true;
}

bool TRSShape::ReadPictureCircle(int32_t* piCenterX, int32_t* piCenterY,
                                 uint32_t* pdwRadius) const {
    if (m_dScale <= 0) return false;
    const auto pixel = [](double v, double lo, double hi) {
        return std::llround(std::clamp(v, lo, hi));
    };
    const QPointF c = (m_ptCenter - m_ptPictureOrigin) / m_dScale;
    *piCenterX = static_cast<int32_t>(pixel(c.x(), INT32_MIN, INT32_MAX));
    *piCenterY = static_cast<int32_t>(pixel(c.y(), INT32_MIN, INT32_MAX));
    *pdwRadius = static_cast<uint32_t>(pixel(m_dRadius / m_dScale, 0, INT32_MAX));
    return true;
}

void TRSShape::paintEvent(QPaintEvent*) {
    // The ring lies inside the circle: its outer edge is the circle itself.
    const double rRing = m_dRadius - m_iPenWidth / 2.0;
    if (width() <= 0 || height() <= 0 || rRing <= 0) return;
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
    const QPointF c = m_ptCenter - QPointF(pos());
    p.drawEllipse(QRectF(c.x() - rRing, c.y() - rRing, 2 * rRing, 2 * rRing));
}

void TRSShape::Hover(QPointF pt) {
    const QPointF d = pt + QPointF(pos()) - m_ptCenter;
    const double dx = d.x(), dy = d.y();
    const double s = dx * dx + dy * dy;
    const double rIn = m_dRadius - 5, rOut = m_dRadius + 5;
    if (s < rIn * rIn) {
        m_Zone = rszMove;
        setCursor(Qt::SizeAllCursor);
    } else if (s >= rOut * rOut) {
        m_Zone = rszNone;
        setCursor(Qt::ArrowCursor);
    } else {
        m_Zone = rszRim;
        const double ax = std::abs(dx), ay = std::abs(dy);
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

void TRSShape::MouseDown(QPointF pt, Qt::MouseButton button) {
    const int X = static_cast<int>(std::floor(pt.x())), Y = static_cast<int>(std::floor(pt.y()));
    m_bDragging = true;
    m_bMoved = false;
    m_bBeyondSlop = false;
    m_PressButton = button;
    m_ptDown = {X, Y};
    m_szDown = {width(), height()};
    m_ptDownPos = {x(), y()};
    const int64_t h = width() / 2;
    m_iGrabRadius = isqrt64((X - h) * (X - h) + (Y - h) * (Y - h));
    m_ptPressParent = pt + QPointF(pos());
    m_ptCenterDown = m_ptCenter;
    m_dRadiusDown = m_dRadius;
    const QPointF g = m_ptPressParent - m_ptCenter;
    m_dGrabDistance = std::hypot(g.x(), g.y());
}

void TRSShape::MouseMove(QPointF pt) {
    if (!m_bDragging) {
        Hover(pt);
        return;
    }
    const QPointF ptParent = pt + QPointF(pos());
    const QPointF travel = ptParent - m_ptPressParent;
    if (!m_bBeyondSlop) {
        if (std::abs(travel.x()) <= kClickSlop && std::abs(travel.y()) <= kClickSlop) return;
        m_bBeyondSlop = true;
    }
    if (m_Zone == rszNone) return;
    m_bMoved = true;
    QPointF c = m_ptCenterDown;
    double r = m_dRadiusDown;
    if (m_Zone == rszMove) {
        c += travel;
        ConstrainCircle(&c, &r, m_rcLimit, TConstrainMode::Move);
    } else {
        const QPointF g = ptParent - m_ptCenterDown;
        // The radius changes by the pointer's change of distance from the centre;
        // shrinking stops at zero size about the same centre.
        r = std::max(0.0, r + std::hypot(g.x(), g.y()) - m_dGrabDistance);
        ConstrainCircle(&c, &r, m_rcLimit, TConstrainMode::Grow);
    }
    m_ptCenter = c;
    m_dRadius = r;
    ApplyCircle();
    if (OnChange) OnChange(this);
}

void TRSShape::MouseUp() {
    const bool bClick = m_bDragging && !m_bBeyondSlop;
    m_bDragging = false;
    if (m_bMoved) {
        m_bMoved = false;
        if (OnChange) OnChange(this);
    } else if (bClick) {
        const QPointF p = m_ptPressParent;
        emit clicked(
            QPoint(static_cast<int>(std::floor(p.x())), static_cast<int>(std::floor(p.y()))),
            m_PressButton);
    }
}

void TRSShape::mousePressEvent(QMouseEvent* e) {
    // A second button during a drag changes nothing; the first one's release ends it. A
    // press of the first button again means its release was lost: a new press starts.
    if (m_bDragging && e->button() != m_PressButton && (e->buttons() & m_PressButton)) return;
    MouseDown(e->position(), e->button());
}

void TRSShape::mouseMoveEvent(QMouseEvent* e) {
    if (m_bDragging && !(e->buttons() & m_PressButton)) {
        // The button is up but its release never came: the drag ends here, as no click.
        m_bBeyondSlop = true;
        MouseUp();
    }
    MouseMove(e->position());
}

void TRSShape::mouseReleaseEvent(QMouseEvent* e) {
    if (m_bDragging && e->button() != m_PressButton) return;
    MouseUp();
}
