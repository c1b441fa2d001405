/*
 * Formats server replies as printable lines and checks signing-key arguments. refuse_key_name
 * rejects a key-store name given where key text is expected. local_signing_key accepts a text only
 * if it decodes as a '&'-typed key whose verification key can be derived.
 */
#include "vusk/cli/reply_text.hpp"

#include <fmt/format.h>

#include "vusk/packet/keys.hpp"
#include "vusk/vsb3/typed_text.hpp"

namespace vusk::cli {

std::string reply_lines(std::string_view reply) {
  std::string out;
  for_each_line(reply, [&](std::string_view line) {
    out += line;
    out += '\n';
  });
  return out;
}

CliResult<void> refuse_key_name(std::string_view option, std::string_view value) {
  // Every typed text begins with its letter and a dot.
  if (value.size() >= 2 && value[1] == '.') return {};
  return cli_fail(CliError::input(
      fmt::format("{0} takes a signing key text (&.<b64a>.H3), not a key-store name; use: {0} "
                  "\"$(vusk key show <name>)\"",
                  option)));
}

CliResult<std::string> local_signing_key(std::string_view key) {
  auto decoded = vsb3::t_b64a_h3_decode(key);
  if (!decoded) {
    return cli_fail(CliError::input(fmt::format("invalid secret key: {}", decoded.error().to_string())));
  }
  // Only '&'-typed texts are signing keys; other types decode but are refused here.
  if (decoded->type != '&') return plain_fail("not a signing key (expected & prefix)");
  auto vkey = packet::get_verification_key(decoded->bytes);
  if (!vkey) {
    return cli_fail(CliError::plain(vkey.error().to_string())
                        .add_context("failed to get verification key"));
  }
  // Returns the input unchanged. The decode and the verification key only prove that it is a
  // usable signing key.
  return std::string(key);
}

}  // namespace vusk::cli
