/*
 * Relayon against the loopback camera (in-process): argument checks, the callback order
 * and codes, reading a body in pieces (including one large enough to pause the transfer,
 * and a long one read in small pieces with the queue kept bounded), Basic and Digest,
 * refusal, cancellation through a removed token, hostile cameras (bare LF head lines,
 * silence past the time limit), releases racing callbacks, and traces that never carry
 * credentials.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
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
    // Defaults to 7, so the 27-byte getparam answer "system_hostname='fakecam'\r\n" normally
    // arrives as reads of 7, 7, 7 and 6 bytes before the end status.
    uint32_t chunk = 7;
    // Copied into the token's dwTimeLimit by start(). Tests change it before calling start(), and
    // 0 turns the limit off.
    uint32_t limit = 5000;
    bool keepBody = true;  // false: only count the bytes and check their pattern
    // Counts bytes across all read callbacks, so the pattern position keeps running from one piece
    // to the next and does not restart at each buffer.
    std::size_t received = 0;
    bool patternBroken = false;

    std::mutex mutex;
    std::condition_variable cv;
    bool ended = false;
    std::vector<std::string> events;  // "started:<status>", "read:<n>", "end:<status>"
    std::string body;
    int32_t endStatus = 0;

    // False when the agent was passed in. The destructor then leaves the agent alone, and whoever
    // created it must release it.
    bool ownsAgent = true;

    // Each client gets its own agent. Initialize accepts only 1 as its second argument, as the
    // argument test shows.
    Client() { EXPECT_EQ(SCHEAGENT_Initialize(&agent, 1), 0); }
    // On an agent the caller keeps.
    explicit Client(RELAYON_HANDLE shared) : agent(shared), ownsAgent(false) {}
    // The transfer is released before the agent. finish() may already have released it from a
    // callback.
    ~Client() {
        if (transfer) COMMON_TI_Release(&transfer);
        if (ownsAgent) SCHEAGENT_Release(&agent);
    }

    // Runs once per request on the library's side. A nonzero status means the request failed
    // before any body, so there is no transfer to read and the client ends right away.
    static int32_t onStarted(TRelayonCallbackRecord* r) {
        Client* self = static_cast<Client*>(r->pContext);
        self->events.push_back("started:" + std::to_string(r->iStatus));
        // The comma expression ends the client and still returns 0 to the library.
        if (r->iStatus != 0) return self->finish(r->iStatus), 0;
        self->readMore(r->dwReadCookie);
        return 0;
    }
    // A nonzero status ends the body: RELAYON_S_ENDOFBODY on a normal end, or an error such as a
    // timeout midway. The status is recorded as the last event.
    static int32_t onRead(TRelayonCallbackRecord* r) {
        Client* self = static_cast<Client*>(r->pContext);
        if (r->iStatus != 0) {
            self->events.push_back("end:" + std::to_string(r->iStatus));
            return self->finish(r->iStatus), 0;
        }
        self->events.push_back("read:" + std::to_string(r->dwBytesRead));
        // The library never fills more than the buffer size passed to ReadData.
        EXPECT_LE(r->dwBytesRead, self->chunk);
        if (self->keepBody) {
            self->body.append(self->buffer.data(), r->dwBytesRead);
        } else {
            // Checks each byte against 'a' + offset % 23 instead of keeping it, so a 32 MiB body
            // costs no memory here. For example, byte 23 must be 'a' again.
            for (uint32_t i = 0; i < r->dwBytesRead; ++i, ++self->received)
                if (self->buffer[i] != static_cast<char>('a' + self->received % 23))
                    self->patternBroken = true;
        }
        // Each successful read queues the next one with the cookie from this record. The chain
        // stops only when a callback carries a nonzero status.
        self->readMore(r->dwReadCookie);
        return 0;
    }
    // Resizes on every call because tests set `chunk` after construction. The size passed to
    // ReadData and the buffer's size always match.
    void readMore(uint32_t cookie) {
        buffer.resize(chunk);
        // A refused ReadData produces no callback, so the client ends itself with -1. Otherwise
        // wait() would time out.
        if (COMMON_TI_ReadData(transfer, cookie, onRead, this, chunk, buffer.data(), 1) != 0)
            finish(-1);
    }
    // Called on the library's callback thread. The transfer is released before taking the lock.
    // The lock then publishes endStatus and `ended` to the test thread blocked in wait().
    void finish(int32_t status) {
        if (transfer) COMMON_TI_Release(&transfer);
        std::lock_guard<std::mutex> lock(mutex);
        endStatus = status;
        ended = true;
        cv.notify_all();
    }

    int32_t start(uint16_t port, const char* path, const char* query, const char* user = "",
                  const char* password = "") {
        // Clears every fixed-size text field, so each one is terminated after the copies below.
        std::memset(&request, 0, sizeof(request));
        int32_t rc = SMO_HttpRequest_SetConn(&request.hConn, 0, 0, 0, "127.0.0.1", port);
        if (rc < 0) return rc;
        request.tToken.dwTimeLimit = limit;
        // STATOKEN_TouchToken refuses a token whose pSelf is not its own address.
        request.tToken.pSelf = &request.tToken;
        EXPECT_EQ(STATOKEN_TouchToken(&request.tToken), 0);
        std::strcpy(request.szPath, path);
        std::strcpy(request.szQuery, query);
        std::strcpy(request.szUser, user);
        std::strcpy(request.szPassword, password);
        // InitEx writes the new transfer handle through this pointer.
        slots.phTransfer = &transfer;
        // The return value covers only argument checks. Connection, auth and HTTP failures arrive
        // later as a nonzero status in onStarted.
        return SMO_HttpRequest_InitEx(agent, &request, onStarted, this, &request.hConn, &slots, 0);
    }
    // Returns false if no end arrives within `ms`. The removed-token test relies on that to show
    // that a stalled camera has not answered yet.
    bool wait(int ms = 10000) {
        std::unique_lock<std::mutex> lock(mutex);
        return cv.wait_for(lock, std::chrono::milliseconds(ms), [this] { return ended; });
    }
};

// The camera's expected user name and password, which the tests also send or deliberately get
// wrong.
FakecamOptions cameraOptions(FakecamAuth auth) {
    FakecamOptions o;
    o.user = "operator";
    o.password = "Zq9!secret";
    o.auth = auth;
    return o;
}

struct CameraFixture : ::testing::Test {
    void startCamera(FakecamOptions o) {
        // Stops the old server first, because assigning `cgi` destroys the old CGI that the old
        // server's threads may still be calling.
        server.reset();
        cgi = std::make_unique<CameraCgi>(o);
        server = std::make_unique<FakecamServer>(o);
        cgi->registerRoutes(*server);
        server->addRoute("/big", [](const HttpRequest&, ResponseWriter& w) {
            // Makes 3 MiB + 17 = 3145745 bytes with byte i = 'a' + i % 23, so any position can be
            // checked on arrival.
            std::string body(3 * 1024 * 1024 + 17, '\0');
            for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 23);
            w.send(200, "application/octet-stream", body);
        }, false);
        // A long body, sent in pieces without a length (it ends when the connection closes).
        server->addRoute(
            "/long",
            [](const HttpRequest& request, ResponseWriter& w) {
                const std::size_t size = std::stoul(request.query);
                // 23 × 2849 = 65527 bytes. Each piece starts at 'a', so back-to-back pieces
                // continue the pattern without a seam.
                std::string piece(23 * 2849, '\0');  // whole turns of the pattern
                for (std::size_t i = 0; i < piece.size(); ++i)
                    piece[i] = static_cast<char>('a' + i % 23);
                w.beginStream(200, {{"Content-Type", "application/octet-stream"}});
                // The last piece is cut short by min. For 32 MiB, 512 full pieces make 33549824
                // bytes and the 513th sends the remaining 4608. A failed write means the client
                // went away, so the handler stops.
                for (std::size_t sent = 0; sent < size; sent += piece.size())
                    if (!w.write(piece.data(), std::min(piece.size(), size - sent))) return;
            },
            false);
        ASSERT_TRUE(server->start());
        port = server->port();
    }
    // The camera's CGI outlives the server whose threads call it.
    std::unique_ptr<CameraCgi> cgi;
    // Declared after `cgi`, so it is destroyed first: members are destroyed in reverse order.
    std::unique_ptr<FakecamServer> server;
    uint16_t port = 0;
};

// Collects every trace line while captureTrace is installed as the sink.
std::vector<std::string> g_traces;
void captureTrace(const char* text) { g_traces.emplace_back(text); }

}  // namespace

// The records are laid out for a host that passes raw structs. The gaps between offsets pin each
// field's width, so a field that is resized or moved in the header fails here.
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
    // 545 bytes of reserved space lie between abyReserved0 and szPath.
    EXPECT_EQ(offsetof(TSmoHttpRequest, szPath) - offsetof(TSmoHttpRequest, abyReserved0), 545u);
    EXPECT_EQ(offsetof(TRelayonCallbackRecord, dwReadCookie), 0u);
    EXPECT_LT(offsetof(TRelayonCallbackRecord, pContext), offsetof(TRelayonCallbackRecord, dwBytesRead));
    EXPECT_LT(offsetof(TRelayonCallbackRecord, dwBytesRead), offsetof(TRelayonCallbackRecord, iStatus));
    EXPECT_EQ(offsetof(TSmoSlotRecord, phTransfer), 0u);
}

TEST(RelayonArguments, RefusesBadArgumentsAndFieldsThatAreNotTerminated) {
    RELAYON_HANDLE agent = nullptr;
    EXPECT_EQ(SCHEAGENT_Initialize(nullptr, 1), RELAYON_E_INVALIDARG);
    // Only 1 is accepted as the second argument.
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
    // Names, dotted IPv4 and bracketed IPv6 are accepted. Empty hosts, ports outside 1..65535, and
    // hosts containing '/', '?', '@' or a space are refused. The same conn slot is reused for each
    // case.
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
    // Each case starts from a request that would otherwise pass and breaks exactly one thing. A
    // refusal can then be tied to that edit alone.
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
        // A refused request must not leave a handle in the slot.
        EXPECT_EQ(transfer, nullptr) << c.name;
    }
    // A pointer the library never returned as a transfer. Release and ReadData must refuse it
    // without touching it.
    RELAYON_HANDLE stale = &token;
    EXPECT_EQ(COMMON_TI_Release(&stale), RELAYON_E_INVALIDARG);
    EXPECT_EQ(COMMON_TI_ReadData(stale, 0, noop, nullptr, 1, &token, 1), RELAYON_E_INVALIDARG);
    // This token was never given to the agent through a request, so there is nothing to remove.
    EXPECT_EQ(SCHEAGENT_RemoveToken(agent, 0, &token), RELAYON_E_NOTFOUND);
    EXPECT_EQ(SCHEAGENT_Release(&agent), 0);
    // Release clears the caller's handle, which is why the second release is refused.
    EXPECT_EQ(agent, nullptr);
    EXPECT_EQ(SCHEAGENT_Release(&agent), RELAYON_E_INVALIDARG);
}

TEST_F(CameraFixture, BodyArrivesInPiecesThenEndOfBodyForEachAuthScheme) {
    // A new camera is started for each scheme. startCamera drops the previous server, and the loop
    // also stops it.
    for (FakecamAuth auth : {FakecamAuth::Basic, FakecamAuth::Digest, FakecamAuth::Any}) {
        startCamera(cameraOptions(auth));
        Client client;
        ASSERT_EQ(client.start(port, "/cgi-bin/admin/getparam.cgi", "?system_hostname",
                               "operator", "Zq9!secret"),
                  0);
        ASSERT_TRUE(client.wait());
        EXPECT_EQ(client.endStatus, RELAYON_S_ENDOFBODY);
        EXPECT_EQ(client.body, "system_hostname='fakecam'\r\n");
        // At least a start, one read and the end. With 7-byte reads the 27-byte body gives
        // started, four reads and end.
        ASSERT_GE(client.events.size(), 3u);
        EXPECT_EQ(client.events.front(), "started:0");
        EXPECT_EQ(client.events.back(), "end:" + std::to_string(RELAYON_S_ENDOFBODY));
        server->stop();
    }
}

TEST_F(CameraFixture, LargeBodyIsDeliveredWholeThroughPauses) {
    startCamera(cameraOptions(FakecamAuth::Any));
    Client client;
    // 3145745 bytes in 20480-byte reads means at least 154 read callbacks.
    client.chunk = 20480;
    ASSERT_EQ(client.start(port, "/big", ""), 0);
    ASSERT_TRUE(client.wait(30000));
    EXPECT_EQ(client.endStatus, RELAYON_S_ENDOFBODY);
    ASSERT_EQ(client.body.size(), 3u * 1024 * 1024 + 17);
    // Samples every 4099th byte instead of all three million. A shifted or dropped piece still
    // breaks the pattern at a sampled position.
    for (std::size_t i = 0; i < client.body.size(); i += 4099)
        ASSERT_EQ(client.body[i], static_cast<char>('a' + i % 23)) << i;
}

TEST_F(CameraFixture, LongBodyReadInSmallPiecesKeepsTheQueueBounded) {
    startCamera(cameraOptions(FakecamAuth::Any));
    Client client;
    client.chunk = 4096;
    // Only counts and checks the pattern, so the test keeps nothing of the 32 MiB body.
    client.keepBody = false;
    client.limit = 0;  // no time limit: only the size matters here
    const std::size_t size = 32u * 1024 * 1024;
    // Reset just before the request, so the peak measures this transfer alone.
    relayon::resetQueuePeak();
    ASSERT_EQ(client.start(port, "/long", ("?" + std::to_string(size)).c_str()), 0);
    // At 4096 bytes per read, 32 MiB takes at least 8192 read callbacks, hence the long wait.
    ASSERT_TRUE(client.wait(120000));
    EXPECT_EQ(client.endStatus, RELAYON_S_ENDOFBODY);
    EXPECT_EQ(client.received, size);
    EXPECT_FALSE(client.patternBroken);
    // What is held follows what is unread (paused at 1 MB), not what was read.
    EXPECT_LT(relayon::queuePeak(), 4u * 1024 * 1024);
}

TEST_F(CameraFixture, HostileCameras) {
    // Expected first and last events for each hostile mode, built from the status codes.
    const std::string ok = "started:0", end = "end:" + std::to_string(RELAYON_S_ENDOFBODY);
    const std::string timedOut = "started:" + std::to_string(RELAYON_E_TIMEOUT);
    struct Case {
        const char* name;
        void (*mode)(FakecamOptions&);
        uint32_t limit;
        std::string firstEvent, lastEvent;
        const char* body;
    } cases[] = {
        {"head lines end in a bare LF", [](FakecamOptions& o) { o.bareLineFeeds = true; }, 5000, ok,
         end, "system_hostname='fakecam'\r\n"},
        {"silent past the time limit", [](FakecamOptions& o) { o.stallCgi = true; }, 300, timedOut,
         timedOut, ""},
        {"silent halfway through the body", [](FakecamOptions& o) { o.stallBody = true; }, 300, ok,
         "end:" + std::to_string(RELAYON_E_TIMEOUT), "system_hostnam"},
    };
    // SCOPED_TRACE names the failing mode in each assertion message. The camera is rebuilt with
    // that mode alone switched on.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakecamOptions o = cameraOptions(FakecamAuth::Digest);
        c.mode(o);
        startCamera(o);
        Client client;
        // 300 for the stalling modes, so the request gives up well before the 20-second wait.
        client.limit = c.limit;
        ASSERT_EQ(client.start(port, "/cgi-bin/admin/getparam.cgi", "?system_hostname", "operator",
                               "Zq9!secret"),
                  0);
        ASSERT_TRUE(client.wait(20000));
        ASSERT_FALSE(client.events.empty());
        EXPECT_EQ(client.events.front(), c.firstEvent);
        EXPECT_EQ(client.events.back(), c.lastEvent);
        // For the stalled body, "system_hostnam" is 14 bytes: exactly two full 7-byte reads arrive
        // before the timeout ends the body.
        EXPECT_EQ(client.body, c.body);
        server->stop();
    }
}

// Two requests on one agent whose answers arrive together: the first read callback releases
// the other transfer, which must get no callback from then on, even one already due.
TEST_F(CameraFixture, CallbackThatReleasesTheOtherRequestSilencesIt) {
    struct Pair;
    // One of two requests on a shared agent. `released` is set right after its transfer is
    // released, and any callback arriving after that counts as late.
    struct Side {
        Pair* pair;
        RELAYON_HANDLE transfer = nullptr;
        TSmoHttpRequest request{};
        TSmoSlotRecord slots{};
        char buffer[256];
        bool released = false;
        int lateCalls = 0;
    };
    struct Pair {
        RELAYON_HANDLE agent = nullptr;
        Side sides[2];
        int started = 0;
        std::mutex mutex;
        std::condition_variable cv;
        bool over = false;

        static Side& side(TRelayonCallbackRecord* r) { return *static_cast<Side*>(r->pContext); }
        // Both reads are queued from the second start. Both use the cookie from that second
        // start's record.
        static int32_t onStarted(TRelayonCallbackRecord* r) {
            Side& s = side(r);
            if (s.released) ++s.lateCalls;
            // The second start queues both reads, so both fall due in the same round.
            if (++s.pair->started == 2)
                for (Side& each : s.pair->sides)
                    COMMON_TI_ReadData(each.transfer, r->dwReadCookie, onRead, &each,
                                       sizeof(each.buffer), each.buffer, 1);
            return 0;
        }
        // The first read to arrive releases the other transfer, then its own, and marks the pair
        // over. The other side's read, possibly already due, must then never run.
        static int32_t onRead(TRelayonCallbackRecord* r) {
            Side& s = side(r);
            if (s.released) {
                ++s.lateCalls;
                return 0;
            }
            Pair* p = s.pair;
            Side& other = &s == &p->sides[0] ? p->sides[1] : p->sides[0];
            // Release must succeed on a transfer whose callback is pending but not yet running.
            EXPECT_EQ(COMMON_TI_Release(&other.transfer), 0);
            other.released = true;
            COMMON_TI_Release(&s.transfer);
            s.released = true;
            std::lock_guard<std::mutex> lock(p->mutex);
            p->over = true;
            p->cv.notify_all();
            return 0;
        }
    };
    FakecamOptions o = cameraOptions(FakecamAuth::Basic);
    // The camera holds back the two answers and sends them together, so both reads fall due in the
    // same round.
    o.pairAnswers = true;
    startCamera(o);
    Pair pair;
    ASSERT_EQ(SCHEAGENT_Initialize(&pair.agent, 1), 0);
    for (Side& s : pair.sides) {
        s.pair = &pair;
        ASSERT_EQ(SMO_HttpRequest_SetConn(&s.request.hConn, 0, 0, 0, "127.0.0.1", port), 0);
        s.request.tToken.dwTimeLimit = 10000;
        s.request.tToken.pSelf = &s.request.tToken;
        std::strcpy(s.request.szPath, "/cgi-bin/admin/getparam.cgi");
        std::strcpy(s.request.szUser, "operator");
        std::strcpy(s.request.szPassword, "Zq9!secret");
        s.slots.phTransfer = &s.transfer;
        // Empty query: the value-initialized request leaves szQuery all zero.
        ASSERT_EQ(SMO_HttpRequest_InitEx(pair.agent, &s.request, Pair::onStarted, &s,
                                         &s.request.hConn, &s.slots, 0),
                  0);
    }
    {
        std::unique_lock<std::mutex> lock(pair.mutex);
        ASSERT_TRUE(pair.cv.wait_for(lock, std::chrono::seconds(20), [&] { return pair.over; }));
    }
    // A further request on the same agent: once it is through, every round that could have
    // called the released transfers has run.
    Client fence(pair.agent);
    // Shares the pair's agent (ownsAgent is false), so the test releases the agent itself below.
    ASSERT_EQ(fence.start(port, "/fakecam/requests", ""), 0);
    ASSERT_TRUE(fence.wait());
    EXPECT_EQ(SCHEAGENT_Release(&pair.agent), 0);
    // Late calls from either side are added together, since either side may be the one released by
    // the other.
    EXPECT_EQ(pair.sides[0].lateCalls + pair.sides[1].lateCalls, 0);
}

// A release from another thread while the transfer's callback runs waits for that callback;
// many readers released mid-body from their own threads hear nothing afterwards.
TEST_F(CameraFixture, ReleaseFromAnotherThreadWaitsForTheCallbackInProgress) {
    startCamera(cameraOptions(FakecamAuth::Any));
    // One of six readers streaming /long on a shared agent. The atomics are written on callback
    // threads and read on releaser threads.
    struct Reader {
        RELAYON_HANDLE agent = nullptr;
        RELAYON_HANDLE transfer = nullptr;
        TSmoHttpRequest request{};
        TSmoSlotRecord slots{};
        char buffer[512];
        std::atomic<bool> released{false};
        std::atomic<int> reads{0};
        std::atomic<int> lateCalls{0};
        // True only while onRead runs. A release that waits for the callback must always see it
        // false once it returns.
        std::atomic<bool> inCallback{false};
        std::atomic<bool> ended{false};  // the request failed or its body ended
        // For the first reader only: its callback holds on until the release returns, or
        // a while; a release that does not wait is seen returning with the callback inside.
        bool holdFirstRead = false;
        std::mutex mutex;
        std::condition_variable cv;
        bool entered = false;

        static int32_t onStarted(TRelayonCallbackRecord* r) {
            auto* self = static_cast<Reader*>(r->pContext);
            if (self->released) ++self->lateCalls;
            if (r->iStatus != 0) self->ended = true;
            COMMON_TI_ReadData(self->transfer, r->dwReadCookie, onRead, self, sizeof(self->buffer),
                               self->buffer, 1);
            return 0;
        }
        static int32_t onRead(TRelayonCallbackRecord* r) {
            auto* self = static_cast<Reader*>(r->pContext);
            if (self->released) ++self->lateCalls;
            self->inCallback = true;
            // `reads` is only incremented when the status is 0. The first successful read of the
            // held reader then waits up to 300 ms for `released`. That flag is set only after
            // Release returns, so if Release waits for this callback, the wait times out after the
            // full 300 ms.
            if (r->iStatus == 0 && self->reads++ == 0 && self->holdFirstRead) {
                std::unique_lock<std::mutex> lock(self->mutex);
                self->entered = true;
                self->cv.notify_all();
                self->cv.wait_for(lock, std::chrono::milliseconds(300),
                                  [self] { return self->released.load(); });
            }
            // Keeps reading after the hold, so the body stays in flight until a releaser stops it.
            if (r->iStatus == 0)
                COMMON_TI_ReadData(self->transfer, r->dwReadCookie, onRead, self,
                                   sizeof(self->buffer), self->buffer, 1);
            else
                self->ended = true;
            self->inCallback = false;
            return 0;
        }
    };
    RELAYON_HANDLE agent = nullptr;
    ASSERT_EQ(SCHEAGENT_Initialize(&agent, 1), 0);
    std::vector<std::unique_ptr<Reader>> readers;
    // Six readers, each asking for 4000000 bytes with no time limit set on the token.
    for (int i = 0; i < 6; ++i) {
        auto reader = std::make_unique<Reader>();
        reader->holdFirstRead = i == 0;
        ASSERT_EQ(SMO_HttpRequest_SetConn(&reader->request.hConn, 0, 0, 0, "127.0.0.1", port), 0);
        reader->request.tToken.pSelf = &reader->request.tToken;
        std::strcpy(reader->request.szPath, "/long");
        std::strcpy(reader->request.szQuery, "?4000000");
        reader->slots.phTransfer = &reader->transfer;
        ASSERT_EQ(SMO_HttpRequest_InitEx(agent, &reader->request, Reader::onStarted, reader.get(),
                                         &reader->request.hConn, &reader->slots, 0),
                  0);
        readers.push_back(std::move(reader));
    }
    {
        Reader& first = *readers[0];
        std::unique_lock<std::mutex> lock(first.mutex);
        // The first reader's callback must be inside its hold before any release starts. Its
        // release then overlaps a running callback.
        ASSERT_TRUE(
            first.cv.wait_for(lock, std::chrono::seconds(20), [&] { return first.entered; }));
    }
    std::vector<std::thread> releasers;
    // The held reader's releaser starts at once. The others wait for three reads, or for a failure
    // or end so the loop cannot spin forever.
    for (auto& reader : readers)
        releasers.emplace_back([&reader] {
            // The others are released in the middle of their bodies.
            while (!reader->holdFirstRead && reader->reads.load() < 3 && !reader->ended)
                std::this_thread::yield();
            // Releases a copy of the handle. Whatever Release writes through the pointer lands in
            // a local, not in the field the callback reads on its own thread.
            RELAYON_HANDLE transfer = reader->transfer;
            EXPECT_EQ(COMMON_TI_Release(&transfer), 0);
            // No callback of this transfer runs from here on.
            EXPECT_FALSE(reader->inCallback.load());
            {
                std::lock_guard<std::mutex> lock(reader->mutex);
                // Set under the mutex, so the held callback's wait predicate cannot miss the
                // change.
                reader->released = true;
            }
            reader->cv.notify_all();
        });
    for (std::thread& t : releasers) t.join();
    Client fence(agent);  // a whole request through the same agent: every due round has run
    ASSERT_EQ(fence.start(port, "/fakecam/requests", ""), 0);
    ASSERT_TRUE(fence.wait());
    EXPECT_EQ(SCHEAGENT_Release(&agent), 0);
    // Checked only after the fence request and the agent release, once no further round can reach
    // these readers.
    for (auto& reader : readers) EXPECT_EQ(reader->lateCalls.load(), 0);
}

// Each failure must produce exactly one event: a started callback with the error status and no
// read.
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
    // Borrows a port from a camera that is then stopped and destroyed, so the connection finds
    // nobody listening.
    uint16_t closedPort = port;
    server->stop();
    server.reset();
    Client client;
    // The start itself still succeeds. The refused connection arrives later as RELAYON_E_CONNECT.
    ASSERT_EQ(client.start(closedPort, "/x", ""), 0);
    ASSERT_TRUE(client.wait());
    EXPECT_EQ(client.endStatus, RELAYON_E_CONNECT);
}

TEST_F(CameraFixture, RemovedTokenEndsTheRequestThroughACallback) {
    FakecamOptions o = cameraOptions(FakecamAuth::Any);
    // The camera never answers, so only the removed token can end the request.
    o.stallCgi = true;
    startCamera(o);
    Client client;
    ASSERT_EQ(client.start(port, "/cgi-bin/admin/getparam.cgi", "?x", "operator", "Zq9!secret"), 0);
    EXPECT_FALSE(client.wait(300));  // the camera never answers
    // The token is found by its self-address, the one InitEx received. The request ends through
    // the started callback with RELAYON_E_CANCELLED and nothing else.
    ASSERT_EQ(SCHEAGENT_RemoveToken(client.agent, 0, client.request.tToken.pSelf), 0);
    ASSERT_TRUE(client.wait());
    EXPECT_EQ(client.endStatus, RELAYON_E_CANCELLED);
    EXPECT_EQ(client.events, std::vector<std::string>{"started:" + std::to_string(RELAYON_E_CANCELLED)});
}

TEST_F(CameraFixture, TracesNeverCarryCredentials) {
    g_traces.clear();
    // Installed before the camera starts, so traces from every request below are captured.
    relayon::setTraceSink(captureTrace);
    startCamera(cameraOptions(FakecamAuth::Any));
    // A right and a wrong password. The wrong one contains the right one, so a single search below
    // catches either.
    for (const char* password : {"Zq9!secret", "wrong-Zq9!secret"}) {
        Client client;
        ASSERT_EQ(client.start(port, "/cgi-bin/admin/showlog.cgi", "", "operator", password), 0);
        ASSERT_TRUE(client.wait());
    }
    server->stop();
    // The server is stopped, so this request fails to connect, and its error trace names the URL.
    Client refused;  // connection failure: the error text names the URL
    ASSERT_EQ(refused.start(port, "/cgi-bin/admin/showlog.cgi", "", "operator", "Zq9!secret"), 0);
    ASSERT_TRUE(refused.wait());
    // Removed before the checks so no further line is appended while the loop reads g_traces.
    relayon::setTraceSink(nullptr);
    ASSERT_FALSE(g_traces.empty());
    for (const std::string& text : g_traces) {
        EXPECT_EQ(text.find("Zq9!secret"), std::string::npos) << text;
        // The user name must not appear either, not only the password.
        EXPECT_EQ(text.find("operator"), std::string::npos) << text;
    }
}
