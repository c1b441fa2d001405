/*
 * Checks the thin form of a Plex or Seal, in which the packet ends with a nested mark line naming
 * its inner layer's hash, and returns the type with that inner hash. A Plex has its header lines
 * between its own mark line and the nested one checked; a Seal must have exactly three lines
 * before it.
 */
#include "vusk/common/fail.hpp"
#include "vusk/packet/read_thin.hpp"

#include "vusk/common/utf8.hpp"
#include "vusk/packet/marks.hpp"
#include "vusk/packet/name_rules.hpp"
#include "vusk/packet/validate.hpp"

namespace vusk::packet {

Result<ThinPacketInfo> read_thin_packet(std::string_view bytes) {
  if (bytes.size() < 4 || bytes.substr(0, 4) != kMark) return fail("Missing mark line");
  if (bytes.size() < 7) return fail("Packet too short");
  PacketType type;
  // Index 6 is the first hash letter, after a four-byte mark, the colon and the blank.
  switch (bytes[6]) {
    case '0':
      return fail("Null packets cannot appear in thin format");
    case 'B':
      return fail("Blob packets have no thin format (thin == full)");
    case 'P':
      type = PacketType::Plex;
      break;
    case 'S':
      type = PacketType::Seal;
      break;
    default:
      return fail("Unknown packet type");
  }
  const std::size_t n = bytes.size();
  if (n <= 56) return fail("Packet too short for thin format");
  if (bytes.back() != '\n') return fail("Thin packet must end with LF");
  // The last 56 bytes are an LF and the nested mark line: the mark at n-55, the colon at n-51, a
  // 48-byte hash from n-49 and the final LF.
  if (bytes[n - 56] != '\n' || bytes.substr(n - 55, 4) != kMark || bytes[n - 51] != ':') {
    return fail("Missing embedded markline at end");
  }
  const std::string_view inner = bytes.substr(n - 49, 48);
  if (!is_valid_utf8(inner)) return fail("Invalid UTF-8 in inner hash");
  if (type == PacketType::Plex) {
    if (inner.substr(0, 2) != "B.") return fail("Thin Plex must reference Blob");
    VUSK_TRY(validate_t_b64a_h3_("BPS", inner));
    if (n < 111) return fail("Packet too short for thin format");
    // The first 55 bytes are the packet's own mark line and the headers lie between it and the
    // last 56 bytes, so 111 is the least size, which leaves the headers empty.
    VUSK_TRY(validate_plex_headers(bytes.substr(55, n - 56 - 55)));
    return ThinPacketInfo{type, inner};
  }
  if (inner.substr(0, 2) != "P.") return fail("Thin Seal must reference Plex");
  VUSK_TRY(validate_t_b64a_h3_("BPS", inner));
  const std::string_view head = bytes.substr(0, n - 56);
  if (!is_valid_utf8(head)) return fail("Invalid UTF-8 in seal headers");
  std::string_view lines[3];
  std::size_t count = 0, start = 0;
  while (true) {
    const std::size_t lf = head.find('\n', start);
    // Checked before storing, so a fourth line fails instead of overrunning the array; the last
    // line has no LF because head stops before the nested line's LF.
    if (count == 3) return fail("Thin Seal must have exactly 3 header lines");
    lines[count++] = head.substr(start, lf == std::string_view::npos ? lf : lf - start);
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
  if (count != 3) return fail("Thin Seal must have exactly 3 header lines");
  if (lines[0].substr(0, 8) != std::string(kMark) + ": S.") return fail("Invalid Seal markline");
  if (lines[1].size() < 11 || lines[1].substr(0, 11) != "Seal-By: V.") {
    return fail("Missing or invalid Seal-By header");
  }
  if (lines[2].size() < 10 || lines[2].substr(0, 10) != "Seal-Sig: ") {
    return fail("Missing or invalid Seal-Sig header");
  }
  return ThinPacketInfo{type, inner};
}

}  // namespace vusk::packet
