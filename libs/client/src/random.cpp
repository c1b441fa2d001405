/*
 * Fills buffers from /dev/urandom, aborting the process instead of ever returning fewer bytes than
 * asked.
 */
#include "vusk/client/random.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace vusk::client::internal {
namespace {

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

}  // namespace

void rand_bytes(std::span<std::uint8_t> out) {
  const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) die("open /dev/urandom");
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::read(fd, out.data() + done, out.size() - done);
    // A read cut short by a signal is retried, and partial reads loop; end of file or any other
    // error aborts.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      die("read /dev/urandom");
    }
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

}  // namespace vusk::client::internal
