/*
 * Cuts packets to their thin form and works with their hashes and index paths. A Blob or Null is
 * its own thin form; a Plex or Seal keeps only its bytes up to the end of its first nested mark
 * line, so a Plex drops the length lines and data and a Seal drops everything after its Plex mark
 * line.
 */
#include "vusk/common/fail.hpp"
#include "vusk/packet/thin.hpp"

#include <fmt/format.h>

#include "vusk/packet/marks.hpp"
#include "vusk/packet/name_rules.hpp"

namespace vusk::packet {

Result<std::string_view> as_thin(std::string_view bytes) {
  const std::string_view head = bytes.substr(0, 8);
  if (head.size() == 8 && head.substr(0, 4) == kMark &&
      (head.substr(4) == ": B." || head.substr(4) == ": 0.")) {
    return bytes;
  }
  // The nested mark line is the first line after the packet's own that
  // starts with the mark, ":" and a blank; a header line cannot start so.
  const std::string marker = std::string("\n").append(kMark).append(": ");
  const std::size_t own_end = bytes.find('\n');
  if (own_end == std::string_view::npos) return fail("Packet missing embedded hash line");
  // The search starts at the LF ending the packet's own line, which the marker's leading LF
  // matches, so the very next line can be found.
  const std::size_t at = bytes.find(marker, own_end);
  if (at == std::string_view::npos) return fail("Packet missing embedded hash line");
  const std::size_t end = bytes.find('\n', at + 1);
  if (end == std::string_view::npos) return fail("Packet missing embedded hash line");
  return bytes.substr(0, end + 1);
}

std::optional<std::string> fs_full_index_path(const Packet& packet) {
  const Unpacked u = packet.unpack();
  // Any missing fixed field gives no path.
  if (!u.group || !u.app || !u.location || !u.tai) return std::nullopt;
  switch (packet.packet_type()) {
    case PacketType::Plex:
      return fmt::format("{}/{}/{}/|/plex/{}/{}", *u.group, *u.app, *u.location, *u.tai,
                         packet.pkt_hash());
    case PacketType::Seal:
      if (!u.seal_by) return std::nullopt;
      return fmt::format("{}/{}/{}/|/seal/{}/{}/{}", *u.group, *u.app, *u.location, *u.seal_by,
                         *u.tai, packet.pkt_hash());
    default:
      return std::nullopt;
  }
}

// Only the first letter is read; the rest of the hash is not checked here.
Result<PacketType> try_hash_packet_type(std::string_view hash) {
  if (hash.empty()) return fail("Empty hash");
  auto type = packet_type_from_letter(hash[0]);
  if (!type) return fail("Expected a packet hash with type B,P,S,0 - got {}", hash[0]);
  return *type;
}

Result<void> validate_packet_hash(std::string_view text) {
  VUSK_TRY(validate_t_b64a_h3_("BPS", text));
  return {};
}

Result<void> validate_verifying_key(std::string_view text) {
  VUSK_TRY(validate_t_b64a_h3_("V", text));
  return {};
}

}  // namespace vusk::packet
