/*
 * Tickwell's exports and object count, and the text handling of camera synchronisation:
 * the interval choice, query escaping, the log reader and the time comparison.
 */
#include <gtest/gtest.h>

#include <string>

#include "Tickwell.h"
#include "camera_log.h"
#include "tickwell_internal.h"

using tickwell::LogTime;

namespace {

// The object's constructor reads the registry and the service: keep it away from the
// real ones.
struct IsolatedEnvironment : ::testing::Environment {
    void SetUp() override {
        setenv("VCA_REGISTRY_ROOT", "/nonexistent/tickwell-unit-test", 1);
        setenv("VCA_SERVICE_BACKEND", "scripted", 1);
        setenv("VCA_SERVICE_SCRIPT", "/nonexistent/tickwell-unit-test/service", 1);
        setenv("VCA_CHRONY_DROPIN", "/nonexistent/tickwell-unit-test/dropin.conf", 1);
    }
};
// Registered at static initialisation, so the variables are set before any test creates the
// object; gtest takes ownership of the environment.
const auto* const g_environment = ::testing::AddGlobalTestEnvironment(new IsolatedEnvironment);

// Builds a LogTime from six numbers in the order year, month, day, hour, minute, second.
LogTime at(int y, int mo, int d, int h, int mi, int s) {
    LogTime t;
    t.iYear = y;
    t.iMonth = mo;
    t.iDay = d;
    t.iHour = h;
    t.iMinute = mi;
    t.iSecond = s;
    return t;
}

// Renders all six fields as one string, so EXPECT_EQ compares them together and a failure prints
// both times readably.
std::string text(const LogTime& t) {
    return std::to_string(t.iYear) + "/" + std::to_string(t.iMonth) + "/" + std::to_string(t.iDay) +
           " " + std::to_string(t.iHour) + ":" + std::to_string(t.iMinute) + ":" +
           std::to_string(t.iSecond);
}

}  // namespace

// Only the low 24 bits are compared with the version: 0x7F000001 and 0xFF000001 pass as 1, while
// 257 and 0x00010001 carry bits in the second or third byte and fail. The null check comes first,
// so a null out-pointer wins over a wrong version.
TEST(TickwellExports, CreateCodesByArgumentAndVersion) {
    struct Case {
        bool nullOut;
        uint32_t version;
        int32_t code;
    } cases[] = {
        {false, 1, 0},
        {false, 0x7F000001u, 0},  // the top byte is not checked
        {false, 0xFF000001u, 0},
        {false, 257, TICKWELL_E_VERSION},  // bytes 1, 1, 0
        {false, 2, TICKWELL_E_VERSION},
        {false, 0, TICKWELL_E_VERSION},
        {false, 0x00010001u, TICKWELL_E_VERSION},
        {true, 1, TICKWELL_E_POINTER},
        {true, 2, TICKWELL_E_POINTER},  // null wins over a wrong version
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << std::hex << c.version << " null " << c.nullOut);
        // A dummy non-null value, never dereferenced, shows whether a failing create writes the
        // out-pointer.
        CTickwell* object = reinterpret_cast<CTickwell*>(0x1);
        EXPECT_EQ(Tickwell_CreateOSrvDisCtrl(c.nullOut ? nullptr : &object, c.version), c.code);
        if (c.code == 0) {
            EXPECT_NE(object, nullptr);
            // Each case begins with no object, so a successful create makes exactly one holder.
            EXPECT_EQ(tickwell::holderCount(), 1);
            EXPECT_EQ(Tickwell_DeleteOSrvDisCtrl(&object), 0);
            EXPECT_EQ(object, nullptr);
        } else if (!c.nullOut) {
            EXPECT_EQ(object, reinterpret_cast<CTickwell*>(0x1));  // untouched
        }
        // After every case no holder or object remains, so a failed create leaks neither and the
        // next case again starts clean.
        EXPECT_EQ(tickwell::holderCount(), 0);
        EXPECT_EQ(tickwell::currentObject(), nullptr);
    }
}

TEST(TickwellExports, HoldersShareOneObjectAndTheLastDeleteDestroysIt) {
    CTickwell* first = nullptr;
    CTickwell* second = nullptr;
    CTickwell* none = nullptr;
    ASSERT_EQ(Tickwell_CreateOSrvDisCtrl(&first, 1), 0);
    ASSERT_EQ(Tickwell_CreateOSrvDisCtrl(&second, 1), 0);
    // Both creates return the one process-wide object, counted twice.
    EXPECT_EQ(first, second);
    EXPECT_EQ(tickwell::holderCount(), 2);

    // Null arguments change nothing.
    EXPECT_EQ(Tickwell_DeleteOSrvDisCtrl(nullptr), TICKWELL_E_POINTER);
    // A pointer to null is refused before the lock, leaving the count at 2.
    EXPECT_EQ(Tickwell_DeleteOSrvDisCtrl(&none), TICKWELL_E_POINTER);
    EXPECT_EQ(tickwell::holderCount(), 2);

    EXPECT_EQ(Tickwell_DeleteOSrvDisCtrl(&first), 0);
    EXPECT_EQ(first, nullptr);
    EXPECT_EQ(tickwell::holderCount(), 1);
    EXPECT_EQ(tickwell::currentObject(), second);  // still alive for the second holder
    // The object still answers calls after the other holder's delete.
    EXPECT_EQ(second->SetSyncTimeout(0), 0);

    EXPECT_EQ(Tickwell_DeleteOSrvDisCtrl(&second), 0);
    EXPECT_EQ(tickwell::holderCount(), 0);
    EXPECT_EQ(tickwell::currentObject(), nullptr);

    // A delete with no object alive still answers 0 and clears the pointer.
    CTickwell* stale = reinterpret_cast<CTickwell*>(0x10);
    // With no object alive the passed pointer is never dereferenced and the count is not
    // decremented, so it stays 0 rather than going to -1.
    EXPECT_EQ(Tickwell_DeleteOSrvDisCtrl(&stale), 0);
    EXPECT_EQ(stale, nullptr);
    EXPECT_EQ(tickwell::holderCount(), 0);
}

// Only a current 3600 leads to 86400; every other answer shown, including 36000, which merely
// begins with 3600, and an empty answer, leads to 3600, so the interval sent always differs from
// the current one.
TEST(CameraText, IntervalAlwaysChanges) {
    struct Case {
        const char* answer;
        const char* interval;
    } cases[] = {
        {"system_updateinterval='3600'\r\n", "86400"},
        {"system_updateinterval='86400'\r\n", "3600"},
        {"system_updateinterval='0'\r\n", "3600"},
        {"system_updateinterval='36000'\r\n", "3600"},
        {"", "3600"},
    };
    for (const Case& c : cases) EXPECT_STREQ(tickwell::chooseUpdateInterval(c.answer), c.interval) << c.answer;
}

// Letters, digits, dots and hyphens pass unchanged; every other character shown becomes % and two
// upper-case hex digits, space included, so '&', '=', '#', '?' and CR LF cannot start another
// parameter or line.
TEST(CameraText, EscapedValuesCannotAddParameters) {
    EXPECT_EQ(tickwell::escapeQueryValue("192.168.0.10"), "192.168.0.10");
    EXPECT_EQ(tickwell::escapeQueryValue("ntp.example-1.org"), "ntp.example-1.org");
    EXPECT_EQ(tickwell::escapeQueryValue("1.2.3.4&method=keep"), "1.2.3.4%26method%3Dkeep");
    EXPECT_EQ(tickwell::escapeQueryValue("a b#c?d+e%"), "a%20b%23c%3Fd%2Be%25");
    EXPECT_EQ(tickwell::escapeQueryValue("x\r\ny"), "x%0D%0Ay");
    EXPECT_EQ(tickwell::escapeQueryValue("fe80::1"), "fe80%3A%3A1");
}

// The colon form of the marker is searched first and its last occurrence used; the bracket form
// counts only when no colon form exists. Found means the marker was seen, even with no time after
// it. A number still gathering when the text ends is not stored, a field with no digits stores 0,
// numbers after the sixth are ignored, and an overlong digit run stops at 999999999.
TEST(CameraLog, ReaderFindsTheLastMarkerAndItsTime) {
    struct Case {
        const char* name;
        const char* log;
        bool found;
        LogTime expected;  // starting from 1, 2, 3, 4, 5, 6 kept from an earlier round
    } cases[] = {
        {"bracketed time after the colon marker",
         "x Sync with NTP server: [2010/05/12 10:20:30]\n", true, at(2010, 5, 12, 10, 20, 30)},
        {"the last of several entries",
         "a Sync with NTP server: [2009/01/01 00:00:01]\nb Sync with NTP server: [2011/02/03 04:05:06]\n",
         true, at(2011, 2, 3, 4, 5, 6)},
        {"marker at the very start of the log",
         "Sync with NTP server: [2010/05/12 10:20:30]\n", true, at(2010, 5, 12, 10, 20, 30)},
        {"bracket marker when the colon form is absent",
         "ntpd: Sync with NTP server < 2012/06/07 08:09:10 >\n", true, at(2012, 6, 7, 8, 9, 10)},
        {"colon form preferred over a later bracket form",
         "Sync with NTP server: [2010/05/12 10:20:30]\nSync with NTP server <2013/01/01 01:01:01>",
         true, at(2010, 5, 12, 10, 20, 30)},
        {"no marker", "kernel: nothing to see\n", false, at(1, 2, 3, 4, 5, 6)},
        {"empty log", "", false, at(1, 2, 3, 4, 5, 6)},
        {"text ends while a number gathers: it is not stored",
         "Sync with NTP server: [2010/05/12 10:20:30", true, at(2010, 5, 12, 10, 20, 6)},
        {"text ends right after the marker", "Sync with NTP server: ", true, at(1, 2, 3, 4, 5, 6)},
        {"missing digits store 0", "Sync with NTP server: [2010//12 :20:30]", true,
         at(2010, 0, 12, 0, 20, 30)},
        {"only six numbers are read", "Sync with NTP server: [1/2/3 4:5:6 7:8]", true,
         at(1, 2, 3, 4, 5, 6)},
        {"absurd digit runs saturate", "Sync with NTP server: [99999999999999999999/1/1 1:1:1]",
         true, at(999999999, 1, 1, 1, 1, 1)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Preset to 1 to 6 so the fields the reader does not write keep visible values.
        LogTime t = at(1, 2, 3, 4, 5, 6);
        EXPECT_EQ(tickwell::readLogTime(c.log, t), c.found);
        EXPECT_EQ(text(t), text(c.expected));
    }
}

TEST(CameraLog, ConfirmationNeedsALaterDateAndTime) {
    const LogTime start = at(2026, 1, 31, 23, 59, 58);
    struct Case {
        const char* name;
        LogTime logged;
        bool later;
    } cases[] = {
        {"same second", start, false},
        {"one second later", at(2026, 1, 31, 23, 59, 59), true},
        {"one second earlier", at(2026, 1, 31, 23, 59, 57), false},
        {"first day of the next month", at(2026, 2, 1, 0, 0, 1), true},
        {"first day of the next year", at(2027, 1, 1, 0, 0, 0), true},
        {"same day and time a month earlier", at(2025, 12, 31, 23, 59, 59), false},
        {"later day, but a year earlier", at(2025, 2, 1, 0, 0, 0), false},
        {"nothing read yet", LogTime{}, false},
    };
    // Fields compare in the order year, month, day, hour, minute, second, and only a strictly
    // later time counts, so an equal time and a default-constructed LogTime are not later.
    for (const Case& c : cases) EXPECT_EQ(tickwell::isLater(c.logged, start), c.later) << c.name;
}
