/*
 * Camera CGI of the loopback test camera: the three administration endpoints a time
 * synchronisation client uses.
 *
 * 1. getparam.cgi answers name='value' lines from a parameter store (all of them for an
 *    empty query).
 * 2. setparam.cgi stores every name=value of its query and echoes them. A method=auto
 *    makes the camera "synchronise" after a delay: a line
 *    "Sync with NTP server: [YYYY/MM/DD hh:mm:ss]" with the local time of that moment
 *    appears in the log once the delay has passed (unless told never to confirm).
 * 3. showlog.cgi returns the whole log, optionally pre-filled to a given size.
 * Fault modes: never confirm; stall (requests are read and never answered until the
 * server stops); refuse everyone (handled by the server's authentication); answers whose
 * head lines end in a bare LF; answers held in pairs (each waits for a second request, so
 * both reach the client together); answers that stop halfway through their body.
 * For tests, /fakecam/requests (no authentication) counts the CGI requests answered and
 * /fakecam/param?NAME shows a parameter's value.
 */
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "fakecam_options.h"

namespace fakecam {

class FakecamServer;
class ResponseWriter;

class CameraCgi {
public:
    explicit CameraCgi(const FakecamOptions& options);

    void registerRoutes(FakecamServer& server);

    // For in-process checks.
    std::string logText();
    std::string param(const std::string& name);
    int setparamCount();
    // "getparam=N\nsetparam=N\nshowlog=N\n": the CGI requests that reached a handler.
    std::string requestCounts();

    static const char* kGetParamPath;
    static const char* kSetParamPath;
    static const char* kShowLogPath;

private:
    void flushDueSyncs();  // moves synchronisations whose time has come into the log
    // Sends one CGI answer the way the configured camera does.
    void answer(ResponseWriter& writer, const std::string& body);
    void waitForPartner(ResponseWriter& writer);

    FakecamOptions m_options;
    std::mutex m_mutex;
    std::map<std::string, std::string> m_params;
    std::string m_log;
    std::vector<std::chrono::system_clock::time_point> m_pendingSyncs;
    int m_setparamCount = 0;
    int m_getparamCount = 0;
    int m_showlogCount = 0;

    std::mutex m_pairMutex;
    std::condition_variable m_pairCv;
    int m_pairWaiting = 0;
    uint64_t m_pairsReleased = 0;
};

// The log line of one synchronisation at `when` (local time), with its line end.
std::string syncLogLine(std::chrono::system_clock::time_point when);

}  // namespace fakecam
