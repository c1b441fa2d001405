#pragma once
// Vsb3Error: the error of every fallible operation of the signature library.

#include <string>

#include "vusk/common/error.hpp"
#include "vusk/common/result.hpp"

namespace vusk::vsb3 {

class Vsb3Error {
 public:
  enum class Kind {
    InvalidSecretKey,    // a signing key that is 0 or not below the group order
    InvalidInputSize,    // malformed input: text, buffer size, aux bytes, secret
    CryptographicError,  // a hash output that cannot serve as a scalar
  };

  // An InvalidSecretKey; exists so that results can hold a default error.
  Vsb3Error() = default;

  static Vsb3Error invalid_secret_key() { return Vsb3Error(Kind::InvalidSecretKey, {}); }
  static Vsb3Error invalid_input_size(std::string message) {
    return Vsb3Error(Kind::InvalidInputSize, std::move(message));
  }
  static Vsb3Error cryptographic_error(std::string message) {
    return Vsb3Error(Kind::CryptographicError, std::move(message));
  }

  Kind kind() const { return kind_; }
  // The message text of InvalidInputSize and CryptographicError; empty otherwise.
  const std::string& message() const { return message_; }

  // Display form, e.g. "Invalid input size: Invalid B64A length".
  std::string to_string() const;
  // Diagnostic form, e.g. InvalidInputSize("Invalid B64A length").
  std::string debug_string() const;

  // Lets a Vsb3Error travel as the common error; the display form becomes
  // the innermost message of its chain.
  operator vusk::Error() const { return vusk::Error(to_string()); }

  bool operator==(const Vsb3Error&) const = default;

 private:
  Vsb3Error(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  Kind kind_ = Kind::InvalidSecretKey;
  std::string message_;
};

template <class T>
using Vsb3Result = vusk::Result<T, Vsb3Error>;

}  // namespace vusk::vsb3
