#pragma once
// The error value of the `vusk` program: a chain of messages over a typed
// root. The exit status and the hint line are chosen by the root's kind
// (and, for a daemon's reply, its type word), never by message text;
// context messages added on the way up do not hide the root.
//
//   kind         shown as                      exit
//   Plain        the message                   1
//   Input        the message                   6
//   Io           the message                   2
//   Connection   "connection error: {}"        2
//   Response     "{code}: {message}"           3 UNAUTHORIZED, 4 NOT_FOUND,
//   Fatal        FATAL {code}: {message}     5 FORBIDDEN, 1 any other word
//   Packet       "packet error: {}"            6

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vusk/common/error.hpp"
#include "vusk/common/result.hpp"

namespace vusk::cli {

enum class CliErrorKind { Plain, Input, Io, Connection, Response, Fatal, Packet };

// Why a connection failed, as far as the hint cares: only a refused or
// timed-out connection suggests that no daemon listens.
enum class ConnectionFault { Other, Refused, TimedOut };

class CliError {
 public:
  CliError() = default;

  static CliError plain(std::string message);
  static CliError input(std::string message);
  static CliError io(std::string message);
  static CliError connection(std::string message, ConnectionFault fault = ConnectionFault::Other);
  static CliError response(std::string code, std::string message);
  static CliError fatal(std::string code, std::string message);
  static CliError packet(std::string message);
  // A library error as a plain message chain (its code does not count).
  static CliError from(const Error& error, CliErrorKind kind = CliErrorKind::Plain);

  CliErrorKind kind() const { return kind_; }
  ConnectionFault connection_fault() const { return fault_; }
  // The daemon's type word of a Response or Fatal root; empty otherwise.
  const std::string& code_word() const { return code_; }

  // The outermost message, and all of them joined by ": ".
  const std::string& message() const { return chain_.message(); }
  std::string full() const { return chain_.full(); }
  bool mentions(std::string_view needle) const { return chain_.mentions(needle); }

  CliError& add_context(std::string message) &;
  CliError&& add_context(std::string message) && { return std::move(add_context(std::move(message))); }

 private:
  CliError(CliErrorKind kind, std::string code, std::string shown);
  CliErrorKind kind_ = CliErrorKind::Plain;
  ConnectionFault fault_ = ConnectionFault::Other;
  std::string code_;
  Error chain_;
};

template <class T>
using CliResult = Result<T, CliError>;

inline Unexpected<CliError> cli_fail(CliError error) { return Unexpected(std::move(error)); }
inline Unexpected<CliError> plain_fail(std::string message) {
  return Unexpected(CliError::plain(std::move(message)));
}

// A library result with its error turned into a CliError of `kind`.
template <class T>
CliResult<T> lift(Result<T> result, CliErrorKind kind = CliErrorKind::Plain) {
  if (!result) return Unexpected(CliError::from(result.error(), kind));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(result).value();
  }
}

// Exit status by the root's kind and type word (table above).
int exit_code_for(const CliError& error);

// Where the signer of a run came from: VUSK_SIGNER, or a command's own
// option (its name and text) when one was given.
struct HintSigner {
  std::optional<std::string> env;
  std::optional<std::string> option;
  std::string_view option_name = "--signer";
};

// "is vuskd running?" for a refused or timed-out connection; "check
// VUSK_SIGNER (currently: {})" (or the option's name when the option gave
// the signer) for a FORBIDDEN or UNAUTHORIZED reply, with the signer shown
// up to its first "|" (or "unset"); nothing otherwise.
std::optional<std::string> error_hint(const CliError& error, const HintSigner& signer);
std::optional<std::string> error_hint(const CliError& error,
                                      const std::optional<std::string>& env_signer);

// A message about a signer text with that text's secret hidden: wherever
// the text (or its part after the first "|") appears, it shows as the part
// before the first "|", then "|<redacted>".
std::string redact_signer_text(std::string message, std::string_view signer_text);

// The silent marker a dry run ends with.
inline constexpr std::string_view kDryRunMarker = "dry-run";
bool is_dry_run(const CliError& error);

}  // namespace vusk::cli
