/*
 * Tests of the stream-receiving library against the loopback test camera: the statuses
 * and when each one comes, credentials of every shape under Basic and Digest, the stop
 * that interrupts blocking I/O, a stalled and a dropped stream, many connect/disconnect
 * cycles, and that no callback runs after the connection is deleted.
 */
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "Feedra.h"
#include "stream_camera.h"

namespace {

using namespace std::chrono_literals;

class Feed {
public:
    Feed() {
        EXPECT_EQ(0, Feedra_Initial(&lib, 1, 0, 0, mctALLCODEC, 0, 0x18000005));
        EXPECT_EQ(0, Feedra_CreateConnection(lib, &conn));
    }
    ~Feed() {
        if (conn) {
            EXPECT_EQ(0, Feedra_DeleteConnection(lib, &conn));
        }
        if (lib) {
            EXPECT_EQ(0, Feedra_Release(&lib));
        }
    }
    FEEDRA_HANDLE lib = nullptr;
    FEEDRA_HANDLE conn = nullptr;
};

struct ScopedEnv {
    ScopedEnv(const char* name, const char* value) : name(name) {
        const char* old = std::getenv(name);
        had = old != nullptr;
        if (had) previous = old;
        setenv(name, value, 1);
    }
    ~ScopedEnv() {
        if (had) setenv(name, previous.c_str(), 1);
        else unsetenv(name);
    }
    const char* name;
    bool had = false;
    std::string previous;
};

TEST(FeedraRecord, NamedFieldsInTheDescribedOrder) {
    // The described offsets hold on 32-bit builds (static_asserts in the header); on every
    // build the fields keep their order, and pointer slots are pointer-sized.
    EXPECT_LT(offsetof(TFeedraConnOptions, pfnStatus), offsetof(TFeedraConnOptions, pfnData));
    EXPECT_LT(offsetof(TFeedraConnOptions, pfnData), offsetof(TFeedraConnOptions, pvStatusContext));
    EXPECT_LT(offsetof(TFeedraConnOptions, pvDataContext), offsetof(TFeedraConnOptions, wPort));
    EXPECT_LT(offsetof(TFeedraConnOptions, wPort), offsetof(TFeedraConnOptions, dwMediaType));
    EXPECT_LT(offsetof(TFeedraConnOptions, dwMediaType), offsetof(TFeedraConnOptions, pszProtocol));
    EXPECT_LT(offsetof(TFeedraConnOptions, pszPassword), offsetof(TFeedraConnOptions, dwStreamFlags));
    EXPECT_EQ(sizeof(void*), sizeof(TFeedraConnOptions::pvStatusContext));
    EXPECT_EQ(offsetof(TFeedraConnOptions, pszHost), offsetof(TFeedraConnOptions, pszProtocol) + sizeof(void*));
    if (sizeof(void*) == 4) {
        EXPECT_EQ(140u, sizeof(TFeedraConnOptions));
    }
}

TEST(FeedraLibrary, ExportsEveryOperationByName) {
    const char* dir = std::getenv("VCA_BINARY_DIR");
    const std::string path = std::string(dir ? dir : ".") + "/lib/libFeedra.so";
    void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    for (const char* name : {"Feedra_Initial", "Feedra_CreateConnection", "Feedra_SetConnectionOptions",
                             "Feedra_Connect", "Feedra_Disconnect", "Feedra_DeleteConnection", "Feedra_Release"})
        EXPECT_NE(dlsym(lib, name), nullptr) << name;
    EXPECT_EQ(dlsym(lib, "receive"), nullptr) << "internals stay hidden";
    dlclose(lib);
}

TEST(FeedraHandles, BadHandlesAndArgumentsAreRefused) {
    FEEDRA_HANDLE lib = nullptr, conn = nullptr;
    int bogus = 0;
    EXPECT_EQ(-1, Feedra_Initial(nullptr, 1, 0, 0, mctALLCODEC, 0, 0x18000005));
    EXPECT_EQ(-1, Feedra_CreateConnection(&bogus, &conn));
    EXPECT_EQ(-1, Feedra_Connect(&bogus));
    EXPECT_EQ(-1, Feedra_Disconnect(nullptr));
    EXPECT_EQ(-1, Feedra_SetConnectionOptions(&bogus, nullptr));
    EXPECT_EQ(-1, Feedra_Release(&lib));

    ASSERT_EQ(0, Feedra_Initial(&lib, 1, 0, 0, mctALLCODEC, 0, 0x18000005));
    ASSERT_EQ(0, Feedra_CreateConnection(lib, &conn));
    FEEDRA_HANDLE second = nullptr;
    EXPECT_EQ(-1, Feedra_CreateConnection(lib, &second)) << "the handle was made for one connection";
    EXPECT_EQ(-1, Feedra_SetConnectionOptions(conn, nullptr));
    FEEDRA_HANDLE stale = conn;
    EXPECT_EQ(0, Feedra_DeleteConnection(lib, &conn));
    EXPECT_EQ(nullptr, conn);
    EXPECT_EQ(-1, Feedra_Connect(stale));
    EXPECT_EQ(-1, Feedra_DeleteConnection(lib, &stale));
    EXPECT_EQ(0, Feedra_Release(&lib));
    EXPECT_EQ(nullptr, lib);
}

TEST(FeedraConnect, StreamsMjpegFramesAndCopiesTheRecordDuringTheCall) {
    StreamCamera cam(StreamCamera::small());
    ASSERT_TRUE(cam.ok());
    FeedRecorder rec;
    Feed feed;
    {
        // Record and texts die before Connect: the library must have copied them.
        std::string host = "127.0.0.1", user = "root", pass = "secret";
        TFeedraConnOptions o = rec.options(cam.port(), user.c_str(), pass.c_str(), host.c_str());
        ASSERT_EQ(0, Feedra_SetConnectionOptions(feed.conn, &o));
        std::memset(&o, 0xCD, sizeof o);
        host.assign(host.size(), 'x');
        pass.assign(pass.size(), 'x');
    }
    ASSERT_EQ(0, Feedra_Connect(feed.conn));
    ASSERT_TRUE(rec.waitStatus(fcsConnected));
    ASSERT_TRUE(rec.waitFrames(5));
    EXPECT_EQ(static_cast<uint32_t>(fmcMJPEG), rec.lastCodec());
    EXPECT_EQ(0, Feedra_Connect(feed.conn)) << "a running connection is left as it is";
    EXPECT_EQ(0, Feedra_Disconnect(feed.conn));
    EXPECT_EQ(fcsStopped, rec.waitFinal());
    EXPECT_EQ((std::vector<uint32_t>{fcsConnected, fcsStopped}), rec.statuses());
}

struct StatusCase {
    const char* name;
    FakecamAuth auth;
    bool refuseAll;
    const char* cameraUser;
    const char* cameraPassword;
    const char* user;
    const char* password;
    int expected;  // first status reported
};

class FeedraStatus : public ::testing::TestWithParam<StatusCase> {};

TEST_P(FeedraStatus, ReportsTheOutcomeOfTheLogin) {
    const StatusCase& c = GetParam();
    FakecamOptions o = StreamCamera::small();
    o.auth = c.auth;
    o.refuseAll = c.refuseAll;
    o.user = c.cameraUser;
    o.password = c.cameraPassword;
    StreamCamera cam(o);
    ASSERT_TRUE(cam.ok());
    FeedRecorder rec;
    Feed feed;
    TFeedraConnOptions opt = rec.options(cam.port(), c.user, c.password);
    ASSERT_EQ(0, Feedra_SetConnectionOptions(feed.conn, &opt));
    ASSERT_EQ(0, Feedra_Connect(feed.conn));
    if (c.expected == fcsConnected) {
        ASSERT_TRUE(rec.waitStatus(fcsConnected));
        EXPECT_TRUE(rec.waitFrames(2));
        Feedra_Disconnect(feed.conn);
        EXPECT_EQ(fcsStopped, rec.waitFinal());
    } else {
        EXPECT_EQ(c.expected, rec.waitFinal());
        EXPECT_EQ(1u, rec.statuses().size()) << "one final status and nothing before it";
        EXPECT_EQ(0, rec.frames());
    }
}

// A Basic user name cannot hold a colon; everything else goes.
const char kOddUser[] = "us er@cam/?#%20x\xC3\xA9";
const char kOddPassword[] = "p@ss:w/rd?#%41%%&=+ \"'\\\xC3\xA9\x7F";

INSTANTIATE_TEST_SUITE_P(
    Logins, FeedraStatus,
    ::testing::Values(
        StatusCase{"BasicRight", FakecamAuth::Basic, false, "root", "secret", "root", "secret", fcsConnected},
        StatusCase{"DigestRight", FakecamAuth::Digest, false, "root", "secret", "root", "secret", fcsConnected},
        StatusCase{"BasicOddCharacters", FakecamAuth::Basic, false, kOddUser, kOddPassword, kOddUser, kOddPassword,
                   fcsConnected},
        StatusCase{"DigestOddCharacters", FakecamAuth::Digest, false, kOddUser, kOddPassword, kOddUser,
                   kOddPassword, fcsConnected},
        StatusCase{"EmptyPassword", FakecamAuth::Basic, false, "root", "", "root", "", fcsConnected},
        StatusCase{"BasicWrongPassword", FakecamAuth::Basic, false, "root", "secret", "root", "wrong", fcsAuthFailed},
        StatusCase{"DigestWrongPassword", FakecamAuth::Digest, false, "root", "secret", "root", "wrong",
                   fcsAuthFailed},
        StatusCase{"NoCredentials", FakecamAuth::Any, false, "root", "secret", "", "", fcsAuthFailed},
        StatusCase{"CameraRefusesAll", FakecamAuth::Any, true, "root", "secret", "root", "secret", fcsAuthFailed},
        // The escaped form of a password is not the password.
        StatusCase{"EscapedFormIsNotThePassword", FakecamAuth::Basic, false, "root", "a@b", "root", "a%40b",
                   fcsAuthFailed}),
    [](const ::testing::TestParamInfo<StatusCase>& info) { return std::string(info.param.name); });

TEST(FeedraStatus, UnreachableCameraOrUnsafeAddressIsBroken) {
    // A port nobody listens on: bind one, note it, close it.
    uint16_t closedPort;
    {
        StreamCamera probe(StreamCamera::small());
        ASSERT_TRUE(probe.ok());
        closedPort = probe.port();
        probe.stop();
    }
    StreamCamera cam(StreamCamera::small());
    ASSERT_TRUE(cam.ok());
    const std::string viaCamera = "127.0.0.1:" + std::to_string(cam.port()) + "/video.mjpg#";
    struct {
        const char* host;
        uint16_t port;
    } cases[] = {
        {"127.0.0.1", closedPort},
        // Host texts that would send the request elsewhere if placed into the address.
        {"evil@127.0.0.1", cam.port()},
        {viaCamera.c_str(), closedPort},
        {"127.0.0.1/x", cam.port()},
        {"", cam.port()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        FeedRecorder rec;
        Feed feed;
        TFeedraConnOptions opt = rec.options(c.port, "root", "secret", c.host);
        ASSERT_EQ(0, Feedra_SetConnectionOptions(feed.conn, &opt));
        ASSERT_EQ(0, Feedra_Connect(feed.conn));
        EXPECT_EQ(fcsBroken, rec.waitFinal());
        EXPECT_EQ(0, rec.frames());
    }
}

TEST(FeedraStatus, UnknownProtocolIsBrokenAndExplicitHttpWorks) {
    StreamCamera cam(StreamCamera::small());
    ASSERT_TRUE(cam.ok());
    for (const char* proto : {"gopher", "HTTP"}) {
        SCOPED_TRACE(proto);
        FeedRecorder rec;
        Feed feed;
        TFeedraConnOptions opt = rec.options(cam.port(), "root", "secret", "127.0.0.1", proto);
        ASSERT_EQ(0, Feedra_SetConnectionOptions(feed.conn, &opt));
        ASSERT_EQ(0, Feedra_Connect(feed.conn));
        if (std::string(proto) == "HTTP") {
            EXPECT_TRUE(rec.waitStatus(fcsConnected));
            Feedra_Disconnect(feed.conn);
            EXPECT_EQ(fcsStopped, rec.waitFinal());
        } else {
            EXPECT_EQ(fcsBroken, rec.waitFinal());
        }
    }
}

TEST(FeedraStreamPath, TakenFromTheEnvironmentOrFoundAmongTheCommonOnes) {
    struct {
        const char* cameraPath;
        const char* setting;  // FEEDRA_STREAM_PATH; "" = not set
        int expected;
    } cases[] = {
        {"/cam/live.mjpg", "", fcsBroken},  // not a common path: every try gets 404
        {"/cam/live.mjpg", "/cam/live.mjpg", fcsConnected},
        {"/cam/live.mjpg", "cam/live.mjpg", fcsConnected},
        {"/stream", "", fcsConnected},       // found after the default gets 404
        {"/stream", "/other", fcsBroken},    // a setting is the only path tried
        {"/video.mjpg", "/video mjpg", fcsBroken},  // a path with a space is refused
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.cameraPath) + " / " + c.setting);
        ScopedEnv camPath("FAKECAM_STREAM_PATH", c.cameraPath);
        ScopedEnv feedPath("FEEDRA_STREAM_PATH", c.setting);
        StreamCamera cam(StreamCamera::small());
        ASSERT_TRUE(cam.ok());
        FeedRecorder rec;
        Feed feed;
        TFeedraConnOptions opt = rec.options(cam.port(), "root", "secret");
        ASSERT_EQ(0, Feedra_SetConnectionOptions(feed.conn, &opt));
        ASSERT_EQ(0, Feedra_Connect(feed.conn));
        if (c.expected == fcsConnected) {
            ASSERT_TRUE(rec.waitStatus(fcsConnected));
            EXPECT_TRUE(rec.waitFrames(1));
            Feedra_Disconnect(feed.conn);
            EXPECT_EQ(fcsStopped, rec.waitFinal());
        } else {
            EXPECT_EQ(c.expected, rec.waitFinal());
        }
    }
}

TEST(FeedraStop, DisconnectInterruptsAStalledRead) {
    // The camera sends its head and then nothing; with a receive time-out of ten minutes
    // only the interrupt can end the blocking read.
    ScopedEnv timeout("FEEDRA_TIMEOUT_MS", "600000");
    FakecamOptions o = StreamCamera::small();
    o.stallStream = true;
    StreamCamera cam(o);
    ASSERT_TRUE(cam.ok());
    FeedRecorder rec;
    Feed feed;
    TFeedraConnOptions opt = rec.options(cam.port(), "root", "secret");
    ASSERT_EQ(0, Feedra_SetConnectionOptions(feed.conn, &opt));
    ASSERT_EQ(0, Feedra_Connect(feed.conn));
    std::this_thread::sleep_for(300ms);  // let it reach the blocking read
    EXPECT_EQ(-1, rec.waitFinal(0ms));
    ASSERT_EQ(0, Feedra_Disconnect(feed.conn));
    EXPECT_EQ(fcsStopped, rec.waitFinal());
}

TEST(FeedraStop, StalledCameraEndsBrokenAfterTheReceiveTimeout) {
    ScopedEnv timeout("FEEDRA_TIMEOUT_MS", "400");
    FakecamOptions o = StreamCamera::small();
    o.stallStream = true;
    StreamCamera cam(o);
    ASSERT_TRUE(cam.ok());
    FeedRecorder rec;
    Feed feed;
    TFeedraConnOptions opt = rec.options(cam.port(), "root", "secret");
    ASSERT_EQ(0, Feedra_SetConnectionOptions(feed.conn, &opt));
    ASSERT_EQ(0, Feedra_Connect(feed.conn));
    EXPECT_EQ(fcsBroken, rec.waitFinal());
}

TEST(FeedraStop, StreamDroppingMidwayEndsBrokenAfterItsFrames) {
    FakecamOptions o = StreamCamera::small(50);
    o.dropAfter = 12;
    StreamCamera cam(o);
    ASSERT_TRUE(cam.ok());
    FeedRecorder rec;
    Feed feed;
    TFeedraConnOptions opt = rec.options(cam.port(), "root", "secret");
    ASSERT_EQ(0, Feedra_SetConnectionOptions(feed.conn, &opt));
    ASSERT_EQ(0, Feedra_Connect(feed.conn));
    EXPECT_EQ(fcsBroken, rec.waitFinal());
    EXPECT_EQ((std::vector<uint32_t>{fcsConnected, fcsBroken}), rec.statuses());
    // Probing may hold back nothing: every frame sent reaches the callback.
    EXPECT_EQ(12, rec.frames());

    // A new Connect after the break starts a fresh connection with the same options.
    rec.clear();
    ASSERT_EQ(0, Feedra_Connect(feed.conn));
    EXPECT_EQ(fcsBroken, rec.waitFinal());
    EXPECT_EQ(12, rec.frames());
}

TEST(FeedraStop, FiftyConnectDisconnectCycles) {
    StreamCamera cam(StreamCamera::small(60));
    ASSERT_TRUE(cam.ok());
    FeedRecorder rec;
    Feed feed;
    TFeedraConnOptions opt = rec.options(cam.port(), "root", "secret");
    ASSERT_EQ(0, Feedra_SetConnectionOptions(feed.conn, &opt));
    for (int i = 0; i < 50; ++i) {
        SCOPED_TRACE(i);
        rec.clear();
        ASSERT_EQ(0, Feedra_Connect(feed.conn));
        if (i % 2 == 0) {
            ASSERT_TRUE(rec.waitStatus(fcsConnected));  // odd rounds stop while connecting
        }
        ASSERT_EQ(0, Feedra_Disconnect(feed.conn));
        ASSERT_EQ(fcsStopped, rec.waitFinal());
    }
}

// A callback context that dies with the test scope: a callback after DeleteConnection
// would touch freed memory (AddressSanitizer) or count a late call.
struct LateProbe {
    std::atomic<int> calls{0};
    std::atomic<bool> deleted{false};
    std::atomic<int> late{0};
    static int32_t FEEDRA_CALL onStatus(void* ctx, uint32_t, uintptr_t, uintptr_t) {
        auto* p = static_cast<LateProbe*>(ctx);
        if (p->deleted) ++p->late;
        ++p->calls;
        return 0;
    }
    static int32_t FEEDRA_CALL onData(void* ctx, void*) {
        auto* p = static_cast<LateProbe*>(ctx);
        if (p->deleted) ++p->late;
        ++p->calls;
        std::this_thread::sleep_for(2ms);  // widen the window in which a delete can race
        return 0;
    }
};

TEST(FeedraDelete, NoCallbackAfterDeleteReturns) {
    StreamCamera cam(StreamCamera::small(100));
    ASSERT_TRUE(cam.ok());
    for (int round = 0; round < 10; ++round) {
        auto probe = std::make_unique<LateProbe>();
        FEEDRA_HANDLE lib = nullptr, conn = nullptr;
        ASSERT_EQ(0, Feedra_Initial(&lib, 1, 0, 0, mctALLCODEC, 0, 0x18000005));
        ASSERT_EQ(0, Feedra_CreateConnection(lib, &conn));
        TFeedraConnOptions o{};
        o.pfnStatus = LateProbe::onStatus;
        o.pfnData = LateProbe::onData;
        o.pvStatusContext = o.pvDataContext = probe.get();
        o.wPort = cam.port();
        o.pszProtocol = "auto";
        o.pszHost = "127.0.0.1";
        o.pszUserName = "root";
        o.pszPassword = "secret";
        ASSERT_EQ(0, Feedra_SetConnectionOptions(conn, &o));
        ASSERT_EQ(0, Feedra_Connect(conn));
        std::this_thread::sleep_for(std::chrono::milliseconds(20 * round));
        // Without a Disconnect first: delete must stop the thread itself. Release with a
        // live connection left in odd rounds.
        if (round % 2 == 0) {
            ASSERT_EQ(0, Feedra_DeleteConnection(lib, &conn));
        }
        ASSERT_EQ(0, Feedra_Release(&lib));
        probe->deleted = true;
        std::this_thread::sleep_for(30ms);
        EXPECT_EQ(0, probe->late);
    }
}

// Deleting a connection from inside its own callback would join the calling thread.
struct SelfDelete {
    FEEDRA_HANDLE lib = nullptr;
    FEEDRA_HANDLE conn = nullptr;
    std::atomic<int> result{1};
    static int32_t FEEDRA_CALL onStatus(void* ctx, uint32_t status, uintptr_t, uintptr_t) {
        auto* s = static_cast<SelfDelete*>(ctx);
        if ((status & 0xFF) != fcsConnected) {
            FEEDRA_HANDLE h = s->conn;
            s->result = Feedra_DeleteConnection(s->lib, &h);
        }
        return 0;
    }
};

TEST(FeedraDelete, RefusedFromTheConnectionsOwnCallback) {
    SelfDelete s;
    ASSERT_EQ(0, Feedra_Initial(&s.lib, 0, 0, 0, mctALLCODEC, 0, 0x18000005));
    ASSERT_EQ(0, Feedra_CreateConnection(s.lib, &s.conn));
    TFeedraConnOptions o{};
    o.pfnStatus = SelfDelete::onStatus;
    o.pvStatusContext = &s;
    o.wPort = 1;  // nothing listens: the final status comes at once
    o.pszHost = "127.0.0.1";
    ASSERT_EQ(0, Feedra_SetConnectionOptions(s.conn, &o));
    ASSERT_EQ(0, Feedra_Connect(s.conn));
    for (int i = 0; i < 2000 && s.result == 1; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(-1, s.result);
    EXPECT_EQ(0, Feedra_DeleteConnection(s.lib, &s.conn));
    EXPECT_EQ(0, Feedra_Release(&s.lib));
}

TEST(FeedraSecrets, CredentialsNeverReachTheLog) {
    // Capture everything written to stderr and stdout while failing and succeeding logins
    // run; FFmpeg would name the address with its credentials in its messages.
    const char* secret = "Sup3rS3cret-Passw0rd";
    char path[] = "/tmp/feedra_logXXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    fflush(stderr);
    fflush(stdout);
    int savedErr = dup(2), savedOut = dup(1);
    dup2(fd, 2);
    dup2(fd, 1);
    int connected = 0, refused = 0;
    {
        FakecamOptions o = StreamCamera::small();
        o.password = secret;
        StreamCamera cam(o);
        for (const char* pass : {secret, "wrong-but-also-secret"}) {
            for (uint16_t port : {cam.port(), static_cast<uint16_t>(1)}) {
                FeedRecorder rec;
                Feed feed;
                TFeedraConnOptions opt = rec.options(port, "root", pass);
                Feedra_SetConnectionOptions(feed.conn, &opt);
                Feedra_Connect(feed.conn);
                rec.waitAny();
                Feedra_Disconnect(feed.conn);
                rec.waitFinal();
                for (uint32_t st : rec.statuses()) {
                    connected += st == fcsConnected;
                    refused += st == fcsAuthFailed;
                }
            }
        }
    }
    fflush(stderr);
    fflush(stdout);
    dup2(savedErr, 2);
    dup2(savedOut, 1);
    close(savedErr);
    close(savedOut);
    std::ifstream in(path);
    std::stringstream all;
    all << in.rdbuf();
    close(fd);
    unlink(path);
    EXPECT_EQ(1, connected);
    EXPECT_EQ(1, refused);
    EXPECT_EQ(std::string::npos, all.str().find("Sup3rS3cret")) << all.str();
    EXPECT_EQ(std::string::npos, all.str().find("wrong-but-also")) << all.str();
}

}  // namespace
