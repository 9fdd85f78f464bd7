/*
 * winreg: the registry as a file-backed store (see vca_winreg.h for the layout).
 *
 * A key handle remembers the key's directory and the access it was opened with; the
 * predefined roots are fixed values that name the top directories. Every call works on
 * the files directly, so several processes (a host and its tests) see one store.
 */
#include "vca_winreg.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "vca_atomic_file.h"

// A key handle holds the key's directory and the mask it was opened with. Only openHandle
// allocates these; the four roots are fixed pointer values and are never dereferenced here.
struct VcaRegKey {
    std::string dir;
    REGSAM access;
};

namespace {

constexpr const char* kDefaultRoot = "/var/lib/vca-registry";
// Writes above 1 MiB are refused, and a stored value that grows past this is reported as
// unreadable.
constexpr DWORD kMaxValueBytes = 1024 * 1024;
// The longest sub-key path accepted, in bytes.
constexpr std::size_t kMaxPath = 1024;

// Maps the four predefined root values to their top directory names. Any other value is taken to
// be a handle from openHandle and gives nullptr.
const char* rootName(HKEY key) {
    switch (reinterpret_cast<uintptr_t>(key)) {
        case 0x80000000u: return "k_hkey_classes_root";
        case 0x80000001u: return "k_hkey_current_user";
        case 0x80000002u: return "k_hkey_local_machine";
        case 0x80000003u: return "k_hkey_users";
        default: return nullptr;
    }
}

// Lower-cased and percent-escaped: file names never carry '/', "..", or controls.
std::string escapeName(const std::string& name) {
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    // Upper case is folded first, then each byte outside a-z, 0-9, '_', '-' and ' ' becomes '%'
    // plus two hex digits. So "A.b" becomes "a%2eb" and "../x" becomes "%2e%2e%2fx", and
    // "Parameters" and "PARAMETERS" name the same file.
    for (unsigned char c : name) {
        if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c - 'A' + 'a');
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
            c == ' ') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

// The directory of hKey\subKey, or an error.
LONG keyDirectory(HKEY hKey, LPCSTR subKey, std::string& dir) {
    if (!hKey) return ERROR_INVALID_HANDLE;
    const char* top = rootName(hKey);
    if (top) {
        // A root is resolved against VcaRegistryRoot on every call, so a changed setting applies
        // to roots, while an opened handle keeps the directory it got when it was opened.
        dir = std::string(VcaRegistryRoot()) + "/" + top;
    } else {
        dir = hKey->dir;
    }
    if (!subKey) return ERROR_SUCCESS;
    // strnlen scans at most kMaxPath + 1 bytes, so a 2000-byte name stops at 1025 and is refused
    // without being read whole.
    std::size_t length = strnlen(subKey, kMaxPath + 1);
    if (length > kMaxPath) return ERROR_INVALID_PARAMETER;
    std::string path(subKey, length);
    if (path.empty()) return ERROR_SUCCESS;  // the key itself
    std::size_t start = 0;
    for (;;) {
        // Splits on '\\': "A\\B" appends "/k_a/k_b" to the base directory.
        std::size_t end = path.find('\\', start);
        std::string component = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
        // A leading, trailing or doubled separator names nothing.
        if (component.empty()) return ERROR_INVALID_PARAMETER;
        dir += "/k_" + escapeName(component);
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return ERROR_SUCCESS;
}

bool isDirectory(const std::string& path) {
    struct stat info;
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Creates every missing folder of `path`, for an absolute or a relative root alike; a new
// folder's entry is flushed to disk so a key written before a crash is still there.
bool makeDirectories(const std::string& path) {
    // Each prefix ending before a '/' is made in turn, and the full path last. The search starts
    // at index 1 so the leading '/' of an absolute path yields no empty prefix. With root "t/",
    // the path "t//k_hkey_local_machine" gives "t", then "t/" (skipped for its trailing slash),
    // then the full path.
    for (std::size_t at = path.find('/', 1);; at = path.find('/', at + 1)) {
        const std::string part = path.substr(0, at);
        if (!part.empty() && part.back() != '/') {
            // An existing entry (EEXIST) is accepted here. A plain file in the way is caught by a
            // later mkdir or by the final isDirectory.
            if (::mkdir(part.c_str(), 0755) == 0) {
                std::size_t slash = part.find_last_of('/');
                // The parent of a bare relative name such as "r" is ".".
                vca::syncFolder(slash == std::string::npos ? "." : part.substr(0, slash + 1));
            } else if (errno != EEXIST) {
                return false;
            }
        }
        if (at == std::string::npos) break;
    }
    return isDirectory(path);
}

LONG openHandle(const std::string& dir, REGSAM access, PHKEY result) {
    // A nothrow new, plus catching the string copy, turn an allocation failure into
    // ERROR_NOT_ENOUGH_MEMORY instead of letting an exception cross the C interface.
    VcaRegKey* key = new (std::nothrow) VcaRegKey;
    if (!key) return ERROR_NOT_ENOUGH_MEMORY;
    try {
        key->dir = dir;
    } catch (...) {
        delete key;
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    key->access = access;
    *result = key;
    return ERROR_SUCCESS;
}

// A root carries no stored mask and is treated as fully accessible.
REGSAM accessOf(HKEY key) { return rootName(key) ? KEY_ALL_ACCESS : key->access; }

// This is the value's file in the key's directory. A null or empty name maps to "v_@", which no
// real name can produce because escapeName always escapes '@'.
std::string valueFile(HKEY key, LPCSTR name) {
    std::string dir;
    keyDirectory(key, nullptr, dir);
    std::string escaped = name && *name ? escapeName(name) : std::string("@");
    return dir + "/v_" + escaped;
}

}  // namespace

extern "C" {

const char* VcaRegistryRoot(void) {
    const char* root = std::getenv("VCA_REGISTRY_ROOT");
    // An empty setting counts as unset.
    return root && *root ? root : kDefaultRoot;
}

LONG RegOpenKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD, REGSAM samDesired, PHKEY phkResult) {
    if (!phkResult) return ERROR_INVALID_PARAMETER;
    *phkResult = nullptr;
    try {
        std::string dir;
        LONG rc = keyDirectory(hKey, lpSubKey, dir);
        if (rc != ERROR_SUCCESS) return rc;
        // Opening never creates anything: a missing directory gives ERROR_FILE_NOT_FOUND, and
        // *phkResult stays null.
        if (!isDirectory(dir)) return ERROR_FILE_NOT_FOUND;
        return openHandle(dir, samDesired, phkResult);
    } catch (...) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
}

LONG RegCreateKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD, char*, DWORD, REGSAM samDesired, void*,
                     PHKEY phkResult, LPDWORD lpdwDisposition) {
    if (!phkResult) return ERROR_INVALID_PARAMETER;
    *phkResult = nullptr;
    try {
        std::string dir;
        LONG rc = keyDirectory(hKey, lpSubKey, dir);
        if (rc != ERROR_SUCCESS) return rc;
        bool existed = isDirectory(dir);
        // Any failure to make the folder chain is reported as ERROR_ACCESS_DENIED.
        if (!existed && !makeDirectories(dir)) return ERROR_ACCESS_DENIED;
        if (lpdwDisposition) *lpdwDisposition = existed ? REG_OPENED_EXISTING_KEY : REG_CREATED_NEW_KEY;
        return openHandle(dir, samDesired, phkResult);
    } catch (...) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
}

LONG RegQueryValueExA(HKEY hKey, LPCSTR lpValueName, LPDWORD, LPDWORD lpType, LPBYTE lpData,
                      LPDWORD lpcbData) {
    if (!hKey) return ERROR_INVALID_HANDLE;
    if (!(accessOf(hKey) & KEY_QUERY_VALUE)) return ERROR_ACCESS_DENIED;
    if (lpData && !lpcbData) return ERROR_INVALID_PARAMETER;
    try {
        std::string path = valueFile(hKey, lpValueName);
        FILE* file = std::fopen(path.c_str(), "rb");
        if (!file) return errno == ENOENT ? ERROR_FILE_NOT_FOUND : ERROR_CANTREAD;
        unsigned type = 0;
        std::vector<BYTE> data;
        // The file must begin with a decimal type and exactly one newline, else the value counts
        // as unreadable.
        bool ok = std::fscanf(file, "%u", &type) == 1 && std::fgetc(file) == '\n';
        if (ok) {
            BYTE chunk[4096];
            std::size_t n;
            while ((n = std::fread(chunk, 1, sizeof(chunk), file)) > 0) {
                data.insert(data.end(), chunk, chunk + n);
                // Reading goes on to the end of the file, but a value past the limit is rejected
                // once the file is closed.
                if (data.size() > kMaxValueBytes) ok = false;
            }
        }
        std::fclose(file);
        if (!ok) return ERROR_CANTREAD;
        if (lpType) *lpType = type;
        DWORD size = static_cast<DWORD>(data.size());
        // With no size pointer, only the type is given back.
        if (!lpcbData) return ERROR_SUCCESS;
        if (!lpData) {
            *lpcbData = size;
            return ERROR_SUCCESS;
        }
        // When the buffer is too small, the needed size is stored and nothing is copied. For
        // example, "NTP" with *lpcbData of 2 gives ERROR_MORE_DATA and 3.
        if (*lpcbData < size) {
            *lpcbData = size;
            return ERROR_MORE_DATA;
        }
        if (size) std::memcpy(lpData, data.data(), size);
        // A string stored without its terminating zero gets one when there is room.
        if (type == REG_SZ && *lpcbData > size && (size == 0 || data[size - 1] != 0))
            lpData[size] = 0;
        *lpcbData = size;
        return ERROR_SUCCESS;
    } catch (...) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
}

LONG RegSetValueExA(HKEY hKey, LPCSTR lpValueName, DWORD, DWORD dwType, const BYTE* lpData,
                    DWORD cbData) {
    if (!hKey) return ERROR_INVALID_HANDLE;
    if (!(accessOf(hKey) & KEY_SET_VALUE)) return ERROR_ACCESS_DENIED;
    if ((cbData && !lpData) || cbData > kMaxValueBytes) return ERROR_INVALID_PARAMETER;
    // A REG_DWORD must be exactly 4 bytes; other types take any length up to the limit.
    if (dwType == REG_DWORD && cbData != 4) return ERROR_INVALID_PARAMETER;
    try {
        std::string path = valueFile(hKey, lpValueName);
        std::string dir = path.substr(0, path.rfind('/'));
        // A key whose directory is gone since it was opened is not recreated by writing.
        if (!isDirectory(dir)) return ERROR_FILE_NOT_FOUND;  // the key was deleted
        // The stored form is the decimal type, a newline, then the raw bytes. For a DWORD that is
        // "4\n" followed by four bytes.
        std::string contents = std::to_string(dwType) + "\n";
        if (cbData) contents.append(reinterpret_cast<const char*>(lpData), cbData);
        // A unique temporary file, flushed and renamed: concurrent writers of one value
        // each leave it whole, and a crash leaves the old or the new value.
        int rc = vca::replaceFileAtomically(path, contents.data(), contents.size(), 0644);
        // Permission and read-only errnos become ERROR_ACCESS_DENIED; every other errno becomes
        // ERROR_CANTWRITE.
        if (rc == EACCES || rc == EPERM || rc == EROFS) return ERROR_ACCESS_DENIED;
        if (rc != 0) return ERROR_CANTWRITE;
        return ERROR_SUCCESS;
    } catch (...) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
}

LONG RegDeleteValueA(HKEY hKey, LPCSTR lpValueName) {
    if (!hKey) return ERROR_INVALID_HANDLE;
    if (!(accessOf(hKey) & KEY_SET_VALUE)) return ERROR_ACCESS_DENIED;
    try {
        std::string path = valueFile(hKey, lpValueName);
        // A missing file gives ERROR_FILE_NOT_FOUND; any other unlink failure is reported as
        // ERROR_ACCESS_DENIED.
        if (::unlink(path.c_str()) != 0) return errno == ENOENT ? ERROR_FILE_NOT_FOUND : ERROR_ACCESS_DENIED;
        return ERROR_SUCCESS;
    } catch (...) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
}

LONG RegCloseKey(HKEY hKey) {
    if (!hKey) return ERROR_INVALID_HANDLE;
    // A root is not a heap object, so closing one does nothing.
    if (rootName(hKey)) return ERROR_SUCCESS;
    delete hKey;
    return ERROR_SUCCESS;
}

}  // extern "C"
