#pragma once
// Reading packets that come from outside. Nothing becomes a Packet without
// passing the validator of its type. No input, however malformed, makes
// these allocate from a declared length, read outside the buffer or stop
// the program. Every refusal has the code ErrorCode::Invalid.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "vusk/common/result.hpp"
#include "vusk/packet/packet.hpp"

namespace vusk::packet {

// A buffer that must hold exactly one packet. The owning form takes the
// bytes only when they are accepted: on failure `bytes` is left as it was.
Result<Packet> read_packet(std::string&& bytes);
// The borrowing form: the Packet views `bytes`.
Result<Packet> read_packet_view(std::string_view bytes);

// The first packet of a buffer that may hold more, and the bytes after it.
struct StreamPacket {
  Packet packet;          // borrows the front of the buffer
  std::string_view rest;  // the rest of the buffer
};

// Cuts the first packet off `buffer` (which is not changed) by its last
// Data-Length line, then validates it. Failures before validation: "Stream
// does not start with Mark", "Missing \n\n separator" and "Previous line
// before \n\n is not Data-Length" (backslash and n written out), "Data-Length
// line not UTF-8", "Invalid Data-Length value", "Stream too short for
// declared data length".
Result<StreamPacket> take_packet_from_stream(std::string_view buffer);
// The same cut without the validation: the size of the first packet, or
// the failures before validation above. A reader that checks the packet
// later, elsewhere, gets the same verdict from take_packet_from_stream on
// exactly those bytes.
Result<std::size_t> frame_packet_from_stream(std::string_view buffer);

// The index of the first occurrence of `pattern` in `bytes`; nothing for an
// empty pattern, one longer than `bytes`, or no occurrence.
std::optional<std::size_t> find_subslice(std::string_view bytes, std::string_view pattern);

}  // namespace vusk::packet
