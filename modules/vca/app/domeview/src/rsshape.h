/*
 * rsshape.h - TRSShape, the calibration circle drawn over the source picture.
 *
 * A child widget of the source panel that paints a 2-pixel circle outline with the
 * "merge not pen" raster operation (destination OR NOT pen): with the black pen the window
 * gives it, the ring comes out white on any picture and the picture inside stays as it is.
 * The operator moves the circle by dragging its inside and grows or shrinks it about its
 * fixed centre by dragging its rim (a band 5 pixels wide on each side of the outline).
 * The shape always stays inside its limit rectangle (parent coordinates) and fires OnChange
 * after each drag step and once more on release after a drag.
 */
#ifndef DOMEVIEW_RSSHAPE_H
#define DOMEVIEW_RSSHAPE_H

#include <QColor>
#include <QWidget>

#include <cstdint>
#include <functional>

struct TRect32 {
    int32_t left = 0, top = 0, right = 0, bottom = 0;
    bool operator==(const TRect32&) const = default;
};

struct TPoint32 {
    int32_t x = 0, y = 0;
    bool operator==(const TPoint32&) const = default;
};

enum class TConstrainMode { Move, Grow };

// Keeps rc inside rcLimit. Move: slides the rectangle back inside (left/top first, then
// right/bottom), then applies the grow rule. Grow: pulls every side in by the largest
// overhang, so the rectangle shrinks about its centre.
TRect32 ConstrainRect(TRect32 rc, const TRect32& rcLimit, TConstrainMode mode);

enum : uint8_t { rszNone = 0, rszMove = 9, rszRim = 10 };

class TRSShape : public QWidget {
    Q_OBJECT
public:
    explicit TRSShape(QWidget* pParent = nullptr);

    void SetLimits(int iLeft, int iTop, int iRight, int iBottom);
    void SetLimits(const TRect32& rc) { SetLimits(rc.left, rc.top, rc.right, rc.bottom); }
    void SetBounds(int iLeft, int iTop, int iWidth, int iHeight);

    void SetPenColor(const QColor& c);
    QColor PenColor() const { return m_PenColor; }
    int PenWidth() const { return m_iPenWidth; }

    // Hit zone under the pointer while no button is down (rszNone, rszMove, rszRim).
    uint8_t Zone() const { return m_Zone; }
    TRect32 Limits() const { return m_rcLimit; }

    std::function<void(QObject* pSender)> OnChange;

    bool m_bDragging = false;
    bool m_bMoved = false;
    TPoint32 m_ptDown;
    TPoint32 m_szDown;
    int32_t m_iGrabRadius = 0;
    TPoint32 m_ptDownPos;
    TRect32 m_rcLimit;
    uint8_t m_Zone = rszNone;

    void MouseDown(int X, int Y);
    void MouseMove(int X, int Y);
    void MouseUp();

protected:
    void paintEvent(QPaintEvent*) override;
    void mousePressEvent(QMouseEvent* e) override;
    void mouseMoveEvent(QMouseEvent* e) override;
    void mouseReleaseEvent(QMouseEvent* e) override;

private:
    void Hover(int X, int Y);

    QColor m_PenColor = Qt::red;
    int m_iPenWidth = 2;
};

#endif
