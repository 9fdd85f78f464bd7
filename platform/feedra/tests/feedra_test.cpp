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
        if (had)
            setenv(name, previous.c_str(), 1);
        else
            unsetenv(name);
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
    EXPECT_LT(offsetof(TFeedraConnOptions, pszPassword),
              offsetof(TFeedraConnOptions, dwStreamFlags));
    EXPECT_EQ(sizeof(void*), sizeof(TFeedraConnOptions::pvStatusContext));
    EXPECT_EQ(offsetof(TFeedraConnOptions, pszHost),
              offsetof(TFeedraConnOptions, pszProtocol) + sizeof(void*));
    if (sizeof(void*) == 4) {
        EXPECT_EQ(140u, sizeof(TFeedraConnOptions));
    }
}

TEST(FeedraLibrary, ExportsEveryOperationByName) {
    const char* dir = std::getenv("VCA_BINARY_DIR");
    const std::string path = std::string(dir ? dir : ".") + "/lib/libFeedra.so";
    void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    for (const char* name : {"Feedra_Initial", "Feedra_CreateConnection",
                             "Feedra_SetConnectionOptions", "Feedra_Connect", "Feedra_Disconnect",
                             "Feedra_DeleteConnection", "Feedra_Release", "Feedra_GetStreamUrl"})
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
    EXPECT_EQ(-1, Feedra_CreateConnection(lib, &second))
        << "the handle was made for one connection";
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
    ::testing::Values(StatusCase{"BasicRight", FakecamAuth::Basic, false, "root", "secret", "root",
                                 "secret", fcsConnected},
                      StatusCase{"DigestRight", FakecamAuth::Digest, false, "root", "secret",
                                 "root", "secret", fcsConnected},
                      StatusCase{"BasicOddCharacters", FakecamAuth::Basic, false, kOddUser,
                                 kOddPassword, kOddUser, kOddPassword, fcsConnected},
                      StatusCase{"DigestOddCharacters", FakecamAuth::Digest, false, kOddUser,
                                 kOddPassword, kOddUser, kOddPassword, fcsConnected},
                      StatusCase{"EmptyPassword", FakecamAuth::Basic, false, "root", "", "root", "",
                                 fcsConnected},
                      StatusCase{"BasicWrongPassword", FakecamAuth::Basic, false, "root", "secret",
                                 "root", "wrong", fcsAuthFailed},
                      StatusCase{"DigestWrongPassword", FakecamAuth::Digest, false, "root",
                                 "secret", "root", "wrong", fcsAuthFailed},
                      StatusCase{"NoCredentials", FakecamAuth::Any, false, "root", "secret", "", "",
                                 fcsAuthFailed},
                      StatusCase{"CameraRefusesAll", FakecamAuth::Any, true, "root", "secret",
                                 "root", "secret", fcsAuthFailed},
                      // The escaped form of a password is not the password.
                      StatusCase{"EscapedFormIsNotThePassword", FakecamAuth::Basic, false, "root",
                                 "a@b", "root", "a%40b", fcsAuthFailed}),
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

// The address a connection shows for its options, read back with Feedra_GetStreamUrl.
std::string shownUrl(FEEDRA_HANDLE conn) {
    char buf[512];
    std::memset(buf, 'x', sizeof buf);
    if (Feedra_GetStreamUrl(conn, buf, sizeof buf) != 0) return "(refused)";
    return buf;
}

TEST(FeedraAddress, UrlSchemePortAndPathWinOverTheOtherOptions) {
    struct {
        const char* host;
        const char* protocol;
        uint16_t port;
        const char* pathSetting;  // FEEDRA_STREAM_PATH; "" = not set
        int setResult;
        const char* shown;  // what Feedra_GetStreamUrl gives; "" = no usable address
    } cases[] = {
        {"192.168.0.90", "auto", 80, "", 0, "http://192.168.0.90:80/video.mjpg"},
        {"192.168.0.90", "auto", 554, "", 0, "rtsp://192.168.0.90:554/live.sdp"},
        {"192.168.0.90", "auto", 0, "", 0, "http://192.168.0.90:80/video.mjpg"},
        {"192.168.0.90", "rtsp", 8554, "", 0, "rtsp://192.168.0.90:8554/live.sdp"},
        {"192.168.0.90", "http", 554, "", 0, "http://192.168.0.90:554/video.mjpg"},
        {"cam.example", "auto", 80, "/axis", 0, "http://cam.example:80/axis"},
        // A URL: its scheme, port and path win; the setting's path is not used.
        {"rtsp://cam.example:8554/stream1", "http", 80, "/other", 0,
         "rtsp://cam.example:8554/stream1"},
        {"RTSP://cam.example/h264?ch=1", "auto", 80, "", 0, "rtsp://cam.example:80/h264?ch=1"},
        {"rtsp://cam.example", "auto", 0, "", 0, "rtsp://cam.example:554/live.sdp"},
        {"http://[fe80::1]:8080/mjpg", "rtsp", 554, "", 0, "http://[fe80::1]:8080/mjpg"},
        {"http://cam.example:81", "auto", 554, "/x.mjpg", 0, "http://cam.example:81/x.mjpg"},
        // Credentials in the address are refused; they travel in their own fields.
        {"rtsp://root:secret@cam.example/live", "auto", 554, "", -1, ""},
        {"http://root@cam.example/", "auto", 80, "", -1, ""},
        // Addresses that cannot be made safe show nothing (the connect ends broken).
        {"ftp://cam.example/x", "auto", 80, "", 0, ""},
        {"rtsp://cam.example:99999/x", "auto", 80, "", 0, ""},
        {"rtsp://cam example/x", "auto", 80, "", 0, ""},
        {"rtsp://cam.example/a b", "auto", 80, "", 0, ""},
        {"cam.example:8554", "auto", 80, "", 0, ""},
        {"cam.example", "gopher", 80, "", 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        ScopedEnv path("FEEDRA_STREAM_PATH", c.pathSetting);
        FeedRecorder rec;
        Feed feed;
        TFeedraConnOptions opt = rec.options(c.port, "root", "pw", c.host, c.protocol);
        EXPECT_EQ(c.setResult, Feedra_SetConnectionOptions(feed.conn, &opt));
        EXPECT_EQ(c.shown, shownUrl(feed.conn));
    }
}

TEST(FeedraAddress, GetStreamUrlRefusesBadArgumentsAndShortBuffers) {
    Feed feed;
    FeedRecorder rec;
    TFeedraConnOptions opt = rec.options(8554, "root", "pw", "rtsp://10.0.0.2/a");
    ASSERT_EQ(0, Feedra_SetConnectionOptions(feed.conn, &opt));
    const std::string url = "rtsp://10.0.0.2:8554/a";
    std::vector<char> buf(url.size() + 1, 'x');
    int bogus = 0;
    EXPECT_EQ(-1, Feedra_GetStreamUrl(&bogus, buf.data(), static_cast<uint32_t>(buf.size())));
    EXPECT_EQ(-1, Feedra_GetStreamUrl(feed.conn, nullptr, 100));
    EXPECT_EQ(-1, Feedra_GetStreamUrl(feed.conn, buf.data(), static_cast<uint32_t>(url.size())));
    EXPECT_EQ('x', buf[0]) << "nothing written into a short buffer";
    ASSERT_EQ(0, Feedra_GetStreamUrl(feed.conn, buf.data(), static_cast<uint32_t>(buf.size())));
    EXPECT_EQ(url, buf.data());
}

TEST(FeedraAddress, UrlPathIsTheOnlyOneAskedForAndItsPortWins) {
    ScopedEnv camPath("FAKECAM_STREAM_PATH", "/cam/live.mjpg");
    StreamCamera cam(StreamCamera::small());
    ASSERT_TRUE(cam.ok());
    const std::string base = "http://127.0.0.1:" + std::to_string(cam.port());
    struct {
        std::string host;
        uint32_t final;
        uint32_t reason;
    } cases[] = {
        {base + "/cam/live.mjpg", fcsStopped, fsrNone},  // connects; stopped by the test
        {base + "/video.mjpg", fcsBroken, fsrNotFound},  // the common paths are not tried
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        FeedRecorder rec;
        Feed feed;
        TFeedraConnOptions opt =
            rec.options(1, "root", "secret", c.host.c_str());  // port 1: unused
        ASSERT_EQ(0, Feedra_SetConnectionOptions(feed.conn, &opt));
        ASSERT_EQ(0, Feedra_Connect(feed.conn));
        if (c.final == fcsStopped) {
            ASSERT_TRUE(rec.waitFrames(1));
            Feedra_Disconnect(feed.conn);
        }
        EXPECT_EQ(static_cast<int>(c.final), rec.waitFinal());
        ASSERT_FALSE(rec.reasons().empty());
        EXPECT_EQ(c.reason, rec.reasons().back().first);
        EXPECT_EQ(c.host, shownUrl(feed.conn));
    }
}

TEST(FeedraStatus, FinalStatusCarriesItsReason) {
    uint16_t closedPort;
    {
        StreamCamera probe(StreamCamera::small());
        ASSERT_TRUE(probe.ok());
        closedPort = probe.port();
        probe.stop();
    }
    ScopedEnv timeout("FEEDRA_TIMEOUT_MS", "700");
    FakecamOptions stalled = StreamCamera::small();
    stalled.stallStream = true;
    FakecamOptions dropping = StreamCamera::small(50);
    dropping.dropAfter = 3;
    StreamCamera stallCam(stalled), dropCam(dropping), goodCam(StreamCamera::small());
    ASSERT_TRUE(stallCam.ok() && dropCam.ok() && goodCam.ok());
    const std::string missing =
        "http://127.0.0.1:" + std::to_string(goodCam.port()) + "/nothing/here";
    struct {
        const char* name;
        std::string host;
        uint16_t port;
        bool disconnect;  // the test stops it once connected
        uint32_t status, reason;
        uintptr_t param2;
    } cases[] = {
        {"refused", "127.0.0.1", closedPort, false, fcsBroken, fsrRefused, 0},
        {"unknown host", "no-such-camera.invalid", 80, false, fcsBroken, fsrRefused, 0},
        {"unsafe host", "evil@127.0.0.1", goodCam.port(), false, fcsBroken, fsrRefused, 0},
        {"404", missing, 0, false, fcsBroken, fsrNotFound, 0},
        {"stalled", "127.0.0.1", stallCam.port(), false, fcsBroken, fsrTimeout, 700},
        {"dropped", "127.0.0.1", dropCam.port(), false, fcsBroken, fsrClosed, 0},
        {"host's stop", "127.0.0.1", goodCam.port(), true, fcsStopped, fsrNone, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FeedRecorder rec;
        Feed feed;
        TFeedraConnOptions opt = rec.options(c.port, "root", "secret", c.host.c_str());
        ASSERT_EQ(0, Feedra_SetConnectionOptions(feed.conn, &opt));
        ASSERT_EQ(0, Feedra_Connect(feed.conn));
        if (c.disconnect) {
            ASSERT_TRUE(rec.waitStatus(fcsConnected));
            Feedra_Disconnect(feed.conn);
        }
        EXPECT_EQ(static_cast<int>(c.status), rec.waitFinal());
        const auto reasons = rec.reasons();
        ASSERT_FALSE(reasons.empty());
        EXPECT_EQ(c.reason, reasons.back().first);
        EXPECT_EQ(c.param2, reasons.back().second);
    }
}

TEST(FeedraStop, DisconnectWhileConnectingStopsAtOnceAndConnectStartsAfresh) {
    // The first camera sends its head and then nothing: opening waits for picture data
    // that never comes, and only the interrupt can end it (the time-out is ten minutes).
    ScopedEnv timeout("FEEDRA_TIMEOUT_MS", "600000");
    FakecamOptions o = StreamCamera::small();
    o.stallStream = true;
    StreamCamera stalled(o);
    StreamCamera good(StreamCamera::small());
    ASSERT_TRUE(stalled.ok() && good.ok());
    FeedRecorder rec;
    Feed feed;
    TFeedraConnOptions opt = rec.options(stalled.port(), "root", "secret");
    ASSERT_EQ(0, Feedra_SetConnectionOptions(feed.conn, &opt));
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        rec.clear();
        ASSERT_EQ(0, Feedra_Connect(feed.conn));
        std::this_thread::sleep_for(100ms);
        ASSERT_EQ(0, Feedra_Disconnect(feed.conn));
        EXPECT_EQ(fcsStopped, rec.waitFinal(5s));
        EXPECT_EQ((std::vector<uint32_t>{fcsStopped}), rec.statuses());
        EXPECT_EQ(fsrNone, rec.reasons().at(0).first);
    }
    // Connect straight after Disconnect, before the stop was reported: a fresh attempt with
    // the options last set, whose statuses follow the stopped one's.
    rec.clear();
    ASSERT_EQ(0, Feedra_Connect(feed.conn));
    std::this_thread::sleep_for(100ms);
    ASSERT_EQ(0, Feedra_Disconnect(feed.conn));
    opt = rec.options(good.port(), "root", "secret");
    ASSERT_EQ(0, Feedra_SetConnectionOptions(feed.conn, &opt));
    ASSERT_EQ(0, Feedra_Connect(feed.conn));
    ASSERT_TRUE(rec.waitFrames(2));
    EXPECT_EQ((std::vector<uint32_t>{fcsStopped, fcsConnected}), rec.statuses());
}

TEST(FeedraHandles, CallsRacingADeleteOnAnotherThreadAreSafe) {
    // One thread keeps using the connection while another deletes it: every call either
    // works on a live connection or is refused with -1, never touches freed memory.
    StreamCamera cam(StreamCamera::small(100));
    ASSERT_TRUE(cam.ok());
    for (int round = 0; round < 30; ++round) {
        SCOPED_TRACE(round);
        FeedRecorder rec;
        FEEDRA_HANDLE lib = nullptr, conn = nullptr;
        ASSERT_EQ(0, Feedra_Initial(&lib, 0, 0, 0, mctALLCODEC, 0, 0x18000005));
        ASSERT_EQ(0, Feedra_CreateConnection(lib, &conn));
        TFeedraConnOptions opt = rec.options(cam.port(), "root", "secret");
        ASSERT_EQ(0, Feedra_SetConnectionOptions(conn, &opt));
        std::atomic<bool> go{false}, refused{false};
        FEEDRA_HANDLE target = conn;
        std::thread user([&] {
            while (!go) std::this_thread::yield();
            char buf[128];
            for (int i = 0; i < 2000 && !refused; ++i) {
                int r = 0;
                switch (i % 4) {
                    case 0:
                        r = Feedra_SetConnectionOptions(target, &opt);
                        break;
                    case 1:
                        r = Feedra_Connect(target);
                        break;
                    case 2:
                        r = Feedra_Disconnect(target);
                        break;
                    default:
                        r = Feedra_GetStreamUrl(target, buf, sizeof buf);
                        break;
                }
                if (r == -1) refused = true;
            }
        });
        go = true;
        std::this_thread::sleep_for(std::chrono::microseconds(200 * (round % 10)));
        if (round % 2) {
            ASSERT_EQ(0, Feedra_DeleteConnection(lib, &conn));
            ASSERT_EQ(0, Feedra_Release(&lib));
        } else {
            ASSERT_EQ(0, Feedra_Release(&lib));  // deletes the connection itself
        }
        user.join();
        EXPECT_EQ(-1, Feedra_Disconnect(target)) << "a deleted handle is refused";
        EXPECT_EQ(-1, Feedra_Connect(target));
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
        {"/stream", "", fcsConnected},              // found after the default gets 404
        {"/stream", "/other", fcsBroken},           // a setting is the only path tried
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
