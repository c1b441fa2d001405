#pragma once
// The Argon2id parameter text a repository records and its greeting sends,
// "$argon2id$v=19$m=<m>,t=<t>,p=<p>$". The daemon (bootstrap, --phc check)
// and the client (password login) read it with this one parser, so both
// sides accept and refuse the same texts.

#include <string_view>

#include "vusk/common/kdf_contexts.hpp"
#include "vusk/common/result.hpp"

namespace vusk::kdf {

// Parses "$argon2id$v=19$<k>=<v>,...$": exactly five "$" pieces, the first
// and last empty (nothing before or after, no salt or hash pieces). Each
// value is an unsigned 32-bit decimal, tested before its name (a leading
// "+" only where `plus` is kAllowed: the client takes it, the daemon's
// own --phc and stored texts do not); a later piece for a letter replaces an earlier one. No
// range check: Argon2 refuses unusable values itself. Fails, in check
// order, with "invalid PHC format: <text>", "invalid PHC parameter:
// <piece>", "invalid PHC parameter value: <piece>", "unknown PHC parameter:
// <name>", then "PHC missing m parameter" (t, p).
enum class PhcPlus { kRefused, kAllowed };
Result<PhcParams> parse_phc(std::string_view text, PhcPlus plus = PhcPlus::kRefused);

}  // namespace vusk::kdf
