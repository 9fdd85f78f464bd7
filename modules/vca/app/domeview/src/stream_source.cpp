/*
 * stream_source.cpp - the camera stream of the main window (see stream_source.h).
 *
 * Principle of operation:
 *  1. The constructor makes a Feedra handle and its one connection, a Decorra handle and
 *     its one decoder channel. A failing step is traced and ends the set-up; the window
 *     then works with picture files only.
 *  2. Feedra calls the status and data callbacks on its receiving thread; each media frame
 *     goes straight to Decorra, which calls the decoded-picture callback on the same thread
 *     within that call. That callback copies the picture into a TStreamPicture, keeps it
 *     as the one waiting picture and, when none was waiting, emits pictureReady (queued to
 *     the GUI thread). Nothing on the receiving thread waits for the GUI thread.
 *  3. A status is handed to the GUI thread with a queued call and turned there into the
 *     state, the text and, after a drop the operator did not ask for, a timed new attempt.
 *  4. The destructor disconnects and deletes the connection (which joins the receiving
 *     thread) before the decoder channel, so no callback runs on a freed object.
 */
#include "stream_source.h"

#include <QMetaObject>
#include <QTimer>

#include <algorithm>
#include <cstring>
#include <new>

#include "Decorra.h"
#include "Feedra.h"
#include "vca_trace.h"
#include "vimage.h"

namespace {

// Set-up failures name the window's unit and the call as written.
void TraceFailure(int iLine, const char* pCall, int32_t iResult) {
    vca_trace("%s(%d) : error : %s, return = 0x%x\r\n", "fisheye_frmain.cpp", iLine, pCall,
              static_cast<unsigned>(iResult));
}

int32_t FEEDRA_CALL OnStreamStatus(void* pContext, uint32_t dwStatus, uintptr_t p1, uintptr_t p2) {
    return TStreamSource::StreamStatusCallback(pContext, dwStatus, p1, p2);
}

int32_t FEEDRA_CALL OnStreamData(void* pContext, void* pMediaFrame) {
    return TStreamSource::StreamDataCallback(pContext, pMediaFrame);
}

int32_t DECORRA_CALL OnDecodedFrame(void* pContext, uint32_t dwKind, TDecodedFrame* pFrame) {
    return TStreamSource::DecodedFrameCallback(pContext, dwKind, pFrame);
}

// Seconds to wait before the n-th new attempt (n from 1): 1, 2, 4 … at most 30.
int RetryDelaySeconds(int n) { return n >= 6 ? 30 : std::min(30, 1 << (n - 1)); }

// Copies a decoded picture into memory of its own; false when it is malformed or the
// memory cannot be had.
bool CopyPicture(const TDecodedFrame& f, TStreamPicture* p) {
    const bool bYuy2 = f.dwFormat == dofYUY2;
    const uint64_t llRow = static_cast<uint64_t>(f.dwWidth) * (bYuy2 ? 2 : 4);
    if (f.dwWidth == 0 || f.dwHeight == 0 || !f.pbyPixels || f.dwWidth > 16384 ||
        f.dwHeight > 16384 || (bYuy2 && f.dwWidth % 2 != 0) || (f.dwPitch && f.dwPitch < llRow))
        return false;
    const uint64_t llPitch = f.dwPitch ? f.dwPitch : llRow;
    p->dwWidth = f.dwWidth;
    p->dwHeight = f.dwHeight;
    p->pfPixelFormat = bYuy2 ? pfYUY2 : pfRGB32;
    p->abyPixels.resize(static_cast<qsizetype>(llRow * f.dwHeight));
    p->display = QImage(static_cast<int>(f.dwWidth), static_cast<int>(f.dwHeight),
                        QImage::Format_RGB32);
    if (p->display.isNull() || p->abyPixels.size() != static_cast<qsizetype>(llRow * f.dwHeight))
        return false;
    auto* pDst = reinterpret_cast<uint8_t*>(p->abyPixels.data());
    for (uint32_t y = 0; y < f.dwHeight; ++y)
        std::memcpy(pDst + y * llRow, f.pbyPixels + y * llPitch, llRow);

    TVImage src{}, dst{};
    VImage_Initial(f.dwWidth, f.dwHeight, f.dwWidth, p->pfPixelFormat, &src);
    src.pBuffer = pDst;
    VImage_Initial(f.dwWidth, f.dwHeight,
                   static_cast<uint32_t>(p->display.bytesPerLine() / 4), pfRGB32, &dst);
    dst.pBuffer = p->display.bits();
    VImage_Convert(&src, &dst);
    // The fourth byte of RGB32 is undefined; the painted picture wants it opaque.
    for (int y = 0; y < p->display.height(); ++y) {
        auto* pRow = reinterpret_cast<uint32_t*>(p->display.scanLine(y));
        for (int x = 0; x < p->display.width(); ++x) pRow[x] |= 0xFF000000u;
    }
    return true;
}

}  // namespace

TStreamSource::TStreamSource(QObject* pParent) : QObject(pParent) {
    m_pRetryTimer = new QTimer(this);
    m_pRetryTimer->setSingleShot(true);
    connect(m_pRetryTimer, &QTimer::timeout, this, &TStreamSource::Retry);
    m_RateClock.start();
    Setup();
}

TStreamSource::~TStreamSource() { Shutdown(); }

void TStreamSource::Setup() {
    int32_t r = Feedra_Initial(&m_hFeedra, 1, 0, 0, mctALLCODEC, 0,
                               ((uint32_t)(uint8_t)(5) | ((uint32_t)(uint8_t)(0) << 8) |
                                ((uint32_t)(uint8_t)(0) << 16) | ((uint32_t)(uint8_t)(24) << 24)));
    if (r != 0) {
        m_hFeedra = nullptr;
        TraceFailure(__LINE__,
                     "Feedra_Initial(&m_hFeedra, 1, 0, 0, mctALLCODEC, 0, ((DWORD)(BYTE)(5) | "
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
                          ((uint32_t)(uint8_t)(4) | ((uint32_t)(uint8_t)(4) << 8) |
                           ((uint32_t)(uint8_t)(0) << 16) | ((uint32_t)(uint8_t)(54) << 24)),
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
    decho.dwOutputFormat = dofRGB32;
    r = Decorra_CreateDecoderChannel(m_hDecorra, &m_hDecChannel, &decho);
    if (r != 0) {
        m_hDecChannel = nullptr;
        TraceFailure(__LINE__, "Decorra_CreateDecoderChannel(m_hDecorra, &m_hDecChannel, &decho)", r);
    }
}

void TStreamSource::Shutdown() {
    m_pRetryTimer->stop();
    if (m_hFeedra) {
        // Deleting the connection stops and joins its receiving thread; the callbacks never
        // wait for this thread, so this cannot wait on itself.
        if (m_hConn) Feedra_DeleteConnection(m_hFeedra, &m_hConn);
        Feedra_Release(&m_hFeedra);
    }
    if (m_hDecorra) {
        if (m_hDecChannel) Decorra_DeleteDecoderChannel(m_hDecorra, &m_hDecChannel);
        Decorra_Release(&m_hDecorra);
    }
    m_State = State::Idle;
}

bool TStreamSource::Configure(const QString& sHost, uint16_t wPort, const QString& sPath,
                              const QString& sUserName, const QString& sPassword) {
    if (!m_hConn) return false;
    const QString sTrimmed = sHost.trimmed();
    const bool bUrl = sTrimmed.startsWith("http://", Qt::CaseInsensitive) ||
                      sTrimmed.startsWith("rtsp://", Qt::CaseInsensitive);
    if (bUrl) {
        m_sAddress = sTrimmed;
    } else {
        QString sP = sPath.trimmed();
        if (!sP.isEmpty() && !sP.startsWith('/')) sP.prepend('/');
        // A plain host: port 554 speaks RTSP, any other HTTP.
        const QString sHostPart = sTrimmed.contains(':') ? "[" + sTrimmed + "]" : sTrimmed;
        m_sAddress = QString(wPort == 554 ? "rtsp://" : "http://") + sHostPart + ":" +
                     QString::number(wPort) + sP;
    }
    m_szHost = m_sAddress.toUtf8();
    m_szUserName = sUserName.toUtf8();
    m_szPassword = sPassword.toUtf8();

    TFeedraConnOptions o{};
    o.pfnStatus = OnStreamStatus;
    o.pfnData = OnStreamData;
    o.pvStatusContext = this;
    o.pvDataContext = this;
    o.wPort = wPort;
    o.dwMediaType = 2;
    o.pszProtocol = "auto";
    o.pszHost = m_szHost.constData();
    o.pszUserName = m_szUserName.constData();
    o.pszPassword = m_szPassword.constData();
    o.dwStreamFlags = 1944;
    m_bConfigured = Feedra_SetConnectionOptions(m_hConn, &o) == 0;
    return m_bConfigured;
}

void TStreamSource::Connect(uint32_t dwOutputFormat) {
    if (!m_hConn) return;
    m_dwOutputFormat = dwOutputFormat;
    Decorra_SetChannelOption(m_hDecChannel, DECORRA_OPT_OUTPUT_FORMAT, m_dwOutputFormat, 0);
    if (!m_bConfigured) return;  // without options the connection has no callbacks
    m_pRetryTimer->stop();
    m_iRetry = 0;
    if (m_State == State::Connecting || m_State == State::Connected) {
        // Cancel the attempt at once; its stop report belongs to it, not to the next one.
        Feedra_Disconnect(m_hConn);
        ++m_iStopsToIgnore;
    }
    StartAttempt();
}

void TStreamSource::StartAttempt() {
    SetState(State::Connecting);
    emit statusChanged(m_iRetry > 0 ? QString("Reconnecting… (%1)").arg(m_iRetry)
                                    : QString("Connecting…"));
    if (Feedra_Connect(m_hConn) != 0) {
        SetState(State::Idle);
        emit statusChanged("Stopped");
    }
}

void TStreamSource::Disconnect() {
    if (!m_hConn) return;
    m_iRetry = 0;
    if (m_State == State::Waiting) {
        m_pRetryTimer->stop();
        SetState(State::Idle);
        emit statusChanged("Stopped");
        return;
    }
    // The state and the text change when the receiving thread reports the stop.
    Feedra_Disconnect(m_hConn);
}

void TStreamSource::Retry() {
    if (m_State != State::Waiting || !m_hConn) return;
    if (!m_bConfigured) {
        SetState(State::Idle);
        return;
    }
    ++m_iRetry;
    StartAttempt();
}

void TStreamSource::SetState(State s) {
    if (m_State == s) return;
    m_State = s;
    emit stateChanged();
}

QString TStreamSource::StreamUrl() const {
    if (!m_hConn) return {};
    char szUrl[1024] = {};
    if (Feedra_GetStreamUrl(m_hConn, szUrl, sizeof szUrl) != 0) return {};
    return QString::fromUtf8(szUrl);
}

QString TStreamSource::ReasonText(uintptr_t dwReason, uintptr_t dwParam) const {
    switch (dwReason) {
    case fsrRefused:
        return "Stopped: connection refused";
    case fsrNotFound: {
        QString sPath = "/";
        const QString sUrl = StreamUrl();
        const int iScheme = sUrl.indexOf("://");
        const int iSlash = iScheme < 0 ? -1 : sUrl.indexOf('/', iScheme + 3);
        if (iSlash >= 0) sPath = sUrl.mid(iSlash);
        return QString("Stopped: no stream at %1 (404)").arg(sPath);
    }
    case fsrTimeout:
        return QString("Stopped: no picture for %1 s").arg(dwParam ? dwParam / 1000 : 10);
    case fsrClosed:
        return "Stopped: camera closed the stream";
    case fsrProtocol:
        return "Stopped: the stream could not be read";
    default:
        return "Stopped";
    }
}

void TStreamSource::OnStatus(uint8_t status, uintptr_t dwReason, uintptr_t dwParam) {
    switch (status) {
    case fcsConnected:
        m_iRetry = 0;
        SetState(State::Connected);
        emit statusChanged("Connected");
        break;
    case fcsAuthFailed:
        SetState(State::Idle);
        emit statusChanged("Authentication failed");
        break;
    case fcsStopped:
    case fcsBroken:
        if (m_iStopsToIgnore > 0 && status == fcsStopped) {
            --m_iStopsToIgnore;
            break;
        }
        if (status == fcsStopped && dwReason == fsrNone) {
            // The operator's own Disconnect.
            SetState(State::Idle);
            emit statusChanged("Stopped");
            break;
        }
        // A drop nobody asked for: say why, then try again after a growing pause.
        emit statusChanged(ReasonText(dwReason, dwParam));
        SetState(State::Waiting);
        m_pRetryTimer->start(RetryDelaySeconds(m_iRetry + 1) * 1000);
        break;
    default:
        break;
    }
}

bool TStreamSource::TakePicture(TStreamPicture* pPicture) {
    {
        std::lock_guard<std::mutex> lock(m_PictureMutex);
        if (!m_bPictureWaiting) return false;
        *pPicture = std::move(m_Picture);
        m_Picture = {};
        m_bPictureWaiting = false;
    }
    ++m_iPictures;
    const qint64 llMs = m_RateClock.elapsed();
    if (llMs >= 1000) {
        m_iRate = static_cast<int>(m_iPictures * 1000 / llMs);
        m_iPictures = 0;
        m_RateClock.restart();
    }
    return true;
}

// ---------------------------------------------------------------------------------------
// Callbacks (receiving thread)
// ---------------------------------------------------------------------------------------

int32_t TStreamSource::StreamStatusCallback(void* pContext, uint32_t dwStatus, uintptr_t dwReason,
                                            uintptr_t dwParam) {
    auto* self = static_cast<TStreamSource*>(pContext);
    if (!self) return 0;
    const uint8_t status = static_cast<uint8_t>(dwStatus & 0xFF);
    QMetaObject::invokeMethod(
        self, [self, status, dwReason, dwParam] { self->OnStatus(status, dwReason, dwParam); },
        Qt::QueuedConnection);
    return 0;
}

int32_t TStreamSource::StreamDataCallback(void* pContext, void* pMediaFrame) {
    auto* self = static_cast<TStreamSource*>(pContext);
    if (!self) return -1;
    return Decorra_InputToBeDecodedMediaFrame(self->m_hDecChannel, pMediaFrame);
}

int32_t TStreamSource::DecodedFrameCallback(void* pContext, uint32_t dwKind, void* pFrame) {
    if ((dwKind & 0xFF) != dfkPicture) return 0;
    auto* self = static_cast<TStreamSource*>(pContext);
    const auto* f = static_cast<const TDecodedFrame*>(pFrame);
    if (!self || !f) return 0;
    TStreamPicture picture;
    try {
        if (!CopyPicture(*f, &picture)) return 0;
    } catch (const std::bad_alloc&) {
        return -1;  // no memory for this picture: it is dropped
    }
    bool bWasWaiting;
    {
        std::lock_guard<std::mutex> lock(self->m_PictureMutex);
        self->m_Picture = std::move(picture);
        bWasWaiting = self->m_bPictureWaiting;
        self->m_bPictureWaiting = true;
    }
    // Queued to the GUI thread (the source lives there); one notice per waiting picture.
    if (!bWasWaiting) emit self->pictureReady();
    return 0;
}
