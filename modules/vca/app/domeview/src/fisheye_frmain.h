/*
 * fisheye_frmain.h - TFisheyeFormMain, the operator's main window.
 *
 * One window: the source picture with the calibration circle on the left (pbOrigin in
 * plOrigin), the dewarped view drawn by the engine into the native panel plPTZ on the right,
 * buttons and options in Panel1, and the parameter, status and stereo groups below. The
 * form file fisheye_frmain.ui holds every control, caption, range and default.
 *
 * Every control follows one pattern: write the changed fields of m_Options, set
 * m_Options.dwFlags to exactly their bits, hand the record to the engine, render, and show
 * back in the spin edits what the engine corrected. Still pictures are rendered on the main
 * thread (RenderView); the render worker (m_pThread) renders on request.
 *
 * The stream side (connection, decoder channel, the Open Stream dialog and the callbacks)
 * lives in fisheye_frmain_stream.cpp; its members are declared here and stay 0 until it
 * sets them. Notes for that side:
 *  - FormDestroy runs StreamShutdown first, before anything else is freed.
 *  - After changing the pixels of m_DisplayImage, repaint with RepaintOrigin().
 *  - The status bar's one panel is written with SetStatusText().
 *  - Window controls must be touched on the GUI thread (QMetaObject::invokeMethod).
 */
#ifndef DOMEVIEW_FISHEYE_FRMAIN_H
#define DOMEVIEW_FISHEYE_FRMAIN_H

#include <QImage>
#include <QString>
#include <QWidget>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "fisheye.h"
#include "rsshape.h"
#include "vimage_types.h"

namespace Ui {
class TFisheyeFormMain;
}

class QFileDialog;
class QLabel;
class QPainter;
class QTimer;
class TFisheyeThread;
class TCSpinEdit;
class TPaintBox;
class TDrawPanel;
class TSplitterBar;
class TRadioGroup;
class QPushButton;
class QCheckBox;
class QComboBox;
class QStatusBar;
class QFrame;
class QGroupBox;

// The bitmap-information header (with its one colour entry) that describes the picture
// painted in pbOrigin: width, height (positive: rows bottom-up), planes, bit count.
struct TBitmapInfo {
    uint32_t biSize = 0;
    int32_t biWidth = 0;
    int32_t biHeight = 0;
    uint16_t biPlanes = 0;
    uint16_t biBitCount = 0;
    uint32_t biCompression = 0;
    uint32_t biSizeImage = 0;
    int32_t biXPelsPerMeter = 0;
    int32_t biYPelsPerMeter = 0;
    uint32_t biClrUsed = 0;
    uint32_t biClrImportant = 0;
    uint8_t bmiColors[4] = {0, 0, 0, 0};
};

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

    // ---- controls of the form (owned by the form through Qt's parent chain) ----
    QFrame* Panel1;
    QPushButton* btOpen;
    QPushButton* btnOpenURL;
    QPushButton* btnConnect;
    TRadioGroup* rgViewAngle;
    TRadioGroup* rgInterpolation;
    TRadioGroup* rgColorFormat;
    QCheckBox* cbUpsideDown;
    QCheckBox* cbFreeMove;
    QCheckBox* cbCalibration;
    QCheckBox* cbD3D;
    QFrame* plOrigin;
    TPaintBox* pbOrigin;
    TSplitterBar* Splitter2;
    TSplitterBar* Splitter1;
    // The output panel: a native X window the engine draws into. The paint box of the
    // output view is this same window (a Qt child over it would be painted over the
    // engine's picture), so pbPTZ and plPTZ name one widget.
    TDrawPanel* plPTZ;
    TDrawPanel* pbPTZ;
    QFrame* plStatus;
    QGroupBox* gbStatus;
    QGroupBox* GroupBox1;
    QGroupBox* GroupBox2;
    TCSpinEdit* seRadius;
    TCSpinEdit* seCenterX;
    TCSpinEdit* seCenterY;
    QCheckBox* cbAutoRotate;
    TCSpinEdit* seRotateAngle;
    QCheckBox* cbAutoTilt;
    TCSpinEdit* seTiltAngle;
    QCheckBox* cbAutoPan;
    TCSpinEdit* sePanAngle;
    TCSpinEdit* seZoomFactor;
    TCSpinEdit* seOffsetX;
    TCSpinEdit* seOffsetY;
    QPushButton* btnResetParam;
    QPushButton* btnAutoCalibrate;
    TCSpinEdit* seACThr;
    QLabel* lbFileName;
    QLabel* lbInImageSize;
    QLabel* lbOutImageSize;
    QLabel* lbFramerate;
    QLabel* lbTick;
    QCheckBox* cbEnableStereo;
    TCSpinEdit* seStereoSeparation;
    QComboBox* cbStereoMethod;
    QStatusBar* StatusBar;
    QTimer* tmAuto;

    // ---- members ----
    QImage* m_pJpeg = nullptr;   // decoder output of the last JPEG file
    QImage* m_pBitmap = nullptr; // the source picture, 32 bits a pixel; null image until loaded
    TVImage m_SourceImage{};
    TVImage m_DisplayImage{};
    TBitmapInfo m_bmiSource{};
    uint8_t* m_pDisplayBuffer = nullptr; // display copy of a YUY2 stream picture (malloc)
    QString m_sFileName;
    TRect32 m_rcPicture{};
    TRSShape* m_pCircle = nullptr;
    int64_t m_llPerfFrequency = 0;
    TFisheyeOptions m_Options{};
    FISHEYE_HANDLE m_hFisheye = nullptr;
    TFisheyeThread* m_pThread = nullptr;
    TPoint32 m_ptMouse{};
    TPoint32 m_ptPTZCentre{};
    int32_t m_iTiltStep = 0;
    int32_t m_iPanStep = 0;
    bool m_bIgnoreMouseMove = false;

    // ---- stream members (set by the stream side; 0 until then) ----
    void* m_hFeedra = nullptr;
    void* m_hConn = nullptr;
    void* m_hDecorra = nullptr;
    void* m_hDecChannel = nullptr;
    bool m_bConnected = false;
    uint32_t m_dwOutputFormat = 0;
    // True from Connect until the receiving thread's final status: it may still call back.
    std::atomic<bool> m_bStreamActive{false};
    // Open Stream has given the connection its options (and so its callbacks).
    bool m_bStreamConfigured = false;
    // A stream picture arrived that pbOrigin has not shown yet.
    std::atomic<bool> m_bRepaintPending{false};

    // ---- seams: the file dialog and the message box, replaceable by tests ----
    // Returns the chosen path, or an empty string when the operator cancels.
    std::function<QString()> ChooseFile;
    // Shows an error text to the operator.
    std::function<void(const QString&)> ShowMessage;

    // ---- window events ----
    void FormCreate();
    void FormClose();
    void FormDestroy();
    bool FormMouseWheel(int iDelta, int iScreenX, int iScreenY);

    // ---- pictures and the render pass ----
    void btOpenClick();
    // Loads one picture file as Open File does after the dialog; false when it failed
    // (the message has been shown and the previous picture is kept).
    bool OpenPicture(const QString& sPath);
    void CalcPictureRect();
    void pbOriginPaint(QPainter& canvas);
    void pbPTZPaint();
    void plPTZResize(bool bFirst = false);
    void ImageLoaded();
    void SetupOutput();
    void RenderView();
    void UpdateSpinEdits();
    // Shows an engine time of llTicks counter ticks in lbTick and lbFramerate.
    void ShowTiming(int64_t llTicks, int64_t llFrequency);
    // Repaints pbOrigin after the pixels of m_DisplayImage changed.
    void RepaintOrigin();
    uintptr_t PTZWindow() const;

    // ---- view controls and patrol ----
    void seRotateAngleChange(QObject* pSender);
    void seTiltAngleChange(QObject* pSender);
    void sePanAngleChange(QObject* pSender);
    void seZoomFactorChange(QObject* pSender);
    void seOffsetChange(QObject* pSender);
    void rgInterpolationClick();
    void rgColorFormatClick();
    void cbFreeMoveClick();
    void cbUpsideDownClick();
    void cbD3DClick();
    void btnResetParamClick();
    void cbAutoClick();
    void cbEnableStereoClick();
    void seStereoSeparationChange(QObject* pSender);
    void cbStereoMethodChange();
    void pbPTZMouseDown(Qt::MouseButton button, Qt::MouseButtons buttons, int X, int Y);
    void pbPTZMouseMove(Qt::MouseButtons buttons, int X, int Y);
    void pbOriginMouseDown(Qt::MouseButton button, Qt::MouseButtons buttons, int X, int Y);
    void pbOriginMouseMove(Qt::MouseButtons buttons, int X, int Y);
    void tmAutoTimer();

    // ---- calibration circle ----
    TRect32 CircleLimits();
    void plOriginResize();
    void PlaceCircle();
    void ReadCircle();
    void CircleChanged(QObject* pSender);
    void cbCalibrationClick();
    void seRadiusChange(QObject* pSender);
    void seCenterChange(QObject* pSender);
    void btnAutoCalibrateClick();

    // ---- stream side (implemented in fisheye_frmain_stream.cpp) ----
    void StreamSetup();    // end of FormCreate
    void StreamShutdown(); // start of FormDestroy
    void btnOpenURLClick();
    void btnConnectClick();
    static int32_t StreamStatusCallback(void* pContext, uint32_t dwStatus, void* pArg1, void* pArg2);
    static int32_t StreamDataCallback(void* pContext, void* pMediaFrame);
    static int32_t DecodedFrameCallback(void* pContext, uint32_t dwKind, void* pFrame);

    // Writes the text of the status bar's one panel.
    void SetStatusText(const QString& sText);
    QString StatusText() const;

    // Process-wide patrol memory: the tilt and pan before the last patrol step.
    static int32_t s_iLastTilt;
    static int32_t s_iLastPan;

protected:
    void closeEvent(QCloseEvent* e) override;
    void showEvent(QShowEvent* e) override;
    bool eventFilter(QObject* pWatched, QEvent* e) override;

private:
    void BindHandlers();
    TRect32 BoxRect() const;
    bool HavePicture() const;

    std::unique_ptr<Ui::TFisheyeFormMain> m_pUi;
    QFileDialog* OpenDialog = nullptr;
    QLabel* m_pStatusPanel = nullptr;
    bool m_bCentred = false;
    bool m_bDestroyed = false;
    // Letterboxed, smoothed copy of the display picture for pbOrigin, rebuilt when the
    // picture, its pixels (RepaintOrigin) or the box size change.
    QImage m_ScaledDisplay;
    uint64_t m_iDisplayGeneration = 1;
    uint64_t m_iScaledGeneration = 0;
};

// The program's one main window (set by the program entry).
extern TFisheyeFormMain* FisheyeFormMain;

// Creates the hidden Open Stream dialog for the whole run (stream side; may do nothing).
void CreateOpenStreamDialog(TFisheyeFormMain* pOwner);

#endif
