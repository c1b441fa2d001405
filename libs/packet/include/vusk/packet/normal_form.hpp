#pragma once
// The normal form of a packet, written in one place. Every writer of the
// normal form (the builders, the trailer conversions, the streaming trailer
// writer) goes through these functions, and the readers take the format's
// constants from here.
//
//   mark line    MARK ": " hash text LF       (55 bytes with a typed hash)
//   header line  name ": " value LF
//   length line  "Data-Length: " decimal LF
//   blank line   LF, then the data
//
//   Blob  mark line, length line, blank line, data
//   Plex  mark line, Group, App, Location, TAI, extra headers, then its Blob
//   Seal  mark line, Seal-By, Seal-Sig, then its Plex
//   Null  "MARK: 0.H3" LF, headers, length line, blank line, data
//
// Nothing here checks its input: the builders check what users give, the
// readers validate what arrives. The functions that take headers write
// them in the order given.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "vusk/common/bytes.hpp"
#include "vusk/packet/headers.hpp"
#include "vusk/packet/marks.hpp"
#include "vusk/vsb3/deferred_prefix_hasher.hpp"
#include "vusk/vsb3/b64a.hpp"
#include "vusk/vsb3/typed_text.hpp"

namespace vusk::packet {

// Where the hash text of a mark line begins: after the mark, ":" and a blank.
inline constexpr std::size_t kHashOffset = kMark.size() + 2;
// A mark line with a typed hash text, LF included.
inline constexpr std::size_t kMarkLineSize = kHashOffset + vsb3::kTypedTextSize + 1;
// The hash text of a Null's mark line.
inline constexpr std::string_view kNullHash = "0.H3";
// A Null's mark line, without its LF.
inline constexpr std::string_view kNullMarkLine = "\xF0\x9F\x96\xA7: 0.H3";
// What begins a Blob's mark line.
inline constexpr std::string_view kBlobMarkStart = "\xF0\x9F\x96\xA7: B.";

// The names of the fixed header lines, and the lines' beginnings.
inline constexpr std::string_view kGroupName = "Group";
inline constexpr std::string_view kAppName = "App";
inline constexpr std::string_view kLocationName = "Location";
inline constexpr std::string_view kTaiName = "TAI";
inline constexpr std::string_view kSealByName = "Seal-By";
inline constexpr std::string_view kSealSigName = "Seal-Sig";
inline constexpr std::string_view kLengthName = "Data-Length";
inline constexpr std::string_view kGroupPrefix = "Group: ";
inline constexpr std::string_view kAppPrefix = "App: ";
inline constexpr std::string_view kLocationPrefix = "Location: ";
inline constexpr std::string_view kTaiPrefix = "TAI: ";
inline constexpr std::string_view kSealByPrefix = "Seal-By: ";
inline constexpr std::string_view kSealSigPrefix = "Seal-Sig: ";
inline constexpr std::string_view kLengthPrefix = "Data-Length: ";
static_assert(kGroupPrefix.starts_with(kGroupName) && kAppPrefix.starts_with(kAppName) &&
              kLocationPrefix.starts_with(kLocationName) && kTaiPrefix.starts_with(kTaiName) &&
              kSealByPrefix.starts_with(kSealByName) && kSealSigPrefix.starts_with(kSealSigName) &&
              kLengthPrefix.starts_with(kLengthName));
// A signature's text: 64 bytes in b64a.
inline constexpr std::size_t kSignatureTextSize = vsb3::b64a_encoded_size(64);
// A Seal's lines before its Plex: mark line, Seal-By and Seal-Sig lines.
inline constexpr std::size_t kSealHeadSize = kMarkLineSize + kSealByPrefix.size() +
                                             vsb3::kTypedTextSize + 1 + kSealSigPrefix.size() +
                                             kSignatureTextSize + 1;

static_assert(kMarkLineSize == 55 && kSealHeadSize == 210);
static_assert(kNullMarkLine.substr(0, 4) == kMark && kBlobMarkStart.substr(0, 4) == kMark);

// A Plex's four fixed fields.
struct PlexFields {
  std::string_view group;
  std::string_view app;
  std::string_view location;
  std::string_view tai;
};

// MARK ": " hash LF.
void append_mark_line(std::string& out, std::string_view hash);
std::string mark_line(std::string_view hash);

// A mark line whose typed hash text is filled in later; returns where it
// begins in `out`.
std::size_t append_open_mark_line(std::string& out);
// Fills the hash text of the mark line at `at` with `type` and `digest`;
// returns the text.
std::string fill_mark_line(std::string& out, std::size_t at, char type, const Bytes32& digest);

// name ": " value LF.
void append_header_line(std::string& out, std::string_view name, std::string_view value);
constexpr std::size_t header_line_size(std::string_view name, std::string_view value) {
  return name.size() + 2 + value.size() + 1;
}

// The length line and the blank line: all that stands between a packet's
// other lines and its data.
void append_length_lines(std::string& out, std::uint64_t data_size);
std::string length_lines(std::uint64_t data_size);
std::size_t length_lines_size(std::uint64_t data_size);

// Group, App, Location and TAI lines.
void append_plex_field_lines(std::string& out, const PlexFields& fields);
// Those, then the extra headers.
void append_plex_lines(std::string& out, const PlexFields& fields,
                       std::span<const HeaderPair> extra);
std::size_t plex_lines_size(const PlexFields& fields, std::span<const HeaderPair> extra);

// Seal-By and Seal-Sig lines.
void append_seal_lines(std::string& out, std::string_view seal_by, std::string_view seal_sig);

// The digest of the Blob of `data`, and its hash text.
Bytes32 blob_digest(std::string_view data);
std::string blob_hash_text(std::string_view data);

// The whole Blob, Plex or Null, and their sizes.
std::size_t blob_size(std::uint64_t data_size);
std::size_t plex_size(const PlexFields& fields, std::span<const HeaderPair> extra,
                      std::uint64_t data_size);

struct PlexDigests {
  Bytes32 blob;
  Bytes32 plex;
};

// Appends a Blob; returns its digest. `data` is copied once and hashed
// from the copy.
Bytes32 append_blob(std::string& out, std::string_view data);
// Appends a Plex; returns its digest and that of its Blob.
PlexDigests append_plex(std::string& out, const PlexFields& fields,
                        std::span<const HeaderPair> extra, std::string_view data);

// Appends a Seal's head: an open mark line, then Seal-By and Seal-Sig
// lines; returns where it begins. The Plex follows it; then
// finish_outer_mark_line.
std::size_t append_seal_head(std::string& out, std::string_view seal_by,
                             std::string_view seal_sig);
// Appends a whole Seal around a Plex of `data`; returns its hash text. The
// data is copied once and each piece of the copy is fed to all three
// layers' hashers while it is in cache, instead of one pass per layer.
std::string append_seal(std::string& out, std::string_view seal_by, std::string_view seal_sig,
                        const PlexFields& fields, std::span<const HeaderPair> extra,
                        std::string_view data);

// The hashers of a Seal's three layers (the lines before the data, the
// data's length included, are their prefixes), fed the start of its data
// before the rest of the Seal was known.
struct SealDataHashers {
  vsb3::DeferredPrefixHasher blob;
  vsb3::DeferredPrefixHasher plex;
  vsb3::DeferredPrefixHasher seal;
};
// append_seal that goes on from `started` when its hashers were made for
// this Seal's prefix lengths and have all taken the same number of bytes,
// no more than `data` holds; the caller vouches that those bytes are the
// start of `data`. Otherwise (or when `started` is null) the data is
// hashed whole, as by append_seal.
std::string append_seal(std::string& out, std::string_view seal_by, std::string_view seal_sig,
                        const PlexFields& fields, std::span<const HeaderPair> extra,
                        std::string_view data, SealDataHashers* started);
// The lines of a Seal around `data` that stand before the data, every
// mark line filled (the data is hashed where it lies, not copied): the
// Seal is those lines followed by `data`. Returns its hash text.
std::string append_seal_before_data(std::string& out, std::string_view seal_by,
                                    std::string_view seal_sig, const PlexFields& fields,
                                    std::span<const HeaderPair> extra, std::string_view data);
// The size of what append_seal_before_data writes.
std::size_t seal_before_data_size(std::string_view seal_by, std::string_view seal_sig,
                                  const PlexFields& fields, std::span<const HeaderPair> extra,
                                  std::uint64_t data_size);
// Rewrites the Seal-By and Seal-Sig texts of the head at `at` (texts of
// the sizes the head was written with).
void set_seal_texts(std::string& out, std::size_t at, std::string_view seal_by,
                    std::string_view seal_sig);

// Hashes everything of `out` after the mark line at `at` and fills that
// mark line with the result; returns the hash text.
std::string finish_outer_mark_line(std::string& out, std::size_t at, char type);

// Appends a Null: its mark line, `headers`, the length lines and `data`.
void append_null(std::string& out, std::span<const HeaderPair> headers, std::string_view data);

}  // namespace vusk::packet
