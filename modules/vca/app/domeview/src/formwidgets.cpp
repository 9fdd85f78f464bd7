/*
 * formwidgets.cpp - paint box, native drawing panel, splitter bar and radio group of the
 * main form (see formwidgets.h).
 */
#include "formwidgets.h"

#include <QMouseEvent>
#include <QPainter>
#include <QRadioButton>
#include <QResizeEvent>
#include <QVBoxLayout>

#include <algorithm>

TPaintBox::TPaintBox(QWidget* pParent) : QWidget(pParent) {
    setMouseTracking(true);
    setMinimumSize(8, 8);
}

void TPaintBox::paintEvent(QPaintEvent*) {
    QPainter p(this);
    if (OnPaint) OnPaint(p);
}

void TPaintBox::mousePressEvent(QMouseEvent* e) {
    const QPoint pt = e->position().toPoint();
    if (OnMouseDown) OnMouseDown(e->button(), e->buttons(), pt.x(), pt.y());
}

void TPaintBox::mouseMoveEvent(QMouseEvent* e) {
    const QPoint pt = e->position().toPoint();
    if (OnMouseMove) OnMouseMove(e->buttons(), pt.x(), pt.y());
}

TDrawPanel::TDrawPanel(QWidget* pParent) : QWidget(pParent) {
    setAttribute(Qt::WA_NativeWindow);
    setAttribute(Qt::WA_PaintOnScreen);
    setAttribute(Qt::WA_NoSystemBackground);
    setAttribute(Qt::WA_OpaquePaintEvent);
    setAutoFillBackground(false);
    setMouseTracking(true);
    setCursor(Qt::PointingHandCursor);
    setMinimumSize(8, 8);
}

void TDrawPanel::paintEvent(QPaintEvent*) {
    if (OnPaint) OnPaint();
}

void TDrawPanel::resizeEvent(QResizeEvent* e) {
    if (OnResize) OnResize(!e->oldSize().isValid());
}

void TDrawPanel::mousePressEvent(QMouseEvent* e) {
    const QPoint pt = e->position().toPoint();
    if (OnMouseDown) OnMouseDown(e->button(), e->buttons(), pt.x(), pt.y());
}

void TDrawPanel::mouseMoveEvent(QMouseEvent* e) {
    const QPoint pt = e->position().toPoint();
    if (OnMouseMove) OnMouseMove(e->buttons(), pt.x(), pt.y());
}

TSplitterBar::TSplitterBar(QWidget* pParent) : QWidget(pParent) {
    setCursor(Qt::SplitHCursor);
    setFixedWidth(5);
}

void TSplitterBar::SetControl(QWidget* pControl, bool bControlOnLeft) {
    m_pControl = pControl;
    m_bControlOnLeft = bControlOnLeft;
}

void TSplitterBar::mousePressEvent(QMouseEvent* e) {
    if (!m_pControl || e->button() != Qt::LeftButton) return;
    m_bDragging = true;
    m_iDownX = static_cast<int>(e->globalPosition().x());
    m_iDownWidth = m_pControl->width();
}

void TSplitterBar::mouseMoveEvent(QMouseEvent* e) {
    if (!m_bDragging) return;
    const int dx = static_cast<int>(e->globalPosition().x()) - m_iDownX;
    int w = m_bControlOnLeft ? m_iDownWidth + dx : m_iDownWidth - dx;
    // The panel may take the free strip between the bars but never shrink below MinSize.
    const int iFree = m_pControl->width() + std::max(0, FreeSpace());
    w = std::clamp(w, MinSize, std::max(MinSize, iFree));
    m_pControl->setFixedWidth(w);
}

int TSplitterBar::FreeSpace() const {
    const QWidget* pParent = parentWidget();
    if (!pParent) return 0;
    // The widgets of the bar's own row: those beside it, not above or below it.
    const QRect rcBar = geometry();
    int iUsed = 0;
    for (const QObject* o : pParent->children()) {
        const auto* w = qobject_cast<const QWidget*>(o);
        if (!w || w->isWindow() || !w->isVisibleTo(pParent)) continue;
        const QRect g = w->geometry();
        if (g.top() <= rcBar.bottom() && g.bottom() >= rcBar.top()) iUsed += g.width();
    }
    return pParent->width() - iUsed;
}

void TSplitterBar::mouseReleaseEvent(QMouseEvent*) { m_bDragging = false; }

TRadioGroup::TRadioGroup(QWidget* pParent)
    : QGroupBox(pParent), m_pButtons(new QButtonGroup(this)) {
    auto* pLayout = new QVBoxLayout(this);
    pLayout->setContentsMargins(8, 2, 4, 2);
    pLayout->setSpacing(0);
    connect(m_pButtons, &QButtonGroup::idClicked, this, [this](int) { emit clicked(); });
}

void TRadioGroup::setItems(const QStringList& items) {
    for (QAbstractButton* b : m_pButtons->buttons()) {
        m_pButtons->removeButton(b);
        delete b;
    }
    m_Items = items;
    for (int i = 0; i < items.size(); ++i) {
        auto* b = new QRadioButton(items[i], this);
        m_pButtons->addButton(b, i);
        layout()->addWidget(b);
    }
    setItemIndex(m_iItemIndex);
}

int TRadioGroup::ItemIndex() const { return m_pButtons->checkedId(); }

void TRadioGroup::setItemIndex(int iIndex) {
    m_iItemIndex = iIndex;
    if (QAbstractButton* b = m_pButtons->button(iIndex)) b->setChecked(true);
}
