#include "vusk/common/private_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace vusk {

UniqueFd open_private_file(const std::string& path, int flags) {
  const int base = (flags & ~(O_CREAT | O_EXCL)) | O_CLOEXEC;
  // A file removed between the two opens is created again; a bounded
  // number of times, so a name that keeps flipping cannot hold us.
  for (int attempt = 0; attempt < 8; ++attempt) {
    UniqueFd fd(::open(path.c_str(), base | O_CREAT | O_EXCL, kPrivateFileMode));
    if (fd) {
      // The mask may have taken bits from the mode; the file is still empty.
      if (::fchmod(fd.get(), kPrivateFileMode) != 0) {
        const int error = errno;
        fd.reset();
        ::unlink(path.c_str());
        errno = error;
        return {};
      }
      return fd;
    }
    if (errno != EEXIST || (flags & O_EXCL) != 0) return {};
    fd.reset(::open(path.c_str(), base));
    if (fd || errno != ENOENT) return fd;
  }
  return {};
}

}  // namespace vusk
