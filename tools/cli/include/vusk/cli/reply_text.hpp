#pragma once
// Reply text as the commands print it, and the one check of a signing key
// that is used here and never sent.

#include <string>
#include <string_view>

#include "vusk/cli/cli_error.hpp"

namespace vusk::cli {

// Calls `line` for each line of `text`: split at LF, a CR before the LF
// dropped, a last line without LF included, nothing after a final LF.
template <class Fn>
void for_each_line(std::string_view text, Fn line) {
  while (!text.empty()) {
    const auto lf = text.find('\n');
    std::string_view one = text.substr(0, lf);
    text = lf == std::string_view::npos ? std::string_view() : text.substr(lf + 1);
    if (one.ends_with('\r')) one.remove_suffix(1);
    line(one);
  }
}

// Each line of `reply` without its LF or CR LF, followed by LF.
std::string reply_lines(std::string_view reply);

// `key` when it is a signing key ("&." form) whose verification key can be
// derived. Fails "invalid secret key: …" (input), "not a signing key
// (expected & prefix)", or "failed to get verification key: …". The key is
// never part of a message.
CliResult<std::string> local_signing_key(std::string_view key);

// A key option's value that is no typed key text at all, most likely a
// key-store name: "{option} takes a signing key text (&.<b64a>.H3), not a
// key-store name; use: {option} \"$(vusk key show <name>)\"" (input
// error). The value is never shown: it may be a mistyped secret.
CliResult<void> refuse_key_name(std::string_view option, std::string_view value);

}  // namespace vusk::cli
