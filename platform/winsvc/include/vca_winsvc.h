/*
 * winsvc: the service-control calls our libraries make, on systemd.
 *
 * Service names map to systemd units; "w32time" (the time service) maps to the unit named
 * by VCA_TIME_SERVICE_UNIT (default "chrony.service"); other names do not exist. States
 * use the service manager's numbering (SERVICE_STOPPED 1 ... SERVICE_PAUSED 7).
 *
 * Backends, chosen by VCA_SERVICE_BACKEND:
 *  - "systemd" (default): systemd's D-Bus API (sd-bus) on the system bus: LoadUnit,
 *    the unit's ActiveState, StartUnit and StopUnit with mode "replace".
 *  - "scripted": for tests. The file named by VCA_SERVICE_SCRIPT holds key=value lines
 *    that describe the service and record what was asked of it:
 *        state=1..7            current state (sticks between calls and processes)
 *        stop=ok|fail|stick|pending:N   what a stop request does (ok: stopped at once;
 *                              stick: stop pending for ever; pending:N: stop pending for
 *                              N status queries, then stopped; fail: the request fails)
 *        start=ok|fail|stick|pending:N  the same for a start (start pending, running)
 *        manager=fail, open=fail, query=fail   make those calls fail
 *        stops=, starts=, queries=       counters the backend keeps up to date
 *
 * The time service as an NTP server: the three time-service values in the registry
 * (NtpServer "Enabled", Config "AnnounceFlags") take effect through a chrony drop-in at
 * VCA_CHRONY_DROPIN (default /etc/chrony/conf.d/vca-ntp-server.conf). Before the time
 * service is started with the NTP server enabled the drop-in is written ("allow", and
 * "local stratum 10" when the flags announce a reliable source, as 5 does); when it is
 * started or stopped with the server disabled, the drop-in is removed. Only a drop-in
 * this layer wrote (its first line says so) is ever replaced or removed: a start that finds
 * anything else there (someone's file, a link) is refused. The drop-in is written through
 * a unique temporary file and a rename, so no planted link is ever followed.
 */
#ifndef VCA_WINSVC_H
#define VCA_WINSVC_H

#include "vca_wintypes.h"

#ifdef __cplusplus
extern "C" {
#endif

#ifndef _WIN32
typedef struct VcaScHandle* SC_HANDLE;

#define SC_MANAGER_CONNECT 0x0001u
#define SC_MANAGER_ALL_ACCESS 0xF003Fu
#define SERVICE_QUERY_STATUS 0x0004u
#define SERVICE_START 0x0010u
#define SERVICE_STOP 0x0020u
#define SERVICE_ALL_ACCESS 0xF01FFu

#define SERVICE_CONTROL_STOP 0x00000001u

#define SERVICE_STOPPED 1u
#define SERVICE_START_PENDING 2u
#define SERVICE_STOP_PENDING 3u
#define SERVICE_RUNNING 4u
#define SERVICE_CONTINUE_PENDING 5u
#define SERVICE_PAUSE_PENDING 6u
#define SERVICE_PAUSED 7u

#define SERVICE_WIN32_OWN_PROCESS 0x10u

typedef struct _SERVICE_STATUS {
    DWORD dwServiceType;
    DWORD dwCurrentState;
    DWORD dwControlsAccepted;
    DWORD dwWin32ExitCode;
    DWORD dwServiceSpecificExitCode;
    DWORD dwCheckPoint;
    DWORD dwWaitHint;
} SERVICE_STATUS, *LPSERVICE_STATUS;

SC_HANDLE OpenSCManagerA(LPCSTR lpMachineName, LPCSTR lpDatabaseName, DWORD dwDesiredAccess);
SC_HANDLE OpenServiceA(SC_HANDLE hSCManager, LPCSTR lpServiceName, DWORD dwDesiredAccess);
BOOL QueryServiceStatus(SC_HANDLE hService, LPSERVICE_STATUS lpServiceStatus);
BOOL ControlService(SC_HANDLE hService, DWORD dwControl, LPSERVICE_STATUS lpServiceStatus);
BOOL StartServiceA(SC_HANDLE hService, DWORD dwNumServiceArgs, LPCSTR* lpServiceArgVectors);
BOOL CloseServiceHandle(SC_HANDLE hSCObject);
#endif

/* The error of the calling thread's last failed service call (Windows error numbers). */
DWORD VcaServiceLastError(void);

#ifdef __cplusplus
}
#endif

#endif /* VCA_WINSVC_H */
