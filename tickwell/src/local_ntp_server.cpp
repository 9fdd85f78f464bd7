/*
 * The PC as an NTP server: what CTickwell records at creation, EnableLocalNtpServer,
 * RestoreLocalNtpServer, and driving the time service ("w32time") to a state.
 *
 * Principle of operation:
 * 1. The constructor reads the three time-service values (Parameters "Type", Config
 *    "AnnounceFlags", NtpServer "Enabled") and the service's current state, once. When an
 *    earlier process saved originals and never restored them (it crashed between Enable
 *    and Restore), those saved originals are taken instead: the live values are then ours.
 * 2. Enable first saves the originals under the library's own key (unless a saved set is
 *    already there: the first originals are kept), then writes "NTP", 5 and 1 and restarts
 *    the service. Restore writes the recorded values back, brings the service back to the
 *    recorded kind of state, and clears the saved set once every value is written back.
 *    A value that cannot be written makes the operation return -1 (Enable then changes
 *    nothing more and leaves the service alone).
 * 3. SetTimeServiceState sends a stop (or start) only when the service is neither in the
 *    target state nor on its way there, polls its status every 100 ms, and gives up
 *    quietly at the time limit (measured on the wrapping tick count).
 * The registry and the service manager are our winreg and winsvc layers; on Linux the
 * service layer turns the three values into the time daemon's configuration.
 */
#include <cstring>

#include "Tickwell.h"
#include "tickwell_platform.h"
#include "vca_winreg.h"
#include "vca_winsvc.h"

namespace {

const char kParametersKey[] = "SYSTEM\\CurrentControlSet\\Services\\W32Time\\Parameters";
const char kConfigKey[] = "SYSTEM\\CurrentControlSet\\Services\\W32Time\\Config";
const char kNtpServerKey[] = "SYSTEM\\CurrentControlSet\\Services\\W32Time\\TimeProviders\\NtpServer";
const char kTimeService[] = "w32time";
// The library's own key for the originals Enable changes; "Complete" is written last and
// cleared first, so a set cut short by a crash is never taken for originals.
const char kSavedKey[] = "SOFTWARE\\Tickwell\\SavedTimeService";
const char kSavedComplete[] = "Complete";
constexpr uint32_t kServiceLimitMs = 5000;
constexpr uint32_t kPollMs = 100;

// Reads a value into `data` (at most `size` bytes); false leaves `data` untouched.
bool readValue(const char* keyPath, const char* name, DWORD wantedType, void* data, DWORD size) {
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, keyPath, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
    BYTE buffer[64] = {};
    DWORD type = 0, got = size;
    LONG rc = RegQueryValueExA(key, name, nullptr, &type, buffer, &got);
    RegCloseKey(key);
    if (rc != ERROR_SUCCESS || type != wantedType) return false;
    if (wantedType != REG_SZ && got != size) return false;  // numbers and the saved type whole
    std::memcpy(data, buffer, got);
    return true;
}

// Writes a value; the key is created when the store does not have it yet. False when the
// value was not written.
bool writeValue(const char* keyPath, const char* name, DWORD type, const void* data, DWORD size) {
    HKEY key = nullptr;
    if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, keyPath, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_WRITE,
                        nullptr, &key, nullptr) != ERROR_SUCCESS)
        return false;
    LONG rc = RegSetValueExA(key, name, 0, type, static_cast<const BYTE*>(data), size);
    RegCloseKey(key);
    return rc == ERROR_SUCCESS;
}

bool writeNumber(const char* keyPath, const char* name, DWORD value) {
    return writeValue(keyPath, name, REG_DWORD, &value, sizeof(value));
}

// The originals as Restore writes them back.
struct Originals {
    char szType[32];
    DWORD dwAnnounceFlags;
    DWORD dwEnabled;
    DWORD dwServiceState;
};

bool loadSavedOriginals(Originals& out) {
    DWORD complete = 0;
    Originals saved{};
    if (!readValue(kSavedKey, kSavedComplete, REG_DWORD, &complete, sizeof(complete)) ||
        complete != 1 ||
        !readValue(kSavedKey, "Type", REG_BINARY, saved.szType, sizeof(saved.szType)) ||
        !readValue(kSavedKey, "AnnounceFlags", REG_DWORD, &saved.dwAnnounceFlags, sizeof(DWORD)) ||
        !readValue(kSavedKey, "Enabled", REG_DWORD, &saved.dwEnabled, sizeof(DWORD)) ||
        !readValue(kSavedKey, "ServiceState", REG_DWORD, &saved.dwServiceState, sizeof(DWORD)))
        return false;
    out = saved;
    return true;
}

bool storeSavedOriginals(const Originals& originals) {
    return writeValue(kSavedKey, "Type", REG_BINARY, originals.szType, sizeof(originals.szType)) &&
           writeNumber(kSavedKey, "AnnounceFlags", originals.dwAnnounceFlags) &&
           writeNumber(kSavedKey, "Enabled", originals.dwEnabled) &&
           writeNumber(kSavedKey, "ServiceState", originals.dwServiceState) &&
           writeNumber(kSavedKey, kSavedComplete, 1);  // last: the set is whole
}

bool clearSavedOriginals() {
    HKEY key = nullptr;
    LONG rc = RegOpenKeyExA(HKEY_LOCAL_MACHINE, kSavedKey, 0, KEY_WRITE, &key);
    if (rc == ERROR_FILE_NOT_FOUND) return true;
    if (rc != ERROR_SUCCESS) return false;
    rc = RegDeleteValueA(key, kSavedComplete);  // first: the set is no longer taken
    bool cleared = rc == ERROR_SUCCESS || rc == ERROR_FILE_NOT_FOUND;
    for (const char* name : {"Type", "AnnounceFlags", "Enabled", "ServiceState"})
        RegDeleteValueA(key, name);
    RegCloseKey(key);
    return cleared;
}

}  // namespace

CTickwell::CTickwell()
    : m_dwSavedAnnounceFlags(0),
      m_bSavedNtpServerEnabled(0),
      m_dwSavedServiceState(0),
      m_dwRequestTimeout(15000),
      m_dwSyncTimeout(20000) {
    std::memset(m_szSavedType, 0, sizeof(m_szSavedType));

    readValue(kParametersKey, "Type", REG_SZ, m_szSavedType, sizeof(m_szSavedType));
    DWORD value = 0;
    if (readValue(kConfigKey, "AnnounceFlags", REG_DWORD, &value, sizeof(value)))
        m_dwSavedAnnounceFlags = value;
    value = 0;
    if (readValue(kNtpServerKey, "Enabled", REG_DWORD, &value, sizeof(value)))
        m_bSavedNtpServerEnabled = value != 0 ? 1 : 0;

    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (manager) {
        SC_HANDLE service = OpenServiceA(manager, kTimeService, SERVICE_ALL_ACCESS);
        if (service) {
            SERVICE_STATUS status{};
            if (QueryServiceStatus(service, &status)) m_dwSavedServiceState = status.dwCurrentState;
            CloseServiceHandle(service);
        }
        CloseServiceHandle(manager);
    }

    // Originals that an earlier process saved and never restored are the real ones.
    Originals saved;
    if (loadSavedOriginals(saved)) {
        std::memcpy(m_szSavedType, saved.szType, sizeof(m_szSavedType));
        m_dwSavedAnnounceFlags = saved.dwAnnounceFlags;
        m_bSavedNtpServerEnabled = saved.dwEnabled != 0 ? 1 : 0;
        m_dwSavedServiceState = saved.dwServiceState;
    }
}

int32_t TICKWELL_CALL CTickwell::EnableLocalNtpServer() {
    // The originals are safe on disk before the first change; a set already saved (an
    // earlier Enable, or a process that crashed) holds the first originals and is kept.
    Originals current;
    if (!loadSavedOriginals(current)) {
        Originals originals{};
        std::memcpy(originals.szType, m_szSavedType, sizeof(originals.szType));
        originals.dwAnnounceFlags = m_dwSavedAnnounceFlags;
        originals.dwEnabled = static_cast<DWORD>(m_bSavedNtpServerEnabled);
        originals.dwServiceState = m_dwSavedServiceState;
        if (!storeSavedOriginals(originals)) return TICKWELL_E_FAIL;
    }
    bool written = writeValue(kParametersKey, "Type", REG_SZ, "NTP", 3);  // no terminating zero
    written = writeNumber(kConfigKey, "AnnounceFlags", 5) && written;
    written = writeNumber(kNtpServerKey, "Enabled", 1) && written;
    if (!written) return TICKWELL_E_FAIL;
    RestartTimeService();
    return 0;
}

int32_t TICKWELL_CALL CTickwell::RestoreLocalNtpServer() {
    // The saved text with its terminating zero; a value that filled all 32 bytes is
    // written whole, with the zero added.
    char text[sizeof(m_szSavedType) + 1] = {};
    std::size_t length = strnlen(m_szSavedType, sizeof(m_szSavedType));
    std::memcpy(text, m_szSavedType, length);
    bool written = writeValue(kParametersKey, "Type", REG_SZ, text, static_cast<DWORD>(length + 1));
    written = writeNumber(kConfigKey, "AnnounceFlags", m_dwSavedAnnounceFlags) && written;
    written = writeNumber(kNtpServerKey, "Enabled", static_cast<DWORD>(m_bSavedNtpServerEnabled)) &&
              written;

    switch (m_dwSavedServiceState) {
        case SERVICE_START_PENDING:
        case SERVICE_RUNNING:
        case SERVICE_CONTINUE_PENDING:
            RestartTimeService();  // so that the restored settings take effect
            break;
        case SERVICE_STOPPED:
        case SERVICE_STOP_PENDING:
            SetTimeServiceState(kTimeService, kServiceLimitMs, 1);
            break;
        default:  // paused, or never read: the registry values only
            break;
    }
    // The saved originals go only once every value is back.
    return written && clearSavedOriginals() ? 0 : TICKWELL_E_FAIL;
}

void CTickwell::RestartTimeService() {
    if (SetTimeServiceState(kTimeService, kServiceLimitMs, 1) < 0) return;
    SetTimeServiceState(kTimeService, kServiceLimitMs, 0);
}

int32_t CTickwell::SetTimeServiceState(const char* pszServiceName, uint32_t dwLimit, int32_t bStop) {
    const DWORD target = bStop == 1 ? SERVICE_STOPPED : SERVICE_RUNNING;
    const DWORD pending = bStop == 1 ? SERVICE_STOP_PENDING : SERVICE_START_PENDING;
    tickwell::Clock& clock = tickwell::clock();
    int32_t result = 0;

    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (!manager) return -1;
    SC_HANDLE service = OpenServiceA(manager, pszServiceName, SERVICE_ALL_ACCESS);
    if (!service) {
        result = -1;
    } else {
        const uint32_t start = clock.tickCount();
        SERVICE_STATUS status{};
        if (QueryServiceStatus(service, &status)) {
            for (;;) {
                if (tickwell::elapsedTicks(start, clock.tickCount()) >= dwLimit ||
                    status.dwCurrentState == target)
                    break;
                if (status.dwCurrentState == pending) {
                    clock.sleep(kPollMs);
                } else {
                    BOOL sent = bStop == 1 ? ControlService(service, SERVICE_CONTROL_STOP, &status)
                                           : StartServiceA(service, 0, nullptr);
                    if (!sent) {
                        result = -1;
                        break;
                    }
                }
                if (!QueryServiceStatus(service, &status)) break;
            }
        }
        CloseServiceHandle(service);
    }
    CloseServiceHandle(manager);
    return result;
}
