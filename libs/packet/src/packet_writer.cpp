/*
 * Builds Blob, Plex and Seal packets: a factory checks the fixed fields once, add_header takes
 * extra headers in sorted order, write_data collects the data up to a limit, and finish lays out
 * the bytes and hashes. The layers nest: a Seal's signature covers the Plex hash, and the Plex
 * hash covers the Blob hash, so finish hashes from the inside out and writes from the outside in.
 * finish clears the data and headers but keeps the type and fixed fields.
 */
#include "vusk/packet/packet_writer.hpp"

#include <utility>

#include "vusk/common/fail.hpp"
#include "vusk/packet/keys.hpp"
#include "vusk/packet/layer_hash.hpp"
#include "vusk/packet/name_rules.hpp"
#include "vusk/packet/normal_form.hpp"
#include "vusk/packet/tai.hpp"
#include "vusk/packet/unicode.hpp"
#include "vusk/vsb3/blake3.hpp"
#include "vusk/vsb3/typed_text.hpp"

namespace vusk::packet {
namespace {

// Any byte below 0x20 or 0x7F: in UTF-8 these never occur inside a
// multi-byte character, so a byte test is a code point test.
bool has_control(std::string_view text) { return has_control_char(text); }

// The TAI is only checked for its form; the parsed value is dropped.
Result<void> validate_plex_fields(std::string_view group, std::string_view app,
                                  std::string_view location, std::string_view tai) {
  VUSK_TRY(validate_group_app(group, "Group"));
  VUSK_TRY(validate_group_app(app, "App"));
  VUSK_TRY(validate_location(location));
  VUSK_TRY(parse_tai(tai));
  return {};
}

// The pairs view the strings of `headers`, so they stay usable only while that vector is
// unchanged; finish builds them before it clears the headers.
std::vector<HeaderPair> views_of(const std::vector<OwnedHeader>& headers) {
  std::vector<HeaderPair> views;
  views.reserve(headers.size());
  for (const OwnedHeader& h : headers) views.push_back({h.name, h.value});
  return views;
}

}  // namespace

Result<void> validate_header(std::string_view name, std::string_view value,
                             std::span<const OwnedHeader> held) {
  // The count is of headers already held, so the check refuses the one header that would go past
  // kMaxExtraHeaders.
  if (held.size() >= kMaxExtraHeaders) return fail("Too many extra headers (max 512)");
  if (is_reserved_header_name(name)) return fail("Reserved header name: {}", name);
  // ":" and control characters in a name would make a line no reader
  // splits back into the same header.
  if (name.empty() || name.find_first_of(" :") != std::string_view::npos || has_control(name)) {
    return fail("Invalid header name");
  }
  if (value.empty() || value.back() == '\n') return fail("Invalid header value");
  if (!is_nfc_quick_yes(name)) return fail("Header name not NFC: {}", name);
  if (!is_nfc_quick_yes(value)) return fail("Header value not NFC: {}", value);
  if (has_control(value)) return fail("Header value contains control character");
  // The 2 counts the colon and blank that join name and value on the written line.
  if (name.size() + value.size() + 2 > kMaxHeaderLine) {
    return fail("Header line too large (max 1024 bytes)");
  }
  // Only the last held header is compared, which is enough because each earlier one passed this
  // same test; an equal name passes, so repeated names are kept.
  if (!held.empty() && name < std::string_view(held.back().name)) {
    return fail("Headers must be sorted: '{}' must come after '{}'", name, held.back().name);
  }
  return {};
}

Result<PacketWriter> PacketWriter::seal(std::string_view signing_key, std::string_view group,
                                        std::string_view app, std::string_view location,
                                        std::string_view tai) {
  return seal_with_max_size(signing_key, group, app, location, tai, kDefaultDataLimit);
}

Result<PacketWriter> PacketWriter::seal_with_max_size(std::string_view signing_key,
                                                      std::string_view group,
                                                      std::string_view app,
                                                      std::string_view location,
                                                      std::string_view tai,
                                                      std::uint64_t max_data_size) {
  // Both checks run before any field is stored, so a failure returns no writer at all.
  VUSK_TRY(validate_t_b64a_h3_("&", signing_key));
  VUSK_TRY(validate_plex_fields(group, app, location, tai));
  PacketKind kind;
  kind.type = PacketKind::Type::Seal;
  kind.signing_key = signing_key;
  kind.group = group;
  kind.app = app;
  kind.location = location;
  kind.tai = tai;
  return PacketWriter(std::move(kind), max_data_size);
}

Result<PacketWriter> PacketWriter::plex(std::string_view group, std::string_view app,
                                        std::string_view location, std::string_view tai,
                                        std::uint64_t max_data_size) {
  VUSK_TRY(validate_plex_fields(group, app, location, tai));
  PacketKind kind;
  kind.type = PacketKind::Type::Plex;
  kind.group = group;
  kind.app = app;
  kind.location = location;
  kind.tai = tai;
  return PacketWriter(std::move(kind), max_data_size);
}

// No fields are checked or set, so this factory cannot fail and returns the writer directly.
PacketWriter PacketWriter::blob(std::uint64_t max_data_size) {
  return PacketWriter(PacketKind{}, max_data_size);
}

Result<void> PacketWriter::add_header(std::string_view name, std::string_view value) {
  // A Blob has nowhere to put headers: finish writes it with no plex lines.
  if (kind_.type == PacketKind::Type::Blob) {
    return fail("Blob packets do not support custom headers");
  }
  VUSK_TRY(validate_header(name, value, kind_.headers));
  kind_.headers.push_back({std::string(name), std::string(value)});
  return {};
}

Result<void> PacketWriter::write_data(std::string_view piece) {
  // Testing piece.size() first keeps limit_ - piece.size() from wrapping; e.g. with limit_ 100 and
  // 90 bytes held, a 20-byte piece fails because 90 > 80, while a 10-byte one fills the limit
  // exactly and passes. A refused piece leaves the data unchanged.
  if (piece.size() > limit_ || data_.size() > limit_ - piece.size()) {
    return fail("Data size exceeds {} byte limit", limit_);
  }
  data_.append(piece);
  return {};
}

Result<WrittenPacket> PacketWriter::finish() {
  // The Blob hash covers the length lines followed by the data, the same bytes that end every
  // layout below.
  auto blob_hasher = vsb3::Blake3Hasher::plain();
  const std::string length = length_lines(data_.size());
  blob_hasher.update(std::string_view(length)).update(std::string_view(data_));
  const std::string blob_hash = vsb3::t_b64a_h3_encode('B', blob_hasher.finalize());

  WrittenPacket written;
  std::string& out = written.bytes;
  const std::vector<HeaderPair> headers = views_of(kind_.headers);
  const PlexFields fields{kind_.group, kind_.app, kind_.location, kind_.tai};
  std::string plex_hash;
  if (kind_.type != PacketKind::Type::Blob) {
    // Left empty for a Blob, which has no plex layer.
    plex_hash = calculate_plex_hash(fields, headers, blob_hash, data_);
  }
  const auto append_plex_body = [&] {
    append_plex_lines(out, fields, headers);
    append_mark_line(out, blob_hash);
  };
  // Layouts, outermost first: Blob is its mark line; Plex is its mark line, the plex lines and the
  // Blob mark line; Seal is its mark line, the seal lines, then the whole Plex layout. The length
  // lines and data follow in every case, and each reserve sums these parts so the appends do not
  // reallocate.
  switch (kind_.type) {
    case PacketKind::Type::Blob:
      out.reserve(kMarkLineSize + length.size() + data_.size());
      append_mark_line(out, blob_hash);
      written.hash = blob_hash;
      break;
    case PacketKind::Type::Plex:
      out.reserve(2 * kMarkLineSize + plex_lines_size(fields, headers) + length.size() +
                  data_.size());
      append_mark_line(out, plex_hash);
      append_plex_body();
      written.hash = plex_hash;
      break;
    case PacketKind::Type::Seal: {
      // A signing failure returns here, before the data and headers are cleared, so both stay in
      // the writer.
      VUSK_ASSIGN_OR_RETURN(SealSignature signature, sign_plex(plex_hash, kind_.signing_key));
      written.hash = calculate_seal_hash(signature.seal_by, signature.seal_sig, plex_hash, fields,
                                         headers, blob_hash, data_);
      out.reserve(kSealHeadSize + 2 * kMarkLineSize + plex_lines_size(fields, headers) +
                  length.size() + data_.size());
      append_mark_line(out, written.hash);
      append_seal_lines(out, signature.seal_by, signature.seal_sig);
      append_mark_line(out, plex_hash);
      append_plex_body();
      break;
    }
  }
  out.append(length).append(data_);
  // Only data and headers are reset; type, fixed fields and limit stay for another packet.
  data_ = std::string();
  kind_.headers.clear();
  return written;
}

}  // namespace vusk::packet
