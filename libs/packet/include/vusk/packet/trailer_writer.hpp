#pragma once
// TrailerWriter: writes one Blob, Plex or Seal in the trailer form while its
// data arrives. The trailer form puts the data first and every hash after
// it ("SM" is the stream mark, U+22EF U+1F5A7):
//
//   SM: B                                  opening line (Blob)
//   SM: P //group/app/location/|/plex      opening line (Plex)
//   SM: S //group/app/location/|/seal/V.…  opening line (Seal)
//   <the data, escaped (trailer_escape.hpp)>
//   LF
//   SM: B.<hash>.H3                        blob closing line
//   Group: … App: … Location: … TAI: …     Plex and Seal
//   <extra headers, one line each>
//   SM: P.<hash>.H3                        plex closing line
//   Seal-By: V.…  Seal-Sig: …              Seal only
//   SM: S.<hash>.H3                        seal closing line
//
// Every hash equals the hash of the same packet in normal form.
//
// The writer streams: apart from at most seven held-back bytes (the start
// of a possible escape pattern) it keeps no data of its own. Each hash
// covers a prefix (the lines in front of the data in normal form) whose
// length is known once the data length is. When that is fixed in advance
// (fix_data_length, e.g. a regular file's size), the data is hashed as it
// arrives and nothing is kept. Otherwise the data goes into a DataSpool
// (data_spool.hpp) and is read back once at the end for all hashes: in
// memory by default, or in a temporary file for bounded memory.
//
// Calling order: construct; any number of write_data and write_header
// calls in any order; one finish or finish_packet. Everything write_data
// returned followed by the finishing call's bytes is the whole packet. A
// failed write_data or write_header accepts nothing. After a finishing call
// (even a failed one) every call fails with "Trailer writer already
// finished".

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vusk/common/result.hpp"
#include "vusk/packet/data_spool.hpp"
#include "vusk/packet/limits.hpp"
#include "vusk/packet/packet_framer.hpp"
#include "vusk/packet/packet_type.hpp"
#include "vusk/packet/trailer_escape.hpp"
#include "vusk/vsb3/deferred_prefix_hasher.hpp"
#include "vusk/vsb3/schnorr.hpp"

namespace vusk::packet {

// The default data limit of a writer: 32 MiB.
inline constexpr std::uint64_t kDefaultTrailerMaxSize = kMaxData;

// What finish_packet gives.
struct TrailerEnd {
  std::string bytes;  // the rest of the trailer form
  std::string hash;   // the outermost hash text (B., P. or S.)
  // The whole packet in normal form, when it was asked for.
  std::optional<std::string> normal_form;
};

class TrailerWriter final : public PacketFramer {
 public:
  // A Blob writer. `spool` keeps the data for the hashes; none means a
  // MemorySpool.
  static TrailerWriter blob_with_max_size(std::uint64_t max_size,
                                          std::unique_ptr<DataSpool> spool = nullptr);

  // A Plex writer. Checks the group, then the app (labels "Group" and
  // "App"), the location and the TAI text, and fails with the first
  // failure of those rules.
  static Result<TrailerWriter> plex_with_max_size(std::string_view group, std::string_view app,
                                                  std::string_view location, std::string_view tai,
                                                  std::uint64_t max_size,
                                                  std::unique_ptr<DataSpool> spool = nullptr);

  // A Seal writer. Checks the signing key text ("&." typed text of a valid
  // scalar; the typed-text failure, or "Invalid secret key"), then as
  // plex_with_max_size.
  static Result<TrailerWriter> seal_with_max_size(std::string_view signing_key,
                                                  std::string_view group, std::string_view app,
                                                  std::string_view location, std::string_view tai,
                                                  std::uint64_t max_size,
                                                  std::unique_ptr<DataSpool> spool = nullptr);

  // seal_with_max_size with the default limit and a memory spool.
  static Result<TrailerWriter> seal(std::string_view signing_key, std::string_view group,
                                    std::string_view app, std::string_view location,
                                    std::string_view tai);

  // The "V." text of the verification key of a signing key text.
  static Result<std::string> seal_vkey(std::string_view signing_key);

  TrailerWriter(TrailerWriter&&) = default;
  TrailerWriter& operator=(TrailerWriter&&) = default;
  ~TrailerWriter() override = default;

  PacketType type() const { return type_; }

  // Optional: the data length expected (e.g. an input file's size), given
  // before the first write_data; the spool sizes itself by it. Results
  // never depend on it, also when the data turns out longer or shorter.
  void announce_data_length(std::uint64_t length);

  // The data will be exactly `length` bytes: every hash is computed as the
  // data arrives and the spool is dropped (finish_packet(true) then fails).
  // Headers must all come before the first data. Fails, in this order, with
  // "Trailer writer already finished", "Data length must be fixed before
  // any data" (also when fixed before), "Data size exceeds {} byte limit".
  // Later, more data fails in write_data and less in finish with "Data
  // changed size while read: ...".
  Result<void> fix_data_length(std::uint64_t length);

  // Adds one extra header to a Plex or Seal; returns its line (name, ": ",
  // value, LF). Failures, in this order: "Blob packets do not support
  // custom headers", "Headers must come before data when the data length
  // is fixed", "Too many extra headers (max 512)", "Invalid header
  // name" (empty), "Reserved header name: {}", "Invalid header name" (a
  // blank, ":" or a control character), "Invalid header value" (empty or
  // ending in LF), "Header name not NFC: {}", "Header value not NFC: {}",
  // "Header value contains control character", "Header line too large (max
  // 1024 bytes)", "Headers must be sorted: '{}' must come after '{}'" (names
  // must not decrease bytewise; equal names keep their order).
  Result<std::string> write_header(std::string_view name, std::string_view value);

  // Takes a piece of data; returns the opening line (first call only) and
  // the escaped bytes that can be released now. Fails with "Data size
  // exceeds {} byte limit" (max_size) when the data would pass the limit,
  // "Data changed size while read: more than {} bytes" past a fixed
  // length, or with the spool's failure.
  Result<std::string> write_data(std::string_view data) override;
  // The same, appending the released bytes to `out` (left as it was on
  // failure).
  Result<void> write_data_to(std::string_view data, std::string& out);

  // Data bytes accepted so far.
  std::uint64_t data_len() const override { return data_len_; }

  // Ends the packet: the remaining trailer bytes, the outermost hash text
  // and, when `build_packet`, the whole packet in normal form (which then
  // lives in memory). Fails when signing fails or the spool cannot be read,
  // with "Data changed size while read: {} of {} bytes" short of a fixed
  // length, and with "The normal form needs the data spooled" for the
  // normal form of a fixed length.
  Result<TrailerEnd> finish_packet(bool build_packet);
  // finish_packet(false).
  Result<FrameEnd> finish() override;

  // Data bytes this writer holds itself (the held-back tail, at most 7);
  // the spool's bytes are not counted.
  std::size_t retained_bytes() const { return escaper_.held(); }

 private:
  struct Header {
    std::string name;
    std::string value;
  };

  TrailerWriter(PacketType type, std::uint64_t max_size, std::unique_ptr<DataSpool> spool);
  static Result<TrailerWriter> make_plex(PacketType type, std::string_view group,
                                         std::string_view app, std::string_view location,
                                         std::string_view tai, std::uint64_t max_size,
                                         std::unique_ptr<DataSpool> spool);

  // One hasher per layer, fed the data together.
  struct Hashers {
    vsb3::DeferredPrefixHasher blob;
    std::optional<vsb3::DeferredPrefixHasher> plex, seal;
    void update(std::string_view data);
  };

  void append_opening_line(std::string& out) const;
  std::string plex_header_lines() const;
  Hashers make_hashers(std::uint64_t data_length) const;

  PacketType type_;
  std::uint64_t max_size_;
  std::unique_ptr<DataSpool> spool_;  // none once the length is fixed
  std::optional<std::uint64_t> fixed_length_;
  std::optional<Hashers> hashers_;  // made with the first data of a fixed length
  std::uint64_t data_len_ = 0;
  StreamEscaper escaper_;
  bool started_ = false;
  bool finished_ = false;

  // Plex and Seal.
  std::string group_, app_, location_, tai_;
  std::vector<Header> headers_;
  // Seal.
  std::optional<vsb3::KeyPair> key_;
  std::string seal_by_;  // "V." text of the key
};

// The same as TrailerWriter::plex_with_max_size and seal_with_max_size.
Result<TrailerWriter> plex_trailer_writer_with_max_size(std::string_view group,
                                                        std::string_view app,
                                                        std::string_view location,
                                                        std::string_view tai,
                                                        std::uint64_t max_size,
                                                        std::unique_ptr<DataSpool> spool = nullptr);
Result<TrailerWriter> seal_trailer_writer_with_max_size(std::string_view signing_key,
                                                        std::string_view group,
                                                        std::string_view app,
                                                        std::string_view location,
                                                        std::string_view tai,
                                                        std::uint64_t max_size,
                                                        std::unique_ptr<DataSpool> spool = nullptr);

}  // namespace vusk::packet
