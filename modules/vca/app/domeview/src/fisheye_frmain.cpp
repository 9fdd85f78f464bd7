/*
 * fisheye_frmain.cpp - the main window: start-up and shutdown, pictures and the render
 * pass, the view controls and the patrol, the calibration circle, and the stream's
 * buttons and pictures.
 *
 * Principle of operation:
 *  1. FormCreate builds the circle, the controller (one engine handle and the render
 *     worker) and last the stream source. No option record is sent until a picture is
 *     opened.
 *  2. Opening a picture decodes it into a 32-bit image owned by this window; ImageLoaded
 *     has the controller describe it to the engine and copy it into the engine's input
 *     buffer, describes the output from the size of the output panel (in device pixels),
 *     resets the view and asks the engine to find the fisheye circle.
 *  3. Every control writes its fields of the option record, sets dwFlags to their bits and
 *     renders; the engine may correct values, which UpdateSpinEdits shows with the spin
 *     edits' signals blocked, so showing a value never runs a handler again.
 *  4. The circle on screen and the centre and radius in picture pixels are converted into
 *     each other through the letterbox rectangle m_rcPicture.
 *  5. Stream pictures arrive as copies the GUI thread owns (pictureReady); the first one
 *     of a connection or of a new size or format runs ImageLoaded, the others go straight
 *     into the engine's input buffer and the worker renders them.
 *  6. FormDestroy deletes the stream source first, so no picture can reach a worker or
 *     engine that is already gone, then the circle and the controller.
 */
#include "fisheye_frmain.h"

#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QFrame>
#include <QGroupBox>
#include <QKeySequence>
#include <QtMath>
#include <QLabel>
#include <QLayout>
#include <QMessageBox>
#include <QMimeData>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QSplitter>
#include <QStatusBar>
#include <QTimer>
#include <QUrl>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "Decorra.h"
#include "cspinedit.h"
#include "fisheye_controller.h"
#include "formwidgets.h"
#include "openstreamdlg.h"
#include "picture_loader.h"
#include "stream_source.h"
#include "ui_fisheye_frmain.h"
#include "vimage.h"

TFisheyeFormMain* FisheyeFormMain = nullptr;

int32_t TFisheyeFormMain::s_iLastTilt = 90;
int32_t TFisheyeFormMain::s_iLastPan = 90;

// The filter of the Open File dialog: description, bar, patterns.
static const char kOpenFilter[] = "All (*.jpg;*.jpeg;*.bmp)|*.jpg;*.jpeg;*.bmp";

// Qt lists the patterns of a filter in parentheses, separated by spaces.
static QString QtNameFilter(const QString& sFilter) {
    const int iBar = sFilter.indexOf('|');
    QString sDesc = iBar < 0 ? sFilter : sFilter.left(iBar);
    const QString sPatterns = iBar < 0 ? QString() : sFilter.mid(iBar + 1);
    const int iParen = sDesc.indexOf('(');
    if (iParen >= 0) sDesc = sDesc.left(iParen).trimmed();
    QString sList = sPatterns;
    sList.replace(';', ' ');
    return sDesc + " (" + sList + ")";
}

// ---------------------------------------------------------------------------------------
// Arithmetic
// ---------------------------------------------------------------------------------------

static int32_t isqrt(int64_t v) {
    return v <= 0 ? 0 : static_cast<int32_t>(std::sqrt(static_cast<double>(v)));
}

// ---------------------------------------------------------------------------------------
// Arithmetic
// ---------------------------------------------------------------------------------------

namespace domeview {

TRect32 CalcPictureRect(int bw, int bh, int pw, int ph) {
    if (pw <= 0 || ph <= 0 || bw < 0 || bh < 0) return {};
    int64_t w, h;
    if (static_cast<int64_t>(pw) * bh > static_cast<int64_t>(ph) * bw) {
        w = bw;
        h = static_cast<int64_t>(ph) * bw / pw;
    } else {
        h = bh;
        w = static_cast<int64_t>(pw) * bh / ph;
    }
    TRect32 rc;
    rc.left = static_cast<int32_t>((bw - w) / 2);
    rc.top = static_cast<int32_t>((bh - h) / 2);
    rc.right = static_cast<int32_t>(rc.left + w);
    rc.bottom = static_cast<int32_t>(rc.top + h);
    return rc;
}

TRect32 CircleLimits(int W, int H) {
    const int a = std::max(W, H);
    return {(W - a) / 2, (H - a) / 2, (W + a) / 2, (H + a) / 2};
}

bool CircleBounds(const TRect32& rcPicture, int pw, int32_t iCenterX, int32_t iCenterY,
                  uint32_t dwRadius, TRect32* pBounds) {
    const int64_t s = static_cast<int64_t>(rcPicture.right) - rcPicture.left;
    if (s <= 0 || pw <= 0) return false;
    const int64_t r = dwRadius;
    const int64_t x = (iCenterX - r) * s / pw + rcPicture.left;
    const int64_t y = (iCenterY - r) * s / pw + rcPicture.top;
    const int64_t d = 2 * r * s / pw;
    const auto clamp32 = [](int64_t v) {
        return static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN / 2, INT32_MAX / 2));
    };
    pBounds->left = clamp32(x);
    pBounds->top = clamp32(y);
    pBounds->right = clamp32(x + d);
    pBounds->bottom = clamp32(y + d);
    return true;
}

bool CircleFields(const TRect32& rcPicture, int pw, const TRect32& rcCircle, int32_t* piCenterX,
                  int32_t* piCenterY, uint32_t* pdwRadius) {
    const int64_t s = static_cast<int64_t>(rcPicture.right) - rcPicture.left;
    if (s <= 0 || pw <= 0) return false;
    const int64_t r = (static_cast<int64_t>(rcCircle.right) - rcCircle.left) / 2;
    const int64_t cx = static_cast<int64_t>(rcCircle.left) - rcPicture.left + r;
    const int64_t cy = static_cast<int64_t>(rcCircle.top) - rcPicture.top + r;
    *pdwRadius = static_cast<uint32_t>(std::max<int64_t>(0, pw * r / s));
    *piCenterX = static_cast<int32_t>(pw * cx / s);
    *piCenterY = static_cast<int32_t>(pw * cy / s);
    return true;
}

int32_t PointRotate(int dx, int dy) {
    const int32_t d = isqrt(static_cast<int64_t>(dx) * dx + static_cast<int64_t>(dy) * dy);
    if (d == 0) return 0;
    // The tiny bias keeps an exact 90 degrees (|dy| == d) from truncating to 89 through the
    // rounding of asin and pi.
    const double ratio = std::min(1.0, std::abs(dy) / static_cast<double>(d));
    const int32_t theta = static_cast<int32_t>(std::asin(ratio) * 180.0 / M_PI + 1e-9);
    if (dy < 0 && dx >= 0) return 90 - theta;
    if (dy <= 0 && dx < 0) return (270 + theta) % 360;  // straight up from the left is 0, not 360
    if (dy > 0 && dx <= 0) return 270 - theta;
    return 90 + theta;  // dy >= 0 && dx > 0
}

}  // namespace domeview

// ---------------------------------------------------------------------------------------
// Start-up and shutdown
// ---------------------------------------------------------------------------------------

TFisheyeFormMain::TFisheyeFormMain(QWidget* pParent)
    : QWidget(pParent), m_pUi(std::make_unique<Ui::TFisheyeFormMain>()) {
    m_pUi->setupUi(this);
    Ui::TFisheyeFormMain& ui = *m_pUi;

    // The radio groups' items are numbered as the form lists them.
    m_pViewAngle = ui.bgViewAngle;
    m_pInterpolation = ui.bgInterpolation;
    m_pColorFormat = ui.bgColorFormat;
    m_pViewAngle->setId(ui.rgViewAngle0, 0);
    m_pViewAngle->setId(ui.rgViewAngle1, 1);
    m_pInterpolation->setId(ui.rgInterpolation0, 0);
    m_pInterpolation->setId(ui.rgInterpolation1, 1);
    m_pInterpolation->setId(ui.rgInterpolation2, 2);
    m_pColorFormat->setId(ui.rgColorFormat0, 0);
    m_pColorFormat->setId(ui.rgColorFormat1, 1);

    // The status bar's one panel: at least 50 pixels wide, and always wide enough for its
    // whole text.
    m_pStatusPanel = new QLabel(ui.StatusBar);
    m_pStatusPanel->setObjectName("StatusPanel0");
    m_pStatusPanel->setMinimumWidth(50);
    ui.StatusBar->addWidget(m_pStatusPanel, 1);

    tmAuto = new QTimer(this);
    tmAuto->setObjectName("tmAuto");
    tmAuto->setInterval(10);

    // The picture and the view share the width the window gives them; the bare strip
    // between the two bars keeps its width.
    ui.Splitter1->setStretchFactor(0, 1);
    ui.Splitter1->setStretchFactor(1, 0);
    ui.Splitter1->setStretchFactor(2, 1);

    setAcceptDrops(true);

    ChooseFile = [this]() -> QString {
        if (!OpenDialog) {
            OpenDialog = new QFileDialog(this);
            OpenDialog->setObjectName("OpenDialog");
            OpenDialog->setNameFilter(QtNameFilter(kOpenFilter));
            OpenDialog->setFileMode(QFileDialog::ExistingFile);
            OpenDialog->setAcceptMode(QFileDialog::AcceptOpen);
            OpenDialog->setOption(QFileDialog::DontUseNativeDialog);
            const QByteArray dir = qgetenv("DOMEVIEW_OPEN_DIR");
            OpenDialog->setDirectory(dir.isEmpty() ? QDir::currentPath()
                                                   : QString::fromLocal8Bit(dir));
        }
        if (OpenDialog->exec() != QDialog::Accepted || OpenDialog->selectedFiles().isEmpty())
            return {};
        return OpenDialog->selectedFiles().first();
    };
    ShowMessage = [this](const QString& sText) {
        QMessageBox box(QMessageBox::Critical, QApplication::applicationName(), sText,
                        QMessageBox::Ok, this);
        box.exec();
    };

    // Lay the form out now so that FormCreate sees the panels at their initial sizes.
    UpdateControlColumn();
    layout()->activate();
    const int iStrip = ui.Splitter1->width() - 376 - 464 - 2 * ui.Splitter1->handleWidth();
    ui.Splitter1->setSizes({376, std::max(0, iStrip), 464});
    FormCreate();
    BindHandlers();
    UpdateTitle();
}

TFisheyeFormMain::~TFisheyeFormMain() { FormDestroy(); }

TFisheyeOptions& TFisheyeFormMain::Opt() { return m_pController->Options(); }

void TFisheyeFormMain::BindHandlers() {
    Ui::TFisheyeFormMain& ui = *m_pUi;
    connect(ui.btOpen, &QPushButton::clicked, this, &TFisheyeFormMain::btOpenClick);
    connect(ui.btnOpenURL, &QPushButton::clicked, this, &TFisheyeFormMain::btnOpenURLClick);
    connect(ui.btnConnect, &QPushButton::clicked, this, &TFisheyeFormMain::btnConnectClick);
    connect(m_pInterpolation, &QButtonGroup::idClicked, this,
            &TFisheyeFormMain::rgInterpolationClick);
    connect(m_pColorFormat, &QButtonGroup::idClicked, this, &TFisheyeFormMain::rgColorFormatClick);
    // A check box's click handler runs whenever its state changes, by hand or by program.
    connect(ui.cbUpsideDown, &QCheckBox::toggled, this, &TFisheyeFormMain::cbUpsideDownClick);
    connect(ui.cbFreeMove, &QCheckBox::toggled, this, &TFisheyeFormMain::cbFreeMoveClick);
    connect(ui.cbCalibration, &QCheckBox::toggled, this, &TFisheyeFormMain::cbCalibrationClick);
    connect(ui.cbD3D, &QCheckBox::toggled, this, &TFisheyeFormMain::cbD3DClick);
    connect(ui.cbAutoRotate, &QCheckBox::toggled, this, &TFisheyeFormMain::cbAutoClick);
    connect(ui.cbAutoTilt, &QCheckBox::toggled, this, &TFisheyeFormMain::cbAutoClick);
    connect(ui.cbAutoPan, &QCheckBox::toggled, this, &TFisheyeFormMain::cbAutoClick);
    connect(ui.cbEnableStereo, &QCheckBox::toggled, this, &TFisheyeFormMain::cbEnableStereoClick);
    connect(ui.cbStereoMethod, &QComboBox::currentIndexChanged, this,
            &TFisheyeFormMain::cbStereoMethodChange);
    connect(ui.btnResetParam, &QPushButton::clicked, this, &TFisheyeFormMain::btnResetParamClick);
    connect(ui.btnAutoCalibrate, &QPushButton::clicked, this,
            &TFisheyeFormMain::btnAutoCalibrateClick);
    connect(tmAuto, &QTimer::timeout, this, &TFisheyeFormMain::tmAutoTimer);

    connect(ui.seRadius, &TCSpinEdit::changed, this, &TFisheyeFormMain::seRadiusChange);
    connect(ui.seCenterX, &TCSpinEdit::changed, this, &TFisheyeFormMain::seCenterChange);
    connect(ui.seCenterY, &TCSpinEdit::changed, this, &TFisheyeFormMain::seCenterChange);
    connect(ui.seRotateAngle, &TCSpinEdit::changed, this, &TFisheyeFormMain::seRotateAngleChange);
    connect(ui.seTiltAngle, &TCSpinEdit::changed, this, &TFisheyeFormMain::seTiltAngleChange);
    connect(ui.sePanAngle, &TCSpinEdit::changed, this, &TFisheyeFormMain::sePanAngleChange);
    connect(ui.seZoomFactor, &TCSpinEdit::changed, this, &TFisheyeFormMain::seZoomFactorChange);
    connect(ui.seOffsetX, &TCSpinEdit::changed, this, &TFisheyeFormMain::seOffsetChange);
    connect(ui.seOffsetY, &TCSpinEdit::changed, this, &TFisheyeFormMain::seOffsetChange);
    connect(ui.seStereoSeparation, &TCSpinEdit::changed, this,
            &TFisheyeFormMain::seStereoSeparationChange);

    connect(ui.pbOrigin, &TPaintBox::painting, this, &TFisheyeFormMain::pbOriginPaint);
    connect(ui.pbOrigin, &TPaintBox::mouseDown, this, &TFisheyeFormMain::pbOriginMouseDown);
    connect(ui.pbOrigin, &TPaintBox::mouseMoved, this, &TFisheyeFormMain::pbOriginMouseMove);
    connect(ui.plPTZ, &TDrawPanel::exposed, this, &TFisheyeFormMain::pbPTZPaint);
    connect(ui.plPTZ, &TDrawPanel::resized, this, &TFisheyeFormMain::plPTZResize);
    connect(ui.plPTZ, &TDrawPanel::mouseDown, this, &TFisheyeFormMain::pbPTZMouseDown);
    connect(ui.plPTZ, &TDrawPanel::mouseMoved, this, &TFisheyeFormMain::pbPTZMouseMove);
    connect(ui.plPTZ, &TDrawPanel::doubleClicked, this, &TFisheyeFormMain::ToggleFullScreenView);

    connect(m_pController, &TFisheyeController::frameShown, this, &TFisheyeFormMain::ShowTiming);
    connect(m_pStream, &TStreamSource::statusChanged, this, &TFisheyeFormMain::StreamStatusChanged);
    connect(m_pStream, &TStreamSource::stateChanged, this, &TFisheyeFormMain::StreamStateChanged);
    connect(m_pStream, &TStreamSource::pictureReady, this, &TFisheyeFormMain::StreamPictureReady);

    ui.plOrigin->installEventFilter(this);
    ui.Panel1Scroll->installEventFilter(this);
    qApp->installEventFilter(this);
}

void TFisheyeFormMain::FormCreate() {
    Ui::TFisheyeFormMain& ui = *m_pUi;
    m_iTiltStep = 1;
    m_iPanStep = 1;

    m_pCircle = new TRSShape(ui.plOrigin);
    m_pCircle->setObjectName("Circle");
    m_pCircle->SetLimits(CircleLimits());
    m_pCircle->SetPenColor(Qt::black);
    m_pCircle->OnChange = [this](QObject*) { CircleChanged(); };
    connect(m_pCircle, &TRSShape::clicked, this, &TFisheyeFormMain::CircleClicked);
    const int s = std::min(ui.plOrigin->width(), ui.plOrigin->height());
    m_pCircle->SetBounds(0, 0, s, s);
    m_pCircle->setVisible(ui.cbCalibration->isChecked());
    m_pCircle->raise();

    m_pController = new TFisheyeController(this);
    m_pController->SetPresentWindow(static_cast<uintptr_t>(ui.plPTZ->winId()));

    m_pStream = new TStreamSource(this);
    // A viewer built without its stream side, or whose stream libraries do not start, has
    // no camera to offer.
    if (!m_pStream->Ready()) {
        ui.btnOpenURL->setEnabled(false);
        ui.btnConnect->setEnabled(false);
    }
}

void TFisheyeFormMain::FormClose() { tmAuto->stop(); }

void TFisheyeFormMain::FormDestroy() {
    if (m_bDestroyed) return;
    m_bDestroyed = true;
    tmAuto->stop();
    qApp->removeEventFilter(this);
    // The stream first: after it no decoded picture can reach the worker or the engine.
    delete m_pStream;
    m_pStream = nullptr;
    delete m_pCircle;
    m_pCircle = nullptr;
    delete m_pController;
    m_pController = nullptr;
    m_Picture = QImage();
    m_SourceImage = {};
}

// Keys no control takes reach the window: Ctrl+O opens a picture, F11 shows the view alone.
void TFisheyeFormMain::keyPressEvent(QKeyEvent* e) {
    if (e->matches(QKeySequence::Open)) {
        btOpenClick();
    } else if (e->key() == Qt::Key_F11 && e->modifiers() == Qt::NoModifier) {
        ToggleFullScreenView();
    } else {
        QWidget::keyPressEvent(e);
        return;
    }
    e->accept();
}

void TFisheyeFormMain::closeEvent(QCloseEvent* e) {
    FormClose();
    e->accept();
}

void TFisheyeFormMain::showEvent(QShowEvent* e) {
    QWidget::showEvent(e);
    if (m_bCentred) return;
    m_bCentred = true;
    // Centred on the desktop when first shown (outer size 1024 x 539 with the frame).
    if (QScreen* pScreen = screen()) {
        const QRect rcDesk = pScreen->availableGeometry();
        const QSize szOuter = frameGeometry().size().expandedTo(QSize(1024, 539));
        move(rcDesk.left() + (rcDesk.width() - szOuter.width()) / 2,
             rcDesk.top() + (rcDesk.height() - szOuter.height()) / 2);
    }
}

bool TFisheyeFormMain::eventFilter(QObject* pWatched, QEvent* e) {
    if (m_pUi && pWatched == m_pUi->plOrigin && e->type() == QEvent::Resize) {
        plOriginResize();
    } else if (m_pUi && pWatched == m_pUi->Panel1Scroll && e->type() == QEvent::Resize) {
        UpdateControlColumn();
    } else if (e->type() == QEvent::Wheel) {
        auto* w = qobject_cast<QWidget*>(pWatched);
        if (w && (w->window() == this || w == m_pUi->plPTZ)) {
            auto* we = static_cast<QWheelEvent*>(e);
            const QPoint pt = we->globalPosition().toPoint();
            if (FormMouseWheel(we->angleDelta().y(), pt.x(), pt.y())) {
                we->accept();
                return true;
            }
        }
    } else if (m_pFullScreenHolder && pWatched == m_pFullScreenHolder &&
               e->type() == QEvent::KeyPress) {
        // The view alone on the screen: F11 or Escape bring it back.
        const int iKey = static_cast<QKeyEvent*>(e)->key();
        if (iKey == Qt::Key_F11 || iKey == Qt::Key_Escape) {
            ToggleFullScreenView();
            return true;
        }
    }
    return QWidget::eventFilter(pWatched, e);
}

// The control column: 105 wide, or as wide as its widest control needs, plus room for the
// scroll bar when the window is too low for all of it.
void TFisheyeFormMain::UpdateControlColumn() {
    QScrollArea* pScroll = m_pUi->Panel1Scroll;
    const QSize szNeed = m_pUi->Panel1->minimumSizeHint();
    int w = std::max(105, szNeed.width());
    if (szNeed.height() > pScroll->height())
        w += pScroll->verticalScrollBar()->sizeHint().width();
    if (pScroll->width() != w) pScroll->setFixedWidth(w);
}

QString TFisheyeFormMain::StatusText() const { return m_pStatusPanel->text(); }

void TFisheyeFormMain::UpdateTitle() {
    setWindowTitle(m_sSourceName.isEmpty() ? QString("Fisheye correction")
                                           : m_sSourceName + " - Fisheye correction");
}

// ---------------------------------------------------------------------------------------
// Pictures and the render pass
// ---------------------------------------------------------------------------------------

void TFisheyeFormMain::btOpenClick() {
    const QString sPath = ChooseFile ? ChooseFile() : QString();
    if (sPath.isEmpty()) return;
    OpenPicture(sPath);
}

void TFisheyeFormMain::dragEnterEvent(QDragEnterEvent* e) {
    const QList<QUrl> urls = e->mimeData()->urls();
    if (urls.size() == 1 && urls.first().isLocalFile()) {
        const QString sSuffix = QFileInfo(urls.first().toLocalFile()).suffix().toLower();
        if (sSuffix == "jpg" || sSuffix == "jpeg" || sSuffix == "bmp") e->acceptProposedAction();
    }
}

void TFisheyeFormMain::dropEvent(QDropEvent* e) {
    const QList<QUrl> urls = e->mimeData()->urls();
    if (urls.size() != 1 || !urls.first().isLocalFile()) return;
    e->acceptProposedAction();
    OpenPicture(urls.first().toLocalFile());
}

bool TFisheyeFormMain::OpenPicture(const QString& sPath) {
    // The header is checked before anything is decoded; a refused file leaves the picture
    // on show, and its name, as they were.
    domeview::PictureLoadResult loaded = domeview::LoadPicture(sPath);
    if (!loaded.Ok()) {
        ShowMessage(domeview::PictureFaultMessage(sPath, loaded));
        return false;
    }
    // Held at 32 bits a pixel. Qt keeps rows top-down in memory, so the first row in memory
    // is already the picture's top row: no turning is needed for the engine's layout.
    QImage picture = loaded.image.convertToFormat(QImage::Format_RGB32);
    loaded.image = QImage();
    if (picture.isNull() || picture.bytesPerLine() % 4 != 0) {
        ShowMessage("Bitmap image is not valid");
        return false;
    }
    m_sFileName = sPath;
    m_pUi->lbFileName->setText(sPath);
    m_sSourceName = QFileInfo(sPath).fileName();
    UpdateTitle();
    m_Picture = std::move(picture);
    m_abyStream.clear();

    const int W = m_Picture.width(), H = m_Picture.height();
    m_pUi->lbInImageSize->setText(QString("%1x%2").arg(W).arg(H));
    m_SourceImage = {};
    VImage_Initial(W, H, static_cast<uint32_t>(m_Picture.bytesPerLine() / 4), pfRGB32,
                   &m_SourceImage);
    m_SourceImage.pBuffer = m_Picture.bits();

    ImageLoaded();
    m_bIgnoreMouseMove = true;
    return true;
}

void TFisheyeFormMain::CalcPictureRect() {
    if (!HavePicture()) return;
    m_rcPicture = domeview::CalcPictureRect(m_pUi->pbOrigin->width(), m_pUi->pbOrigin->height(),
                                            m_Picture.width(), m_Picture.height());
}

void TFisheyeFormMain::RepaintOrigin() {
    ++m_iDisplayGeneration;
    m_pUi->pbOrigin->update();
}

void TFisheyeFormMain::pbOriginPaint(QPainter& canvas) {
    if (m_Picture.isNull()) return;
    const int dw = m_rcPicture.right - m_rcPicture.left;
    const int dh = m_rcPicture.bottom - m_rcPicture.top;
    if (dw <= 0 || dh <= 0) return;
    // Scaled at the screen's own pixels, so the picture stays sharp at any scale factor.
    const qreal dpr = m_pUi->pbOrigin->devicePixelRatioF();
    const QSize szDevice(qRound(dw * dpr), qRound(dh * dpr));
    if (m_iScaledGeneration != m_iDisplayGeneration || m_ScaledDisplay.size() != szDevice) {
        // Area-averaging reduction (halftone quality) of the picture into the letterbox.
        m_ScaledDisplay = m_Picture.scaled(szDevice, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        m_ScaledDisplay.setDevicePixelRatio(dpr);
        m_iScaledGeneration = m_iDisplayGeneration;
    }
    canvas.drawImage(QPoint(m_rcPicture.left, m_rcPicture.top), m_ScaledDisplay);
}

void TFisheyeFormMain::pbPTZPaint() { m_pController->Present(); }

void TFisheyeFormMain::ImageLoaded() {
    CalcPictureRect();
    ReadCircle();
    // A stream's pictures go to the engine in the decoder's format; a file's as " Color
    // Format " says.
    uint32_t pfIn = m_SourceImage.pfPixelFormat;
    if (m_abyStream.isEmpty()) pfIn = m_pColorFormat->checkedId() == 1 ? pfYUY2 : pfRGB32;
    ++m_iDisplayGeneration;
    UpdateRadiusRange();
    if (!m_pController->LoadPicture(m_SourceImage, pfIn)) return;

    SetupOutput();

    TFisheyeOptions& o = Opt();
    // Find the disc in the picture now in the engine's input. Asked on its own, so that
    // the centre and radius sent with the view below are the ones found, whatever order
    // the engine takes the fields of one call in.
    o.dwFlags = fofAutoCalibrate;
    m_pController->SetOptions();
    o.dwFlags = fofCenter | fofRadius | fofTilt | fofPan | fofRotate | fofZoom | fofInterpolation;
    o.iOffsetX = 0;
    o.iOffsetY = 0;
    o.iTilt = 0;
    o.iPan = 0;
    o.iRotate = 0;
    o.dwZoom = 100;
    o.bLimitView = m_pUi->cbFreeMove->isChecked() ? 0 : 1;
    o.dwInterpolation = static_cast<uint32_t>(std::max(0, m_pInterpolation->checkedId()));
    RenderView();
    UpdateSpinEdits();
    PlaceCircle();
    m_pUi->cbCalibration->setChecked(true);
    cbCalibrationClick();
    RepaintOrigin();
}

// The radius a picture can need: half its diagonal, and never less than the form's 1000.
void TFisheyeFormMain::UpdateRadiusRange() {
    const double dHalfDiagonal =
        std::hypot(static_cast<double>(m_SourceImage.dwWidth), m_SourceImage.dwHeight) / 2;
    m_pUi->seRadius->setMaxValue(std::max(1000, static_cast<int>(std::ceil(dHalfDiagonal))));
}

void TFisheyeFormMain::SetupOutput() {
    // The engine draws device pixels: at a scale factor the panel has more of them.
    const qreal dpr = m_pUi->plPTZ->devicePixelRatioF();
    const int w = qRound(m_pUi->plPTZ->width() * dpr), h = qRound(m_pUi->plPTZ->height() * dpr);
    m_pController->SetPresentSize(w, h);
    m_pController->SetupOutput(w, h);
}

void TFisheyeFormMain::plPTZResize(bool bFirst) {
    QWidget* p = m_pUi->plPTZ;
    m_ptPTZCentre = {p->width() / 2, p->height() / 2};
    // The size the panel gets when the window is first laid out is the form's own; the
    // labels keep their form texts until the operator resizes the panel.
    if (bFirst || !m_pController) return;
    SetupOutput();
    m_pController->RequestFrame(true);
    m_pUi->lbOutImageSize->setText(QString("%1x%2").arg(p->width()).arg(p->height()));
}

void TFisheyeFormMain::RenderView() { m_pController->RenderView(); }

void TFisheyeFormMain::ShowTiming(qint64 llTicks, qint64 llFrequency) {
    if (llFrequency <= 0) return;
    m_pUi->lbTick->setText(QString::number(llTicks * 1000 / llFrequency) + " ms");
    // An interval too short to measure counts as one tick: the rate is then the counter's.
    QString sRate = QString::number(llFrequency / std::max<qint64>(llTicks, 1)) + " fps";
    if (m_pStream && (m_pStream->Connected() || m_pStream->PictureRate() > 0))
        sRate += QString(" (stream %1 fps)").arg(m_pStream->PictureRate());
    m_pUi->lbFramerate->setText(sRate);
}

// Sets a spin edit from the record without running its change handler.
static void SetQuietly(TCSpinEdit* pEdit, int64_t llValue) {
    const QSignalBlocker block(pEdit);
    pEdit->SetValue(static_cast<int>(std::clamp<int64_t>(llValue, INT32_MIN, INT32_MAX)));
    pEdit->update();
}

void TFisheyeFormMain::UpdateSpinEdits() {
    const TFisheyeOptions& o = Opt();
    Ui::TFisheyeFormMain& ui = *m_pUi;
    const uint32_t f = o.dwFlags;
    if (f & fofRadius) SetQuietly(ui.seRadius, o.dwRadius);
    if (f & fofCenter) {
        SetQuietly(ui.seCenterX, o.iCenterX);
        SetQuietly(ui.seCenterY, o.iCenterY);
    }
    if (f & fofRotate) SetQuietly(ui.seRotateAngle, o.iRotate);
    if (f & fofTilt) SetQuietly(ui.seTiltAngle, o.iTilt);
    if (f & fofPan) SetQuietly(ui.sePanAngle, o.iPan);
    if (f & fofZoom) SetQuietly(ui.seZoomFactor, o.dwZoom);
    if (f & fofOffset) {
        SetQuietly(ui.seOffsetX, o.iOffsetX);
        SetQuietly(ui.seOffsetY, o.iOffsetY);
    }
}

// ---------------------------------------------------------------------------------------
// View controls and patrol
// ---------------------------------------------------------------------------------------

void TFisheyeFormMain::seRotateAngleChange() {
    // Any angle names a direction: one typed outside 0..359 is taken modulo 360.
    const int64_t v = m_pUi->seRotateAngle->cleanText().trimmed().toLongLong();
    Opt().iRotate = static_cast<int32_t>(((v % 360) + 360) % 360);
    Opt().dwFlags = fofRotate;
    RenderView();
    UpdateSpinEdits();
}

void TFisheyeFormMain::seTiltAngleChange() {
    Opt().iTilt = m_pUi->seTiltAngle->Value();
    Opt().dwFlags = fofTilt;
    RenderView();
    UpdateSpinEdits();
}

void TFisheyeFormMain::sePanAngleChange() {
    Opt().iPan = m_pUi->sePanAngle->Value();
    Opt().dwFlags = fofPan;
    RenderView();
    UpdateSpinEdits();
}

void TFisheyeFormMain::seZoomFactorChange() {
    Opt().dwZoom = static_cast<uint32_t>(std::max(0, m_pUi->seZoomFactor->Value()));
    Opt().dwFlags = fofZoom;
    RenderView();
    UpdateSpinEdits();
}

void TFisheyeFormMain::seOffsetChange() {
    Opt().iOffsetX = m_pUi->seOffsetX->Value();
    Opt().iOffsetY = m_pUi->seOffsetY->Value();
    Opt().dwFlags = fofOffset;
    RenderView();
    UpdateSpinEdits();
}

void TFisheyeFormMain::rgInterpolationClick() {
    Opt().dwInterpolation = static_cast<uint32_t>(std::max(0, m_pInterpolation->checkedId()));
    Opt().dwFlags = fofInterpolation;
    RenderView();
}

void TFisheyeFormMain::rgColorFormatClick() {
    // The choice is read when a picture is opened or a stream connected.
}

void TFisheyeFormMain::cbFreeMoveClick() {
    // The engine takes bLimitView at every call, so the mask stays as it was.
    Opt().bLimitView = m_pUi->cbFreeMove->isChecked() ? 0 : 1;
    RenderView();
}

void TFisheyeFormMain::cbUpsideDownClick() {
    Opt().bUpsideDown = m_pUi->cbUpsideDown->isChecked() ? 1 : 0;
    Opt().dwFlags = fofUpsideDown;
    m_pController->RequestFrame(true);
}

void TFisheyeFormMain::cbD3DClick() {
    Opt().bAcceleration = m_pUi->cbD3D->isChecked() ? 1 : 0;
    Opt().dwFlags = fofAcceleration;
    m_pController->SetOptions();
    RenderView();
}

void TFisheyeFormMain::btnResetParamClick() {
    TFisheyeOptions& o = Opt();
    o.iOffsetX = 0;
    o.iOffsetY = 0;
    o.iTilt = 0;
    o.iPan = 0;
    o.iRotate = 0;
    o.dwZoom = 100;
    o.dwFlags = fofOffset | fofTilt | fofPan | fofRotate | fofZoom;
    RenderView();
    UpdateSpinEdits();
}

void TFisheyeFormMain::cbAutoClick() {
    const Ui::TFisheyeFormMain& ui = *m_pUi;
    const bool bAny =
        ui.cbAutoRotate->isChecked() || ui.cbAutoTilt->isChecked() || ui.cbAutoPan->isChecked();
    if (!bAny)
        tmAuto->stop();
    else if (!tmAuto->isActive())
        tmAuto->start();
}

static void SendStereo(FISHEYE_HANDLE h, const TFisheyeD3DOptions& o) {
    if (h) Fisheye_D3DSetOptions(h, &o);
}

void TFisheyeFormMain::cbEnableStereoClick() {
    TFisheyeD3DOptions o{};
    o.dwFlags = fdofStereo;
    o.bStereo = m_pUi->cbEnableStereo->isChecked() ? 1 : 0;
    SendStereo(m_pController->Handle(), o);
    RenderView();
}

void TFisheyeFormMain::seStereoSeparationChange() {
    TFisheyeD3DOptions o{};
    o.dwFlags = fdofStereoSeparation;
    o.dwStereoSeparation = static_cast<uint32_t>(std::max(0, m_pUi->seStereoSeparation->Value()));
    SendStereo(m_pController->Handle(), o);
    RenderView();
}

void TFisheyeFormMain::cbStereoMethodChange() {
    TFisheyeD3DOptions o{};
    o.dwFlags = fdofStereoMethod;
    o.dwStereoMethod = static_cast<uint32_t>(std::max(0, m_pUi->cbStereoMethod->currentIndex()));
    SendStereo(m_pController->Handle(), o);
    RenderView();
}

void TFisheyeFormMain::pbPTZMouseDown(Qt::MouseButton, Qt::MouseButtons, int X, int Y) {
    m_ptMouse = {X, Y};
}

void TFisheyeFormMain::pbPTZMouseMove(Qt::MouseButtons buttons, int X, int Y) {
    if (m_bIgnoreMouseMove) {
        m_bIgnoreMouseMove = false;
        return;
    }
    TFisheyeOptions& o = Opt();
    const int dx = X - m_ptMouse.x;
    const int dy = Y - m_ptMouse.y;
    if (buttons & Qt::RightButton) {
        o.dwFlags = fofOffset;
        o.iOffsetX -= dx;
        o.iOffsetY -= dy;
    } else if (buttons & Qt::LeftButton) {
        if (m_pViewAngle->checkedId() == 1) {
            o.iPan = std::clamp(o.iPan + dx, -89, 89);
        } else {
            if (Y < m_ptPTZCentre.y)
                o.iRotate -= dx;
            else
                o.iRotate += dx;
            o.iRotate = (o.iRotate % 360 + 360) % 360;
        }
        o.iTilt = std::clamp(o.iTilt - dy, -89, 89);
        o.dwFlags = fofTilt | fofPan | fofRotate;
    } else {
        return;
    }
    RenderView();
    UpdateSpinEdits();
    m_ptMouse = {X, Y};
}

bool TFisheyeFormMain::FormMouseWheel(int iDelta, int iScreenX, int iScreenY) {
    QWidget* p = m_pUi->plPTZ;
    const QPoint tl = p->mapToGlobal(QPoint(0, 0));
    const QPoint br = p->mapToGlobal(QPoint(p->width(), p->height()));
    if (!(tl.x() < iScreenX && iScreenX < br.x() && tl.y() < iScreenY && iScreenY < br.y()))
        return false;
    TFisheyeOptions& o = Opt();
    if (iDelta > 0 && o.dwZoom < 800)
        o.dwZoom += 5;
    else if (iDelta < 0 && o.dwZoom > 20)
        o.dwZoom -= 5;
    m_pUi->seZoomFactor->SetValue(static_cast<int>(std::min<uint32_t>(o.dwZoom, INT32_MAX)));
    m_pUi->seZoomFactor->update();
    return true;
}

void TFisheyeFormMain::pbOriginMouseDown(Qt::MouseButton, Qt::MouseButtons buttons, int X, int Y) {
    pbOriginMouseMove(buttons, X, Y);
}

void TFisheyeFormMain::pbOriginMouseMove(Qt::MouseButtons buttons, int X, int Y) {
    if (!HavePicture()) return;
    if (m_bIgnoreMouseMove) {
        m_bIgnoreMouseMove = false;
        return;
    }
    if (!(buttons & Qt::LeftButton)) return;
    AimAt(X, Y);
}

// A click on the shown circle (no drag) aims the view at that point of the picture.
void TFisheyeFormMain::CircleClicked(QPoint ptParent, Qt::MouseButton button) {
    if (!HavePicture() || button != Qt::LeftButton) return;
    m_bIgnoreMouseMove = false;
    const QPoint pt = m_pUi->pbOrigin->mapFrom(m_pUi->plOrigin, ptParent);
    AimAt(pt.x(), pt.y());
}

void TFisheyeFormMain::AimAt(int X, int Y) {
    TFisheyeOptions& o = Opt();
    o.dwFlags = 0;
    // Measured from the calibration circle's centre on screen: that is where the lens
    // looks straight ahead, wherever the disc lies in the picture.
    int cx = m_pUi->pbOrigin->width() / 2, cy = m_pUi->pbOrigin->height() / 2;
    int r = 0;
    if (m_pCircle) {
        const QPointF c = m_pCircle->Center();
        const QPoint ptCentre =
            m_pUi->pbOrigin->mapFrom(m_pUi->plOrigin, QPoint(qFloor(c.x()), qFloor(c.y())));
        cx = ptCentre.x();
        cy = ptCentre.y();
        r = static_cast<int>(m_pCircle->Radius());
    }
    const int dx = X - cx, dy = Y - cy;
    if (dx == 0 && dy == 0) return;
    // A circle of no size on screen gives no scale to point with.
    if (r <= 0) return;
    const int64_t d = isqrt(static_cast<int64_t>(dx) * dx + static_cast<int64_t>(dy) * dy);
    if (m_pViewAngle->checkedId() == 1) {
        o.iTilt = static_cast<int32_t>(-(static_cast<int64_t>(dy) * 90) / r);
        o.iPan = static_cast<int32_t>(static_cast<int64_t>(dx) * 90 / r);
        o.dwFlags = fofTilt | fofPan;
    } else {
        o.iTilt = static_cast<int32_t>(d * 90 / r);
        o.dwFlags |= fofTilt;
        o.iRotate = domeview::PointRotate(dx, dy);
        o.dwFlags |= fofRotate;
    }
    RenderView();
    UpdateSpinEdits();
}

void TFisheyeFormMain::tmAutoTimer() {
    const Ui::TFisheyeFormMain& ui = *m_pUi;
    TFisheyeOptions& o = Opt();
    o.dwFlags = 0;
    if (ui.cbAutoRotate->isChecked()) {
        o.dwFlags |= fofRotate;
        o.iRotate += 1;
        if (o.iRotate >= 360) o.iRotate = 0;
    }
    if (ui.cbAutoTilt->isChecked()) {
        o.dwFlags |= fofTilt;
        if (o.iTilt >= 89 || o.iTilt <= -89 || o.iTilt == s_iLastTilt) m_iTiltStep = -m_iTiltStep;
        s_iLastTilt = o.iTilt;
        o.iTilt += m_iTiltStep;
    }
    if (ui.cbAutoPan->isChecked()) {
        o.dwFlags |= fofPan;
        if (o.iPan >= 89 || o.iPan <= -89 || o.iPan == s_iLastPan) m_iPanStep = -m_iPanStep;
        s_iLastPan = o.iPan;
        o.iPan += m_iPanStep;
    }
    RenderView();
    UpdateSpinEdits();
}

// The view panel alone on the whole screen, and back (F11, a double-click, Escape).
void TFisheyeFormMain::ToggleFullScreenView() {
    QWidget* pView = m_pUi->plPTZ;
    if (!m_pFullScreenHolder) {
        m_pFullScreenHolder = new QWidget(nullptr, Qt::Window);
        m_pFullScreenHolder->setObjectName("FullScreenView");
        auto* pLayout = new QVBoxLayout(m_pFullScreenHolder);
        pLayout->setContentsMargins(0, 0, 0, 0);
        pLayout->addWidget(pView);
        m_pFullScreenHolder->installEventFilter(this);
        m_pFullScreenHolder->showFullScreen();
    } else {
        m_pUi->Splitter1->insertWidget(2, pView);
        delete m_pFullScreenHolder;
        m_pFullScreenHolder = nullptr;
    }
    pView->show();
    pView->setFocus();
    // The native window may have been re-created on the move: present into the new one.
    m_pController->SetPresentWindow(static_cast<uintptr_t>(pView->winId()));
    SetupOutput();
    m_pController->RequestFrame(true);
}

// ---------------------------------------------------------------------------------------
// Calibration circle
// ---------------------------------------------------------------------------------------

TRect32 TFisheyeFormMain::CircleLimits() {
    return domeview::CircleLimits(m_pUi->plOrigin->width(), m_pUi->plOrigin->height());
}

void TFisheyeFormMain::plOriginResize() {
    if (!m_pCircle) return;
    m_pCircle->SetLimits(CircleLimits());
    CalcPictureRect();
    PlaceCircle();
}

void TFisheyeFormMain::PlaceCircle() {
    if (!HavePicture() || !m_pCircle) return;
    const TFisheyeOptions& o = Opt();
    TRect32 rc;
    if (!domeview::CircleBounds(m_rcPicture, m_Picture.width(), o.iCenterX, o.iCenterY,
                                o.dwRadius, &rc))
        return;
    m_pCircle->SetBounds(rc.left, rc.top, rc.right - rc.left, rc.bottom - rc.top);
}

void TFisheyeFormMain::ReadCircle() {
    if (!HavePicture() || !m_pCircle) return;
    TFisheyeOptions& o = Opt();
    const QRect g = m_pCircle->geometry();
    const TRect32 rcCircle{g.left(), g.top(), g.left() + g.width(), g.top() + g.height()};
    domeview::CircleFields(m_rcPicture, m_Picture.width(), rcCircle, &o.iCenterX, &o.iCenterY,
                           &o.dwRadius);
}

void TFisheyeFormMain::CircleChanged() {
    ReadCircle();
    Opt().dwFlags = fofCenter | fofRadius;
    RenderView();
    UpdateSpinEdits();
}

void TFisheyeFormMain::cbCalibrationClick() {
    if (m_pCircle) m_pCircle->setVisible(m_pUi->cbCalibration->isChecked());
}

void TFisheyeFormMain::seRadiusChange() {
    Opt().dwFlags = fofRadius;
    Opt().dwRadius = static_cast<uint32_t>(std::max(0, m_pUi->seRadius->Value()));
    PlaceCircle();
    RenderView();
    UpdateSpinEdits();
}

void TFisheyeFormMain::seCenterChange() {
    Opt().dwFlags = fofCenter;
    Opt().iCenterX = m_pUi->seCenterX->Value();
    Opt().iCenterY = m_pUi->seCenterY->Value();
    PlaceCircle();
    RenderView();
    UpdateSpinEdits();
}

void TFisheyeFormMain::btnAutoCalibrateClick() {
    TFisheyeOptions& o = Opt();
    o.dwFlags = fofAutoCalibrate | fofThreshold;
    o.dwThreshold = static_cast<uint32_t>(std::clamp(m_pUi->seACThr->Value(), 0, 255));
    m_pController->SetOptions();
    PlaceCircle();
    o.dwFlags = fofCenter | fofRadius;
    RenderView();
    UpdateSpinEdits();
}

// ---------------------------------------------------------------------------------------
// Stream
// ---------------------------------------------------------------------------------------

void TFisheyeFormMain::btnOpenURLClick() {
    CreateOpenStreamDialog(this);
    TfrmOpenStream* dlg = frmOpenStream;
    if (!dlg->RunDialog()) {
        if (!dlg->ErrorText().isEmpty()) ShowMessage(dlg->ErrorText());
        return;
    }
    m_pStream->Configure(dlg->Host(), dlg->m_wPort, dlg->Path(),
                         QString::fromUtf8(dlg->m_szUserName), QString::fromUtf8(dlg->m_szPassword));
    m_pUi->btnConnect->setEnabled(true);
    m_pUi->lbFileName->setText(m_pStream->Address());
}

void TFisheyeFormMain::btnConnectClick() {
    if (!m_pStream->Ready()) return;
    if (m_pStream->Connected() || m_pStream->Retrying()) {
        // The caption changes when the stream reports the stop.
        m_pStream->Disconnect();
        return;
    }
    const bool bYuy2 = m_pColorFormat->checkedId() == 1;
    if (m_pStream->Configured()) ShowBlankView();
    m_pController->SetInputFormat(bYuy2 ? pfYUY2 : pfRGB32);
    m_bFirstStreamPicture = true;
    m_pStream->Connect(bYuy2 ? dofYUY2 : dofRGB32);
    if (m_pStream->Configured()) {
        m_sSourceName = m_pStream->Address();
        UpdateTitle();
    }
}

// Until a connection's first picture arrives, the view shows black rather than the last
// picture (or nothing at all): a black picture of the current input size is rendered.
void TFisheyeFormMain::ShowBlankView() {
    const TVImage& in = Opt().tInFormat;
    const int w = in.dwWidth ? static_cast<int>(in.dwWidth) : 640;
    const int h = in.dwHeight ? static_cast<int>(in.dwHeight) : 480;
    QImage black(w, h, QImage::Format_RGB32);
    if (black.isNull()) return;
    black.fill(Qt::black);
    TVImage src{};
    VImage_Initial(w, h, static_cast<uint32_t>(black.bytesPerLine() / 4), pfRGB32, &src);
    src.pBuffer = black.bits();
    if (!m_pController->LoadPicture(src, pfRGB32)) return;
    SetupOutput();
    Opt().dwFlags = 0;
    RenderView();
}

void TFisheyeFormMain::StreamStatusChanged(const QString& sText) {
    m_pStatusPanel->setText(sText);
    if (m_pStream && sText == "Connected") {
        const QString sUrl = m_pStream->StreamUrl();
        if (!sUrl.isEmpty()) {
            m_pUi->lbFileName->setText(sUrl);
            m_sSourceName = sUrl;
            UpdateTitle();
        }
    }
}

void TFisheyeFormMain::StreamStateChanged() {
    if (!m_pStream) return;
    // While a lost connection is tried again, Disconnect ends the trying; while the
    // operator's own attempt is pending, Connect starts it afresh.
    const bool bStop = m_pStream->Connected() || m_pStream->Retrying();
    m_pUi->btnConnect->setText(bStop ? "Disconnect" : "Connect");
}

void TFisheyeFormMain::StreamPictureReady() {
    TStreamPicture pic;
    if (!m_pStream || !m_pStream->TakePicture(&pic)) return;
    const bool bNew = m_bFirstStreamPicture || m_abyStream.isEmpty() ||
                      pic.dwWidth != m_SourceImage.dwWidth || pic.dwHeight != m_SourceImage.dwHeight ||
                      pic.pfPixelFormat != m_SourceImage.pfPixelFormat;
    // The window owns both copies from here on; the decoder's buffers are not touched.
    m_Picture = std::move(pic.display);
    if (pic.pfPixelFormat == pfRGB32) {
        m_abyStream = QByteArray(1, '\0');  // marks a stream picture; pixels are m_Picture's
        VImage_Initial(pic.dwWidth, pic.dwHeight, static_cast<uint32_t>(m_Picture.bytesPerLine() / 4),
                       pfRGB32, &m_SourceImage);
        m_SourceImage.pBuffer = m_Picture.bits();
    } else {
        m_abyStream = std::move(pic.abyPixels);
        VImage_Initial(pic.dwWidth, pic.dwHeight, pic.dwWidth, pfYUY2, &m_SourceImage);
        m_SourceImage.pBuffer = m_abyStream.data();
    }
    if (bNew) {
        m_bFirstStreamPicture = false;
        m_pUi->lbInImageSize->setText(QString("%1x%2").arg(pic.dwWidth).arg(pic.dwHeight));
        ImageLoaded();
    } else {
        m_pController->WritePicture(m_SourceImage);
        RepaintOrigin();
    }
}
