/*
 * fisheye_frmain.cpp - the main window: start-up and shutdown, pictures and the render
 * pass, the view controls and the patrol, and the calibration circle.
 *
 * Principle of operation:
 *  1. FormCreate builds the picture objects, the circle, one engine handle and the render
 *     worker, then the stream side. No option record is sent until a picture is opened.
 *  2. Opening a picture decodes it (JPEG first, then Windows bitmap) into a 32-bit image
 *     whose memory holds the top row first; ImageLoaded describes it to the engine as its
 *     input, copies it into the engine's input buffer, describes the output from the size
 *     of the output panel, resets the view and asks the engine to find the fisheye circle.
 *  3. Every control writes its fields of m_Options, sets dwFlags to their bits and runs
 *     RenderView (set options, one frame, present, timing) on the main thread; the engine
 *     may correct values, which UpdateSpinEdits shows without re-running the handlers.
 *  4. The circle on screen and the centre and radius in picture pixels are converted into
 *     each other through the letterbox rectangle m_rcPicture.
 *  5. FormDestroy shuts the stream down first, so no decoded picture can reach a worker or
 *     engine that is already gone, then frees pictures, circle, worker and engine.
 */
#include "fisheye_frmain.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFrame>
#include <QGroupBox>
#include <QImageReader>
#include <QLabel>
#include <QLayout>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QStatusBar>
#include <QTimer>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "cspinedit.h"
#include "fisheye_thread.h"
#include "formwidgets.h"
#include "perfcounter.h"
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
    Panel1 = ui.Panel1;
    btOpen = ui.btOpen;
    btnOpenURL = ui.btnOpenURL;
    btnConnect = ui.btnConnect;
    rgViewAngle = ui.rgViewAngle;
    rgInterpolation = ui.rgInterpolation;
    rgColorFormat = ui.rgColorFormat;
    cbUpsideDown = ui.cbUpsideDown;
    cbFreeMove = ui.cbFreeMove;
    cbCalibration = ui.cbCalibration;
    cbD3D = ui.cbD3D;
    plOrigin = ui.plOrigin;
    pbOrigin = ui.pbOrigin;
    Splitter2 = ui.Splitter2;
    Splitter1 = ui.Splitter1;
    plPTZ = ui.plPTZ;
    pbPTZ = ui.plPTZ;
    plStatus = ui.plStatus;
    gbStatus = ui.gbStatus;
    GroupBox1 = ui.GroupBox1;
    GroupBox2 = ui.GroupBox2;
    seRadius = ui.seRadius;
    seCenterX = ui.seCenterX;
    seCenterY = ui.seCenterY;
    cbAutoRotate = ui.cbAutoRotate;
    seRotateAngle = ui.seRotateAngle;
    cbAutoTilt = ui.cbAutoTilt;
    seTiltAngle = ui.seTiltAngle;
    cbAutoPan = ui.cbAutoPan;
    sePanAngle = ui.sePanAngle;
    seZoomFactor = ui.seZoomFactor;
    seOffsetX = ui.seOffsetX;
    seOffsetY = ui.seOffsetY;
    btnResetParam = ui.btnResetParam;
    btnAutoCalibrate = ui.btnAutoCalibrate;
    seACThr = ui.seACThr;
    lbFileName = ui.lbFileName;
    lbInImageSize = ui.lbInImageSize;
    lbOutImageSize = ui.lbOutImageSize;
    lbFramerate = ui.lbFramerate;
    lbTick = ui.lbTick;
    cbEnableStereo = ui.cbEnableStereo;
    seStereoSeparation = ui.seStereoSeparation;
    cbStereoMethod = ui.cbStereoMethod;
    StatusBar = ui.StatusBar;

    // The status bar's one panel, 50 pixels wide.
    m_pStatusPanel = new QLabel(StatusBar);
    m_pStatusPanel->setObjectName("StatusPanel0");
    m_pStatusPanel->setFixedWidth(50);
    StatusBar->addWidget(m_pStatusPanel);

    tmAuto = new QTimer(this);
    tmAuto->setObjectName("tmAuto");
    tmAuto->setInterval(10);

    Splitter2->SetControl(plOrigin, true);
    Splitter1->SetControl(plPTZ, false);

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
    layout()->activate();
    BindHandlers();
    FormCreate();
}

TFisheyeFormMain::~TFisheyeFormMain() { FormDestroy(); }

void TFisheyeFormMain::BindHandlers() {
    connect(btOpen, &QPushButton::clicked, this, [this] { btOpenClick(); });
    connect(btnOpenURL, &QPushButton::clicked, this, [this] { btnOpenURLClick(); });
    connect(btnConnect, &QPushButton::clicked, this, [this] { btnConnectClick(); });
    connect(rgInterpolation, &TRadioGroup::clicked, this, [this] { rgInterpolationClick(); });
    connect(rgColorFormat, &TRadioGroup::clicked, this, [this] { rgColorFormatClick(); });
    // A check box's click handler runs whenever its state changes, by hand or by program.
    connect(cbUpsideDown, &QCheckBox::toggled, this, [this] { cbUpsideDownClick(); });
    connect(cbFreeMove, &QCheckBox::toggled, this, [this] { cbFreeMoveClick(); });
    connect(cbCalibration, &QCheckBox::toggled, this, [this] { cbCalibrationClick(); });
    connect(cbD3D, &QCheckBox::toggled, this, [this] { cbD3DClick(); });
    connect(cbAutoRotate, &QCheckBox::toggled, this, [this] { cbAutoClick(); });
    connect(cbAutoTilt, &QCheckBox::toggled, this, [this] { cbAutoClick(); });
    connect(cbAutoPan, &QCheckBox::toggled, this, [this] { cbAutoClick(); });
    connect(cbEnableStereo, &QCheckBox::toggled, this, [this] { cbEnableStereoClick(); });
    connect(cbStereoMethod, &QComboBox::currentIndexChanged, this,
            [this] { cbStereoMethodChange(); });
    connect(btnResetParam, &QPushButton::clicked, this, [this] { btnResetParamClick(); });
    connect(btnAutoCalibrate, &QPushButton::clicked, this, [this] { btnAutoCalibrateClick(); });
    connect(tmAuto, &QTimer::timeout, this, [this] { tmAutoTimer(); });

    seRadius->OnChange = [this](QObject* s) { seRadiusChange(s); };
    seCenterX->OnChange = [this](QObject* s) { seCenterChange(s); };
    seCenterY->OnChange = [this](QObject* s) { seCenterChange(s); };
    seRotateAngle->OnChange = [this](QObject* s) { seRotateAngleChange(s); };
    seTiltAngle->OnChange = [this](QObject* s) { seTiltAngleChange(s); };
    sePanAngle->OnChange = [this](QObject* s) { sePanAngleChange(s); };
    seZoomFactor->OnChange = [this](QObject* s) { seZoomFactorChange(s); };
    seOffsetX->OnChange = [this](QObject* s) { seOffsetChange(s); };
    seOffsetY->OnChange = [this](QObject* s) { seOffsetChange(s); };
    seStereoSeparation->OnChange = [this](QObject* s) { seStereoSeparationChange(s); };

    pbOrigin->OnPaint = [this](QPainter& p) { pbOriginPaint(p); };
    pbOrigin->OnMouseDown = [this](Qt::MouseButton b, Qt::MouseButtons bs, int x, int y) {
        pbOriginMouseDown(b, bs, x, y);
    };
    pbOrigin->OnMouseMove = [this](Qt::MouseButtons bs, int x, int y) {
        pbOriginMouseMove(bs, x, y);
    };
    plPTZ->OnPaint = [this] { pbPTZPaint(); };
    plPTZ->OnResize = [this](bool bFirst) { plPTZResize(bFirst); };
    plPTZ->OnMouseDown = [this](Qt::MouseButton b, Qt::MouseButtons bs, int x, int y) {
        pbPTZMouseDown(b, bs, x, y);
    };
    plPTZ->OnMouseMove = [this](Qt::MouseButtons bs, int x, int y) { pbPTZMouseMove(bs, x, y); };

    plOrigin->installEventFilter(this);
    qApp->installEventFilter(this);
}

void TFisheyeFormMain::FormCreate() {
    m_llPerfFrequency = PerfFrequency();
    m_iTiltStep = 1;
    m_iPanStep = 1;
    // Qt draws every widget through a back buffer, so plOrigin, plStatus and gbStatus are
    // double-buffered already.
    m_pJpeg = new QImage;
    m_pBitmap = new QImage;

    m_pCircle = new TRSShape(plOrigin);
    m_pCircle->setObjectName("Circle");
    m_pCircle->SetLimits(CircleLimits());
    m_pCircle->SetPenColor(Qt::black);
    m_pCircle->OnChange = [this](QObject* s) { CircleChanged(s); };
    const int s = std::min(plOrigin->width(), plOrigin->height());
    m_pCircle->SetBounds(0, 0, s, s);
    m_pCircle->setVisible(cbCalibration->isChecked());
    m_pCircle->raise();

    TFisheyeInitOptions init{};
    init.dwVersion = FISHEYE_INTERFACE_VERSION;
    Fisheye_Initial(&m_hFisheye, &init);

    m_pThread = new TFisheyeThread;
    m_pThread->m_pForm = this;
    m_pThread->m_hFisheye = m_hFisheye;

    StreamSetup();
}

void TFisheyeFormMain::FormClose() { tmAuto->stop(); }

void TFisheyeFormMain::FormDestroy() {
    if (m_bDestroyed) return;
    m_bDestroyed = true;
    tmAuto->stop();
    qApp->removeEventFilter(this);
    // The stream first: after it no decoded picture can reach the worker or the engine.
    StreamShutdown();
    delete m_pBitmap;
    m_pBitmap = nullptr;
    delete m_pJpeg;
    m_pJpeg = nullptr;
    delete m_pCircle;
    m_pCircle = nullptr;
    delete m_pThread;
    m_pThread = nullptr;
    if (m_hFisheye) Fisheye_Release(&m_hFisheye);
    std::free(m_pDisplayBuffer);
    m_pDisplayBuffer = nullptr;
    m_SourceImage = {};
    m_DisplayImage = {};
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
    if (pWatched == plOrigin && e->type() == QEvent::Resize) {
        plOriginResize();
    } else if (e->type() == QEvent::Wheel) {
        auto* w = qobject_cast<QWidget*>(pWatched);
        if (w && w->window() == this) {
            auto* we = static_cast<QWheelEvent*>(e);
            const QPoint pt = we->globalPosition().toPoint();
            if (FormMouseWheel(we->angleDelta().y(), pt.x(), pt.y())) {
                we->accept();
                return true;
            }
        }
    }
    return QWidget::eventFilter(pWatched, e);
}

bool TFisheyeFormMain::HavePicture() const { return m_pBitmap && !m_pBitmap->isNull(); }

void TFisheyeFormMain::SetStatusText(const QString& sText) { m_pStatusPanel->setText(sText); }

QString TFisheyeFormMain::StatusText() const { return m_pStatusPanel->text(); }

uintptr_t TFisheyeFormMain::PTZWindow() const { return static_cast<uintptr_t>(plPTZ->winId()); }

// ---------------------------------------------------------------------------------------
// Pictures and the render pass
// ---------------------------------------------------------------------------------------

void TFisheyeFormMain::btOpenClick() {
    const QString sPath = ChooseFile ? ChooseFile() : QString();
    if (sPath.isEmpty()) return;
    OpenPicture(sPath);
}

// Decodes a file with exactly one of Qt's image readers (no guessing from the content).
static bool ReadPicture(const QString& sPath, const char* pFormat, QImage* pImage) {
    QImageReader reader(sPath, pFormat);
    reader.setAutoDetectImageFormat(false);
    reader.setDecideFormatFromContent(false);
    QImage img;
    if (!reader.read(&img) || img.isNull()) return false;
    *pImage = std::move(img);
    return true;
}

bool TFisheyeFormMain::OpenPicture(const QString& sPath) {
    m_sFileName = sPath;
    lbFileName->setText(sPath);

    // JPEG first; when that fails, a Windows bitmap. Only the bitmap's error is shown. The
    // previous picture stays untouched until a new one is fully decoded.
    QImage picture;
    if (ReadPicture(sPath, "jpeg", m_pJpeg)) {
        picture = std::move(*m_pJpeg);
        *m_pJpeg = QImage();
    } else {
        QFile file(sPath);
        if (!file.open(QIODevice::ReadOnly)) {
            ShowMessage(QString("Cannot open file %1").arg(sPath));
            return false;
        }
        file.close();
        if (!ReadPicture(sPath, "bmp", &picture)) {
            ShowMessage("Bitmap image is not valid");
            return false;
        }
    }
    // Held at 32 bits a pixel. Qt keeps rows top-down in memory, so the first row in memory
    // is already the picture's top row: no turning is needed for the engine's layout.
    picture = picture.convertToFormat(QImage::Format_RGB32);
    if (picture.isNull() || picture.bytesPerLine() % 4 != 0) {
        ShowMessage("Bitmap image is not valid");
        return false;
    }
    *m_pBitmap = std::move(picture);

    const int W = m_pBitmap->width(), H = m_pBitmap->height();
    lbInImageSize->setText(QString("%1x%2").arg(W).arg(H));
    const uint32_t dwRowLength = static_cast<uint32_t>(m_pBitmap->bytesPerLine() / 4);
    m_SourceImage = {};
    VImage_Initial(W, H, dwRowLength, pfRGB32, &m_SourceImage);
    m_SourceImage.pBuffer = m_pBitmap->bits();
    m_DisplayImage = m_SourceImage;

    ImageLoaded();
    m_bIgnoreMouseMove = true;
    return true;
}

void TFisheyeFormMain::CalcPictureRect() {
    if (!HavePicture()) return;
    m_rcPicture = domeview::CalcPictureRect(pbOrigin->width(), pbOrigin->height(),
                                            m_pBitmap->width(), m_pBitmap->height());
}

void TFisheyeFormMain::RepaintOrigin() {
    ++m_iDisplayGeneration;
    pbOrigin->update();
}

void TFisheyeFormMain::pbOriginPaint(QPainter& canvas) {
    const TVImage& img = m_DisplayImage;
    if (!img.pBuffer || m_bmiSource.biWidth <= 0 || m_bmiSource.biHeight <= 0 ||
        m_bmiSource.biBitCount != 32 || img.dwStride < img.dwWidth)
        return;
    const int dw = m_rcPicture.right - m_rcPicture.left;
    const int dh = m_rcPicture.bottom - m_rcPicture.top;
    if (dw <= 0 || dh <= 0) return;
    if (m_iScaledGeneration != m_iDisplayGeneration || m_ScaledDisplay.size() != QSize(dw, dh)) {
        // Area-averaging reduction (halftone quality) of the picture into the letterbox.
        const QImage src(static_cast<const uchar*>(img.pBuffer), m_bmiSource.biWidth,
                         m_bmiSource.biHeight, static_cast<qsizetype>(img.dwStride) * 4,
                         QImage::Format_RGB32);
        m_ScaledDisplay = src.scaled(dw, dh, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        m_iScaledGeneration = m_iDisplayGeneration;
    }
    canvas.drawImage(m_rcPicture.left, m_rcPicture.top, m_ScaledDisplay);
}

void TFisheyeFormMain::pbPTZPaint() {
    if (m_hFisheye) Fisheye_Present(m_hFisheye, PTZWindow(), nullptr);
}

void TFisheyeFormMain::ImageLoaded() {
    CalcPictureRect();
    ReadCircle();
    const uint32_t pf = rgColorFormat->ItemIndex() == 1 ? pfYUY2 : pfRGB32;
    VImage_Initial(m_SourceImage.dwWidth, m_SourceImage.dwHeight, m_SourceImage.dwStride, pf,
                   &m_Options.tInFormat);
    m_Options.dwFlags = fofInFormat;
    m_pThread->SetOptions(&m_Options);

    m_bmiSource = {};
    m_bmiSource.biSize = 40;
    m_bmiSource.biWidth = static_cast<int32_t>(m_DisplayImage.dwWidth);
    m_bmiSource.biHeight = static_cast<int32_t>(m_DisplayImage.dwHeight);
    m_bmiSource.biPlanes = 1;
    m_bmiSource.biBitCount = static_cast<uint16_t>(m_DisplayImage.dwBitCount);
    ++m_iDisplayGeneration;

    void* pBuffer = nullptr;
    if (!m_hFisheye || Fisheye_LockInBuffer(m_hFisheye, &pBuffer) != 0) return;
    if (pBuffer) {
        m_Options.tInFormat.pBuffer = pBuffer;
        VImage_Convert(&m_SourceImage, &m_Options.tInFormat);
    }
    Fisheye_UnlockInBuffer(m_hFisheye);

    SetupOutput();

    m_Options.dwFlags = fofCenter | fofRadius | fofTilt | fofPan | fofRotate | fofZoom |
                        fofInterpolation | fofAutoCalibrate;
    m_Options.iOffsetX = 0;
    m_Options.iOffsetY = 0;
    m_Options.iTilt = 0;
    m_Options.iPan = 0;
    m_Options.iRotate = 0;
    m_Options.dwZoom = 100;
    m_Options.bLimitView = cbFreeMove->isChecked() ? 0 : 1;
    m_Options.dwInterpolation = static_cast<uint32_t>(std::max(0, rgInterpolation->ItemIndex()));
    RenderView();
    UpdateSpinEdits();
    PlaceCircle();
    cbCalibration->setChecked(true);
    cbCalibrationClick();
    RepaintOrigin();
}

void TFisheyeFormMain::SetupOutput() {
    const uint32_t w4 = static_cast<uint32_t>(std::max(0, plPTZ->width())) & ~3u;
    const uint32_t h4 = static_cast<uint32_t>(std::max(0, plPTZ->height())) & ~3u;
    VImage_Initial(w4, h4, w4, pfRGB32, &m_Options.tOutFormat);
    m_Options.dwFlags = fofOutFormat;
    m_pThread->SetOptions(&m_Options);
}

void TFisheyeFormMain::plPTZResize(bool bFirst) {
    m_ptPTZCentre = {plPTZ->width() / 2, plPTZ->height() / 2};
    // The size the panel gets when the window is first laid out is the form's own; the
    // labels keep their form texts until the operator resizes the panel.
    if (bFirst || !m_pThread) return;
    m_Options.dwFlags = fofOutFormat;
    SetupOutput();
    m_pThread->RequestFrame(&m_Options);
    lbOutImageSize->setText(QString("%1x%2").arg(plPTZ->width()).arg(plPTZ->height()));
}

void TFisheyeFormMain::RenderView() {
    if (!m_hFisheye) return;
    Fisheye_SetOptions(m_hFisheye, &m_Options);
    const int64_t llStart = PerfCounter();
    Fisheye_OneFrame(m_hFisheye);
    const int64_t t = PerfCounter() - llStart;
    Fisheye_Present(m_hFisheye, PTZWindow(), nullptr);
    ShowTiming(t, m_llPerfFrequency);
}

void TFisheyeFormMain::ShowTiming(int64_t llTicks, int64_t llFrequency) {
    if (llFrequency <= 0) return;
    lbTick->setText(QString::number(llTicks * 1000 / llFrequency) + " ms");
    // An interval too short to measure counts as one tick: the rate is then the counter's.
    lbFramerate->setText(QString::number(llFrequency / std::max<int64_t>(llTicks, 1)) + " fps");
}

// Sets a spin edit from the record without running its change handler.
static void SetQuietly(TCSpinEdit* pEdit, int64_t llValue) {
    auto handler = std::move(pEdit->OnChange);
    pEdit->OnChange = nullptr;
    pEdit->SetValue(static_cast<int>(std::clamp<int64_t>(llValue, INT32_MIN, INT32_MAX)));
    pEdit->OnChange = std::move(handler);
    pEdit->update();
}

void TFisheyeFormMain::UpdateSpinEdits() {
    const uint32_t f = m_Options.dwFlags;
    if (f & fofRadius) SetQuietly(seRadius, m_Options.dwRadius);
    if (f & fofCenter) {
        SetQuietly(seCenterX, m_Options.iCenterX);
        SetQuietly(seCenterY, m_Options.iCenterY);
    }
    if (f & fofRotate) SetQuietly(seRotateAngle, m_Options.iRotate);
    if (f & fofTilt) SetQuietly(seTiltAngle, m_Options.iTilt);
    if (f & fofPan) SetQuietly(sePanAngle, m_Options.iPan);
    if (f & fofZoom) SetQuietly(seZoomFactor, m_Options.dwZoom);
    if (f & fofOffset) {
        SetQuietly(seOffsetX, m_Options.iOffsetX);
        SetQuietly(seOffsetY, m_Options.iOffsetY);
    }
}

// ---------------------------------------------------------------------------------------
// View controls and patrol
// ---------------------------------------------------------------------------------------

void TFisheyeFormMain::seRotateAngleChange(QObject*) {
    m_Options.iRotate = seRotateAngle->Value();
    m_Options.dwFlags = fofRotate;
    RenderView();
}

void TFisheyeFormMain::seTiltAngleChange(QObject*) {
    m_Options.iTilt = seTiltAngle->Value();
    m_Options.dwFlags = fofTilt;
    RenderView();
}

void TFisheyeFormMain::sePanAngleChange(QObject*) {
    m_Options.iPan = sePanAngle->Value();
    m_Options.dwFlags = fofPan;
    RenderView();
}

void TFisheyeFormMain::seZoomFactorChange(QObject*) {
    m_Options.dwZoom = static_cast<uint32_t>(std::max(0, seZoomFactor->Value()));
    m_Options.dwFlags = fofZoom;
    RenderView();
}

void TFisheyeFormMain::seOffsetChange(QObject*) {
    m_Options.iOffsetX = seOffsetX->Value();
    m_Options.iOffsetY = seOffsetY->Value();
    m_Options.dwFlags = fofOffset;
    RenderView();
}

void TFisheyeFormMain::rgInterpolationClick() {
    m_Options.dwInterpolation = static_cast<uint32_t>(std::max(0, rgInterpolation->ItemIndex()));
    m_Options.dwFlags = fofInterpolation;
    RenderView();
}

void TFisheyeFormMain::rgColorFormatClick() {
    // The choice is read when a picture is opened or a stream connected.
}

void TFisheyeFormMain::cbFreeMoveClick() {
    // The engine takes bLimitView at every call, so the mask stays as it was.
    m_Options.bLimitView = cbFreeMove->isChecked() ? 0 : 1;
    RenderView();
}

void TFisheyeFormMain::cbUpsideDownClick() {
    m_Options.bUpsideDown = cbUpsideDown->isChecked() ? 1 : 0;
    m_Options.dwFlags = fofUpsideDown;
    m_pThread->RequestFrame(&m_Options);
}

void TFisheyeFormMain::cbD3DClick() {
    m_Options.bAcceleration = cbD3D->isChecked() ? 1 : 0;
    m_Options.dwFlags = fofAcceleration;
    m_pThread->SetOptions(&m_Options);
    RenderView();
}

void TFisheyeFormMain::btnResetParamClick() {
    m_Options.iOffsetX = 0;
    m_Options.iOffsetY = 0;
    m_Options.iTilt = 0;
    m_Options.iPan = 0;
    m_Options.iRotate = 0;
    m_Options.dwZoom = 100;
    m_Options.dwFlags = fofOffset | fofTilt | fofPan | fofRotate | fofZoom;
    RenderView();
    UpdateSpinEdits();
}

void TFisheyeFormMain::cbAutoClick() {
    const bool bAny =
        cbAutoRotate->isChecked() || cbAutoTilt->isChecked() || cbAutoPan->isChecked();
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
    o.bStereo = cbEnableStereo->isChecked() ? 1 : 0;
    SendStereo(m_hFisheye, o);
    RenderView();
}

void TFisheyeFormMain::seStereoSeparationChange(QObject*) {
    TFisheyeD3DOptions o{};
    o.dwFlags = fdofStereoSeparation;
    o.dwStereoSeparation = static_cast<uint32_t>(std::max(0, seStereoSeparation->Value()));
    SendStereo(m_hFisheye, o);
    RenderView();
}

void TFisheyeFormMain::cbStereoMethodChange() {
    TFisheyeD3DOptions o{};
    o.dwFlags = fdofStereoMethod;
    o.dwStereoMethod = static_cast<uint32_t>(std::max(0, cbStereoMethod->currentIndex()));
    SendStereo(m_hFisheye, o);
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
    const int dx = X - m_ptMouse.x;
    const int dy = Y - m_ptMouse.y;
    if (buttons & Qt::RightButton) {
        m_Options.dwFlags = fofOffset;
        m_Options.iOffsetX -= dx;
        m_Options.iOffsetY -= dy;
    } else if (buttons & Qt::LeftButton) {
        if (rgViewAngle->ItemIndex() == 1) {
            m_Options.iPan = std::clamp(m_Options.iPan + dx, -89, 89);
        } else {
            if (Y < m_ptPTZCentre.y)
                m_Options.iRotate -= dx;
            else
                m_Options.iRotate += dx;
            m_Options.iRotate = (m_Options.iRotate + 360) % 360;
        }
        m_Options.iTilt = std::clamp(m_Options.iTilt - dy, -89, 89);
        m_Options.dwFlags = fofTilt | fofPan | fofRotate;
    } else {
        return;
    }
    RenderView();
    UpdateSpinEdits();
    m_ptMouse = {X, Y};
}

bool TFisheyeFormMain::FormMouseWheel(int iDelta, int iScreenX, int iScreenY) {
    const QPoint tl = plPTZ->mapToGlobal(QPoint(0, 0));
    const QPoint br = plPTZ->mapToGlobal(QPoint(plPTZ->width(), plPTZ->height()));
    if (!(tl.x() < iScreenX && iScreenX < br.x() && tl.y() < iScreenY && iScreenY < br.y()))
        return false;
    if (iDelta > 0 && m_Options.dwZoom < 800)
        m_Options.dwZoom += 5;
    else if (iDelta < 0 && m_Options.dwZoom > 20)
        m_Options.dwZoom -= 5;
    seZoomFactor->SetValue(static_cast<int>(std::min<uint32_t>(m_Options.dwZoom, INT32_MAX)));
    seZoomFactor->update();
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
    m_Options.dwFlags = 0;
    const int cx = pbOrigin->width() / 2, cy = pbOrigin->height() / 2;
    const int r = m_pCircle ? m_pCircle->height() / 2 : 0;
    const int dx = X - cx, dy = Y - cy;
    if (dx == 0 && dy == 0) return;
    // A circle of no size on screen gives no scale to point with.
    if (r <= 0) return;
    const int64_t d = isqrt(static_cast<int64_t>(dx) * dx + static_cast<int64_t>(dy) * dy);
    if (rgViewAngle->ItemIndex() == 1) {
        m_Options.iTilt = static_cast<int32_t>(-(static_cast<int64_t>(dy) * 90) / r);
        m_Options.iPan = static_cast<int32_t>(static_cast<int64_t>(dx) * 90 / r);
        m_Options.dwFlags = fofTilt | fofPan;
    } else {
        m_Options.iTilt = static_cast<int32_t>(d * 90 / r);
        m_Options.dwFlags |= fofTilt;
        m_Options.iRotate = domeview::PointRotate(dx, dy);
        m_Options.dwFlags |= fofRotate;
    }
    RenderView();
    UpdateSpinEdits();
}

void TFisheyeFormMain::tmAutoTimer() {
    m_Options.dwFlags = 0;
    if (cbAutoRotate->isChecked()) {
        m_Options.dwFlags |= fofRotate;
        m_Options.iRotate += 1;
        if (m_Options.iRotate >= 360) m_Options.iRotate = 0;
    }
    if (cbAutoTilt->isChecked()) {
        m_Options.dwFlags |= fofTilt;
        if (m_Options.iTilt >= 89 || m_Options.iTilt <= -89 || m_Options.iTilt == s_iLastTilt)
            m_iTiltStep = -m_iTiltStep;
        s_iLastTilt = m_Options.iTilt;
        m_Options.iTilt += m_iTiltStep;
    }
    if (cbAutoPan->isChecked()) {
        m_Options.dwFlags |= fofPan;
        if (m_Options.iPan >= 89 || m_Options.iPan <= -89 || m_Options.iPan == s_iLastPan)
            m_iPanStep = -m_iPanStep;
        s_iLastPan = m_Options.iPan;
        m_Options.iPan += m_iPanStep;
    }
    RenderView();
    UpdateSpinEdits();
}

// ---------------------------------------------------------------------------------------
// Calibration circle
// ---------------------------------------------------------------------------------------

TRect32 TFisheyeFormMain::CircleLimits() {
    return domeview::CircleLimits(plOrigin->width(), plOrigin->height());
}

void TFisheyeFormMain::plOriginResize() {
    if (!m_pCircle) return;
    m_pCircle->SetLimits(CircleLimits());
    CalcPictureRect();
    PlaceCircle();
}

void TFisheyeFormMain::PlaceCircle() {
    if (!HavePicture() || !m_pCircle) return;
    TRect32 rc;
    if (!domeview::CircleBounds(m_rcPicture, m_pBitmap->width(), m_Options.iCenterX,
                                m_Options.iCenterY, m_Options.dwRadius, &rc))
        return;
    m_pCircle->SetBounds(rc.left, rc.top, rc.right - rc.left, rc.bottom - rc.top);
}

void TFisheyeFormMain::ReadCircle() {
    if (!HavePicture() || !m_pCircle) return;
    const QRect g = m_pCircle->geometry();
    const TRect32 rcCircle{g.left(), g.top(), g.left() + g.width(), g.top() + g.height()};
    domeview::CircleFields(m_rcPicture, m_pBitmap->width(), rcCircle, &m_Options.iCenterX,
                           &m_Options.iCenterY, &m_Options.dwRadius);
}

void TFisheyeFormMain::CircleChanged(QObject*) {
    ReadCircle();
    m_Options.dwFlags = fofCenter | fofRadius;
    RenderView();
    UpdateSpinEdits();
}

void TFisheyeFormMain::cbCalibrationClick() {
    if (m_pCircle) m_pCircle->setVisible(cbCalibration->isChecked());
}

void TFisheyeFormMain::seRadiusChange(QObject*) {
    m_Options.dwFlags = fofRadius;
    m_Options.dwRadius = static_cast<uint32_t>(std::max(0, seRadius->Value()));
    PlaceCircle();
    RenderView();
}

void TFisheyeFormMain::seCenterChange(QObject*) {
    m_Options.dwFlags = fofCenter;
    m_Options.iCenterX = seCenterX->Value();
    m_Options.iCenterY = seCenterY->Value();
    PlaceCircle();
    RenderView();
}

void TFisheyeFormMain::btnAutoCalibrateClick() {
    m_Options.dwFlags = fofAutoCalibrate | fofThreshold;
    m_Options.dwThreshold = static_cast<uint32_t>(std::clamp(seACThr->Value(), 0, 255));
    m_pThread->SetOptions(&m_Options);
    PlaceCircle();
    m_Options.dwFlags = fofCenter | fofRadius;
    RenderView();
    UpdateSpinEdits();
}
