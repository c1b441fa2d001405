/*
 * Builds Blob, Plex, Seal and Null packets in normal form from data held in memory. Plex and Seal
 * inputs first go through plan_plex, which runs every check and sorts the extra headers into a
 * PlexPlan that also carries the exact packet size. The output can then be reserved once, and
 * write_plex only writes. A Seal keeps fixed-size places for its Seal-By and Seal-Sig texts,
 * writes the Plex, signs the Plex digest and then fills those places in. The public entry points
 * differ only in their data limit and in whether the key arrives as text or as a prepared KeyPair;
 * the `_into` forms clear `out` first, so it is empty after a failed check.
 */
#include "vusk/packet/build.hpp"

#include <algorithm>
#include <vector>

#include "packet_log.hpp"
#include "vusk/packet/hash.hpp"
#include "vusk/common/fail.hpp"
#include "vusk/common/secret.hpp"
#include "vusk/packet/limits.hpp"
#include "vusk/packet/marks.hpp"
#include "vusk/packet/normal_form.hpp"
#include "vusk/packet/name_rules.hpp"
#include "vusk/packet/tai.hpp"
#include "vusk/packet/unicode.hpp"
#include "vusk/vsb3/b64a.hpp"
#include "vusk/vsb3/blake3.hpp"
#include "vusk/vsb3/schnorr.hpp"
#include "vusk/vsb3/typed_text.hpp"

namespace vusk::packet {
namespace {

using detail::packet_log;

// True when the name holds a blank, a ':' or a control character; any one of these makes the name
// invalid.
bool has_blank_colon_or_control(std::string_view name) {
  return std::any_of(name.begin(), name.end(),
                     [](char c) { return c == ' ' || c == ':' || is_control_char(c); });
}

// A Plex whose every input passed its check; only the writing is left.
struct PlexPlan {
  // Group, app, location and TAI exactly as given; plan_plex has already checked them.
  PlexFields fields;
  std::vector<HeaderPair> sorted;  // extra headers in written order
  // Computed after sorting from the fields, the sorted headers and the data length, so callers can
  // reserve the whole packet at once.
  std::size_t size = 0;            // of the whole Plex packet
};

// Reports only the first rule broken, in this order: an empty name, a reserved name, a bad
// character in the name, NFC, the value, then the size. A reserved name that also holds a blank is
// therefore reported as reserved.
Result<void> check_extra_header(const HeaderPair& header) {
  const std::string_view name = header.name;
  const std::string_view value = header.value;
  if (name.empty()) return fail("Invalid header name");
  if (is_reserved_header_name(name)) return fail("Reserved header name");
  // ":" and control characters would make a line the reader splits or
  // refuses differently from what was meant.
  if (has_blank_colon_or_control(name)) return fail("Invalid header name");
  if (!is_nfc(name)) return fail("Header name not NFC");
  // A trailing LF gets its own message; an LF elsewhere in the value is caught below as a control
  // character.
  if (value.empty() || value.back() == '\n') return fail("Invalid header value");
  if (!is_nfc(value)) return fail("Header value not NFC");
  if (has_control_char(value)) return fail("Header value contains control character");
  // The size counted is name, ": " and value, without the LF; for example "Ab" with the value "x"
  // counts 2 + 2 + 1 = 5.
  if (name.size() + 2 + value.size() > kMaxHeaderLine) {
    return fail(ErrorCode::TooLarge, "Header too large");
  }
  return {};
}

// Checks the group, app, location and TAI in that order before any size limit, so a bad name is
// reported even when the data is too large. `max_data` lets Seals for store requests use the
// larger Null limit.
Result<PlexPlan> plan_plex(std::string_view group, std::string_view app, std::string_view location,
                           std::string_view tai, std::span<const HeaderPair> extra_headers,
                           std::string_view data, std::size_t max_data = kMaxData) {
  VUSK_TRY(validate_group_app(group, "Group"));
  VUSK_TRY(validate_group_app(app, "App"));
  VUSK_TRY(validate_location(location));
  VUSK_TRY(parse_tai(tai));
  if (data.size() > max_data) {
    // The MiB figure is max_data shifted right by 20 bits, rounded down: 33554432 shows as 32.
    return fail(ErrorCode::TooLarge, "Data size exceeds {} MiB limit", max_data >> 20);
  }
  // The header count is checked before any single header, so 600 headers fail here even when the
  // first one is invalid.
  if (extra_headers.size() > kMaxExtraHeaders) {
    return fail(ErrorCode::TooLarge, "Too many extra headers");
  }

  PlexPlan plan{{group, app, location, tai}, {}, 0};
  plan.sorted.reserve(extra_headers.size());
  for (const HeaderPair& header : extra_headers) {
    VUSK_TRY(check_extra_header(header));
    plan.sorted.push_back(header);
  }
  // A stable sort by name, so headers with equal names keep the order the caller gave.
  std::stable_sort(plan.sorted.begin(), plan.sorted.end(),
                   [](const HeaderPair& a, const HeaderPair& b) { return a.name < b.name; });
  plan.size = plex_size(plan.fields, plan.sorted, data.size());
  return plan;
}

// Appends the Plex of `plan` and `data` to `out`; returns its digest.
Bytes32 write_plex(std::string& out, const PlexPlan& plan, std::string_view data) {
  // Where this Plex starts in `out`; its hash text lies kHashOffset bytes past this point.
  const std::size_t plex_at = out.size();
  const PlexDigests digests = append_plex(out, plan.fields, plan.sorted, data);
  // The Blob hash is encoded only when debug logging is on, so a normal build pays nothing for it.
  if (vusk::log::enabled(packet_log(), vusk::log::Level::Debug)) {
    const std::string_view plex_hash =
        std::string_view(out).substr(plex_at + kHashOffset, vsb3::kTypedTextSize);
    vusk::log::debug(packet_log(), "Created blob packet with {} bytes with hash: {}", data.size(),
                       vsb3::t_b64a_h3_encode('B', digests.blob));
    vusk::log::debug(packet_log(),
                     "Created plex packet: hash={} group={}, app={}, location={}, tai={}",
                       plex_hash, plan.fields.group, plan.fields.app, plan.fields.location,
                       plan.fields.tai);
  }
  // The Plex digest, which seal_with signs; the Blob digest is used only for logging.
  return digests.plex;
}

}  // namespace

Result<void> create_blob_into(std::string& out, std::string_view data) {
  out.clear();
  // Checked before writing, so `out` is left empty on failure; the message states the limit
  // directly instead of deriving it from kMaxData.
  if (data.size() > kMaxData) return fail(ErrorCode::TooLarge, "Data size exceeds 32 MiB limit");
  out.reserve(blob_size(data.size()));
  append_blob(out, data);
  vusk::log::debug(packet_log(), "Created blob packet with {} bytes with hash: {}", data.size(),
                     std::string_view(out).substr(kHashOffset, vsb3::kTypedTextSize));
  return {};
}

Result<void> create_plex_into(std::string& out, std::string_view group, std::string_view app,
                              std::string_view location, std::string_view tai,
                              std::span<const HeaderPair> extra_headers, std::string_view data) {
  out.clear();
  // Uses plan_plex's default limit, kMaxData.
  VUSK_ASSIGN_OR_RETURN(const PlexPlan plan,
                        plan_plex(group, app, location, tai, extra_headers, data));
  out.reserve(plan.size);
  write_plex(out, plan, data);
  return {};
}

namespace {

// Decodes a "&." signing key text and makes it ready for signing.
Result<vsb3::KeyPair> prepare_key(std::string_view signing_key) {
  // The decoded bytes hold secret key material; from here on the Wipe guard zeroes them on every
  // return path.
  auto key = vsb3::t_b64a_h3_decode(signing_key);
  if (!key) return fail("B64A decode error: {}", key.error().to_string());
  struct Wipe {
    vsb3::TypedText& text;
    ~Wipe() { wipe_memory(text.bytes.data(), text.bytes.size()); }
  } wipe{*key};
  // The type is checked only after decoding, so a text that fails to decode reports the decode
  // error first.
  if (key->type != '&') return fail("Expected signing key to start with '&.'");
  auto pair = vsb3::KeyPair::from_signing_key(key->bytes);
  if (!pair) return fail("sign error: {}", pair.error().to_string());
  return std::move(*pair);
}

Result<void> seal_with(std::string& out, const vsb3::KeyPair& key, const PlexPlan& plan,
                       std::string_view data) {
  out.reserve(kSealHeadSize + plan.size);
  // The Seal-By and Seal-Sig texts are known only once the Plex is hashed;
  // they have fixed sizes, so their place is kept and filled in after.
  const std::size_t seal_at = append_seal_head(out, std::string(vsb3::kTypedTextSize, '0'),
                                               std::string(kSignatureTextSize, '0'));
  // Remembered only so the trace message can show the nested Plex's hash.
  const std::size_t plex_at = out.size();
  const Bytes32 plex_digest = write_plex(out, plan, data);

  // Signs the Plex digest. On failure `out` is cleared, so no Seal with zero-filled placeholder
  // texts is ever handed back.
  auto signature = vsb3::schnorr_blake3_sign(key, plex_digest);
  if (!signature) {
    out.clear();
    return fail("sign error: {}", signature.error().to_string());
  }
  // The encoded key and signature must have exactly the placeholder sizes (kTypedTextSize and
  // kSignatureTextSize) so they fit the reserved places.
  set_seal_texts(out, seal_at, vsb3::t_b64a_h3_encode('V', signature->verification_key),
                 vsb3::b64a_encode(signature->sig));
  // Runs only after the Seal texts are in place. The returned S hash text is used here only for
  // the trace.
  const std::string hash = finish_outer_mark_line(out, seal_at, 'S');
  vusk::log::trace(packet_log(), "Wrapped plex {} in seal packet with hash: {}",
                     std::string_view(out).substr(plex_at + kHashOffset, vsb3::kTypedTextSize),
                     hash);
  return {};
}

// The plan runs before the key is decoded, so input errors are reported before key errors and no
// secret is decoded for input that would be refused.
Result<void> seal_into(std::string& out, std::string_view signing_key, std::string_view group,
                       std::string_view app, std::string_view location, std::string_view tai,
                       std::span<const HeaderPair> extra_headers, std::string_view data,
                       std::size_t max_data) {
  out.clear();
  VUSK_ASSIGN_OR_RETURN(const PlexPlan plan,
                        plan_plex(group, app, location, tai, extra_headers, data, max_data));
  VUSK_ASSIGN_OR_RETURN(const vsb3::KeyPair key, prepare_key(signing_key));
  return seal_with(out, key, plan, data);
}

}  // namespace

Result<void> create_seal_into(std::string& out, std::string_view signing_key,
                              std::string_view group, std::string_view app,
                              std::string_view location, std::string_view tai,
                              std::span<const HeaderPair> extra_headers, std::string_view data) {
  // Regular Seals are held to kMaxData.
  return seal_into(out, signing_key, group, app, location, tai, extra_headers, data, kMaxData);
}

Result<std::string> create_store_request_seal(std::string_view signing_key, std::string_view group,
                                              std::string_view app, std::string_view location,
                                              std::string_view tai,
                                              std::span<const HeaderPair> extra_headers,
                                              std::string_view data) {
  std::string out;
  // Store-request Seals may carry up to kMaxNullData bytes of data.
  VUSK_TRY(seal_into(out, signing_key, group, app, location, tai, extra_headers, data, kMaxNullData));
  return out;
}

// Wraps Plex bytes that are already built. The signed hash is read from the Plex's mark line by
// extract_hash_value, not computed again. Because the verification key and signature are known
// before the head is written, no placeholders are needed.
Result<std::string> wrap_plex_in_seal(std::string_view plex_bytes, std::string_view signing_key) {
  auto key = vsb3::t_b64a_h3_decode(signing_key);
  if (!key) return fail("B64A decode error: {}", key.error().to_string());
  if (key->type != '&') return fail("Expected signing key to start with '&.'");
  VUSK_ASSIGN_OR_RETURN(const vsb3::TypedText plex_hash, extract_hash_value(plex_bytes));
  auto signature = vsb3::schnorr_blake3_sign(key->bytes, plex_hash.bytes);
  if (!signature) return fail("sign error: {}", signature.error().to_string());

  std::string out;
  out.reserve(kSealHeadSize + plex_bytes.size());
  const std::size_t seal_at =
      append_seal_head(out, vsb3::t_b64a_h3_encode('V', signature->verification_key),
                       vsb3::b64a_encode(signature->sig));
  out.append(plex_bytes);
  const std::string hash = finish_outer_mark_line(out, seal_at, 'S');
  vusk::log::trace(packet_log(), "Wrapped plex {} in seal packet with hash: {}",
                   plex_bytes.substr(kHashOffset, vsb3::kTypedTextSize), hash);
  return out;
}

// Each of these wrappers returns a fresh string rather than filling a caller's buffer.
Result<std::string> create_blob(std::string_view data) {
  std::string out;
  VUSK_TRY(create_blob_into(out, data));
  return out;
}

Result<std::string> create_plex(std::string_view group, std::string_view app,
                                std::string_view location, std::string_view tai,
                                std::span<const HeaderPair> extra_headers, std::string_view data) {
  std::string out;
  VUSK_TRY(create_plex_into(out, group, app, location, tai, extra_headers, data));
  return out;
}

Result<std::string> create_seal(std::string_view signing_key, std::string_view group,
                                std::string_view app, std::string_view location,
                                std::string_view tai, std::span<const HeaderPair> extra_headers,
                                std::string_view data) {
  std::string out;
  VUSK_TRY(create_seal_into(out, signing_key, group, app, location, tai, extra_headers, data));
  return out;
}

// Lets a caller decode a signing key once and reuse the KeyPair across many create_seal calls.
Result<vsb3::KeyPair> prepare_signing_key(std::string_view signing_key) {
  return prepare_key(signing_key);
}

// Follows the same order as seal_into, minus the key decoding; the limit is kMaxData.
Result<std::string> create_seal(const vsb3::KeyPair& key, std::string_view group,
                                std::string_view app, std::string_view location,
                                std::string_view tai, std::span<const HeaderPair> extra_headers,
                                std::string_view data) {
  std::string out;
  VUSK_ASSIGN_OR_RETURN(const PlexPlan plan,
                        plan_plex(group, app, location, tai, extra_headers, data, kMaxData));
  VUSK_TRY(seal_with(out, key, plan, data));
  return out;
}

// Null headers are checked here one by one, in the order given, and the first failure is reported.
// The Data-Length line is refused as input because append_null writes it itself.
Result<std::string> create_null_with_headers(std::span<const HeaderPair> headers,
                                             std::string_view data) {
  // The whole data size is checked before any header.
  if (data.size() > kMaxNullData) {
    return fail(ErrorCode::TooLarge, "Data size exceeds 34 MiB limit");
  }
  std::size_t lines = 0;
  for (const HeaderPair& header : headers) {
    const std::string_view name = header.name;
    const std::string_view value = header.value;
    if (name.empty()) return fail("Header name cannot be empty");
    if (value.empty()) return fail("Header value cannot be empty");
    if (name.find(':') != std::string_view::npos) return fail("Header name cannot contain ':'");
    if (name.find('\n') != std::string_view::npos)
      return fail("Header name cannot contain newline");
    if (value.find('\n') != std::string_view::npos) {
      return fail("Header value cannot contain newline");
    }
    if (!is_nfc(name)) return fail("Header name not NFC");
    if (!is_nfc(value)) return fail("Header value not NFC");
    if (has_control_char(name) || has_control_char(value)) {
      return fail("Control character in header");
    }
    if (name == kLengthName) return fail("Data-Length header is added automatically");
    // Adds up the line sizes so that the single reserve below covers the whole packet.
    lines += header_line_size(name, value);
  }

  std::string out;
  out.reserve(kNullMarkLine.size() + 1 + lines + length_lines_size(data.size()) + data.size());
  append_null(out, headers, data);
  vusk::log::debug(packet_log(), "Created null packet with {} bytes and {} headers", data.size(),
                     headers.size());
  return out;
}

}  // namespace vusk::packet
