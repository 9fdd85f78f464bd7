/*
 * formwidgets.h - the two drawing surfaces of the main form.
 *
 *  - TPaintBox: a plain drawing area (the source picture box); it reports its paint, mouse
 *    and double-click events as signals.
 *  - TDrawPanel: a native child window that Qt never paints; its X11 window id is the
 *    window handle the engine draws the dewarped view into. Its expose, resize, mouse and
 *    double-click events are signals.
 */
#ifndef DOMEVIEW_FORMWIDGETS_H
#define DOMEVIEW_FORMWIDGETS_H

#include <QWidget>

class QPainter;

class TPaintBox : public QWidget {
    Q_OBJECT
public:
    explicit TPaintBox(QWidget* pParent = nullptr);

signals:
    void painting(QPainter& canvas);
    void mouseDown(Qt::MouseButton button, Qt::MouseButtons buttons, int X, int Y);
    void mouseMoved(Qt::MouseButtons buttons, int X, int Y);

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

signals:
    void exposed();
    // bFirst: the resize that gives the panel its first size when it is shown.
    void resized(bool bFirst);
    void mouseDown(Qt::MouseButton button, Qt::MouseButtons buttons, int X, int Y);
    void mouseMoved(Qt::MouseButtons buttons, int X, int Y);
    void doubleClicked();

protected:
    void paintEvent(QPaintEvent*) override;
    void resizeEvent(QResizeEvent* e) override;
    void mousePressEvent(QMouseEvent* e) override;
    void mouseMoveEvent(QMouseEvent* e) override;
    void mouseDoubleClickEvent(QMouseEvent* e) override;
};

#endif
