/*
 * main_window_test.cpp - the main window driven as an operator drives it, on the real
 * engine under an X server: start-up state, opening pictures (and files that are not
 * pictures), the output size, drags, wheel and clicks against the option record, the
 * patrol, the calibration circle, auto calibration, and the dewarped view as the X server
 * shows it compared with the engine's output buffer.
 */
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGroupBox>
#include <QImage>
#include <QLabel>
#include <QPainter>
#include <QMimeData>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QUrl>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include <cstring>
#include <QtMath>
#include <vector>

#include "cspinedit.h"
#include "fisheye_thread.h"
#include "formwidgets.h"
#include "gui_test_support.h"
#include "rsshape.h"
#include "x11_readback.h"

namespace {

using dvtest::MoveHeld;
using dvtest::Press;
using dvtest::Release;
using dvtest::SamplePath;
using dvtest::WindowFixture;

// Writes the pictures that tests need into a temporary directory that lives as long as the test.
// Also sets views and zoom through the same spin edits an operator types into.
class MainWindow : public WindowFixture {
protected:
    // A black picture with one white disc, written as a Windows bitmap.
    QString DiscPicture(int w, int h, int cx, int cy, int r) {
        // Antialiasing is off, so the disc has a hard edge and the picture holds only pure black
        // and pure white. The auto-calibration threshold and the disc-based tests rely on that.
        QImage img(w, h, QImage::Format_RGB32);
        img.fill(Qt::black);
        QPainter p(&img);
        p.setRenderHint(QPainter::Antialiasing, false);
        p.setPen(Qt::NoPen);
        p.setBrush(Qt::white);
        p.drawEllipse(QPoint(cx, cy), r, r);
        p.end();
        // The file is named after the disc's centre, so two discs with different centres in one
        // test do not overwrite each other.
        const QString sPath = m_Dir.filePath(QString("disc_%1_%2.bmp").arg(cx).arg(cy));
        EXPECT_TRUE(img.save(sPath, "BMP"));
        return sPath;
    }

    // Writes arbitrary bytes, which is how the tests make files that are not pictures. The QFile
    // closes when it goes out of scope, so the bytes are on disk before the caller opens the path.
    QString WriteFile(const char* pName, const QByteArray& bytes) {
        const QString sPath = m_Dir.filePath(pName);
        QFile f(sPath);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
        return sPath;
    }

    // Views change through the spin edits, exactly as an operator typing into them.
    void SetView(int iRotate, int iTilt, int iPan) {
        // The record too, in case a spin edit already shows the value (then its handler
        // does not run).
        F().m_Options.iRotate = iRotate;
        F().m_Options.iTilt = iTilt;
        F().m_Options.iPan = iPan;
        // Setting each spin edit runs its handler, which passes the value on. The assertions below
        // then fail the test at once if anything pulled a value back, such as a tilt outside
        // -89..89.
        F().seRotateAngle->SetValue(iRotate);
        F().seTiltAngle->SetValue(iTilt);
        F().sePanAngle->SetValue(iPan);
        ASSERT_EQ(F().m_Options.iRotate, iRotate);
        ASSERT_EQ(F().m_Options.iTilt, iTilt);
        ASSERT_EQ(F().m_Options.iPan, iPan);
    }

    // There is no check here, because the wheel test asserts the record itself straight after
    // calling this.
    void SetZoom(int iZoom) {
        F().m_Options.dwZoom = uint32_t(iZoom);
        F().seZoomFactor->SetValue(iZoom);
    }

    // QTemporaryDir deletes the directory and everything in it when the fixture is destroyed.
    QTemporaryDir m_Dir;
};

// These are the values the window must show before any picture is opened, at its default size of
// 1016 x 505.
TEST_F(MainWindow, StartsWithTheFormDefaults) {
    EXPECT_EQ(W().windowTitle(), "Fisheye correction");
    EXPECT_EQ(W().size(), QSize(1016, 505));
    EXPECT_EQ(W().font().pointSize(), 8);
    EXPECT_EQ(F().lbFileName->text(), "(NONE)");
    EXPECT_EQ(F().lbInImageSize->text(), "(NONE)");
    EXPECT_EQ(F().lbOutImageSize->text(), "640x480");
    EXPECT_EQ(F().lbFramerate->text(), "0");
    EXPECT_EQ(F().lbTick->text(), "0");
    EXPECT_EQ(F().StatusText(), "");

    // The control column is 105 wide, or as wide as its widest control needs: nothing in
    // it is cut.
    EXPECT_GE(F().Panel1->width(), 105);
    // Only direct children of the control column are checked. Each must be at least its minimum
    // size hint and end inside the column, so no caption is cut off.
    for (QWidget* w : F().Panel1->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
        SCOPED_TRACE(w->objectName().toStdString());
        EXPECT_GE(w->width(), w->minimumSizeHint().width());
        EXPECT_GE(w->height(), w->minimumSizeHint().height());
        EXPECT_LE(w->geometry().right(), F().Panel1->width());
    }
    // These panel sizes are the base for numbers used elsewhere: the 464 x 360 output gives the
    // first output format, and the 376 x 360 source gives the circle's limit {0, -8, 376, 368}.
    EXPECT_EQ(F().plOrigin->size(), QSize(376, 360));
    EXPECT_EQ(F().plPTZ->size(), QSize(464, 360));
    EXPECT_EQ(F().plStatus->height(), 145);
    // The output panel is a native window with no Qt paint engine, because the engine presents
    // into it directly. The pixel tests therefore read it back from the X server instead of
    // grabbing the widget.
    EXPECT_TRUE(F().plPTZ->testAttribute(Qt::WA_NativeWindow));
    EXPECT_EQ(F().plPTZ->paintEngine(), nullptr);

    // The centre edits start with the range 0..0 because no picture has given them a size yet. The
    // offset edits exist but are hidden.
    struct SpinCase {
        TCSpinEdit* edit;
        int min, max, value;
        bool visible;
    } const spins[] = {
        {F().seRadius, 0, 1000, 0, true},
        {F().seCenterX, 0, 0, 0, true},
        {F().seCenterY, 0, 0, 0, true},
        {F().seRotateAngle, 0, 359, 0, true},
        {F().seTiltAngle, -89, 89, 0, true},
        {F().sePanAngle, -89, 89, 0, true},
        {F().seZoomFactor, 1, 800, 100, true},
        {F().seOffsetX, 0, 0, 0, false},
        {F().seOffsetY, 0, 0, 0, false},
        {F().seACThr, 0, 255, 0, true},
        {F().seStereoSeparation, 0, 90, 10, true},
    };
    for (const auto& c : spins) {
        SCOPED_TRACE(c.edit->objectName().toStdString());
        EXPECT_EQ(c.edit->MinValue(), c.min);
        EXPECT_EQ(c.edit->MaxValue(), c.max);
        EXPECT_EQ(c.edit->Value(), c.value);
        EXPECT_EQ(c.edit->isVisible(), c.visible);
    }

    // The titles keep their padding spaces, and ItemIndex is the checked button's id in the group.
    struct RadioCase {
        dvtest::TRadio group;
        QString title;
        QStringList items;
        int index;
    } const radios[] = {
        {F().rgViewAngle, " View angle ", {"360", "180"}, 0},
        {F().rgInterpolation, " Interpolation ", {"Nearest", "Bilinear", "Bicubic"}, 1},
        {F().rgColorFormat, " Color Format ", {"RGB32", "YUY2"}, 0},
    };
    for (const auto& c : radios) {
        SCOPED_TRACE(c.title.toStdString());
        EXPECT_EQ(c.group.title(), c.title);
        EXPECT_EQ(c.group.Items(), c.items);
        EXPECT_EQ(c.group.ItemIndex(), c.index);
    }

    struct CheckCase {
        QCheckBox* box;
        const char* caption;
        bool checked;
    } const checks[] = {
        {F().cbUpsideDown, "Up side down", false},  {F().cbFreeMove, "Free move", false},
        {F().cbCalibration, "Show circle", true},   {F().cbD3D, "Acceleration", false},
        {F().cbAutoRotate, "Rotate angle:", false}, {F().cbAutoTilt, "Tilt angle:", false},
        {F().cbAutoPan, "Pan angle:", false},       {F().cbEnableStereo, "Enable", false},
    };
    for (const auto& c : checks) {
        SCOPED_TRACE(c.caption);
        EXPECT_EQ(c.box->text(), c.caption);
        EXPECT_EQ(c.box->isChecked(), c.checked);
    }
    EXPECT_EQ(F().btOpen->text(), "Open File");
    EXPECT_EQ(F().btnOpenURL->text(), "Open Stream");
    EXPECT_EQ(F().btnConnect->text(), "Connect");
    EXPECT_FALSE(F().btnConnect->isEnabled());
    EXPECT_EQ(F().btnResetParam->text(), "Reset");
    EXPECT_EQ(F().btnAutoCalibrate->text(), "Auto calibrate");
    EXPECT_EQ(F().cbStereoMethod->count(), 2);
    EXPECT_EQ(F().cbStereoMethod->itemText(1), "Optimized R/C");
    EXPECT_EQ(F().cbStereoMethod->currentIndex(), 0);
    EXPECT_EQ(F().gbStatus->title(), " Parameters ");
    EXPECT_EQ(F().GroupBox1->title(), " Status ");
    EXPECT_EQ(F().GroupBox2->title(), " 3D Stereo ");

    // The patrol timer has a 10 ms interval and must not run until a patrol box is checked.
    EXPECT_FALSE(F().tmAuto->isActive());
    EXPECT_EQ(F().tmAuto->interval(), 10);
    EXPECT_NE(F().m_hFisheye, nullptr);
    EXPECT_NE(F().m_pThread, nullptr);
    EXPECT_FALSE(W().Stream()->Connected());
    // The circle starts as the square of the panel's shorter side, inside the square of its
    // longer side, and nothing has been sent to the engine.
    EXPECT_EQ(F().m_pCircle->geometry(), QRect(0, 0, 360, 360));
    EXPECT_EQ(F().m_pCircle->Limits(), (TRect32{0, -8, 376, 368}));
    EXPECT_TRUE(F().m_pCircle->isVisible());
    // An input width of zero shows that no picture description has reached the engine yet.
    EXPECT_EQ(F().m_Options.tInFormat.dwWidth, 0u);
    EXPECT_TRUE(W().Picture().isNull());
}

TEST_F(MainWindow, OpensAGeneratedSampleThroughTheOpenFileButton) {
    const QString sPath = SamplePath("fisheye_room.jpg");
    const QImage ref = QImage(sPath).convertToFormat(QImage::Format_RGB32);
    ASSERT_FALSE(ref.isNull()) << "sample missing: " << sPath.toStdString();

    // Open queues the path for the file-dialog seam and clicks Open File, so the whole open path
    // runs as it does for an operator.
    Open(sPath);
    EXPECT_TRUE(m_Messages.isEmpty()) << m_Messages.join("; ").toStdString();
    EXPECT_EQ(F().lbFileName->text(), sPath);
    EXPECT_EQ(F().lbInImageSize->text(), QString("%1x%2").arg(ref.width()).arg(ref.height()));
    EXPECT_EQ(W().Picture().format(), QImage::Format_RGB32);
    EXPECT_EQ(F().m_Options.tInFormat.dwWidth, uint32_t(ref.width()));
    EXPECT_EQ(F().m_Options.tInFormat.pfPixelFormat, uint32_t(pfRGB32));
    // The output format is the 464 x 360 panel itself, since both sides are already multiples of
    // 4.
    EXPECT_EQ(F().m_Options.tOutFormat.dwWidth, 464u);
    EXPECT_EQ(F().m_Options.tOutFormat.dwHeight, 360u);

    // The engine's input holds the picture, top row first.
    void* pIn = nullptr;
    // The stride counts 4-byte pixels, so row y starts y * stride * 4 bytes into the buffer. Only
    // the low 24 bits, the colour, are compared, and only every seventh column of the top, middle
    // and bottom rows is sampled.
    ASSERT_EQ(Fisheye_LockInBuffer(F().m_hFisheye, &pIn), 0);
    ASSERT_NE(pIn, nullptr);
    const uint8_t* pBytes = static_cast<const uint8_t*>(pIn);
    const uint32_t dwStride = F().m_Options.tInFormat.dwStride;
    for (int y : {0, ref.height() / 2, ref.height() - 1}) {
        const auto* pRow = reinterpret_cast<const uint32_t*>(pBytes + size_t(y) * dwStride * 4);
        const auto* pRef = reinterpret_cast<const uint32_t*>(ref.constScanLine(y));
        for (int x = 0; x < ref.width(); x += 7)
            ASSERT_EQ(pRow[x] & 0xFFFFFF, pRef[x] & 0xFFFFFF) << "x " << x << " y " << y;
    }
    Fisheye_UnlockInBuffer(F().m_hFisheye);

    // The view starts straight, the spin edits show the circle the engine found, and the
    // circle on screen lies where those fields say.
    EXPECT_EQ(F().m_Options.iTilt, 0);
    EXPECT_EQ(F().m_Options.iPan, 0);
    EXPECT_EQ(F().m_Options.iRotate, 0);
    EXPECT_EQ(F().m_Options.dwZoom, 100u);
    EXPECT_EQ(F().seRadius->Value(), int(F().m_Options.dwRadius));
    EXPECT_EQ(F().seCenterX->Value(), F().m_Options.iCenterX);
    EXPECT_EQ(F().seCenterY->Value(), F().m_Options.iCenterY);
    EXPECT_GT(F().m_Options.dwRadius, 0u);
    TRect32 rc;
    // The circle widget must sit exactly where CircleBounds maps the recorded centre and radius,
    // which ties the screen circle to the record.
    ASSERT_TRUE(domeview::CircleBounds(F().m_rcPicture, ref.width(), F().m_Options.iCenterX,
                                       F().m_Options.iCenterY, F().m_Options.dwRadius, &rc));
    EXPECT_EQ(F().m_pCircle->geometry(),
              QRect(rc.left, rc.top, rc.right - rc.left, rc.bottom - rc.top));
    EXPECT_EQ(F().m_rcPicture, domeview::CalcPictureRect(376, 360, ref.width(), ref.height()));
    EXPECT_TRUE(F().m_pCircle->isVisible());
    // A tick label other than "0" shows that at least one frame was rendered and timed after the
    // open.
    EXPECT_NE(F().lbTick->text(), "0");

    // The picture is painted letterboxed in the source panel.
    const QImage shown = F().pbOrigin->grab().toImage();
    // Compares the middle of the letterboxed picture with the same point of a smooth-scaled copy.
    // The tolerance of 2 per channel allows for a different scaling filter.
    const QPoint mid((F().m_rcPicture.left + F().m_rcPicture.right) / 2,
                     (F().m_rcPicture.top + F().m_rcPicture.bottom) / 2);
    const QColor want =
        ref.scaled(F().m_rcPicture.right - F().m_rcPicture.left,
                   F().m_rcPicture.bottom - F().m_rcPicture.top, Qt::IgnoreAspectRatio,
                   Qt::SmoothTransformation)
            .pixelColor(mid.x() - F().m_rcPicture.left, mid.y() - F().m_rcPicture.top);
    const QColor got = shown.pixelColor(mid);
    EXPECT_NEAR(got.red(), want.red(), 2);
    EXPECT_NEAR(got.green(), want.green(), 2);
    EXPECT_NEAR(got.blue(), want.blue(), 2);
}

// For a bitmap, the picture the window keeps must be identical, pixel for pixel, to what Qt reads
// from the same file.
TEST_F(MainWindow, OpensTheBitmapSampleThroughTheBitmapReader) {
    const QString sPath = SamplePath("fisheye_room.bmp");
    const QImage ref = QImage(sPath, "BMP").convertToFormat(QImage::Format_RGB32);
    ASSERT_FALSE(ref.isNull());
    Open(sPath);
    EXPECT_TRUE(m_Messages.isEmpty());
    ASSERT_EQ(F().m_pBitmap->size(), ref.size());
    EXPECT_EQ(*F().m_pBitmap, ref);
}

// Each refused file must produce exactly one message, leave the window with no picture, and keep
// the size label at "(NONE)". The file saved as PNG under a .bmp name checks that the content is
// judged, not the extension.
TEST_F(MainWindow, UnreadableFilesShowTheBitmapReadersMessageAndTheWindowGoesOn) {
    QImage png(16, 16, QImage::Format_RGB32);
    png.fill(Qt::red);
    const QString sPng = m_Dir.filePath("really_a_png.bmp");
    ASSERT_TRUE(png.save(sPng, "PNG"));
    struct Case {
        const char* name;
        QString path;
        QString message;
    } const cases[] = {
        {"missing file", m_Dir.filePath("missing.jpg"),
         "Cannot open file " + m_Dir.filePath("missing.jpg")},
        {"text named .jpg", WriteFile("notes.jpg", "not a picture at all"),
         "Bitmap image is not valid"},
        {"empty file", WriteFile("empty.bmp", ""), "Bitmap image is not valid"},
        {"truncated bitmap header", WriteFile("short.bmp", QByteArray("BM\x10\x00", 4)),
         "Bitmap image is not valid"},
        {"another format under a bitmap name", sPng, "Bitmap image is not valid"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        m_Messages.clear();
        Open(c.path);
        ASSERT_EQ(m_Messages.size(), 1);
        // The described text first, then the file's name and the reason.
        EXPECT_TRUE(m_Messages[0].startsWith(c.message)) << m_Messages[0].toStdString();
        EXPECT_TRUE(m_Messages[0].contains(QFileInfo(c.path).fileName() + ": "))
            << m_Messages[0].toStdString();
        EXPECT_TRUE(F().m_pBitmap->isNull()) << "no picture reaches the window";
        EXPECT_EQ(F().lbInImageSize->text(), "(NONE)");
        // The repaint checks that the window can paint with no picture after a failure.
        W().repaint();
    }

    // Still usable: a good picture opens, and a bad one afterwards keeps it.
    m_Messages.clear();
    Open(SamplePath("fisheye_room_small.jpg"));
    ASSERT_TRUE(m_Messages.isEmpty());
    const QSize size = F().m_pBitmap->size();
    const QImage before = W().Picture();
    Open(m_Dir.filePath("missing.jpg"));
    EXPECT_EQ(m_Messages.size(), 1);
    EXPECT_EQ(F().m_pBitmap->size(), size);
    EXPECT_EQ(W().Picture(), before);
    W().repaint();
    // Rendering still works after the failed open, so the engine was not left half-configured.
    F().RenderView();
}

// A JPEG whose header claims another size (the first start-of-frame rewritten).
static QByteArray WithClaimedSize(QByteArray jpeg, int w, int h) {
    // Looks for the first 0xFF followed by 0xC0 or 0xC2, the JPEG baseline and progressive
    // start-of-frame markers. After the marker come a two-byte length and a precision byte, so
    // bytes i+5..i+8 are the height and width, both big-endian. The bound i + 9 < size keeps those
    // writes inside the data, and starting at 2 skips the start-of-image marker.
    for (int i = 2; i + 9 < jpeg.size(); ++i)
        if (uchar(jpeg[i]) == 0xFF && (uchar(jpeg[i + 1]) == 0xC0 || uchar(jpeg[i + 1]) == 0xC2)) {
            jpeg[i + 5] = char(h >> 8);
            jpeg[i + 6] = char(h & 0xFF);
            jpeg[i + 7] = char(w >> 8);
            jpeg[i + 8] = char(w & 0xFF);
            break;
        }
    return jpeg;
}

// Each file here is a real picture that is damaged or too large. The refusal must name the file
// and include the reason, and must leave the shown picture, its file label and the window title
// unchanged.
TEST_F(MainWindow, RefusedPicturesNameFileAndReasonAndTheShownPictureStays) {
    QFile good(SamplePath("fisheye_room_small.jpg"));
    ASSERT_TRUE(good.open(QIODevice::ReadOnly));
    const QByteArray jpeg = good.readAll();
    QImage bmpImage(64, 48, QImage::Format_RGB32);
    bmpImage.fill(Qt::gray);
    const QString sBmp = m_Dir.filePath("whole.bmp");
    ASSERT_TRUE(bmpImage.save(sBmp, "BMP"));
    QFile bmpFile(sBmp);
    ASSERT_TRUE(bmpFile.open(QIODevice::ReadOnly));
    const QByteArray bmp = bmpFile.readAll();

    Open(SamplePath("fisheye_room_small.jpg"));
    ASSERT_TRUE(m_Messages.isEmpty());
    const QImage shown = W().Picture();
    const QString sTitle = W().windowTitle();
    EXPECT_TRUE(sTitle.contains("fisheye_room_small.jpg")) << sTitle.toStdString();

    struct Case {
        const char* name;
        QString path;
        QString want;  // a part of the reason
    } const cases[] = {
        {"JPEG cut in half", WriteFile("cut.jpg", jpeg.left(jpeg.size() / 2)), "truncated"},
        {"bitmap cut short", WriteFile("cut.bmp", bmp.left(bmp.size() - 200)), "truncated"},
        {"larger than 16384 a side", WriteFile("huge.jpg", WithClaimedSize(jpeg, 20000, 16000)),
         "too large (20000 × 16000)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        m_Messages.clear();
        Open(c.path);
        ASSERT_EQ(m_Messages.size(), 1);
        EXPECT_TRUE(m_Messages[0].contains(QFileInfo(c.path).fileName())) << m_Messages[0].toStdString();
        EXPECT_TRUE(m_Messages[0].contains(c.want)) << m_Messages[0].toStdString();
        // Nothing changed: picture, file name, title.
        EXPECT_EQ(W().Picture(), shown);
        EXPECT_EQ(F().lbFileName->text(), SamplePath("fisheye_room_small.jpg"));
        EXPECT_EQ(W().windowTitle(), sTitle);
    }
}

TEST_F(MainWindow, CancellingTheDialogChangesNothing) {
    // With no path queued, the seam returns an empty string, which the window must treat as a
    // cancelled dialog.
    QTest::mouseClick(F().btOpen, Qt::LeftButton);  // no path queued: cancelled
    EXPECT_EQ(F().lbFileName->text(), "(NONE)");
    EXPECT_TRUE(m_Messages.isEmpty());
    EXPECT_TRUE(F().m_pBitmap->isNull());
}

// The engine's frame is the panel rounded down to multiples of 4, so 642 x 481 gives 640 x 480,
// while the label reports the panel's own size.
TEST_F(MainWindow, OutputIsThePanelRoundedDownToFourWhileTheLabelShowsThePanel) {
    Open(SamplePath("fisheye_room_small.jpg"));
    F().plPTZ->setFixedWidth(642);
    // The window height is 481 plus the 145-pixel status strip, which gives the output panel 481
    // rows. The fixed width pins the panel at 642 columns.
    W().resize(W().width() + 300, 481 + 145);
    // Resizes take effect through the event loop, so the test waits for the panel to reach its
    // size before reading anything.
    ASSERT_TRUE(dvtest::PumpUntil([&] { return F().plPTZ->size() == QSize(642, 481); }));
    QApplication::processEvents();
    ASSERT_EQ(F().plPTZ->size(), QSize(642, 481));
    EXPECT_EQ(F().lbOutImageSize->text(), "642x481");
    EXPECT_EQ(F().m_Options.tOutFormat.dwWidth, 640u);
    EXPECT_EQ(F().m_Options.tOutFormat.dwHeight, 480u);
}

// The frame is 640 x 480 but the panel is 642 x 481, leaving two columns and one row beyond the
// frame. Those must still show the view and not whatever was drawn there before.
TEST_F(MainWindow, TheViewCoversTheWholePanelWithNoStaleStrip) {
    // A panel whose size is no multiple of 4: the frame is 640 x 480, the panel 642 x 481.
    F().plPTZ->setFixedWidth(642);
    W().resize(W().width() + 300, 481 + 145);
    ASSERT_TRUE(dvtest::PumpUntil([&] { return F().plPTZ->size() == QSize(642, 481); }));
    const auto plain = [&](const char* pName, QColor c) {
        QImage img(400, 400, QImage::Format_RGB32);
        img.fill(c);
        const QString sPath = m_Dir.filePath(pName);
        EXPECT_TRUE(img.save(sPath, "BMP"));
        return sPath;
    };
    // Free move lets the view point anywhere, with no step back into the picture.
    F().cbFreeMove->setChecked(true);
    // The black picture is opened first, so any part of the panel that a later frame fails to
    // cover would still show black.
    Open(plain("black.bmp", Qt::black));
    Open(plain("grey.bmp", QColor(160, 160, 160)));
    // Straight down the middle of a plain picture: every pixel of the view is that grey.
    F().m_Options.dwRadius = 200;
    F().m_Options.iCenterX = F().m_Options.iCenterY = 200;
    F().m_Options.dwFlags = fofCenter | fofRadius;
    F().RenderView();
    void* pOut = nullptr;
    ASSERT_EQ(Fisheye_LockOutBuffer(F().m_hFisheye, &pOut), 0);
    // Index 240 * 640 + 320 is the middle pixel of the 640 x 480 frame. (px >> 8) & 0xFF is its
    // green byte, and it must be near the grey level of 160.
    const uint32_t px = pOut ? static_cast<const uint32_t*>(pOut)[240 * 640 + 320] : 0;
    Fisheye_UnlockOutBuffer(F().m_hFisheye);
    ASSERT_NEAR(int((px >> 8) & 0xFF), 160, 8) << "the engine's frame is grey";
    QImage shown;
    // Presents are retried, up to 50 times, until the X server shows the grey frame in the middle.
    // The server may lag behind the present.
    for (int i = 0; i < 50; ++i) {
        F().pbPTZPaint();
        QApplication::processEvents();
        shown = ReadX11Window(F().plPTZ->winId(), 642, 481);
        if (!shown.isNull() && qGreen(shown.pixel(321, 240)) > 100) break;
    }
    ASSERT_FALSE(shown.isNull());
    // These points include column 640, column 641 and row 480, which lie outside the 640 x 480
    // frame. Each must still read as grey.
    for (const QPoint pt : {QPoint(321, 0), QPoint(321, 479), QPoint(321, 480), QPoint(640, 240),
                            QPoint(641, 240), QPoint(641, 480), QPoint(0, 480)}) {
        SCOPED_TRACE(testing::Message() << pt.x() << "," << pt.y());
        EXPECT_NEAR(qGreen(shown.pixel(pt)), 160, 8);
    }
}

TEST_F(MainWindow, SplittersResizeTheirPanelsLive) {
    Open(SamplePath("fisheye_room_small.jpg"));
    const int iMinWidth = W().minimumSizeHint().width();
    // The right bar widens the output panel into the bare strip.
    QWidget* pRight = F().Splitter1->handle(2);
    Press(pRight, {2, 100});
    MoveHeld(pRight, {-38, 100}, Qt::LeftButton);
    Release(pRight, {-38, 100});
    ASSERT_TRUE(dvtest::PumpUntil([&] { return F().plPTZ->width() == 504; }));
    EXPECT_EQ(F().lbOutImageSize->text(), "504x360");
    EXPECT_EQ(F().m_Options.tOutFormat.dwWidth, 504u);

    // The left bar resizes the source panel; the circle's limits and place follow.
    const int iOriginWidth = F().plOrigin->width();
    // The test expects the source panel to lose exactly the 100 pixels the bar moved.
    QWidget* pLeft = F().Splitter1->handle(1);
    Press(pLeft, {2, 100});
    MoveHeld(pLeft, {-98, 100}, Qt::LeftButton);
    Release(pLeft, {-98, 100});
    ASSERT_TRUE(dvtest::PumpUntil([&] { return F().plOrigin->width() == iOriginWidth - 100; }));
    QApplication::processEvents();
    // The local W shadows the fixture's W() method, which is why the final check calls this->W().
    const int W = F().plOrigin->width(), H = F().plOrigin->height();
    // After the resize, the circle's limit, the picture rectangle and the circle's place must all
    // be recomputed from the new panel size.
    EXPECT_EQ(F().m_pCircle->Limits(), domeview::CircleLimits(W, H));
    EXPECT_EQ(F().m_rcPicture,
              domeview::CalcPictureRect(F().pbOrigin->width(), F().pbOrigin->height(),
                                        F().m_pBitmap->width(), F().m_pBitmap->height()));
    TRect32 rc;
    ASSERT_TRUE(domeview::CircleBounds(F().m_rcPicture, F().m_pBitmap->width(),
                                       F().m_Options.iCenterX, F().m_Options.iCenterY,
                                       F().m_Options.dwRadius, &rc));
    EXPECT_EQ(F().m_pCircle->geometry(),
              QRect(rc.left, rc.top, rc.right - rc.left, rc.bottom - rc.top));
    // Dragging the bars never makes the window need more room than before.
    EXPECT_LE(this->W().minimumSizeHint().width(), iMinWidth);
}

// The colour-format choice changes nothing until the next open, which then describes the input as
// YUY2. The window's own picture stays RGB32 either way.
TEST_F(MainWindow, Yuy2ChoiceDescribesTheInputAsYuy2AtTheNextOpen) {
    Open(SamplePath("fisheye_room_small.jpg"));
    EXPECT_EQ(F().m_Options.tInFormat.pfPixelFormat, uint32_t(pfRGB32));
    // Button 1 is "YUY2" in the radio group's item list.
    QTest::mouseClick(F().rgColorFormat->Button(1), Qt::LeftButton);
    EXPECT_EQ(F().m_Options.tInFormat.pfPixelFormat, uint32_t(pfRGB32))
        << "not before the next open";
    Open(SamplePath("fisheye_room_small.jpg"));
    EXPECT_EQ(F().m_Options.tInFormat.pfPixelFormat, uint32_t(pfYUY2));
    // Asked for 32-bit RGB; the engine answers with the input's format.
    EXPECT_EQ(F().m_Options.tOutFormat.pfPixelFormat, uint32_t(pfYUY2));
    EXPECT_EQ(W().Picture().format(), QImage::Format_RGB32);
}

// The panel centre is (232, 180), and horizontal drags change rotate by the movement, with the
// sign set by the side of the centre. From (300, 250), below the centre, a drag of -5 takes rotate
// 2 to -3, which wraps to 357. Above the centre, a drag of +30 takes 10 to 340. Vertical drags
// raise tilt by the upward movement, from 10 to 30. The right button shifts the offsets by minus
// the movement: (12, -7) gives (-12, 7).
TEST_F(MainWindow, OutputDragsMoveTheViewAsTheRecordSays) {
    // The panel's centre is (232, 180) for the 464 x 360 panel.
    struct Case {
        const char* name;
        int viewAngle;
        int rotate, tilt, pan;
        QPoint from, to;
        Qt::MouseButton button;
        int wantRotate, wantTilt, wantPan, wantOffsetX, wantOffsetY;
    } const cases[] = {
        {"360: rotate 2 dragged by -5 below the centre",
         0,
         2,
         0,
         0,
         {300, 250},
         {295, 250},
         Qt::LeftButton,
         357,
         0,
         0,
         0,
         0},
        {"360: a drag right above the centre lowers rotate",
         0,
         10,
         0,
         0,
         {100, 50},
         {130, 50},
         Qt::LeftButton,
         340,
         0,
         0,
         0,
         0},
        {"360: the same drag below raises it",
         0,
         10,
         0,
         0,
         {100, 250},
         {130, 250},
         Qt::LeftButton,
         40,
         0,
         0,
         0,
         0},
        {"360: dragging up raises tilt, pan stays",
         0,
         0,
         10,
         5,
         {100, 250},
         {100, 230},
         Qt::LeftButton,
         0,
         30,
         5,
         0,
         0},
        {"tilt stops at 89", 0, 0, 80, 0, {100, 300}, {100, 100}, Qt::LeftButton, 0, 89, 0, 0, 0},
        {"tilt stops at -89", 1, 0, -80, 0, {100, 10}, {100, 300}, Qt::LeftButton, 0, -89, 0, 0, 0},
        {"180: pan follows and stops at 89",
         1,
         0,
         0,
         80,
         {10, 100},
         {200, 100},
         Qt::LeftButton,
         0,
         0,
         89,
         0,
         0},
        {"180: pan stops at -89",
         1,
         0,
         0,
         -80,
         {300, 100},
         {100, 100},
         Qt::LeftButton,
         0,
         0,
         -89,
         0,
         0},
        {"right button shifts the offsets by minus the movement",
         1,
         0,
         0,
         0,
         {100, 100},
         {112, 93},
         Qt::RightButton,
         0,
         0,
         0,
         -12,
         7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The view angle is chosen before each row, because whether pan follows the drag depends
        // on it.
        F().rgViewAngle->setItemIndex(c.viewAngle);
        SetView(c.rotate, c.tilt, c.pan);
        // The offsets are reset so that only the right-button row can leave them non-zero.
        F().m_Options.iOffsetX = F().m_Options.iOffsetY = 0;
        Press(F().plPTZ, c.from, c.button);
        MoveHeld(F().plPTZ, c.to, c.button);
        Release(F().plPTZ, c.to, c.button);
        EXPECT_EQ(F().m_Options.iRotate, c.wantRotate);
        EXPECT_EQ(F().m_Options.iTilt, c.wantTilt);
        EXPECT_EQ(F().m_Options.iPan, c.wantPan);
        EXPECT_EQ(F().m_Options.iOffsetX, c.wantOffsetX);
        EXPECT_EQ(F().m_Options.iOffsetY, c.wantOffsetY);
        // A left drag must also update the three angle edits. A right drag must update the offset
        // edit, even though it is hidden.
        if (c.button == Qt::LeftButton) {
            EXPECT_EQ(F().seRotateAngle->Value(), c.wantRotate);
            EXPECT_EQ(F().seTiltAngle->Value(), c.wantTilt);
            EXPECT_EQ(F().sePanAngle->Value(), c.wantPan);
        } else {
            EXPECT_EQ(F().seOffsetX->Value(), c.wantOffsetX);
        }
    }
}

// Moves with no button held must leave the view alone.
TEST_F(MainWindow, MovesWithoutAButtonAndTheFirstMoveAfterOpeningChangeNothing) {
    SetView(20, 10, 0);
    MoveHeld(F().plPTZ, {100, 100}, Qt::NoButton);
    MoveHeld(F().plPTZ, {150, 150}, Qt::NoButton);
    EXPECT_EQ(F().m_Options.iRotate, 20);
    EXPECT_EQ(F().m_Options.iTilt, 10);

    Open(SamplePath("fisheye_room_small.jpg"));
    Press(F().plPTZ, {100, 250});
    // After opening, the press is at x 100 below the centre. The first held move only clears the
    // after-open flag, and the next move is measured from the press point: 150 - 100 = 50, so
    // rotate goes from 0 to 50.
    MoveHeld(F().plPTZ, {140, 250}, Qt::LeftButton);  // only clears the flag
    EXPECT_EQ(F().m_Options.iRotate, 0);
    MoveHeld(F().plPTZ, {150, 250}, Qt::LeftButton);  // from the press point: +50
    EXPECT_EQ(F().m_Options.iRotate, 50);
    Release(F().plPTZ, {150, 250});
}

// Each wheel event steps the zoom by 5, whatever the size of its delta. 799 + 5 = 804 is clamped
// by the spin edit to 800, and the record takes the edit's value. Zooming out is taken only from
// above 20: 21 goes to 16, but 20 stays.
TEST_F(MainWindow, WheelOverTheOutputZoomsInStepsOfFive) {
    const QPoint inside(200, 150);
    struct Case {
        const char* name;
        int start, delta, wantRecord, wantShown;
    } const cases[] = {
        {"up", 100, 120, 105, 105},
        {"down, whatever the size of the delta", 100, -360, 95, 95},
        {"799 becomes 804, shown as 800, and the record follows the spin edit", 799, 120, 800, 800},
        {"800 stays", 800, 120, 800, 800},
        {"20 stays", 20, -120, 20, 20},
        {"21 goes down to 16", 21, -120, 16, 16},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetZoom(c.start);
        ASSERT_EQ(F().m_Options.dwZoom, uint32_t(c.start));
        EXPECT_TRUE(dvtest::Wheel(F().plPTZ, inside, c.delta));
        EXPECT_EQ(F().m_Options.dwZoom, uint32_t(c.wantRecord));
        EXPECT_EQ(F().seZoomFactor->Value(), c.wantShown);
    }
}

// The points are sent to the main window at the panel's right and bottom borders (x == width, y ==
// height) and to its left. None may be accepted or change the zoom. The one wheel event at (1, 1),
// inside the panel, raises the zoom to 105, which the wheel over the source panel then leaves
// alone.
TEST_F(MainWindow, WheelOnTheBorderOrOutsideIsNotHandled) {
    SetZoom(100);
    const QPoint tl = F().plPTZ->mapToGlobal(QPoint(0, 0));
    const int w = F().plPTZ->width(), h = F().plPTZ->height();
    const QPoint points[] = {tl, tl + QPoint(w, h / 2), tl + QPoint(w / 2, h),
                             tl + QPoint(-30, 10)};
    for (const QPoint& pt : points) {
        SCOPED_TRACE(testing::Message() << pt.x() << "," << pt.y());
        EXPECT_FALSE(dvtest::Wheel(&W(), W().mapFromGlobal(pt), 120));
        EXPECT_EQ(F().m_Options.dwZoom, 100u);
    }
    EXPECT_TRUE(dvtest::Wheel(F().plPTZ, QPoint(1, 1), 120));
    // The wheel over the source panel leaves the zoom alone too.
    EXPECT_FALSE(dvtest::Wheel(F().pbOrigin, QPoint(100, 100), 120));
    EXPECT_EQ(F().m_Options.dwZoom, 105u);
}

// Opens the room sample and sets up clicks on the source panel, measured from the circle's centre
// on screen.
class SourcePointing : public MainWindow {
protected:
    void SetUp() override {
        MainWindow::SetUp();
        Open(SamplePath("fisheye_room.jpg"));
        F().cbFreeMove->setChecked(true);      // the view may leave the picture: no step-back
        F().cbCalibration->setChecked(false);  // the clicks reach the picture, not the circle
        MoveHeld(F().pbOrigin, {1, 1}, Qt::NoButton);  // the move after opening is ignored
        // The on-screen radius is half the circle's height. It must exceed 60 so that every click
        // offset used here stays inside the circle.
        m_iR = F().m_pCircle->height() / 2;
        ASSERT_GT(m_iR, 60) << "the sample's circle is too small for these clicks";
        // Clicks are measured from the circle's centre on screen.
        m_Centre = F().m_pCircle->geometry().center() + QPoint(1, 1) -
                   QPoint(F().m_pCircle->width() % 2, F().m_pCircle->height() % 2);
        // The click centre is the circle's top-left corner plus half its size, truncated, which is
        // the point the window's aiming measures from.
        m_Centre = F().m_pCircle->geometry().topLeft() +
                   QPoint(F().m_pCircle->width() / 2, F().m_pCircle->height() / 2);
    }

    void Click(QPoint offset) {
        QTest::mouseClick(F().pbOrigin, Qt::LeftButton, Qt::NoModifier, m_Centre + offset);
    }

    int m_iR = 0;
    QPoint m_Centre;
};

// The rotate values follow PointRotate for the click offset. For a 360 view, tilt is the click's
// distance times 90 over the radius, truncated: (40, 30) is 50 away, so with a radius of 150 the
// tilt is 50 * 90 / 150 = 30. For a 180 view, rotate stays at 300, tilt follows the upward offset,
// and pan follows the rightward offset, scaled the same way.
TEST_F(SourcePointing, ClicksAroundTheCentreTurnAndTiltTheView) {
    struct Case {
        const char* name;
        int viewAngle;
        QPoint offset;
        int wantRotate;  // -1: not changed
        int wantTiltTimesR, wantPanTimesR;
    } const cases[] = {
        {"above", 0, {0, -30}, 0, 30 * 90, 0},
        {"right", 0, {30, 0}, 90, 30 * 90, 0},
        {"below", 0, {0, 30}, 180, 30 * 90, 0},
        {"left", 0, {-30, 0}, 270, 30 * 90, 0},
        {"below right", 0, {40, 30}, 126, 50 * 90, 0},
        {"180: right and up", 1, {20, -10}, -1, 10 * 90, 20 * 90},
        {"180: left and down", 1, {-20, 10}, -1, -10 * 90, -20 * 90},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        F().rgViewAngle->setItemIndex(c.viewAngle);
        // Starting every row at rotate 300 makes any change of rotate visible.
        SetView(300, 0, 0);
        Click(c.offset);
        EXPECT_EQ(F().m_Options.iRotate, c.wantRotate < 0 ? 300 : c.wantRotate);
        EXPECT_EQ(F().m_Options.iTilt, c.wantTiltTimesR / m_iR);
        EXPECT_EQ(F().seTiltAngle->Value(), c.wantTiltTimesR / m_iR);
        if (c.viewAngle == 1) {
            EXPECT_EQ(F().m_Options.iPan, c.wantPanTimesR / m_iR);
        }
    }
}

// A click 20 pixels past the rim would ask for a tilt of 90 or more. The engine keeps the old tilt
// of 20, but the direction still turns rotate to 90.
TEST_F(SourcePointing, FarPointsKeepTheTiltAndAZeroCircleIsHarmless) {
    SetView(0, 20, 0);
    Click({m_iR + 20, 0});  // tilt would be 90 or more: the engine keeps 20
    EXPECT_EQ(F().m_Options.iTilt, 20);
    EXPECT_EQ(F().m_Options.iRotate, 90);

    // With the radius at 0 the circle has no size, and clicks with either button must leave the
    // tilt at 20.
    F().seRadius->SetValue(0);
    ASSERT_EQ(F().m_pCircle->height(), 0);
    Click({10, 10});
    EXPECT_EQ(F().m_Options.iTilt, 20);
    QTest::mouseClick(F().pbOrigin, Qt::RightButton, Qt::NoModifier, m_Centre + QPoint(10, 0));
    EXPECT_EQ(F().m_Options.iTilt, 20);
}

// The disc is centred at x 140 of a 480-wide picture, well left of the middle. A click on the
// shown circle therefore aims from the disc's centre, not from the panel's centre.
TEST_F(MainWindow, AClickInsideTheShownCircleAimsFromTheCirclesCentre) {
    // The disc lies well left of the panel's centre: the aim is measured from the disc.
    Open(DiscPicture(480, 360, 140, 180, 110));
    F().cbFreeMove->setChecked(true);
    ASSERT_TRUE(F().cbCalibration->isChecked());
    TRSShape* pCircle = F().m_pCircle;
    ASSERT_TRUE(pCircle->isVisible());
    MoveHeld(F().pbOrigin, {1, 1}, Qt::NoButton);  // the move after opening is ignored
    // The centre is floored to whole pixels, so the offsets below land on the intended side of it.
    const QPoint centre(qFloor(pCircle->Center().x()), qFloor(pCircle->Center().y()));
    const int r = int(pCircle->Radius());
    ASSERT_GT(r, 60);
    ASSERT_GT(std::abs(centre.x() - F().pbOrigin->width() / 2), 40);
    struct Case {
        const char* name;
        QPoint offset;
        int wantRotate;
    } const cases[] = {
        {"above", {0, -30}, 0},
        {"right", {30, 0}, 90},
        {"below", {0, 30}, 180},
        {"left", {-30, 0}, 270},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetView(300, 0, 0);
        // The click goes to the circle widget, so the point is converted into the circle's own
        // coordinates.
        const QPoint pt = centre + c.offset - pCircle->pos();  // in the circle's own pixels
        QTest::mouseClick(pCircle, Qt::LeftButton, Qt::NoModifier, pt);
        EXPECT_EQ(F().m_Options.iRotate, c.wantRotate);
        // The tilt is 30 * 90 / r, truncated, the same rule as for clicks on the source panel.
        EXPECT_EQ(F().m_Options.iTilt, 30 * 90 / r);
        EXPECT_EQ(F().seRotateAngle->Value(), c.wantRotate);
    }
    // A drag still moves the circle and aims nothing.
    const QPointF before = pCircle->Center();
    SetView(300, 0, 0);
    const QPoint inside = centre - pCircle->pos();
    // The hover comes first so the circle can choose its zone under the pointer before the press,
    // which makes the press start a move.
    MoveHeld(pCircle, inside, Qt::NoButton);
    Press(pCircle, inside);
    MoveHeld(pCircle, inside + QPoint(12, 0), Qt::LeftButton);
    Release(pCircle, inside + QPoint(12, 0));
    // A drag must move the circle and leave the view's rotate at 300.
    EXPECT_NE(pCircle->Center(), before);
    EXPECT_EQ(F().m_Options.iRotate, 300);
}

// Types a number into a spin edit and enters it, as the operator does.
static void TypeInto(TCSpinEdit* pEdit, const QString& sText) {
    // Selecting all before typing makes the typed text replace the old value. Return then enters
    // it, as an operator would.
    pEdit->setFocus();
    pEdit->selectAll();
    QTest::keyClicks(pEdit, sText);
    QTest::keyClick(pEdit, Qt::Key_Return);
}

// After each typed change, every angle edit and the zoom edit must show exactly what the record
// holds. The record holds what the engine kept, since free move is off.
TEST_F(MainWindow, SpinEditsShowWhatTheEngineKeptAfterEveryChange) {
    Open(SamplePath("fisheye_room.jpg"));
    ASSERT_FALSE(F().cbFreeMove->isChecked());  // the view stays inside the picture
    int iFrames = 0;
    // Counts the frames the controller shows, to prove each change renders once.
    QObject::connect(W().Controller(), &TFisheyeController::frameShown, [&] { ++iFrames; });
    struct Case {
        const char* name;
        const char* edit;
        const char* typed;
    } const cases[] = {
        {"pan far left", "sePanAngle", "-89"},
        {"pan a little left", "sePanAngle", "-12"},
        {"tilt beyond its range", "seTiltAngle", "200"},
        {"tilt far down", "seTiltAngle", "-89"},
        {"zoom far out", "seZoomFactor", "1"},
        {"rotate below 0", "seRotateAngle", "-10"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TCSpinEdit* pEdit = F().C<TCSpinEdit>(c.edit);
        const int iBefore = iFrames;
        TypeInto(pEdit, c.typed);
        QApplication::processEvents();
        // Exactly one frame per change. Writing the engine's adjusted values back into the edits
        // must not start another render.
        EXPECT_EQ(iFrames, iBefore + 1) << "one render per change, no loop";
        const TFisheyeOptions& o = F().m_Options;
        EXPECT_EQ(F().sePanAngle->Value(), o.iPan);
        EXPECT_EQ(F().seTiltAngle->Value(), o.iTilt);
        EXPECT_EQ(F().seZoomFactor->Value(), int(o.dwZoom));
        EXPECT_EQ(F().seRotateAngle->Value(), o.iRotate);
    }
    // A typed rotate of -10 must be stored as the same direction, 350.
    EXPECT_EQ(F().m_Options.iRotate, 350) << "-10 is the direction 350";
}

// The radius edit's maximum grows with the picture. For a 4096-square picture it reaches at least
// 2048, half the side, and a small picture brings back the form's 1000.
TEST_F(MainWindow, TheRadiusRangeFollowsThePicture) {
    QImage big(4096, 4096, QImage::Format_RGB32);
    big.fill(Qt::black);
    const QString sBig = m_Dir.filePath("big.jpg");
    ASSERT_TRUE(big.save(sBig, "JPEG"));
    Open(sBig);
    ASSERT_TRUE(m_Messages.isEmpty()) << m_Messages.join("; ").toStdString();
    EXPECT_GE(F().seRadius->MaxValue(), 2048);
    TypeInto(F().seRadius, "2000");
    EXPECT_EQ(F().seRadius->Value(), 2000) << "a radius a 4096 picture can have";
    // An out-of-range entry of 50000 must be clamped to the maximum rather than cut to fewer
    // digits, and the record must take the clamped value.
    TypeInto(F().seRadius, "50000");
    EXPECT_EQ(F().seRadius->Value(), F().seRadius->MaxValue()) << "clamped, no digit lost";
    EXPECT_EQ(int(F().m_Options.dwRadius), F().seRadius->MaxValue());
    // A small picture brings the form's range back.
    Open(SamplePath("fisheye_room_small.jpg"));
    EXPECT_EQ(F().seRadius->MaxValue(), 1000);
}

// At 1024 x 600, every check box and radio button in the scrolling column, and every group in the
// status area, must be fully visible once scrolled to. A visible region whose bounding size equals
// the widget's size means nothing is clipped.
TEST_F(MainWindow, EveryControlIsReachableOnASmallScreenAndTheViewGrowsOnALargeOne) {
    W().resize(1024, 600);
    ASSERT_TRUE(dvtest::PumpUntil([&] { return W().size() == QSize(1024, 600); }));
    auto* pColumn = W().findChild<QScrollArea*>("Panel1Scroll");
    auto* pGroups = W().findChild<QScrollArea*>("StatusScroll");
    ASSERT_NE(pColumn, nullptr);
    ASSERT_NE(pGroups, nullptr);
    QList<QWidget*> column = {F().cbUpsideDown, F().cbFreeMove, F().cbCalibration, F().cbD3D};
    for (const char* pGroup : {"rgViewAngle", "rgInterpolation", "rgColorFormat"})
        for (QRadioButton* b : F().C<QGroupBox>(pGroup)->findChildren<QRadioButton*>()) column << b;
    for (QWidget* w : column) {
        SCOPED_TRACE(w->objectName().toStdString());
        pColumn->ensureWidgetVisible(w, 0, 0);
        QApplication::processEvents();
        EXPECT_EQ(w->visibleRegion().boundingRect().size(), w->size()) << "shown whole";
        EXPECT_GE(w->width(), w->minimumSizeHint().width()) << "not clipped";
    }
    for (QWidget* w : {static_cast<QWidget*>(F().gbStatus), static_cast<QWidget*>(F().GroupBox1),
                       static_cast<QWidget*>(F().GroupBox2)}) {
        SCOPED_TRACE(w->objectName().toStdString());
        pGroups->ensureWidgetVisible(w, 0, 0);
        QApplication::processEvents();
        EXPECT_EQ(w->visibleRegion().boundingRect().size(), w->size());
    }

    // A large window: both panels share the room, the view grows.
    W().resize(1900, 1000);
    ASSERT_TRUE(dvtest::PumpUntil([&] { return W().size() == QSize(1900, 1000); }));
    QApplication::processEvents();
    EXPECT_GT(F().plPTZ->width(), 464 + 300);
    EXPECT_GT(F().plOrigin->width(), 376 + 200);
    EXPECT_GT(F().plPTZ->height(), 360 + 400);
}

TEST_F(MainWindow, ShortcutDropTitleAndFullScreenView) {
    // Ctrl+O opens a picture; the title names it.
    m_Paths << SamplePath("fisheye_room_small.jpg");
    // Ctrl+O is sent to a spin edit, so the shortcut must work window-wide and not only from the
    // window itself.
    QTest::keyClick(F().seTiltAngle, Qt::Key_O, Qt::ControlModifier);  // from a control
    EXPECT_EQ(F().lbFileName->text(), SamplePath("fisheye_room_small.jpg"));
    EXPECT_EQ(W().windowTitle(), "fisheye_room_small.jpg - Fisheye correction");

    // A picture dropped on the window opens; other files are not taken.
    const auto drop = [&](const QString& sPath) {
        QMimeData data;
        data.setUrls({QUrl::fromLocalFile(sPath)});
        QDragEnterEvent enter(QPoint(50, 50), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(&W(), &enter);
        if (!enter.isAccepted()) return false;
        QDropEvent dropped(QPointF(50, 50), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(&W(), &dropped);
        return true;
    };
    EXPECT_FALSE(drop(WriteFile("notes.txt", "text")));
    EXPECT_TRUE(drop(SamplePath("fisheye_room.bmp")));
    EXPECT_EQ(F().lbFileName->text(), SamplePath("fisheye_room.bmp"));
    EXPECT_EQ(W().windowTitle(), "fisheye_room.bmp - Fisheye correction");

    // F11 and a double-click on the view toggle the view alone on the whole screen.
    QWidget* pView = F().plPTZ;
    QTest::keyClick(&W(), Qt::Key_F11);
    ASSERT_TRUE(dvtest::PumpUntil([&] { return pView->window() != &W(); }));
    EXPECT_TRUE(pView->window()->isFullScreen());
    QTest::mouseDClick(pView, Qt::LeftButton, Qt::NoModifier, QPoint(20, 20));
    ASSERT_TRUE(dvtest::PumpUntil([&] { return pView->window() == &W(); }));
    EXPECT_EQ(F().Splitter1->indexOf(pView), 2);
    QTest::mouseDClick(pView, Qt::LeftButton, Qt::NoModifier, QPoint(20, 20));
    ASSERT_TRUE(dvtest::PumpUntil([&] { return pView->window() != &W(); }));
    QTest::keyClick(pView, Qt::Key_F11);
    ASSERT_TRUE(dvtest::PumpUntil([&] { return pView->window() == &W(); }));
    // The engine still draws into the panel.
    F().RenderView();
}

// Also run with QT_SCALE_FACTOR=1.5 (its own test entry): logical and device pixels differ.
TEST_F(MainWindow, ScaledViewIsRenderedAtDevicePixelsAndTheCircleLiesOnTheDisc) {
    // With a device-pixel ratio above 1, the output format is the panel in device pixels, rounded
    // down to multiples of 4 by & ~3. For example, 464 * 1.5 = 696 stays 696.
    Open(DiscPicture(480, 360, 200, 170, 120));
    const qreal dpr = F().plPTZ->devicePixelRatioF();
    const int w = qRound(F().plPTZ->width() * dpr), h = qRound(F().plPTZ->height() * dpr);
    EXPECT_EQ(F().m_Options.tOutFormat.dwWidth, uint32_t(w & ~3));
    EXPECT_EQ(F().m_Options.tOutFormat.dwHeight, uint32_t(h & ~3));

    // The circle on screen, read back into picture pixels, is the disc.
    TRSShape* pCircle = F().m_pCircle;
    const TRect32 rc = F().m_rcPicture;
    // dScale converts screen pixels back to picture pixels. The circle's centre and radius, mapped
    // back, must be within 3 of the drawn disc.
    const double dScale = 480.0 / (rc.right - rc.left);
    EXPECT_NEAR((pCircle->Center().x() - rc.left) * dScale, 200, 3);
    EXPECT_NEAR((pCircle->Center().y() - rc.top) * dScale, 170, 3);
    EXPECT_NEAR(pCircle->Radius() * dScale, 120, 3);

    // The X server shows the frame over the whole panel, device pixel for device pixel.
    const QImage shown = ReadX11Window(F().plPTZ->winId(), w, h);
    ASSERT_FALSE(shown.isNull());
    EXPECT_EQ(shown.size(), QSize(w, h));
}

// Each tick moves tilt by one degree: up to 89, down to -89, then back up. 89 + 178 + 5 ticks end
// at -84.
TEST_F(MainWindow, PatrolSweepsOneDegreePerTick) {
    F().cbAutoTilt->setChecked(true);
    EXPECT_TRUE(F().tmAuto->isActive());
    // Stopping the real timer leaves only the ticks given by hand, so the sequence is exact.
    F().tmAuto->stop();  // the ticks are given by hand below

    std::vector<int> tilts;
    for (int i = 0; i < 89 + 178 + 5; ++i) {
        // The timer's timeout signal is invoked directly, as one tick.
        F().tmAutoTimer();
        tilts.push_back(F().m_Options.iTilt);
    }
    std::vector<int> want;
    for (int t = 1; t <= 89; ++t) want.push_back(t);
    for (int t = 88; t >= -89; --t) want.push_back(t);
    for (int t = -88; t <= -84; ++t) want.push_back(t);
    EXPECT_EQ(tilts, want);
    EXPECT_EQ(F().seTiltAngle->Value(), -84);

    F().cbAutoTilt->setChecked(false);
    F().cbAutoRotate->setChecked(true);
    F().tmAuto->stop();
    SetView(355, F().m_Options.iTilt, 0);
    std::vector<int> rotates;
    for (int i = 0; i < 7; ++i) {
        F().tmAutoTimer();
        rotates.push_back(F().m_Options.iRotate);
    }
    // Rotate wraps from 359 to 0 and keeps going, while the unchecked tilt stays put.
    EXPECT_EQ(rotates, (std::vector<int>{356, 357, 358, 359, 0, 1, 2}));
    EXPECT_EQ(F().m_Options.iTilt, -84) << "only the checked angles move";
}

// Starting pan at 87, the sweep runs 88, 89, turns, then runs 88, 87, 86.
TEST_F(MainWindow, PatrolTurnsWhereTheEngineRefusedAndStopsWithTheLastBox) {
    // Pan and tilt patrol together; each turns on its own memory.
    F().cbAutoPan->setChecked(true);
    F().cbAutoRotate->setChecked(true);
    F().tmAuto->stop();
    SetView(0, 0, 87);
    std::vector<int> pans;
    for (int i = 0; i < 5; ++i) {
        F().tmAutoTimer();
        pans.push_back(F().m_Options.iPan);
    }
    EXPECT_EQ(pans, (std::vector<int>{88, 89, 88, 87, 86}));

    // A value that did not move since the last tick turns the sweep around.
    F().m_Options.iPan = TFisheyeFormMain::s_iLastPan;  // as if the engine refused the step
    const int iBefore = F().m_Options.iPan;  // the sweep was going down
    F().tmAutoTimer();
    EXPECT_EQ(F().m_Options.iPan, iBefore + 1) << "the sweep turned";

    // The timer keeps running while any patrol box is still checked, and stops when the last one
    // is cleared.
    F().cbAutoRotate->setChecked(false);
    EXPECT_TRUE(F().tmAuto->isActive());
    F().cbAutoPan->setChecked(false);
    EXPECT_FALSE(F().tmAuto->isActive());
}

// Closing the window must stop the patrol timer. The worker must still exist at that point, so no
// tick can reach freed state.
TEST_F(MainWindow, ClosingStopsThePatrolBeforeAnythingIsFreed) {
    F().cbAutoRotate->setChecked(true);
    ASSERT_TRUE(F().tmAuto->isActive());
    W().close();
    EXPECT_FALSE(F().tmAuto->isActive());
    EXPECT_NE(F().m_pThread, nullptr);
}

TEST_F(MainWindow, ResetAndTheOptionBoxesWriteTheRecord) {
    Open(SamplePath("fisheye_room_small.jpg"));
    F().cbFreeMove->setChecked(true);
    EXPECT_EQ(F().m_Options.bLimitView, 0u);
    SetView(33, 20, -10);
    F().seZoomFactor->SetValue(250);
    QTest::mouseClick(F().btnResetParam, Qt::LeftButton);
    // Reset must put all four edits back to their defaults.
    EXPECT_EQ(F().m_Options.dwFlags, 0x7C0u);
    EXPECT_EQ(F().seRotateAngle->Value(), 0);
    EXPECT_EQ(F().seTiltAngle->Value(), 0);
    EXPECT_EQ(F().sePanAngle->Value(), 0);
    EXPECT_EQ(F().seZoomFactor->Value(), 100);

    // Button 2 is "Bicubic". The flags then hold only the interpolation bit, so each change
    // reports just the field it touched.
    QTest::mouseClick(F().rgInterpolation->Button(2), Qt::LeftButton);
    EXPECT_EQ(F().m_Options.dwInterpolation, 2u);
    EXPECT_EQ(F().m_Options.dwFlags, uint32_t(fofInterpolation));

    // The worker's frame counter must rise after the upside-down change, which proves the change
    // renders through the worker thread.
    const int iFrames = F().m_pThread->m_iFramesShown;
    F().cbUpsideDown->setChecked(true);
    EXPECT_EQ(F().m_Options.bUpsideDown, 1u);
    EXPECT_EQ(F().m_Options.dwFlags, uint32_t(fofUpsideDown));
    dvtest::PumpUntil([&] { return F().m_pThread->m_iFramesShown > iFrames; });
    EXPECT_GT(F().m_pThread->m_iFramesShown, iFrames) << "upside down renders through the worker";

    // Whether or not acceleration could be used, the check box keeps the operator's choice, and
    // clearing it clears the record's field.
    F().cbD3D->setChecked(true);
    EXPECT_EQ(F().m_Options.dwFlags, uint32_t(fofAcceleration));
    // Either the accelerated path took over, or the engine said no in the record; the box
    // stays as the operator left it.
    EXPECT_TRUE(F().cbD3D->isChecked());
    F().cbD3D->setChecked(false);
    EXPECT_EQ(F().m_Options.bAcceleration, 0u);

    // The stereo controls must leave the record's acceleration field alone.
    F().cbEnableStereo->setChecked(true);
    F().seStereoSeparation->SetValue(30);
    F().cbStereoMethod->setCurrentIndex(1);
    EXPECT_EQ(F().m_Options.bAcceleration, 0u) << "stereo goes to the renderer, not the record";
}

// The radius is set to 100 screen pixels (picture width times 100 over the letterboxed width), and
// the centre to the picture's middle. That gives a 200-pixel circle with room to grow inside the
// limit.
TEST_F(MainWindow, RimDragOnTheWindowsCircleGrowsItByTenOnEverySide) {
    Open(SamplePath("fisheye_room.jpg"));
    // Make room inside the limit square: a circle of 200 pixels on screen at the middle.
    F().seRadius->SetValue(F().m_pBitmap->width() * 100 /
                           (F().m_rcPicture.right - F().m_rcPicture.left));
    F().seCenterX->SetValue(F().m_pBitmap->width() / 2);
    F().seCenterY->SetValue(F().m_pBitmap->height() / 2);
    TRSShape* c = F().m_pCircle;
    const QRect before = c->geometry();
    ASSERT_GT(before.width(), 150);
    // The point at the right edge of the circle at mid-height, where the zone must read as the
    // rim.
    const QPoint rim(before.width() / 2 + before.width() / 2, before.width() / 2);
    MoveHeld(c, rim, Qt::NoButton);
    ASSERT_EQ(c->Zone(), rszRim);
    Press(c, rim);
    MoveHeld(c, rim + QPoint(10, 0), Qt::LeftButton);
    Release(c, rim + QPoint(10, 0));
    // Dragging the rim 10 pixels outward raises the radius by 10, so the circle grows by 10 on
    // every side around the same centre.
    EXPECT_EQ(c->geometry(), before.adjusted(-10, -10, 10, 10));
    // The record and the spin edits follow the circle.
    int32_t cx, cy;
    uint32_t r;
    const QRect g = c->geometry();
    // QRect's right() and bottom() are inclusive, so +1 gives the exclusive edges that TRect32
    // uses.
    ASSERT_TRUE(domeview::CircleFields(F().m_rcPicture, F().m_pBitmap->width(),
                                       {g.left(), g.top(), g.right() + 1, g.bottom() + 1}, &cx, &cy,
                                       &r));
    EXPECT_EQ(F().m_Options.dwRadius, r);
    EXPECT_EQ(F().m_Options.iCenterX, cx);
    EXPECT_EQ(F().seRadius->Value(), int(r));
    EXPECT_EQ(F().seCenterY->Value(), cy);
}

// Without a picture, the radius edit only writes the record. The circle keeps its start-up
// geometry.
TEST_F(MainWindow, RadiusAndCentreEditsPlaceTheCircle) {
    // Without a picture they only write the record.
    F().seRadius->SetValue(50);
    EXPECT_EQ(F().m_Options.dwRadius, 50u);
    EXPECT_EQ(F().m_pCircle->geometry(), QRect(0, 0, 360, 360));

    const QString sDisc = DiscPicture(400, 300, 200, 150, 100);
    Open(sDisc);
    F().seCenterX->SetValue(100);
    F().seCenterY->SetValue(100);
    F().seRadius->SetValue(40);
    TRect32 rc;
    ASSERT_TRUE(domeview::CircleBounds(F().m_rcPicture, 400, 100, 100, 40, &rc));
    EXPECT_EQ(F().m_pCircle->geometry(),
              QRect(rc.left, rc.top, rc.right - rc.left, rc.bottom - rc.top));
    // A radius of 0 shrinks the circle to 0 x 0, and setting 40 again restores its width.
    F().seRadius->SetValue(0);
    EXPECT_EQ(F().m_pCircle->size(), QSize(0, 0));
    F().seRadius->SetValue(40);
    EXPECT_EQ(F().m_pCircle->width(), rc.right - rc.left);

    // Hiding the circle must not change the recorded radius.
    F().cbCalibration->setChecked(false);
    EXPECT_FALSE(F().m_pCircle->isVisible());
    EXPECT_EQ(F().m_Options.dwRadius, 40u);
    F().cbCalibration->setChecked(true);
    EXPECT_TRUE(F().m_pCircle->isVisible());
}

// The circle is first moved off the disc, then auto calibration with threshold 128 must find the
// disc at (260, 170), radius 120, within 2. The edits, the record and the circle on screen must
// then all agree.
TEST_F(MainWindow, AutoCalibrateFindsTheWhiteDisc) {
    Open(DiscPicture(480, 360, 260, 170, 120));
    // Move the circle away, then let the engine find the disc with a threshold.
    F().seCenterX->SetValue(50);
    F().seRadius->SetValue(30);
    F().seACThr->SetValue(128);
    QTest::mouseClick(F().btnAutoCalibrate, Qt::LeftButton);
    EXPECT_NEAR(F().m_Options.iCenterX, 260, 2);
    EXPECT_NEAR(F().m_Options.iCenterY, 170, 2);
    EXPECT_NEAR(int(F().m_Options.dwRadius), 120, 2);
    EXPECT_EQ(F().seCenterX->Value(), F().m_Options.iCenterX);
    EXPECT_EQ(F().seCenterY->Value(), F().m_Options.iCenterY);
    EXPECT_EQ(F().seRadius->Value(), int(F().m_Options.dwRadius));
    TRect32 rc;
    ASSERT_TRUE(domeview::CircleBounds(F().m_rcPicture, 480, F().m_Options.iCenterX,
                                       F().m_Options.iCenterY, F().m_Options.dwRadius, &rc));
    EXPECT_EQ(F().m_pCircle->geometry(),
              QRect(rc.left, rc.top, rc.right - rc.left, rc.bottom - rc.top));
    // The threshold used must also be stored in the record.
    EXPECT_EQ(F().m_Options.dwThreshold, 128u);
}

TEST_F(MainWindow, TheOutputPanelShowsTheEnginesFrame) {
    Open(SamplePath("fisheye_room.jpg"));
    SetView(30, 40, 0);
    const int w = F().plPTZ->width(), h = F().plPTZ->height();
    // The panel must be a multiple of 4 in both directions, so the engine's frame is exactly the
    // panel's size and can be compared pixel for pixel.
    ASSERT_EQ(w % 4, 0);
    ASSERT_EQ(h % 4, 0);

    // The engine's frame for this view.
    ASSERT_EQ(F().m_Options.tOutFormat.pfPixelFormat, uint32_t(pfRGB32));
    QImage frame(w, h, QImage::Format_RGB32);
    void* pOut = nullptr;
    ASSERT_EQ(Fisheye_LockOutBuffer(F().m_hFisheye, &pOut), 0);
    ASSERT_NE(pOut, nullptr);
    const uint32_t dwStride = F().m_Options.tOutFormat.dwStride;
    // The stride is in 4-byte pixels, so each row is copied from y * stride * 4 bytes in.
    for (int y = 0; y < h; ++y)
        std::memcpy(frame.scanLine(y), static_cast<const uint8_t*>(pOut) + size_t(y) * dwStride * 4,
                    size_t(w) * 4);
    Fisheye_UnlockOutBuffer(F().m_hFisheye);

    // What the X server shows in the panel, after one more present of the same frame. The
    // frame may sit a few rows higher than the panel's top; find that shift, then compare.
    int iBestShift = -1;
    double dBest = 0;
    QImage shown;
    // For up to 50 presents, compares every third pixel of every third row against the frame
    // shifted down by 0, 1 or 2 rows. A shift counts as found once more than 99% of the sampled
    // pixels match within 2 per channel.
    for (int attempt = 0; attempt < 50 && iBestShift < 0; ++attempt) {
        F().pbPTZPaint();
        QApplication::processEvents();
        shown = ReadX11Window(F().plPTZ->winId(), w, h);
        ASSERT_FALSE(shown.isNull());
        for (int shift = 0; shift <= 2; ++shift) {
            int iSame = 0, iAll = 0;
            for (int y = 0; y + shift < h; y += 3)
                for (int x = 0; x < w; x += 3) {
                    const QRgb a = shown.pixel(x, y), b = frame.pixel(x, y + shift);
                    ++iAll;
                    if (std::abs(qRed(a) - qRed(b)) <= 2 && std::abs(qGreen(a) - qGreen(b)) <= 2 &&
                        std::abs(qBlue(a) - qBlue(b)) <= 2)
                        ++iSame;
                }
            const double dShare = double(iSame) / iAll;
            if (dShare > dBest) dBest = dShare;
            if (dShare > 0.99) {
                iBestShift = shift;
                break;
            }
        }
    }
    EXPECT_GE(iBestShift, 0) << "best share of matching pixels " << dBest;
    // The frame must sit with no shift, covering the panel from its top row.
    EXPECT_EQ(iBestShift, 0) << "the frame covers the panel from its top row";
    // The frame is not a flat colour: the comparison means something.
    EXPECT_NE(frame.pixel(w / 4, h / 4), frame.pixel(3 * w / 4, 3 * h / 4));
}

}  // namespace
