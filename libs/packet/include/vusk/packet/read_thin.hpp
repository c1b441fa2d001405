#pragma once
// Reading a packet sent in thin form (a Plex or Seal cut after its nested
// mark line). Only the form is checked: no hash, no signature; the sender
// completes it with the full nested packet, which is validated then.

#include <string_view>
#include <utility>

#include "vusk/common/result.hpp"
#include "vusk/packet/packet_type.hpp"

namespace vusk::packet {

struct ThinPacketInfo {
  PacketType type;              // Plex or Seal
  std::string_view inner_hash;  // the nested packet's hash text, within the input
};

// Checks in order: "Missing mark line", "Packet too short", the type ("Null
// packets cannot appear in thin format", "Blob packets have no thin format
// (thin == full)", "Unknown packet type"), "Packet too short for thin
// format", "Thin packet must end with LF", "Missing embedded markline at
// end", "Invalid UTF-8 in inner hash"; then for a Plex "Thin Plex must
// reference Blob", the hash check, "Packet too short for thin format" below
// 111 bytes and the header check; for a Seal "Thin Seal must reference
// Plex", the hash check, "Invalid UTF-8 in seal headers", "Thin Seal must
// have exactly 3 header lines", "Invalid Seal markline", "Missing or invalid
// Seal-By header", "Missing or invalid Seal-Sig header".
Result<ThinPacketInfo> read_thin_packet(std::string_view bytes);

}  // namespace vusk::packet
