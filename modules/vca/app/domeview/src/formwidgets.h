/*
 * formwidgets.h - the small widget kinds the main form is built from.
 *
 *  - TPaintBox: a plain drawing area that hands its paint and mouse events to the window's
 *    handlers (the source picture box).
 *  - TDrawPanel: a native child window that Qt never paints; its X11 window id is the
 *    window handle the engine draws the dewarped view into. Its expose, resize and mouse
 *    events go to the window's handlers.
 *  - TSplitterBar: a 5-pixel bar that resizes the panel on its one side while dragged.
 *  - TRadioGroup: a titled group of radio buttons with an item index.
 */
#ifndef DOMEVIEW_FORMWIDGETS_H
#define DOMEVIEW_FORMWIDGETS_H

#include <QButtonGroup>
#include <QGroupBox>
#include <QStringList>
#include <QWidget>

#include <functional>

class QPainter;

class TPaintBox : public QWidget {
    Q_OBJECT
public:
    explicit TPaintBox(QWidget* pParent = nullptr);

    std::function<void(QPainter&)> OnPaint;
    std::function<void(Qt::MouseButton, Qt::MouseButtons, int, int)> OnMouseDown;
    std::function<void(Qt::MouseButtons, int, int)> OnMouseMove;

protected:
    void paintEvent(QPaintEvent*) override;
    void mousePressEvent(QMouseEvent* e) override;
    void mouseMoveEvent(QMouseEvent* e) override;
};

class TDrawPanel : public QWidget {
    Q_OBJECT
public:
    explicit TDrawPanel(QWidget* pParent = nullptr);

    // The engine draws straight into the X window; Qt must not paint over it.
    QPaintEngine* paintEngine() const override { return nullptr; }

    std::function<void()> OnPaint;
    // bFirst: the resize that gives the panel its first size when it is shown.
    std::function<void(bool bFirst)> OnResize;
    std::function<void(Qt::MouseButton, Qt::MouseButtons, int, int)> OnMouseDown;
    std::function<void(Qt::MouseButtons, int, int)> OnMouseMove;

protected:
    void paintEvent(QPaintEvent*) override;
    void resizeEvent(QResizeEvent* e) override;
    void mousePressEvent(QMouseEvent* e) override;
    void mouseMoveEvent(QMouseEvent* e) override;
};

class TSplitterBar : public QWidget {
    Q_OBJECT
public:
    explicit TSplitterBar(QWidget* pParent = nullptr);

    // The panel this bar resizes, and whether that panel lies to the bar's left.
    void SetControl(QWidget* pControl, bool bControlOnLeft);
    int MinSize = 30;

protected:
    void mousePressEvent(QMouseEvent* e) override;
    void mouseMoveEvent(QMouseEvent* e) override;
    void mouseReleaseEvent(QMouseEvent* e) override;

private:
    // Width of the bare strip in the bar's row (parent width minus the row's widgets).
    int FreeSpace() const;

    QWidget* m_pControl = nullptr;
    bool m_bControlOnLeft = true;
    bool m_bDragging = false;
    int m_iDownX = 0;
    int m_iDownWidth = 0;
};

class TRadioGroup : public QGroupBox {
    Q_OBJECT
    Q_PROPERTY(QStringList items READ Items WRITE setItems)
    Q_PROPERTY(int itemIndex READ ItemIndex WRITE setItemIndex)
public:
    explicit TRadioGroup(QWidget* pParent = nullptr);

    QStringList Items() const { return m_Items; }
    void setItems(const QStringList& items);
    int ItemIndex() const;
    void setItemIndex(int iIndex);
    QAbstractButton* Button(int iIndex) const { return m_pButtons->button(iIndex); }

signals:
    // The operator chose an item.
    void clicked();

private:
    QStringList m_Items;
    QButtonGroup* m_pButtons;
    // The index asked for; kept so that items given after the index still get it.
    int m_iItemIndex = -1;
};

#endif
