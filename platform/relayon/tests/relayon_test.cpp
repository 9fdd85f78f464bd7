/*
 * Relayon against the loopback camera (in-process): argument checks, the callback order
 * and codes, reading a body in pieces (including one large enough to pause the transfer),
 * Basic and Digest, refusal, cancellation through a removed token, and traces that never
 * carry credentials.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "Relayon.h"
#include "camera_cgi.h"
#include "fakecam_server.h"
#include "relayon_trace.h"

using namespace fakecam;

namespace {

// Drives one request the way a client does: read in pieces of `chunk` bytes until the end.
struct Client {
    RELAYON_HANDLE agent = nullptr;
    RELAYON_HANDLE conn = nullptr;
    RELAYON_HANDLE transfer = nullptr;
    TSmoHttpRequest request{};
    TSmoSlotRecord slots{};
    std::vector<char> buffer;
    uint32_t chunk = 7;

    std::mutex mutex;
    std::condition_variable cv;
    bool ended = false;
    std::vector<std::string> events;  // "started:<status>", "read:<n>", "end:<status>"
    std::string body;
    int32_t endStatus = 0;

    Client() { EXPECT_EQ(SCHEAGENT_Initialize(&agent, 1), 0); }
    ~Client() {
        if (transfer) COMMON_TI_Release(&transfer);
        SCHEAGENT_Release(&agent);
    }

    static int32_t onStarted(TRelayonCallbackRecord* r) {
        Client* self = static_cast<Client*>(r->pContext);
        self->events.push_back("started:" + std::to_string(r->iStatus));
        if (r->iStatus != 0) return self->finish(r->iStatus), 0;
        self->readMore(r->dwReadCookie);
        return 0;
    }
    static int32_t onRead(TRelayonCallbackRecord* r) {
        Client* self = static_cast<Client*>(r->pContext);
        if (r->iStatus != 0) {
            self->events.push_back("end:" + std::to_string(r->iStatus));
            return self->finish(r->iStatus), 0;
        }
        self->events.push_back("read:" + std::to_string(r->dwBytesRead));
        EXPECT_LE(r->dwBytesRead, self->chunk);
        self->body.append(self->buffer.data(), r->dwBytesRead);
        self->readMore(r->dwReadCookie);
        return 0;
    }
    void readMore(uint32_t cookie) {
        buffer.resize(chunk);
        if (COMMON_TI_ReadData(transfer, cookie, onRead, this, chunk, buffer.data(), 1) != 0)
            finish(-1);
    }
    void finish(int32_t status) {
        if (transfer) COMMON_TI_Release(&transfer);
        std::lock_guard<std::mutex> lock(mutex);
        endStatus = status;
        ended = true;
        cv.notify_all();
    }

    int32_t start(uint16_t port, const char* path, const char* query, const char* user = "",
                  const char* password = "") {
        std::memset(&request, 0, sizeof(request));
        int32_t rc = SMO_HttpRequest_SetConn(&request.hConn, 0, 0, 0, "127.0.0.1", port);
        if (rc < 0) return rc;
        request.tToken.dwTimeLimit = 5000;
        request.tToken.pSelf = &request.tToken;
        EXPECT_EQ(STATOKEN_TouchToken(&request.tToken), 0);
        std::strcpy(request.szPath, path);
        std::strcpy(request.szQuery, query);
        std::strcpy(request.szUser, user);
        std::strcpy(request.szPassword, password);
        slots.phTransfer = &transfer;
        return SMO_HttpRequest_InitEx(agent, &request, onStarted, this, &request.hConn, &slots, 0);
    }
    bool wait(int ms = 10000) {
        std::unique_lock<std::mutex> lock(mutex);
        return cv.wait_for(lock, std::chrono::milliseconds(ms), [this] { return ended; });
    }
};

FakecamOptions cameraOptions(FakecamAuth auth) {
    FakecamOptions o;
    o.user = "operator";
    o.password = "Zq9!secret";
    o.auth = auth;
    return o;
}

struct CameraFixture : ::testing::Test {
    void startCamera(FakecamOptions o) {
        server.reset();
        cgi = std::make_unique<CameraCgi>(o);
        server = std::make_unique<FakecamServer>(o);
        cgi->registerRoutes(*server);
        server->addRoute("/big", [](const HttpRequest&, ResponseWriter& w) {
            std::string body(3 * 1024 * 1024 + 17, '\0');
            for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 23);
            w.send(200, "application/octet-stream", body);
        }, false);
        ASSERT_TRUE(server->start());
        port = server->port();
    }
    // The camera's CGI outlives the server whose threads call it.
    std::unique_ptr<CameraCgi> cgi;
    std::unique_ptr<FakecamServer> server;
    uint16_t port = 0;
};

std::vector<std::string> g_traces;
void captureTrace(const char* text) { g_traces.emplace_back(text); }

}  // namespace

TEST(RelayonRecords, FieldsKeepTheirOrderAndWidths) {
    // Pointer fields are pointer-sized here; 32-bit builds assert the exact offsets.
    EXPECT_LT(offsetof(TStaToken, dwTimeLimit), offsetof(TStaToken, pSelf));
    EXPECT_LT(offsetof(TStaToken, pSelf), offsetof(TStaToken, dwReserved1));
    EXPECT_EQ(offsetof(TSmoHttpRequest, tToken), 0u);
    EXPECT_EQ(offsetof(TSmoHttpRequest, pResponseText), sizeof(TStaToken));
    EXPECT_EQ(offsetof(TSmoHttpRequest, hConn), sizeof(TStaToken) + sizeof(void*));
    EXPECT_EQ(offsetof(TSmoHttpRequest, szQuery) - offsetof(TSmoHttpRequest, szPath), 1025u);
    EXPECT_EQ(offsetof(TSmoHttpRequest, szUser) - offsetof(TSmoHttpRequest, szQuery), 1025u);
    EXPECT_EQ(offsetof(TSmoHttpRequest, szPassword) - offsetof(TSmoHttpRequest, szUser), 65u);
    EXPECT_EQ(sizeof(TSmoHttpRequest::szPassword), 65u);
    EXPECT_EQ(offsetof(TSmoHttpRequest, szPath) - offsetof(TSmoHttpRequest, abyReserved0), 545u);
    EXPECT_EQ(offsetof(TRelayonCallbackRecord, dwReadCookie), 0u);
    EXPECT_LT(offsetof(TRelayonCallbackRecord, pContext), offsetof(TRelayonCallbackRecord, dwBytesRead));
    EXPECT_LT(offsetof(TRelayonCallbackRecord, dwBytesRead), offsetof(TRelayonCallbackRecord, iStatus));
    EXPECT_EQ(offsetof(TSmoSlotRecord, phTransfer), 0u);
}

TEST(RelayonArguments, RefusesBadArgumentsAndFieldsThatAreNotTerminated) {
    RELAYON_HANDLE agent = nullptr;
    EXPECT_EQ(SCHEAGENT_Initialize(nullptr, 1), RELAYON_E_INVALIDARG);
    EXPECT_EQ(SCHEAGENT_Initialize(&agent, 2), RELAYON_E_INVALIDARG);
    ASSERT_EQ(SCHEAGENT_Initialize(&agent, 1), 0);

    RELAYON_HANDLE conn = nullptr;
    struct HostCase {
        const char* host;
        int32_t port;
        int32_t code;
    } hosts[] = {
        {"127.0.0.1", 80, 0},          {"camera-1.local", 8080, 0},
        {"[::1]", 80, 0},              {"", 80, RELAYON_E_INVALIDARG},
        {"127.0.0.1", 0, RELAYON_E_INVALIDARG}, {"127.0.0.1", 65536, RELAYON_E_INVALIDARG},
        {"evil.com/x?", 80, RELAYON_E_INVALIDARG}, {"user@host", 80, RELAYON_E_INVALIDARG},
        {"a b", 80, RELAYON_E_INVALIDARG},
    };
    for (const HostCase& c : hosts)
        EXPECT_EQ(SMO_HttpRequest_SetConn(&conn, 0, 0, 0, c.host, c.port), c.code) << c.host;
    EXPECT_EQ(SMO_HttpRequest_SetConn(nullptr, 0, 0, 0, "h", 1), RELAYON_E_INVALIDARG);
    EXPECT_EQ(SMO_HttpRequest_SetConn(&conn, 0, 0, 0, nullptr, 1), RELAYON_E_INVALIDARG);

    TStaToken token{};
    EXPECT_EQ(STATOKEN_TouchToken(&token), RELAYON_E_INVALIDARG);  // not self-addressed
    token.pSelf = &token;
    EXPECT_EQ(STATOKEN_TouchToken(&token), 0);

    auto noop = [](TRelayonCallbackRecord*) -> int32_t { return 0; };
    struct RequestCase {
        const char* name;
        void (*edit)(TSmoHttpRequest&);
    } cases[] = {
        {"path not terminated in its field",
         [](TSmoHttpRequest& r) { std::memset(r.szPath, 'a', sizeof(r.szPath)); r.szPath[0] = '/'; }},
        {"query not terminated", [](TSmoHttpRequest& r) { std::memset(r.szQuery, 'q', sizeof(r.szQuery)); }},
        {"user not terminated", [](TSmoHttpRequest& r) { std::memset(r.szUser, 'u', sizeof(r.szUser)); }},
        {"password not terminated",
         [](TSmoHttpRequest& r) { std::memset(r.szPassword, 'p', sizeof(r.szPassword)); }},
        {"relative path", [](TSmoHttpRequest& r) { std::strcpy(r.szPath, "cgi-bin/x"); }},
        {"space in path", [](TSmoHttpRequest& r) { std::strcpy(r.szPath, "/a b"); }},
        {"line break in query",
         [](TSmoHttpRequest& r) { std::strcpy(r.szQuery, "?a=1\r\nX-Injected: 1"); }},
        {"fragment in query", [](TSmoHttpRequest& r) { std::strcpy(r.szQuery, "?a=1#b"); }},
    };
    for (const RequestCase& c : cases) {
        TSmoHttpRequest request{};
        ASSERT_EQ(SMO_HttpRequest_SetConn(&request.hConn, 0, 0, 0, "127.0.0.1", 9), 0);
        std::strcpy(request.szPath, "/cgi-bin/admin/showlog.cgi");
        c.edit(request);
        RELAYON_HANDLE transfer = nullptr;
        TSmoSlotRecord slots{&transfer, 0, 0};
        EXPECT_EQ(SMO_HttpRequest_InitEx(agent, &request, noop, nullptr, &request.hConn, &slots, 0),
                  RELAYON_E_INVALIDARG)
            << c.name;
        EXPECT_EQ(transfer, nullptr) << c.name;
    }
    RELAYON_HANDLE stale = &token;
    EXPECT_EQ(COMMON_TI_Release(&stale), RELAYON_E_INVALIDARG);
    EXPECT_EQ(COMMON_TI_ReadData(stale, 0, noop, nullptr, 1, &token, 1), RELAYON_E_INVALIDARG);
    EXPECT_EQ(SCHEAGENT_RemoveToken(agent, 0, &token), RELAYON_E_NOTFOUND);
    EXPECT_EQ(SCHEAGENT_Release(&agent), 0);
    EXPECT_EQ(agent, nullptr);
    EXPECT_EQ(SCHEAGENT_Release(&agent), RELAYON_E_INVALIDARG);
}

TEST_F(CameraFixture, BodyArrivesInPiecesThenEndOfBodyForEachAuthScheme) {
    for (FakecamAuth auth : {FakecamAuth::Basic, FakecamAuth::Digest, FakecamAuth::Any}) {
        startCamera(cameraOptions(auth));
        Client client;
        ASSERT_EQ(client.start(port, "/cgi-bin/admin/getparam.cgi", "?system_hostname",
                               "operator", "Zq9!secret"),
                  0);
        ASSERT_TRUE(client.wait());
        EXPECT_EQ(client.endStatus, RELAYON_S_ENDOFBODY);
        EXPECT_EQ(client.body, "system_hostname='fakecam'\r\n");
        ASSERT_GE(client.events.size(), 3u);
        EXPECT_EQ(client.events.front(), "started:0");
        EXPECT_EQ(client.events.back(), "end:" + std::to_string(RELAYON_S_ENDOFBODY));
        server->stop();
    }
}

TEST_F(CameraFixture, LargeBodyIsDeliveredWholeThroughPauses) {
    startCamera(cameraOptions(FakecamAuth::Any));
    Client client;
    client.chunk = 20480;
    ASSERT_EQ(client.start(port, "/big", ""), 0);
    ASSERT_TRUE(client.wait(30000));
    EXPECT_EQ(client.endStatus, RELAYON_S_ENDOFBODY);
    ASSERT_EQ(client.body.size(), 3u * 1024 * 1024 + 17);
    for (std::size_t i = 0; i < client.body.size(); i += 4099)
        ASSERT_EQ(client.body[i], static_cast<char>('a' + i % 23)) << i;
}

TEST_F(CameraFixture, FailuresEndThroughTheStartedCallback) {
    struct Case {
        const char* name;
        bool refuseAll;
        const char* password;
        const char* path;
        int32_t status;
    } cases[] = {
        {"wrong password", false, "nope", "/cgi-bin/admin/showlog.cgi", RELAYON_E_HTTP_BASE + 401},
        {"everyone refused", true, "Zq9!secret", "/cgi-bin/admin/showlog.cgi",
         RELAYON_E_HTTP_BASE + 401},
        {"no such page", false, "Zq9!secret", "/nothing", RELAYON_E_HTTP_BASE + 404},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakecamOptions o = cameraOptions(FakecamAuth::Any);
        o.refuseAll = c.refuseAll;
        startCamera(o);
        Client client;
        ASSERT_EQ(client.start(port, c.path, "", "operator", c.password), 0);
        ASSERT_TRUE(client.wait());
        EXPECT_EQ(client.endStatus, c.status);
        EXPECT_EQ(client.events, std::vector<std::string>{"started:" + std::to_string(c.status)});
        server->stop();
    }
    // Nobody listening.
    startCamera(cameraOptions(FakecamAuth::Any));
    uint16_t closedPort = port;
    server->stop();
    server.reset();
    Client client;
    ASSERT_EQ(client.start(closedPort, "/x", ""), 0);
    ASSERT_TRUE(client.wait());
    EXPECT_EQ(client.endStatus, RELAYON_E_CONNECT);
}

TEST_F(CameraFixture, RemovedTokenEndsTheRequestThroughACallback) {
    FakecamOptions o = cameraOptions(FakecamAuth::Any);
    o.stallCgi = true;
    startCamera(o);
    Client client;
    ASSERT_EQ(client.start(port, "/cgi-bin/admin/getparam.cgi", "?x", "operator", "Zq9!secret"), 0);
    EXPECT_FALSE(client.wait(300));  // the camera never answers
    ASSERT_EQ(SCHEAGENT_RemoveToken(client.agent, 0, client.request.tToken.pSelf), 0);
    ASSERT_TRUE(client.wait());
    EXPECT_EQ(client.endStatus, RELAYON_E_CANCELLED);
    EXPECT_EQ(client.events, std::vector<std::string>{"started:" + std::to_string(RELAYON_E_CANCELLED)});
}

TEST_F(CameraFixture, TracesNeverCarryCredentials) {
    g_traces.clear();
    relayon::setTraceSink(captureTrace);
    startCamera(cameraOptions(FakecamAuth::Any));
    for (const char* password : {"Zq9!secret", "wrong-Zq9!secret"}) {
        Client client;
        ASSERT_EQ(client.start(port, "/cgi-bin/admin/showlog.cgi", "", "operator", password), 0);
        ASSERT_TRUE(client.wait());
    }
    server->stop();
    Client refused;  // connection failure: the error text names the URL
    ASSERT_EQ(refused.start(port, "/cgi-bin/admin/showlog.cgi", "", "operator", "Zq9!secret"), 0);
    ASSERT_TRUE(refused.wait());
    relayon::setTraceSink(nullptr);
    ASSERT_FALSE(g_traces.empty());
    for (const std::string& text : g_traces) {
        EXPECT_EQ(text.find("Zq9!secret"), std::string::npos) << text;
        EXPECT_EQ(text.find("operator"), std::string::npos) << text;
    }
}
