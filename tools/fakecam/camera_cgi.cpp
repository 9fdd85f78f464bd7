/*
 * Camera CGI of the loopback test camera (see camera_cgi.h).
 */
#include "camera_cgi.h"

#include <ctime>

#include "fakecam_server.h"

namespace fakecam {

// The server matches routes by prefix, so a longer path that begins with one of these paths also
// reaches its handler unless a longer route matches it.
const char* CameraCgi::kGetParamPath = "/cgi-bin/admin/getparam.cgi";
const char* CameraCgi::kSetParamPath = "/cgi-bin/admin/setparam.cgi";
const char* CameraCgi::kShowLogPath = "/cgi-bin/admin/showlog.cgi";

namespace {

// Builds the syslog-style head of a log line from local time. %e pads a one-digit day with a
// space, and the head ends with a space so a message can follow directly.
std::string syslogPrefix(std::time_t when) {
    std::tm local{};
    localtime_r(&when, &local);
    char text[64];
    std::strftime(text, sizeof(text), "%b %e %H:%M:%S fakecam ", &local);
    return text;
}

}  // namespace

// The syslog prefix and the bracketed stamp come from one to_time_t conversion, so they always
// name the same second.
std::string syncLogLine(std::chrono::system_clock::time_point when) {
    std::time_t seconds = std::chrono::system_clock::to_time_t(when);
    std::tm local{};
    localtime_r(&seconds, &local);
    char stamp[64];
    std::strftime(stamp, sizeof(stamp), "%Y/%m/%d %H:%M:%S", &local);
    std::string line = syslogPrefix(seconds);
    line.append("ntpd[412]: Sync with NTP server: [").append(stamp).append("]\n");
    return line;
}

CameraCgi::CameraCgi(const FakecamOptions& options) : m_options(options) {
    // The built-in defaults come first. options.params then overwrite entries or add new ones, and
    // a name given twice keeps its last value.
    m_params = {{"system_hostname", "fakecam"},
                {"system_ntp", ""},
                {"system_updateinterval", "0"},
                {"method", "keep"}};
    for (const auto& [name, value] : options.params) m_params[name] = value;

    std::time_t now = std::time(nullptr);
    m_log = syslogPrefix(now);
    m_log.append("syslogd 1.5.0: restart.\n");
    // A long log, for clients that must grow their buffer to read it.
    unsigned line = 0;
    // Whole filler lines, all stamped with the start time, are appended until the log holds at
    // least logFillBytes.
    while (m_log.size() < options.logFillBytes)
        m_log.append(syslogPrefix(now))
            .append("kernel: filler record ")
            .append(std::to_string(++line))
            .append(" of a busy camera log ................................\n");
    // The log is then cut to exactly logFillBytes. This can leave the last line without its line
    // end, or cut into the restart line when the size is smaller than that line. With logFillBytes
    // 0, neither step runs.
    if (options.logFillBytes > 0 && m_log.size() > options.logFillBytes)
        m_log.resize(options.logFillBytes);
}

// Runs with m_mutex held, from logText. Due entries are written in vector order and removed;
// entries still in the future stay.
void CameraCgi::flushDueSyncs() {
    auto now = std::chrono::system_clock::now();
    for (auto it = m_pendingSyncs.begin(); it != m_pendingSyncs.end();) {
        if (*it <= now) {
            // A log cut by the constructor may end mid-line; adding the line end here keeps the
            // sync record on its own line.
            if (!m_log.empty() && m_log.back() != '\n') m_log += '\n';
            // The line is stamped with its due time, not the time of this call. Syncs only reach
            // the log when logText runs, that is, on a showlog request or an in-process check.
            m_log += syncLogLine(*it);
            it = m_pendingSyncs.erase(it);
        } else {
            ++it;
        }
    }
}

std::string CameraCgi::logText() {
    std::lock_guard<std::mutex> lock(m_mutex);
    flushDueSyncs();
    return m_log;
}

std::string CameraCgi::param(const std::string& name) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_params.find(name);
    return it == m_params.end() ? std::string() : it->second;
}

int CameraCgi::setparamCount() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_setparamCount;
}

std::string CameraCgi::requestCounts() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return "getparam=" + std::to_string(m_getparamCount) + "\nsetparam=" +
           std::to_string(m_setparamCount) + "\nshowlog=" + std::to_string(m_showlogCount) + "\n";
}

// Pairs requests. The first caller blocks. The second resets the waiting count, bumps
// m_pairsReleased and returns at once, which wakes the first. A third request starts a new pair. A
// caller that never gets a partner waits until the server stops.
void CameraCgi::waitForPartner(ResponseWriter& writer) {
    std::unique_lock<std::mutex> lock(m_pairMutex);
    if (++m_pairWaiting == 2) {
        m_pairWaiting = 0;
        ++m_pairsReleased;
        m_pairCv.notify_all();
        return;
    }
    // Saving the release count makes spurious wakeups harmless: only a change of the count, or the
    // stop (checked at least every 50 ms), ends the wait.
    const uint64_t pair = m_pairsReleased;
    // The server's stop does not reach this wait: look at it now and then.
    while (m_pairsReleased == pair && !writer.stopping())
        m_pairCv.wait_for(lock, std::chrono::milliseconds(50));
}

void CameraCgi::answer(ResponseWriter& writer, const std::string& body) {
    if (m_options.pairAnswers) waitForPartner(writer);
    // Example: a 10-byte body announces Content-Length 12 and sends 6 bytes, so the body can never
    // complete. The handler then blocks until stop without marking a response.
    if (m_options.stallBody) {
        // The length of the whole answer announced, half of it sent, then nothing until the stop.
        writer.write("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                     std::to_string(body.size() + 2) + "\r\n\r\n" +
                     body.substr(0, body.size() / 2 + 1));
        writer.server().waitForStop();
        return;
    }
    // Both raw modes bypass send(), so responded() stays false and serveConnection closes the
    // connection once the handler returns.
    if (!m_options.bareLineFeeds) {
        writer.send(200, "text/plain", body);
        return;
    }
    // Written raw; the connection closes after it, as the handler has not "responded".
    std::string head =
        "HTTP/1.1 200 OK\nServer: fakecam\nContent-Type: text/plain\n"
        "Content-Length: " +
        std::to_string(body.size()) + "\nConnection: close\n\n";
    writer.write(head + body);
}

void CameraCgi::registerRoutes(FakecamServer& server) {
    // A stalled camera reads the request and never answers; stop() releases the handler.
    auto stall = [](ResponseWriter& writer) { writer.server().waitForStop(); };

    server.addRoute(kGetParamPath, [this, stall](const HttpRequest& request,
                                                 ResponseWriter& writer) {
        // Stalled requests return before any counter moves, so requestCounts reports only requests
        // that got past this check.
        if (m_options.stallCgi) return stall(writer);
        std::string body;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            ++m_getparamCount;
            // An empty query lists every parameter in map (name) order. Otherwise each requested
            // name found in the store is echoed in query order. Unknown names are skipped, query
            // values are ignored, and a name asked for twice appears twice.
            if (request.query.empty()) {
                for (const auto& [name, value] : m_params) body += name + "='" + value + "'\r\n";
            } else {
                for (const auto& [name, value] : parseQuery(request.query)) {
                    (void)value;
                    auto it = m_params.find(name);
                    if (it != m_params.end()) body += name + "='" + it->second + "'\r\n";
                }
            }
        }
        answer(writer, body);
    });

    server.addRoute(kSetParamPath, [this, stall](const HttpRequest& request,
                                                 ResponseWriter& writer) {
        if (m_options.stallCgi) return stall(writer);
        std::string body;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            ++m_setparamCount;
            bool autoSync = false;
            // Any name is stored, new ones included. A method=auto anywhere in the query schedules
            // a single sync, however often it appears.
            for (const auto& [name, value] : parseQuery(request.query)) {
                m_params[name] = value;
                body += name + "='" + value + "'\r\n";
                if (name == "method" && value == "auto") autoSync = true;
            }
            // The due time is taken here, under the lock, so the delay counts from the setparam
            // request rather than from when its answer goes out.
            if (autoSync && !m_options.neverConfirm)
                m_pendingSyncs.push_back(std::chrono::system_clock::now() +
                                         std::chrono::milliseconds(m_options.syncDelayMs));
        }
        // answer runs outside m_mutex because pairing or stalling can block indefinitely. Holding
        // the lock there would halt every other CGI request and in-process check.
        answer(writer, body);
    });

    server.addRoute(kShowLogPath, [this, stall](const HttpRequest&, ResponseWriter& writer) {
        if (m_options.stallCgi) return stall(writer);
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // The counter's lock is released before logText, which takes the same non-recursive
            // mutex itself.
            ++m_showlogCount;
        }
        answer(writer, logText());
    });

    // Test views: what the camera was asked, and what it holds.
    server.addRoute("/fakecam/requests", [this](const HttpRequest&, ResponseWriter& writer) {
        // Registered with requireAuth false, like the next route, so tests read these views
        // without credentials.
        writer.send(200, "text/plain", requestCounts());
    }, false);
    server.addRoute("/fakecam/param", [this](const HttpRequest& request, ResponseWriter& writer) {
        // The whole query, URL-decoded, is the parameter name, as in /fakecam/param?system_ntp. An
        // unknown name gives an empty 200 body.
        writer.send(200, "text/plain", param(urlDecode(request.query)));
    }, false);
}

}  // namespace fakecam
