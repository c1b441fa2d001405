/*
 * Detaches the process by forking twice around setsid(), so the survivor is neither a process
 * group leader nor a session leader, then points its standard descriptors at /dev/null and the
 * log.
 */
#include "utils/daemonize.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "vusk/common/fail.hpp"
#include "vusk/common/os_error.hpp"

namespace vusk::vuskd::utils::cli {
namespace {

Unexpected<Error> os_fail() { return Unexpected(Error(os_error_text(errno))); }

}  // namespace

Result<void> daemonize(UniqueFd log_fd) {
  pid_t pid = ::fork();
  if (pid < 0) return os_fail();
  // _exit skips atexit handlers and stdio flushing, so the parent does not flush buffers that the
  // child will flush again.
  if (pid > 0) ::_exit(0);
  if (::setsid() < 0) return os_fail();
  pid = ::fork();
  if (pid < 0) return os_fail();
  if (pid > 0) ::_exit(0);
  ::umask(077);
  if (::chdir("/") != 0) return os_fail();
  UniqueFd null(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (!null) return os_fail();
  if (::dup2(null.get(), STDIN_FILENO) < 0 || ::dup2(log_fd.get(), STDOUT_FILENO) < 0 ||
      ::dup2(log_fd.get(), STDERR_FILENO) < 0) {
    return os_fail();
  }
  return {};
}

}  // namespace vusk::vuskd::utils::cli
