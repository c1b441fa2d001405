#pragma once
// VuskError: the one error of the client library. Every operation that talks
// to a daemon fails with one of four kinds, told apart by kind and, for the
// daemon's own errors, by the error word in code():
//
//   Connection  the transport failed           "connection error: {}"
//   Response    the daemon answered ERROR      "{code}: {message}"
//   Fatal       the daemon answered FATAL, or  FATAL {code}: {message}
//               the library gave up (CONNECT)
//   Packet      a reply or a built packet is   "packet error: {}"
//               malformed or unexpected
//
// A plain value; none of the functions here can fail.

#include <string>
#include <string_view>
#include <utility>

#include "vusk/common/error.hpp"
#include "vusk/common/result.hpp"

namespace vusk::client {

// The kinds of I/O failure the client tells apart.
enum class IoKind {
  Os,                 // an operating-system error (errno kept)
  ConnectionReset,
  ConnectionAborted,
  UnexpectedEof,
  WriteZero,
  BrokenPipe,
  InvalidData,
  InvalidInput,
  Unsupported,
  TimedOut,
  Other,
};

// An I/O failure: its kind and its own text.
struct IoError {
  IoKind kind = IoKind::Other;
  std::string text;
  int os_errno = 0;  // set for IoKind::Os

  static IoError make(IoKind kind, std::string text) { return IoError{kind, std::move(text), 0}; }
  // The operating system's error `err` with its own text.
  static IoError from_errno(int err);
};

class VuskError {
 public:
  enum class Kind { Connection, Response, Fatal, Packet };

  static VuskError connection(IoError io);
  static VuskError connection(IoKind kind, std::string text) {
    return connection(IoError::make(kind, std::move(text)));
  }
  // The code as given; the message through normalize_nested_error_prefix.
  static VuskError response(std::string code, std::string message);
  static VuskError fatal(std::string code, std::string message);
  // The message as given.
  static VuskError packet(std::string_view message);

  Kind kind() const { return kind_; }
  bool is(Kind kind) const { return kind_ == kind; }
  // The error word (Response, Fatal); empty otherwise.
  const std::string& code() const { return code_; }
  // The message (Response, Fatal), the text (Packet), the I/O text (Connection).
  const std::string& message() const { return message_; }
  // The I/O failure (Connection).
  const IoError& io() const { return io_; }

  // The display text.
  std::string to_string() const;
  // The variant's name and fields, for logs and test output:
  // Connection(<kind>: <text>), Response { code: .., message: .. }, ...
  std::string debug() const;
  // The daemon's error word as a code (Response, Fatal); Unspecified for
  // other kinds and for a word the daemon does not send.
  ErrorCode error_code() const;
  // The display text as a general error with error_code(); a Connection
  // error keeps its I/O text as the cause beneath.
  vusk::Error to_error() const;

 private:
  VuskError(Kind kind, std::string code, std::string message, IoError io)
      : kind_(kind), code_(std::move(code)), message_(std::move(message)), io_(std::move(io)) {}

  Kind kind_;
  std::string code_;
  std::string message_;
  IoError io_;
};

template <class T>
using ClientResult = Result<T, VuskError>;

// A failure of the client as an Unexpected, for `return`.
inline Unexpected<VuskError> client_fail(VuskError error) { return Unexpected(std::move(error)); }
inline Unexpected<VuskError> packet_fail(std::string_view message) {
  return Unexpected(VuskError::packet(message));
}

// The message without one leading error word: when everything before the
// first ": " is a non-empty run of A-Z, 0-9 and "_", the text after it;
// otherwise the message unchanged.
std::string normalize_nested_error_prefix(std::string message);

namespace internal {

struct ErrorParts {
  std::string code;
  std::string message;
};

// The text after ERROR or FATAL and a blank: code before the first
// blank, message after it (further blanks stay); without a blank, all
// code and no message.
ErrorParts split_error_parts(std::string_view text);

// An I/O failure met while reading a reply: an unexpected end becomes
// "connection closed" (connection reset); anything else is kept.
VuskError map_connection_error(IoError io);

// "connection closed", kind connection reset.
VuskError connection_closed_error();

}  // namespace internal
}  // namespace vusk::client
