/*
 * Tests of the loopback test camera: option parsing, authentication (Basic, Digest,
 * refusal), the camera CGI and its fault modes, streamed responses and a clean stop.
 * The camera runs in-process; a raw socket client talks to it so the checks see exactly
 * what goes over the wire.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "camera_cgi.h"
#include "fakecam_options.h"
#include "fakecam_server.h"

using namespace fakecam;

namespace {

// The parsed answer of request(): status stays 0 when the connection fails or the reply has no
// blank line ending its head, which the stall test reads as "closed without an answer".
struct Reply {
    int status = 0;
    std::string head;
    std::string body;
};

int connectTo(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// One request on its own connection ("Connection: close"), read to the end.
Reply request(uint16_t port, const std::string& target, const std::string& authorization = {}) {
    // The read loop ends only when the server closes the connection, which is why the request asks
    // for "Connection: close"; one recv() call could return only part of the reply.
    Reply reply;
    int fd = connectTo(port);
    if (fd < 0) return reply;
    std::string text = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    if (!authorization.empty()) text += "Authorization: " + authorization + "\r\n";
    text += "\r\n";
    ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    std::string all;
    char buffer[4096];
    ssize_t n;
    while ((n = ::recv(fd, buffer, sizeof(buffer), 0)) > 0) all.append(buffer, n);
    ::close(fd);
    // The head is everything before the first blank line and the body is everything after it, kept
    // as sent.
    std::size_t end = all.find("\r\n\r\n");
    if (end == std::string::npos) return reply;
    reply.head = all.substr(0, end);
    reply.body = all.substr(end + 4);
    // In a status line such as "HTTP/1.1 200 OK" the code starts at offset 9, and atoi stops at
    // the following space, giving 200.
    reply.status = std::atoi(all.c_str() + 9);
    return reply;
}

// Base64-encodes "user:password" into a Basic header: each group of three bytes becomes four
// alphabet characters. "admin:pw:with colon" is 19 bytes, so seven groups give 28 characters, and
// the last group, holding one byte, ends in "==".
std::string basic(const std::string& user, const std::string& password) {
    static const char k[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string in = user + ":" + password, out;
    for (std::size_t i = 0; i < in.size(); i += 3) {
        uint32_t v = static_cast<unsigned char>(in[i]) << 16;
        if (i + 1 < in.size()) v |= static_cast<unsigned char>(in[i + 1]) << 8;
        if (i + 2 < in.size()) v |= static_cast<unsigned char>(in[i + 2]);
        out += k[(v >> 18) & 63];
        out += k[(v >> 12) & 63];
        // The third character is real only when the group has a second byte, and the fourth only
        // when it has a third; otherwise '=' pads.
        out += i + 1 < in.size() ? k[(v >> 6) & 63] : '=';
        out += i + 2 < in.size() ? k[v & 63] : '=';
    }
    return "Basic " + out;
}

// Returns the quoted value after the first nonce=" in a challenge head; empty when the head has
// none, as with a Basic-only camera.
std::string challengeNonce(const std::string& head) {
    std::size_t at = head.find("nonce=\"");
    if (at == std::string::npos) return {};
    at += 7;
    return head.substr(at, head.find('"', at) - at);
}

// Builds a Digest answer with qop=auth: HA1 hashes user, realm and password, HA2 hashes "GET" and
// the uri, and the response hashes HA1:nonce:nc:cnonce:auth:HA2. The realm, nc and cnonce are
// fixed, so the good cases pass only if the camera's realm is "fakecam".
std::string digest(const std::string& nonce, const std::string& user,
                   const std::string& password, const std::string& uri) {
    std::string ha1 = md5Hex(user + ":fakecam:" + password);
    std::string ha2 = md5Hex("GET:" + uri);
    std::string response = md5Hex(ha1 + ":" + nonce + ":00000001:c0ffee:auth:" + ha2);
    return "Digest username=\"" + user + "\", realm=\"fakecam\", nonce=\"" + nonce +
           "\", uri=\"" + uri + "\", qop=auth, nc=00000001, cnonce=\"c0ffee\", response=\"" +
           response + "\"";
}

struct Camera {
    // Members initialise in declaration order, so options is filled before cgi and server are
    // built from it. The routes are registered before start(), so they exist before any request
    // can arrive.
    explicit Camera(FakecamOptions o) : options(std::move(o)), cgi(options), server(options) {
        cgi.registerRoutes(server);
        EXPECT_TRUE(server.start());
    }
    FakecamOptions options;
    CameraCgi cgi;         // outlives the server whose threads call it
    FakecamServer server;
};

// The password holds a colon and a space, so the Basic "ok" cases pass only if the camera splits
// the decoded credentials at the first colon.
FakecamOptions withAuth(FakecamAuth auth, bool refuse = false) {
    FakecamOptions o;
    o.user = "admin";
    o.password = "pw:with colon";
    o.auth = auth;
    o.refuseAll = refuse;
    return o;
}

}  // namespace

TEST(FakecamOptions, ParsesEveryOptionAndRefusesBadValues) {
    const char* good[] = {"fakecam", "--port", "8081", "--user", "u", "--password=p",
                          "--auth", "digest", "--never-confirm", "--stall-cgi",
                          "--refuse-auth", "--log-fill", "102400", "--sync-delay-ms", "5",
                          "--param", "system_updateinterval=3600", "--width", "640",
                          "--height", "480", "--fps", "10", "--drop-after", "3", "--corrupt",
                          "--truncate", "--stall-stream", "--alternate-size", "640x480", "--bomb", "--endless-part", "unsized",
                          "--bare-lf-headers", "--pair-answers", "--stall-body"};
    FakecamOptions o;
    std::string error;
    // std::size(good) counts every argv entry, the program name included, as argc would.
    ASSERT_TRUE(parseFakecamOptions(std::size(good), good, o, error)) << error;
    EXPECT_EQ(o.port, 8081);
    EXPECT_EQ(o.user, "u");
    EXPECT_EQ(o.password, "p");
    EXPECT_EQ(o.auth, FakecamAuth::Digest);
    EXPECT_TRUE(o.neverConfirm && o.stallCgi && o.refuseAll);
    EXPECT_TRUE(o.bareLineFeeds && o.pairAnswers && o.stallBody);
    EXPECT_EQ(o.logFillBytes, 102400u);
    EXPECT_EQ(o.syncDelayMs, 5);
    ASSERT_EQ(o.params.size(), 1u);
    EXPECT_EQ(o.params[0].second, "3600");
    EXPECT_EQ(o.width, 640);
    EXPECT_EQ(o.height, 480);
    EXPECT_EQ(o.fps, 10);
    EXPECT_EQ(o.dropAfter, 3);
    EXPECT_TRUE(o.corrupt && o.truncate && o.stallStream);
    EXPECT_EQ(o.altWidth, 640);
    EXPECT_EQ(o.altHeight, 480);
    EXPECT_TRUE(o.bomb);
    EXPECT_EQ(o.endlessPart, FakecamOptions::EndlessPart::Unsized);

    // Each bad line breaks one rule: a port over 65535, a missing value, an unknown scheme, a
    // non-numeric rate, an empty parameter name, an unknown option, a size without "x", a width of
    // 8 and an unknown endless-part mode.
    const std::vector<std::vector<const char*>> bad = {
        {"fakecam", "--port", "70000"}, {"fakecam", "--port"},
        {"fakecam", "--auth", "ntlm"},  {"fakecam", "--fps", "abc"},
        {"fakecam", "--param", "=x"},   {"fakecam", "--bogus"},
        {"fakecam", "--alternate-size", "640"}, {"fakecam", "--alternate-size", "8x480"},
        {"fakecam", "--endless-part", "forever"},
    };
    for (const auto& args : bad) {
        FakecamOptions ignored;
        // args[1], the option under test, names the failing line in the message.
        EXPECT_FALSE(parseFakecamOptions(args.size(), args.data(), ignored, error)) << args[1];
        EXPECT_FALSE(error.empty());
    }
}

TEST(FakecamAuthTest, AcceptsOnlyTheConfiguredSchemesAndCredentials) {
    const std::string uri = "/cgi-bin/admin/getparam.cgi?system_hostname";
    struct Case {
        const char* name;
        FakecamAuth auth;
        bool refuse;
        bool useDigest;
        const char* password;
        int status;
    } cases[] = {
        {"basic ok", FakecamAuth::Basic, false, false, "pw:with colon", 200},
        {"basic wrong password", FakecamAuth::Basic, false, false, "pw", 401},
        {"digest ok", FakecamAuth::Digest, false, true, "pw:with colon", 200},
        {"digest wrong password", FakecamAuth::Digest, false, true, "nope", 401},
        {"basic on digest-only", FakecamAuth::Digest, false, false, "pw:with colon", 401},
        {"digest on basic-only", FakecamAuth::Basic, false, true, "pw:with colon", 401},
        {"any takes basic", FakecamAuth::Any, false, false, "pw:with colon", 200},
        {"any takes digest", FakecamAuth::Any, false, true, "pw:with colon", 200},
        {"refuse everyone", FakecamAuth::Any, true, false, "pw:with colon", 401},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh camera per case keeps nonces and state from one case out of the next.
        Camera camera(withAuth(c.auth, c.refuse));
        Reply challenge = request(camera.server.port(), uri);
        ASSERT_EQ(challenge.status, 401);
        // The challenge must offer Digest unless the camera is Basic-only, and Basic unless it is
        // Digest-only, so Any offers both.
        EXPECT_EQ(challenge.head.find("Digest realm") != std::string::npos,
                  c.auth != FakecamAuth::Basic);
        EXPECT_EQ(challenge.head.find("Basic realm") != std::string::npos,
                  c.auth != FakecamAuth::Digest);
        std::string authorization;
        if (c.useDigest) {
            std::string nonce = challengeNonce(challenge.head);
            if (nonce.empty()) {  // basic-only server: make up a nonce it never issued
                nonce = "00112233";
            }
            authorization = digest(nonce, "admin", c.password, uri);
        } else {
            authorization = basic("admin", c.password);
        }
        Reply reply = request(camera.server.port(), uri, authorization);
        EXPECT_EQ(reply.status, c.status);
        if (c.status == 200) {
            EXPECT_EQ(reply.body, "system_hostname='fakecam'\r\n");
        }
    }
}

// Digest must bind the answer to a nonce the camera issued and to the requested uri. "feed" was
// never issued, the second answer hashes getparam.cgi while asking for showlog.cgi, and the same
// issued nonce still works afterwards.
TEST(FakecamAuthTest, DigestRefusesForeignNonceAndOtherUri) {
    Camera camera(withAuth(FakecamAuth::Digest));
    const std::string uri = "/cgi-bin/admin/showlog.cgi";
    std::string nonce = challengeNonce(request(camera.server.port(), uri).head);
    ASSERT_FALSE(nonce.empty());
    EXPECT_EQ(request(camera.server.port(), uri, digest("feed", "admin", "pw:with colon", uri))
                  .status,
              401);
    EXPECT_EQ(request(camera.server.port(), uri,
                      digest(nonce, "admin", "pw:with colon", "/cgi-bin/admin/getparam.cgi"))
                  .status,
              401);
    EXPECT_EQ(request(camera.server.port(), uri, digest(nonce, "admin", "pw:with colon", uri))
                  .status,
              200);
}

TEST(CameraCgiTest, SetparamStoresDecodedValuesAndAutoSyncIsLogged) {
    FakecamOptions o = withAuth(FakecamAuth::Basic);
    o.syncDelayMs = 0;
    Camera camera(o);
    const std::string auth = basic("admin", "pw:with colon");
    uint16_t port = camera.server.port();

    // Before any setparam the interval reads '0' and the log holds no sync line, so the later
    // checks see effects of this request only.
    EXPECT_EQ(request(port, "/cgi-bin/admin/getparam.cgi?system_updateinterval", auth).body,
              "system_updateinterval='0'\r\n");
    EXPECT_EQ(camera.cgi.logText().find("Sync with NTP server"), std::string::npos);

    Reply set = request(port,
                        "/cgi-bin/admin/setparam.cgi?method=auto&system_updateinterval=3600"
                        "&system_ntp=10.0.0.1%26method%3Dkeep",
                        auth);
    ASSERT_EQ(set.status, 200);
    EXPECT_EQ(camera.cgi.param("system_ntp"), "10.0.0.1&method=keep");
    EXPECT_EQ(camera.cgi.param("method"), "auto");
    EXPECT_EQ(camera.cgi.param("system_updateinterval"), "3600");

    std::string log = request(port, "/cgi-bin/admin/showlog.cgi", auth).body;
    std::size_t at = log.rfind("Sync with NTP server: [");
    ASSERT_NE(at, std::string::npos) << log;
    // [YYYY/MM/DD hh:mm:ss]
    std::string stamp = log.substr(at + 23, 20);
    EXPECT_EQ(stamp[4], '/');
    EXPECT_EQ(stamp[7], '/');
    EXPECT_EQ(stamp[10], ' ');
    EXPECT_EQ(stamp[13], ':');
    EXPECT_EQ(stamp[19], ']');
}

TEST(CameraCgiTest, FaultModesAndLogFill) {
    FakecamOptions o = withAuth(FakecamAuth::Basic);
    o.syncDelayMs = 0;
    // neverConfirm keeps the sync line out of the log even after method=auto, and logFillBytes
    // makes showlog answer exactly 102400 bytes.
    o.neverConfirm = true;
    o.logFillBytes = 100 * 1024;
    Camera camera(o);
    const std::string auth = basic("admin", "pw:with colon");
    ASSERT_EQ(request(camera.server.port(), "/cgi-bin/admin/setparam.cgi?method=auto", auth)
                  .status,
              200);
    std::string log = request(camera.server.port(), "/cgi-bin/admin/showlog.cgi", auth).body;
    EXPECT_EQ(log.size(), 100u * 1024u);
    EXPECT_EQ(log.find("Sync with NTP server"), std::string::npos);
    EXPECT_EQ(request(camera.server.port(), "/nowhere", auth).status, 404);
}

TEST(CameraCgiTest, StalledCameraAnswersNothingAndStopsCleanly) {
    FakecamOptions o = withAuth(FakecamAuth::Basic);
    o.stallCgi = true;
    auto camera = std::make_unique<Camera>(o);
    uint16_t port = camera->server.port();
    auto pending = std::async(std::launch::async, [port] {
        return request(port, "/cgi-bin/admin/getparam.cgi", basic("admin", "pw:with colon"));
    });
    // The request must still be pending after 300 ms, proving the stalled CGI answers nothing;
    // stop() must then end it.
    EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    camera->server.stop();
    // get() would hang if stop() left the stalled connection open.
    Reply reply = pending.get();  // the connection closes without an answer
    EXPECT_EQ(reply.status, 0);
}

TEST(FakecamServerTest, EndlessStreamEndsWhenServerStops) {
    FakecamServer server(FakecamOptions{});
    std::atomic<int> chunks{0};
    // The handler writes 1 KiB blocks until write() fails, which happens only when the connection
    // breaks or the server stops.
    server.addRoute("/stream", [&](const HttpRequest&, ResponseWriter& writer) {
        writer.beginStream(200, {{"Content-Type", "application/octet-stream"}});
        std::string block(1024, 'x');
        while (writer.write(block)) ++chunks;
    }, false);
    ASSERT_TRUE(server.start());
    int fd = connectTo(server.port());
    ASSERT_GE(fd, 0);
    std::string text = "GET /stream HTTP/1.1\r\nHost: x\r\n\r\n";
    ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    char buffer[4096];
    std::size_t received = 0;
    // Reading 64 KiB proves the handler is streaming; the test then stops reading, so the writer
    // can block in send() once the socket buffers fill.
    while (received < 64 * 1024) {
        ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
        ASSERT_GT(n, 0);
        received += n;
    }
    server.stop();  // must not hang on the writer blocked in send()
    EXPECT_GT(chunks.load(), 0);
    ::close(fd);
}
