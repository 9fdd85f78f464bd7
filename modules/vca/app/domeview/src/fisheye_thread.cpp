/*
 * fisheye_thread.cpp - the render worker of the main window.
 *
 * Principle of operation:
 *  1. RequestFrame raises a single "frame wanted" flag and sets the exec event; the worker
 *     wakes once however many requests came in, so requests coalesce.
 *  2. The worker renders from the engine's snapshot (Fisheye_OneFrame), times the call, and
 *     runs ShowFrame on the main thread through a blocking queued call, which emits
 *     frameRendered there; the owner presents the frame and shows the timing.
 *  3. At the end of every wake-up the worker sets the completion event.
 *  4. Destruction sets the stop flag and the exec event, then waits for the worker to
 *     acknowledge that very request (a flag the worker sets only when it leaves), serving
 *     the main thread's queued calls meanwhile so that a worker blocked in ShowFrame can
 *     finish; only after the thread is joined are the events freed.
 */
#include "fisheye_thread.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <chrono>

#include "perfcounter.h"

void TAutoEvent::Set() {
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_bSignalled = true;
    }
    m_Cond.notify_one();
}

void TAutoEvent::Reset() {
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_bSignalled = false;
}

void TAutoEvent::Wait() {
    std::unique_lock<std::mutex> lock(m_Mutex);
    m_Cond.wait(lock, [this] { return m_bSignalled; });
    m_bSignalled = false;
}

bool TAutoEvent::WaitFor(int iMilliseconds) {
    std::unique_lock<std::mutex> lock(m_Mutex);
    if (!m_Cond.wait_for(lock, std::chrono::milliseconds(iMilliseconds),
                         [this] { return m_bSignalled; }))
        return false;
    m_bSignalled = false;
    return true;
}

TFisheyeThread::TFisheyeThread() {
    m_llPerfFrequency = PerfFrequency();
    m_pExecEvent = new TAutoEvent;
    m_pCompEvent = new TAutoEvent;
    start();
}

TFisheyeThread::~TFisheyeThread() {
    m_bStop = true;
    m_pExecEvent->Set();
    // The worker may be blocked in ShowFrame, which needs this (main) thread: serve the
    // queued calls addressed to this object while waiting for the acknowledgement.
    const bool bOwnerThread = QThread::currentThread() == thread();
    while (!m_bStopAcknowledged) {
        if (bOwnerThread) QCoreApplication::sendPostedEvents(this, QEvent::MetaCall);
        m_pCompEvent->WaitFor(5);
    }
    wait();
    delete m_pExecEvent;
    delete m_pCompEvent;
    m_pExecEvent = m_pCompEvent = nullptr;
}

int TFisheyeThread::SetOptions(TFisheyeOptions* pOptions) {
    if (m_hFisheye) Fisheye_SetOptions(m_hFisheye, pOptions);
    return 0;
}

int TFisheyeThread::RequestFrame(TFisheyeOptions* pOptions) {
    if (pOptions) SetOptions(pOptions);
    m_pCompEvent->Reset();
    m_bFrameRequested = true;
    m_pExecEvent->Set();
    return 0;
}

void TFisheyeThread::run() {
    for (;;) {
        m_pExecEvent->Wait();
        if (m_bStop) {
            m_bStop = false;
            m_pCompEvent->Set();
            // Last touch of this object by the worker: after it the owner may free the
            // events (the flag, not the event, is the acknowledgement of this very stop).
            m_bStopAcknowledged = true;
            return;
        }
        if (m_bFrameRequested.exchange(false)) {
            const int64_t llStart = PerfCounter();
            if (m_hFisheye) Fisheye_OneFrame(m_hFisheye);
            m_llElapsed = PerfCounter() - llStart;
            QMetaObject::invokeMethod(this, "ShowFrame", Qt::BlockingQueuedConnection);
        }
        m_pCompEvent->Set();
    }
}

void TFisheyeThread::ShowFrame() {
    ++m_iFramesShown;
    emit frameRendered(m_llElapsed.load(), m_llPerfFrequency);
}
