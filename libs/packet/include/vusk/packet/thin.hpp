#pragma once
// The thin form: what a repository stores under a packet's hash. A Seal
// holds its whole Plex and a Plex its whole Blob, so each layer is stored
// once, cut after the mark line of the packet nested in it:
//
//   Blob, Null  the whole packet
//   Plex        its mark line, Group, App, Location, TAI, extra headers and
//               the nested Blob's mark line
//   Seal        its mark line, Seal-By, Seal-Sig and the nested Plex's mark
//               line: always kThinSealSize bytes
//
// The full packet is the thin form followed by the nested packet without
// its first line. Also here: the index path under which a repository files
// a Plex or Seal version, and the packet type named by a hash text.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "vusk/common/result.hpp"
#include "vusk/packet/normal_form.hpp"
#include "vusk/packet/packet.hpp"
#include "vusk/packet/packet_type.hpp"

namespace vusk::packet {

// The hash text of the Blob with no data.
inline constexpr std::string_view kEmptyBlobHash = "B.svyLzSM7ffc91i~XDbkMnuOsdjsw_6GrXpTSckqHlpO.H3";
// kMarkLineSize (normal_form.hpp): a mark line naming a Blob, Plex or Seal.
inline constexpr std::size_t kThinSealSize = 265;

// The leading bytes of a validated or system-built packet that form its
// thin form; a view, nothing copied. A Plex or Seal without a nested mark
// line fails with "Packet missing embedded hash line".
Result<std::string_view> as_thin(std::string_view packet_bytes);

// "<group>/<app>/<location>/|/plex/<TAI>/<hash>" for a Plex,
// "<group>/<app>/<location>/|/seal/<Seal-By>/<TAI>/<hash>" for a Seal (the
// nested Plex's coordinate and TAI, the Seal's own hash); header values as
// they stand. Nothing for a Blob, a Null or a packet lacking a line.
std::optional<std::string> fs_full_index_path(const Packet& packet);

// The type named by a hash text's first character: "Empty hash", or
// "Expected a packet hash with type B,P,S,0 - got <c>".
Result<PacketType> try_hash_packet_type(std::string_view hash);

// A typed hash text of type B, P or S; the typed-text check's error otherwise.
Result<void> validate_packet_hash(std::string_view text);
// A typed text of type V (a verification key); the check's error otherwise.
Result<void> validate_verifying_key(std::string_view text);

}  // namespace vusk::packet
