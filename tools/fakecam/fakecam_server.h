/*
 * fakecam server core: a small HTTP/1.1 server on 127.0.0.1 for tests.
 *
 * 1. start() binds 127.0.0.1 on the configured port (0: the OS chooses) and runs an
 *    accept thread; every connection gets its own thread.
 * 2. A connection thread reads requests (keep-alive), checks the credentials of routes
 *    that need them (Basic, Digest MD5 with qop=auth, or either) and calls the handler
 *    registered for the longest matching path prefix.
 * 3. A handler answers through its ResponseWriter: either one whole response (send) or a
 *    head followed by any amount of body (beginStream + write), e.g. an endless
 *    multipart stream; a streamed response closes the connection when the handler returns.
 * 4. stop() wakes everything: the listening socket and every connection are shut down,
 *    handlers waiting in waitForStop() return, and every thread is joined.
 */
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "fakecam_options.h"

namespace fakecam {

struct HttpRequest {
    std::string method;
    std::string target;  // as sent: path plus "?query"
    std::string path;    // before '?'
    std::string query;   // after '?', without it
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
    std::string user;  // the authenticated user, empty on routes without authentication

    // Header value or "" when absent; `name` in lower case.
    std::string header(const std::string& name) const;
};

class FakecamServer;

class ResponseWriter {
public:
    ResponseWriter(FakecamServer& server, int fd) : m_server(server), m_fd(fd) {}

    // One complete response with Content-Length; the connection stays open.
    bool send(int status, std::string_view contentType, std::string_view body,
              const std::vector<std::pair<std::string, std::string>>& extraHeaders = {});

    // The head of a response whose body follows through write(); no Content-Length, so
    // the connection closes after the handler returns.
    bool beginStream(int status, const std::vector<std::pair<std::string, std::string>>& headers);
    // Writes all bytes or fails (peer gone, server stopping).
    bool write(const void* data, std::size_t size);
    bool write(std::string_view text) { return write(text.data(), text.size()); }

    int socket() const { return m_fd; }
    bool stopping() const;
    bool responded() const { return m_responded; }
    bool keepAlive() const { return m_keepAlive; }
    FakecamServer& server() { return m_server; }

private:
    FakecamServer& m_server;
    int m_fd;
    bool m_responded = false;
    bool m_keepAlive = true;
};

using RouteHandler = std::function<void(const HttpRequest&, ResponseWriter&)>;

class FakecamServer {
public:
    explicit FakecamServer(FakecamOptions options);
    ~FakecamServer();
    FakecamServer(const FakecamServer&) = delete;
    FakecamServer& operator=(const FakecamServer&) = delete;

    // Registers a handler for every path starting with `prefix`; the longest prefix wins.
    void addRoute(const std::string& prefix, RouteHandler handler, bool requireAuth = true);

    bool start(std::string* error = nullptr);
    uint16_t port() const { return m_port; }
    void stop();
    bool stopping() const { return m_stopping.load(); }
    // Blocks until stop() or until `timeout` passes; returns true when stopping.
    bool waitForStop(std::chrono::milliseconds timeout);
    void waitForStop();

    const FakecamOptions& options() const { return m_options; }

    static const char* reasonPhrase(int status);

private:
    struct Route {
        std::string prefix;
        RouteHandler handler;
        bool requireAuth;
    };
    struct Connection {
        int fd = -1;
        std::thread thread;
        std::atomic<bool> finished{false};
    };

    void acceptLoop();
    void serveConnection(Connection* connection);
    void reapFinished();
    bool checkAuth(HttpRequest& request);
    void sendUnauthorized(ResponseWriter& writer, bool stale);
    std::string newNonce();

    FakecamOptions m_options;
    int m_listenFd = -1;
    uint16_t m_port = 0;
    std::atomic<bool> m_stopping{false};
    std::thread m_acceptThread;

    std::mutex m_routesMutex;
    std::vector<Route> m_routes;

    std::mutex m_mutex;  // connections, nonces, stop wait
    std::condition_variable m_stopCv;
    std::list<std::unique_ptr<Connection>> m_connections;
    std::vector<std::string> m_nonces;
    uint64_t m_nonceCounter = 0;
};

// Percent-decoding of a query component ('+' is a space).
std::string urlDecode(std::string_view text);
// Splits "a=1&b=2" into decoded pairs; a name without '=' has an empty value.
std::vector<std::pair<std::string, std::string>> parseQuery(std::string_view query);
// Lower-case hex MD5 of `text`.
std::string md5Hex(std::string_view text);
// Standard base64 decoding; false on malformed input.
bool base64Decode(std::string_view text, std::string& out);

}  // namespace fakecam
