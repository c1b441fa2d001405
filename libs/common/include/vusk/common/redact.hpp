#pragma once
// Signing keys never reach a message or a log line. Wherever a message
// echoes outside text, the text goes through redact_secrets first.

#include <string>
#include <string_view>

namespace vusk {

// `text` with every signing-key text shown as "&.<redacted>". A key text
// begins with "&." at the start of `text` or after a byte that cannot be
// part of a key (anything but a letter, digit, "_", "~" or "."), and runs
// to the next blank, control byte, "/", "|", "'" or "\"" (so a mistyped key
// is hidden whole). Text without "&." comes back unchanged.
std::string redact_secrets(std::string_view text);

}  // namespace vusk
