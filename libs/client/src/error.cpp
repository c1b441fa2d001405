/*
 * Builds and formats the client's VuskError, which has four kinds: connection errors carrying an
 * IoError, response and fatal errors carrying a wire code, and packet errors carrying only a
 * message. to_string gives user-facing text, debug gives a structured form, error_code maps wire
 * codes, and to_error converts to the shared vusk::Error. Response and fatal messages have one
 * leading upper-case error word stripped when they are built.
 */
#include "vusk/client/error.hpp"

#include <cstring>

#include <fmt/format.h>

#include "vusk/common/os_error.hpp"
#include "vusk/common/wire_words.hpp"

namespace vusk::client {
namespace {

// Used only by debug(); a value outside the enum falls back to "Other".
std::string_view kind_name(IoKind kind) {
  switch (kind) {
    case IoKind::Os: return "Os";
    case IoKind::ConnectionReset: return "ConnectionReset";
    case IoKind::ConnectionAborted: return "ConnectionAborted";
    case IoKind::UnexpectedEof: return "UnexpectedEof";
    case IoKind::WriteZero: return "WriteZero";
    case IoKind::BrokenPipe: return "BrokenPipe";
    case IoKind::InvalidData: return "InvalidData";
    case IoKind::InvalidInput: return "InvalidInput";
    case IoKind::Unsupported: return "Unsupported";
    case IoKind::TimedOut: return "TimedOut";
    case IoKind::Other: return "Other";
  }
  return "Other";
}

// Upper-case letters, digits and underscore only, so any lower-case letter or space means the text
// is not an error word.
bool is_error_word_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

}  // namespace

// Sets the kind to Os, uses os_error_text for the text, and keeps the raw errno value.
IoError IoError::from_errno(int err) {
  IoError io{IoKind::Os, os_error_text(err), err};
  return io;
}

// The message is copied from io.text before io is moved into the error.
VuskError VuskError::connection(IoError io) {
  std::string text = io.text;
  return VuskError(Kind::Connection, {}, std::move(text), std::move(io));
}

VuskError VuskError::response(std::string code, std::string message) {
  return VuskError(Kind::Response, std::move(code),
                   normalize_nested_error_prefix(std::move(message)), {});
}

VuskError VuskError::fatal(std::string code, std::string message) {
  return VuskError(Kind::Fatal, std::move(code), normalize_nested_error_prefix(std::move(message)),
                   {});
}

VuskError VuskError::packet(std::string_view message) {
  return VuskError(Kind::Packet, {}, std::string(message), {});
}

std::string VuskError::to_string() const {
  switch (kind_) {
    case Kind::Connection: return "connection error: " + message_;
    case Kind::Response: return code_ + ": " + message_;
    case Kind::Fatal: return std::string(wire::reply::kFatalPrefix) + code_ + ": " + message_;
    case Kind::Packet: return "packet error: " + message_;
  }
  return message_;
}

std::string VuskError::debug() const {
  switch (kind_) {
    case Kind::Connection:
      return fmt::format("Connection({}: {})", kind_name(io_.kind), message_);
    case Kind::Response:
      return fmt::format("Response {{ code: \"{}\", message: \"{}\" }}", code_, message_);
    case Kind::Fatal:
      return fmt::format("Fatal {{ code: \"{}\", message: \"{}\" }}", code_, message_);
    case Kind::Packet:
      return fmt::format("Packet(\"{}\")", message_);
  }
  return message_;
}

// Only Response and Fatal kinds carry a wire code; Connection and Packet errors report
// Unspecified.
ErrorCode VuskError::error_code() const {
  if (kind_ == Kind::Response || kind_ == Kind::Fatal) return code_from_wire(code_);
  return ErrorCode::Unspecified;
}

// A connection error is rebuilt from the raw IO text and has its full to_string text added as
// context. Every other kind carries its mapped code and to_string text.
vusk::Error VuskError::to_error() const {
  if (kind_ == Kind::Connection) {
    vusk::Error error(io_.text);
    error.add_context(to_string());
    return error;
  }
  return vusk::Error(error_code(), to_string());
}

// Removes one leading "WORD: " prefix when WORD is non-empty and made only of error-word
// characters. For example, "NOT_FOUND: no such packet" becomes "no such packet", while "Not found:
// x" and ": x" stay unchanged.
std::string normalize_nested_error_prefix(std::string message) {
  const std::size_t at = message.find(": ");
  if (at == std::string::npos || at == 0) return message;
  for (std::size_t i = 0; i < at; ++i) {
    if (!is_error_word_char(message[i])) return message;
  }
  return message.substr(at + 2);
}

namespace internal {

// Splits at the first space. Text without a space becomes the first part with an empty second
// part. For example, "CODE some text" gives "CODE" and "some text".
ErrorParts split_error_parts(std::string_view text) {
  const std::size_t blank = text.find(' ');
  if (blank == std::string_view::npos) return {std::string(text), {}};
  return {std::string(text.substr(0, blank)), std::string(text.substr(blank + 1))};
}

// UnexpectedEof is reported as the generic "connection closed" error with kind ConnectionReset.
// Every other IoError is kept as it is.
VuskError map_connection_error(IoError io) {
  if (io.kind == IoKind::UnexpectedEof) return connection_closed_error();
  return VuskError::connection(std::move(io));
}

VuskError connection_closed_error() {
  return VuskError::connection(IoKind::ConnectionReset, "connection closed");
}

}  // namespace internal
}  // namespace vusk::client
