#pragma once
// Packet hash texts: computing one over byte pieces, and reading the
// outermost one back from a packet.

#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "vusk/common/result.hpp"
#include "vusk/vsb3/typed_text.hpp"

namespace vusk::packet {

// The typed text "<type>.<b64a>.H3" of the BLAKE3 digest of `pieces`
// taken one after the other, as if joined. `type` is 'B', 'P' or 'S' (any
// other letter is a programming error).
std::string calculate_hash(char type, std::span<const std::string_view> pieces);
inline std::string calculate_hash(char type, std::initializer_list<std::string_view> pieces) {
  return calculate_hash(type, std::span(pieces.begin(), pieces.size()));
}

// Decodes the hash text of the outermost mark line (bytes 6 to 53). Fails
// with "Missing hash" below 54 bytes, with the UTF-8 fault when those bytes
// are not UTF-8, or with the typed-text decoder's failure in its display
// form.
Result<vsb3::TypedText> extract_hash_value(std::string_view packet_bytes);

}  // namespace vusk::packet
