/*
 * fisheye_frmain_stream.cpp - the main window's live-stream side: set-up at creation,
 * shutdown at destruction, the Open Stream and Connect buttons and the three callbacks.
 *
 * Principle of operation:
 *  1. FormCreate ends with StreamSetup: a Feedra handle and its one connection, a Decorra
 *     handle and its one decoder channel. A failing step is traced and ends the set-up;
 *     the window then works with picture files only.
 *  2. Open Stream copies the dialog's fields into the connection options; Connect picks
 *     the decoder output (RGB32 or YUY2, from " Color Format "), re-describes the
 *     engine's input and starts the connection.
 *  3. Feedra calls StreamStatusCallback and StreamDataCallback on its receiving thread;
 *     each media frame goes straight to Decorra, which calls DecodedFrameCallback on the
 *     same thread within that call.
 *  4. Window controls belong to the GUI thread. A status is handed to it with a queued
 *     call. A picture of a new size or format needs the window's new-source set-up
 *     (labels, bitmap, ImageLoaded): that runs on the GUI thread while the receiving
 *     thread waits for it (blocking queued call). Every other picture is converted on the
 *     receiving thread straight into the engine's locked input buffer and the display
 *     image, allocating nothing; it raises a "new picture" flag that a GUI-thread timer,
 *     running while a connection lives, turns into a repaint of pbOrigin.
 *  5. StreamShutdown (first in FormDestroy) disconnects and lets the GUI thread serve the
 *     callbacks until the receiving thread has given its final status, so deleting the
 *     connection (which joins that thread) can never wait on a thread that waits on the
 *     GUI. Only then are the connection, the channel and the handles freed.
 */
#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QPushButton>
#include <QThread>
#include <QTimer>

#include <cstdlib>
#include <cstring>

#include "Decorra.h"
#include "Feedra.h"
#include "fisheye_frmain.h"
#include "fisheye_thread.h"
#include "formwidgets.h"
#include "openstreamdlg.h"
#include "vca_trace.h"
#include "vimage.h"

namespace {

// Decoder output codes (channel option 16) of the two " Color Format " choices.
constexpr uint32_t kOutRGB32 = dofRGB32;
constexpr uint32_t kOutYUY2 = dofYUY2;

// Set-up failures name the window's unit and the call as written.
void TraceFailure(int iLine, const char* pCall, int32_t iResult)
{
    vca_trace("%s(%d) : error : %s, return = 0x%x\r\n", "fisheye_frmain.cpp", iLine, pCall,
              static_cast<unsigned>(iResult));
}

// The libraries' callback forms, forwarding to the window's callbacks.
int32_t FEEDRA_CALL OnStreamStatus(void* pContext, uint32_t dwStatus, uintptr_t p1, uintptr_t p2)
{
    return TFisheyeFormMain::StreamStatusCallback(pContext, dwStatus, reinterpret_cast<void*>(p1),
                                                  reinterpret_cast<void*>(p2));
}

int32_t FEEDRA_CALL OnStreamData(void* pContext, void* pMediaFrame)
{
    return TFisheyeFormMain::StreamDataCallback(pContext, pMediaFrame);
}

int32_t DECORRA_CALL OnDecodedFrame(void* pContext, uint32_t dwKind, TDecodedFrame* pFrame)
{
    return TFisheyeFormMain::DecodedFrameCallback(pContext, dwKind, pFrame);
}

// The GUI-thread timer that repaints pbOrigin when a new stream picture has arrived.
constexpr const char* kRepaintTimer = "tmStreamRepaint";

QTimer* RepaintTimer(TFisheyeFormMain* self)
{
    return self->findChild<QTimer*>(kRepaintTimer, Qt::FindDirectChildrenOnly);
}

void RepaintIfNew(TFisheyeFormMain* self)
{
    if (self->m_bRepaintPending.exchange(false))
        self->RepaintOrigin();
}

// Runs fn on the window's (GUI) thread and waits for it.
template <typename Fn>
void RunOnGuiThread(TFisheyeFormMain* pForm, Fn fn)
{
    if (QThread::currentThread() == pForm->thread())
        fn();
    else
        QMetaObject::invokeMethod(pForm, fn, Qt::BlockingQueuedConnection);
}

// The new-source set-up of a stream picture of w x h pixels in format pf at pPixels.
// GUI thread only.
void StreamResetup(TFisheyeFormMain* self, uint32_t w, uint32_t h, uint32_t pf, void* pPixels)
{
    self->lbInImageSize->setText(QString::number(w) + "x" + QString::number(h));
    *self->m_pBitmap = QImage(static_cast<int>(w), static_cast<int>(h), QImage::Format_RGB32);

    VImage_Initial(w, h, w, pf, &self->m_SourceImage);
    self->m_SourceImage.pBuffer = pPixels;

    if (pf == pfRGB32) {
        // The display shows the decoder's pixels directly.
        self->m_DisplayImage = self->m_SourceImage;
    } else {
        VImage_Initial(w, h, w, pfRGB32, &self->m_DisplayImage);
        const size_t nBytes = static_cast<size_t>(w) * h * 32 / 8;
        void* pNew = std::realloc(self->m_pDisplayBuffer, nBytes);
        if (pNew) {
            self->m_pDisplayBuffer = static_cast<uint8_t*>(pNew);
            self->m_DisplayImage.pBuffer = pNew;
            VImage_Convert(&self->m_SourceImage, &self->m_DisplayImage);
        } else {
            // No display copy: the left panel stays empty, the dewarped view still works.
            self->m_DisplayImage.pBuffer = nullptr;
        }
    }
    self->ImageLoaded();
}

} // namespace

// ---------------------------------------------------------------------------------------
// Set-up and shutdown
// ---------------------------------------------------------------------------------------

void TFisheyeFormMain::StreamSetup()
{
    auto* pRepaint = new QTimer(this);
    pRepaint->setObjectName(kRepaintTimer);
    pRepaint->setInterval(15);
    connect(pRepaint, &QTimer::timeout, this, [this] { RepaintIfNew(this); });

    int32_t r = Feedra_Initial(&m_hFeedra, 1, 0, 0, mctALLCODEC, 0,
                               ((uint32_t)(uint8_t)(5) | ((uint32_t)(uint8_t)(0) << 8) |
                                ((uint32_t)(uint8_t)(0) << 16) | ((uint32_t)(uint8_t)(24) << 24)));
    if (r != 0) {
        m_hFeedra = nullptr;
        TraceFailure(__LINE__, "Feedra_Initial(&m_hFeedra, 1, 0, 0, mctALLCODEC, 0, ((DWORD)(BYTE)(5) | "
                               "((DWORD)(BYTE)(0) << 8) | ((DWORD)(BYTE)(0) << 16) | ((DWORD)(BYTE)(24) << 24 )))",
                     r);
        return;
    }
    r = Feedra_CreateConnection(m_hFeedra, &m_hConn);
    if (r != 0) {
        m_hConn = nullptr;
        TraceFailure(__LINE__, "Feedra_CreateConnection(m_hFeedra, &m_hConn)", r);
        return;
    }
    r = Decorra_InitialEx(&m_hDecorra, 0, 0, 0, 0, 0,
                          ((uint32_t)(uint8_t)(4) | ((uint32_t)(uint8_t)(4) << 8) | ((uint32_t)(uint8_t)(0) << 16) |
                           ((uint32_t)(uint8_t)(54) << 24)),
                          DECODER_CHANNEL_ONLY, 0 /* black */);
    if (r != 0) {
        m_hDecorra = nullptr;
        TraceFailure(__LINE__,
                     "Decorra_InitialEx(&m_hDecorra, 0, 0, 0, 0, 0, ((DWORD)(BYTE)(4) | ((DWORD)(BYTE)(4) << 8) | "
                     "((DWORD)(BYTE)(0) << 16) | ((DWORD)(BYTE)(54) << 24 )), DECODER_CHANNEL_ONLY, "
                     "((COLORREF)(((BYTE)(0)|((WORD)((BYTE)(0))<<8))|(((DWORD)(BYTE)(0))<<16))))",
                     r);
        return;
    }
    TDecorraCallbackOptions decho{};
    decho.pfnDecodedFrame = OnDecodedFrame;
    decho.pvContext = this;
    decho.dwOutputFormat = kOutRGB32;
    r = Decorra_CreateDecoderChannel(m_hDecorra, &m_hDecChannel, &decho);
    if (r != 0) {
        m_hDecChannel = nullptr;
        TraceFailure(__LINE__, "Decorra_CreateDecoderChannel(m_hDecorra, &m_hDecChannel, &decho)", r);
        return;
    }
}

void TFisheyeFormMain::StreamShutdown()
{
    if (m_hFeedra) {
        if (m_hConn) {
            Feedra_Disconnect(m_hConn);
            // Serve the callbacks (status, new-source set-up) until the receiving thread
            // has given its final status. Bounded, so a library fault cannot hang the exit.
            QElapsedTimer waited;
            waited.start();
            while ((m_bConnected || m_bStreamActive.load()) && waited.elapsed() < 15000) {
                QApplication::processEvents(QEventLoop::AllEvents, 20);
                QThread::msleep(2);
            }
            QApplication::processEvents();
            Feedra_DeleteConnection(m_hFeedra, &m_hConn);
        }
        Feedra_Release(&m_hFeedra);
    }
    if (m_hDecorra) {
        if (m_hDecChannel)
            Decorra_DeleteDecoderChannel(m_hDecorra, &m_hDecChannel);
        Decorra_Release(&m_hDecorra);
    }
    m_bConnected = false;
}

// ---------------------------------------------------------------------------------------
// Buttons
// ---------------------------------------------------------------------------------------

void TFisheyeFormMain::btnOpenURLClick()
{
    CreateOpenStreamDialog(this);
    TfrmOpenStream* dlg = frmOpenStream;
    try {
        if (!dlg->RunDialog())
            return;
    } catch (const EConvertError& e) {
        // The framework's handler shows the conversion error; the click ends here.
        ShowMessage(QString::fromStdString(e.what()));
        return;
    }

    TFeedraConnOptions o{};
    o.pfnStatus = OnStreamStatus;
    o.pfnData = OnStreamData;
    o.pvStatusContext = this;
    o.pvDataContext = this;
    o.wPort = dlg->m_wPort;
    o.dwMediaType = 2;
    o.pszProtocol = "auto";
    o.pszHost = dlg->m_szIPAddress;
    o.pszUserName = dlg->m_szUserName;
    o.pszPassword = dlg->m_szPassword;
    o.dwStreamFlags = 1944;
    if (Feedra_SetConnectionOptions(m_hConn, &o) == 0)
        m_bStreamConfigured = true;

    btnConnect->setEnabled(true);
    lbFileName->setText("http://" + QString::fromUtf8(dlg->m_szIPAddress) + ":" + QString::number(dlg->m_wPort));
}

void TFisheyeFormMain::btnConnectClick()
{
    if (!m_hConn)
        return;
    if (m_bConnected) {
        // The caption and the flag change when the status callback reports the stop.
        Feedra_Disconnect(m_hConn);
        return;
    }
    uint32_t pf = pfRGB32;
    m_dwOutputFormat = kOutRGB32;
    if (rgColorFormat->ItemIndex() == 1) {
        m_dwOutputFormat = kOutYUY2;
        pf = pfYUY2;
    }
    VImage_Initial(m_Options.tInFormat.dwWidth, m_Options.tInFormat.dwHeight, m_Options.tInFormat.dwWidth, pf,
                   &m_Options.tInFormat);
    m_Options.dwFlags = fofInFormat;
    if (m_pThread)
        m_pThread->SetOptions(&m_Options);
    Decorra_SetChannelOption(m_hDecChannel, DECORRA_OPT_OUTPUT_FORMAT, m_dwOutputFormat, 0);
    // Raised before the thread starts, so its final status can never come first. Without
    // options the connection has no callbacks and will report nothing.
    m_bStreamActive = m_bStreamConfigured;
    if (Feedra_Connect(m_hConn) != 0)
        m_bStreamActive = false;
    if (m_bStreamActive)
        if (QTimer* pRepaint = RepaintTimer(this))
            pRepaint->start();
}

// ---------------------------------------------------------------------------------------
// Callbacks (receiving thread)
// ---------------------------------------------------------------------------------------

int32_t TFisheyeFormMain::StreamStatusCallback(void* pContext, uint32_t dwStatus, void*, void*)
{
    auto* self = static_cast<TFisheyeFormMain*>(pContext);
    if (!self)
        return 0;
    const uint8_t status = static_cast<uint8_t>(dwStatus & 0xFF);
    if (status == fcsAuthFailed || status == fcsStopped || status == fcsBroken)
        self->m_bStreamActive = false;  // the connection's last callback
    QMetaObject::invokeMethod(
        self,
        [self, status] {
            switch (status) {
            case fcsConnected:
                self->SetStatusText("Connected");
                self->m_bConnected = true;
                self->btnConnect->setText("Disconnect");
                break;
            case fcsAuthFailed:
                self->SetStatusText("Authentication failed");
                self->m_bConnected = false;
                self->btnConnect->setText("Connect");
                break;
            case fcsStopped:
            case fcsBroken:
                self->SetStatusText("Stopped");
                self->m_bConnected = false;
                self->btnConnect->setText("Connect");
                break;
            default:
                break;
            }
            // After the final status no picture follows: show the last one and rest.
            if (!self->m_bStreamActive.load())
                if (QTimer* pRepaint = RepaintTimer(self)) {
                    pRepaint->stop();
                    RepaintIfNew(self);
                }
        },
        Qt::QueuedConnection);
    return 0;
}

int32_t TFisheyeFormMain::StreamDataCallback(void* pContext, void* pMediaFrame)
{
    auto* self = static_cast<TFisheyeFormMain*>(pContext);
    if (!self)
        return -1;
    return Decorra_InputToBeDecodedMediaFrame(self->m_hDecChannel, pMediaFrame);
}

int32_t TFisheyeFormMain::DecodedFrameCallback(void* pContext, uint32_t dwKind, void* pFrame)
{
    if ((dwKind & 0xFF) != dfkPicture)
        return 0;
    auto* self = static_cast<TFisheyeFormMain*>(pContext);
    const auto* f = static_cast<const TDecodedFrame*>(pFrame);
    if (!self || !f || !f->pbyPixels || f->dwWidth == 0 || f->dwHeight == 0)
        return 0;

    // The pixels are described by the format the decoder says it delivered, which is the
    // one asked for at connect; describing them otherwise would read past the picture.
    const uint32_t pf = f->dwFormat == kOutYUY2 ? pfYUY2 : pfRGB32;
    const TVImage& src = self->m_SourceImage;
    if (src.dwWidth != f->dwWidth || src.dwHeight != f->dwHeight || src.pfPixelFormat != pf ||
        src.pBuffer != f->pbyPixels) {
        RunOnGuiThread(self, [self, f, pf] { StreamResetup(self, f->dwWidth, f->dwHeight, pf, f->pbyPixels); });
    }

    // Into the engine's input buffer, under its lock.
    void* pIn = nullptr;
    if (!self->m_hFisheye || Fisheye_LockInBuffer(self->m_hFisheye, &pIn) != 0)
        return -1;
    if (pIn) {
        TVImage in = self->m_Options.tInFormat;
        in.pBuffer = pIn;
        VImage_Convert(&self->m_SourceImage, &in);
    }
    Fisheye_UnlockInBuffer(self->m_hFisheye);

    // Into the display image; in RGB32 mode both describe the decoder's pixels already.
    if (self->m_DisplayImage.pBuffer && self->m_DisplayImage.pBuffer != self->m_SourceImage.pBuffer)
        VImage_Convert(&self->m_SourceImage, &self->m_DisplayImage);

    self->m_bRepaintPending = true;  // the repaint timer shows it
    if (self->m_pThread)
        self->m_pThread->RequestFrame(nullptr);
    return 0;
}
