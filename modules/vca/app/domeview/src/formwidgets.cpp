/*
 * formwidgets.cpp - paint box and native drawing panel of the main form (see formwidgets.h).
 */
#include "formwidgets.h"

#include <QMouseEvent>
#include <QPainter>
#include <QResizeEvent>

TPaintBox::TPaintBox(QWidget* pParent) : QWidget(pParent) {
    // Tracking is on, so mouseMoved fires even while no button is held.
    setMouseTracking(true);
    setMinimumSize(8, 8);
}

void TPaintBox::paintEvent(QPaintEvent*) {
    QPainter p(this);
    // Receivers draw during this emit; the painter ends when the method returns, so they must not
    // keep it.
    emit painting(p);
}

void TPaintBox::mousePressEvent(QMouseEvent* e) {
    // toPoint rounds the fractional position to the nearest pixel.
    const QPoint pt = e->position().toPoint();
    emit mouseDown(e->button(), e->buttons(), pt.x(), pt.y());
}

void TPaintBox::mouseMoveEvent(QMouseEvent* e) {
    const QPoint pt = e->position().toPoint();
    emit mouseMoved(e->buttons(), pt.x(), pt.y());
}

TDrawPanel::TDrawPanel(QWidget* pParent) : QWidget(pParent) {
    // A native window gives the panel its own window id; with paintEngine returning null, these
    // attributes keep Qt from painting over the engine's output.
    setAttribute(Qt::WA_NativeWindow);
    setAttribute(Qt::WA_PaintOnScreen);
    setAttribute(Qt::WA_NoSystemBackground);
    setAttribute(Qt::WA_OpaquePaintEvent);
    setAutoFillBackground(false);
    setMouseTracking(true);
    setCursor(Qt::PointingHandCursor);
    setMinimumSize(8, 8);
}

// Qt draws nothing here; the signal lets the owner redraw through the engine.
void TDrawPanel::paintEvent(QPaintEvent*) { emit exposed(); }

// On the first resize Qt gives an invalid old size, such as -1 by -1, which bFirst reports.
void TDrawPanel::resizeEvent(QResizeEvent* e) { emit resized(!e->oldSize().isValid()); }

void TDrawPanel::mousePressEvent(QMouseEvent* e) {
    const QPoint pt = e->position().toPoint();
    emit mouseDown(e->button(), e->buttons(), pt.x(), pt.y());
}

void TDrawPanel::mouseMoveEvent(QMouseEvent* e) {
    const QPoint pt = e->position().toPoint();
    emit mouseMoved(e->buttons(), pt.x(), pt.y());
}

void TDrawPanel::mouseDoubleClickEvent(QMouseEvent* e) {
    // Double clicks of other buttons are dropped.
    if (e->button() == Qt::LeftButton) emit doubleClicked();
}
