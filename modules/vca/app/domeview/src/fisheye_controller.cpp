/*
 * fisheye_controller.cpp - the engine handle, its option record and the render worker of
 * the main window (see fisheye_controller.h).
 *
 * Principle of operation:
 *  1. The constructor opens one engine handle and starts the worker with it; the
 *     destructor joins the worker before the handle is released, so no frame is rendered
 *     on a released handle.
 *  2. Options are handed to the engine in the caller's thread; the engine corrects the
 *     record in place.
 *  3. A picture goes into the engine's input buffer between the lock and unlock exports;
 *     the engine converts nothing itself, so the picture is converted here (VImage_Convert)
 *     into the input description.
 *  4. Rendering on the GUI thread and rendering by the worker end in the same place,
 *     PresentFrame, which draws into the native window and reports the time.
 */
#include "fisheye_controller.h"

#include <algorithm>

#include "fisheye_thread.h"
#include "perfcounter.h"
#include "vimage.h"

TFisheyeController::TFisheyeController(QObject* pParent) : QObject(pParent) {
    m_llPerfFrequency = PerfFrequency();
    TFisheyeInitOptions init{};
    init.dwVersion = FISHEYE_INTERFACE_VERSION;
    Fisheye_Initial(&m_hFisheye, &init);

    m_pThread = new TFisheyeThread;
    m_pThread->m_hFisheye = m_hFisheye;
    connect(m_pThread, &TFisheyeThread::frameRendered, this, &TFisheyeController::PresentFrame);
}

TFisheyeController::~TFisheyeController() {
    delete m_pThread;
    m_pThread = nullptr;
    if (m_hFisheye) Fisheye_Release(&m_hFisheye);
}

void TFisheyeController::SetOptions() {
    if (m_hFisheye) Fisheye_SetOptions(m_hFisheye, &m_Options);
}

void TFisheyeController::RenderView() {
    if (!m_hFisheye) return;
    Fisheye_SetOptions(m_hFisheye, &m_Options);
    const int64_t llStart = PerfCounter();
    Fisheye_OneFrame(m_hFisheye);
    PresentFrame(PerfCounter() - llStart, m_llPerfFrequency);
}

void TFisheyeController::RequestFrame(bool bWithOptions) {
    if (bWithOptions) SetOptions();
    m_pThread->RequestFrame(nullptr);
}

void TFisheyeController::Present() {
    if (!m_hFisheye || !m_hWindow) return;
    // The whole panel, named: a frame rounded down to multiples of 4 is stretched over the
    // few rows and columns beyond it instead of leaving them stale. The software path draws
    // two rows above the rectangle it is given, so for it the rectangle starts two rows
    // down; the accelerated path draws into the rectangle itself.
    const int iTop = m_Options.bAcceleration ? 0 : 2;
    const TFisheyeRect rc{0, iTop, m_iWidth, m_iHeight + iTop};
    Fisheye_Present(m_hFisheye, m_hWindow, m_iWidth > 0 && m_iHeight > 0 ? &rc : nullptr);
}

void TFisheyeController::PresentFrame(qint64 llTicks, qint64 llFrequency) {
    Present();
    emit frameShown(llTicks, llFrequency);
}

bool TFisheyeController::LoadPicture(const TVImage& src, uint32_t pfIn) {
    VImage_Initial(src.dwWidth, src.dwHeight, src.dwStride, pfIn, &m_Options.tInFormat);
    m_Options.dwFlags = fofInFormat;
    SetOptions();
    void* pBuffer = nullptr;
    if (!m_hFisheye || Fisheye_LockInBuffer(m_hFisheye, &pBuffer) != 0) return false;
    if (pBuffer) {
        m_Options.tInFormat.pBuffer = pBuffer;
        VImage_Convert(&src, &m_Options.tInFormat);
    }
    Fisheye_UnlockInBuffer(m_hFisheye);
    return true;
}

bool TFisheyeController::WritePicture(const TVImage& src) {
    void* pIn = nullptr;
    if (!m_hFisheye || Fisheye_LockInBuffer(m_hFisheye, &pIn) != 0) return false;
    if (pIn) {
        TVImage in = m_Options.tInFormat;
        in.pBuffer = pIn;
        VImage_Convert(&src, &in);
    }
    Fisheye_UnlockInBuffer(m_hFisheye);
    m_pThread->RequestFrame(nullptr);
    return true;
}

void TFisheyeController::SetupOutput(int iWidth, int iHeight) {
    const uint32_t w4 = static_cast<uint32_t>(std::max(0, iWidth)) & ~3u;
    const uint32_t h4 = static_cast<uint32_t>(std::max(0, iHeight)) & ~3u;
    VImage_Initial(w4, h4, w4, pfRGB32, &m_Options.tOutFormat);
    m_Options.dwFlags = fofOutFormat;
    SetOptions();
}

void TFisheyeController::SetInputFormat(uint32_t pf) {
    const TVImage& in = m_Options.tInFormat;
    VImage_Initial(in.dwWidth, in.dwHeight, in.dwWidth, pf, &m_Options.tInFormat);
    m_Options.dwFlags = fofInFormat;
    SetOptions();
}
