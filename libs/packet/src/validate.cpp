/*
 * Checks whether bytes form a well-formed Blob, Plex, Seal or Null packet and returns the first
 * failure as an error. A Seal check reads its two signing headers, runs the Plex check on the
 * nested Plex, then verifies the signature over that Plex's hash. A Plex check validates its
 * coordinate and extra headers, then runs the Blob check on the nested Blob. The Hashes flag is
 * passed down that chain and decides whether mark-line hashes are recomputed. Null packets are
 * checked on their own, by header rules and a Data-Length match.
 */
#include "vusk/packet/validate.hpp"

#include <algorithm>
#include <array>
#include <string>

#include "packet_log.hpp"
#include "vusk/common/decimal.hpp"
#include "vusk/common/fail.hpp"
#include "vusk/common/redact.hpp"
#include "vusk/common/utf8.hpp"
#include "vusk/packet/hash.hpp"
#include "vusk/packet/limits.hpp"
#include "vusk/packet/marks.hpp"
#include "vusk/packet/normal_form.hpp"
#include "vusk/packet/name_rules.hpp"
#include "vusk/packet/read.hpp"
#include "vusk/packet/tai.hpp"
#include "vusk/packet/unicode.hpp"
#include "vusk/vsb3/b64a.hpp"
#include "vusk/vsb3/blake3.hpp"
#include "vusk/vsb3/schnorr.hpp"
#include "vusk/vsb3/typed_text.hpp"

namespace vusk::packet {
namespace {

using detail::packet_log;

// LF, then the start of a Blob's mark line: where a Plex's Blob begins.
constexpr std::string_view kBlobStart = "\n\xF0\x9F\x96\xA7: B.";
// LF, then the mark and ":": where a Seal's Plex begins.
constexpr std::string_view kNestedStart = "\n\xF0\x9F\x96\xA7:";
// Keeps the local search strings in step with the shared constants: without its leading LF,
// kBlobStart must be the Blob mark start, and the four bytes after the LF in kNestedStart must be
// the mark itself.
static_assert(kBlobStart.substr(1) == kBlobMarkStart && kNestedStart.substr(1, 4) == kMark);

// The pieces of a text split at every LF (the piece after a final LF
// counts, empty), taken one by one: hostile input may hold millions.
class Lines {
 public:
  explicit Lines(std::string_view text) : rest_(text) {}
  // Hands out one piece per call and returns false only after the last one: "a\nb\n" gives "a",
  // "b", "" and then false, and an empty text gives one empty piece.
  bool next(std::string_view& line) {
    if (done_) return false;
    const std::size_t end = rest_.find('\n');
    line = rest_.substr(0, end);
    if (end == std::string_view::npos) {
      done_ = true;
    } else {
      rest_.remove_prefix(end + 1);
    }
    return true;
  }

 private:
  std::string_view rest_;
  bool done_ = false;
};

// One more than the number of LFs, matching what Lines hands out: "a\nb\n" counts 3 and an empty
// text counts 1.
std::size_t count_pieces(std::string_view text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
}

// Fails with `message`, the UTF-8 fault of `text` below it, unless `text`
// is valid UTF-8.
Result<void> require_utf8(std::string_view text, std::string_view message) {
  if (is_valid_utf8(text)) return {};
  return Unexpected(Error(utf8_error(text)).add_context(std::string(message)));
}

// The mark line a packet of `type` must begin with, given its body.
std::string expected_mark_line(char type, std::string_view body) {
  // The hash covers only the body after the mark line, so the expected line can be built from the
  // rest of the packet and compared with its first line.
  std::string line = mark_line(vsb3::t_b64a_h3_encode(type, vsb3::blake3_hash(body)));
  line.pop_back();  // compared without its LF
  return line;
}

std::size_t count_chars(std::string_view utf8) {
  std::size_t n = 0;
  // Counts every byte that is not a UTF-8 continuation byte (10xxxxxx), which for valid UTF-8 is
  // the number of code points: NFC "é" is two bytes but counts 1.
  for (const char c : utf8) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

}  // namespace

namespace {

// Whether a validator recomputes the hashes; bytes this library just built
// from hashes it computed need every other check, not those.
enum class Hashes { Check, Known };

// Only a mark line and a Data-Length line may come before the blank line. Because the header part
// ends in LF, those two lines make 3 pieces, and any extra header line makes 4 and is refused.
Result<void> blob_checks(std::string_view bytes, Hashes hashes) {
  const auto parts = try_headers_data(bytes);
  if (!parts) return fail("missing \n\n");
  const std::string_view headers = parts->headers;
  VUSK_TRY(require_utf8(headers, "Invalid UTF-8 in headers"));
  if (count_pieces(headers) != 3) return fail("Blob packets cannot have custom headers");
  std::array<std::string_view, 2> lines;
  Lines walk(headers);
  walk.next(lines[0]);
  walk.next(lines[1]);
  if (!lines[0].starts_with(kBlobMarkStart)) {
    return fail("Missing Blob mark line (expected '\xF0\x9F\x96\xA7: B.')");
  }
  if (!lines[1].starts_with(kLengthPrefix)) return fail("Missing Data-Length header");

  // The header part the builder would write for this data. The length line
  // is compared first, so that a wrong one costs no hashing.
  const std::string length = length_lines(parts->data.size());
  // length_lines ends with the LF of the length line and the blank line's LF; dropping both leaves
  // the bare line, so 5 data bytes must give exactly "Data-Length: 5".
  if (lines[1] != std::string_view(length).substr(0, length.size() - 2)) {
    return fail("Bad Blob headers ");
  }
  // Known stops here: the length line still had to match, but the mark line's hash is not
  // recomputed.
  if (hashes == Hashes::Known) return {};
  auto hasher = vsb3::Blake3Hasher::plain();
  // The hash covers the length line, the blank line and the data, fed in two pieces so no joined
  // copy is made; the mark line itself is not hashed.
  hasher.update(length).update(parts->data);
  const std::string blob_mark_line =
      mark_line(vsb3::t_b64a_h3_encode('B', hasher.finalize()));
  if (lines[0] != std::string_view(blob_mark_line).substr(0, blob_mark_line.size() - 1)) {
    return fail("Bad Blob headers ");
  }
  return {};
}

Result<void> plex_checks(std::string_view bytes, Hashes hashes) {
  vusk::log::debug(packet_log(), "Validating Plex packet");
  if (vusk::log::enabled(packet_log(), vusk::log::Level::Trace)) {
    // A request Plex may carry a signing key (ADD's Seal-By): never log it.
    vusk::log::trace(packet_log(), "Plex packet content: '{}'", redact_secrets(lossy_utf8(bytes)));
  }
  // Too short to hold a mark line, so neither the hash nor the substr calls below could work.
  if (bytes.size() < kMarkLineSize) return fail("Missing data - less than full markline");
  if (hashes == Hashes::Check) {
    const std::string expected = expected_mark_line('P', bytes.substr(kMarkLineSize));
    // The mark line's last byte must be its LF; the hash was taken over everything after it.
    if (bytes.substr(0, kMarkLineSize - 1) != expected || bytes[kMarkLineSize - 1] != '\n') {
      return fail("Invalid Plex markline - expected '{}' got '{}'", expected,
                  lossy_utf8(bytes.substr(0, kMarkLineSize - 1)));
    }
  }
  // The first LF followed by the Blob mark start ends the Plex headers; the Plex mark line sits at
  // offset 0 with no LF before it, so it cannot match.
  const auto blob_start = find_subslice(bytes, kBlobStart);
  if (!blob_start) return fail("Missing nested Blob header");
  // When the Blob begins right at the mark line's own LF there are no headers, and the empty text
  // then fails the four-header check.
  const std::string_view header_text =
      *blob_start > kMarkLineSize ? bytes.substr(kMarkLineSize, *blob_start - kMarkLineSize)
                                  : std::string_view();
  VUSK_TRY(validate_plex_headers(header_text));
  // Skips the LF so the Blob check finds its mark line at offset 0.
  return blob_checks(bytes.substr(*blob_start + 1), hashes);
}

}  // namespace

// Takes the text between the mark line and the Blob, which has no trailing LF, so any empty piece
// is a blank line. Group, App, Location and TAI must come first in that order, each with a value
// its rule accepts, and any extra headers follow them.
Result<void> validate_plex_headers(std::string_view text) {
  VUSK_TRY(require_utf8(text, "Invalid UTF-8 in headers"));
  if (!is_nfc(text)) return fail("Headers not NFC");
  if (count_pieces(text) < 4) return fail("Missing required headers");
  Lines walk(text);
  std::string_view line;

  struct Field {
    std::string_view prefix;
    std::string_view missing;
  };
  static constexpr std::array<Field, 4> kFields = {{
      {kGroupPrefix, "Missing Group header"},
      {kAppPrefix, "Missing App header"},
      {kLocationPrefix, "Missing Location header"},
      {kTaiPrefix, "Missing TAI header"},
  }};
  // The index picks the rule for each line; the last case is TAI, where only parse failure
  // matters.
  for (std::size_t i = 0; i < kFields.size(); ++i) {
    walk.next(line);
    if (!line.starts_with(kFields[i].prefix)) return fail(std::string(kFields[i].missing));
    const std::string_view value = line.substr(kFields[i].prefix.size());
    switch (i) {
      case 0:
        VUSK_TRY(validate_group_app(value, "Group"));
        break;
      case 1:
        VUSK_TRY(validate_group_app(value, "App"));
        break;
      case 2:
        VUSK_TRY(validate_location(value));
        break;
      default:
        VUSK_TRY(parse_tai(value));
        break;
    }
  }

  // Starts empty so the first name always passes; names must not decrease bytewise, so equal names
  // may repeat.
  std::string_view previous_name;
  for (std::size_t extra = 0; walk.next(line); ++extra) {
    if (line.empty()) return fail("Empty header line");
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return fail("Missing colon in header");
    const std::string_view name = line.substr(0, colon);
    // Checked before the count, so an out-of-order header beyond the limit is reported as
    // unsorted.
    if (name < previous_name) return fail("Extra headers not sorted by key name");
    previous_name = name;
    // extra counts from 0, so this refuses the header that follows the first kMaxExtraHeaders
    // ones.
    if (extra >= kMaxExtraHeaders) return fail("Too many extra headers");
    VUSK_TRY(validate_extra_header_line(line));
  }
  return {};
}

namespace {

// The Seal's header text is its mark line, Seal-By and Seal-Sig, followed by an LF and then the
// nested Plex.
Result<void> seal_checks(std::string_view bytes, Hashes hashes) {
  vusk::log::debug(packet_log(), "Validating Seal packet");
  if (bytes.size() < kMarkLineSize) return fail("Invalid Seal markline or hash");
  if (hashes == Hashes::Check) {
    const std::string expected = expected_mark_line('S', bytes.substr(kMarkLineSize));
    if (bytes.substr(0, kMarkLineSize - 1) != expected || bytes[kMarkLineSize - 1] != '\n') {
      return fail("Invalid Seal markline or hash");
    }
  }
  // The first LF followed by the mark begins the Plex, so the text before it is the Seal's own
  // mark line and headers, with no trailing LF.
  const auto plex_start = find_subslice(bytes, kNestedStart);
  if (!plex_start) return fail("Missing nested Plex packet");
  const std::string_view header_text = bytes.substr(0, *plex_start);
  VUSK_TRY(require_utf8(header_text, "Invalid UTF-8 in seal headers"));
  vusk::log::trace(packet_log(), "Seal header text: {}", header_text);

  // The three pieces are the mark line, Seal-By and Seal-Sig; lines[0] is not read again because
  // its hash was handled above.
  if (count_pieces(header_text) != 3) {
    return fail("Seal packets can only have Seal-By and Seal-Sig headers");
  }
  std::array<std::string_view, 3> lines;
  Lines walk(header_text);
  for (std::string_view& line : lines) walk.next(line);
  if (!lines[1].starts_with(kSealByPrefix)) return fail("Missing or invalid Seal-By header");
  if (!lines[2].starts_with(kSealSigPrefix)) return fail("Missing or invalid Seal-Sig header");

  Bytes64 signature{};
  auto sig_size = vsb3::b64a_decode_into(lines[2].substr(kSealSigPrefix.size()), signature);
  if (!sig_size) return fail(sig_size.error().to_string());
  // The decoded signature must fill all 64 bytes; a shorter decode is refused.
  if (*sig_size != signature.size()) return fail("Invalid signature size");
  auto key = vsb3::t_b64a_h3_decode(lines[1].substr(kSealByPrefix.size()));
  if (!key) return fail(key.error().to_string());
  if (key->type != 'V') return fail("Expected verification key to start with 'V.'");

  const std::string_view plex = bytes.substr(*plex_start + 1);
  // The Plex is checked in the same Hashes mode before its hash is read from its mark line.
  VUSK_TRY(plex_checks(plex, hashes));
  VUSK_ASSIGN_OR_RETURN(const vsb3::TypedText plex_hash, extract_hash_value(plex));
  // The signature covers the Plex's mark-line hash rather than its bytes, and it is verified in
  // Known mode too, even though that hash was not recomputed there.
  if (!vsb3::schnorr_blake3_verify(signature, key->bytes, plex_hash.bytes)) {
    return fail("Seal signature invalid");
  }
  return {};
}

}  // namespace

Result<void> validate_blob(std::string_view bytes) { return blob_checks(bytes, Hashes::Check); }
Result<void> validate_plex(std::string_view bytes) { return plex_checks(bytes, Hashes::Check); }
Result<void> validate_seal(std::string_view bytes) { return seal_checks(bytes, Hashes::Check); }
// For Seals this library has just built: both hash recomputations are skipped, but the layout and
// the signature are still checked.
Result<void> validate_built_seal(std::string_view bytes) {
  return seal_checks(bytes, Hashes::Known);
}

Result<void> validate_null(std::string_view bytes) {
  const auto parts = try_headers_data(bytes);
  if (!parts) return fail("missing \n\n");
  const std::string_view headers = parts->headers;
  VUSK_TRY(require_utf8(headers, "Invalid UTF-8 in headers"));
  if (!is_nfc(headers)) return fail("Null packet headers not NFC normalized");
  // The reported position counts characters, not bytes: for headers "é\x01" the fault is at
  // position 1.
  for (std::size_t i = 0; i < headers.size(); ++i) {
    if (headers[i] != '\n' && is_control_char(headers[i])) {
      return fail("Control character at position {} in Null packet headers",
                  count_chars(headers.substr(0, i)));
    }
  }

  // The header part ends with LF, so its last piece is empty and the
  // length line is the one before.
  const std::size_t pieces = count_pieces(headers);
  if (pieces < 3) return fail("Null packet must have markline and Data-Length");
  // The first line must equal the fixed Null mark line exactly; no hash is computed for a Null.
  if (headers.substr(0, headers.find('\n')) != kNullMarkLine) {
    return fail("Null packet must use sentinel hash");
  }
  const std::string_view without_last_lf = headers.substr(0, headers.size() - 1);
  // Three or more pieces leave at least one LF in the trimmed text, so rfind finds where the
  // length line starts: "M\nData-Length: 2\n" gives "Data-Length: 2".
  const std::string_view length_line = without_last_lf.substr(without_last_lf.rfind('\n') + 1);
  if (!length_line.starts_with(kLengthPrefix)) {
    return fail("Last header before data must be Data-Length");
  }
  // Parsed as a 64-bit count, which must equal the actual data size.
  auto length = parse_decimal<std::uint64_t>(length_line.substr(kLengthPrefix.size()));
  if (!length) return Unexpected(std::move(length).error().add_context("Invalid Data-Length"));
  if (*length != parts->data.size()) return fail("Data-Length mismatch");

  // Pieces minus the mark line, the length line and the trailing empty piece: "M\nB: 2\nA: 1\nB:
  // 3\nData-Length: 2\n" has 6 pieces and 3 headers.
  const std::size_t header_count = pieces - 3;
  if (header_count > kMaxExtraHeaders) return fail("Too many headers");
  Lines walk(headers);
  std::string_view line;
  walk.next(line);  // the mark line
  // Stops before the length line, which was checked above; headers may repeat and come in any
  // order.
  for (std::size_t i = 0; i < header_count && walk.next(line); ++i) {
    if (line.empty()) return fail("Empty header line");
    VUSK_TRY(validate_header_line(line));
  }
  return {};
}

}  // namespace vusk::packet
