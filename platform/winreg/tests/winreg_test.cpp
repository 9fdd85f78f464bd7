/*
 * winreg against a temporary store: typed values round-trip, sizes and ERROR_MORE_DATA,
 * access masks, missing keys, key names that try to leave the root, the root setting
 * (absolute or relative), and concurrent writers of one value.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "vca_winreg.h"

namespace fs = std::filesystem;

namespace {

// Each test gets a fresh mkdtemp folder with the store at <folder>/store, so a test can check that
// nothing was written beside "store".
struct RegistryFixture : ::testing::Test {
    void SetUp() override {
        char pattern[] = "/tmp/winreg_test.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root = pattern;
        setenv("VCA_REGISTRY_ROOT", (root + "/store").c_str(), 1);
    }
    void TearDown() override {
        unsetenv("VCA_REGISTRY_ROOT");
        fs::remove_all(root);
    }
    // Creates a key under HKEY_LOCAL_MACHINE and records a failure without stopping the test; the
    // handle is null on failure.
    HKEY create(const char* path, REGSAM access) {
        HKEY key = nullptr;
        EXPECT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, path, 0, nullptr, 0, access, nullptr, &key,
                                  nullptr),
                  ERROR_SUCCESS);
        return key;
    }
    std::string root;
    // The bytes of a value ("<missing>" when it cannot be read).
    std::string read(const char* path, const char* name) {
        // The key is opened by path on every read, as a separate caller would open it.
        HKEY key = nullptr;
        if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path, 0, KEY_READ, &key) != ERROR_SUCCESS)
            return "<missing>";
        // The buffer is larger than the largest value written here (200000 bytes), and it is cut
        // to the returned size.
        std::string data(300000, '\0');
        DWORD size = static_cast<DWORD>(data.size());
        LONG rc = RegQueryValueExA(key, name, nullptr, nullptr,
                                   reinterpret_cast<BYTE*>(data.data()), &size);
        RegCloseKey(key);
        if (rc != ERROR_SUCCESS) return "<missing>";
        data.resize(size);
        return data;
    }
};

const char kParams[] = "SYSTEM\\CurrentControlSet\\Services\\W32Time\\Parameters";

}  // namespace

TEST_F(RegistryFixture, StringsAndNumbersRoundTrip) {
    HKEY writer = create(kParams, KEY_WRITE);
    ASSERT_NE(writer, nullptr);
    ASSERT_EQ(RegSetValueExA(writer, "Type", 0, REG_SZ, reinterpret_cast<const BYTE*>("NTP"), 3),
              ERROR_SUCCESS);
    DWORD five = 5;
    ASSERT_EQ(RegSetValueExA(writer, "AnnounceFlags", 0, REG_DWORD,
                             reinterpret_cast<const BYTE*>(&five), 4),
              ERROR_SUCCESS);
    // Three bytes for a REG_DWORD is refused before anything is written.
    EXPECT_EQ(RegSetValueExA(writer, "Bad", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&five), 3),
              ERROR_INVALID_PARAMETER);
    RegCloseKey(writer);

    HKEY reader = nullptr;
    // Key names are case-insensitive.
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE,
                            "system\\currentcontrolset\\services\\w32time\\PARAMETERS", 0, KEY_READ,
                            &reader),
              ERROR_SUCCESS);
    char text[32];
    // Filling with 'x' makes EXPECT_STREQ pass only if the query wrote a zero at text[3].
    std::memset(text, 'x', sizeof(text));
    DWORD type = 0, size = sizeof(text);
    ASSERT_EQ(RegQueryValueExA(reader, "Type", nullptr, &type, reinterpret_cast<BYTE*>(text), &size),
              ERROR_SUCCESS);
    EXPECT_EQ(type, REG_SZ);
    // The returned size is the stored 3 bytes; the added zero is not counted.
    EXPECT_EQ(size, 3u);
    EXPECT_STREQ(text, "NTP");  // stored without its zero, given one on reading

    DWORD number = 0;
    size = sizeof(number);
    ASSERT_EQ(RegQueryValueExA(reader, "AnnounceFlags", nullptr, &type,
                               reinterpret_cast<BYTE*>(&number), &size),
              ERROR_SUCCESS);
    EXPECT_EQ(type, REG_DWORD);
    EXPECT_EQ(number, 5u);

    // Size enquiry, a buffer too small, a missing value.
    size = 0;
    // With lpData null, the call reports only the size and succeeds.
    EXPECT_EQ(RegQueryValueExA(reader, "Type", nullptr, nullptr, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(size, 3u);
    size = 2;
    EXPECT_EQ(RegQueryValueExA(reader, "Type", nullptr, nullptr, reinterpret_cast<BYTE*>(text), &size),
              ERROR_MORE_DATA);
    EXPECT_EQ(size, 3u);
    size = sizeof(text);
    EXPECT_EQ(RegQueryValueExA(reader, "Missing", nullptr, nullptr, reinterpret_cast<BYTE*>(text),
                               &size),
              ERROR_FILE_NOT_FOUND);
    RegCloseKey(reader);
}

TEST_F(RegistryFixture, AccessMasksAndMissingKeys) {
    HKEY key = nullptr;
    // Opening a key that was never created fails and leaves the handle null.
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kParams, 0, KEY_READ, &key), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(key, nullptr);
    RegCloseKey(create(kParams, KEY_WRITE));

    DWORD one = 1, size = 4;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kParams, 0, KEY_READ, &key), ERROR_SUCCESS);
    // KEY_READ lacks KEY_SET_VALUE. KEY_WRITE (0x20006) has KEY_SET_VALUE but not KEY_QUERY_VALUE,
    // so the query below is refused.
    EXPECT_EQ(RegSetValueExA(key, "Enabled", 0, REG_DWORD, reinterpret_cast<BYTE*>(&one), 4),
              ERROR_ACCESS_DENIED);
    RegCloseKey(key);
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kParams, 0, KEY_WRITE, &key), ERROR_SUCCESS);
    EXPECT_EQ(RegSetValueExA(key, "Enabled", 0, REG_DWORD, reinterpret_cast<BYTE*>(&one), 4),
              ERROR_SUCCESS);
    EXPECT_EQ(RegQueryValueExA(key, "Enabled", nullptr, nullptr, reinterpret_cast<BYTE*>(&one), &size),
              ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegDeleteValueA(key, "Enabled"), ERROR_SUCCESS);
    // The second delete finds no file.
    EXPECT_EQ(RegDeleteValueA(key, "Enabled"), ERROR_FILE_NOT_FOUND);
    RegCloseKey(key);
    EXPECT_EQ(RegCloseKey(nullptr), ERROR_INVALID_HANDLE);
}

TEST_F(RegistryFixture, KeyAndValueNamesStayInsideTheRoot) {
    // Dots and '/' are escaped, so the first two paths are single valid key names inside the
    // store; an empty component is refused.
    struct Case {
        const char* path;
        LONG code;
    } cases[] = {
        {"..\\..\\escape", ERROR_SUCCESS}, {"a/../../b", ERROR_SUCCESS}, {"\\lead", ERROR_INVALID_PARAMETER},
        {"trail\\", ERROR_INVALID_PARAMETER}, {"dou\\\\ble", ERROR_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        HKEY key = nullptr;
        EXPECT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, c.path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                  &key, nullptr),
                  c.code)
            << c.path;
        if (key) {
            DWORD v = 7;
            // The value name's dots and slashes are escaped as well, so it lands as a v_ file in
            // that key's directory.
            EXPECT_EQ(RegSetValueExA(key, "../../../v", 0, REG_DWORD, reinterpret_cast<BYTE*>(&v), 4),
                      ERROR_SUCCESS);
            RegCloseKey(key);
        }
    }
    // 2000 bytes is over kMaxPath (1024).
    std::string overLong(2000, 'k');
    HKEY key = nullptr;
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, overLong.c_str(), 0, KEY_READ, &key),
              ERROR_INVALID_PARAMETER);
    // Everything written landed under the store, nothing beside it.
    for (const auto& entry : fs::directory_iterator(root))
        EXPECT_EQ(entry.path().filename(), "store");
    // Every entry below the store must be a key folder or a value file. A leftover temporary file
    // would start with '.'.
    for (const auto& entry : fs::recursive_directory_iterator(root + "/store")) {
        std::string name = entry.path().filename();
        EXPECT_TRUE(name.rfind("k_", 0) == 0 || name.rfind("v_", 0) == 0) << name;
    }
}

TEST(RegistryRoot, SettingOrDefault) {
    unsetenv("VCA_REGISTRY_ROOT");
    // With the setting unset, the default directory is returned.
    EXPECT_STREQ(VcaRegistryRoot(), "/var/lib/vca-registry");
    setenv("VCA_REGISTRY_ROOT", "/tmp/elsewhere", 1);
    EXPECT_STREQ(VcaRegistryRoot(), "/tmp/elsewhere");
    unsetenv("VCA_REGISTRY_ROOT");
}

TEST_F(RegistryFixture, ConcurrentWritersOfOneValueEachLeaveItWhole) {
    // One long value and one short: a shared temporary file would mix them, or make the
    // slower writer's rename fail.
    const std::string values[2] = {std::string(200000, 'L'), std::string(100, 's')};
    HKEY key = create(kParams, KEY_ALL_ACCESS);
    ASSERT_NE(key, nullptr);
    constexpr int kRounds = 40;
    // Each thread has its own result vector, so the threads never push into a shared vector.
    std::vector<LONG> results[2];
    std::vector<std::thread> writers;
    for (int w = 0; w < 2; ++w)
        writers.emplace_back([&, w] {
            for (int i = 0; i < kRounds; ++i)
                results[w].push_back(RegSetValueExA(key, "Shared", 0, REG_BINARY,
                                                    reinterpret_cast<const BYTE*>(values[w].data()),
                                                    static_cast<DWORD>(values[w].size())));
        });
    // A reader meanwhile only ever sees one of the two values whole.
    for (int i = 0; i < kRounds; ++i) {
        // A read may come before the first write lands, so "<missing>" is allowed.
        std::string seen = read(kParams, "Shared");
        if (seen != "<missing>") {
            EXPECT_TRUE(seen == values[0] || seen == values[1]) << seen.size();
        }
    }
    for (std::thread& t : writers) t.join();
    RegCloseKey(key);
    for (const auto& r : results)
        for (LONG rc : r) EXPECT_EQ(rc, ERROR_SUCCESS);
    // Whichever rename ran last decides the final value.
    std::string last = read(kParams, "Shared");
    EXPECT_TRUE(last == values[0] || last == values[1]) << last.size();
    // No temporary file is left beside the value.
    std::size_t files = 0;
    for (const auto& entry : fs::recursive_directory_iterator(root + "/store"))
        if (entry.is_regular_file()) ++files;
    // Only the value file remains, since each temporary file was renamed over it.
    EXPECT_EQ(files, 1u);
}

TEST(RegistryRoot, AnyRootAbsoluteOrRelativeHoldsKeysAndValues) {
    char pattern[] = "/tmp/winreg_root.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string base = pattern;
    const fs::path previous = fs::current_path();
    // Relative roots resolve against the working folder, so it is moved into the temporary base
    // for the loop and restored afterwards.
    fs::current_path(base);
    // The settings cover a bare name, a "./" prefix, a nested path, a trailing slash (which gives
    // "t//k_...") and an absolute path.
    for (const std::string& rootSetting : {std::string("r"), std::string("./d"), std::string("a/b"),
                                           std::string("t/"), base + "/abs"}) {
        SCOPED_TRACE(rootSetting);
        setenv("VCA_REGISTRY_ROOT", rootSetting.c_str(), 1);
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, kParams, 0, nullptr, 0, KEY_ALL_ACCESS,
                                  nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        DWORD five = 5, got = 0, size = 4;
        EXPECT_EQ(RegSetValueExA(key, "AnnounceFlags", 0, REG_DWORD,
                                 reinterpret_cast<const BYTE*>(&five), 4),
                  ERROR_SUCCESS);
        EXPECT_EQ(RegQueryValueExA(key, "AnnounceFlags", nullptr, nullptr,
                                   reinterpret_cast<BYTE*>(&got), &size),
                  ERROR_SUCCESS);
        EXPECT_EQ(got, 5u);
        RegCloseKey(key);
        // RegCreateKeyExA made the root folder and the key chain on demand.
        EXPECT_TRUE(fs::is_directory(fs::path(rootSetting) / "k_hkey_local_machine" / "k_system"));
    }
    unsetenv("VCA_REGISTRY_ROOT");
    fs::current_path(previous);
    fs::remove_all(base);
}
