/*
 * winsvc with the scripted backend and a temporary registry: what each request mode does
 * to the state, failures at every step, the service-name mapping, and the chrony drop-in
 * following the registry's NTP server values. No real service is touched.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "vca_winreg.h"
#include "vca_winsvc.h"

namespace fs = std::filesystem;

namespace {

// Each test gets its own temporary folder, and the environment points the registry, the backend,
// the script and the drop-in into it.
struct ServiceFixture : ::testing::Test {
    void SetUp() override {
        char pattern[] = "/tmp/winsvc_test.XXXXXX";
        // mkdtemp fills in the XXXXXX in place, so pattern then holds the created folder's path.
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        script = dir + "/service";
        dropIn = dir + "/ntp-server.conf";
        setenv("VCA_REGISTRY_ROOT", (dir + "/registry").c_str(), 1);
        setenv("VCA_SERVICE_BACKEND", "scripted", 1);
        setenv("VCA_SERVICE_SCRIPT", script.c_str(), 1);
        setenv("VCA_CHRONY_DROPIN", dropIn.c_str(), 1);
    }
    void TearDown() override {
        // Unset so later tests in the same process do not inherit this test's paths.
        for (const char* name : {"VCA_REGISTRY_ROOT", "VCA_SERVICE_BACKEND", "VCA_SERVICE_SCRIPT",
                                 "VCA_CHRONY_DROPIN"})
            unsetenv(name);
        fs::remove_all(dir);
    }
    // Overwrites the script, which resets state, modes and counters between cases.
    void writeScript(const std::string& text) { std::ofstream(script) << text; }
    // Parses the file as the backend does, except that comment lines are not skipped.
    std::map<std::string, std::string> readScript() {
        std::map<std::string, std::string> values;
        std::ifstream in(script);
        std::string line;
        while (std::getline(in, line))
            if (auto eq = line.find('='); eq != std::string::npos)
                values[line.substr(0, eq)] = line.substr(eq + 1);
        return values;
    }
    void setNumber(const char* key, const char* name, DWORD value) {
        HKEY h = nullptr;
        ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, key, 0, nullptr, 0, KEY_WRITE, nullptr, &h,
                                  nullptr),
                  ERROR_SUCCESS);
        // The 4 bytes match the size readNumber requires; the result is not checked.
        RegSetValueExA(h, name, 0, REG_DWORD, reinterpret_cast<BYTE*>(&value), 4);
        RegCloseKey(h);
    }
    void ntpServer(DWORD enabled, DWORD flags) {
        setNumber("SYSTEM\\CurrentControlSet\\Services\\W32Time\\TimeProviders\\NtpServer", "Enabled",
                  enabled);
        setNumber("SYSTEM\\CurrentControlSet\\Services\\W32Time\\Config", "AnnounceFlags", flags);
    }
    // A missing file reads as empty, so callers check existence separately.
    std::string fileText(const std::string& path) {
        std::ifstream in(path);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // Each call is itself a scripted query: it bumps queries and advances any pending countdown,
    // so calling it changes what the next call sees.
    DWORD state(SC_HANDLE service) {
        SERVICE_STATUS status{};
        EXPECT_TRUE(QueryServiceStatus(service, &status));
        return status.dwCurrentState;
    }
    std::string dir, script, dropIn;
};

}  // namespace

TEST_F(ServiceFixture, RequestModesDriveTheState) {
    struct Case {
        const char* script;
        bool stop;  // else start
        BOOL accepted;
        std::vector<DWORD> states;  // seen by the queries after the request
    } cases[] = {
        {"state=4\nstop=ok\n", true, TRUE, {1, 1}},
        {"state=4\nstop=stick\n", true, TRUE, {3, 3, 3}},
        {"state=4\nstop=pending:2\n", true, TRUE, {3, 3, 1, 1}},
        {"state=4\nstop=fail\n", true, FALSE, {4}},
        {"state=1\nstart=ok\n", false, TRUE, {4}},
        {"state=1\nstart=stick\n", false, TRUE, {2, 2}},
        {"state=1\nstart=pending:1\n", false, TRUE, {2, 4}},
        {"state=1\nstart=fail\n", false, FALSE, {1}},
    };
    // Trace for stop=pending:2: the stop writes state 3 with 2 queries left; the queries then see
    // 3 (1 left), 3 (0 left), 1 as the countdown completes, and 1 again.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        writeScript(c.script);
        // A fresh manager and service per case; the state lives only in the script file that
        // writeScript just replaced.
        SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
        ASSERT_NE(manager, nullptr);
        SC_HANDLE service = OpenServiceA(manager, "W32Time", SERVICE_ALL_ACCESS);
        ASSERT_NE(service, nullptr);
        SERVICE_STATUS status{};
        BOOL ok = c.stop ? ControlService(service, SERVICE_CONTROL_STOP, &status)
                         : StartServiceA(service, 0, nullptr);
        EXPECT_EQ(ok, c.accepted);
        if (!ok) {
            EXPECT_EQ(VcaServiceLastError(), static_cast<DWORD>(ERROR_SERVICE_CANNOT_ACCEPT_CTRL));
        }
        for (DWORD expected : c.states) EXPECT_EQ(state(service), expected);
        auto values = readScript();
        // "1" holds for the fail modes too, since a request is counted before its mode is applied.
        EXPECT_EQ(values[c.stop ? "stops" : "starts"], "1");
        CloseServiceHandle(service);
        CloseServiceHandle(manager);
    }
}

TEST_F(ServiceFixture, FailuresAtEveryStep) {
    writeScript("state=4\nmanager=fail\n");
    EXPECT_EQ(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS), nullptr);

    writeScript("state=4\nopen=fail\n");
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(manager, nullptr);
    EXPECT_EQ(OpenServiceA(manager, "w32time", SERVICE_ALL_ACCESS), nullptr);

    writeScript("state=4\nquery=fail\n");
    // The name is checked before the script is read, so an unmapped name fails with
    // ERROR_SERVICE_DOES_NOT_EXIST whatever the script says.
    EXPECT_EQ(OpenServiceA(manager, "sshd", SERVICE_ALL_ACCESS), nullptr);  // not mapped
    EXPECT_EQ(VcaServiceLastError(), static_cast<DWORD>(ERROR_SERVICE_DOES_NOT_EXIST));
    SC_HANDLE service = OpenServiceA(manager, "w32time", SERVICE_ALL_ACCESS);
    ASSERT_NE(service, nullptr);
    SERVICE_STATUS status{};
    EXPECT_FALSE(QueryServiceStatus(service, &status));
    CloseServiceHandle(service);

    writeScript("state=0\n");  // a state that was never read
    service = OpenServiceA(manager, "w32time", SERVICE_QUERY_STATUS);
    // State 0 is outside 1 to 7, so the query fails rather than report it.
    EXPECT_FALSE(QueryServiceStatus(service, &status));
    EXPECT_FALSE(StartServiceA(service, 0, nullptr));  // opened without the right to start
    // The access check comes before the drop-in sync, so this refusal touches neither the drop-in
    // nor the script.
    EXPECT_EQ(VcaServiceLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    CloseServiceHandle(service);
    CloseServiceHandle(manager);

    // Without VCA_SERVICE_SCRIPT the scripted backend has no file to load, and the open fails.
    unsetenv("VCA_SERVICE_SCRIPT");
    EXPECT_EQ(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS), nullptr);
    // An unknown backend name is refused with ERROR_INVALID_PARAMETER.
    setenv("VCA_SERVICE_BACKEND", "nonsense", 1);
    EXPECT_EQ(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS), nullptr);
}

TEST_F(ServiceFixture, DropInFollowsTheNtpServerValues) {
    struct Case {
        DWORD enabled;
        DWORD flags;
        bool present;
        bool localStratum;
    } cases[] = {
        {1, 5, true, true},
        {1, 10, true, false},  // announced, but not as a reliable source
        {0, 5, false, false},
    };
    // Flags 5 has bit 0x4 set, so its drop-in gets "local stratum 10"; 10 lacks it. With the
    // server disabled the start removes any drop-in and writes none.
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "enabled " << c.enabled << " flags " << c.flags);
        writeScript("state=1\n");
        ntpServer(c.enabled, c.flags);
        SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
        SC_HANDLE service = OpenServiceA(manager, "w32time", SERVICE_ALL_ACCESS);
        ASSERT_NE(service, nullptr);
        ASSERT_TRUE(StartServiceA(service, 0, nullptr));
        // Read before the existence check; for the disabled case it is simply empty.
        std::string text = fileText(dropIn);
        EXPECT_EQ(fs::exists(dropIn), c.present);
        if (c.present) {
            // The marker line comes first, so "allow" is always preceded by a newline in a written
            // drop-in.
            EXPECT_NE(text.find("\nallow\n"), std::string::npos) << text;
            EXPECT_EQ(text.find("local stratum 10") != std::string::npos, c.localStratum) << text;
        }
        CloseServiceHandle(service);
        CloseServiceHandle(manager);
    }
}

TEST_F(ServiceFixture, DropInRemovedOnStopWhenDisabledButNeverSomeoneElses) {
    writeScript("state=4\nstop=ok\nstart=ok\n");
    ntpServer(1, 5);
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    SC_HANDLE service = OpenServiceA(manager, "w32time", SERVICE_ALL_ACCESS);
    ASSERT_TRUE(StartServiceA(service, 0, nullptr));
    ASSERT_TRUE(fs::exists(dropIn));
    SERVICE_STATUS status{};
    ASSERT_TRUE(ControlService(service, SERVICE_CONTROL_STOP, &status));
    EXPECT_TRUE(fs::exists(dropIn));  // an enabled server keeps its configuration
    ntpServer(0, 10);
    // The service is already stopped, yet stop=ok accepts the request again; this time the
    // disabled server makes it remove the drop-in.
    ASSERT_TRUE(ControlService(service, SERVICE_CONTROL_STOP, &status));
    EXPECT_FALSE(fs::exists(dropIn));

    std::ofstream(dropIn) << "server pool.example\n";  // the administrator's own file
    // The server is still disabled, so the start only tries removal; the file lacks the marker, is
    // left as it is, and the start goes ahead.
    ASSERT_TRUE(StartServiceA(service, 0, nullptr));
    EXPECT_EQ(fileText(dropIn), "server pool.example\n");

    // Where the drop-in cannot be written, the start is refused rather than half done.
    ntpServer(1, 5);
    // The folder does not exist, so inspectDropIn finds nothing and the write itself fails.
    setenv("VCA_CHRONY_DROPIN", (dir + "/missing/dir/x.conf").c_str(), 1);
    writeScript("state=1\n");
    EXPECT_FALSE(StartServiceA(service, 0, nullptr));
    EXPECT_EQ(VcaServiceLastError(), static_cast<DWORD>(ERROR_CANTWRITE));
    // writeScript dropped the counter and the refused start never reached scriptedRequest, so
    // starts stays absent.
    EXPECT_EQ(readScript().count("starts"), 0u);
    CloseServiceHandle(service);
    CloseServiceHandle(manager);
}

TEST_F(ServiceFixture, PlantedLinksAndFilesAreNeverFollowedOrReplaced) {
    const std::string victim = dir + "/victim";
    struct Case {
        const char* name;
        std::string linkAt;  // where a link to the victim is planted
        DWORD enabled;
        BOOL started;
        bool linkStays;
    } cases[] = {
        {"link at the old temporary name", dropIn + ".tmp", 1, TRUE, true},
        {"link at the drop-in, server enabled", dropIn, 1, FALSE, true},
        {"link at the drop-in, server disabled", dropIn, 0, TRUE, true},
    };
    // At dropIn + ".tmp" the link is neither followed nor removed and the start succeeds; at the
    // drop-in with the server enabled open fails with ELOOP, the link is Foreign and the start is
    // refused; with it disabled removeDropIn leaves the link and the start goes ahead.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(dropIn);
        std::ofstream(victim, std::ios::trunc) << "precious\n";
        fs::create_symlink(victim, c.linkAt);
        writeScript("state=1\nstart=ok\n");
        ntpServer(c.enabled, 5);
        SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
        SC_HANDLE service = OpenServiceA(manager, "w32time", SERVICE_ALL_ACCESS);
        ASSERT_NE(service, nullptr);
        EXPECT_EQ(StartServiceA(service, 0, nullptr), c.started);
        // The victim must keep its text in every case, whichever way the start went.
        EXPECT_EQ(fileText(victim), "precious\n");
        EXPECT_EQ(fs::is_symlink(c.linkAt), c.linkStays);
        if (c.started && c.enabled) {
            EXPECT_NE(fileText(dropIn).find("\nallow\n"), std::string::npos);
        }
        CloseServiceHandle(service);
        CloseServiceHandle(manager);
        // Removing the link lets the next case plant its own at a clean path.
        fs::remove(c.linkAt);
    }
    // Someone else's file at the drop-in's path is not replaced either.
    fs::remove(dropIn);
    // A regular file without the marker is Foreign, so with the server enabled the start is
    // refused and the file kept.
    std::ofstream(dropIn) << "server pool.example\n";
    writeScript("state=1\nstart=ok\n");
    ntpServer(1, 5);
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    SC_HANDLE service = OpenServiceA(manager, "w32time", SERVICE_ALL_ACCESS);
    EXPECT_FALSE(StartServiceA(service, 0, nullptr));
    EXPECT_EQ(fileText(dropIn), "server pool.example\n");
    CloseServiceHandle(service);
    CloseServiceHandle(manager);
    // Nothing but the drop-in, the victim, the script and the registry is left in the folder.
    for (const auto& entry : fs::directory_iterator(dir)) {
        // A temporary file left behind by a drop-in write or script save would show up here as an
        // unexpected name.
        std::string name = entry.path().filename();
        EXPECT_TRUE(name == "victim" || name == "service" || name == "registry" ||
                    name == fs::path(dropIn).filename())
            << name;
    }
}
