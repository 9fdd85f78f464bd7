/*
 * winsvc: service control on systemd, with a scripted backend for tests and the chrony
 * drop-in that makes the time service an NTP server (see vca_winsvc.h).
 *
 * A manager handle owns its backend (an sd-bus connection, or the path of the script
 * file); a service handle names the unit and remembers whether it is the time service,
 * whose start and stop requests first bring the drop-in in line with the registry.
 */
#include "vca_winsvc.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <new>
#include <sstream>
#include <string>

#include "vca_atomic_file.h"
#include "vca_winreg.h"

namespace {

// Written only by fail, so a successful call leaves the previous failure in place; being
// thread_local, each thread sees only the errors of its own calls.
thread_local DWORD t_lastError = 0;

// inspectDropIn counts a file as ours only when it begins with exactly this text followed by a
// newline, and writeDropIn writes it as the first line.
const char kDropInMarker[] = "# vca-time-service: written by the fisheye system's time service layer";
const char kDefaultTimeUnit[] = "chrony.service";
const char kDefaultDropIn[] = "/etc/chrony/conf.d/vca-ntp-server.conf";

enum class Kind { Manager, Service };
enum class Backend { Systemd, Scripted };

// An environment variable that is unset or empty yields the fallback, so VCA_SERVICE_SCRIPT set to
// an empty string behaves as if it were missing.
std::string setting(const char* name, const char* fallback) {
    const char* value = std::getenv(name);
    return value && *value ? value : fallback;
}

// Records the error for VcaServiceLastError and yields false; the exported calls use it as return
// fail(code) for BOOL results and as return fail(code), nullptr for handles, where the comma
// operator drops the false.
bool fail(DWORD error) {
    t_lastError = error;
    return false;
}

// Accepts 1 to 255 characters, each a letter, a digit or one of @ . _ : - and backslash; anything
// else, such as a slash or a space, makes OpenServiceA report the service as missing.
bool validUnit(const std::string& unit) {
    if (unit.empty() || unit.size() > 255) return false;
    for (char c : unit)
        if (!std::isalnum(static_cast<unsigned char>(c)) && !std::strchr("@._:-\\", c))
            return false;
    return true;
}

// ---- the scripted backend's state file -------------------------------------------------

using Script = std::map<std::string, std::string>;

// Blank lines, lines starting with '#' and lines with no '=' are skipped; the key is everything
// before the first '=' and the value everything after it, so "stop=pending:2" gives key stop and
// value pending:2, and a key repeated later overwrites the earlier one. Fails only when the file
// cannot be opened.
bool loadScript(const std::string& path, Script& script) {
    std::ifstream in(path);
    if (!in) return false;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        script[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return true;
}

// Rebuilds the whole file from the map, so keys come out sorted and any comment or skipped line of
// the loaded file is dropped; succeeds only when vca::replaceFileAtomically returns 0.
bool saveScript(const std::string& path, const Script& script) {
    std::ostringstream out;
    for (const auto& [key, value] : script) out << key << '=' << value << '\n';
    const std::string text = out.str();
    return vca::replaceFileAtomically(path, text.data(), text.size(), 0644) == 0;
}

// A missing key yields the fallback; a present value is parsed in base 10 by strtol, so text that
// is not a number reads as 0.
long scriptNumber(const Script& script, const char* key, long fallback = 0) {
    auto it = script.find(key);
    if (it == script.end()) return fallback;
    return std::strtol(it->second.c_str(), nullptr, 10);
}

// A missing counter counts as 0, so the first bump writes "1".
void bump(Script& script, const char* key) {
    script[key] = std::to_string(scriptNumber(script, key) + 1);
}

// The default "ok" is what a missing stop= or start= line means to scriptedRequest.
std::string scriptText(const Script& script, const char* key, const char* fallback = "ok") {
    auto it = script.find(key);
    return it == script.end() ? fallback : it->second;
}

// ---- the chrony drop-in ---------------------------------------------------------------

bool readNumber(const char* keyPath, const char* name, DWORD& value) {
    HKEY key = nullptr;
    // If the key cannot be opened the function returns before touching value, so syncDropIn's zero
    // defaults stand.
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, keyPath, 0, KEY_READ, &key) != ERROR_SUCCESS)
        return false;
    DWORD size = sizeof(value), type = 0;
    LONG rc = RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
    RegCloseKey(key);
    // Anything but a 4-byte REG_DWORD counts as a failure; syncDropIn ignores the result.
    return rc == ERROR_SUCCESS && type == REG_DWORD && size == sizeof(value);
}

// What is at the drop-in's path: nothing, our own drop-in, or anything else (someone's
// file, a link, a folder), which is never replaced or removed. Links are not followed.
enum class DropIn { Absent, Ours, Foreign, Unreadable };

DropIn inspectDropIn(const std::string& path) {
    // O_NOFOLLOW makes open fail with ELOOP on a symbolic link instead of reading its target, and
    // O_NONBLOCK keeps a FIFO planted at the path from blocking the open.
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return DropIn::Absent;
        // A link is Foreign; any other failure, such as a permission error, is Unreadable, which
        // writeDropIn refuses and removeDropIn leaves alone.
        return errno == ELOOP ? DropIn::Foreign : DropIn::Unreadable;
    }
    struct stat info;
    // sizeof counts the terminating NUL, so the buffer holds the marker's text plus one more byte,
    // which must be the newline ending the first line.
    char head[sizeof(kDropInMarker)] = {};
    bool ours = false;
    // Only a regular file is read; a folder, device or FIFO keeps ours false and is reported
    // Foreign.
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
        std::size_t got = 0;
        // Reads until the buffer is full; reads interrupted by a signal are retried, while an
        // error or end of file stops early and leaves got short.
        while (got < sizeof(head)) {
            ssize_t n = ::read(fd, head + got, sizeof(head) - got);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        // A file shorter than the marker plus newline, or one whose first line differs, is
        // Foreign.
        ours = got == sizeof(head) && std::memcmp(head, kDropInMarker, sizeof(head) - 1) == 0 &&
               head[sizeof(head) - 1] == '\n';
    }
    ::close(fd);
    return ours ? DropIn::Ours : DropIn::Foreign;
}

bool removeDropIn(const std::string& path) {
    if (inspectDropIn(path) != DropIn::Ours) return true;  // absent, or someone else's
    // unlink removes the name itself and never follows a link; a file already gone (ENOENT) still
    // counts as success.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return false;
    std::size_t slash = path.find_last_of('/');
    // The parent folder, keeping its trailing slash, or "." for a bare file name, goes to
    // vca::syncFolder; its result is not checked.
    vca::syncFolder(slash == std::string::npos ? "." : path.substr(0, slash + 1));
    return true;
}

// Writes our drop-in through a unique temporary file (never through a planted link); a
// file at the path that we did not write is left alone, and the start is refused.
bool writeDropIn(const std::string& path, bool reliable) {
    // Absent and Ours both go on to be written; Foreign and Unreadable refuse, and StartServiceA
    // then fails with ERROR_CANTWRITE.
    DropIn present = inspectDropIn(path);
    if (present == DropIn::Foreign || present == DropIn::Unreadable) return false;
    // The marker must be the first line so that a later inspectDropIn recognises the file as ours
    // and lets it be replaced or removed.
    std::string text = std::string(kDropInMarker) + "\n";
    text += "# The PC serves NTP to the LAN (time service NTP server enabled).\n";
    text += "allow\n";
    if (reliable) text += "local stratum 10\n";
    return vca::replaceFileAtomically(path, text.data(), text.size(), 0644) == 0;
}

// Brings the drop-in in line with the registry before the time service starts or stops.
bool syncDropIn(bool starting) {
    // Read on every call, so a changed VCA_CHRONY_DROPIN takes effect on the next start or stop
    // without reopening handles.
    const std::string path = setting("VCA_CHRONY_DROPIN", kDefaultDropIn);
    DWORD enabled = 0, flags = 0;
    // The result is ignored: a missing key leaves enabled at 0, so the server counts as disabled
    // and the drop-in is removed.
    readNumber("SYSTEM\\CurrentControlSet\\Services\\W32Time\\TimeProviders\\NtpServer", "Enabled",
               enabled);
    // Start and stop both remove the drop-in when the server is disabled; removeDropIn fails only
    // when unlink does.
    if (enabled == 0) return removeDropIn(path);
    if (!starting) return true;  // stopping an enabled server keeps its configuration
    // Example: AnnounceFlags 5 has bit 0x4 set and adds the stratum line; 10 (0x8 plus 0x2) does
    // not; a missing value leaves flags 0.
    readNumber("SYSTEM\\CurrentControlSet\\Services\\W32Time\\Config", "AnnounceFlags", flags);
    // Flag 4 announces a reliable source: serve the local clock even when unsynchronised.
    return writeDropIn(path, (flags & 0x4u) != 0);
}

}  // namespace

// One structure serves both handle kinds; kind tells which fields are in use, and every exported
// call but CloseServiceHandle checks it first.
struct VcaScHandle {
    Kind kind = Kind::Manager;
    Backend backend = Backend::Systemd;
    // The rights asked for at open: OpenServiceA checks a manager's SC_MANAGER_CONNECT, and the
    // service calls check SERVICE_QUERY_STATUS, SERVICE_STOP or SERVICE_START here.
    DWORD access = 0;
    // manager
    sd_bus* bus = nullptr;
    // Set only for the scripted backend; every scripted call reloads the file from this path, so
    // state persists across handles and processes.
    std::string scriptPath;
    // service
    VcaScHandle* manager = nullptr;
    std::string unit;
    // The D-Bus object path LoadUnit returned; the systemd backend reads LoadState and ActiveState
    // from it.
    std::string objectPath;
    // Set for w32time, the only name OpenServiceA accepts; it makes start and stop call syncDropIn
    // first.
    bool timeService = false;
};

namespace {

// LoadUnit takes the unit name alone; StartUnit and StopUnit also take the job mode "replace". The
// reply goes to the caller, who releases it.
bool systemdCall(sd_bus* bus, const char* method, const std::string& unit, sd_bus_message** reply) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    int r;
    if (std::strcmp(method, "LoadUnit") == 0)
        r = sd_bus_call_method(bus, "org.freedesktop.systemd1", "/org/freedesktop/systemd1",
                               "org.freedesktop.systemd1.Manager", method, &error, reply, "s",
                               unit.c_str());
    else
        r = sd_bus_call_method(bus, "org.freedesktop.systemd1", "/org/freedesktop/systemd1",
                               "org.freedesktop.systemd1.Manager", method, &error, reply, "ss",
                               unit.c_str(), "replace");
    // The error names are read before sd_bus_error_free clears them; a denial, including one
    // needing interactive authorization, becomes ERROR_ACCESS_DENIED, and any other failure
    // ERROR_SERVICE_REQUEST_TIMEOUT.
    bool denied = sd_bus_error_has_name(&error, SD_BUS_ERROR_ACCESS_DENIED) ||
                  sd_bus_error_has_name(&error, "org.freedesktop.DBus.Error.InteractiveAuthorizationRequired");
    sd_bus_error_free(&error);
    if (r < 0) return fail(denied ? ERROR_ACCESS_DENIED : ERROR_SERVICE_REQUEST_TIMEOUT);
    return true;
}

// Reads a string property of the org.freedesktop.systemd1.Unit interface at the unit's object path
// over the manager's bus; sd-bus allocates the string, so it is copied into value and freed.
bool systemdProperty(VcaScHandle* service, const char* name, std::string& value) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    char* text = nullptr;
    int r = sd_bus_get_property_string(service->manager->bus, "org.freedesktop.systemd1",
                                       service->objectPath.c_str(), "org.freedesktop.systemd1.Unit",
                                       name, &error, &text);
    sd_bus_error_free(&error);
    if (r < 0 || !text) return false;
    value = text;
    std::free(text);
    return true;
}

DWORD stateOfActiveState(const std::string& active) {
    if (active == "active" || active == "reloading" || active == "refreshing") return SERVICE_RUNNING;
    if (active == "inactive" || active == "failed") return SERVICE_STOPPED;
    if (active == "activating") return SERVICE_START_PENDING;
    if (active == "deactivating") return SERVICE_STOP_PENDING;
    // Any other text yields 0, which QueryServiceStatus's range check turns into ERROR_CANTREAD.
    return 0;
}

// One scripted request: what `mode` says, counted under `counter`.
bool scriptedRequest(VcaScHandle* service, const char* modeKey, const char* counter, DWORD pending,
                     DWORD target, DWORD* newState = nullptr) {
    // The file is reloaded rather than cached, so edits between calls and changes made through
    // other handles or processes are seen.
    Script script;
    if (!loadScript(service->manager->scriptPath, script)) return fail(ERROR_SERVICE_DOES_NOT_EXIST);
    // The counter goes up before the mode is looked at, so a failing request is still counted and
    // saved.
    bump(script, counter);
    std::string mode = scriptText(script, modeKey);
    bool ok = true;
    // The state is left as it was; the file is still saved so the count sticks, and the call
    // returns false with ERROR_SERVICE_CANNOT_ACCEPT_CTRL unless the save itself fails.
    if (mode == "fail") {
        ok = fail(ERROR_SERVICE_CANNOT_ACCEPT_CTRL);
    } else if (mode == "stick") {
        script["state"] = std::to_string(pending);
        script.erase("pending_left");
    } else if (mode.rfind("pending:", 0) == 0) {
        script["state"] = std::to_string(pending);
        script["pending_left"] = mode.substr(8);
        script["pending_target"] = std::to_string(target);
    } else {
        script["state"] = std::to_string(target);
        script.erase("pending_left");
    }
    if (!saveScript(service->manager->scriptPath, script)) return fail(ERROR_CANTWRITE);
    // The stored state after the change, which ControlService reports as the request's status.
    if (newState) *newState = static_cast<DWORD>(scriptNumber(script, "state", 0));
    return ok;
}

}  // namespace

extern "C" {

DWORD VcaServiceLastError(void) { return t_lastError; }

SC_HANDLE OpenSCManagerA(LPCSTR lpMachineName, LPCSTR, DWORD dwDesiredAccess) {
    // Only the local machine is served; the database name is ignored.
    if (lpMachineName && *lpMachineName) return fail(ERROR_ACCESS_DENIED), nullptr;  // local only
    // nothrow new turns an allocation failure into ERROR_NOT_ENOUGH_MEMORY instead of an exception
    // across the C interface.
    VcaScHandle* manager = new (std::nothrow) VcaScHandle();
    if (manager) manager->kind = Kind::Manager;
    if (!manager) return fail(ERROR_NOT_ENOUGH_MEMORY), nullptr;
    manager->access = dwDesiredAccess;
    try {
        // The strings below can throw; the catch deletes the handle and keeps any exception inside
        // this extern "C" function.
        std::string backend = setting("VCA_SERVICE_BACKEND", "systemd");
        if (backend == "scripted") {
            manager->backend = Backend::Scripted;
            // The script file must be readable when the manager opens; a manager=fail line refuses
            // the open with ERROR_ACCESS_DENIED.
            manager->scriptPath = setting("VCA_SERVICE_SCRIPT", "");
            Script script;
            if (manager->scriptPath.empty() || !loadScript(manager->scriptPath, script) ||
                scriptText(script, "manager") == "fail") {
                delete manager;
                return fail(ERROR_ACCESS_DENIED), nullptr;
            }
        } else if (backend == "systemd") {
            // The system bus connection belongs to this handle and is released in
            // CloseServiceHandle.
            if (sd_bus_open_system(&manager->bus) < 0) {
                delete manager;
                return fail(ERROR_ACCESS_DENIED), nullptr;
            }
        } else {
            delete manager;
            return fail(ERROR_INVALID_PARAMETER), nullptr;
        }
    } catch (...) {
        delete manager;
        return fail(ERROR_NOT_ENOUGH_MEMORY), nullptr;
    }
    return manager;
}

SC_HANDLE OpenServiceA(SC_HANDLE hSCManager, LPCSTR lpServiceName, DWORD dwDesiredAccess) {
    if (!hSCManager || hSCManager->kind != Kind::Manager) return fail(ERROR_INVALID_HANDLE), nullptr;
    if (!lpServiceName) return fail(ERROR_INVALID_PARAMETER), nullptr;
    // Opening a service needs a manager opened with SC_MANAGER_CONNECT, which
    // SC_MANAGER_ALL_ACCESS includes.
    if (!(hSCManager->access & SC_MANAGER_CONNECT)) return fail(ERROR_ACCESS_DENIED), nullptr;
    VcaScHandle* service = new (std::nothrow) VcaScHandle();
    if (service) service->kind = Kind::Service;
    if (!service) return fail(ERROR_NOT_ENOUGH_MEMORY), nullptr;
    try {
        std::string name = lpServiceName;
        // Lowercased so W32Time, w32time and W32TIME all match.
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (name != "w32time") {
            delete service;
            return fail(ERROR_SERVICE_DOES_NOT_EXIST), nullptr;
        }
        service->timeService = true;
        // The unit name comes from the environment and is checked by validUnit below before
        // anything is sent to systemd.
        service->unit = setting("VCA_TIME_SERVICE_UNIT", kDefaultTimeUnit);
        service->manager = hSCManager;
        service->backend = hSCManager->backend;
        service->access = dwDesiredAccess;
        if (!validUnit(service->unit)) {
            delete service;
            return fail(ERROR_SERVICE_DOES_NOT_EXIST), nullptr;
        }
        if (service->backend == Backend::Scripted) {
            Script script;
            if (!loadScript(hSCManager->scriptPath, script) || scriptText(script, "open") == "fail") {
                delete service;
                return fail(ERROR_SERVICE_DOES_NOT_EXIST), nullptr;
            }
        } else {
            sd_bus_message* reply = nullptr;
            const char* path = nullptr;
            // LoadUnit returns the unit's object path; a failed call or a reply without a path
            // means the service does not exist.
            if (!systemdCall(hSCManager->bus, "LoadUnit", service->unit, &reply) ||
                sd_bus_message_read(reply, "o", &path) < 0 || !path) {
                sd_bus_message_unref(reply);
                delete service;
                return fail(ERROR_SERVICE_DOES_NOT_EXIST), nullptr;
            }
            service->objectPath = path;
            sd_bus_message_unref(reply);
            std::string load;
            // A path alone is not enough: a LoadState of not-found also counts as a missing
            // service.
            if (!systemdProperty(service, "LoadState", load) || load == "not-found") {
                delete service;
                return fail(ERROR_SERVICE_DOES_NOT_EXIST), nullptr;
            }
        }
    } catch (...) {
        delete service;
        return fail(ERROR_NOT_ENOUGH_MEMORY), nullptr;
    }
    return service;
}

BOOL QueryServiceStatus(SC_HANDLE hService, LPSERVICE_STATUS lpServiceStatus) {
    if (!hService || hService->kind != Kind::Service) return fail(ERROR_INVALID_HANDLE);
    if (!lpServiceStatus) return fail(ERROR_INVALID_PARAMETER);
    if (!(hService->access & SERVICE_QUERY_STATUS)) return fail(ERROR_ACCESS_DENIED);
    DWORD state = 0;
    try {
        if (hService->backend == Backend::Scripted) {
            Script script;
            if (!loadScript(hService->manager->scriptPath, script)) return fail(ERROR_CANTREAD);
            // Each query is counted and, like the countdown below, saved; a query=fail line still
            // saves the count, ignoring whether that save works, before failing with
            // ERROR_CANTREAD.
            bump(script, "queries");
            if (scriptText(script, "query") == "fail") {
                saveScript(hService->manager->scriptPath, script);
                return fail(ERROR_CANTREAD);
            }
            // pending_left is -1 when absent, so only a pending:N request drives this countdown;
            // at 0 the state becomes pending_target, or 1 if that is missing.
            long left = scriptNumber(script, "pending_left", -1);
            if (left > 0) {
                script["pending_left"] = std::to_string(left - 1);
            } else if (left == 0) {
                script["state"] = scriptText(script, "pending_target", "1");
                script.erase("pending_left");
                script.erase("pending_target");
            }
            state = static_cast<DWORD>(scriptNumber(script, "state", 0));
            if (!saveScript(hService->manager->scriptPath, script)) return fail(ERROR_CANTWRITE);
        } else {
            std::string active;
            if (!systemdProperty(hService, "ActiveState", active)) return fail(ERROR_CANTREAD);
            state = stateOfActiveState(active);
        }
    } catch (...) {
        return fail(ERROR_NOT_ENOUGH_MEMORY);
    }
    // A state outside 1 to 7, such as 0 from an unknown ActiveState or a script with state=0 or no
    // state line, fails with ERROR_CANTREAD and leaves the caller's structure untouched.
    if (state < SERVICE_STOPPED || state > SERVICE_PAUSED) return fail(ERROR_CANTREAD);
    // Only the type and current state are filled; check point, wait hint, accepted controls and
    // exit codes stay zero.
    std::memset(lpServiceStatus, 0, sizeof(*lpServiceStatus));
    lpServiceStatus->dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    lpServiceStatus->dwCurrentState = state;
    return TRUE;
}

BOOL ControlService(SC_HANDLE hService, DWORD dwControl, LPSERVICE_STATUS lpServiceStatus) {
    if (!hService || hService->kind != Kind::Service) return fail(ERROR_INVALID_HANDLE);
    // Stop is the only control handled; every other code is refused.
    if (dwControl != SERVICE_CONTROL_STOP) return fail(ERROR_INVALID_PARAMETER);
    if (!(hService->access & SERVICE_STOP)) return fail(ERROR_ACCESS_DENIED);
    try {
        // The drop-in is removed before the stop when the NTP server is disabled; a removal that
        // fails blocks the stop.
        if (hService->timeService && !syncDropIn(false)) return fail(ERROR_CANTWRITE);
        if (hService->backend == Backend::Scripted) {
            // The status report of the request itself is not one of the scripted queries.
            DWORD state = 0;
            // A failed request returns FALSE with the error scriptedRequest recorded and leaves
            // lpServiceStatus untouched.
            if (!scriptedRequest(hService, "stop", "stops", SERVICE_STOP_PENDING, SERVICE_STOPPED,
                                 &state))
                return FALSE;
            if (lpServiceStatus) {
                std::memset(lpServiceStatus, 0, sizeof(*lpServiceStatus));
                lpServiceStatus->dwServiceType = SERVICE_WIN32_OWN_PROCESS;
                lpServiceStatus->dwCurrentState = state;
            }
            return TRUE;
        }
        sd_bus_message* reply = nullptr;
        bool ok = systemdCall(hService->manager->bus, "StopUnit", hService->unit, &reply);
        sd_bus_message_unref(reply);
        if (!ok) return FALSE;
    } catch (...) {
        return fail(ERROR_NOT_ENOUGH_MEMORY);
    }
    // The status comes from a fresh query; if that query fails the structure is left as it was and
    // the stop still returns TRUE.
    if (lpServiceStatus) QueryServiceStatus(hService, lpServiceStatus);
    return TRUE;
}

BOOL StartServiceA(SC_HANDLE hService, DWORD dwNumServiceArgs, LPCSTR*) {
    if (!hService || hService->kind != Kind::Service) return fail(ERROR_INVALID_HANDLE);
    if (dwNumServiceArgs != 0) return fail(ERROR_INVALID_PARAMETER);  // units take none
    if (!(hService->access & SERVICE_START)) return fail(ERROR_ACCESS_DENIED);
    try {
        // The configuration must be in place before the daemon reads it.
        if (hService->timeService && !syncDropIn(true)) return fail(ERROR_CANTWRITE);
        // Unlike a stop, a start reports no state; a failed sync has already returned above, so
        // the request is then never made or counted.
        if (hService->backend == Backend::Scripted)
            return scriptedRequest(hService, "start", "starts", SERVICE_START_PENDING, SERVICE_RUNNING);
        sd_bus_message* reply = nullptr;
        bool ok = systemdCall(hService->manager->bus, "StartUnit", hService->unit, &reply);
        sd_bus_message_unref(reply);
        return ok;
    } catch (...) {
        return fail(ERROR_NOT_ENOUGH_MEMORY);
    }
}

BOOL CloseServiceHandle(SC_HANDLE hSCObject) {
    if (!hSCObject) return fail(ERROR_INVALID_HANDLE);
    // Only a manager owns a bus; a service handle uses its manager's, so deleting it leaves the
    // connection open.
    if (hSCObject->kind == Kind::Manager && hSCObject->bus) sd_bus_flush_close_unref(hSCObject->bus);
    delete hSCObject;
    return TRUE;
}

}  // extern "C"
