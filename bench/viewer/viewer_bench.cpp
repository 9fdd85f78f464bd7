/*
 * viewer_bench.cpp - how fast the viewer's patrol can run and whether the window stays
 * responsive while the render worker is busy.
 *
 *  - PatrolTick: one tick of the patrol (rotate and tilt checked): the window writes the
 *    record, sets the options, renders one 1280 x 720 frame from a 1920 x 1920 picture and
 *    presents it into the output panel. Side by side with its parts, RenderOnly (set
 *    options and one frame, no present) and PresentOnly (present the last frame again).
 *  - GuiLatency: the time from posting an event to the GUI thread until it runs, idle and
 *    while another thread keeps the render worker busy (each of its frames is also
 *    presented on the GUI thread).
 * The ratios at the end relate the tick to its parts and the busy latency to the idle one.
 * Without an X display the program runs itself on a private Xvfb.
 */
#include <QApplication>
#include <QCheckBox>
#include <QImage>
#include <QPainter>
#include <QRadialGradient>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "fisheye.h"
#include "fisheye_controller.h"
#include "fisheye_frmain.h"
#include "fisheye_thread.h"
#include "formwidgets.h"

namespace {

TFisheyeFormMain* g_pForm = nullptr;

// A 1920 x 1920 fisheye-like picture: a textured disc on black.
QString MakePicture(const QTemporaryDir& dir) {
    QImage img(1920, 1920, QImage::Format_RGB32);
    img.fill(Qt::black);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    QRadialGradient g(960, 960, 900);
    g.setColorAt(0, QColor(230, 220, 200));
    g.setColorAt(1, QColor(40, 90, 160));
    p.setBrush(g);
    p.setPen(Qt::NoPen);
    p.drawEllipse(QPoint(960, 960), 900, 900);
    p.setPen(QPen(QColor(20, 20, 20), 6));
    for (int a = 0; a < 360; a += 15)
        p.drawLine(QPointF(960, 960), QPointF(960 + 900 * std::cos(a * M_PI / 180),
                                              960 + 900 * std::sin(a * M_PI / 180)));
    for (int r = 100; r < 900; r += 100) p.drawEllipse(QPoint(960, 960), r, r);
    p.end();
    const QString sPath = dir.filePath("bench_1920.bmp");
    img.save(sPath, "BMP");
    return sPath;
}

void PumpUntilSize(QWidget* w, QSize size) {
    for (int i = 0; i < 5000 && w->size() != size; ++i) {
        QApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::msleep(1);
    }
}

void BM_PatrolTick(benchmark::State& state) {
    TFisheyeFormMain& f = *g_pForm;
    auto* pAutoRotate = f.findChild<QCheckBox*>("cbAutoRotate");
    auto* pAutoTilt = f.findChild<QCheckBox*>("cbAutoTilt");
    auto* pTimer = f.findChild<QTimer*>("tmAuto");
    pAutoRotate->setChecked(true);
    pAutoTilt->setChecked(true);
    pTimer->stop();  // ticks are given here, back to back
    for (auto _ : state) {
        QMetaObject::invokeMethod(pTimer, "timeout");
        QApplication::processEvents();
    }
    pAutoRotate->setChecked(false);
    pAutoTilt->setChecked(false);
    state.SetItemsProcessed(state.iterations());
    state.counters["renders_per_s"] =
        benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_RenderOnly(benchmark::State& state) {
    TFisheyeFormMain& f = *g_pForm;
    TFisheyeOptions o = f.Controller()->Options();
    FISHEYE_HANDLE h = f.Controller()->Handle();
    for (auto _ : state) {
        o.dwFlags = fofRotate;
        o.iRotate = (o.iRotate + 1) % 360;
        Fisheye_SetOptions(h, &o);
        Fisheye_OneFrame(h);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_PresentOnly(benchmark::State& state) {
    TFisheyeFormMain& f = *g_pForm;
    for (auto _ : state) f.Controller()->Present();
    state.SetItemsProcessed(state.iterations());
}

// Time from posting a call to the GUI thread until it runs there.
void MeasureLatency(benchmark::State& state) {
    for (auto _ : state) {
        std::atomic<bool> bDone{false};
        const auto t0 = std::chrono::steady_clock::now();
        QMetaObject::invokeMethod(
            g_pForm, [&] { bDone = true; }, Qt::QueuedConnection);
        while (!bDone) QApplication::processEvents(QEventLoop::AllEvents);
        const auto t1 = std::chrono::steady_clock::now();
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
        // Let the other thread run between samples, as a user's events arrive.
        QThread::usleep(500);
    }
}

void BM_GuiLatencyIdle(benchmark::State& state) { MeasureLatency(state); }

void BM_GuiLatencyWorkerBusy(benchmark::State& state) {
    TFisheyeFormMain& f = *g_pForm;
    std::atomic<bool> bStop{false};
    TFisheyeThread* pWorker = f.Controller()->Worker();
    const int iFramesBefore = pWorker->m_iFramesShown;
    std::thread feeder([&] {
        while (!bStop) {
            pWorker->RequestFrame(nullptr);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    MeasureLatency(state);
    bStop = true;
    feeder.join();
    state.counters["worker_frames"] = double(pWorker->m_iFramesShown - iFramesBefore);
}

BENCHMARK(BM_PatrolTick)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();
BENCHMARK(BM_RenderOnly)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();
BENCHMARK(BM_PresentOnly)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_GuiLatencyIdle)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(300);
BENCHMARK(BM_GuiLatencyWorkerBusy)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(300);

// Keeps the real time per iteration of every run for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs)
            if (r.run_type == Run::RT_Iteration && r.iterations > 0)
                times[r.benchmark_name().substr(0, r.benchmark_name().find('/'))] =
                    r.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char** argv) {
    if (!std::getenv("DISPLAY") || !*std::getenv("DISPLAY")) {
        // No screen: run again under a private X server.
        std::vector<char*> args;
        std::string sWith = std::string(VCA_SOURCE_DIR) + "/scripts/with-display";
        args.push_back(sWith.data());
        for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
        args.push_back(nullptr);
        execv(sWith.c_str(), args.data());
        std::perror("viewer_bench: with-display");
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    qputenv("QT_QPA_PLATFORM", "xcb");
    int iArgs = 1;
    QApplication app(iArgs, argv);
    QTemporaryDir dir;
    const QString sPicture = MakePicture(dir);

    TFisheyeFormMain form;
    g_pForm = &form;
    form.ShowMessage = [](const QString& s) {
        std::fprintf(stderr, "viewer_bench: %s\n", qPrintable(s));
    };
    form.show();
    // A 1280 x 720 output panel.
    QWidget* pView = form.findChild<QWidget*>("plPTZ");
    pView->setFixedWidth(1280);
    form.resize(105 + 376 + 5 + 5 + 1280, 720 + 145);
    PumpUntilSize(pView, QSize(1280, 720));
    form.OpenPicture(sPicture);
    form.findChild<QCheckBox*>("cbFreeMove")->setChecked(true);
    QApplication::processEvents();
    const TFisheyeOptions& o = form.Controller()->Options();
    std::printf("picture %dx%d, output %ux%u (panel %dx%d)\n", form.Picture().width(),
                form.Picture().height(), o.tOutFormat.dwWidth, o.tOutFormat.dwHeight,
                pView->width(), pView->height());

    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    auto t = [&](const char* n) { return reporter.times.count(n) ? reporter.times[n] : 0.0; };
    if (t("BM_PatrolTick") > 0 && t("BM_RenderOnly") > 0 && t("BM_PresentOnly") > 0) {
        std::printf("patrol tick / render only : %.2f\n", t("BM_PatrolTick") / t("BM_RenderOnly"));
        std::printf("present only / patrol tick: %.2f\n", t("BM_PresentOnly") / t("BM_PatrolTick"));
        std::printf("patrol renders per second : %.1f (timer asks for 100)\n",
                    1e3 / t("BM_PatrolTick"));
    }
    if (t("BM_GuiLatencyIdle") > 0 && t("BM_GuiLatencyWorkerBusy") > 0)
        std::printf("GUI latency busy / idle   : %.2f\n",
                    t("BM_GuiLatencyWorkerBusy") / t("BM_GuiLatencyIdle"));
    g_pForm = nullptr;
    return 0;
}
