/*
 * Chooses default signature auxiliary bytes per thread: the first call reads the test variable, a
 * non-empty valid UTF-8 value starts a BLAKE3 hash chain, and anything else leaves
 * operating-system random bytes.
 */
#include "aux_source.hpp"

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>

#include "os_random.hpp"
#include "vusk/common/utf8.hpp"
#include "vusk/vsb3/blake3.hpp"

namespace vusk::vsb3::detail {
namespace {

struct DeterministicAux {
  bool checked = false;
  std::optional<Bytes32> chain;  // set while the switch is on for this thread
};

thread_local DeterministicAux t_deterministic_aux;

void read_switch(DeterministicAux& state) {
  // Set before any early return, so an absent or rejected variable is not read again on this
  // thread.
  state.checked = true;
  const char* value = std::getenv(kDeterministicAuxVariable);
  if (value == nullptr) return;
  const std::string_view text(value);
  if (text.empty() || !is_valid_utf8(text)) return;
  state.chain = blake3_hash(text);
}

}  // namespace

Bytes32 next_default_aux() {
  DeterministicAux& state = t_deterministic_aux;
  if (!state.checked) read_switch(state);
  if (state.chain) {
    // Returns the current link and keeps its hash for the next call.
    const Bytes32 aux = *state.chain;
    state.chain = blake3_hash(aux);
    return aux;
  }
  Bytes32 aux;
  os_random(aux);
  return aux;
}

}  // namespace vusk::vsb3::detail
