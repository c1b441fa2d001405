#pragma once
// Error: a code, a message and the chain of context added while it travelled
// up. An empty Error holds nothing on the heap, so a Result<void> that
// succeeds costs no allocation.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vusk {

// What kind of failure an error is, set where the error is made. Callers
// branch on the code, never on the message. The kinds are the type words of
// the daemon's error replies.
enum class ErrorCode : std::uint8_t {
  Unspecified,  // made without a code; the receiver applies its own default
  Invalid,
  InvalidIdentity,
  Forbidden,
  Unauthorized,
  NotFound,
  TooLarge,
  HelloRequired,
  Internal,
};

// The type word of `code` as written on the wire (wire_words.hpp holds the
// words). Unspecified goes out as "INTERNAL".
std::string_view to_wire(ErrorCode code);

// The code a type word read from the wire stands for: the inverse of
// to_wire, with "INTERNAL" giving Internal and any other word Unspecified.
ErrorCode code_from_wire(std::string_view word);

class Error {
 public:
  // No message (""), code Unspecified; allocates nothing.
  Error() noexcept = default;
  explicit Error(std::string message) : Error(ErrorCode::Unspecified, std::move(message)) {}
  Error(ErrorCode code, std::string message);

  Error(const Error& other);
  Error& operator=(const Error& other);
  Error(Error&&) noexcept = default;
  Error& operator=(Error&&) noexcept = default;
  ~Error() = default;

  ErrorCode code() const { return rep_ ? rep_->code : ErrorCode::Unspecified; }
  // The code, or `fallback` when the error was made without one.
  ErrorCode code_or(ErrorCode fallback) const {
    return code() == ErrorCode::Unspecified ? fallback : code();
  }
  // Sets the code, for a layer that knows better what the failure means.
  Error& set_code(ErrorCode code) &;
  Error&& set_code(ErrorCode code) && { return std::move(set_code(code)); }

  // The outermost message: what the error says where it is looked at.
  const std::string& message() const;

  // The innermost message: where the error began.
  const std::string& root_cause() const;

  // Messages from the outermost to the innermost (at least one).
  std::vector<std::string> chain() const;

  // Wraps the error in one more message, which becomes the outermost. The
  // code stays.
  Error& add_context(std::string message) &;
  Error&& add_context(std::string message) && { return std::move(add_context(std::move(message))); }

  // True when any message of the chain contains `needle`. For tests that
  // check what a message must not show; never to classify an error.
  bool mentions(std::string_view needle) const;

  // All messages joined by ": ", outermost first.
  std::string full() const;

 private:
  struct Rep {
    ErrorCode code = ErrorCode::Unspecified;
    std::vector<std::string> chain;  // innermost first, so adding context is a push_back
  };
  Rep& rep();

  std::unique_ptr<Rep> rep_;  // null: no message, no code
};

}  // namespace vusk
