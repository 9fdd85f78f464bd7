/*
 * rsshape.h - TRSShape, the calibration circle drawn over the source picture.
 *
 * A child widget of the source panel that paints a 2-pixel circle outline with the
 * "merge not pen" raster operation (destination OR NOT pen): with the black pen the window
 * gives it, the ring comes out white on any picture and the picture inside stays as it is.
 * The operator moves the circle by dragging its inside and grows or shrinks it about its
 * fixed centre by dragging its rim (a band 5 pixels wide on each side of the outline).
 * The shape always stays inside its limit rectangle (parent coordinates) and fires OnChange
 * after each drag step and once more on release after a drag. A press and release with the
 * pointer kept within kClickSlop pixels is no drag: it is reported by the clicked signal, so
 * the window can treat it as a click on the picture beneath.
 *
 * The circle itself is held exactly, as a centre and a radius in the parent's logical
 * coordinates (fractions allowed); the widget's bounds are the smallest whole-pixel box
 * around it and the ring is painted at the exact place. A move changes only the centre and
 * a rim drag only the radius, so neither drifts the other through rounding. With the
 * picture's letterbox rectangle given (SetPictureRect), the circle converts to and from
 * picture pixels through one linear mapping.
 */
#ifndef DOMEVIEW_RSSHAPE_H
#define DOMEVIEW_RSSHAPE_H

#include <QColor>
#include <QPointF>
#include <QRectF>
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
    // Bounds in parent coordinates, the size capped by the limits; the circle is the one
    // inscribed in the square part of them.
    void SetBounds(int iLeft, int iTop, int iWidth, int iHeight);

    // The exact circle in parent coordinates. SetCircle caps the diameter by the limits
    // as SetBounds does (the top-left corner of the bounds stays) and does not constrain
    // the place.
    QPointF Center() const { return m_ptCenter; }
    double Radius() const { return m_dRadius; }
    void SetCircle(QPointF ptCenter, double dRadius);

    // The picture beneath: its letterbox rectangle in parent coordinates and its width in
    // picture pixels (the height follows the same scale). An empty rectangle or a width
    // of 0 removes the mapping.
    void SetPictureRect(const QRectF& rcPicture, int iPictureWidth);
    bool HasPictureRect() const { return m_dScale > 0; }
    // Picture pixels to the circle and back; false (nothing done) without a mapping.
    // Reading rounds to the nearest picture pixel, so a circle placed from whole pixels
    // reads back the same values, and after a move the radius is still the one placed.
    bool PlacePictureCircle(int32_t iCenterX, int32_t iCenterY, uint32_t dwRadius);
    bool ReadPictureCircle(int32_t* piCenterX, int32_t* piCenterY, uint32_t* pdwRadius) const;

    // A press and release without a drag: the pointer moved no more than this many
    // logical pixels either way from the press point.
    static constexpr double kClickSlop = 3.0;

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

    // The mouse methods, in shape coordinates; the QPointF forms take the fractional
    // positions that a scaled display delivers.
    void MouseDown(int X, int Y) { MouseDown(QPointF(X, Y), Qt::LeftButton); }
    void MouseMove(int X, int Y) { MouseMove(QPointF(X, Y)); }
    void MouseDown(QPointF pt, Qt::MouseButton button);
    void MouseMove(QPointF pt);
    void MouseUp();

signals:
    // A press and release without a drag, anywhere in the shape's bounds: the press point in
    // the parent's coordinates and the button.
    void clicked(QPoint ptParent, Qt::MouseButton button);

protected:
    void paintEvent(QPaintEvent*) override;
    void mousePressEvent(QMouseEvent* e) override;
    void mouseMoveEvent(QMouseEvent* e) override;
    void mouseReleaseEvent(QMouseEvent* e) override;

private:
    void Hover(QPointF pt);
    // Sets the widget's bounds to the whole-pixel box around the circle.
    void ApplyCircle();

    QColor m_PenColor = Qt::red;
    int m_iPenWidth = 2;

    QPointF m_ptCenter;
    double m_dRadius = 0;
    // Picture to parent: parent = m_ptPictureOrigin + picture * m_dScale.
    QPointF m_ptPictureOrigin;
    double m_dScale = 0;

    // The press, in parent coordinates, and the circle at that moment.
    Qt::MouseButton m_PressButton = Qt::NoButton;
    QPointF m_ptPressParent;
    QPointF m_ptCenterDown;
    double m_dRadiusDown = 0;
    double m_dGrabDistance = 0;
    bool m_bBeyondSlop = false;
};

#endif
