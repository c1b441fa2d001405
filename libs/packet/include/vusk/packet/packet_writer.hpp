#pragma once
// PacketWriter: one whole packet in normal form, built in memory in a fixed
// calling order by a caller that has all of its content at hand:
//
//   auto writer = PacketWriter::seal(key, group, app, location, tai);
//   writer->add_header(name, value);     // any number, sorted by name
//   writer->write_data(piece);           // any number of pieces
//   auto [bytes, hash] = writer->finish().value();
//
// Limits: at most 512 custom headers, each line (name ": " value) at most
// 1024 bytes; data up to the writer's limit (32 MiB by default). The data is
// held once in the writer and once more in the output of finish.
// A failing call leaves the writer as it was. Nothing is printed or logged.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vusk/common/result.hpp"
#include "vusk/packet/headers.hpp"
#include "vusk/packet/limits.hpp"

namespace vusk::packet {

// A custom header held by the writer.
struct OwnedHeader {
  std::string name;
  std::string value;
  bool operator==(const OwnedHeader&) const = default;
};

// What the writer builds: a Blob (no fields), a Plex (coordinate, TAI text,
// custom headers) or a Seal (those and the signing key text).
struct PacketKind {
  enum class Type { Blob, Plex, Seal };
  Type type = Type::Blob;
  std::string signing_key;  // Seal only: "&." text
  std::string group;
  std::string app;
  std::string location;
  std::string tai;
  std::vector<OwnedHeader> headers;  // in the order added
};

// Tests one more custom header against those already held, in this order:
//   "Too many extra headers (max 512)"             (512 already held)
//   "Reserved header name: {name}"
//   "Invalid header name"      (empty; a blank, ":" or control character)
//   "Invalid header value"     (empty, or its last byte is LF)
//   "Header name not NFC: {name}", "Header value not NFC: {value}"
//                              (NFC quick check; "maybe" counts as no)
//   "Header value contains control character"      (below U+0020, or U+007F)
//   "Header line too large (max 1024 bytes)"
//   "Headers must be sorted: '{name}' must come after '{last held name}'"
// An equal name after the last one is accepted.
Result<void> validate_header(std::string_view name, std::string_view value,
                             std::span<const OwnedHeader> held);

struct WrittenPacket {
  std::string bytes;  // the whole packet in normal form
  std::string hash;   // the hash text of its outermost layer
};

class PacketWriter {
 public:
  static constexpr std::uint64_t kDefaultDataLimit = kMaxData;

  // A Seal writer with the default data limit.
  static Result<PacketWriter> seal(std::string_view signing_key, std::string_view group,
                                   std::string_view app, std::string_view location,
                                   std::string_view tai);
  // Tests, in order: the signing key ("&." typed text), the group, the app,
  // the location, the TAI text; the first failure is returned unchanged.
  // The TAI text is kept as given.
  static Result<PacketWriter> seal_with_max_size(std::string_view signing_key,
                                                 std::string_view group, std::string_view app,
                                                 std::string_view location, std::string_view tai,
                                                 std::uint64_t max_data_size);
  // The same tests without the key.
  static Result<PacketWriter> plex(std::string_view group, std::string_view app,
                                   std::string_view location, std::string_view tai,
                                   std::uint64_t max_data_size = kDefaultDataLimit);
  static PacketWriter blob(std::uint64_t max_data_size = kDefaultDataLimit);

  // A Blob writer refuses every header ("Blob packets do not support custom
  // headers"); otherwise validate_header against the headers held.
  Result<void> add_header(std::string_view name, std::string_view value);
  // Fails with "Data size exceeds {limit} byte limit" when the data would
  // grow past the limit; the limit itself is accepted.
  Result<void> write_data(std::string_view piece);
  // The packet and its outermost hash; a Seal may fail to sign. Afterwards
  // the writer holds no data and no custom headers.
  Result<WrittenPacket> finish();

  const PacketKind& kind() const { return kind_; }
  std::uint64_t data_limit() const { return limit_; }
  std::uint64_t data_size() const { return data_.size(); }

 private:
  PacketWriter(PacketKind kind, std::uint64_t limit) : kind_(std::move(kind)), limit_(limit) {}

  PacketKind kind_;
  std::string data_;
  std::uint64_t limit_;
};

}  // namespace vusk::packet
