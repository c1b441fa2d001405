/*
 * Reads packets from bytes: each path checks the whole packet with the validator that its mark
 * line's type letter selects, and only then wraps the bytes as a packet. Stream reading first
 * frames a packet, using the length line just before the first blank line to find where the data
 * ends, then validates only those bytes and hands back the rest of the buffer. Every validation
 * failure carries ErrorCode::Invalid.
 */
#include "vusk/packet/read.hpp"

#include <utility>

#include "packet_log.hpp"
#include "vusk/common/decimal.hpp"
#include "vusk/common/fail.hpp"
#include "vusk/common/utf8.hpp"
#include "vusk/packet/marks.hpp"
#include "vusk/packet/normal_form.hpp"
#include "vusk/packet/unicode.hpp"
#include "vusk/packet/validate.hpp"

namespace vusk::packet {
namespace {

using detail::packet_log;

// Wide enough that a declared length which no buffer can hold still parses
// and is refused as too long rather than as malformed.
using WideLength = unsigned __int128;

// A trace record shows at most one mark line's worth of the packet's start.
constexpr std::size_t kShownBytes = kMarkLineSize;

void log_reading(std::string_view bytes) {
  vusk::log::debug(packet_log(), "Reading and validating packet of {} bytes", bytes.size());
  // Returning early keeps the UTF-8 check off the path when trace records are off.
  if (!vusk::log::enabled(packet_log(), vusk::log::Level::Trace)) return;
  const std::string_view first = bytes.substr(0, kShownBytes);
  // A prefix cut through a multi-byte character is not valid UTF-8, so the error description is
  // logged instead of the raw bytes.
  if (is_valid_utf8(first)) {
    vusk::log::trace(packet_log(), "Packet first bytes: {}", first);
  } else {
    vusk::log::trace(packet_log(), "Packet first bytes: {}", utf8_error(first));
  }
}

// The validator of the type that the mark line names.
Result<void> validate_by_type(std::string_view bytes) {
  log_reading(bytes);
  VUSK_ASSIGN_OR_RETURN(const PacketType type, markline_packet_type(bytes));
  switch (type) {
    case PacketType::Blob:
      return validate_blob(bytes);
    case PacketType::Plex:
      return validate_plex(bytes);
    case PacketType::Seal:
      return validate_seal(bytes);
    case PacketType::Null:
      return validate_null(bytes);
  }
  // Reached only for a type value outside the enumerators.
  return fail("Not a markline");
}

// Whatever a validator refuses is invalid input.
Result<void> validate(std::string_view bytes) {
  return validate_by_type(bytes).with_code(ErrorCode::Invalid);
}

}  // namespace

Result<Packet> read_packet(std::string&& bytes) {
  VUSK_TRY(validate(bytes));
  return Packet::from_trusted(std::move(bytes));
}

Result<Packet> read_packet_view(std::string_view bytes) {
  VUSK_TRY(validate(bytes));
  return Packet::from_trusted_view(bytes);
}

Result<StreamPacket> take_packet_from_stream(std::string_view buffer) {
  // Validation runs only on the framed bytes, so what follows in the buffer is neither read nor
  // required to be a packet.
  VUSK_ASSIGN_OR_RETURN(const std::size_t end, frame_packet_from_stream(buffer));
  const std::string_view bytes = buffer.substr(0, end);
  VUSK_TRY(validate(bytes));
  return StreamPacket{Packet::from_trusted_view(bytes), buffer.substr(end)};
}

Result<std::size_t> frame_packet_from_stream(std::string_view buffer) {
  if (buffer.size() < kMark.size() || buffer.substr(0, kMark.size()) != kMark) {
    return fail(ErrorCode::Invalid, "Stream does not start with Mark");
  }
  // The first blank line ends the header section; the data, which may hold any bytes, only begins
  // after it.
  const auto pair = find_subslice(buffer, "\n\n");
  if (!pair) return fail(ErrorCode::Invalid, "Missing \\n\\n separator");
  const std::string_view before = buffer.substr(0, *pair);
  // With no LF before the pair the whole prefix is one line, which then fails the prefix test.
  const std::size_t line_start = before.rfind('\n');
  const std::string_view line =
      line_start == std::string_view::npos ? before : before.substr(line_start + 1);
  if (!is_valid_utf8(line)) return fail(ErrorCode::Invalid, "Data-Length line not UTF-8");
  if (line.substr(0, kLengthPrefix.size()) != kLengthPrefix) {
    return fail(ErrorCode::Invalid, "Previous line before \\n\\n is not Data-Length");
  }
  const auto length = parse_decimal<WideLength>(line.substr(kLengthPrefix.size()));
  if (!length) return fail(ErrorCode::Invalid, "Invalid Data-Length value");
  // The declared length is only compared with what is there, never used to
  // size anything.
  const std::size_t data_start = *pair + 2;
  // Compared with the bytes after the separator; e.g. with the pair at 40 the data starts at 42,
  // so a declared 5 in a 45-byte buffer fails because 5 > 3, while in a 47-byte buffer the packet
  // ends at 47.
  if (*length > WideLength{buffer.size() - data_start}) {
    return fail(ErrorCode::Invalid, "Stream too short for declared data length");
  }
  return data_start + static_cast<std::size_t>(*length);
}

std::optional<std::size_t> find_subslice(std::string_view bytes, std::string_view pattern) {
  // An empty pattern gives no match here, where std::string_view::find would report 0.
  if (pattern.empty() || pattern.size() > bytes.size()) return std::nullopt;
  const std::size_t at = bytes.find(pattern);
  if (at == std::string_view::npos) return std::nullopt;
  return at;
}

}  // namespace vusk::packet
