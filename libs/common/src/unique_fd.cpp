#include "vusk/common/unique_fd.hpp"

#include <unistd.h>

namespace vusk {

void UniqueFd::reset(int fd) {
  // close() releases the descriptor even when it reports an error, so it is
  // never retried (a retry could close a descriptor another thread opened).
  if (fd_ >= 0 && fd_ != fd) ::close(fd_);
  fd_ = fd;
}

}  // namespace vusk
