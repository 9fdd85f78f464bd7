/*
 * Whole SyncCameraTime runs through libTickwell.so, as a host uses it, against the
 * loopback camera started as a child process: confirmation, no confirmation in time,
 * a sync time of 0, hostile cameras (silence, silence inside an answer, bare LF head lines),
 * refused credentials, a 100 KB log, the interval choice, escaping of the NTP server text, and
 * fields too long for the request.
 * The object's registry and service live in a temporary directory and a scripted backend.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "Tickwell.h"
#include "fakecam_process.h"

namespace fs = std::filesystem;

namespace {

struct SyncFixture : ::testing::Test {
    void SetUp() override {
        char pattern[] = "/tmp/tickwell_sync.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        setenv("VCA_REGISTRY_ROOT", (dir + "/registry").c_str(), 1);
        setenv("VCA_SERVICE_BACKEND", "scripted", 1);
        setenv("VCA_SERVICE_SCRIPT", (dir + "/service").c_str(), 1);
        setenv("VCA_CHRONY_DROPIN", (dir + "/dropin.conf").c_str(), 1);
        std::ofstream(dir + "/service") << "state=4\n";
        ASSERT_EQ(Tickwell_CreateOSrvDisCtrl(&object, TICKWELL_VERSION), 0);
        ASSERT_NE(object, nullptr);
    }
    void TearDown() override {
        Tickwell_DeleteOSrvDisCtrl(&object);
        fs::remove_all(dir);
    }
    int32_t sync(const FakecamProcess& camera, const char* ntp = "127.0.0.1",
                 const char* user = "root", const char* password = "Secret-1") {
        return object->SyncCameraTime(ntp, "127.0.0.1", camera.port(), user, password, 0);
    }
    CTickwell* object = nullptr;
    std::string dir;
};

std::vector<std::string> camera(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"--user", "root", "--password", "Secret-1"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
}

}  // namespace

TEST(TickwellLibrary, ExportsAreFoundByName) {
    void* library = dlopen(TICKWELL_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    EXPECT_NE(dlsym(library, "Tickwell_CreateOSrvDisCtrl"), nullptr);
    EXPECT_NE(dlsym(library, "Tickwell_DeleteOSrvDisCtrl"), nullptr);
    dlclose(library);
}

TEST_F(SyncFixture, ConfirmedSynchronisationKeepsTheClock) {
    for (const char* auth : {"digest", "basic"}) {
        SCOPED_TRACE(auth);
        FakecamProcess cam(camera({"--auth", auth}));
        ASSERT_TRUE(cam.running());
        object->SetSyncTimeout(10000);
        // The server text carries characters that would add parameters if not escaped.
        EXPECT_EQ(sync(cam, "10.1.2.3&system_hostname=evil#x"), 0);
        EXPECT_EQ(cam.param("system_ntp"), "10.1.2.3&system_hostname=evil#x");
        EXPECT_EQ(cam.param("system_hostname"), "fakecam");
        EXPECT_EQ(cam.param("method"), "keep");
        EXPECT_EQ(cam.param("system_updateinterval"), "0");
        EXPECT_EQ(cam.requests("getparam"), 1);
        EXPECT_EQ(cam.requests("setparam"), 2);
        EXPECT_GE(cam.requests("showlog"), 1);
    }
}

TEST_F(SyncFixture, HundredKilobyteLogIsReadWhole) {
    FakecamProcess cam(camera({"--log-fill", "102400"}));
    ASSERT_TRUE(cam.running());
    object->SetSyncTimeout(10000);
    EXPECT_EQ(sync(cam), 0);  // the confirming line sits after 100 KB of log
    EXPECT_EQ(cam.param("method"), "keep");
}

TEST_F(SyncFixture, IntervalAlwaysChanges) {
    struct Case {
        const char* current;
        const char* sent;
    } cases[] = {{"3600", "86400"}, {"86400", "3600"}, {"0", "3600"}};
    for (const Case& c : cases) {
        FakecamProcess cam(camera({"--never-confirm", "--param",
                                   std::string("system_updateinterval=") + c.current}));
        ASSERT_TRUE(cam.running());
        object->SetSyncTimeout(0);  // no log polling: the result is known at once
        EXPECT_EQ(sync(cam), TICKWELL_E_SYNC_TIMEOUT);
        EXPECT_EQ(cam.param("system_updateinterval"), c.sent) << c.current;
        EXPECT_EQ(cam.param("method"), "auto");
        EXPECT_EQ(cam.requests("showlog"), 0);
    }
}

TEST_F(SyncFixture, NoConfirmationWithinTheSyncTime) {
    FakecamProcess cam(camera({"--never-confirm"}));
    ASSERT_TRUE(cam.running());
    object->SetSyncTimeout(1500);
    EXPECT_EQ(sync(cam), TICKWELL_E_SYNC_TIMEOUT);
    int polls = cam.requests("showlog");
    EXPECT_GE(polls, 1);
    EXPECT_LE(polls, 3);  // one a second
    EXPECT_EQ(cam.param("method"), "auto");  // the camera keeps the settings sent
}

TEST_F(SyncFixture, HostileCameras) {
    struct Case {
        const char* name;
        std::vector<std::string> mode;
        uint32_t requestTimeout;
        int32_t result;
        int setparams;  // requests that reached setparam.cgi
    } cases[] = {
        {"head lines end in a bare LF", {"--bare-lf-headers"}, 5000, 0, 2},
        {"never answers", {"--stall-cgi"}, 400, TICKWELL_E_REQUEST_TIMEOUT, 0},
        {"stops halfway through an answer", {"--stall-body"}, 400, TICKWELL_E_REQUEST_TIMEOUT, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakecamProcess cam(camera(c.mode));
        ASSERT_TRUE(cam.running());
        object->SetRequestTimeout(c.requestTimeout);
        object->SetSyncTimeout(10000);
        EXPECT_EQ(sync(cam), c.result);
        EXPECT_EQ(cam.requests("setparam"), c.setparams);
    }
}

TEST_F(SyncFixture, RefusedCredentialsAndUnreachableCamera) {
    {
        FakecamProcess cam(camera());
        ASSERT_TRUE(cam.running());
        EXPECT_EQ(sync(cam, "127.0.0.1", "root", "wrong"), -1);
        EXPECT_EQ(cam.requests("getparam"), 0);
    }
    {
        FakecamProcess cam(camera({"--refuse-auth"}));
        ASSERT_TRUE(cam.running());
        EXPECT_EQ(sync(cam), -1);
    }
    int closedPort;
    {
        FakecamProcess cam(camera());
        closedPort = cam.port();
    }
    EXPECT_EQ(object->SyncCameraTime("127.0.0.1", "127.0.0.1", closedPort, "root", "Secret-1", 0), -1);
}

TEST_F(SyncFixture, ArgumentsThatDoNotFit) {
    const std::string user63(63, 'u'), user64(64, 'u'), password64(64, 'p');
    FakecamProcess cam(camera({"--user", user63, "--never-confirm"}));
    ASSERT_TRUE(cam.running());
    object->SetSyncTimeout(0);
    // The longest user name that fits its field goes through.
    EXPECT_EQ(object->SyncCameraTime("127.0.0.1", "127.0.0.1", cam.port(), user63.c_str(), "Secret-1", 0),
              TICKWELL_E_SYNC_TIMEOUT);
    // One more character, or a password that long, is refused before anything is sent.
    EXPECT_EQ(object->SyncCameraTime("127.0.0.1", "127.0.0.1", cam.port(), user64.c_str(), "Secret-1", 0), -1);
    EXPECT_EQ(object->SyncCameraTime("127.0.0.1", "127.0.0.1", cam.port(), user63.c_str(),
                                     password64.c_str(), 0),
              -1);
    EXPECT_EQ(cam.requests("getparam"), 1);
    // A server text whose escaped query does not fit: refused at the setparam.
    const std::string ntp(1000, 'n');
    EXPECT_EQ(object->SyncCameraTime(ntp.c_str(), "127.0.0.1", cam.port(), user63.c_str(), "Secret-1", 0),
              -1);
    EXPECT_EQ(cam.requests("getparam"), 2);
    EXPECT_EQ(cam.requests("setparam"), 1);

    EXPECT_EQ(object->SyncCameraTime(nullptr, "127.0.0.1", cam.port(), "u", "p", 0), TICKWELL_E_POINTER);
    EXPECT_EQ(object->SyncCameraTime("127.0.0.1", nullptr, cam.port(), "u", "p", 0), TICKWELL_E_POINTER);
    // Host and port the connection refuses: the HTTP library's own code, unchanged.
    EXPECT_EQ(object->SyncCameraTime("127.0.0.1", "127.0.0.1", 0, "u", "p", 0), (int32_t)0x80070057);
    EXPECT_EQ(object->SyncCameraTime("127.0.0.1", "host/evil?x", 80, "u", "p", 0), (int32_t)0x80070057);
}
