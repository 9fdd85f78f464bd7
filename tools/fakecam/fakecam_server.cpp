/*
 * fakecam server core: the loopback HTTP/1.1 server (see fakecam_server.h for the
 * principle of operation). Plain POSIX sockets; one thread per connection.
 */
#include "fakecam_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <optional>
#include <random>

namespace fakecam {

namespace {

// Per-request limits. The head size is checked before each read, so a head may exceed 64 KiB by up
// to one read chunk before the 431 answer. Bodies over 1 MiB get 413. kMaxNonces caps the
// remembered Digest nonces.
constexpr std::size_t kMaxHeaderBytes = 64 * 1024;
constexpr std::size_t kMaxBodyBytes = 1024 * 1024;
constexpr std::size_t kMaxNonces = 256;
const char kRealm[] = "fakecam";

// Casts to unsigned char first, as std::tolower requires for bytes above 127.
std::string toLower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Strips spaces and tabs from both ends, and a carriage return from the end only.
std::string trim(std::string_view text) {
    std::size_t b = 0, e = text.size();
    while (b < e && (text[b] == ' ' || text[b] == '\t')) ++b;
    while (e > b && (text[e - 1] == ' ' || text[e - 1] == '\t' || text[e - 1] == '\r')) --e;
    return std::string(text.substr(b, e - b));
}

// Loops because send may write only part of the data, and retries on EINTR. MSG_NOSIGNAL makes a
// write to a closed peer fail with an error instead of raising SIGPIPE, which would end the
// process.
bool sendAll(int fd, const void* data, std::size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Parses the comma-separated name=value / name="value" list of a Digest header.
std::map<std::string, std::string> parseAuthParams(std::string_view text) {
    // Example: `username="root", qop=auth` gives {qop: auth, username: root}. Names are
    // lowercased. Inside quotes, a backslash takes the next character literally. A repeated name
    // keeps its last value, and parsing stops when no '=' is left.
    std::map<std::string, std::string> params;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && (text[i] == ' ' || text[i] == ',' || text[i] == '\t')) ++i;
        std::size_t eq = text.find('=', i);
        if (eq == std::string_view::npos) break;
        std::string name = toLower(trim(text.substr(i, eq - i)));
        i = eq + 1;
        std::string value;
        if (i < text.size() && text[i] == '"') {
            ++i;
            while (i < text.size() && text[i] != '"') {
                if (text[i] == '\\' && i + 1 < text.size()) ++i;
                value += text[i++];
            }
            // For an unterminated quote, i moves past the end and the outer loop stops.
            ++i;  // closing quote
        } else {
            std::size_t end = text.find(',', i);
            if (end == std::string_view::npos) end = text.size();
            value = trim(text.substr(i, end - i));
            i = end;
        }
        params[name] = value;
    }
    return params;
}

// Comparison that does not stop at the first difference.
bool sameText(const std::string& a, const std::string& b) {
    // Only the length check returns early. Every byte pair is XORed into diff, so the run time
    // does not depend on where the texts first differ.
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

}  // namespace

// serveConnection stores header names lowercased, so name must be lowercase. A missing header
// gives an empty string.
std::string HttpRequest::header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
}

// ---------------------------------------------------------------------------------------
// Helpers

std::string urlDecode(std::string_view text) {
    // Example: "a%20b+c" gives "a b c". A % without two hex digits after it, as in "%4" or "%zz",
    // is kept literally.
    std::string out;
    out.reserve(text.size());
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 &&
                   hex(text[i + 2]) >= 0) {
            out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

std::vector<std::pair<std::string, std::string>> parseQuery(std::string_view query) {
    // Items are split on '&' before decoding, so an encoded %26 or %3D stays inside a name or
    // value. Empty items, from "&&" or a trailing '&', are skipped. An item without '=' gets an
    // empty value.
    std::vector<std::pair<std::string, std::string>> pairs;
    std::size_t i = 0;
    while (i <= query.size()) {
        std::size_t amp = query.find('&', i);
        if (amp == std::string_view::npos) amp = query.size();
        std::string_view item = query.substr(i, amp - i);
        if (!item.empty()) {
            std::size_t eq = item.find('=');
            if (eq == std::string_view::npos)
                pairs.emplace_back(urlDecode(item), std::string());
            else
                pairs.emplace_back(urlDecode(item.substr(0, eq)), urlDecode(item.substr(eq + 1)));
        }
        i = amp + 1;
    }
    return pairs;
}

// Emits two lowercase hex characters per digest byte, so 32 characters for MD5. The result is used
// both for nonces and for the Digest hashes.
std::string md5Hex(std::string_view text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(text.data(), text.size(), digest, &length, EVP_md5(), nullptr);
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < length; ++i) {
        out += kHex[digest[i] >> 4];
        out += kHex[digest[i] & 15];
    }
    return out;
}

// Gathers 6 bits per character and emits a byte whenever 8 are collected. Four characters give 24
// bits, or three bytes. Two characters give 12 bits: one byte, with 4 bits dropped. Decoding ends
// at the first '=', and only '=' may follow it.
bool base64Decode(std::string_view text, std::string& out) {
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    out.clear();
    uint32_t bits = 0;
    int count = 0;
    std::size_t i = 0;
    for (; i < text.size() && text[i] != '='; ++i) {
        int v = value(text[i]);
        if (v < 0) return false;
        bits = (bits << 6) | static_cast<uint32_t>(v);
        count += 6;
        if (count >= 8) {
            count -= 8;
            out += static_cast<char>((bits >> count) & 0xFF);
        }
    }
    for (; i < text.size(); ++i)
        if (text[i] != '=') return false;
    return true;
}

// ---------------------------------------------------------------------------------------
// ResponseWriter

bool ResponseWriter::send(int status, std::string_view contentType, std::string_view body,
                          const std::vector<std::pair<std::string, std::string>>& extraHeaders) {
    // Content-Length is always sent, which lets serveConnection keep the connection open for the
    // next request.
    std::string head = "HTTP/1.1 " + std::to_string(status) + " " +
                       FakecamServer::reasonPhrase(status) + "\r\n";
    head += "Server: fakecam\r\n";
    head += "Content-Type: " + std::string(contentType) + "\r\n";
    head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    for (const auto& [name, value] : extraHeaders) head += name + ": " + value + "\r\n";
    head += "\r\n";
    // The writer counts as responded before the write, so even a failed write counts as a
    // response. The failure clears keep-alive instead, so the connection closes.
    m_responded = true;
    if (!sendAll(m_fd, head.data(), head.size()) || !sendAll(m_fd, body.data(), body.size())) {
        m_keepAlive = false;
        return false;
    }
    return true;
}

// There is no Content-Length; the body runs until the connection closes. That is why Connection:
// close is sent and keep-alive is cleared.
bool ResponseWriter::beginStream(int status,
                                 const std::vector<std::pair<std::string, std::string>>& headers) {
    std::string head = "HTTP/1.1 " + std::to_string(status) + " " +
                       FakecamServer::reasonPhrase(status) + "\r\n";
    head += "Server: fakecam\r\nConnection: close\r\nCache-Control: no-cache\r\n";
    for (const auto& [name, value] : headers) head += name + ": " + value + "\r\n";
    head += "\r\n";
    m_responded = true;
    m_keepAlive = false;
    return sendAll(m_fd, head.data(), head.size());
}

// Refuses to send once stop has begun, so writing loops end at the stop instead of writing into a
// socket being shut down.
bool ResponseWriter::write(const void* data, std::size_t size) {
    if (m_server.stopping()) return false;
    return sendAll(m_fd, data, size);
}

bool ResponseWriter::stopping() const { return m_server.stopping(); }

// ---------------------------------------------------------------------------------------
// FakecamServer

FakecamServer::FakecamServer(FakecamOptions options) : m_options(std::move(options)) {}

// Stopping here joins every thread before the members they use are destroyed.
FakecamServer::~FakecamServer() { stop(); }

// Any status code not listed gets "Unknown".
const char* FakecamServer::reasonPhrase(int status) {
    switch (status) {
        case 200: return "OK";
        case 204: return "No Content";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 413: return "Payload Too Large";
        case 431: return "Request Header Fields Too Large";
        case 500: return "Internal Server Error";
        case 503: return "Service Unavailable";
        default: return "Unknown";
    }
}

// Routes may be added at any time, even after start. Duplicate prefixes are both kept, and the
// first one added wins, because the longest-match loop replaces a candidate only on a strictly
// longer prefix.
void FakecamServer::addRoute(const std::string& prefix, RouteHandler handler, bool requireAuth) {
    std::lock_guard<std::mutex> lock(m_routesMutex);
    m_routes.push_back({prefix, std::move(handler), requireAuth});
}

// Binds to the loopback address only. With port 0, the port the OS picked is read back through
// getsockname into m_port. The accept thread starts only after every step succeeds. On failure,
// the socket is closed and error gets the failing call's name plus strerror.
bool FakecamServer::start(std::string* error) {
    auto fail = [&](const char* what) {
        if (error) *error = std::string(what) + ": " + std::strerror(errno);
        if (m_listenFd >= 0) ::close(m_listenFd);
        m_listenFd = -1;
        return false;
    };
    m_listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_listenFd < 0) return fail("socket");
    int one = 1;
    ::setsockopt(m_listenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(m_options.port);
    if (::bind(m_listenFd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) < 0)
        return fail("bind");
    if (::listen(m_listenFd, 64) < 0) return fail("listen");
    socklen_t length = sizeof(address);
    if (::getsockname(m_listenFd, reinterpret_cast<sockaddr*>(&address), &length) < 0)
        return fail("getsockname");
    m_port = ntohs(address.sin_port);
    m_acceptThread = std::thread([this] { acceptLoop(); });
    return true;
}

// May run more than once; the destructor calls it too. It returns early only when a stop was
// already under way and nothing is left to join or close.
void FakecamServer::stop() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_stopping.exchange(true) && !m_acceptThread.joinable() && m_connections.empty())
            return;
        // Wake every blocked read and write; the threads then see m_stopping.
        if (m_listenFd >= 0) ::shutdown(m_listenFd, SHUT_RDWR);
        // shutdown rather than close wakes threads blocked in recv or send while keeping the
        // descriptor numbers valid until after their threads are joined.
        for (auto& connection : m_connections) ::shutdown(connection->fd, SHUT_RDWR);
    }
    // Wakes handlers blocked in waitForStop, such as stalled CGI answers, so their threads can
    // finish and be joined.
    m_stopCv.notify_all();
    // The accept thread is joined first, so no connection can be added after the list is taken
    // below.
    if (m_acceptThread.joinable()) m_acceptThread.join();
    std::list<std::unique_ptr<Connection>> connections;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The joins happen outside m_mutex because connection threads take m_mutex (nonces, auth
        // checks, waitForStop). Joining while holding it could deadlock.
        connections.swap(m_connections);
    }
    for (auto& connection : connections) {
        if (connection->thread.joinable()) connection->thread.join();
        ::close(connection->fd);
    }
    if (m_listenFd >= 0) {
        ::close(m_listenFd);
        m_listenFd = -1;
    }
}

// The predicate is checked under m_mutex, which is also the lock stop holds when it sets
// m_stopping, so a wakeup cannot be missed. Returns true if the stop began within the timeout.
bool FakecamServer::waitForStop(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_stopCv.wait_for(lock, timeout, [this] { return m_stopping.load(); });
}

void FakecamServer::waitForStop() {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_stopCv.wait(lock, [this] { return m_stopping.load(); });
}

// Joins threads whose serveConnection has returned. finished is that function's last store, so the
// join does not wait long. The descriptor is closed only after the join, once nothing uses it any
// more.
void FakecamServer::reapFinished() {
    std::list<std::unique_ptr<Connection>> done;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (auto it = m_connections.begin(); it != m_connections.end();) {
            if ((*it)->finished.load()) {
                done.push_back(std::move(*it));
                it = m_connections.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& connection : done) {
        connection->thread.join();
        ::close(connection->fd);
    }
}

// The 200 ms poll timeout makes the loop recheck m_stopping and reap finished connections even
// when no client connects. After stop shuts down the listening socket, poll returns at once.
void FakecamServer::acceptLoop() {
    while (!m_stopping.load()) {
        pollfd p{m_listenFd, POLLIN, 0};
        int ready = ::poll(&p, 1, 200);
        reapFinished();
        if (ready <= 0) continue;
        int fd = ::accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        std::lock_guard<std::mutex> lock(m_mutex);
        // Checked under m_mutex, the lock stop holds while it shuts down connections. A connection
        // accepted after stop's sweep is closed here instead of being left running.
        if (m_stopping.load()) {
            ::close(fd);
            break;
        }
        auto connection = std::make_unique<Connection>();
        connection->fd = fd;
        Connection* raw = connection.get();
        m_connections.push_back(std::move(connection));
        // The thread is created after the entry is in the list and while the lock is still held.
        // stop takes the same lock before taking the list, so it never joins an unassigned thread.
        // raw stays valid until the entry is removed, which happens only before a join.
        raw->thread = std::thread([this, raw] { serveConnection(raw); });
    }
}

std::string FakecamServer::newNonce() {
    // Each thread seeds its own generator once from random_device. The counter makes every hashed
    // input distinct even if two draws collide.
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    std::lock_guard<std::mutex> lock(m_mutex);
    std::string nonce = md5Hex(std::to_string(rng()) + ":" + std::to_string(++m_nonceCounter));
    m_nonces.push_back(nonce);
    // The oldest nonce is dropped beyond 256, so a client still using a nonce from more than 256
    // challenges ago is refused.
    if (m_nonces.size() > kMaxNonces) m_nonces.erase(m_nonces.begin());
    return nonce;
}

// With FakecamAuth::Any, both challenges are sent, Digest first. Basic-only and Digest-only modes
// send one each. Every 401 issues a fresh nonce.
void FakecamServer::sendUnauthorized(ResponseWriter& writer, bool stale) {
    std::vector<std::pair<std::string, std::string>> headers;
    if (m_options.auth != FakecamAuth::Basic) {
        std::string challenge = std::string("Digest realm=\"") + kRealm + "\", nonce=\"" +
                                newNonce() + "\", qop=\"auth\", algorithm=MD5";
        if (stale) challenge += ", stale=true";
        headers.emplace_back("WWW-Authenticate", challenge);
    }
    if (m_options.auth != FakecamAuth::Digest)
        headers.emplace_back("WWW-Authenticate", std::string("Basic realm=\"") + kRealm + "\"");
    writer.send(401, "text/plain", "401 Unauthorized\r\n", headers);
}

bool FakecamServer::checkAuth(HttpRequest& request) {
    // refuseAll rejects before the header is even read, whatever it holds.
    if (m_options.refuseAll) return false;
    std::string authorization = request.header("authorization");
    // The scheme is the word before the first space, compared case-insensitively. A header with no
    // space fails.
    std::size_t space = authorization.find(' ');
    if (space == std::string::npos) return false;
    std::string scheme = toLower(authorization.substr(0, space));
    std::string rest = trim(std::string_view(authorization).substr(space + 1));
    if (scheme == "basic" && m_options.auth != FakecamAuth::Digest) {
        std::string decoded;
        if (!base64Decode(rest, decoded)) return false;
        // Split at the first colon, so a user name cannot contain ':' but a password can.
        std::size_t colon = decoded.find(':');
        if (colon == std::string::npos) return false;
        std::string user = decoded.substr(0, colon);
        if (!sameText(user, m_options.user) ||
            !sameText(decoded.substr(colon + 1), m_options.password))
            return false;
        request.user = user;
        return true;
    }
    if (scheme == "digest" && m_options.auth != FakecamAuth::Basic) {
        auto params = parseAuthParams(rest);
        // operator[] inserts missing fields as empty strings, so an absent field compares as
        // empty. The references stay valid through later insertions because map nodes do not move.
        const std::string& user = params["username"];
        const std::string& nonce = params["nonce"];
        if (!sameText(user, m_options.user) || params["realm"] != kRealm) return false;
        // The uri field must equal the request target byte for byte, query included.
        if (params["uri"] != request.target) return false;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // The nonce must be among those still remembered. The lookup runs under m_mutex
            // because newNonce changes the list from other connection threads.
            if (std::find(m_nonces.begin(), m_nonces.end(), nonce) == m_nonces.end())
                return false;
        }
        std::string ha1 = md5Hex(user + ":" + kRealm + ":" + m_options.password);
        std::string ha2 = md5Hex(request.method + ":" + params["uri"]);
        std::string expected;
        // With qop present, only "auth" is accepted, and the response is
        // MD5(HA1:nonce:nc:cnonce:auth:HA2). Without qop, it is MD5(HA1:nonce:HA2).
        if (params.count("qop")) {
            if (params["qop"] != "auth") return false;
            expected = md5Hex(ha1 + ":" + nonce + ":" + params["nc"] + ":" + params["cnonce"] +
                              ":auth:" + ha2);
        } else {
            expected = md5Hex(ha1 + ":" + nonce + ":" + ha2);
        }
        // The client's hex is lowercased because md5Hex produces lowercase digits.
        if (!sameText(toLower(params["response"]), expected)) return false;
        request.user = user;
        return true;
    }
    return false;
}

// Serves requests on one connection in turn, with keep-alive; bytes of a pipelined next request
// stay in pending. It ends on close, a read error, a closing answer or stop.
void FakecamServer::serveConnection(Connection* connection) {
    const int fd = connection->fd;
    std::string pending;
    char chunk[8192];
    bool open = true;
    while (open && !m_stopping.load()) {
        // Read one request head.
        std::size_t headEnd;
        // A head ends only at CRLF CRLF. A head using bare LF line ends keeps reading until the
        // size limit or a close.
        while ((headEnd = pending.find("\r\n\r\n")) == std::string::npos) {
            if (pending.size() > kMaxHeaderBytes) {
                ResponseWriter writer(*this, fd);
                writer.send(431, "text/plain", "request head too large\r\n");
                open = false;
                break;
            }
            ssize_t n = ::recv(fd, chunk, sizeof(chunk), 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                open = false;
                break;
            }
            pending.append(chunk, static_cast<std::size_t>(n));
        }
        if (!open) break;

        HttpRequest request;
        std::string_view head(pending.data(), headEnd);
        std::size_t lineEnd = head.find("\r\n");
        std::string_view requestLine = head.substr(0, lineEnd);
        // The first and last spaces enclose the target. A line with a single space (sp1 == sp2),
        // or a version not starting "HTTP/1.", gets 400 and the connection closes.
        std::size_t sp1 = requestLine.find(' ');
        std::size_t sp2 = requestLine.rfind(' ');
        ResponseWriter writer(*this, fd);
        if (sp1 == std::string_view::npos || sp2 == sp1 ||
            requestLine.substr(sp2 + 1).rfind("HTTP/1.", 0) != 0) {
            writer.send(400, "text/plain", "bad request line\r\n");
            break;
        }
        request.method = std::string(requestLine.substr(0, sp1));
        request.target = std::string(requestLine.substr(sp1 + 1, sp2 - sp1 - 1));
        // An HTTP/1.0 request closes the connection after its answer; see the keep-alive check at
        // the end of the loop.
        bool http10 = requestLine.substr(sp2 + 1) == "HTTP/1.0";
        // The query excludes the '?'. Routes match on the path without the query, while Digest
        // compares the full target.
        std::size_t q = request.target.find('?');
        request.path = request.target.substr(0, q);
        if (q != std::string::npos) request.query = request.target.substr(q + 1);
        // Header lines without a colon are ignored. Names are lowercased and values trimmed, and a
        // repeated header keeps its last value.
        std::size_t pos = lineEnd == std::string_view::npos ? head.size() : lineEnd + 2;
        while (pos < head.size()) {
            std::size_t end = head.find("\r\n", pos);
            if (end == std::string_view::npos) end = head.size();
            std::string_view line = head.substr(pos, end - pos);
            std::size_t colon = line.find(':');
            if (colon != std::string_view::npos)
                request.headers[toLower(std::string(line.substr(0, colon)))] =
                    trim(line.substr(colon + 1));
            pos = end + 2;
        }
        // Removes the head and its blank line. What remains is body bytes or the start of the next
        // pipelined request.
        pending.erase(0, headEnd + 4);

        // Request body (Content-Length only).
        std::size_t bodyLength = 0;
        std::string lengthText = request.header("content-length");
        if (!lengthText.empty()) {
            char* endPtr = nullptr;
            unsigned long long value = std::strtoull(lengthText.c_str(), &endPtr, 10);
            // Any non-digit after the number, or a value over 1 MiB, gets 413 and the connection
            // closes. A text with no digits at all also fails, since endPtr then stays at its
            // start. An absent header means no body.
            if (*endPtr != '\0' || value > kMaxBodyBytes) {
                writer.send(413, "text/plain", "body too large\r\n");
                break;
            }
            bodyLength = static_cast<std::size_t>(value);
        }
        // Part of the body may already sit in pending from the head read; only the rest is read
        // here.
        while (pending.size() < bodyLength) {
            ssize_t n = ::recv(fd, chunk, sizeof(chunk), 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                open = false;
                break;
            }
            pending.append(chunk, static_cast<std::size_t>(n));
        }
        if (!open) break;
        request.body = pending.substr(0, bodyLength);
        pending.erase(0, bodyLength);

        // Route: the longest matching prefix.
        std::optional<Route> route;
        {
            // The route is copied, so the handler runs without m_routesMutex held and a handler
            // that blocks until stop does not block addRoute.
            std::lock_guard<std::mutex> lock(m_routesMutex);
            for (const Route& candidate : m_routes)
                if (request.path.rfind(candidate.prefix, 0) == 0 &&
                    (!route || candidate.prefix.size() > route->prefix.size()))
                    route = candidate;
        }
        if (!route) {
            writer.send(404, "text/plain", "404 Not Found\r\n");
        } else if (route->requireAuth && !checkAuth(request)) {
            sendUnauthorized(writer, false);
        } else {
            route->handler(request, writer);
            // A raw write leaves the response framing unknown to the server, so the only way to
            // end it is to close.
            if (!writer.responded()) open = false;  // e.g. a stalled handler: just close
        }
        // The connection closes after a failed write, a streamed answer, an HTTP/1.0 request or a
        // "Connection: close" request header.
        if (!writer.keepAlive() || http10 || toLower(request.header("connection")) == "close")
            open = false;
    }
    ::shutdown(fd, SHUT_RDWR);
    // Set last, after the shutdown. reapFinished or stop then joins the thread and closes the
    // descriptor, so its number is not reused while the entry is still listed.
    connection->finished.store(true);
}

}  // namespace fakecam
