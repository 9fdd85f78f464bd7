/*
 * Replacing a small file whole, for the registry store and the time service's drop-in.
 *
 * The new contents go into a temporary file of a unique name in the target's folder,
 * created exclusively (so a link planted under any name is never followed), are flushed to
 * disk, and the file is renamed over the target; the folder is flushed last, so after a
 * crash the target holds either the old or the new contents, never a mix. Writers of the
 * same target never share a temporary file: the last rename wins, each write is whole.
 */
#ifndef VCA_ATOMIC_FILE_H
#define VCA_ATOMIC_FILE_H

#include <sys/types.h>

#include <cstddef>
#include <string>

namespace vca {

// Replaces `path` with `size` bytes at `data`, the file getting `mode`. Returns 0, or the
// errno of the step that failed (nothing is left behind then).
int replaceFileAtomically(const std::string& path, const void* data, std::size_t size, mode_t mode);

// Flushes a folder's entries (a rename or a new entry in it) to disk. Returns 0 or errno.
int syncFolder(const std::string& folder);

}  // namespace vca

#endif /* VCA_ATOMIC_FILE_H */
