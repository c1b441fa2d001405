#include "os_random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace vusk::vsb3::detail {

void os_random(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t got = getrandom(out.data() + done, out.size() - done, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      std::fprintf(stderr, "fatal: operating system random source failed: %s\n",
                   std::strerror(errno));
      std::abort();
    }
    done += static_cast<std::size_t>(got);
  }
}

}  // namespace vusk::vsb3::detail
