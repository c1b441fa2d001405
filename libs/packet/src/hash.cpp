/*
 * Makes typed hash texts by feeding the pieces in order to one plain BLAKE3 hasher. It also reads
 * a packet's typed hash back from its fixed place in the first mark line, checking that the text
 * is UTF-8 before decoding it.
 */
#include "vusk/packet/hash.hpp"

#include "vusk/common/decimal.hpp"
#include "vusk/common/fail.hpp"
#include "vusk/common/utf8.hpp"
#include "vusk/vsb3/blake3.hpp"

namespace vusk::packet {
namespace {

constexpr std::size_t kHashOffset = 6;  // after the mark, ":" and a blank
constexpr std::size_t kHashEnd = kHashOffset + vsb3::kTypedTextSize;

}  // namespace

std::string calculate_hash(char type, std::span<const std::string_view> pieces) {
  auto hasher = vsb3::Blake3Hasher::plain();
  for (const std::string_view piece : pieces) hasher.update(piece);
  return vsb3::t_b64a_h3_encode(type, hasher.finalize());
}

Result<vsb3::TypedText> extract_hash_value(std::string_view packet_bytes) {
  // Input too short to hold a full hash text is refused before any slicing.
  if (packet_bytes.size() < kHashEnd) return fail("Missing hash");
  const std::string_view text = packet_bytes.substr(kHashOffset, vsb3::kTypedTextSize);
  if (std::string fault = utf8_error(text); !fault.empty()) return fail(std::move(fault));
  auto decoded = vsb3::t_b64a_h3_decode(text);
  if (!decoded) return fail(decoded.error().to_string());
  return *decoded;
}

}  // namespace vusk::packet
