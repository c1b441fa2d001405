/*
 * Builds a packet in trailer form while the data streams through it. The opening line goes out
 * with the first data, the data passes through the escaper, and finish_packet appends one closing
 * line per layer, each carrying that layer's hash. A Blob has one layer. A Plex wraps it with
 * group, app, location, TAI and sorted extra headers. A Seal wraps the Plex with a signature over
 * the Plex digest. Each layer's hash covers its prefix lines and then the data, so the data is
 * either spooled and replayed once into every hasher at finish, or, after fix_data_length, hashed
 * as it arrives, which requires every header to be written before any data.
 */
#include "vusk/packet/trailer_writer.hpp"

#include <algorithm>

#include "vusk/common/fail.hpp"
#include "vusk/common/huge_pages.hpp"
#include "vusk/packet/layer_hashers.hpp"
#include "vusk/packet/marks.hpp"
#include "vusk/packet/name_rules.hpp"
#include "vusk/packet/normal_form.hpp"
#include "vusk/packet/tai.hpp"
#include "vusk/packet/unicode.hpp"
#include "vusk/vsb3/b64a.hpp"
#include "vusk/vsb3/blake3.hpp"
#include "vusk/vsb3/deferred_prefix_hasher.hpp"
#include "vusk/vsb3/typed_text.hpp"

namespace vusk::packet {
namespace {

// Returned by write_header, write_data_to, fix_data_length and finish_packet once finish_packet
// has set finished_; announce_data_length ignores the call silently instead.
constexpr std::string_view kFinished = "Trailer writer already finished";

// A closing line of the trailer form (without the LF that precedes it).
void append_closing_line(std::string& out, std::string_view hash) {
  // finish_packet appends the LF before the Blob closing line itself; the Plex and Seal closing
  // lines follow the header or seal lines appended just before them.
  out.append(kStreamMark).append(": ").append(hash).append("\n");
}

// Used by write_header on names only; values get their own control-character check there, and a
// space or colon is allowed in a value.
bool has_blank_colon_or_control(std::string_view name) {
  return std::any_of(name.begin(), name.end(),
                     [](char c) { return c == ' ' || c == ':' || is_control_char(c); });
}

// Checks the text form against the type given as "&", decodes it and derives the key pair from the
// decoded bytes; each library failure becomes an error carrying that library's message text.
Result<vsb3::KeyPair> signing_key_pair(std::string_view signing_key) {
  VUSK_TRY(validate_t_b64a_h3_("&", signing_key));
  auto decoded = vsb3::t_b64a_h3_decode(signing_key);
  if (!decoded) return fail(decoded.error().to_string());
  auto pair = vsb3::KeyPair::from_signing_key(decoded->bytes);
  if (!pair) return fail(pair.error().to_string());
  return *pair;
}

}  // namespace

// A null spool is replaced by a memory spool, so spool_ stays set until fix_data_length drops it;
// finish_packet(true) depends on it.
TrailerWriter::TrailerWriter(PacketType type, std::uint64_t max_size,
                             std::unique_ptr<DataSpool> spool)
    : type_(type), max_size_(max_size), spool_(spool ? std::move(spool) : make_memory_spool()) {}

TrailerWriter TrailerWriter::blob_with_max_size(std::uint64_t max_size,
                                                std::unique_ptr<DataSpool> spool) {
  return TrailerWriter(PacketType::Blob, max_size, std::move(spool));
}

// Every Plex field is validated before a writer exists, so a writer never holds an invalid group,
// app, location or TAI; the parsed TAI is discarded and its text is kept as given.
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
  // The key is checked before the Plex fields; seal_by_ holds the verification key in its 'V' text
  // form, which both the opening line and the Seal-By line size in make_hashers use.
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

// Gives the same 'V' text that a Seal writer puts after "seal/" in its opening line, without
// building a writer.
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

// Only a hint: ignored once data has started, after finish, or when the length is fixed (the spool
// is gone then); capping at max_size_ keeps an oversized announcement from reserving more than the
// limit.
void TrailerWriter::announce_data_length(std::uint64_t length) {
  if (started_ || finished_ || fixed_length_) return;
  spool_->reserve(std::min(length, max_size_));
}

// A fixed length lets make_hashers size every prefix up front, so data is hashed as it is written
// and the spool is released; finish_packet(true) then fails, while finish still works. Allowed
// once and only before any data.
Result<void> TrailerWriter::fix_data_length(std::uint64_t length) {
  if (finished_) return fail(std::string(kFinished));
  if (started_ || fixed_length_) {
    return fail(ErrorCode::Internal, "Data length must be fixed before any data");
  }
  if (length > max_size_) return fail("Data size exceeds {} byte limit", max_size_);
  fixed_length_ = length;
  spool_.reset();
  return {};
}

TrailerWriter::Hashers TrailerWriter::make_hashers(std::uint64_t data_length) const {
  // Each layer's prefix: its own lines, the mark line of the layer inside
  // and that layer's prefix; the innermost is the Data-Length line and LF.
  const std::uint64_t blob = length_lines_size(data_length);
  Hashers hashers{vsb3::DeferredPrefixHasher(blob), std::nullopt, std::nullopt};
  if (type_ == PacketType::Blob) return hashers;
  // Example: with two extra headers, plex is the four field lines plus both header lines, one mark
  // line, then the Blob's Data-Length prefix.
  const std::uint64_t plex = plex_header_lines().size() + kMarkLineSize + blob;
  hashers.plex.emplace(plex);
  if (type_ == PacketType::Seal) {
    // The Seal prefix is sized before any signing: the signature text has the fixed size
    // kSignatureTextSize, so the Seal lines' length is known before the Plex hash exists.
    const std::size_t seal_lines = header_line_size(kSealByName, seal_by_) +
                                   kSealSigPrefix.size() + kSignatureTextSize + 1;
    hashers.seal.emplace(seal_lines + kMarkLineSize + plex);
  }
  return hashers;
}

void TrailerWriter::Hashers::update(std::string_view data) {
  // A whole segment is replayed at once: its layers are hashed side by side.
  vsb3::DeferredPrefixHasher* const layers[] = {seal ? &*seal : nullptr, plex ? &*plex : nullptr,
                                                &blob};
  update_layer_hashers(layers, data);
}

// The header is kept in headers_ because plex_header_lines rebuilds the Plex prefix from it at
// finish; the returned line is for the caller to emit now.
Result<std::string> TrailerWriter::write_header(std::string_view name, std::string_view value) {
  if (finished_) return fail(std::string(kFinished));
  if (type_ == PacketType::Blob) return fail("Blob packets do not support custom headers");
  // The headers are part of the prefix whose length the hashers fixed.
  if (hashers_) {
    return fail(ErrorCode::Internal, "Headers must come before data when the data length is fixed");
  }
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
  // Names must come in non-decreasing byte order; an equal name passes, so the same name may be
  // written twice.
  if (!headers_.empty() && name < std::string_view(headers_.back().name)) {
    return fail("Headers must be sorted: '{}' must come after '{}'", name, headers_.back().name);
  }
  headers_.push_back({std::string(name), std::string(value)});
  std::string line;
  line.reserve(header_line_size(name, value));
  append_header_line(line, name, value);
  return line;
}

// The Plex and Seal lines repeat the group, app and location validated by make_plex; the Seal line
// ends with seal_by_.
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

// Both limits are checked before anything is hashed, spooled or emitted, so a rejected call
// changes no state. The subtraction cannot wrap because data_len_ never exceeds max_size_ or the
// fixed length.
Result<void> TrailerWriter::write_data_to(std::string_view data, std::string& out) {
  if (finished_) return fail(std::string(kFinished));
  if (data.size() > max_size_ - data_len_) return fail("Data size exceeds {} byte limit", max_size_);
  if (fixed_length_) {
    if (data.size() > *fixed_length_ - data_len_) {
      return fail(ErrorCode::Invalid, "Data changed size while read: more than {} bytes",
                  *fixed_length_);
    }
    // Made on the first data, sized for the fixed length; their existence is what makes
    // write_header refuse further headers.
    if (!hashers_) hashers_.emplace(make_hashers(*fixed_length_));
    hashers_->update(data);
  } else {
    VUSK_TRY(spool_->append(data));
  }
  // The opening line is emitted only after the data has been accepted, so a failed first write
  // emits nothing.
  if (!started_) {
    append_opening_line(out);
    started_ = true;
  }
  escaper_.write(data, out);
  // data_len_ counts raw bytes, not escaped output; it feeds the Data-Length line and the prefix
  // sizes.
  data_len_ += data.size();
  return {};
}

Result<std::string> TrailerWriter::write_data(std::string_view data) {
  std::string out;
  // Extra room is reserved only on the first write, when the opening line precedes the data.
  out.reserve(data.size() + (started_ ? 0 : 128));
  VUSK_TRY(write_data_to(data, out));
  return out;
}

// Built the same way for make_hashers and for finish_packet, so the prefix length fixed up front
// matches the lines hashed and emitted at the end.
std::string TrailerWriter::plex_header_lines() const {
  std::string lines;
  append_plex_field_lines(lines, {group_, app_, location_, tai_});
  for (const Header& header : headers_) append_header_line(lines, header.name, header.value);
  return lines;
}

// finished_ is set before any check, so a finish that fails cannot be retried; the writer is spent
// either way.
Result<TrailerEnd> TrailerWriter::finish_packet(bool build_packet) {
  if (finished_) return fail(std::string(kFinished));
  finished_ = true;
  // write_data_to already rejects data beyond the fixed length, so this catches data that stopped
  // short.
  if (fixed_length_ && data_len_ != *fixed_length_) {
    return fail(ErrorCode::Invalid, "Data changed size while read: {} of {} bytes", data_len_,
                *fixed_length_);
  }
  if (build_packet && !spool_) {
    return fail(ErrorCode::Internal, "The normal form needs the data spooled");
  }
  // On the spooled path the hashers start here, from the final length, and receive the whole spool
  // in one replay.
  if (!hashers_) {
    // Every hash from one pass over the spool.
    hashers_.emplace(make_hashers(data_len_));
    if (spool_) {
      VUSK_TRY(spool_->replay([this](std::string_view piece) { hashers_->update(piece); }));
    }
  }
  const auto finalize = [](const vsb3::DeferredPrefixHasher& hasher, char type,
                           std::string_view prefix) -> Result<std::pair<Bytes32, std::string>> {
    // finalize fails when the prefix rebuilt here differs in length from the one the hasher was
    // sized for.
    const std::optional<Bytes32> digest = hasher.finalize(prefix);
    if (!digest) {
      return fail(ErrorCode::Internal, "Hash prefix of {} bytes, {} expected", prefix.size(),
                  hasher.prefix_length());
    }
    return std::pair<Bytes32, std::string>(*digest, vsb3::t_b64a_h3_encode(type, *digest));
  };

  TrailerEnd end;
  std::string& out = end.bytes;
  if (!started_) {
    append_opening_line(out);
    started_ = true;
  }
  // The escaped data is closed before the first closing line is appended after it.
  escaper_.finish(out);
  // Everything the outermost hash covers, except the data that ends it.
  std::string head = length_lines(data_len_);
  VUSK_ASSIGN_OR_RETURN(const auto blob, finalize(hashers_->blob, 'B', head));
  out.append("\n");
  append_closing_line(out, blob.second);

  if (type_ == PacketType::Blob) {
    end.hash = blob.second;
  } else {
    const std::string lines = plex_header_lines();
    // Each outer prefix is its own lines, the mark line of the inner hash, then the inner prefix;
    // head grows outward, so after the Seal step it holds the Seal prefix.
    head = lines + mark_line(blob.second) + head;
    VUSK_ASSIGN_OR_RETURN(const auto plex, finalize(*hashers_->plex, 'P', head));
    out.append(lines);
    append_closing_line(out, plex.second);
    end.hash = plex.second;

    if (type_ == PacketType::Seal) {
      // The signature covers the raw Plex digest, not its text; the verification key written into
      // the Seal lines comes from the signature result.
      auto signature = vsb3::schnorr_blake3_sign(*key_, plex.first);
      if (!signature) return fail("Sign error: {}", signature.error().to_string());
      std::string seal_lines;
      append_seal_lines(seal_lines, vsb3::t_b64a_h3_encode('V', signature->verification_key),
                        vsb3::b64a_encode(signature->sig));
      head = seal_lines + mark_line(plex.second) + head;
      VUSK_ASSIGN_OR_RETURN(const auto seal, finalize(*hashers_->seal, 'S', head));
      out.append(seal_lines);
      append_closing_line(out, seal.second);
      end.hash = seal.second;
    }
  }

  if (build_packet) {
    // The normal form is the outermost hash's mark line, the outermost prefix and then the raw
    // data replayed from the spool, reserved in one step because its final size is already known.
    std::string packet = mark_line(end.hash);
    reserve_with_huge_pages(packet,
                            packet.size() + head.size() + static_cast<std::size_t>(data_len_));
    packet.append(head);
    VUSK_TRY(spool_->replay([&](std::string_view piece) { packet.append(piece); }));
    end.normal_form = std::move(packet);
  }
  return end;
}

// Finishes without the normal form, so it also works after fix_data_length has released the spool.
Result<FrameEnd> TrailerWriter::finish() {
  VUSK_ASSIGN_OR_RETURN(TrailerEnd end, finish_packet(false));
  return FrameEnd{std::move(end.bytes), std::move(end.hash)};
}

}  // namespace vusk::packet
