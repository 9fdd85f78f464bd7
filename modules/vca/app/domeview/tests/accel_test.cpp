// The viewer with "Acceleration" ticked, as an operator uses it: open a picture, tick the
// box, steer the view, tick "Enable" in the stereo group, and read the output panel's
// pixels back from the X server. Needs an X display and EGL (llvmpipe is enough).
#include <QCheckBox>

#include <cmath>
#include <cstdlib>

#include "cspinedit.h"
#include "formwidgets.h"
#include "gui_test_support.h"
#include "x11_readback.h"

namespace {

using dvtest::PumpUntil;
using dvtest::SamplePath;

class AcceleratedWindow : public dvtest::WindowFixture {
protected:
    QImage Panel()
    {
        QApplication::processEvents();
        return ReadX11Window(F().plPTZ->winId(), F().plPTZ->width(), F().plPTZ->height());
    }
    // The engine's output frame (32-bit RGB) as an image.
    QImage EngineOutput()
    {
        void* p = nullptr;
        if (Fisheye_LockOutBuffer(F().m_hFisheye, &p) != 0)
            return {};
        const TVImage& t = F().m_Options.tOutFormat;
        QImage img = QImage(static_cast<const uchar*>(p), int(t.dwWidth), int(t.dwHeight),
                            qsizetype(t.dwStride) * 4, QImage::Format_RGB32)
                         .copy();
        Fisheye_UnlockOutBuffer(F().m_hFisheye);
        return img;
    }
    // Mean absolute channel difference over the common area, skipping a border. With a
    // reach of 1 each pixel of a is matched against the closest of b's 3 x 3 neighbours:
    // the two paths' sampling may move a sharp edge of the picture by a pixel.
    static double MeanDiff(const QImage& a, const QImage& b, int reach = 0, int border = 4)
    {
        const int w = std::min(a.width(), b.width()), h = std::min(a.height(), b.height());
        double sum = 0;
        size_t n = 0;
        for (int y = border; y < h - border; ++y)
            for (int x = border; x < w - border; ++x) {
                const QRgb p = a.pixel(x, y);
                int best = 1 << 30;
                for (int dy = -reach; dy <= reach; ++dy)
                    for (int dx = -reach; dx <= reach; ++dx) {
                        const QRgb q = b.pixel(x + dx, y + dy);
                        best = std::min(best, std::abs(qRed(p) - qRed(q)) + std::abs(qGreen(p) - qGreen(q)) +
                                                  std::abs(qBlue(p) - qBlue(q)));
                    }
                sum += best;
                n += 3;
            }
        return n ? sum / double(n) : 1e9;
    }
    // The horizontal shift (pixels) of one channel of `pic` against `ref` (moved right).
    static int Shift(const QImage& pic, const QImage& ref, int channel)
    {
        auto value = [channel](QRgb v) { return channel == 0 ? qRed(v) : channel == 1 ? qGreen(v) : qBlue(v); };
        int best = 0;
        double bestErr = 1e300;
        const int w = pic.width(), h = pic.height();
        for (int s = -10; s <= 10; ++s) {
            double err = 0;
            for (int y = h / 4; y < h * 3 / 4; y += 2)
                for (int x = w / 4; x < w * 3 / 4; ++x)
                    err += std::abs(value(pic.pixel(x, y)) - value(ref.pixel(x - s, y)));
            if (err < bestErr)
                bestErr = err, best = s;
        }
        return best;
    }
};

TEST_F(AcceleratedWindow, AccelerationSteeringAndStereoReachThePanel)
{
    Open(SamplePath("fisheye_room.jpg"));
    ASSERT_TRUE(m_Messages.isEmpty()) << m_Messages.join("; ").toStdString();
    F().m_Options.iTilt = 30;  // look a little down into the room: more structure
    F().m_Options.dwFlags = fofTilt;
    F().RenderView();
    // The software path's frame (what it presents may sit a few rows off: its own
    // presentation is not under test here).
    const QImage software = EngineOutput();
    ASSERT_FALSE(software.isNull());

    // Tick "Acceleration": the engine switches, the panel shows the same view.
    QTest::mouseClick(F().cbD3D, Qt::LeftButton);
    ASSERT_TRUE(PumpUntil([&] { return F().cbD3D->isChecked(); }));
    ASSERT_EQ(F().m_Options.bAcceleration, 1u) << "the engine refused acceleration (no EGL?)";
    F().RenderView();
    const QImage accelerated = Panel();
    // Measured here: about 3 levels (sharp checkerboard edges sampled by two methods).
    EXPECT_LT(MeanDiff(software, accelerated, 1), 4.5);
    EXPECT_LT(MeanDiff(accelerated, EngineOutput()), 1.0) << "the panel shows the engine's frame";

    // Steer: dragging down over the panel lowers the tilt; the picture follows.
    dvtest::Press(F().plPTZ, {100, 250});
    dvtest::MoveHeld(F().plPTZ, {100, 251}, Qt::LeftButton);  // the first move may only arm the drag
    dvtest::MoveHeld(F().plPTZ, {100, 270}, Qt::LeftButton);
    dvtest::Release(F().plPTZ, {100, 270});
    ASSERT_TRUE(PumpUntil([&] { return F().m_Options.iTilt <= 11; })) << F().m_Options.iTilt;
    F().RenderView();
    const QImage steered = Panel();
    EXPECT_GT(MeanDiff(steered, accelerated, 1), 10.0);
    EXPECT_LT(MeanDiff(steered, EngineOutput()), 1.0);

    // Tick "Enable" in the stereo group: red moves right, cyan left.
    QTest::mouseClick(F().cbEnableStereo, Qt::LeftButton);
    ASSERT_TRUE(PumpUntil([&] { return F().cbEnableStereo->isChecked(); }));
    F().RenderView();
    const QImage stereo = Panel();
    EXPECT_GT(Shift(stereo, steered, 0), 0);
    EXPECT_LT(Shift(stereo, steered, 2), 0);

    // Off again: the plain picture comes back at once.
    QTest::mouseClick(F().cbEnableStereo, Qt::LeftButton);
    ASSERT_TRUE(PumpUntil([&] { return !F().cbEnableStereo->isChecked(); }));
    F().RenderView();
    EXPECT_LT(MeanDiff(Panel(), steered), 1.0);

    // Untick "Acceleration": the software path draws the same view.
    QTest::mouseClick(F().cbD3D, Qt::LeftButton);
    ASSERT_TRUE(PumpUntil([&] { return !F().cbD3D->isChecked(); }));
    EXPECT_EQ(F().m_Options.bAcceleration, 0u);
    F().RenderView();
    EXPECT_LT(MeanDiff(EngineOutput(), steered, 1), 4.5);
}

TEST_F(AcceleratedWindow, WithoutEglTheBoxDoesNotStickAndSoftwareGoesOn)
{
    Open(SamplePath("fisheye_room.jpg"));
    const QImage before = Panel();
    setenv("VCA_D3D9_DISABLE", "1", 1);
    QTest::mouseClick(F().cbD3D, Qt::LeftButton);
    QApplication::processEvents();
    unsetenv("VCA_D3D9_DISABLE");
    EXPECT_EQ(F().m_Options.bAcceleration, 0u);
    F().RenderView();
    EXPECT_LT(MeanDiff(Panel(), before), 1.0);
}

}  // namespace
