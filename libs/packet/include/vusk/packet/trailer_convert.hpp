#pragma once
// Conversion between the normal form and the trailer form
// (trailer_writer.hpp) of a Blob, Plex or Seal, and the parsers of the
// parts of a trailer-form packet. Both directions recompute every hash.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vusk/common/result.hpp"
#include "vusk/packet/headers.hpp"
#include "vusk/packet/packet.hpp"

namespace vusk::packet {

class TrailerHashAhead;

// A byte output: takes the next bytes, or fails (the failure ends the
// conversion that writes to it).
using ByteOutput = std::function<Result<void>(std::string_view)>;

// Writes the trailer form of a packet that passed reading (read.hpp) to
// `out`, piece by piece, and returns the packet's own hash text. Fails with
// "Null packets cannot be converted to trailer format" before writing
// anything, or with the output's failure (what was written stays written).
Result<std::string> packet_to_trailer(const Packet& packet, const ByteOutput& out);

// Writes a Plex's or Seal's plex header lines: Group, App, Location, TAI,
// then its extra headers in packet order.
Result<void> write_plex_headers(const ByteOutput& out, const Unpacked& unpacked);

// The "B." hash text of the Blob holding `data`.
std::string compute_blob_hash(std::string_view data);

// The bytes of exactly one trailer-form packet (find_segment_end gives the
// length) in normal form. Every hash is recomputed and the outermost one
// must equal what the trailer declares ("Hash mismatch: computed {} but
// trailer declared {}"). A Blob is built by the packet builder. A Plex
// keeps its extra headers as they are (stably ordered by the name before
// its first ":"), is refused with the reader's own failures unless
// read_packet would accept it, and with "Data size exceeds 32 MiB limit"
// beyond that; so every format rule holds for it. A Seal is only checked
// for its hashes: neither its signature nor the header rules, and the key
// of its opening line is not compared with Seal-By. Read a Seal with
// read_packet before trusting it (TrailerReader does).
Result<Packet> trailer_to_packet(std::string_view bytes);
// The same, building the packet in `buffer`'s storage (its bytes dropped):
// a caller that converts one segment after another hands back the last
// packet's bytes (Packet::into_bytes) so each segment refills memory already
// in place. `bytes` must not lie in `buffer`.
Result<Packet> trailer_to_packet(std::string_view bytes, std::string buffer);
// The same, going on from the hashing `ahead` did while the Seal arrived
// (trailer_hash_ahead.hpp); `bytes` must begin with the bytes it was given.
// The packet and every failure are the same as without it.
Result<Packet> trailer_to_packet(std::string_view bytes, std::string buffer,
                                 TrailerHashAhead& ahead);

// trailer_to_packet of the Seal at [at, at + size) of `storage`, built in
// `storage` itself: its data moves to the front behind the lines of the
// normal form, so a segment of tens of MiB needs no second buffer. Only a
// Seal whose data holds nothing escaped and whose normal-form lines fit in
// the bytes before its data (`at` bytes of room plus its opening line) is
// built so; then `storage` is left empty. Anything else, a failure
// included, gives nothing and leaves `storage` as it was, for
// trailer_to_packet to convert (or refuse) by copying.
std::optional<Packet> seal_trailer_in_place(std::string& storage, std::size_t at,
                                            std::size_t size);

// The coordinate an opening line may carry after its type letter.
struct OpeningCoordinate {
  std::string_view group;
  std::string_view app;
  std::string_view location;
};

// Reads the opening line (through its LF) of type `type`. Nothing when the
// line carries no coordinate. Fails with "Invalid opening line", "Opening
// coordinate must start with //", "Opening coordinate missing /|/",
// "Opening coordinate missing app segment" or "Opening coordinate missing
// location segment".
Result<std::optional<OpeningCoordinate>> parse_opening_coordinate(std::string_view line,
                                                                  char type);

// Passes when there is no opening coordinate or it names exactly this
// group, app and location; else "Opening coordinate {group,app,location}
// '{}' does not match header '{}'".
Result<void> validate_opening_coordinate(const std::optional<OpeningCoordinate>& opening,
                                         std::string_view group, std::string_view app,
                                         std::string_view location);

// The hash text of a closing line (from the stream mark to the end of
// `bytes`, LF bytes at the end dropped). Fails with the UTF-8 fault under
// "Invalid UTF-8 in hash line", or "Invalid closing mark format".
Result<std::string_view> extract_hash_from_closing(std::string_view bytes);

// The plex header lines of a trailer. Values are views into the bytes.
struct PlexHeaders {
  std::string_view group;
  std::string_view app;
  std::string_view location;
  std::string_view tai;
  std::vector<HeaderPair> extra;  // in the order found
};

// Fails with the UTF-8 fault under "Invalid UTF-8 in headers", "Invalid
// header format" (a line without ": "), or "Missing {Group,App,Location,TAI}
// header". A repeated Group, App, Location or TAI line counts with its last
// value.
Result<PlexHeaders> parse_plex_headers(std::string_view bytes);

struct SealHeaders {
  std::string_view seal_by;
  std::string_view seal_sig;
};

// Fails with the UTF-8 fault under "Invalid UTF-8 in seal headers",
// "Invalid header format", "Unexpected header in seal section: {}",
// "Missing Seal-By header" or "Missing Seal-Sig header".
Result<SealHeaders> parse_seal_headers(std::string_view bytes);

}  // namespace vusk::packet
