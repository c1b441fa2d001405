/*
 * Fills a buffer of any size from OpenSSL's random generator, chunk by chunk, and aborts the
 * process with OpenSSL's error text when any chunk cannot be filled.
 */
#include "os_random.hpp"

#include <climits>
#include <cstdio>
#include <cstdlib>

#include <openssl/err.h>
#include <openssl/rand.h>

namespace vusk::vsb3::detail {

void os_random(std::span<std::uint8_t> out) {
  // OpenSSL's generator, seeded and reseeded from the operating system.
  while (!out.empty()) {
    // RAND_bytes takes an int length, so a larger buffer is filled in several calls of at most
    // INT_MAX bytes.
    const std::size_t n = out.size() < INT_MAX ? out.size() : INT_MAX;
    if (RAND_bytes(out.data(), static_cast<int>(n)) != 1) {
      std::fprintf(stderr, "fatal: operating system random source failed: %s\n",
                   ERR_error_string(ERR_get_error(), nullptr));
      std::abort();
    }
    out = out.subspan(n);
  }
}

}  // namespace vusk::vsb3::detail
