/*
 * fisheye_frmain.h - TFisheyeFormMain, the operator's main window.
 *
 * One window: the source picture with the calibration circle on the left (pbOrigin in
 * plOrigin), the dewarped view drawn by the engine into the native panel plPTZ on the right,
 * buttons and options in Panel1, and the parameter, status and stereo groups below. The
 * form file fisheye_frmain.ui holds every control, caption, range and default.
 *
 * Every control follows one pattern: write the changed fields of m_Options, set
 * the record's dwFlags to exactly their bits, hand the record to the engine, render, and
 * show back in the spin edits what the engine corrected.
 *
 * The window talks one way: it drives the controller (TFisheyeController: the engine
 * handle, the option record and the render worker) and the stream source (TStreamSource:
 * the camera connection and decoder), and hears back from both only through signals. The
 * form stays private; tests find the controls by their object names.
 */
#ifndef DOMEVIEW_FISHEYE_FRMAIN_H
#define DOMEVIEW_FISHEYE_FRMAIN_H

#include <QImage>
#include <QString>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <memory>

#include "fisheye.h"
#include "rsshape.h"
#include "vimage_types.h"

namespace Ui {
class TFisheyeFormMain;
}

class QButtonGroup;
class QFileDialog;
class QLabel;
class QPainter;
class QTimer;
class TCSpinEdit;
class TFisheyeController;
class TStreamSource;

// Pure arithmetic of the window, kept apart so that it can be checked case by case.
namespace domeview {
// Where a pw x ph picture lies letterboxed in a bw x bh box; empty rect for an empty size.
TRect32 CalcPictureRect(int bw, int bh, int pw, int ph);
// The square of side max(W, H) centred on a W x H panel.
TRect32 CircleLimits(int W, int H);
// Option fields (centre, radius in picture pixels) to circle bounds on screen; false when
// the scale is undefined (no picture width or picture rectangle).
bool CircleBounds(const TRect32& rcPicture, int pw, int32_t iCenterX, int32_t iCenterY,
                  uint32_t dwRadius, TRect32* pBounds);
// Circle bounds on screen to option fields; false when the scale is undefined.
bool CircleFields(const TRect32& rcPicture, int pw, const TRect32& rcCircle, int32_t* piCenterX,
                  int32_t* piCenterY, uint32_t* pdwRadius);
// Direction of (dx, dy) clockwise from straight up, in whole degrees (0..359).
int32_t PointRotate(int dx, int dy);
} // namespace domeview

class TFisheyeFormMain : public QWidget {
    Q_OBJECT
public:
    explicit TFisheyeFormMain(QWidget* pParent = nullptr);
    ~TFisheyeFormMain() override;

    // The engine side (option record, engine handle, worker) and the camera stream.
    TFisheyeController* Controller() const { return m_pController; }
    TStreamSource* Stream() const { return m_pStream; }

    // Loads one picture file as Open File does after the dialog; false when it failed
    // (the message has been shown and the previous picture is kept).
    bool OpenPicture(const QString& sPath);
    // The picture shown in the source panel (null before the first one), and where it
    // lies in pbOrigin.
    const QImage& Picture() const { return m_Picture; }
    TRect32 PictureRect() const { return m_rcPicture; }
    // The text of the status bar's one panel.
    QString StatusText() const;

    // Seams for the file dialog and the message box, replaceable by tests: the chosen path
    // (empty when the operator cancels), and the showing of an error text.
    std::function<QString()> ChooseFile;
    std::function<void(const QString&)> ShowMessage;

    // Process-wide patrol memory: the tilt and pan before the last patrol step.
    static int32_t s_iLastTilt;
    static int32_t s_iLastPan;

protected:
    void closeEvent(QCloseEvent* e) override;
    void keyPressEvent(QKeyEvent* e) override;
    void showEvent(QShowEvent* e) override;
    bool eventFilter(QObject* pWatched, QEvent* e) override;
    void dragEnterEvent(QDragEnterEvent* e) override;
    void dropEvent(QDropEvent* e) override;

private slots:
    // ---- pictures and the render pass ----
    void btOpenClick();
    void pbOriginPaint(QPainter& canvas);
    void pbPTZPaint();
    void plPTZResize(bool bFirst);
    void ShowTiming(qint64 llTicks, qint64 llFrequency);

    // ---- view controls and patrol ----
    void seRotateAngleChange();
    void seTiltAngleChange();
    void sePanAngleChange();
    void seZoomFactorChange();
    void seOffsetChange();
    void rgInterpolationClick();
    void rgColorFormatClick();
    void cbFreeMoveClick();
    void cbUpsideDownClick();
    void cbD3DClick();
    void btnResetParamClick();
    void cbAutoClick();
    void cbEnableStereoClick();
    void seStereoSeparationChange();
    void cbStereoMethodChange();
    void pbPTZMouseDown(Qt::MouseButton button, Qt::MouseButtons buttons, int X, int Y);
    void pbPTZMouseMove(Qt::MouseButtons buttons, int X, int Y);
    void pbOriginMouseDown(Qt::MouseButton button, Qt::MouseButtons buttons, int X, int Y);
    void pbOriginMouseMove(Qt::MouseButtons buttons, int X, int Y);
    void tmAutoTimer();
    void ToggleFullScreenView();

    // ---- calibration circle ----
    void CircleChanged();
    void CircleClicked(QPoint ptParent, Qt::MouseButton button);
    void cbCalibrationClick();
    void seRadiusChange();
    void seCenterChange();
    void btnAutoCalibrateClick();

    // ---- stream ----
    void btnOpenURLClick();
    void btnConnectClick();
    void StreamStatusChanged(const QString& sText);
    void StreamStateChanged();
    void StreamPictureReady();

private:
    void FormCreate();
    void FormClose();
    void FormDestroy();
    bool FormMouseWheel(int iDelta, int iScreenX, int iScreenY);
    void BindHandlers();
    bool HavePicture() const { return !m_Picture.isNull(); }
    // A new source picture (file or stream) in m_SourceImage: engine, circle and view.
    void ImageLoaded();
    void CalcPictureRect();
    void SetupOutput();
    void RenderView();
    void UpdateSpinEdits();
    void RepaintOrigin();
    void UpdateRadiusRange();
    void UpdateTitle();
    void UpdateControlColumn();
    void ShowBlankView();
    TRect32 CircleLimits();
    void plOriginResize();
    void PlaceCircle();
    void ReadCircle();
    // Aims the view at a point of pbOrigin (left button held).
    void AimAt(int X, int Y);
    TFisheyeOptions& Opt();

    std::unique_ptr<Ui::TFisheyeFormMain> m_pUi;
    TFisheyeController* m_pController = nullptr;
    TStreamSource* m_pStream = nullptr;
    QButtonGroup* m_pViewAngle = nullptr;
    QButtonGroup* m_pInterpolation = nullptr;
    QButtonGroup* m_pColorFormat = nullptr;
    QTimer* tmAuto = nullptr;
    QFileDialog* OpenDialog = nullptr;
    QLabel* m_pStatusPanel = nullptr;
    TRSShape* m_pCircle = nullptr;

    QImage m_Picture;          // the source picture, 32 bits a pixel, owned by this thread
    TVImage m_SourceImage{};   // the picture as it goes to the engine (file: m_Picture)
    QByteArray m_abyStream;    // pixels of the last stream picture (m_SourceImage's)
    QString m_sFileName;
    QString m_sSourceName;     // the picture or camera named in the title
    TRect32 m_rcPicture{};
    TPoint32 m_ptMouse{};
    TPoint32 m_ptPTZCentre{};
    int32_t m_iTiltStep = 0;
    int32_t m_iPanStep = 0;
    bool m_bIgnoreMouseMove = false;
    bool m_bCentred = false;
    bool m_bDestroyed = false;
    bool m_bFirstStreamPicture = false;
    // Letterboxed, smoothed copy of the picture for pbOrigin, rebuilt when the picture or
    // the box size change.
    QImage m_ScaledDisplay;
    uint64_t m_iDisplayGeneration = 1;
    uint64_t m_iScaledGeneration = 0;
    QWidget* m_pFullScreenHolder = nullptr;
};

// The program's one main window (set by the program entry).
extern TFisheyeFormMain* FisheyeFormMain;

#endif
