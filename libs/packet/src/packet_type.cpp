/*
 * Names each packet type and reads the type from the first hash letter of a mark line, which must
 * begin with the mark, a colon and a blank.
 */
#include "vusk/packet/packet_type.hpp"

#include "vusk/common/decimal.hpp"
#include "vusk/common/fail.hpp"
#include "vusk/common/utf8.hpp"
#include "vusk/packet/marks.hpp"

namespace vusk::packet {

std::string_view packet_type_name(PacketType type) {
  switch (type) {
    case PacketType::Blob:
      return "Blob";
    case PacketType::Plex:
      return "Plex";
    case PacketType::Seal:
      return "Seal";
    case PacketType::Null:
      return "Null";
  }
  // Reached only for a value outside the four enumerators.
  return "Null";
}

Result<PacketType> markline_packet_type(std::string_view bytes) {
  constexpr std::size_t kPrefix = kMark.size() + 2;  // the mark, ":" and a blank
  if (bytes.size() < kPrefix || bytes.substr(0, kMark.size()) != kMark ||
      bytes.substr(kMark.size(), 2) != ": ") {
    return fail("Not a markline");
  }
  if (bytes.size() == kPrefix) return fail("Empty hash");
  if (auto type = packet_type_from_letter(bytes[kPrefix])) return *type;
  // The byte is shown as one character so that even a non-UTF-8 byte gives a printable message.
  return fail("Expected a packet hash with type B,P,S,0 - got {}", byte_as_char(bytes[kPrefix]));
}

}  // namespace vusk::packet
