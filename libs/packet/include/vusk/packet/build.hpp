#pragma once
// The packet builders. Each checks all of its input, in a fixed order,
// and returns either the whole packet in normal form or the first failure.
// The data is copied once, straight into the packet.
//
// Limits (limits.hpp): Blob, Plex and Seal data up to 32 MiB, Null data up
// to 34 MiB; up to 512 extra headers on a Plex or Seal, each line (name,
// ": ", value) up to 1024 bytes.

#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "vusk/common/result.hpp"
#include "vusk/packet/headers.hpp"
#include "vusk/vsb3/schnorr.hpp"

namespace vusk::packet {

// Fails with "Data size exceeds 32 MiB limit".
Result<std::string> create_blob(std::string_view data);

// A Plex placing the Blob of `data` at //group/app/location at `tai`.
// Checks, in order: group, app, location, TAI text, data size; then "Too
// many extra headers"; then each extra header in the order given: "Invalid
// header name" (empty), "Reserved header name", "Invalid header name" (a
// blank, ":" or control character in the name), "Header name not NFC",
// "Invalid header value" (empty, or ending in LF), "Header value not NFC",
// "Header value contains control character", "Header too large". The extra
// headers are written sorted by name (bytewise, stable for equal names).
Result<std::string> create_plex(std::string_view group, std::string_view app,
                                std::string_view location, std::string_view tai,
                                std::span<const HeaderPair> extra_headers, std::string_view data);

// The same Plex, signed with `signing_key` ("&." text) and wrapped in a
// Seal. Every Plex check comes first; then "B64A decode error: {}",
// "Expected signing key to start with '&.'" and "sign error: {}".
Result<std::string> create_seal(std::string_view signing_key, std::string_view group,
                                std::string_view app, std::string_view location,
                                std::string_view tai, std::span<const HeaderPair> extra_headers,
                                std::string_view data);

// A "&." signing key text made ready for signing many Seals (the same
// failures as create_seal gives for the key, and "sign error: {}" for a key
// that is no valid scalar).
Result<vsb3::KeyPair> prepare_signing_key(std::string_view signing_key);

// create_seal with a key made ready once: each Seal then costs one point
// multiplication, not two.
Result<std::string> create_seal(const vsb3::KeyPair& key, std::string_view group,
                                std::string_view app, std::string_view location,
                                std::string_view tai, std::span<const HeaderPair> extra_headers,
                                std::string_view data);

// The Seal of a STORE request, whose data is a whole packet: as
// create_seal, but the data may reach 34 MiB ("Data size exceeds 34 MiB
// limit"), as the repository accepts for STORE, so that a packet carrying
// a full 32 MiB Blob can be stored.
Result<std::string> create_store_request_seal(std::string_view signing_key, std::string_view group,
                                              std::string_view app, std::string_view location,
                                              std::string_view tai,
                                              std::span<const HeaderPair> extra_headers,
                                              std::string_view data);

// A Seal around `plex_bytes` (a whole Plex in normal form, taken as it
// is), signed with `signing_key` ("&." text); the Plex's own mark line
// gives the hash that is signed. Fails, in order, with "B64A decode error:
// {}", "Expected signing key to start with '&.'", the mark line's decoding
// failure (hash.hpp extract_hash_value), "sign error: {}".
Result<std::string> wrap_plex_in_seal(std::string_view plex_bytes, std::string_view signing_key);

// The same three builders writing into `out`, whose bytes they replace and
// whose memory they reuse: a caller that builds packet after packet in one
// buffer touches fresh pages only when a packet outgrows it. Same checks
// and failures; on failure `out` is empty (its capacity kept). `data` must
// not lie in `out`.
Result<void> create_blob_into(std::string& out, std::string_view data);
Result<void> create_plex_into(std::string& out, std::string_view group, std::string_view app,
                              std::string_view location, std::string_view tai,
                              std::span<const HeaderPair> extra_headers, std::string_view data);
Result<void> create_seal_into(std::string& out, std::string_view signing_key,
                              std::string_view group, std::string_view app,
                              std::string_view location, std::string_view tai,
                              std::span<const HeaderPair> extra_headers, std::string_view data);

// A Null with the headers in the order given, then Data-Length (added
// here). Fails with "Data size exceeds 34 MiB limit", then for each header:
// "Header name cannot be empty", "Header value cannot be empty", "Header
// name cannot contain ':'", "Header name cannot contain newline", "Header
// value cannot contain newline", "Header name not NFC", "Header value not
// NFC", "Control character in header", "Data-Length header is added
// automatically".
Result<std::string> create_null_with_headers(std::span<const HeaderPair> headers,
                                             std::string_view data);

// The same builders with the headers written in place: {{"Name", "value"}, ...}.
inline Result<std::string> create_plex(std::string_view group, std::string_view app,
                                       std::string_view location, std::string_view tai,
                                       std::initializer_list<HeaderPair> extra_headers,
                                       std::string_view data) {
  return create_plex(group, app, location, tai,
                     std::span(extra_headers.begin(), extra_headers.size()), data);
}
inline Result<std::string> create_seal(std::string_view signing_key, std::string_view group,
                                       std::string_view app, std::string_view location,
                                       std::string_view tai,
                                       std::initializer_list<HeaderPair> extra_headers,
                                       std::string_view data) {
  return create_seal(signing_key, group, app, location, tai,
                     std::span(extra_headers.begin(), extra_headers.size()), data);
}
inline Result<std::string> create_null_with_headers(std::initializer_list<HeaderPair> headers,
                                                    std::string_view data) {
  return create_null_with_headers(std::span(headers.begin(), headers.size()), data);
}

}  // namespace vusk::packet
