#pragma once
// The four packet types and how a packet's first line names its type.

#include <optional>
#include <string_view>

#include <fmt/core.h>

#include "vusk/common/result.hpp"
#include "vusk/common/text_formatter.hpp"

namespace vusk::packet {

// The value of each type is the letter its hash text begins with.
enum class PacketType : char {
  Blob = 'B',  // bytes
  Plex = 'P',  // a Blob placed at a coordinate and a time
  Seal = 'S',  // a signed Plex
  Null = '0',  // requests, replies and control messages; never stored
};

// "Blob", "Plex", "Seal" or "Null".
std::string_view packet_type_name(PacketType type);

// 'B', 'P', 'S' or '0'.
constexpr char packet_type_letter(PacketType type) { return static_cast<char>(type); }

// The type whose letter is `letter` ('B', 'P', 'S' or '0'), if any.
constexpr std::optional<PacketType> packet_type_from_letter(char letter) {
  switch (letter) {
    case 'B':
      return PacketType::Blob;
    case 'P':
      return PacketType::Plex;
    case 'S':
      return PacketType::Seal;
    case '0':
      return PacketType::Null;
    default:
      return std::nullopt;
  }
}

// The type named by the mark line at the start of `bytes`. Fails with
// "Not a markline" (fewer than 6 bytes, or not the mark, ":" and a blank),
// "Empty hash" (those 6 bytes alone) or "Expected a packet hash with type
// B,P,S,0 - got {}" (byte 6, shown as a character). Nothing after byte 6
// is looked at.
Result<PacketType> markline_packet_type(std::string_view bytes);

}  // namespace vusk::packet

// A PacketType is displayed as its name.
template <>
struct fmt::formatter<vusk::packet::PacketType> : vusk::TextFormatter {
  auto format(vusk::packet::PacketType type, fmt::format_context& ctx) const {
    return write(vusk::packet::packet_type_name(type), ctx);
  }
};
