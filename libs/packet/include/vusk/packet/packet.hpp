#pragma once
// Packet: the bytes of exactly one complete packet in normal form.
//
//   Blob  🖧: B.<hash>.H3 / Data-Length: n / blank line / data
//   Plex  🖧: P.<hash>.H3 / Group / App / Location / TAI / extra headers /
//         the Blob's mark line and Data-Length line / blank line / data
//   Seal  🖧: S.<hash>.H3 / Seal-By / Seal-Sig / the whole Plex
//   Null  🖧: 0.H3 / headers / Data-Length / blank line / data
//
// Each hash is BLAKE3 over everything after its own mark line. A Packet
// either owns its bytes or borrows them from the caller (who keeps them
// alive and unchanged); both behave alike, and moving a Packet never
// invalidates what its accessors return for borrowed bytes. Views returned
// by an owning Packet live as long as that Packet and are invalidated by
// moving it.
//
// Packets come from read_packet (read.hpp), which validates them, or from
// from_trusted, for bytes this library built or the repository rebuilt from
// its own stored parts. The accessors rely on that and never re-check the
// format; given other bytes they give meaningless answers, but never read
// outside the bytes.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vusk/packet/headers.hpp"
#include "vusk/packet/packet_type.hpp"

namespace vusk::packet {

// A packet taken apart. Every text is a view into the packet's bytes.
struct Unpacked {
  std::string_view data;
  // After the lines taken below: a Null's headers and Data-Length; a Plex's
  // or Seal's extra headers, then the nested Blob's mark line (named "🖧")
  // and Data-Length; nothing for a Blob.
  Headers rest;
  std::optional<std::string_view> seal_by;   // Seal
  std::optional<std::string_view> seal_sig;  // Seal
  std::optional<std::string_view> group;     // Plex and Seal
  std::optional<std::string_view> app;       // Plex and Seal
  std::optional<std::string_view> location;  // Plex and Seal
  std::optional<std::string_view> tai;       // Plex and Seal

  // A Plex's or Seal's extra headers in packet order: the pairs of `rest`
  // before the first one named "🖧".
  std::vector<HeaderPair> custom_headers() const;
};

class Packet {
 public:
  // Bytes known to hold one valid packet (see above).
  static Packet from_trusted(std::string bytes);
  static Packet from_trusted_view(std::string_view bytes);

  PacketType packet_type() const { return type_; }
  bool is_owned() const { return owned_; }

  // All the packet's bytes.
  std::string_view bytes() const { return owned_ ? std::string_view(own_) : view_; }
  std::size_t size() const { return bytes().size(); }
  // The bytes as an owned string: moved out when owned, copied when borrowed.
  std::string into_bytes() &&;

  // The outermost hash text: "B.<b64a>.H3", "P..." or "S..."; "0.H3" for a Null.
  std::string_view pkt_hash() const;

  // Everything before the blank line, ending with the LF of the last header line.
  std::string_view header_bytes() const;

  // Everything after the blank line.
  std::string_view data() const;

  // The value of the first header line, counting from byte 0 and through
  // the nested layers, outermost first, whose name is exactly `name`. Mark
  // lines are named "🖧": on a Seal, header("🖧") is the Seal's own hash
  // text, "Group" the nested Plex's group and "Data-Length" the nested
  // Blob's length.
  std::optional<std::string_view> header(std::string_view name) const;

  // One line per mark line of the header part, the hash text and LF,
  // outermost first: three for a Seal (S, P, B), two for a Plex, one for a
  // Blob, "0.H3\n" for a Null.
  std::string hashes() const;

  // The packet taken apart by position (validation put the lines there).
  Unpacked unpack() const;

 private:
  Packet(std::string owned, std::string_view borrowed, bool is_owned);

  std::string own_;        // the bytes, when owned
  std::string_view view_;  // the bytes, when borrowed; never points into own_
  bool owned_;
  PacketType type_;
  std::size_t header_size_;  // header part, through the LF before the blank line
};

}  // namespace vusk::packet
