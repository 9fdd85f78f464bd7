/*
 * Tests of the window's stream side: the Open Stream dialog (controls, limits, the strict
 * port conversion), the two buttons, the status table, and end to end the real window
 * connected to the loopback test camera: "Connected", the stream size, the dewarped live
 * picture on screen, YUY2 pictures converted for display, a refused login, a stream that
 * breaks, and closing the window while pictures arrive.
 */
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStatusBar>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <QSet>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

#include "Decorra.h"
#include "Feedra.h"
#include "fisheye_frmain.h"
#include "fisheye_thread.h"
#include "formwidgets.h"
#include "gui_test_support.h"
#include "stream_source.h"
#include "openstreamdlg.h"
#include "stream_camera.h"
#ifdef DOMEVIEW_HAVE_RTSP_CAMERA
#include "rtsp_camera.h"
#endif
#include "x11_readback.h"
#include "vca_trace.h"
#include "vimage.h"

namespace {

// Pumps the GUI event loop until pred holds or roughly iMilliseconds pass, and returns pred's
// final value. Each turn handles events for at most 1 ms and then sleeps 1 ms, so it runs
// iMilliseconds / 2 turns: the default 20000 gives 10000 turns. pred is checked once more after
// the loop, so a condition that comes true during the last turn still counts.
template <typename Pred>
bool PumpUntil(Pred pred, int iMilliseconds = 20000)
{
    for (int i = 0; i < iMilliseconds / 2 && !pred(); ++i) {
        QApplication::processEvents(QEventLoop::AllEvents, 1);
        QThread::msleep(1);
    }
    return pred();
}

// Keeps the event loop running for the whole period, because the predicate never holds. Pump(30)
// runs 15 turns. Queued calls from other threads, such as stream statuses, reach the window during
// this time.
void Pump(int iMilliseconds)
{
    PumpUntil([] { return false; }, iMilliseconds);
}

// Every trace text the window emits while a test runs.
std::vector<std::string> g_Traces;
// Trace hook installed by every test's set-up. vsnprintf cuts a text longer than 1023 characters
// and always ends it with a NUL. The texts are kept in g_Traces, which SetUp clears before each
// test.
void CaptureTrace(const char* fmt, va_list args)
{
    char buf[1024];
    std::vsnprintf(buf, sizeof buf, fmt, args);
    g_Traces.emplace_back(buf);
}

// Fixture that gives each test a fresh, shown main window and its Open Stream dialog. The dialog's
// modal run is replaced by m_iModalResult, so no test blocks in a modal loop. The tests use 1 for
// OK and 2 for Cancel.
class StreamWindow : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The password setting is set before the window is built, because the dialog's password
        // field starts from it. Setting it again on every set-up undoes the unsetenv done by
        // WithoutTheSettingThePasswordStartsEmpty.
        setenv(kStreamPasswordSetting, "lumenox", 1);
        g_Traces.clear();
        vca_set_trace_hook(CaptureTrace);
        m_pForm = std::make_unique<TFisheyeFormMain>();
        // Messages the window would show to the operator are collected here instead, so tests can
        // check a conversion error's text.
        m_pForm->ShowMessage = [this](const QString& s) { m_Messages << s; };
        m_pForm->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(m_pForm.get()));
        // The dialog is created for this window after it is exposed. TearDown expects the global
        // frmOpenStream to be gone once the window is destroyed.
        CreateOpenStreamDialog(m_pForm.get());
        ASSERT_NE(frmOpenStream, nullptr);
        frmOpenStream->ShowModal = [this] { return m_iModalResult; };
        QApplication::processEvents();
    }
    void TearDown() override
    {
        // Closing and then destroying the window must also destroy the dialog. The trace hook is
        // removed only after that, so traces emitted during shutdown are still captured.
        if (m_pForm) {
            m_pForm->close();
            m_pForm.reset();
        }
        EXPECT_EQ(frmOpenStream, nullptr) << "the dialog goes with its window";
        vca_set_trace_hook(nullptr);
    }

    // Short accessors for the form's controls, the window, its stream source and the dialog. Ed
    // and Btn look up the dialog's children by object name and return null when no such child
    // exists.
    dvtest::TForm F() { return dvtest::TForm(*m_pForm); }
    TFisheyeFormMain& W() { return *m_pForm; }
    TStreamSource& S() { return *m_pForm->Stream(); }
    TfrmOpenStream& D() { return *frmOpenStream; }
    QLineEdit* Ed(const char* pName) { return frmOpenStream->findChild<QLineEdit*>(pName); }
    QPushButton* Btn(const char* pName) { return frmOpenStream->findChild<QPushButton*>(pName); }

    // Open Stream as the operator does it: type into the dialog, press OK (or Cancel).
    void OpenStream(const QString& sHost, const QString& sPort, const QString& sUser, const QString& sPass,
                    int iResult = 1)
    {
        // The four edits are filled before OK is pressed, because the dialog's result (iResult)
        // decides whether they are copied. The Open Stream button then runs the dialog through the
        // replaced ShowModal.
        Ed("edIPAddress")->setText(sHost);
        Ed("edPort")->setText(sPort);
        Ed("edUserName")->setText(sUser);
        Ed("edPassword")->setText(sPass);
        m_iModalResult = iResult;
        QTest::mouseClick(F().btnOpenURL, Qt::LeftButton);
        QApplication::processEvents();
    }
    void ClickConnect()
    {
        QTest::mouseClick(F().btnConnect, Qt::LeftButton);
        QApplication::processEvents();
    }
    bool WaitStatus(const QString& s)
    {
        // Waits up to the PumpUntil default for the first status panel to show exactly s. A text
        // that only starts with s does not match.
        return PumpUntil([&] { return F().StatusText() == s; });
    }

    std::unique_ptr<TFisheyeFormMain> m_pForm;
    QStringList m_Messages;
    int m_iModalResult = 1;
};

// ---------------------------------------------------------------------------------------
// The dialog
// ---------------------------------------------------------------------------------------

TEST_F(StreamWindow, DialogHasItsControlsDefaultsAndTabOrder)
{
    EXPECT_EQ(D().windowTitle(), "Open Stream");
    EXPECT_EQ(D().size(), QSize(258, 213));
    struct {
        QLineEdit* edit;
        int maxLength;
    } edits[] = {{Ed("edIPAddress"), 255}, {Ed("edPort"), 5}, {Ed("edUserName"), 79}, {Ed("edPassword"), 79}};
    for (auto& e : edits)
        EXPECT_EQ(e.edit->maxLength(), e.maxLength) << e.edit->objectName().toStdString();
    // A private IPv4 address: 10/8, 172.16/12 or 192.168/16.
    const QStringList ip = Ed("edIPAddress")->text().split('.');
    ASSERT_EQ(ip.size(), 4);
    const int a = ip[0].toInt(), b = ip[1].toInt();
    // 172.16/12 covers a second byte from 16 to 31, hence b >= 16 && b < 32.
    EXPECT_TRUE(a == 10 || (a == 172 && b >= 16 && b < 32) || (a == 192 && b == 168)) << ip.join('.').toStdString();
    EXPECT_EQ(Ed("edPort")->text(), "80");
    EXPECT_EQ(Ed("edUserName")->text(), "root");
    EXPECT_EQ(Ed("edPassword")->text(), "lumenox") << "from the start-up setting";
    EXPECT_EQ(Ed("edPassword")->echoMode(), QLineEdit::Password);
    EXPECT_EQ(Ed("edPath")->text(), qEnvironmentVariableIsSet(kStreamPathSetting)
                                        ? qEnvironmentVariable(kStreamPathSetting)
                                        : QString("/video.mjpg"));
    EXPECT_EQ(Btn("Button1")->text(), "OK");
    EXPECT_EQ(Btn("Button2")->text(), "Cancel");

    // Tab order: address, OK, Cancel, port, user name, password, path.
    QWidget* order[] = {Ed("edIPAddress"), Btn("Button1"), Btn("Button2"), Ed("edPort"), Ed("edUserName"), Ed("edPassword"), Ed("edPath")};
    // Steps along the focus chain and skips widgets that do not take Tab focus, so labels do not
    // break the expected order.
    const auto nextTab = [](QWidget* w) {
        do
            w = w->nextInFocusChain();
        while (!(w->focusPolicy() & Qt::TabFocus));
        return w;
    };
    for (size_t i = 0; i + 1 < std::size(order); ++i)
        EXPECT_EQ(nextTab(order[i]), order[i + 1]) << i;
}

TEST_F(StreamWindow, WithoutTheSettingThePasswordStartsEmpty)
{
    // Destroying the fixture's window first means the new window reads the environment after the
    // setting is removed. The new window is never shown; only the dialog's initial field text is
    // checked.
    m_pForm.reset();
    unsetenv(kStreamPasswordSetting);
    m_pForm = std::make_unique<TFisheyeFormMain>();
    CreateOpenStreamDialog(m_pForm.get());
    EXPECT_EQ(Ed("edPassword")->text(), "");
}

TEST_F(StreamWindow, RunDialogCopiesTheEditsOnOkOnly)
{
    Ed("edIPAddress")->setText("10.1.2.3");
    Ed("edPort")->setText("8080");
    Ed("edUserName")->setText("admin");
    Ed("edPassword")->setText("pw");
    m_iModalResult = 1;
    // With result 1 (OK), RunDialog copies the edits into the dialog's fixed-size fields and
    // converts the port text.
    ASSERT_TRUE(D().RunDialog());
    EXPECT_STREQ(D().m_szIPAddress, "10.1.2.3");
    EXPECT_EQ(D().m_wPort, 8080);
    EXPECT_STREQ(D().m_szUserName, "admin");
    EXPECT_STREQ(D().m_szPassword, "pw");

    Ed("edIPAddress")->setText("10.9.9.9");
    Ed("edPort")->setText("1");
    // Result 2 (Cancel) makes RunDialog return false. The fields keep the values from the previous
    // OK, even though the edits have changed.
    m_iModalResult = 2;
    EXPECT_FALSE(D().RunDialog());
    EXPECT_STREQ(D().m_szIPAddress, "10.1.2.3");
    EXPECT_EQ(D().m_wPort, 8080);

    // Fields keep their limits whatever reaches the edits; a character is never cut in two.
    const QString sLong = QString(100, QChar('u'));
    // 78 ASCII bytes plus two é of two UTF-8 bytes each makes 82 bytes. A 79-byte cut would keep
    // only the first byte of the first é, so the whole character is dropped and 78 bytes remain.
    const QString sWide = QString(78, QChar('p')) + QString::fromUtf8("\xC3\xA9\xC3\xA9");
    Ed("edUserName")->setText(sLong);
    Ed("edPassword")->setText(sWide);
    m_iModalResult = 1;
    ASSERT_TRUE(D().RunDialog());
    EXPECT_EQ(std::strlen(D().m_szUserName), 79u);
    EXPECT_EQ(std::string(D().m_szPassword), std::string(78, 'p')) << "79 bytes would split the first é";
}

TEST_F(StreamWindow, PortTextIsConvertedStrictly)
{
    struct {
        const char* text;
        // Worked values: "65616" minus 65536 is 80, "99999" minus 65536 is 34463, and "-1" keeps
        // its low 16 bits as 65535. "$50" and "0x51" are read as hexadecimal, giving 80 and 81. A
        // leading space or plus sign is accepted, but a trailing space is not.
        int port;  // -1: conversion error
    } cases[] = {
        {"80", 80},       {"554", 554},  {"65616", 80} /* low 16 bits */, {" 81", 81}, {"+82", 82},
        {"$50", 80},      {"0x51", 81},  {"-1", 65535},                   {"8o", -1},  {"", -1},
        {"80 ", -1},      {"1e3", -1},   {"$", -1},                       {"0x", -1},  {"--1", -1},
        {"99999", 34463},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // 7 is a marker: after a failed conversion the port must still be 7.
        D().m_wPort = 7;
        // Lifts the port edit's 5-character limit, so setText keeps every case's text whole.
        Ed("edPort")->setMaxLength(32);
        Ed("edPort")->setText(c.text);
        m_iModalResult = 1;
        if (c.port < 0) {
            EXPECT_FALSE(D().RunDialog());
            EXPECT_EQ(D().ErrorText(), "'" + QString(c.text) + "' is not a valid integer value");
            EXPECT_EQ(D().m_wPort, 7);
        } else {
            ASSERT_TRUE(D().RunDialog());
            EXPECT_EQ(D().m_wPort, c.port);
        }
    }
    // 2147483648 is one past the largest 32-bit int and gets no value. -2147483648 is the smallest
    // one. $FFFFFFFF is read as 32 bits, giving -1.
    EXPECT_FALSE(StrToInt("2147483648").has_value());
    EXPECT_EQ(StrToInt("-2147483648"), INT32_MIN);
    EXPECT_EQ(StrToInt("$FFFFFFFF"), -1);
}

// ---------------------------------------------------------------------------------------
// The buttons and the status table
// ---------------------------------------------------------------------------------------

TEST_F(StreamWindow, SetUpMadeEveryHandleSilently)
{
    EXPECT_TRUE(S().Ready());
    // Building the window's handles must emit no trace at all.
    EXPECT_TRUE(g_Traces.empty());
    EXPECT_FALSE(S().Connected());
    EXPECT_EQ(S().OutputFormat(), 0u);
}

TEST_F(StreamWindow, OpenStreamEnablesConnectAndNamesTheAddress)
{
    EXPECT_FALSE(F().btnConnect->isEnabled());
    EXPECT_EQ(F().btnConnect->text(), "Connect");

    // Cancel leaves the button disabled and the address label unchanged.
    OpenStream("10.0.0.7", "80", "root", "x", 2);  // Cancel
    EXPECT_FALSE(F().btnConnect->isEnabled());
    EXPECT_EQ(F().lbFileName->text(), "(NONE)");

    // A port conversion error is reported once through ShowMessage and configures nothing.
    OpenStream("10.0.0.7", "8o", "root", "x");  // conversion error
    ASSERT_EQ(m_Messages.size(), 1);
    EXPECT_EQ(m_Messages[0], "'8o' is not a valid integer value");
    EXPECT_FALSE(F().btnConnect->isEnabled());
    EXPECT_EQ(F().lbFileName->text(), "(NONE)");

    OpenStream("10.0.0.7", "80", "root", "x");
    EXPECT_TRUE(F().btnConnect->isEnabled());
    EXPECT_EQ(F().lbFileName->text(), "http://10.0.0.7:80/video.mjpg");
    // 65617 minus 65536 is 81, so the shown address uses port 81.
    OpenStream("10.0.0.8", "65617", "root", "x");
    EXPECT_EQ(F().lbFileName->text(), "http://10.0.0.8:81/video.mjpg");
}

TEST_F(StreamWindow, StatusTableFromTheReceivingThread)
{
    struct {
        uint32_t status;
        const char* text;
        bool connected;
        const char* caption;
    } cases[] = {
        {0, "Connected", true, "Disconnect"},
        {2, "Connected", true, "Disconnect"},  // other statuses change nothing
        {4, "Stopped", false, "Connect"},
        {0x100, "Connected", true, "Disconnect"},  // only the low byte counts
        {1, "Authentication failed", false, "Connect"},
        {0x30B, "Stopped", false, "Disconnect"},  // a drop nobody asked for: tried again
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        // -7 shows that the thread really stored the callback's result.
        int32_t r = -7;
        // The callback runs on a separate thread, as a receiving thread would call it. The join
        // waits for it, and Pump then lets the queued notice reach the GUI thread before the
        // checks.
        std::thread t([&] { r = TStreamSource::StreamStatusCallback(&S(), c.status, 0, 0); });
        t.join();
        EXPECT_EQ(r, 0);
        // Cases run in order, so each status is applied on top of the one before. Status 2 keeps
        // "Connected" from status 0. 0x100 counts as 0 because only its low byte matters. 0x30B
        // shows "Stopped" but keeps the Disconnect caption, because the window retries a drop
        // nobody asked for.
        Pump(30);
        EXPECT_EQ(F().StatusText(), c.text);
        EXPECT_EQ(S().Connected(), c.connected);
        EXPECT_EQ(F().btnConnect->text(), c.caption);
        // The whole text is shown.
        auto* pPanel = W().findChild<QLabel*>("StatusPanel0");
        ASSERT_NE(pPanel, nullptr);
        QApplication::processEvents();
        // The panel must be at least as wide as its text's pixel advance, so no status is cut off.
        EXPECT_GE(pPanel->width(), pPanel->fontMetrics().horizontalAdvance(pPanel->text()));
    }
    // Ends the retry that the last case started, which brings the caption back to Connect.
    S().Disconnect();
    EXPECT_EQ(F().btnConnect->text(), "Connect");
}

TEST_F(StreamWindow, APictureOfAnotherKindChangesNothing)
{
    // Four RGB32 pixels back the 2x2 frame handed to the callback.
    uint32_t pixels[4] = {};
    TDecodedFrame f{};
    f.dwWidth = 2;
    f.dwHeight = 2;
    f.dwFormat = dofRGB32;
    f.pbyPixels = reinterpret_cast<uint8_t*>(pixels);
    // Neither code leads to a set-up: the size label stays "(NONE)" and the window has no picture.
    EXPECT_EQ(TStreamSource::DecodedFrameCallback(&S(), 2, &f), 0);
    EXPECT_EQ(TStreamSource::DecodedFrameCallback(&S(), 0x100, &f), 0);
    Pump(30);
    EXPECT_EQ(F().lbInImageSize->text(), "(NONE)");
    EXPECT_TRUE(W().Picture().isNull());
}

TEST_F(StreamWindow, ConnectWithoutAConfiguredCameraDoesNothing)
{
    // Connect before Open Stream (the button forced on): no options, so no callbacks and
    // nothing to show; the window closes without waiting for a status that cannot come.
    F().btnConnect->setEnabled(true);
    ClickConnect();
    Pump(200);
    EXPECT_EQ(F().StatusText(), "");
    EXPECT_FALSE(S().Connected());
    // Nothing may stay pending, or closing the window would wait for a status that never comes.
    EXPECT_FALSE(S().Pending());
}

// ---------------------------------------------------------------------------------------
// End to end against the test camera
// ---------------------------------------------------------------------------------------

struct PictureStats {
    double mean = 0, spread = 0;
    double nonBlack = 0;  // share of pixels brighter than near-black
};

// Brightness statistics over every second pixel in each direction, a quarter of the picture. Each
// pixel's value is the mean of its three channels. spread is the standard deviation, E[v²] minus
// the squared mean, clamped at zero so rounding cannot make the square root negative. nonBlack
// counts values above 24.
PictureStats Stats(const QImage& img)
{
    PictureStats s;
    double sum = 0, sum2 = 0;
    long n = 0, bright = 0;
    for (int y = 0; y < img.height(); y += 2)
        for (int x = 0; x < img.width(); x += 2) {
            const QRgb p = img.pixel(x, y);
            const double v = (qRed(p) + qGreen(p) + qBlue(p)) / 3.0;
            sum += v;
            sum2 += v * v;
            bright += v > 24;
            ++n;
        }
    s.mean = sum / n;
    s.spread = std::sqrt(std::max(0.0, sum2 / n - s.mean * s.mean));
    s.nonBlack = double(bright) / n;
    return s;
}

// Copies the engine's current output frame into a QImage of the output format's size. The stride
// is counted in pixels, so a row starts at y × stride × 4 bytes. Every successful lock is paired
// with an unlock. A non-positive size or a failed lock gives a null image.
QImage EngineOutput(const dvtest::TForm& f)
{
    const int w = int(f.m_Options.tOutFormat.dwWidth), h = int(f.m_Options.tOutFormat.dwHeight);
    QImage img(w, h, QImage::Format_RGB32);
    void* p = nullptr;
    if (w <= 0 || h <= 0 || Fisheye_LockOutBuffer(f.m_hFisheye, &p) != 0)
        return {};
    if (p && f.m_Options.tOutFormat.pfPixelFormat == pfRGB32)
        for (int y = 0; y < h; ++y)
            std::memcpy(img.scanLine(y), static_cast<const uint8_t*>(p) + size_t(y) * f.m_Options.tOutFormat.dwStride * 4,
                        size_t(w) * 4);
    Fisheye_UnlockOutBuffer(f.m_hFisheye);
    // A null buffer pointer also gives a null image, so callers can assert on isNull.
    return p ? img : QImage();
}

TEST_F(StreamWindow, ConnectsShowsTheLivePictureAndDisconnects)
{
    FakecamOptions o = StreamCamera::small(20);
    o.width = 320;
    o.height = 240;
    // The loopback camera needs the password "secret"; any other password is refused.
    StreamCamera cam(o);
    ASSERT_TRUE(cam.ok());
    OpenStream("127.0.0.1", QString::number(cam.port()), "root", "secret");
    ClickConnect();
    ASSERT_TRUE(WaitStatus("Connected"));
    EXPECT_TRUE(S().Connected());
    EXPECT_EQ(F().btnConnect->text(), "Disconnect");
    ASSERT_TRUE(PumpUntil([&] { return F().lbInImageSize->text() == "320x240"; }));
    EXPECT_EQ(S().OutputFormat(), uint32_t(dofRGB32));
    EXPECT_EQ(F().m_Options.tInFormat.pfPixelFormat, uint32_t(pfRGB32));
    EXPECT_EQ(F().m_pBitmap->size(), QSize(320, 240));
    // The status names the address in use, never a credential.
    EXPECT_EQ(F().lbFileName->text(), S().StreamUrl());
    EXPECT_TRUE(S().StreamUrl().startsWith("http://127.0.0.1:"));
    EXPECT_FALSE(S().StreamUrl().contains("secret"));

    // Later pictures of the same size run no new set-up: a set-up would rewrite the label.
    F().lbInImageSize->setText("sentinel");
    Pump(400);
    EXPECT_EQ(F().lbInImageSize->text(), "sentinel");
    EXPECT_TRUE(F().lbFramerate->text().contains("stream")) << F().lbFramerate->text().toStdString();

    // The dewarped live picture reaches the output panel: the engine's frame has scene
    // content, and the X server shows that frame in plPTZ.
    const QImage out = EngineOutput(F());
    ASSERT_FALSE(out.isNull());
    const PictureStats st = Stats(out);
    EXPECT_GT(st.nonBlack, 0.5) << "the room, not a black frame";
    EXPECT_GT(st.spread, 10.0) << "structure, not a flat colour";
    bool bShown = false;
    // Up to 40 tries of about 50 ms each. Each try asks the engine thread for a frame, paints the
    // panel, and reads the panel back from the X server.
    for (int attempt = 0; attempt < 40 && !bShown; ++attempt) {
        F().m_pThread->RequestFrame(nullptr);
        Pump(50);
        const QImage frame = EngineOutput(F());
        F().pbPTZPaint();
        QApplication::processEvents();
        // The read-back is compared with the engine frame, sampling every third pixel with a
        // 4-pixel border. The border keeps y + dy inside the picture for shifts of up to 3 rows.
        const QImage shown = ReadX11Window(F().plPTZ->winId(), frame.width(), frame.height());
        ASSERT_FALSE(shown.isNull());
        // The frame may sit a few rows off the panel's top edge: take the best shift.
        long best = 0, all = 0;
        for (int dy = -3; dy <= 3; ++dy) {
            long same = 0;
            all = 0;
            for (int y = 4; y < frame.height() - 4; y += 3)
                for (int x = 4; x < frame.width() - 4; x += 3) {
                    const QRgb a = frame.pixel(x, y), b = shown.pixel(x, y + dy);
                    // A sample matches when the summed difference of its three channels is below
                    // 24.
                    same += std::abs(qRed(a) - qRed(b)) + std::abs(qGreen(a) - qGreen(b)) +
                                std::abs(qBlue(a) - qBlue(b)) <
                            24;
                    ++all;
                }
            best = std::max(best, same);
        }
        // The best shift must match more than 90 percent of the samples. all is recounted for each
        // shift but comes out the same each time.
        bShown = best > all * 9 / 10;
    }
    EXPECT_TRUE(bShown) << "plPTZ shows the engine's dewarped frame";
    const QImage display = W().Picture();
    ASSERT_FALSE(display.isNull());
    EXPECT_GT(Stats(display).spread, 10.0);

    ClickConnect();  // Disconnect
    ASSERT_TRUE(WaitStatus("Stopped"));
    EXPECT_FALSE(S().Connected());
    EXPECT_EQ(F().btnConnect->text(), "Connect");

    // And again from "Stopped".
    ClickConnect();
    EXPECT_TRUE(WaitStatus("Connected"));
    ClickConnect();
    EXPECT_TRUE(WaitStatus("Stopped"));
}

TEST_F(StreamWindow, Yuy2PicturesAreConvertedForDisplay)
{
    FakecamOptions o = StreamCamera::small(20);
    o.width = 320;
    o.height = 240;
    StreamCamera cam(o);
    ASSERT_TRUE(cam.ok());
    OpenStream("127.0.0.1", QString::number(cam.port()), "root", "secret");

    // RGB32 first, as the reference picture.
    ClickConnect();
    ASSERT_TRUE(WaitStatus("Connected"));
    // Waits until the input format is RGB32 and a picture exists, then lets a few more arrive
    // before taking the reference picture.
    ASSERT_TRUE(PumpUntil([&] { return F().m_Options.tInFormat.pfPixelFormat == pfRGB32 && !W().Picture().isNull(); }));
    Pump(200);
    const QImage rgb = W().Picture();
    ClickConnect();
    ASSERT_TRUE(WaitStatus("Stopped"));

    // Index 1 of the colour format selects YUY2, as the pfYUY2 check below confirms.
    F().rgColorFormat->setItemIndex(1);
    ClickConnect();
    ASSERT_TRUE(WaitStatus("Connected"));
    ASSERT_TRUE(PumpUntil([&] { return F().m_Options.tInFormat.pfPixelFormat == pfYUY2 && !W().Picture().isNull(); }));
    Pump(200);
    EXPECT_EQ(S().OutputFormat(), uint32_t(dofYUY2));
    EXPECT_EQ(W().Picture().format(), QImage::Format_RGB32);
    const QImage yuy2 = W().Picture();
    ASSERT_EQ(yuy2.size(), rgb.size());
    // The same room through either road: all but the moving parts agree closely.
    long close = 0, all = 0;
    for (int y = 0; y < rgb.height(); y += 2)
        for (int x = 0; x < rgb.width(); x += 2) {
            const QRgb a = rgb.pixel(x, y), b = yuy2.pixel(x, y);
            // Each channel must differ by less than 14, and more than 85 percent of the samples
            // must agree. Moving parts of the scene change between the two connections.
            close += std::abs(qRed(a) - qRed(b)) < 14 && std::abs(qGreen(a) - qGreen(b)) < 14 &&
                     std::abs(qBlue(a) - qBlue(b)) < 14;
            ++all;
        }
    EXPECT_GT(close, all * 85 / 100);
    ClickConnect();
    EXPECT_TRUE(WaitStatus("Stopped"));
}

TEST_F(StreamWindow, RefusedLoginUnreachableCameraAndABrokenStream)
{
    FakecamOptions o = StreamCamera::small(30);
    // The camera breaks the stream after 15 frames, which produces the drop and the automatic
    // retry.
    o.dropAfter = 15;
    StreamCamera cam(o);
    ASSERT_TRUE(cam.ok());

    // A wrong password makes the camera refuse the login. The window reports it and does not
    // retry, so the caption stays Connect.
    OpenStream("127.0.0.1", QString::number(cam.port()), "root", "not-the-password");
    ClickConnect();
    EXPECT_TRUE(WaitStatus("Authentication failed"));
    EXPECT_EQ(F().btnConnect->text(), "Connect");
    EXPECT_FALSE(S().Connected());

    // The stream drops after 15 frames: connected first, then the reason, then a new
    // attempt by itself.
    OpenStream("127.0.0.1", QString::number(cam.port()), "root", "secret");
    ClickConnect();
    EXPECT_TRUE(WaitStatus("Connected"));
    // A dropped stream reports its reason after "Stopped: " and keeps the last picture's size,
    // 160x120.
    EXPECT_TRUE(PumpUntil([&] { return F().StatusText().startsWith("Stopped: "); }));
    EXPECT_EQ(F().lbInImageSize->text(), "160x120");
    EXPECT_EQ(F().btnConnect->text(), "Disconnect") << "a drop nobody asked for is tried again";
    EXPECT_TRUE(WaitStatus("Reconnecting… (1)"));
    EXPECT_TRUE(WaitStatus("Connected"));
    ClickConnect();  // the operator's Disconnect ends the trying
    EXPECT_TRUE(WaitStatus("Stopped"));
    EXPECT_EQ(F().btnConnect->text(), "Connect");

    // A path the camera does not serve.
    Ed("edPath")->setText("/nothing.mjpg");
    OpenStream("127.0.0.1", QString::number(cam.port()), "root", "secret");
    ClickConnect();
    EXPECT_TRUE(WaitStatus("Stopped: no stream at /nothing.mjpg (404)"));
    ClickConnect();  // Disconnect while waiting for the next attempt
    EXPECT_TRUE(WaitStatus("Stopped"));
    Ed("edPath")->setText("/video.mjpg");

    // Nobody listens on this port.
    const uint16_t port = cam.port();
    // Stopping the camera frees its port, so connecting to it is refused.
    cam.stop();
    OpenStream("127.0.0.1", QString::number(port), "root", "secret");
    ClickConnect();
    EXPECT_TRUE(WaitStatus("Stopped: connection refused"));
    ClickConnect();  // Disconnect while waiting for the next attempt
    EXPECT_TRUE(WaitStatus("Stopped"));
    EXPECT_EQ(F().btnConnect->text(), "Connect");
}

TEST_F(StreamWindow, PendingConnectShowsConnectingBlackAndAConnectClickStartsAfresh)
{
    // A camera that answers the request and then sends nothing keeps the attempt pending.
    FakecamOptions stalled = StreamCamera::small(20);
    // This camera answers the request and then sends nothing, so the attempt stays pending.
    stalled.stallStream = true;
    StreamCamera mute(stalled);
    ASSERT_TRUE(mute.ok());
    FakecamOptions o = StreamCamera::small(20);
    o.width = 320;
    o.height = 240;
    StreamCamera cam(o);
    ASSERT_TRUE(cam.ok());

    // A picture first, so that the view has something to hide.
    QTemporaryDir dir;
    // A light grey picture (channels at 200) is loaded first, so the black view checked below can
    // only come from the pending connect.
    QImage grey(200, 200, QImage::Format_RGB32);
    grey.fill(QColor(200, 200, 200));
    const QString sPicture = dir.filePath("grey.bmp");
    ASSERT_TRUE(grey.save(sPicture, "BMP"));
    ASSERT_TRUE(W().OpenPicture(sPicture));

    OpenStream("127.0.0.1", QString::number(mute.port()), "root", "secret");
    ClickConnect();
    EXPECT_EQ(F().StatusText(), "Connecting…");
    // While an attempt is pending, the caption stays Connect, so a click starts afresh instead of
    // disconnecting.
    EXPECT_EQ(F().btnConnect->text(), "Connect");
    // The view is black until the first picture.
    const QImage out = EngineOutput(F());
    ASSERT_FALSE(out.isNull());
    // A mean below 1.0 means the view is essentially black.
    EXPECT_LT(Stats(out).mean, 1.0);
    Pump(300);
    EXPECT_EQ(F().StatusText(), "Connecting…");

    // The operator corrects the address and clicks Connect: the pending attempt is
    // cancelled at once and the new one made.
    OpenStream("127.0.0.1", QString::number(cam.port()), "root", "secret");
    ClickConnect();
    ASSERT_TRUE(WaitStatus("Connected"));
    EXPECT_TRUE(S().StreamUrl().contains(QString::number(cam.port())));
    ASSERT_TRUE(PumpUntil([&] { return F().lbInImageSize->text() == "320x240"; }));
    Pump(300);
    // After 300 ms the new stream must still be connected: the stop of the cancelled attempt must
    // not reach it.
    EXPECT_TRUE(S().Connected()) << "the cancelled attempt's stop did not end the new one";
    ClickConnect();
    EXPECT_TRUE(WaitStatus("Stopped"));
}

TEST_F(StreamWindow, PicturesAlternatingInSizeArePaintedFromTheWindowsOwnCopy)
{
    // Each picture has another size than the one before: every one is a new source, and
    // the decoder reallocates its buffer for each while the GUI paints.
    // Slow enough that the window takes every picture (it keeps only the newest).
    FakecamOptions o = StreamCamera::small(8);
    o.width = 1280;
    o.height = 960;
    o.altWidth = 640;
    o.altHeight = 480;
    StreamCamera cam(o);
    ASSERT_TRUE(cam.ok());
    // The same run is repeated for each colour format. The index selects RGB32 (0) or YUY2 (1).
    for (const char* format : {"RGB32", "YUY2"}) {
        SCOPED_TRACE(format);
        F().rgColorFormat->setItemIndex(std::string(format) == "YUY2" ? 1 : 0);
        OpenStream("127.0.0.1", QString::number(cam.port()), "root", "secret");
        ClickConnect();
        ASSERT_TRUE(WaitStatus("Connected"));
        // The camera renders its pictures as it first sends them, so they come slowly:
        // wait (bounded) for a few changes of size, painting all the while.
        QSet<QString> sizes;
        QString sLast;
        int iChanges = 0;
        // At most 1000 turns of about 20 ms. The loop stops once four size changes are seen. The
        // first size counts as a change, because sLast starts empty.
        for (int i = 0; i < 1000 && iChanges < 4; ++i) {
            Pump(20);
            // repaint paints at once, not through a queued update, so painting overlaps the
            // arrival of new pictures.
            F().pbOrigin->repaint();  // paint now, while pictures keep arriving
            const QString sSize = F().lbInImageSize->text();
            // Skips the label's "(NONE)" state, before any picture has arrived.
            if (!sSize.contains('x')) continue;
            sizes << sSize;
            if (sSize != sLast) ++iChanges;
            sLast = sSize;
            const QImage& shown = W().Picture();
            if (!shown.isNull()) {
                // The circle is the one found in a picture of the size on show.
                const TFisheyeOptions& r = F().m_Options;
                // The circle found for the current picture must fit the picture on show. A circle
                // from the other size would be larger than a 640-wide picture.
                EXPECT_LE(int(r.dwRadius), shown.width());
                EXPECT_LE(r.iCenterX, shown.width());
            }
        }
        EXPECT_GE(iChanges, 4);
        EXPECT_TRUE(sizes.contains("1280x960"));
        EXPECT_TRUE(sizes.contains("640x480"));
        ClickConnect();
        ASSERT_TRUE(WaitStatus("Stopped"));
    }
}

TEST_F(StreamWindow, TheStreamsCircleIsTheOneFoundInTheSamePictureAsAFile)
{
    FakecamOptions o = StreamCamera::small(20);
    o.width = 480;
    o.height = 480;
    StreamCamera cam(o);
    ASSERT_TRUE(cam.ok());
    QTemporaryDir dir;
    for (const char* format : {"RGB32", "YUY2"}) {
        SCOPED_TRACE(format);
        F().rgColorFormat->setItemIndex(std::string(format) == "YUY2" ? 1 : 0);
        OpenStream("127.0.0.1", QString::number(cam.port()), "root", "secret");
        ClickConnect();
        ASSERT_TRUE(WaitStatus("Connected"));
        ASSERT_TRUE(PumpUntil([&] { return F().lbInImageSize->text() == "480x480"; }));
        // A copy, because the file opened below replaces the form's options.
        const TFisheyeOptions streamed = F().m_Options;
        const QImage picture = W().Picture();
        ClickConnect();
        ASSERT_TRUE(WaitStatus("Stopped"));

        // The same picture through Open File.
        const QString sPath = dir.filePath(QString("frame_%1.bmp").arg(format));
        ASSERT_TRUE(picture.save(sPath, "BMP"));
        // The file is opened with the RGB32 setting, whichever format the stream used, so both
        // roads are compared against the same file path.
        F().rgColorFormat->setItemIndex(0);
        ASSERT_TRUE(W().OpenPicture(sPath));
        const TFisheyeOptions& file = F().m_Options;
        // Centre and radius may differ by at most 2 pixels. A radius above 100 shows that a real
        // circle was found.
        EXPECT_NEAR(streamed.iCenterX, file.iCenterX, 2);
        EXPECT_NEAR(streamed.iCenterY, file.iCenterY, 2);
        EXPECT_NEAR(int(streamed.dwRadius), int(file.dwRadius), 2);
        EXPECT_GT(file.dwRadius, 100u);
    }
}

#ifdef DOMEVIEW_HAVE_RTSP_CAMERA
TEST_F(StreamWindow, AnRtspCameraGivenAsAWholeAddressIsShownDewarped)
{
    for (const char* codec : {"mjpeg", "h264"}) {
        SCOPED_TRACE(codec);
        FakecamOptions o = StreamCamera::small(20);
        o.width = 320;
        o.height = 320;
        o.rtspCodec = codec;
        fakecam::RtspCamera cam(o);
        std::string sError;
        ASSERT_TRUE(cam.start(&sError)) << sError;
        const QString sUrl = QString("rtsp://127.0.0.1:%1%2").arg(cam.port()).arg(fakecam::RtspCamera::path());
        // The whole rtsp address goes into the host field. The label then shows that address as
        // given, and the port text "80" does not appear in it.
        OpenStream(sUrl, "80", "root", "secret");
        EXPECT_EQ(F().lbFileName->text(), sUrl);
        ClickConnect();
        ASSERT_TRUE(WaitStatus("Connected"));
        EXPECT_EQ(S().StreamUrl(), sUrl) << "the address in use, without credentials";
        EXPECT_EQ(F().lbFileName->text(), sUrl);
        EXPECT_EQ(W().windowTitle(), sUrl + " - Fisheye correction");
        ASSERT_TRUE(PumpUntil([&] { return F().lbInImageSize->text() == "320x320"; }));

        // The panel shows the engine's frame of the received picture.
        bool bShown = false;
        for (int attempt = 0; attempt < 40 && !bShown; ++attempt) {
            Pump(50);
            const QImage frame = EngineOutput(F());
            ASSERT_FALSE(frame.isNull());
            F().pbPTZPaint();
            QApplication::processEvents();
            const QImage shown = ReadX11Window(F().plPTZ->winId(), frame.width(), frame.height());
            ASSERT_FALSE(shown.isNull());
            long same = 0, all = 0;
            // Compared without any row shift, sampling every third pixel. More than 95 percent
            // must match, and the frame must have structure (spread above 10).
            for (int y = 0; y < frame.height(); y += 3)
                for (int x = 0; x < frame.width(); x += 3) {
                    const QRgb a = frame.pixel(x, y), b = shown.pixel(x, y);
                    same += std::abs(qRed(a) - qRed(b)) + std::abs(qGreen(a) - qGreen(b)) +
                                std::abs(qBlue(a) - qBlue(b)) < 24;
                    ++all;
                }
            bShown = same > all * 95 / 100 && Stats(frame).spread > 10.0;
        }
        EXPECT_TRUE(bShown) << "plPTZ shows the engine's frame of the camera's picture";
        ClickConnect();
        EXPECT_TRUE(WaitStatus("Stopped"));
        cam.stop();
    }
}
#endif

TEST_F(StreamWindow, ClosingWhilePicturesArriveStopsCleanly)
{
    FakecamOptions o = StreamCamera::small(60);
    o.width = 320;
    o.height = 320;
    StreamCamera cam(o);
    ASSERT_TRUE(cam.ok());
    // Each round closes the window while the stream is running and then builds a new window, as
    // SetUp does but without waiting for exposure.
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        OpenStream("127.0.0.1", QString::number(cam.port()), "root", "secret");
        ClickConnect();
        // Round 0 closes while the first picture's set-up may be under way.
        if (round > 0) {
            ASSERT_TRUE(WaitStatus("Connected"));
            ASSERT_TRUE(PumpUntil([&] { return F().lbInImageSize->text() == "320x320"; }));
        }
        m_pForm->close();
        // Destroying the window must stop the stream and take the dialog with it, which
        // frmOpenStream becoming null confirms.
        m_pForm.reset();  // the stream shutdown runs first in the destruction
        EXPECT_EQ(frmOpenStream, nullptr);
        m_pForm = std::make_unique<TFisheyeFormMain>();
        m_pForm->ShowMessage = [this](const QString& s) { m_Messages << s; };
        m_pForm->show();
        CreateOpenStreamDialog(m_pForm.get());
        // The new dialog also needs the replaced modal run, so the next round's OpenStream and
        // TearDown work as in SetUp.
        frmOpenStream->ShowModal = [this] { return m_iModalResult; };
    }
}

}  // namespace
