/*
 * render_worker_test.cpp - the render worker: requests coalesce, a request with a record
 * applies it before returning, two workers never take each other's wake-ups, destruction
 * ends an idle worker without rendering and returns while the worker waits for the main
 * thread, and the timing labels survive a zero interval.
 */
#include <QApplication>
#include <QLabel>
#include <QThread>

#include <gtest/gtest.h>

#include <memory>

#include "fisheye.h"
#include "fisheye_frmain.h"
#include "fisheye_thread.h"
#include "gui_test_support.h"

namespace {

// Serves the worker's calls to the main thread until pred holds (bounded, so that a
// broken worker fails the test instead of hanging it).
template <class Pred>
bool PumpUntil(Pred pred) {
    for (int i = 0; i < 10000 && !pred(); ++i) {
        QApplication::sendPostedEvents();
        QApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::msleep(1);
    }
    return pred();
}

TEST(RenderWorker, QuickRequestsCoalesceIntoOneOrTwoFrames) {
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        auto pThread = std::make_unique<TFisheyeThread>();
        // No pumping between the calls: the worker can show at most one frame meanwhile,
        // and the requests made during it merge into at most one more.
        for (int i = 0; i < 3; ++i) pThread->RequestFrame(nullptr);
        ASSERT_TRUE(PumpUntil([&] { return pThread->m_iFramesShown >= 1; }));
        for (int i = 0; i < 30; ++i) {
            QApplication::processEvents(QEventLoop::AllEvents, 1);
            QThread::msleep(1);
        }
        const int iFrames = pThread->m_iFramesShown;
        EXPECT_GE(iFrames, 1);
        EXPECT_LE(iFrames, 2);
        pThread.reset();
    }
}

TEST(RenderWorker, RequestWithARecordAppliesItBeforeReturning) {
    FISHEYE_HANDLE h = nullptr;
    TFisheyeInitOptions init{FISHEYE_INTERFACE_VERSION};
    ASSERT_EQ(Fisheye_Initial(&h, &init), 0);
    auto pThread = std::make_unique<TFisheyeThread>();
    pThread->m_hFisheye = h;

    TFisheyeOptions o{};
    o.dwFlags = fofTilt;
    o.iTilt = 40;
    pThread->RequestFrame(&o);
    o.iTilt = 95;  // refused: the engine writes back the tilt it kept, at once
    pThread->RequestFrame(&o);
    EXPECT_EQ(o.iTilt, 40);

    ASSERT_TRUE(PumpUntil([&] { return pThread->m_iFramesShown >= 1; }));
    pThread.reset();
    Fisheye_Release(&h);
}

TEST(RenderWorker, TwoWorkersNeverShareWakeUps) {
    auto a = std::make_unique<TFisheyeThread>();
    auto b = std::make_unique<TFisheyeThread>();
    for (int i = 0; i < 10; ++i) {
        const int iBefore = a->m_iFramesShown;
        a->RequestFrame(nullptr);
        ASSERT_TRUE(PumpUntil([&] { return a->m_iFramesShown > iBefore; }));
    }
    EXPECT_EQ(b->m_iFramesShown, 0);
    // Destroying one leaves the other working.
    a.reset();
    b->RequestFrame(nullptr);
    EXPECT_TRUE(PumpUntil([&] { return b->m_iFramesShown == 1; }));
    b.reset();
}

TEST(RenderWorker, DestroyingAnIdleWorkerRendersNothing) {
    auto pThread = std::make_unique<TFisheyeThread>();
    bool bShown = false;
    QObject::connect(pThread.get(), &TFisheyeThread::frameRendered, [&] { bShown = true; });
    for (int i = 0; i < 20; ++i) {
        QApplication::processEvents(QEventLoop::AllEvents, 1);
        QThread::msleep(1);
    }
    pThread.reset();
    EXPECT_FALSE(bShown);
}

TEST(RenderWorker, DestructionReturnsWhileTheWorkerWaitsForTheMainThread) {
    for (int round = 0; round < 20; ++round) {
        auto pThread = std::make_unique<TFisheyeThread>();
        pThread->RequestFrame(nullptr);
        // No pumping: the worker blocks in its call to the main thread (or has not woken
        // yet); the destruction must serve that call and still end.
        pThread.reset();
    }
    SUCCEED();
}

TEST(Timing, LabelsShowMillisecondsAndTheRateTheTimeAllows) {
    TFisheyeFormMain form;
    struct Case {
        int64_t ticks, frequency;
        const char* tick;
        const char* rate;
    } const cases[] = {
        {16'000'000, 1'000'000'000, "16 ms", "62 fps"},
        {999'999, 1'000'000'000, "0 ms", "1000 fps"},
        {3, 1'000'000'000, "0 ms", "333333333 fps"},
        {0, 1'000'000'000, "0 ms", "1000000000 fps"},  // too short to measure: no division by 0
        {2'500'000'000, 1'000'000'000, "2500 ms", "0 fps"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ticks);
        emit form.Controller()->frameShown(c.ticks, c.frequency);
        EXPECT_EQ(dvtest::TForm(form).lbTick->text(), c.tick);
        EXPECT_EQ(dvtest::TForm(form).lbFramerate->text(), c.rate);
    }
}

TEST(RenderWorker, ShowsTheTimingOfItsFramesInTheWindow) {
    TFisheyeFormMain form;
    TFisheyeThread* pWorker = form.Controller()->Worker();
    const int iBefore = pWorker->m_iFramesShown;
    pWorker->RequestFrame(nullptr);
    ASSERT_TRUE(PumpUntil([&] { return pWorker->m_iFramesShown > iBefore; }));
    EXPECT_TRUE(dvtest::TForm(form).lbTick->text().endsWith(" ms"));
    EXPECT_TRUE(dvtest::TForm(form).lbFramerate->text().endsWith(" fps"));
}

}  // namespace
