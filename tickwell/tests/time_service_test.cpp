/*
 * The PC's NTP server: what CTickwell records at creation, EnableLocalNtpServer,
 * RestoreLocalNtpServer and the service polling, against a temporary registry and the
 * scripted service backend, on a simulated clock (each 100 ms sleep advances it, so the
 * 5000 ms limit costs no real time and the polls can be counted); the originals kept across
 * a process killed between Enable and Restore; registry roots that can or cannot be written.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "Tickwell.h"
#include "tickwell_platform.h"
#include "vca_winreg.h"

namespace fs = std::filesystem;

namespace {

// Key paths of the three values Enable writes and Restore puts back: Parameters holds Type, Config
// holds AnnounceFlags and NtpServer holds Enabled, each under HKEY_LOCAL_MACHINE of the registry
// the fixture's environment selects.
const char kParams[] = "SYSTEM\\CurrentControlSet\\Services\\W32Time\\Parameters";
const char kConfig[] = "SYSTEM\\CurrentControlSet\\Services\\W32Time\\Config";
const char kNtpServer[] = "SYSTEM\\CurrentControlSet\\Services\\W32Time\\TimeProviders\\NtpServer";

// g_tick is what the clock's tick function returns. fakeSleep records each requested wait in
// g_sleeps and advances g_tick by it, so a poll loop's waits can be counted and its elapsed time
// grows without real waiting. The uint32_t addition wraps modulo 2^32.
uint32_t g_tick = 0;
std::vector<uint32_t> g_sleeps;
uint32_t fakeTicks() { return g_tick; }
void fakeSleep(uint32_t ms) {
    g_sleeps.push_back(ms);
    g_tick += ms;
}

// Each test gets a fresh temporary directory holding the service script, the drop-in path and the
// registry root. The environment variables naming them are set before any CTickwell is built, and
// TearDown undoes all of it.
struct TimeServiceFixture : ::testing::Test {
    void SetUp() override {
        // mkdtemp replaces the six X's in place, so pattern then holds the name of the directory
        // it created.
        char pattern[] = "/tmp/tickwell_service.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        script = dir + "/service";
        dropIn = dir + "/vca-ntp-server.conf";
        // These must be set before a CTickwell is constructed, because the constructor already
        // queries the service and reads the registry.
        setenv("VCA_REGISTRY_ROOT", (dir + "/registry").c_str(), 1);
        setenv("VCA_SERVICE_BACKEND", "scripted", 1);
        setenv("VCA_SERVICE_SCRIPT", script.c_str(), 1);
        setenv("VCA_CHRONY_DROPIN", dropIn.c_str(), 1);
        tickwell::clock() = tickwell::Clock{fakeTicks, fakeSleep};
        // 0xFFFFF000 is 4096 ticks below the wrap, so a 5000 ms limit is only reached after the
        // counter passes zero. For example, 50 polls of 100 ms end at 0x00000388 (5000 - 4096 =
        // 904), which only counts as 5000 ms elapsed if the difference is taken unsigned.
        g_tick = 0xFFFFF000u;  // the limit is measured across the tick count's wrap
        g_sleeps.clear();
    }
    void TearDown() override {
        // Putting back the real clock keeps the replacement from leaking into later tests in the
        // same process.
        tickwell::clock() = tickwell::realClock();
        for (const char* name : {"VCA_REGISTRY_ROOT", "VCA_SERVICE_BACKEND", "VCA_SERVICE_SCRIPT",
                                 "VCA_CHRONY_DROPIN"})
            unsetenv(name);
        fs::remove_all(dir);
    }
    // The file is truncated so each case starts from exactly this text. service() reads the same
    // file back, and the tests expect stops, starts and state keys in it after the calls.
    void writeScript(const std::string& text) { std::ofstream(script, std::ios::trunc) << text; }
    // Each line is split at its first '=', so a value may contain '='. Lines without '=' are
    // skipped, and a later duplicate key overwrites an earlier one. A key that is absent reads as
    // "" through operator[], which is how "nothing sent" is checked.
    std::map<std::string, std::string> service() {
        std::map<std::string, std::string> values;
        std::ifstream in(script);
        std::string line;
        while (std::getline(in, line))
            if (auto eq = line.find('='); eq != std::string::npos)
                values[line.substr(0, eq)] = line.substr(eq + 1);
        return values;
    }
    // RegCreateKeyExA creates the key if it is missing. An ASSERT inside this void helper returns
    // only from the helper, not from the test.
    void setValue(const char* key, const char* name, DWORD type, const void* data, DWORD size) {
        HKEY h = nullptr;
        ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, key, 0, nullptr, 0, KEY_WRITE, nullptr, &h, nullptr),
                  ERROR_SUCCESS);
        ASSERT_EQ(RegSetValueExA(h, name, 0, type, static_cast<const BYTE*>(data), size), ERROR_SUCCESS);
        RegCloseKey(h);
    }
    void setNumber(const char* key, const char* name, DWORD value) {
        setValue(key, name, REG_DWORD, &value, 4);
    }
    // The raw bytes of a value, "" when it cannot be read.
    std::string bytes(const char* key, const char* name) {
        HKEY h = nullptr;
        // One byte of the 128 is held back, so a value larger than 127 bytes fails the query. That
        // failure, a missing key and a missing value all give "".
        if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, key, 0, KEY_READ, &h) != ERROR_SUCCESS) return "";
        char data[128];
        DWORD size = sizeof(data) - 1;
        LONG rc = RegQueryValueExA(h, name, nullptr, nullptr, reinterpret_cast<BYTE*>(data), &size);
        RegCloseKey(h);
        // Every stored byte is kept, including a terminating zero, which is how "NTP" (3 bytes) is
        // told apart from "NT5DS\0" (6 bytes).
        return rc == ERROR_SUCCESS ? std::string(data, size) : "";
    }
    DWORD number(const char* key, const char* name) {
        std::string b = bytes(key, name);
        // A missing value or one that is not exactly four bytes gives this sentinel, which never
        // equals the 0, 1, 5 or 10 the tests expect.
        DWORD v = 0xDEAD;
        if (b.size() == 4) std::memcpy(&v, b.data(), 4);
        return v;
    }
    std::string dir, script, dropIn;
};

}  // namespace

// stop is 1 to stop the service and 0 to start it. The limit is 5000 ms and each poll waits 100
// ms, so a state that never settles costs exactly 50 sleeps. States follow the service status
// codes the case names show: 1 stopped, 2 start pending, 3 stop pending, 4 running, 7 paused.
TEST_F(TimeServiceFixture, ServicePollingByStartingState) {
    struct Case {
        const char* name;
        const char* script;
        int32_t stop;
        int32_t result;
        const char* stops;
        const char* starts;
        std::size_t sleeps;
        const char* finalState;
    } cases[] = {
        {"already stopped: nothing sent", "state=1\n", 1, 0, "", "", 0, "1"},
        {"running: one stop", "state=4\nstop=ok\n", 1, 0, "1", "", 0, "1"},
        {"stop pending for three polls", "state=4\nstop=pending:3\n", 1, 0, "1", "", 3, "1"},
        {"stuck in stop pending: 50 polls, then give up quietly", "state=3\n", 1, 0, "", "", 50,
         "3"},
        {"stop refused", "state=4\nstop=fail\n", 1, -1, "1", "", 0, "4"},
        {"paused: a stop is sent", "state=7\nstop=ok\n", 1, 0, "1", "", 0, "1"},
        {"already running: nothing sent", "state=4\n", 0, 0, "", "", 0, "4"},
        {"stopped: one start", "state=1\nstart=ok\n", 0, 0, "", "1", 0, "4"},
        {"start refused", "state=1\nstart=fail\n", 0, -1, "", "1", 0, "1"},
        {"stuck starting", "state=1\nstart=stick\n", 0, 0, "", "1", 50, "2"},
        {"status unreadable: 0, nothing sent", "state=4\nquery=fail\n", 1, 0, "", "", 0, "4"},
        {"manager unavailable", "state=4\nmanager=fail\n", 1, -1, "", "", 0, "4"},
        {"service unknown", "state=4\nopen=fail\n", 1, -1, "", "", 0, "4"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // This first write is what the constructor's query sees.
        writeScript(c.script);
        CTickwell tickwell;
        writeScript(c.script);  // the constructor's query does not count
        // Waits made during construction are discarded so only SetTimeServiceState's polls are
        // counted.
        g_sleeps.clear();
        // A stop that times out still returns 0, while a refused stop, start or service open
        // returns -1. An unreadable status returns 0 and sends nothing.
        EXPECT_EQ(tickwell.SetTimeServiceState("w32time", 5000, c.stop), c.result);
        auto s = service();
        EXPECT_EQ(s["stops"], c.stops);
        EXPECT_EQ(s["starts"], c.starts);
        EXPECT_EQ(s["state"], c.finalState);
        EXPECT_EQ(g_sleeps.size(), c.sleeps);
        for (uint32_t ms : g_sleeps) EXPECT_EQ(ms, 100u);
    }
}

// Enable writes Type "NTP", AnnounceFlags 5 and Enabled 1, then stops and starts the service. A
// stop that times out is still followed by a start, but a refused stop is not, and Enable returns
// 0 in every case here.
TEST_F(TimeServiceFixture, EnableWritesTheServerValuesAndRestarts) {
    struct Case {
        const char* name;
        const char* script;
        const char* stops;
        const char* starts;
        std::size_t sleeps;
    } cases[] = {
        {"running", "state=4\nstop=ok\nstart=ok\n", "1", "1", 0},
        {"already stopped: the start follows at once", "state=1\nstart=ok\n", "", "1", 0},
        {"stuck stopping past 5000 ms: the start is still tried", "state=4\nstop=stick\nstart=ok\n",
         "1", "1", 50},
        {"stop refused: no start", "state=4\nstop=fail\n", "1", "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A drop-in left by an earlier case could otherwise satisfy the checks below.
        fs::remove(dropIn);
        writeScript(c.script);
        CTickwell tickwell;
        g_sleeps.clear();
        EXPECT_EQ(tickwell.EnableLocalNtpServer(), 0);
        EXPECT_EQ(bytes(kParams, "Type"), "NTP");  // three bytes, no terminating zero
        EXPECT_EQ(number(kConfig, "AnnounceFlags"), 5u);
        EXPECT_EQ(number(kNtpServer, "Enabled"), 1u);
        auto s = service();
        EXPECT_EQ(s["stops"], c.stops);
        EXPECT_EQ(s["starts"], c.starts);
        EXPECT_EQ(g_sleeps.size(), c.sleeps);
        // Once started, the time daemon serves the LAN as a local reference.
        if (std::string(c.starts) == "1") {
            std::ifstream in(dropIn);
            std::stringstream text;
            text << in.rdbuf();
            // The newlines on both sides match whole lines only, so "allow" must be a line of its
            // own and not the first line of the file.
            EXPECT_NE(text.str().find("\nallow\n"), std::string::npos);
            EXPECT_NE(text.str().find("\nlocal stratum 10\n"), std::string::npos);
        }
    }
}

// Restore writes back the values the constructor found. Which service action it takes depends on
// the state recorded at construction: a running or pending-start state is restarted, a stopped or
// stop-pending one is stopped, and paused, pause-pending or unknown states get no service call.
TEST_F(TimeServiceFixture, RestoreWritesBackWhatCreationFoundAndActsOnTheSavedState) {
    struct Case {
        const char* name;
        const char* atCreation;
        const char* stops;
        const char* starts;
    } cases[] = {
        {"running: restarted", "state=4\n", "1", "1"},
        {"start pending: restarted", "state=2\n", "1", "1"},
        {"continue pending: restarted", "state=5\n", "1", "1"},
        {"stopped: stopped again", "state=1\n", "1", ""},
        {"stop pending: stopped", "state=3\n", "1", ""},
        {"paused: registry only", "state=7\n", "", ""},
        {"pause pending: registry only", "state=6\n", "", ""},
        {"state not read: registry only", "state=4\nquery=fail\n", "", ""},
        {"service unknown: registry only", "state=4\nopen=fail\n", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // What the PC had: a five-character type stored with its zero, as hosts write it.
        setValue(kParams, "Type", REG_SZ, "NT5DS", 6);
        setNumber(kConfig, "AnnounceFlags", 10);
        setNumber(kNtpServer, "Enabled", 0);
        writeScript(c.atCreation);
        CTickwell tickwell;
        // From here the service looks running, so Enable's stop and start succeed whatever state
        // the constructor recorded.
        writeScript("state=4\nstop=ok\nstart=ok\n");
        ASSERT_EQ(tickwell.EnableLocalNtpServer(), 0);
        ASSERT_EQ(bytes(kParams, "Type"), "NTP");
        ASSERT_TRUE(fs::exists(dropIn));

        // This rewrite resets the counters, so stops and starts below count only Restore's
        // actions.
        writeScript("state=4\nstop=ok\nstart=ok\n");
        EXPECT_EQ(tickwell.RestoreLocalNtpServer(), 0);
        EXPECT_EQ(bytes(kParams, "Type"), std::string("NT5DS\0", 6));  // whole, with its zero
        EXPECT_EQ(number(kConfig, "AnnounceFlags"), 10u);
        EXPECT_EQ(number(kNtpServer, "Enabled"), 0u);
        auto s = service();
        EXPECT_EQ(s["stops"], c.stops);
        EXPECT_EQ(s["starts"], c.starts);
        // A stopped or restarted daemon no longer serves the LAN.
        EXPECT_EQ(fs::exists(dropIn), std::string(c.stops).empty());

        // Restoring again writes the same values.
        EXPECT_EQ(tickwell.RestoreLocalNtpServer(), 0);
        // The second Restore reuses the values saved at construction, not the ones the first
        // Restore wrote.
        EXPECT_EQ(bytes(kParams, "Type"), std::string("NT5DS\0", 6));
    }
}

TEST_F(TimeServiceFixture, UnreadableOrOddSavedValues) {
    // State 7 is paused, so Restore touches only the registry, and the checks below depend on
    // registry values alone.
    writeScript("state=7\n");
    {
        // Nothing in the registry: restore writes an empty type, 0 and 0.
        CTickwell tickwell;
        tickwell.EnableLocalNtpServer();
        tickwell.RestoreLocalNtpServer();
        EXPECT_EQ(bytes(kParams, "Type"), std::string("\0", 1));
        EXPECT_EQ(number(kConfig, "AnnounceFlags"), 0u);
        EXPECT_EQ(number(kNtpServer, "Enabled"), 0u);
    }
    {
        // A type that fills all 32 bytes without a zero is restored whole; a non-zero
        // Enabled is kept as 1; a number stored with the wrong type is not read.
        std::string full(32, 'T');
        // The 32 bytes carry no zero, and Restore writes them back with one appended, giving 33
        // bytes.
        setValue(kParams, "Type", REG_SZ, full.data(), 32);
        setNumber(kNtpServer, "Enabled", 7);
        // AnnounceFlags stored as a REG_SZ is not read as a number, so it is saved and restored as
        // 0.
        setValue(kConfig, "AnnounceFlags", REG_SZ, "5\0", 2);
        CTickwell tickwell;
        tickwell.EnableLocalNtpServer();
        tickwell.RestoreLocalNtpServer();
        EXPECT_EQ(bytes(kParams, "Type"), full + std::string("\0", 1));
        EXPECT_EQ(number(kNtpServer, "Enabled"), 1u);
        EXPECT_EQ(number(kConfig, "AnnounceFlags"), 0u);
    }
}

TEST_F(TimeServiceFixture, OriginalsSurviveAProcessKilledBetweenEnableAndRestore) {
    setValue(kParams, "Type", REG_SZ, "NT5DS", 6);
    setNumber(kConfig, "AnnounceFlags", 10);
    setNumber(kNtpServer, "Enabled", 0);
    writeScript("state=1\nstop=ok\nstart=ok\n");  // the time service was stopped
    // fork lets the SIGKILL end only the child, so whatever Enable saved must persist outside that
    // process for the next object to find.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        CTickwell tickwell;
        tickwell.EnableLocalNtpServer();
        ::kill(::getpid(), SIGKILL);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    ASSERT_EQ(bytes(kParams, "Type"), "NTP");  // the PC was left serving time
    // The child's Enable restarted the service, so the script now shows it running.
    ASSERT_EQ(service()["state"], "4");
    {
        CTickwell next;
        EXPECT_EQ(next.EnableLocalNtpServer(), 0);  // keeps the first originals
        EXPECT_EQ(next.RestoreLocalNtpServer(), 0);
        EXPECT_EQ(bytes(kParams, "Type"), std::string("NT5DS\0", 6));
        EXPECT_EQ(number(kConfig, "AnnounceFlags"), 10u);
        EXPECT_EQ(number(kNtpServer, "Enabled"), 0u);
        EXPECT_EQ(service()["state"], "1");  // stopped again, as before the first Enable
        EXPECT_FALSE(fs::exists(dropIn));
    }
    // Restored: nothing saved is left to override what a later object finds.
    setValue(kParams, "Type", REG_SZ, "NoSync", 7);
    CTickwell later;
    EXPECT_EQ(later.EnableLocalNtpServer(), 0);
    EXPECT_EQ(later.RestoreLocalNtpServer(), 0);
    EXPECT_EQ(bytes(kParams, "Type"), std::string("NoSync\0", 7));
}

// The registry root is taken relative to the working directory, so the test moves into dir and
// moves back at the end.
TEST_F(TimeServiceFixture, ValuesThatCannotBeWrittenAreReported) {
    // A plain file named "plain" makes "plain/registry" a path below a file, where no key can be
    // created.
    std::ofstream(dir + "/plain") << "not a folder\n";
    const fs::path previous = fs::current_path();
    fs::current_path(dir);
    struct Case {
        const char* root;
        int32_t result;
        const char* starts;
    } cases[] = {
        {"r", 0, "1"},               // one character, relative
        {"plain/registry", -1, ""},  // below a file: no key can be made, nothing changes
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.root);
        // This is set before construction, so both the constructor and the calls use this root.
        setenv("VCA_REGISTRY_ROOT", c.root, 1);
        writeScript("state=1\nstart=ok\n");
        CTickwell tickwell;
        EXPECT_EQ(tickwell.EnableLocalNtpServer(), c.result);
        // With an unwritable root nothing is started, and Restore reports the same result as
        // Enable.
        EXPECT_EQ(service()["starts"], c.starts);
        if (c.result == 0) {
            EXPECT_EQ(number(kNtpServer, "Enabled"), 1u);
        }
        EXPECT_EQ(tickwell.RestoreLocalNtpServer(), c.result);
    }
    // The relative root "r" lies inside dir, so TearDown's remove_all also deletes it.
    fs::current_path(previous);
}
