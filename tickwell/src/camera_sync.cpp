/*
 * SyncCameraTime: points a camera at an NTP server through its HTTP CGI and waits for
 * its log to confirm a synchronisation that happened after the call began.
 *
 * Principle of operation:
 * 1. Note the PC's local time as the start time.
 * 2. Ask the camera for its update interval (limit: the request time-out) and send a
 *    different one with method=auto and the NTP server (values escaped), so the camera
 *    applies the settings and synchronises.
 * 3. Once a second, until the sync time-out, read the camera's log; the last "Sync with
 *    NTP server" entry gives a date and time. One later than the start (whole date and
 *    time compared) confirms: the camera is told to keep its clock (method=keep) and the
 *    call succeeds.
 * Every request failure ends the call at once; a request over its limit is reported as
 * TICKWELL_E_REQUEST_TIMEOUT, no confirmation in time as TICKWELL_E_SYNC_TIMEOUT.
 */
#include <ctime>
#include <string>

#include "Tickwell.h"
#include "camera_log.h"
#include "relayon_http_client.h"
#include "tickwell_platform.h"

namespace {

const char kGetParam[] = "/cgi-bin/admin/getparam.cgi";
const char kSetParam[] = "/cgi-bin/admin/setparam.cgi";
const char kShowLog[] = "/cgi-bin/admin/showlog.cgi";
constexpr uint32_t kLaterRequestLimitMs = 15000;
constexpr uint32_t kLogPollMs = 1000;

int32_t requestCode(int32_t rc) {
    return rc == tickwell::kRequestTimedOut ? TICKWELL_E_REQUEST_TIMEOUT : rc;
}

tickwell::LogTime localNow() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    tickwell::LogTime t;
    t.iYear = local.tm_year + 1900;
    t.iMonth = local.tm_mon + 1;
    t.iDay = local.tm_mday;
    t.iHour = local.tm_hour;
    t.iMinute = local.tm_min;
    t.iSecond = local.tm_sec;
    return t;
}

}  // namespace

int32_t TICKWELL_CALL CTickwell::SyncCameraTime(const char* pszNtpServer, const char* pszHost,
                                                int32_t iPort, const char* pszUser,
                                                const char* pszPassword, int32_t iReserved) {
    (void)iReserved;
    if (!pszNtpServer || !pszHost) return TICKWELL_E_POINTER;
    try {
        const tickwell::LogTime start = localNow();
        tickwell::CRelayonHttpClientCtrl client(pszHost, iPort, pszUser ? pszUser : "",
                                                pszPassword ? pszPassword : "");
        std::string answer;
        int32_t rc = client.Request(kGetParam, "?system_updateinterval", m_dwRequestTimeout, answer);
        if (rc < 0) return requestCode(rc);

        const std::string query = std::string("?method=auto&system_updateinterval=") +
                                  tickwell::escapeQueryValue(tickwell::chooseUpdateInterval(answer)) +
                                  "&system_ntp=" + tickwell::escapeQueryValue(pszNtpServer);
        rc = client.Request(kSetParam, query, kLaterRequestLimitMs, answer);
        if (rc < 0) return requestCode(rc);

        tickwell::Clock& clock = tickwell::clock();
        const uint32_t began = clock.tickCount();
        tickwell::LogTime logged;  // fields the reader does not reach keep their values
        while (tickwell::elapsedTicks(began, clock.tickCount()) < m_dwSyncTimeout) {
            clock.sleep(kLogPollMs);
            std::string log;
            rc = client.Request(kShowLog, std::string(), kLaterRequestLimitMs, log);
            if (rc < 0) return requestCode(rc);
            if (!tickwell::readLogTime(log, logged)) continue;
            if (tickwell::isLater(logged, start)) {
                rc = client.Request(kSetParam, "?method=keep&system_updateinterval=0",
                                    kLaterRequestLimitMs, answer);
                return rc < 0 ? requestCode(rc) : 0;
            }
        }
        return TICKWELL_E_SYNC_TIMEOUT;
    } catch (...) {
        return -1;  // out of memory building a query
    }
}
