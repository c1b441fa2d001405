/*
 * Builds the command-line error value and turns it into what the user sees: a message chain, an
 * exit status and an optional hint. Each factory fixes a kind and prefixes the shown text
 * according to that kind. Response and fatal errors also keep the reply code word, which
 * exit_code_for and error_hint test. redact_signer_text scrubs signer secrets out of message text.
 * A message equal to kDryRunMarker marks a run that stops quietly.
 */
#include "vusk/cli/cli_error.hpp"

#include <fmt/format.h>

#include "vusk/common/white_space.hpp"
#include "vusk/common/wire_words.hpp"

namespace vusk::cli {

CliError::CliError(CliErrorKind kind, std::string code, std::string shown)
    : kind_(kind), code_(std::move(code)), chain_(std::move(shown)) {}

CliError CliError::plain(std::string message) { return {CliErrorKind::Plain, {}, std::move(message)}; }
CliError CliError::input(std::string message) { return {CliErrorKind::Input, {}, std::move(message)}; }
CliError CliError::io(std::string message) { return {CliErrorKind::Io, {}, std::move(message)}; }
CliError CliError::connection(std::string message, ConnectionFault fault) {
  CliError out{CliErrorKind::Connection, {}, fmt::format("connection error: {}", message)};
  out.fault_ = fault;
  return out;
}
CliError CliError::response(std::string code, std::string message) {
  std::string shown = fmt::format("{}: {}", code, message);
  return {CliErrorKind::Response, std::move(code), std::move(shown)};
}
CliError CliError::fatal(std::string code, std::string message) {
  std::string shown = fmt::format("{} {}: {}", wire::reply::kFatal, code, message);
  return {CliErrorKind::Fatal, std::move(code), std::move(shown)};
}
CliError CliError::packet(std::string message) {
  return {CliErrorKind::Packet, {}, fmt::format("packet error: {}", message)};
}

// Keeps the given error's chain as it is, under the chosen kind. The code word stays empty, so a
// Response or Fatal kind made here exits with 1 and gets no signer hint.
CliError CliError::from(const Error& error, CliErrorKind kind) {
  CliError out;
  out.kind_ = kind;
  out.chain_ = error;
  return out;
}

CliError& CliError::add_context(std::string message) & {
  chain_.add_context(std::move(message));
  return *this;
}

// Status 1 is generic, 2 is I/O or connection, and 6 is bad input or a bad packet. For a reply
// code, 3 means unauthorized, 4 not found and 5 forbidden; any other code falls back to 1.
int exit_code_for(const CliError& error) {
  switch (error.kind()) {
    case CliErrorKind::Plain:
      return 1;
    case CliErrorKind::Input:
    case CliErrorKind::Packet:
      return 6;
    case CliErrorKind::Io:
    case CliErrorKind::Connection:
      return 2;
    case CliErrorKind::Response:
    case CliErrorKind::Fatal:
      if (error.code_word() == wire::kUnauthorized) return 3;
      if (error.code_word() == wire::kNotFound) return 4;
      if (error.code_word() == wire::kForbidden) return 5;
      return 1;
  }
  return 1;
}

std::optional<std::string> error_hint(const CliError& error, const HintSigner& signer) {
  if (error.kind() == CliErrorKind::Connection) {
    // Only refused and timed-out connections suggest the daemon is down; other faults get no hint.
    if (error.connection_fault() == ConnectionFault::Other) return std::nullopt;
    return std::string("is vuskd running?");
  }
  if ((error.kind() == CliErrorKind::Response || error.kind() == CliErrorKind::Fatal) &&
      (error.code_word() == wire::kForbidden || error.code_word() == wire::kUnauthorized)) {
    // An explicit signer option wins over VUSK_SIGNER. For example, "ring1:ops|pw" shows as
    // ring1:ops, and with neither set the hint shows "unset".
    const std::optional<std::string>& text = signer.option ? signer.option : signer.env;
    const std::string_view name = signer.option ? signer.option_name : "VUSK_SIGNER";
    // Only the ring and name: a password or key after "|" never shows.
    const std::string shown = text ? text->substr(0, text->find('|')) : "unset";
    return fmt::format("check {} (currently: {})", name, shown);
  }
  return std::nullopt;
}

std::optional<std::string> error_hint(const CliError& error,
                                      const std::optional<std::string>& env_signer) {
  return error_hint(error, HintSigner{env_signer, std::nullopt});
}

namespace {
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  // The search resumes after the inserted text, so a replacement that contains the pattern is not
  // rescanned and the loop ends.
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}
}  // namespace

std::string redact_signer_text(std::string message, std::string_view signer_text) {
  const std::string_view text = trim_white_space(signer_text);
  const auto bar = text.find('|');
  if (bar == std::string_view::npos) return message;
  const std::string shown = std::string(text.substr(0, bar)) + "|<redacted>";
  // The whole signer is rewritten first so its name stays visible: "ring1:ops|pw" becomes
  // "ring1:ops|<redacted>". Any lone "pw" left over is then replaced; an empty secret makes that
  // second pass do nothing.
  replace_all(message, text, shown);
  replace_all(message, text.substr(bar + 1), "<redacted>");
  return message;
}

bool is_dry_run(const CliError& error) { return error.message() == kDryRunMarker; }

}  // namespace vusk::cli
