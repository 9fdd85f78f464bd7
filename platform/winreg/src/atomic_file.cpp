/*
 * replaceFileAtomically (see vca_atomic_file.h): mkostemp in the target's folder, write,
 * fsync, rename, fsync of the folder.
 */
#include "vca_atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace vca {

// Opens the folder itself read-only and fsyncs it, which commits its entries (a rename or a new
// name) to disk. Returns 0, or the errno of open or fsync.
int syncFolder(const std::string& folder) {
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno;
    int rc = ::fsync(fd) == 0 ? 0 : errno;
    ::close(fd);
    return rc;
}

int replaceFileAtomically(const std::string& path, const void* data, std::size_t size,
                          mode_t mode) {
    std::size_t slash = path.find_last_of('/');
    // For "a/b/v" the folder is "a/b/" and the base is "v". For a bare name "v" the folder is "."
    // and the temporary file goes into the working folder.
    const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    if (base.empty()) return EINVAL;
    // The temporary name is "." + base + ".XXXXXX", beside the target. mkostemp overwrites the six
    // X's in place, so the pattern must end with them and sit in a writable buffer; hence the
    // vector copy with its own zero.
    std::string pattern =
        (slash == std::string::npos ? std::string() : folder) + "." + base + ".XXXXXX";
    std::vector<char> temp(pattern.begin(), pattern.end());
    temp.push_back('\0');
    // O_CREAT | O_EXCL under a fresh random name: never an existing file, never a link.
    int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) return errno;
    // mkostemp creates the file with mode 0600. fchmod then sets the requested mode, and fchmod is
    // not narrowed by the umask.
    int rc = ::fchmod(fd, mode) == 0 ? 0 : errno;
    const char* p = static_cast<const char*>(data);
    std::size_t left = size;
    while (rc == 0 && left > 0) {
        ssize_t n = ::write(fd, p, left);
        // An EINTR retries the same write; any other error ends the loop with rc set.
        if (n < 0) {
            if (errno != EINTR) rc = errno;
            continue;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    if (rc == 0 && ::fsync(fd) != 0) rc = errno;
    if (::close(fd) != 0 && rc == 0) rc = errno;
    // rename swaps the target's entry in one step, so a reader opens either the old file or the
    // new one.
    if (rc == 0 && std::rename(temp.data(), path.c_str()) != 0) rc = errno;
    // On any failure the temporary file is removed.
    if (rc != 0) {
        ::unlink(temp.data());
        return rc;
    }
    return syncFolder(folder);
}

}  // namespace vca
