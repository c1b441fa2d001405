#include "vusk/common/process_setup.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include "vusk/common/fail.hpp"

namespace vusk {

Result<void> prepare_process() {
  std::signal(SIGPIPE, SIG_IGN);
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free descriptor is `fd` itself, since the ones below it are open.
    const int opened = ::open("/dev/null", O_RDWR);
    if (opened < 0) return fail("Cannot open /dev/null: {}", std::strerror(errno));
    if (opened != fd) {
      ::dup2(opened, fd);
      ::close(opened);
    }
  }
  return {};
}

}  // namespace vusk
