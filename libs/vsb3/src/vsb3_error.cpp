/*
 * Renders an error either as user text (a fixed phrase for a bad secret key, else a kind prefix
 * and the stored message) or as debug text naming the kind, with fmt's debug format writing the
 * message quoted and escaped.
 */
#include "vusk/vsb3/vsb3_error.hpp"

#include <fmt/format.h>

namespace vusk::vsb3 {

std::string Vsb3Error::to_string() const {
  switch (kind_) {
    case Kind::InvalidSecretKey:
      return "Invalid secret key";
    case Kind::InvalidInputSize:
      return fmt::format("Invalid input size: {}", message_);
    case Kind::CryptographicError:
      return fmt::format("Cryptographic error: {}", message_);
  }
  // Reached only when kind_ holds a value outside the three enumerators; falls back to the
  // secret-key text.
  return "Invalid secret key";
}

std::string Vsb3Error::debug_string() const {
  switch (kind_) {
    case Kind::InvalidSecretKey:
      return "InvalidSecretKey";
    case Kind::InvalidInputSize:
      return fmt::format("InvalidInputSize({:?})", message_);
    case Kind::CryptographicError:
      return fmt::format("CryptographicError({:?})", message_);
  }
  return "InvalidSecretKey";
}

}  // namespace vusk::vsb3
