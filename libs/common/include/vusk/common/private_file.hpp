#pragma once
// Files a program keeps beside its keys (repository files, logs, the PID
// file, key files) are owner-only: the process's file-creation mask may be
// anything, and a mask of 022 would leave them readable by every local user.

#include <string>

#include "vusk/common/unique_fd.hpp"

namespace vusk {

inline constexpr unsigned kPrivateFileMode = 0600;

// open(2) with O_CREAT (and O_CLOEXEC), except that a file it creates gets
// mode 0600 exactly, whatever the mask. An existing file is opened as it is,
// unless `flags` holds O_EXCL. On failure the result is empty and errno
// tells why; a file it created is removed again then.
UniqueFd open_private_file(const std::string& path, int flags);

}  // namespace vusk
