#pragma once
// Where a signature's auxiliary bytes come from when the caller gives none.

#include "vusk/common/bytes.hpp"

namespace vusk::vsb3::detail {

// The name of the test switch that makes signatures reproducible.
inline constexpr const char* kDeterministicAuxVariable =
    "_UNSAFE_VULNERABLE_VUS_VSB3_DETERMINISTIC_AUX_SEED";

// Random bytes from the operating system; or, when the test switch is set
// (read once per thread, at its first call), the next value of this
// thread's chain: BLAKE3 of the variable, hashed once more per call.
Bytes32 next_default_aux();

}  // namespace vusk::vsb3::detail
