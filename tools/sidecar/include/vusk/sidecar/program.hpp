#pragma once
// The vusk_sidecar program: `create` and `verify`. Writes its results to
// `out` and its usage and error report to `err`; gives the exit status
// (0 or 1).
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "vusk/common/byte_io.hpp"
#include "vusk/common/result.hpp"

namespace vusk::sidecar {

// The arguments after the program name.
int run(std::span<const std::string> args, ByteWriter& out, ByteWriter& err);

// The signing key of a -k text: an "&." key as it is, a ring2 signer
// (derived locally; a contextual one bound to `group`), or "<label>#&.key".
// Messages never show a secret.
Result<std::string> resolve_signing_key(std::string_view text,
                                        const std::optional<std::string>& group);

}  // namespace vusk::sidecar
