#include "vusk/packet/build.hpp"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "packet_log.hpp"
#include "vusk/common/fail.hpp"
#include "vusk/packet/limits.hpp"
#include "vusk/packet/marks.hpp"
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

constexpr std::size_t kHashOffset = kMark.size() + 2;  // after the mark, ":" and a blank
constexpr std::size_t kMarkLineSize = kHashOffset + vsb3::kTypedTextSize + 1;  // 55
constexpr std::string_view kSealBy = "Seal-By: ";
constexpr std::string_view kSealSig = "Seal-Sig: ";
constexpr std::size_t kSignatureTextSize = vsb3::b64a_encoded_size(64);  // 86
// A Seal's lines before its Plex: mark line, Seal-By and Seal-Sig.
constexpr std::size_t kSealHeadSize = kMarkLineSize + kSealBy.size() + vsb3::kTypedTextSize + 1 +
                                      kSealSig.size() + kSignatureTextSize + 1;
static_assert(kMarkLineSize == 55 && kSealHeadSize == 210);

std::string length_line(std::size_t data_size) {
  return fmt::format("Data-Length: {}\n", data_size);
}

bool has_blank_colon_or_control(std::string_view name) {
  return std::any_of(name.begin(), name.end(),
                     [](char c) { return c == ' ' || c == ':' || is_control_char(c); });
}

// A mark line whose hash text is filled in later by fill_hash.
void append_mark_line(std::string& out) {
  out.append(kMark);
  out.append(": ");
  out.append(vsb3::kTypedTextSize, '0');
  out.push_back('\n');
}

// Writes the typed text of `digest` into the mark line at `at`; returns it.
std::string fill_hash(std::string& out, std::size_t at, char type, const Bytes32& digest) {
  std::string text = vsb3::t_b64a_h3_encode(type, digest);
  std::copy(text.begin(), text.end(), out.begin() + static_cast<std::ptrdiff_t>(at + kHashOffset));
  return text;
}

// Appends `data` to `out`, which has room reserved for it, and hashes the
// copy: the data is copied once, and this pass is the layer's only one.
// (Copying and hashing in interleaved cache-sized blocks measured no faster.)
void append_hashed(std::string& out, std::string_view data, vsb3::Blake3Hasher& hasher) {
  const std::size_t at = out.size();
  out.append(data);
  hasher.update(std::string_view(out).substr(at));
}

Bytes32 blob_digest(std::string_view length, std::string_view data) {
  auto hasher = vsb3::Blake3Hasher::plain();
  hasher.update(length).update("\n").update(data);
  return hasher.finalize();
}

// A Plex whose every input passed its check; only the writing is left.
struct PlexPlan {
  std::string_view group, app, location, tai;
  std::vector<const HeaderPair*> sorted;  // extra headers in written order
  std::size_t size = 0;                   // of the whole Plex packet
};

Result<void> check_extra_header(const HeaderPair& header) {
  const std::string_view name = header.name;
  const std::string_view value = header.value;
  if (name.empty()) return fail("Invalid header name");
  if (is_reserved_header_name(name)) return fail("Reserved header name");
  // ":" and control characters would make a line the reader splits or
  // refuses differently from what was meant.
  if (has_blank_colon_or_control(name)) return fail("Invalid header name");
  if (!is_nfc(name)) return fail("Header name not NFC");
  if (value.empty() || value.back() == '\n') return fail("Invalid header value");
  if (!is_nfc(value)) return fail("Header value not NFC");
  if (has_control_char(value)) return fail("Header value contains control character");
  if (name.size() + 2 + value.size() > kMaxHeaderLine) return fail("Header too large");
  return {};
}

Result<PlexPlan> plan_plex(std::string_view group, std::string_view app, std::string_view location,
                           std::string_view tai, std::span<const HeaderPair> extra_headers,
                           std::string_view data) {
  VUSK_TRY(validate_group_app(group, "Group"));
  VUSK_TRY(validate_group_app(app, "App"));
  VUSK_TRY(validate_location(location));
  VUSK_TRY(parse_tai(tai));
  if (data.size() > kMaxData) return fail("Data size exceeds 32 MiB limit");
  if (extra_headers.size() > kMaxExtraHeaders) return fail("Too many extra headers");

  PlexPlan plan{group, app, location, tai, {}, 0};
  std::size_t lines = 0;
  plan.sorted.reserve(extra_headers.size());
  for (const HeaderPair& header : extra_headers) {
    VUSK_TRY(check_extra_header(header));
    plan.sorted.push_back(&header);
    lines += header.name.size() + 2 + header.value.size() + 1;
  }
  std::stable_sort(plan.sorted.begin(), plan.sorted.end(),
                   [](const HeaderPair* a, const HeaderPair* b) { return a->name < b->name; });

  const std::size_t fields = 7 + group.size() + 5 + app.size() + 10 + location.size() + 5 +
                             tai.size() + 4;  // "Group: ", "App: ", ... with their LFs
  plan.size = kMarkLineSize + fields + lines + kMarkLineSize + length_line(data.size()).size() + 1 +
              data.size();
  return plan;
}

// Appends the Plex of `plan` and `data` to `out`; returns its digest.
Bytes32 write_plex(std::string& out, const PlexPlan& plan, std::string_view data) {
  const std::size_t plex_at = out.size();
  append_mark_line(out);
  out.append("Group: ").append(plan.group).append("\n");
  out.append("App: ").append(plan.app).append("\n");
  out.append("Location: ").append(plan.location).append("\n");
  out.append("TAI: ").append(plan.tai).append("\n");
  for (const HeaderPair* header : plan.sorted) {
    out.append(header->name).append(": ").append(header->value).append("\n");
  }

  const std::string length = length_line(data.size());
  const std::size_t blob_at = out.size();
  append_mark_line(out);
  const std::string blob_hash = fill_hash(out, blob_at, 'B', blob_digest(length, data));
  vusk::log::debug(packet_log(), "Created blob packet with {} bytes with hash: {}", data.size(),
                   blob_hash);
  out.append(length).append("\n");

  auto hasher = vsb3::Blake3Hasher::plain();
  const std::string_view head = std::string_view(out).substr(plex_at + kMarkLineSize);
  hasher.update(head);
  append_hashed(out, data, hasher);
  const Bytes32 digest = hasher.finalize();
  const std::string plex_hash = fill_hash(out, plex_at, 'P', digest);
  vusk::log::debug(packet_log(),
                   "Created plex packet: hash={} group={}, app={}, location={}, tai={}", plex_hash,
                   plan.group, plan.app, plan.location, plan.tai);
  return digest;
}

}  // namespace

Result<std::string> create_blob(std::string_view data) {
  if (data.size() > kMaxData) return fail("Data size exceeds 32 MiB limit");
  const std::string length = length_line(data.size());
  std::string out;
  out.reserve(kMarkLineSize + length.size() + 1 + data.size());
  append_mark_line(out);
  out.append(length).append("\n");
  auto hasher = vsb3::Blake3Hasher::plain();
  hasher.update(std::string_view(out).substr(kMarkLineSize));
  append_hashed(out, data, hasher);
  const std::string hash = fill_hash(out, 0, 'B', hasher.finalize());
  vusk::log::debug(packet_log(), "Created blob packet with {} bytes with hash: {}", data.size(),
                   hash);
  return out;
}

Result<std::string> create_plex(std::string_view group, std::string_view app,
                                std::string_view location, std::string_view tai,
                                std::span<const HeaderPair> extra_headers, std::string_view data) {
  VUSK_ASSIGN_OR_RETURN(const PlexPlan plan,
                        plan_plex(group, app, location, tai, extra_headers, data));
  std::string out;
  out.reserve(plan.size);
  write_plex(out, plan, data);
  return out;
}

Result<std::string> create_seal(std::string_view signing_key, std::string_view group,
                                std::string_view app, std::string_view location,
                                std::string_view tai, std::span<const HeaderPair> extra_headers,
                                std::string_view data) {
  VUSK_ASSIGN_OR_RETURN(const PlexPlan plan,
                        plan_plex(group, app, location, tai, extra_headers, data));
  auto key = vsb3::t_b64a_h3_decode(signing_key);
  if (!key) return fail("B64A decode error: {}", key.error().to_string());
  if (key->type != '&') return fail("Expected signing key to start with '&.'");

  std::string out;
  out.reserve(kSealHeadSize + plan.size);
  append_mark_line(out);
  const std::size_t seal_by_at = out.size() + kSealBy.size();
  out.append(kSealBy).append(vsb3::kTypedTextSize, '0').append("\n");
  const std::size_t seal_sig_at = out.size() + kSealSig.size();
  out.append(kSealSig).append(kSignatureTextSize, '0').append("\n");
  const std::size_t plex_at = out.size();
  const Bytes32 plex_digest = write_plex(out, plan, data);

  auto signature = vsb3::schnorr_blake3_sign(key->bytes, plex_digest);
  if (!signature) return fail("sign error: {}", signature.error().to_string());
  const std::string seal_by = vsb3::t_b64a_h3_encode('V', signature->verification_key);
  const std::string seal_sig = vsb3::b64a_encode(signature->sig);
  std::copy(seal_by.begin(), seal_by.end(), out.begin() + static_cast<std::ptrdiff_t>(seal_by_at));
  std::copy(seal_sig.begin(), seal_sig.end(),
            out.begin() + static_cast<std::ptrdiff_t>(seal_sig_at));

  const Bytes32 digest = vsb3::blake3_hash(std::string_view(out).substr(kMarkLineSize));
  const std::string hash = fill_hash(out, 0, 'S', digest);
  vusk::log::trace(packet_log(), "Wrapped plex {} in seal packet with hash: {}",
                   std::string_view(out).substr(plex_at + kHashOffset, vsb3::kTypedTextSize), hash);
  return out;
}

Result<std::string> create_null_with_headers(std::span<const HeaderPair> headers,
                                             std::string_view data) {
  if (data.size() > kMaxNullData) return fail("Data size exceeds 34 MiB limit");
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
    if (name == "Data-Length") return fail("Data-Length header is added automatically");
    lines += name.size() + 2 + value.size() + 1;
  }

  static constexpr std::string_view kNullMarkLine = "\xF0\x9F\x96\xA7: 0.H3\n";
  const std::string length = length_line(data.size());
  std::string out;
  out.reserve(kNullMarkLine.size() + lines + length.size() + 1 + data.size());
  out.append(kNullMarkLine);
  for (const HeaderPair& header : headers) {
    out.append(header.name).append(": ").append(header.value).append("\n");
  }
  out.append(length).append("\n").append(data);
  vusk::log::debug(packet_log(), "Created null packet with {} bytes and {} headers", data.size(),
                   headers.size());
  return out;
}

}  // namespace vusk::packet
