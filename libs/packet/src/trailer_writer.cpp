#include "vusk/packet/trailer_writer.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "vusk/common/fail.hpp"
#include "vusk/packet/marks.hpp"
#include "vusk/packet/name_rules.hpp"
#include "vusk/packet/tai.hpp"
#include "vusk/packet/unicode.hpp"
#include "vusk/vsb3/b64a.hpp"
#include "vusk/vsb3/blake3.hpp"
#include "vusk/vsb3/typed_text.hpp"

namespace vusk::packet {
namespace {

constexpr std::string_view kFinished = "Trailer writer already finished";

std::string length_line(std::uint64_t size) { return fmt::format("Data-Length: {}\n", size); }

// The mark line of a nested or outer layer in normal form.
std::string mark_line(std::string_view hash) {
  std::string line;
  line.reserve(kMark.size() + 2 + hash.size() + 1);
  line.append(kMark).append(": ").append(hash).append("\n");
  return line;
}

// A closing line of the trailer form (without the LF that precedes it).
void append_closing_line(std::string& out, std::string_view hash) {
  out.append(kStreamMark).append(": ").append(hash).append("\n");
}

bool has_blank_colon_or_control(std::string_view name) {
  return std::any_of(name.begin(), name.end(),
                     [](char c) { return c == ' ' || c == ':' || is_control_char(c); });
}

Result<vsb3::KeyPair> signing_key_pair(std::string_view signing_key) {
  VUSK_TRY(validate_t_b64a_h3_("&", signing_key));
  auto decoded = vsb3::t_b64a_h3_decode(signing_key);
  if (!decoded) return fail(decoded.error().to_string());
  auto pair = vsb3::KeyPair::from_signing_key(decoded->bytes);
  if (!pair) return fail(pair.error().to_string());
  return *pair;
}

}  // namespace

TrailerWriter::TrailerWriter(PacketType type, std::uint64_t max_size,
                             std::unique_ptr<DataSpool> spool)
    : type_(type), max_size_(max_size), spool_(spool ? std::move(spool) : make_memory_spool()) {}

TrailerWriter TrailerWriter::blob_with_max_size(std::uint64_t max_size,
                                                std::unique_ptr<DataSpool> spool) {
  return TrailerWriter(PacketType::Blob, max_size, std::move(spool));
}

Result<TrailerWriter> TrailerWriter::make_plex(PacketType type, std::string_view group,
                                               std::string_view app, std::string_view location,
                                               std::string_view tai, std::uint64_t max_size,
                                               std::unique_ptr<DataSpool> spool) {
  VUSK_TRY(validate_group_app(group, "Group"));
  VUSK_TRY(validate_group_app(app, "App"));
  VUSK_TRY(validate_location(location));
  VUSK_TRY(parse_tai(tai));
  TrailerWriter writer(type, max_size, std::move(spool));
  writer.group_ = group;
  writer.app_ = app;
  writer.location_ = location;
  writer.tai_ = tai;
  return writer;
}

Result<TrailerWriter> TrailerWriter::plex_with_max_size(std::string_view group,
                                                        std::string_view app,
                                                        std::string_view location,
                                                        std::string_view tai,
                                                        std::uint64_t max_size,
                                                        std::unique_ptr<DataSpool> spool) {
  return make_plex(PacketType::Plex, group, app, location, tai, max_size, std::move(spool));
}

Result<TrailerWriter> TrailerWriter::seal_with_max_size(std::string_view signing_key,
                                                        std::string_view group,
                                                        std::string_view app,
                                                        std::string_view location,
                                                        std::string_view tai,
                                                        std::uint64_t max_size,
                                                        std::unique_ptr<DataSpool> spool) {
  VUSK_ASSIGN_OR_RETURN(vsb3::KeyPair key, signing_key_pair(signing_key));
  VUSK_ASSIGN_OR_RETURN(TrailerWriter writer, make_plex(PacketType::Seal, group, app, location,
                                                        tai, max_size, std::move(spool)));
  writer.seal_by_ = vsb3::t_b64a_h3_encode('V', key.verification_key());
  writer.key_.emplace(std::move(key));
  return writer;
}

Result<TrailerWriter> TrailerWriter::seal(std::string_view signing_key, std::string_view group,
                                          std::string_view app, std::string_view location,
                                          std::string_view tai) {
  return seal_with_max_size(signing_key, group, app, location, tai, kDefaultTrailerMaxSize);
}

Result<std::string> TrailerWriter::seal_vkey(std::string_view signing_key) {
  VUSK_ASSIGN_OR_RETURN(const vsb3::KeyPair key, signing_key_pair(signing_key));
  return vsb3::t_b64a_h3_encode('V', key.verification_key());
}

Result<TrailerWriter> plex_trailer_writer_with_max_size(std::string_view group,
                                                        std::string_view app,
                                                        std::string_view location,
                                                        std::string_view tai,
                                                        std::uint64_t max_size,
                                                        std::unique_ptr<DataSpool> spool) {
  return TrailerWriter::plex_with_max_size(group, app, location, tai, max_size, std::move(spool));
}

Result<TrailerWriter> seal_trailer_writer_with_max_size(std::string_view signing_key,
                                                        std::string_view group,
                                                        std::string_view app,
                                                        std::string_view location,
                                                        std::string_view tai,
                                                        std::uint64_t max_size,
                                                        std::unique_ptr<DataSpool> spool) {
  return TrailerWriter::seal_with_max_size(signing_key, group, app, location, tai, max_size,
                                           std::move(spool));
}

// The Blob hash is not computed while the data streams: BLAKE3 fed in
// small pieces that do not fall on its chunk boundaries loses most of its
// SIMD width, and that costs more than one more pass over the spool in
// large blocks.
void TrailerWriter::announce_data_length(std::uint64_t length) {
  if (started_ || finished_) return;
  spool_->reserve(std::min(length, max_size_));
}

Result<std::string> TrailerWriter::write_header(std::string_view name, std::string_view value) {
  if (finished_) return fail(std::string(kFinished));
  if (type_ == PacketType::Blob) return fail("Blob packets do not support custom headers");
  if (headers_.size() >= kMaxExtraHeaders) return fail("Too many extra headers (max 512)");
  if (name.empty()) return fail("Invalid header name");
  if (is_reserved_header_name(name)) return fail("Reserved header name: {}", name);
  // A ":" or a control character would make a line that reads back as
  // another header, or not at all.
  if (has_blank_colon_or_control(name)) return fail("Invalid header name");
  if (value.empty() || value.back() == '\n') return fail("Invalid header value");
  if (!is_nfc(name)) return fail("Header name not NFC: {}", name);
  if (!is_nfc(value)) return fail("Header value not NFC: {}", value);
  if (has_control_char(value)) return fail("Header value contains control character");
  if (name.size() + value.size() + 2 > kMaxHeaderLine) {
    return fail("Header line too large (max 1024 bytes)");
  }
  if (!headers_.empty() && name < std::string_view(headers_.back().name)) {
    return fail("Headers must be sorted: '{}' must come after '{}'", name, headers_.back().name);
  }
  headers_.push_back({std::string(name), std::string(value)});
  std::string line;
  line.reserve(name.size() + 2 + value.size() + 1);
  line.append(name).append(": ").append(value).append("\n");
  return line;
}

void TrailerWriter::append_opening_line(std::string& out) const {
  out.append(kStreamMark);
  switch (type_) {
    case PacketType::Blob:
      out.append(": B\n");
      return;
    case PacketType::Plex:
      out.append(": P //").append(group_).append("/").append(app_).append("/");
      out.append(location_).append("/|/plex\n");
      return;
    case PacketType::Seal:
      out.append(": S //").append(group_).append("/").append(app_).append("/");
      out.append(location_).append("/|/seal/").append(seal_by_).append("\n");
      return;
    case PacketType::Null:
      return;  // no writer is made for a Null
  }
}

Result<void> TrailerWriter::write_data_to(std::string_view data, std::string& out) {
  if (finished_) return fail(std::string(kFinished));
  if (data.size() > max_size_ - data_len_) return fail("Data size exceeds {} byte limit", max_size_);
  VUSK_TRY(spool_->append(data));
  if (!started_) {
    append_opening_line(out);
    started_ = true;
  }
  escaper_.write(data, out);
  data_len_ += data.size();
  return {};
}

Result<std::string> TrailerWriter::write_data(std::string_view data) {
  std::string out;
  out.reserve(data.size() + (started_ ? 0 : 128));
  VUSK_TRY(write_data_to(data, out));
  return out;
}

Result<std::string> TrailerWriter::blob_hash() {
  auto hasher = vsb3::Blake3Hasher::plain();
  hasher.update(length_line(data_len_)).update("\n");
  VUSK_TRY(spool_->replay([&](std::string_view piece) { hasher.update(piece); }));
  return vsb3::t_b64a_h3_encode('B', hasher.finalize());
}

std::string TrailerWriter::plex_header_lines() const {
  std::string lines;
  lines.append("Group: ").append(group_).append("\n");
  lines.append("App: ").append(app_).append("\n");
  lines.append("Location: ").append(location_).append("\n");
  lines.append("TAI: ").append(tai_).append("\n");
  for (const Header& header : headers_) {
    lines.append(header.name).append(": ").append(header.value).append("\n");
  }
  return lines;
}

Result<TrailerEnd> TrailerWriter::finish_packet(bool build_packet) {
  if (finished_) return fail(std::string(kFinished));
  finished_ = true;

  TrailerEnd end;
  std::string& out = end.bytes;
  if (!started_) {
    append_opening_line(out);
    started_ = true;
  }
  escaper_.finish(out);
  VUSK_ASSIGN_OR_RETURN(const std::string blob, blob_hash());
  out.append("\n");
  append_closing_line(out, blob);

  // Everything the outermost hash covers, except the data that ends it.
  std::string head = length_line(data_len_) + "\n";
  if (type_ == PacketType::Blob) {
    end.hash = blob;
  } else {
    const std::string lines = plex_header_lines();
    head = lines + mark_line(blob) + head;
    auto plex_hasher = vsb3::Blake3Hasher::plain();
    plex_hasher.update(head);
    VUSK_TRY(spool_->replay([&](std::string_view piece) { plex_hasher.update(piece); }));
    const Bytes32 plex_digest = plex_hasher.finalize();
    const std::string plex = vsb3::t_b64a_h3_encode('P', plex_digest);
    out.append(lines);
    append_closing_line(out, plex);
    end.hash = plex;

    if (type_ == PacketType::Seal) {
      auto signature = vsb3::schnorr_blake3_sign(*key_, plex_digest);
      if (!signature) return fail("Sign error: {}", signature.error().to_string());
      std::string seal_lines = "Seal-By: ";
      seal_lines.append(vsb3::t_b64a_h3_encode('V', signature->verification_key)).append("\n");
      seal_lines.append("Seal-Sig: ").append(vsb3::b64a_encode(signature->sig)).append("\n");
      head = seal_lines + mark_line(plex) + head;
      auto seal_hasher = vsb3::Blake3Hasher::plain();
      seal_hasher.update(head);
      VUSK_TRY(spool_->replay([&](std::string_view piece) { seal_hasher.update(piece); }));
      const std::string seal = vsb3::t_b64a_h3_encode('S', seal_hasher.finalize());
      out.append(seal_lines);
      append_closing_line(out, seal);
      end.hash = seal;
    }
  }

  if (build_packet) {
    std::string packet = mark_line(end.hash);
    packet.reserve(packet.size() + head.size() + static_cast<std::size_t>(data_len_));
    packet.append(head);
    VUSK_TRY(spool_->replay([&](std::string_view piece) { packet.append(piece); }));
    end.normal_form = std::move(packet);
  }
  return end;
}

Result<FrameEnd> TrailerWriter::finish() {
  VUSK_ASSIGN_OR_RETURN(TrailerEnd end, finish_packet(false));
  return FrameEnd{std::move(end.bytes), std::move(end.hash)};
}

}  // namespace vusk::packet
