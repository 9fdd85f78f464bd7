/*
 * The PC as an NTP server: what CTickwell records at creation, EnableLocalNtpServer,
 * RestoreLocalNtpServer, and driving the time service ("w32time") to a state.
 *
 * Principle of operation:
 * 1. The constructor reads the three time-service values (Parameters "Type", Config
 *    "AnnounceFlags", NtpServer "Enabled") and the service's current state, once.
 * 2. Enable writes "NTP", 5 and 1 and restarts the service; Restore writes the recorded
 *    values back and brings the service back to the recorded kind of state. Registry
 *    failures are silent: the operations always return 0.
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
    if (wantedType == REG_DWORD && got != sizeof(DWORD)) return false;
    std::memcpy(data, buffer, got);
    return true;
}

// Writes a value; the key is created when the store does not have it yet.
void writeValue(const char* keyPath, const char* name, DWORD type, const void* data, DWORD size) {
    HKEY key = nullptr;
    if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, keyPath, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_WRITE,
                        nullptr, &key, nullptr) != ERROR_SUCCESS)
        return;
    RegSetValueExA(key, name, 0, type, static_cast<const BYTE*>(data), size);
    RegCloseKey(key);
}

void writeNumber(const char* keyPath, const char* name, DWORD value) {
    writeValue(keyPath, name, REG_DWORD, &value, sizeof(value));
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
    if (!manager) return;
    SC_HANDLE service = OpenServiceA(manager, kTimeService, SERVICE_ALL_ACCESS);
    if (service) {
        SERVICE_STATUS status{};
        if (QueryServiceStatus(service, &status)) m_dwSavedServiceState = status.dwCurrentState;
        CloseServiceHandle(service);
    }
    CloseServiceHandle(manager);
}

int32_t TICKWELL_CALL CTickwell::EnableLocalNtpServer() {
    writeValue(kParametersKey, "Type", REG_SZ, "NTP", 3);  // three bytes, no terminating zero
    writeNumber(kConfigKey, "AnnounceFlags", 5);
    writeNumber(kNtpServerKey, "Enabled", 1);
    RestartTimeService();
    return 0;
}

int32_t TICKWELL_CALL CTickwell::RestoreLocalNtpServer() {
    // The saved text with its terminating zero; a value that filled all 32 bytes is
    // written whole, with the zero added.
    char text[sizeof(m_szSavedType) + 1] = {};
    std::size_t length = strnlen(m_szSavedType, sizeof(m_szSavedType));
    std::memcpy(text, m_szSavedType, length);
    writeValue(kParametersKey, "Type", REG_SZ, text, static_cast<DWORD>(length + 1));
    writeNumber(kConfigKey, "AnnounceFlags", m_dwSavedAnnounceFlags);
    writeNumber(kNtpServerKey, "Enabled", static_cast<DWORD>(m_bSavedNtpServerEnabled));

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
    return 0;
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
