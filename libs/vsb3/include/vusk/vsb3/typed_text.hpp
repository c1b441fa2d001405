#pragma once
// Typed texts: 48 characters naming what 32 bytes are, e.g.
// "V.<43 b64a characters>.H3" for a verification key.
//
//   B  hash of a Blob      P  hash of a Plex      S  hash of a Seal
//   V  verification key    &  signing key

#include <cstddef>
#include <string>
#include <string_view>

#include "vusk/common/bytes.hpp"
#include "vusk/vsb3/vsb3_error.hpp"

namespace vusk::vsb3 {

inline constexpr std::size_t kTypedTextSize = 48;

struct TypedText {
  char type;
  Bytes32 bytes;

  bool operator==(const TypedText&) const = default;
};

// True for the five type letters above.
constexpr bool is_typed_text_type(char type) {
  return type == 'B' || type == 'P' || type == 'S' || type == 'V' || type == '&';
}

// The 48-character text. `type` must be one of the five letters; any other
// is a programming error and stops the program.
std::string t_b64a_h3_encode(char type, const Bytes32& bytes);

// Parses a typed text. Fails with InvalidInputSize: "Expected 48 chars, got
// {}", "Invalid type char '{}': must be one of B, P, S, V, &", "Expected '.'
// after type char", "Expected '.H3' suffix", "Invalid UTF-8 in B64A section",
// or a failure of b64a_decode_into, checked in that order.
Vsb3Result<TypedText> t_b64a_h3_decode(std::string_view text);

}  // namespace vusk::vsb3
