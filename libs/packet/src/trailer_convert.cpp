#include "vusk/packet/trailer_convert.hpp"

#include <algorithm>
#include <cstring>

#include "vusk/common/decimal.hpp"
#include "vusk/common/fail.hpp"
#include "vusk/common/huge_pages.hpp"
#include "vusk/common/utf8.hpp"
#include "vusk/packet/build.hpp"
#include "vusk/packet/hash.hpp"
#include "vusk/packet/limits.hpp"
#include "vusk/packet/marks.hpp"
#include "vusk/packet/normal_form.hpp"
#include "vusk/packet/trailer_escape.hpp"
#include "vusk/packet/trailer_hash_ahead.hpp"
#include "vusk/packet/validate.hpp"

namespace vusk::packet {
namespace {

// "SM: " — how every opening and closing line of the trailer form begins.
constexpr std::string_view kLineStart = "\xE2\x8B\xAF\xF0\x9F\x96\xA7: ";
static_assert(kLineStart.size() == 9);
// Escaped data is handed to the output in pieces of about this size.
constexpr std::size_t kPiece = 1024 * 1024;

// LF, "SM: ", the type letter and ".": what begins a closing line.
std::string closing_prefix(char type) {
  std::string prefix = "\n";
  prefix.append(kLineStart).push_back(type);
  prefix.push_back('.');
  return prefix;
}

Result<void> write_escaped(const ByteOutput& out, std::string_view data) {
  StreamEscaper escaper;
  std::string piece;
  do {
    const std::string_view next = data.substr(0, kPiece);
    data.remove_prefix(next.size());
    piece.clear();
    escaper.write(next, piece);
    if (data.empty()) escaper.finish(piece);
    VUSK_TRY(out(piece));
  } while (!data.empty());
  return {};
}

Result<void> write_closing(const ByteOutput& out, std::string_view hash, bool after_data) {
  std::string line = after_data ? "\n" : "";
  line.append(kLineStart).append(hash).append("\n");
  return out(line);
}

std::string opening_line(char type, const Unpacked& unpacked, std::string_view view) {
  std::string line(kLineStart);
  line.push_back(type);
  line.append(" //").append(unpacked.group.value_or("")).append("/");
  line.append(unpacked.app.value_or("")).append("/");
  line.append(unpacked.location.value_or("")).append("/|/").append(view).append("\n");
  return line;
}

std::string plex_header_text(const Unpacked& unpacked) {
  std::string text;
  (void)write_plex_headers(
      [&](std::string_view bytes) -> Result<void> {
        text.append(bytes);
        return {};
      },
      unpacked);
  return text;
}

// The lines of a header section: split at LF, a CR before an LF dropped,
// empty lines skipped, a last piece without LF kept.
template <class Visit>
Result<void> for_each_line(std::string_view bytes, Visit&& visit) {
  while (!bytes.empty()) {
    const std::size_t lf = bytes.find('\n');
    std::string_view line = bytes.substr(0, lf);
    bytes.remove_prefix(lf == std::string_view::npos ? bytes.size() : lf + 1);
    if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    const std::size_t colon = line.find(": ");
    if (colon == std::string_view::npos) return fail("Invalid header format");
    VUSK_TRY(visit(line.substr(0, colon), line.substr(colon + 2)));
  }
  return {};
}

Result<void> check_utf8(std::string_view bytes, std::string_view context) {
  std::string fault = utf8_error(bytes);
  if (fault.empty()) return {};
  return Unexpected(Error(std::move(fault)).add_context(std::string(context)));
}

// The data of an escaped section: the section itself when nothing in it is
// escaped, as with most data, so a segment is not copied once more just to
// be unescaped; else its unescaping, held in `owned`. The first `clean`
// bytes are known to hold no escaped pattern.
std::string_view unescaped(std::string_view escaped, std::string& owned, std::uint64_t clean = 0) {
  // No escaped pattern lies wholly in the first `clean` bytes.
  const std::size_t from = static_cast<std::size_t>(
      std::min<std::uint64_t>(escaped.size(), clean - std::min<std::uint64_t>(clean, kEscapedPattern.size() - 1)));
  if (!holds_escaped_pattern(escaped.substr(from))) return escaped;
  owned = unescape_stream_mark(escaped);
  return owned;
}

// The typed hash text of the pieces taken as one.
std::string hash_of(char type, std::initializer_list<std::string_view> pieces) {
  return calculate_hash(type, std::span(pieces.begin(), pieces.size()));
}

Result<Packet> blob_from_trailer(std::string_view x, std::string bytes) {
  static constexpr std::size_t kDataStart = 11;
  if (x.substr(0, kDataStart) != std::string(kLineStart) + "B\n") {
    return fail("Invalid blob trailer opening");
  }
  const std::size_t p = x.find(closing_prefix('B'), kDataStart);
  if (p == std::string_view::npos) return fail("Missing blob closing mark");
  std::string owned;
  const std::string_view data = unescaped(x.substr(kDataStart, p - kDataStart), owned);
  VUSK_ASSIGN_OR_RETURN(const std::string_view declared, extract_hash_from_closing(x.substr(p + 1)));
  VUSK_TRY(create_blob_into(bytes, data));
  Packet packet = Packet::from_trusted(std::move(bytes));
  if (packet.pkt_hash() != declared) {
    return fail("Hash mismatch: computed {} but trailer declared {}", packet.pkt_hash(), declared);
  }
  return packet;
}

// Where the parts of a trailer-form Plex or Seal lie in its bytes `x`.
struct TrailerLayers {
  std::size_t data_start = 0;
  std::string_view data;  // in `x`, or its unescaping
  bool escaped = false;   // data is left escaped (no unescaping asked for)
  std::size_t pp = 0;     // the plex closing
  std::size_t ss = 0;     // the seal closing (Seal only)
  PlexHeaders headers;
};

// Finds the closings and reads the opening line and the plex headers; the
// data is unescaped into `owned` when anything in it was escaped, or only
// found escaped when `owned` is null.
Result<TrailerLayers> read_layers(std::string_view x, char type, TrailerHashAhead* ahead,
                                  std::string* owned) {
  const bool seal = type == 'S';
  const std::size_t opening_end = x.find('\n');
  if (opening_end == std::string_view::npos) {
    return fail(seal ? "Missing newline in seal trailer opening"
                     : "Missing newline in plex trailer opening");
  }
  const std::string_view line = x.substr(0, opening_end + 1);
  VUSK_TRY(check_utf8(line, "Invalid UTF-8 in opening line"));
  VUSK_ASSIGN_OR_RETURN(const std::optional<OpeningCoordinate> opening,
                        parse_opening_coordinate(line, type));

  TrailerLayers layers;
  const std::size_t data_start = opening_end + 1;
  layers.data_start = data_start;
  // Bytes found clean while they arrived are not searched again.
  const std::uint64_t clean = std::min<std::uint64_t>(
      seal && ahead != nullptr ? ahead->clean_length(data_start) : 0, x.size() - data_start);
  const std::size_t b = x.find(closing_prefix('B'), data_start + static_cast<std::size_t>(clean));
  if (b == std::string_view::npos) return fail("Missing blob closing mark");
  layers.data = x.substr(data_start, b - data_start);
  if (owned != nullptr) {
    layers.data = unescaped(layers.data, *owned, clean);
  } else {
    layers.escaped = holds_escaped_pattern(layers.data);
  }
  layers.pp = x.find(closing_prefix('P'), b + 1);
  if (layers.pp == std::string_view::npos) return fail("Missing plex closing mark");
  if (seal) {
    layers.ss = x.find(closing_prefix('S'), layers.pp + 1);
    if (layers.ss == std::string_view::npos) return fail("Missing seal closing mark");
  }

  // The blob closing line ends at an LF no later than pp (pp is an LF). The
  // section keeps the LF at pp, which ends its last line, so that a CR
  // before it is dropped like a CR before any other LF.
  const std::size_t blob_line_end = x.find('\n', b + 1);
  const std::string_view plex_section = x.substr(blob_line_end + 1, layers.pp - blob_line_end);
  VUSK_ASSIGN_OR_RETURN(layers.headers, parse_plex_headers(plex_section));
  VUSK_TRY(validate_opening_coordinate(opening, layers.headers.group, layers.headers.app,
                                       layers.headers.location));
  return layers;
}

// What a Seal's trailer says after its plex closing.
struct SealTrailer {
  SealHeaders headers;
  std::string_view declared;
};

Result<SealTrailer> read_seal_trailer(std::string_view x, const TrailerLayers& layers) {
  const std::size_t plex_line_end = x.find('\n', layers.pp + 1);
  const std::string_view seal_section = x.substr(plex_line_end + 1, layers.ss - plex_line_end);
  SealTrailer seal;
  VUSK_ASSIGN_OR_RETURN(seal.headers, parse_seal_headers(seal_section));
  VUSK_ASSIGN_OR_RETURN(seal.declared, extract_hash_from_closing(x.substr(layers.ss + 1)));
  return seal;
}

PlexFields plex_fields(const PlexHeaders& headers) {
  return {headers.group, headers.app, headers.location, headers.tai};
}

Result<Packet> plex_or_seal_from_trailer(std::string_view x, char type, std::string bytes,
                                         TrailerHashAhead* ahead) {
  std::string owned;
  VUSK_ASSIGN_OR_RETURN(const TrailerLayers layers, read_layers(x, type, ahead, &owned));
  const std::string_view data = layers.data;
  const PlexHeaders& headers = layers.headers;

  // An existing packet's headers are carried through as they are: the
  // reader's rules hold for them, not the stricter ones the builder applies
  // to new headers.
  const PlexFields fields = plex_fields(headers);
  if (type != 'S') {
    // In the order the reader requires (the name up to its first ":"), so
    // extra headers listed in another order give the same Plex.
    std::vector<HeaderPair> extra = headers.extra;
    std::stable_sort(extra.begin(), extra.end(), [](const HeaderPair& a, const HeaderPair& b) {
      return a.name.substr(0, a.name.find(':')) < b.name.substr(0, b.name.find(':'));
    });
    bytes.clear();
    reserve_with_huge_pages(bytes, plex_size(fields, extra, data.size()));
    append_plex(bytes, fields, extra, data);
    VUSK_TRY(validate_plex(bytes));
    if (data.size() > kMaxData) return fail(ErrorCode::TooLarge, "Data size exceeds 32 MiB limit");
    VUSK_ASSIGN_OR_RETURN(const std::string_view declared,
                          extract_hash_from_closing(x.substr(layers.pp + 1)));
    Packet packet = Packet::from_trusted(std::move(bytes));
    if (packet.pkt_hash() != declared) {
      return fail("Hash mismatch: computed {} but trailer declared {}", packet.pkt_hash(),
                  declared);
    }
    return packet;
  }

  VUSK_ASSIGN_OR_RETURN(const SealTrailer seal, read_seal_trailer(x, layers));
  const SealHeaders& seal_headers = seal.headers;
  bytes.clear();
  reserve_with_huge_pages(bytes, seal_before_data_size(seal_headers.seal_by, seal_headers.seal_sig,
                                                       fields, headers.extra, data.size()) +
                                     data.size());
  std::optional<SealDataHashers> started;
  if (ahead != nullptr) {
    SealPrefixLengths lengths;
    lengths.blob = length_lines_size(data.size());
    lengths.plex = plex_lines_size(fields, headers.extra) + kMarkLineSize + lengths.blob;
    lengths.seal = header_line_size(kSealByName, seal_headers.seal_by) +
                   header_line_size(kSealSigName, seal_headers.seal_sig) + kMarkLineSize +
                   lengths.plex;
    started = ahead->take(lengths, layers.data_start);
    // What was hashed ahead are the bytes that carry the data: the data
    // itself only when nothing in it was escaped.
    if (data.data() != x.data() + layers.data_start) started.reset();
  }
  const std::string seal_hash =
      append_seal(bytes, seal_headers.seal_by, seal_headers.seal_sig, fields, headers.extra, data,
                  started ? &*started : nullptr);
  if (seal_hash != seal.declared) {
    return fail("Hash mismatch: computed {} but trailer declared {}", seal_hash, seal.declared);
  }
  return Packet::from_trusted(std::move(bytes));
}

}  // namespace

static Result<Packet> trailer_to_packet_with(std::string_view bytes, std::string buffer,
                                             TrailerHashAhead* ahead);

std::string compute_blob_hash(std::string_view data) { return blob_hash_text(data); }

Result<void> write_plex_headers(const ByteOutput& out, const Unpacked& unpacked) {
  std::string lines;
  append_plex_lines(lines,
                    {unpacked.group.value_or(""), unpacked.app.value_or(""),
                     unpacked.location.value_or(""), unpacked.tai.value_or("")},
                    unpacked.custom_headers());
  return out(lines);
}

Result<std::string> packet_to_trailer(const Packet& packet, const ByteOutput& out) {
  const PacketType type = packet.packet_type();
  if (type == PacketType::Null) return fail("Null packets cannot be converted to trailer format");
  const std::string_view own_hash = packet.pkt_hash();
  if (type == PacketType::Blob) {
    VUSK_TRY(out(std::string(kLineStart) + "B\n"));
    VUSK_TRY(write_escaped(out, packet.data()));
    VUSK_TRY(write_closing(out, own_hash, true));
    return std::string(own_hash);
  }

  const Unpacked unpacked = packet.unpack();
  const std::string blob_hash = compute_blob_hash(unpacked.data);
  if (type == PacketType::Plex) {
    VUSK_TRY(out(opening_line('P', unpacked, "plex")));
    VUSK_TRY(write_escaped(out, unpacked.data));
    VUSK_TRY(write_closing(out, blob_hash, true));
    VUSK_TRY(write_plex_headers(out, unpacked));
    VUSK_TRY(write_closing(out, own_hash, false));
    return std::string(own_hash);
  }

  const std::string_view seal_by = unpacked.seal_by.value_or("");
  const std::string lines = plex_header_text(unpacked);
  std::string plex_head = lines;
  append_mark_line(plex_head, blob_hash);
  append_length_lines(plex_head, unpacked.data.size());
  const std::string plex_hash = hash_of('P', {plex_head, unpacked.data});
  VUSK_TRY(out(opening_line('S', unpacked, std::string("seal/").append(seal_by))));
  VUSK_TRY(write_escaped(out, unpacked.data));
  VUSK_TRY(write_closing(out, blob_hash, true));
  VUSK_TRY(out(lines));
  VUSK_TRY(write_closing(out, plex_hash, false));
  std::string seal_lines;
  append_seal_lines(seal_lines, seal_by, unpacked.seal_sig.value_or(""));
  VUSK_TRY(out(seal_lines));
  VUSK_TRY(write_closing(out, own_hash, false));
  return std::string(own_hash);
}

Result<Packet> trailer_to_packet(std::string_view bytes) {
  return trailer_to_packet(bytes, std::string());
}

Result<Packet> trailer_to_packet(std::string_view bytes, std::string buffer) {
  return trailer_to_packet_with(bytes, std::move(buffer), nullptr);
}

Result<Packet> trailer_to_packet(std::string_view bytes, std::string buffer,
                                 TrailerHashAhead& ahead) {
  return trailer_to_packet_with(bytes, std::move(buffer), &ahead);
}

std::optional<Packet> seal_trailer_in_place(std::string& storage, std::size_t at,
                                            std::size_t size) {
  const std::string_view x = std::string_view(storage).substr(at, size);
  if (x.size() <= kLineStart.size() || !x.starts_with(kLineStart) || x[kLineStart.size()] != 'S') {
    return std::nullopt;
  }
  const Result<TrailerLayers> layers = read_layers(x, 'S', nullptr, nullptr);
  // Escaped data is not what the packet holds: only the copy unescapes it.
  if (!layers || layers->escaped) return std::nullopt;
  const Result<SealTrailer> seal = read_seal_trailer(x, *layers);
  if (!seal) return std::nullopt;
  const PlexFields fields = plex_fields(layers->headers);
  const std::string_view data = layers->data;
  const std::size_t data_at = at + layers->data_start;
  const std::size_t head_size = seal_before_data_size(
      seal->headers.seal_by, seal->headers.seal_sig, fields, layers->headers.extra, data.size());
  if (head_size > data_at) return std::nullopt;
  // Built and compared while the trailer is still whole: a mismatch leaves
  // it for the copying conversion to report.
  std::string head;
  head.reserve(head_size);
  const std::string seal_hash = append_seal_before_data(
      head, seal->headers.seal_by, seal->headers.seal_sig, fields, layers->headers.extra, data);
  if (seal_hash != seal->declared) return std::nullopt;
  const std::size_t data_size = data.size();
  // The data moves towards the front (never past where it was), the lines
  // before it go in front of it, and everything after it is cut off.
  std::memmove(storage.data() + head_size, storage.data() + data_at, data_size);
  std::memcpy(storage.data(), head.data(), head_size);
  storage.resize(head_size + data_size);
  std::string bytes = std::move(storage);
  storage.clear();
  return Packet::from_trusted(std::move(bytes));
}

static Result<Packet> trailer_to_packet_with(std::string_view bytes, std::string buffer,
                                             TrailerHashAhead* ahead) {
  if (bytes.size() < kLineStart.size() || bytes.substr(0, kLineStart.size()) != kLineStart) {
    return fail("Missing opening stream mark");
  }
  if (bytes.size() == kLineStart.size()) return fail("Missing packet type");
  const char type = bytes[kLineStart.size()];
  switch (type) {
    case 'B':
      return blob_from_trailer(bytes, std::move(buffer));
    case 'P':
    case 'S':
      return plex_or_seal_from_trailer(bytes, type, std::move(buffer), ahead);
    default:
      return fail("Unknown packet type in trailer format: {}", byte_as_char(type));
  }
}

Result<std::optional<OpeningCoordinate>> parse_opening_coordinate(std::string_view line,
                                                                  char type) {
  if (line.size() <= kLineStart.size() || line.substr(0, kLineStart.size()) != kLineStart ||
      line[kLineStart.size()] != type) {
    return fail("Invalid opening line");
  }
  std::string_view rest = line.substr(kLineStart.size() + 1);
  if (rest.empty() || rest == "\n") return std::optional<OpeningCoordinate>();
  if (rest.substr(0, 3) != " //") return fail("Opening coordinate must start with //");
  rest.remove_prefix(3);
  while (!rest.empty() && rest.back() == '\n') rest.remove_suffix(1);
  const std::size_t view = rest.find("/|/");
  if (view == std::string_view::npos) return fail("Opening coordinate missing /|/");
  std::string_view coordinate = rest.substr(0, view);
  const std::size_t group_end = coordinate.find('/');
  if (group_end == std::string_view::npos) return fail("Opening coordinate missing app segment");
  OpeningCoordinate opening;
  opening.group = coordinate.substr(0, group_end);
  coordinate.remove_prefix(group_end + 1);
  const std::size_t app_end = coordinate.find('/');
  if (app_end == std::string_view::npos) {
    return fail("Opening coordinate missing location segment");
  }
  opening.app = coordinate.substr(0, app_end);
  opening.location = coordinate.substr(app_end + 1);
  return std::optional<OpeningCoordinate>(opening);
}

Result<void> validate_opening_coordinate(const std::optional<OpeningCoordinate>& opening,
                                         std::string_view group, std::string_view app,
                                         std::string_view location) {
  if (!opening) return {};
  if (opening->group != group) {
    return fail("Opening coordinate group '{}' does not match header '{}'", opening->group, group);
  }
  if (opening->app != app) {
    return fail("Opening coordinate app '{}' does not match header '{}'", opening->app, app);
  }
  if (opening->location != location) {
    return fail("Opening coordinate location '{}' does not match header '{}'", opening->location,
                location);
  }
  return {};
}

Result<std::string_view> extract_hash_from_closing(std::string_view bytes) {
  VUSK_TRY(check_utf8(bytes, "Invalid UTF-8 in hash line"));
  if (bytes.substr(0, kLineStart.size()) != kLineStart) return fail("Invalid closing mark format");
  std::string_view hash = bytes.substr(kLineStart.size());
  while (!hash.empty() && hash.back() == '\n') hash.remove_suffix(1);
  return hash;
}

Result<PlexHeaders> parse_plex_headers(std::string_view bytes) {
  VUSK_TRY(check_utf8(bytes, "Invalid UTF-8 in headers"));
  PlexHeaders headers;
  VUSK_TRY(for_each_line(bytes, [&](std::string_view name, std::string_view value) -> Result<void> {
    if (name == kGroupName) {
      headers.group = value;
    } else if (name == kAppName) {
      headers.app = value;
    } else if (name == kLocationName) {
      headers.location = value;
    } else if (name == kTaiName) {
      headers.tai = value;
    } else {
      headers.extra.push_back({name, value});
    }
    return {};
  }));
  if (headers.group.empty()) return fail("Missing Group header");
  if (headers.app.empty()) return fail("Missing App header");
  if (headers.location.empty()) return fail("Missing Location header");
  if (headers.tai.empty()) return fail("Missing TAI header");
  return headers;
}

Result<SealHeaders> parse_seal_headers(std::string_view bytes) {
  VUSK_TRY(check_utf8(bytes, "Invalid UTF-8 in seal headers"));
  SealHeaders headers;
  VUSK_TRY(for_each_line(bytes, [&](std::string_view name, std::string_view value) -> Result<void> {
    if (name == kSealByName) {
      headers.seal_by = value;
    } else if (name == kSealSigName) {
      headers.seal_sig = value;
    } else {
      return fail("Unexpected header in seal section: {}", name);
    }
    return {};
  }));
  if (headers.seal_by.empty()) return fail("Missing Seal-By header");
  if (headers.seal_sig.empty()) return fail("Missing Seal-Sig header");
  return headers;
}

}  // namespace vusk::packet
