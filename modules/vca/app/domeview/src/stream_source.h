/*
 * stream_source.h - TStreamSource: the camera stream of the main window.
 *
 * Owns the stream libraries' handles (Feedra: the connection; Decorra: the decoder
 * channel) and hands what they report to the GUI thread as signals:
 *  - statusChanged(text): the text of the status panel ("Connecting…", "Connected",
 *    "Authentication failed", "Stopped" or "Stopped: <reason>", "Reconnecting… (n)");
 *  - stateChanged(): Connected() or Pending() changed (the Connect button's caption);
 *  - pictureReady(): a decoded picture waits; TakePicture() hands it over.
 *
 * Each decoded picture is copied on the receiving thread into memory the GUI thread then
 * owns (a TStreamPicture): the decoder may reuse or free its own buffer as soon as its
 * callback returns. Only the newest picture waits; one that is not taken before the next
 * arrives is dropped, so a slow GUI never makes the stream hold more than one picture.
 *
 * A connection that ends without the operator's Disconnect is tried again by itself after
 * 1, 2, 4 … 30 seconds, until Disconnect.
 */
#ifndef DOMEVIEW_STREAM_SOURCE_H
#define DOMEVIEW_STREAM_SOURCE_H

#include <QByteArray>
#include <QElapsedTimer>
#include <QImage>
#include <QObject>
#include <QString>

#include <atomic>
#include <cstdint>
#include <mutex>

class QTimer;

// One decoded picture, owned by whoever holds it.
struct TStreamPicture {
    uint32_t dwWidth = 0;
    uint32_t dwHeight = 0;
    uint32_t pfPixelFormat = 0;  // pfRGB32 or pfYUY2: the layout of abyPixels
    QByteArray abyPixels;        // rows of exactly dwWidth pixels, top row first
    QImage display;              // the same picture as 32-bit RGB, for painting
};

class TStreamSource : public QObject {
    Q_OBJECT
public:
    explicit TStreamSource(QObject* pParent = nullptr);
    // Stops the connection and frees every handle; no callback runs afterwards.
    ~TStreamSource() override;

    // The set-up made a connection and a decoder channel.
    bool Ready() const { return m_hConn && m_hDecChannel; }
    // The camera to connect to: a plain host (with port and path) or a full http:// or
    // rtsp:// URL in sHost. False when the library refused the options.
    bool Configure(const QString& sHost, uint16_t wPort, const QString& sPath,
                   const QString& sUserName, const QString& sPassword);
    bool Configured() const { return m_bConfigured; }
    // Starts a connection with the decoder output dwOutputFormat (dofRGB32 or dofYUY2). An
    // attempt still pending is cancelled first and a fresh one made with the options last
    // given to Configure.
    void Connect(uint32_t dwOutputFormat);
    // The operator's stop: ends the connection (or a pending attempt, or the wait before
    // the next one) and stops trying again.
    void Disconnect();

    bool Connected() const { return m_State == State::Connected; }
    // A connection is being made or waited for (it has not reported yet).
    bool Pending() const { return m_State == State::Connecting || m_State == State::Waiting; }
    // A lost connection is being tried again (or waited for): Disconnect ends that.
    bool Retrying() const { return m_State == State::Waiting || (m_State == State::Connecting && m_iRetry > 0); }
    uint32_t OutputFormat() const { return m_dwOutputFormat; }
    // The address in use, without credentials ("" before any options).
    QString StreamUrl() const;
    // The address shown before connecting: the URL given, or http://host:port/path.
    QString Address() const { return m_sAddress; }
    // Pictures a second that arrived over the last second or so.
    int PictureRate() const { return m_iRate; }

    // The waiting picture, if any.
    bool TakePicture(TStreamPicture* pPicture);

    // The libraries' callbacks; pContext is the TStreamSource. Public so that tests can
    // report a status as the receiving thread does.
    static int32_t StreamStatusCallback(void* pContext, uint32_t dwStatus, uintptr_t dwReason,
                                        uintptr_t dwParam);
    static int32_t StreamDataCallback(void* pContext, void* pMediaFrame);
    static int32_t DecodedFrameCallback(void* pContext, uint32_t dwKind, void* pFrame);

signals:
    void statusChanged(const QString& sText);
    void stateChanged();
    void pictureReady();

private:
    enum class State { Idle, Connecting, Connected, Waiting };
    void Setup();
    void Shutdown();
    void OnStatus(uint8_t status, uintptr_t dwReason, uintptr_t dwParam);
    void StartAttempt();
    void Retry();
    void SetState(State s);
    QString ReasonText(uintptr_t dwReason, uintptr_t dwParam) const;

    void* m_hFeedra = nullptr;
    void* m_hConn = nullptr;
    void* m_hDecorra = nullptr;
    void* m_hDecChannel = nullptr;
    uint32_t m_dwOutputFormat = 0;
    bool m_bConfigured = false;
    State m_State = State::Idle;
    int m_iRetry = 0;
    // Stops of cancelled attempts still to be reported; they say nothing about the next.
    int m_iStopsToIgnore = 0;
    QTimer* m_pRetryTimer = nullptr;
    QString m_sAddress;
    // The texts the connection options point to; they live as long as the connection.
    QByteArray m_szHost, m_szUserName, m_szPassword;

    std::mutex m_PictureMutex;
    TStreamPicture m_Picture;  // the waiting picture, under m_PictureMutex
    bool m_bPictureWaiting = false;
    int m_iPictures = 0;
    int m_iRate = 0;
    QElapsedTimer m_RateClock;
};

#endif
