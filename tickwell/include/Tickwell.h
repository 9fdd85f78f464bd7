/*
 * Tickwell: synchronises a network camera's clock with this PC.
 *
 * A host creates the library's object with Tickwell_CreateOSrvDisCtrl, makes the PC an
 * NTP server (EnableLocalNtpServer), points the camera at it and waits until the camera's
 * log confirms the synchronisation (SyncCameraTime), puts the PC back as it was
 * (RestoreLocalNtpServer), and releases the object with Tickwell_DeleteOSrvDisCtrl.
 * The library holds one object per process; every create returns it and counts one more
 * holder, every delete counts one fewer, and the last delete destroys it.
 *
 * Every operation returns a signed 32-bit result: 0 on success, -1 when a service
 * operation or an HTTP request failed, one of the TICKWELL_E_ codes below, or a negative
 * code of the HTTP library passed through unchanged.
 */
#ifndef TICKWELL_H
#define TICKWELL_H

#include <stdint.h>

#if defined(_WIN32) && !defined(_WIN64)
#define TICKWELL_CALL __stdcall
#else
#define TICKWELL_CALL
#endif
#if defined(_WIN32)
#ifdef TICKWELL_BUILDING
#define TICKWELL_API __declspec(dllexport)
#else
#define TICKWELL_API __declspec(dllimport)
#endif
#else
#define TICKWELL_API __attribute__((visibility("default")))
#endif
/* The object's type information and virtual table are visible to hosts (dynamic_cast,
   sanitizers' type checks); on Windows hosts only ever call through the virtual table. */
#if defined(_WIN32)
#define TICKWELL_CLASS
#else
#define TICKWELL_CLASS __attribute__((visibility("default")))
#endif

#define TICKWELL_VERSION 0x00000001u

#define TICKWELL_S_OK 0
#define TICKWELL_E_FAIL (-1)
#define TICKWELL_E_CREATE ((int32_t)0x80000002)        /* the object could not be created */
#define TICKWELL_E_POINTER ((int32_t)0x80000003)       /* null argument */
#define TICKWELL_E_VERSION ((int32_t)0x80000005)       /* version not supported */
#define TICKWELL_E_REQUEST_TIMEOUT ((int32_t)0x800A0000) /* a camera request ran over its limit */
#define TICKWELL_E_SYNC_TIMEOUT ((int32_t)0x800A0001)  /* no confirmation within the sync time */

#ifdef __cplusplus

class TICKWELL_CLASS ITickwell {
public:
    virtual ~ITickwell() {}
    // Makes the PC's time service an NTP server and restarts it. The original settings are
    // saved in the registry first (kept from an earlier Enable that was never restored).
    // Returns 0, or -1 when a value could not be written (the service is then left alone).
    virtual int32_t TICKWELL_CALL EnableLocalNtpServer() = 0;
    // Writes back the time-service settings and state found when the object was created
    // (or saved by a process that enabled and never restored) and clears the saved set.
    // Returns 0, or -1 when a value could not be written back (the saved set is kept).
    virtual int32_t TICKWELL_CALL RestoreLocalNtpServer() = 0;
    // Tells the camera at host:port to take its time from pszNtpServer and waits until its
    // log shows a synchronisation later than the call's start. iReserved is not used.
    virtual int32_t TICKWELL_CALL SyncCameraTime(const char* pszNtpServer, const char* pszHost,
                                                 int32_t iPort, const char* pszUser,
                                                 const char* pszPassword, int32_t iReserved) = 0;
    // Limit of SyncCameraTime's first camera request (default 15000 ms). Returns 0.
    virtual int32_t TICKWELL_CALL SetRequestTimeout(uint32_t dwMilliseconds) = 0;
    // How long SyncCameraTime watches the camera's log (default 20000 ms). Returns 0.
    virtual int32_t TICKWELL_CALL SetSyncTimeout(uint32_t dwMilliseconds) = 0;
};

class TICKWELL_CLASS CTickwell : public ITickwell {
public:
    CTickwell();

    int32_t TICKWELL_CALL EnableLocalNtpServer() override;
    int32_t TICKWELL_CALL RestoreLocalNtpServer() override;
    int32_t TICKWELL_CALL SyncCameraTime(const char* pszNtpServer, const char* pszHost,
                                         int32_t iPort, const char* pszUser,
                                         const char* pszPassword, int32_t iReserved) override;
    int32_t TICKWELL_CALL SetRequestTimeout(uint32_t dwMilliseconds) override;
    int32_t TICKWELL_CALL SetSyncTimeout(uint32_t dwMilliseconds) override;

    // Stops and starts the time service so that new settings take effect.
    void RestartTimeService();
    // Drives the named service to stopped (bStop 1) or running (0) within dwLimit ms.
    // Returns 0, or -1 when the service cannot be opened or a request fails.
    int32_t SetTimeServiceState(const char* pszServiceName, uint32_t dwLimit, int32_t bStop);

private:
    char m_szSavedType[32];
    uint32_t m_dwSavedAnnounceFlags;
    int32_t m_bSavedNtpServerEnabled;
    uint32_t m_dwSavedServiceState;
    uint32_t m_dwRequestTimeout;
    uint32_t m_dwSyncTimeout;
};

extern "C" {
#endif

/* pp: where the object's address goes; dwVersion: TICKWELL_VERSION (the top byte is free). */
TICKWELL_API int32_t TICKWELL_CALL Tickwell_CreateOSrvDisCtrl(
#ifdef __cplusplus
    CTickwell** pp,
#else
    void** pp,
#endif
    uint32_t dwVersion);
/* Counts one holder fewer (the last destroys the object) and sets *pp to null. */
TICKWELL_API int32_t TICKWELL_CALL Tickwell_DeleteOSrvDisCtrl(
#ifdef __cplusplus
    CTickwell** pp
#else
    void** pp
#endif
);

#ifdef __cplusplus
}
#endif

#endif /* TICKWELL_H */
