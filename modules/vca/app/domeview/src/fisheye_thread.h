/*
 * fisheye_thread.h - TFisheyeThread, the main window's render worker.
 *
 * The worker sleeps on an auto-reset event. Each wake-up renders at most one frame with
 * Fisheye_OneFrame (requests made before it wakes coalesce into that one frame), then has
 * the main thread show the frame through a blocking queued call, which emits frameRendered
 * there (the controller presents the frame and shows the timing). The worker knows only
 * the engine handle. SetOptions hands an option record to the engine at once in the
 * caller's thread.
 *
 * The two events belong to this object alone (they are not shared with any other process
 * or any other worker), so a second running copy of the program cannot take this worker's
 * wake-ups or stop request.
 */
#ifndef DOMEVIEW_FISHEYE_THREAD_H
#define DOMEVIEW_FISHEYE_THREAD_H

#include <QThread>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "fisheye.h"

// An auto-reset event private to the process: Set wakes one waiter (or the next one to
// wait), and a successful wait resets it.
class TAutoEvent {
public:
    void Set();
    void Reset();
    void Wait();
    // Returns true when the event was signalled within the time, and resets it.
    bool WaitFor(int iMilliseconds);

private:
    std::mutex m_Mutex;
    std::condition_variable m_Cond;
    bool m_bSignalled = false;
};

class TFisheyeThread : public QThread {
    Q_OBJECT
public:
    // Starts the thread at once; it waits for the first request.
    TFisheyeThread();
    // Stops the worker and joins it. Safe to run on the main thread while the worker waits
    // for ShowFrame: the destruction serves those calls while it waits.
    ~TFisheyeThread() override;

    int SetOptions(TFisheyeOptions* pOptions);
    int RequestFrame(TFisheyeOptions* pOptions);

    // Set by the owner right after construction; the worker never changes it.
    FISHEYE_HANDLE m_hFisheye = nullptr;

    // Frames shown so far (ShowFrame runs); lets callers see the coalescing at work.
    std::atomic<int> m_iFramesShown{0};
    // Written by the worker, read by ShowFrame on the main thread.
    std::atomic<int64_t> m_llElapsed{0};
    int64_t m_llPerfFrequency = 0;

signals:
    // On the owner's thread, once a frame was rendered: its engine time in counter ticks.
    void frameRendered(qint64 llTicks, qint64 llFrequency);

protected:
    void run() override;  // the thread body (Execute)

private:
    // Runs on the main thread; invoked by name, so the hand-over is entirely Qt's own
    // (thread checkers see no unsynchronised functor memory).
    Q_INVOKABLE void ShowFrame();

    TAutoEvent* m_pExecEvent = nullptr;
    TAutoEvent* m_pCompEvent = nullptr;
    std::atomic<bool> m_bStop{false};
    std::atomic<bool> m_bFrameRequested{false};
    // Set by the worker when it has taken the stop request, just before it leaves.
    std::atomic<bool> m_bStopAcknowledged{false};
};

#endif
