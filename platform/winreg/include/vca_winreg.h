/*
 * winreg: the registry calls our libraries make, as a file-backed store of typed values.
 *
 * The store lives under the directory named by the environment setting VCA_REGISTRY_ROOT
 * (default /var/lib/vca-registry). Each key is a directory ("k_" + the component, lower
 * case, since key names are case-insensitive), each value a file ("v_" + the name) that
 * holds its type on the first line and its bytes after it. Values are replaced atomically
 * (a unique temporary file beside, flushed, then renamed; see vca_atomic_file.h), so
 * concurrent writers and crashes never leave a mixed value. Key paths are "\\"-separated and may
 * not climb out of the root.
 *
 * Only the access bits matter: a key opened without KEY_QUERY_VALUE cannot be read, one
 * opened without KEY_SET_VALUE cannot be written.
 */
#ifndef VCA_WINREG_H
#define VCA_WINREG_H

#include <stddef.h>

#include "vca_wintypes.h"

#ifdef __cplusplus
extern "C" {
#endif

#ifndef _WIN32
typedef struct VcaRegKey* HKEY;
typedef HKEY* PHKEY;

#define HKEY_CLASSES_ROOT ((HKEY)(uintptr_t)0x80000000u)
#define HKEY_CURRENT_USER ((HKEY)(uintptr_t)0x80000001u)
#define HKEY_LOCAL_MACHINE ((HKEY)(uintptr_t)0x80000002u)
#define HKEY_USERS ((HKEY)(uintptr_t)0x80000003u)

#define KEY_QUERY_VALUE 0x0001u
#define KEY_SET_VALUE 0x0002u
#define KEY_CREATE_SUB_KEY 0x0004u
#define KEY_ENUMERATE_SUB_KEYS 0x0008u
#define KEY_NOTIFY 0x0010u
#define KEY_READ 0x20019u
#define KEY_WRITE 0x20006u
#define KEY_ALL_ACCESS 0xF003Fu

#define REG_NONE 0u
#define REG_SZ 1u
#define REG_BINARY 3u
#define REG_DWORD 4u

#define REG_OPTION_NON_VOLATILE 0u
#define REG_CREATED_NEW_KEY 1u
#define REG_OPENED_EXISTING_KEY 2u

/* Opens an existing key; ERROR_FILE_NOT_FOUND when it does not exist. */
LONG RegOpenKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD ulOptions, REGSAM samDesired,
                   PHKEY phkResult);
/* Opens a key, creating it (and its parents) when missing. */
LONG RegCreateKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD Reserved, char* lpClass, DWORD dwOptions,
                     REGSAM samDesired, void* lpSecurityAttributes, PHKEY phkResult,
                     LPDWORD lpdwDisposition);
/* Reads a value: with lpData null only the size; ERROR_MORE_DATA when *lpcbData is too
   small (the needed size is stored). A REG_SZ value is given a terminating zero when the
   buffer has room for it. */
LONG RegQueryValueExA(HKEY hKey, LPCSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType,
                      LPBYTE lpData, LPDWORD lpcbData);
/* Writes a value of cbData bytes (REG_DWORD: exactly 4). */
LONG RegSetValueExA(HKEY hKey, LPCSTR lpValueName, DWORD Reserved, DWORD dwType,
                    const BYTE* lpData, DWORD cbData);
LONG RegDeleteValueA(HKEY hKey, LPCSTR lpValueName);
LONG RegCloseKey(HKEY hKey);
#endif

/* The directory the store lives in (VCA_REGISTRY_ROOT or the default). */
const char* VcaRegistryRoot(void);

#ifdef __cplusplus
}
#endif

#endif /* VCA_WINREG_H */
