/*
 * Builds the shared secp256k1 context on first request: created without extra flags, blinded with
 * 32 bytes from the operating system source, then kept for the life of the process.
 */
#include <cstdio>
#include <cstdlib>

#include "os_random.hpp"
#include "vusk/common/secret.hpp"
#include "secp.hpp"

namespace vusk::vsb3::detail {
namespace {

secp256k1_context* create_context() {
  secp256k1_context* context = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
  Bytes32 seed;
  os_random(seed);
  // The null test comes first, so a failed creation never reaches the randomisation call; either
  // failure aborts.
  if (context == nullptr || !secp256k1_context_randomize(context, seed.data())) {
    std::fprintf(stderr, "fatal: cannot set up the secp256k1 context\n");
    std::abort();
  }
  wipe_memory(seed.data(), seed.size());
  return context;
}

}  // namespace

const secp256k1_context* secp_context() {
  // Initialised once, thread-safely; lives until the process ends.
  static const secp256k1_context* const context = create_context();
  return context;
}

}  // namespace vusk::vsb3::detail
