// Fuzzes the text parsers of names and hashes: b64a decoding, typed texts,
// TAI texts and the name and header rules. Each input goes through all of
// them; a parser must either refuse it with one of its own messages or
// accept it, and whatever it accepts must satisfy the rule it checks.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "vusk/common/redact.hpp"
#include "vusk/packet/limits.hpp"
#include "vusk/packet/name_rules.hpp"
#include "vusk/packet/tai.hpp"
#include "vusk/packet/unicode.hpp"
#include "vusk/vsb3/b64a.hpp"
#include "vusk/vsb3/typed_text.hpp"
#include "fuzz_check.hpp"

namespace {

using namespace vusk::packet;
namespace vsb3 = vusk::vsb3;

// True for an empty view as well; here it only sees the ten- and nine-character halves of a
// 20-character text that parse_tai accepted.
bool is_digits(std::string_view text) {
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The buffer is sized from the text's length alone, so a decode must fill it exactly, and the only
// refusal allowed is of kind InvalidInputSize.
void fuzz_b64a(std::string_view text) {
  std::vector<std::uint8_t> out(vsb3::b64a_decoded_size(text.size()));
  auto decoded = vsb3::b64a_decode_into(text, out);
  if (!decoded) {
    FUZZ_CHECK(decoded.error().kind() == vsb3::Vsb3Error::Kind::InvalidInputSize);
    return;
  }
  FUZZ_CHECK(*decoded == out.size());
  // Canonical: the bytes encode back to exactly the text.
  FUZZ_CHECK(vsb3::b64a_encode(out) == text);
  // One byte short of room is refused.
  if (!out.empty()) {
    std::vector<std::uint8_t> small(out.size() - 1);
    auto refused = vsb3::b64a_decode_into(text, small);
    FUZZ_CHECK(!refused);
    FUZZ_CHECK(refused.error().message() == "output buffer too small");
  }
}

// The full-letter validator and the decoder must accept the same texts and refuse with the same
// message. An accepted text has the fixed typed size and re-encodes to itself. It passes the
// narrower BPS check exactly when its type letter is B, P or S.
void fuzz_typed_text(std::string_view text) {
  auto decoded = vsb3::t_b64a_h3_decode(text);
  auto any_letter = validate_t_b64a_h3_("BPSV&", text);
  FUZZ_CHECK(decoded.has_value() == any_letter.has_value());
  if (!decoded) {
    FUZZ_CHECK(any_letter.error().message() == decoded.error().to_string());
    return;
  }
  FUZZ_CHECK(text.size() == vsb3::kTypedTextSize);
  FUZZ_CHECK(vsb3::t_b64a_h3_encode(decoded->type, decoded->bytes) == text);
  FUZZ_CHECK(*any_letter == text);
  auto hashes = validate_t_b64a_h3_("BPS", text);
  const bool is_hash = decoded->type == 'B' || decoded->type == 'P' || decoded->type == 'S';
  FUZZ_CHECK(hashes.has_value() == is_hash);
  // The narrower refusal quotes the text through redact_secrets, so the expected message is built
  // the same way.
  if (!hashes) {
    FUZZ_CHECK(hashes.error().message() ==
               "expected one of type ['B', 'P', 'S'], got " + vusk::redact_secrets(text));
  }
}

// A refusal must carry one of the four messages. An acceptance means ten digits, a colon at index
// 10 and nine digits, as in 1800000000:000000000, and the parsed value must give back the same
// text.
void fuzz_tai(std::string_view text) {
  auto tai = parse_tai(text);
  if (!tai) {
    const std::string& message = tai.error().message();
    FUZZ_CHECK(message.starts_with("TAI must be 20 chars, got ") ||
               message == "TAI missing colon at position 10" ||
               message == "TAI seconds must be 10 digits" ||
               message == "TAI subseconds must be 9 digits");
    return;
  }
  FUZZ_CHECK(tai->text() == text);
  FUZZ_CHECK(text.size() == 20 && text[10] == ':');
  FUZZ_CHECK(is_digits(text.substr(0, 10)) && is_digits(text.substr(11)));
}

// Each acceptance is checked again here from the raw text, so a validator that lets through a
// forbidden character, length or name fails a check.
void fuzz_names(std::string_view text) {
  if (validate_group_app(text, "Group")) {
    FUZZ_CHECK(is_valid_utf8(text) && is_nfc(text));
    FUZZ_CHECK(!text.empty() && text.size() <= kMaxNameLength);
    FUZZ_CHECK(text != "." && text != "..");
    FUZZ_CHECK(text.find_first_of("/{}|#") == std::string_view::npos);
    FUZZ_CHECK(!has_control_char(text));
  } else {
    // The same text is taken again under the label App. It must also be refused, and the message
    // must name that label.
    FUZZ_CHECK(validate_group_app(text, "App").error().message().starts_with("Invalid App: "));
  }

  if (auto location = validate_location(text); location) {
    FUZZ_CHECK(is_valid_utf8(text) && is_nfc(text));
    FUZZ_CHECK(!text.empty() && text.size() <= kMaxLocationLength);
    FUZZ_CHECK(text.find_first_of("{}|") == std::string_view::npos);
    FUZZ_CHECK(!has_control_char(text));
    // Walks the location one slash at a time. When no slash is left, substr takes the rest, so the
    // last segment is checked too. For example "a/b" yields "a" then "b", while "a//b" or a
    // trailing slash yields an empty segment, which no accepted location may have.
    std::size_t start = 0;
    while (true) {
      const std::size_t slash = text.find('/', start);
      const std::string_view segment = text.substr(start, slash - start);
      FUZZ_CHECK(!segment.empty() && segment.size() <= kMaxSegmentLength);
      FUZZ_CHECK(segment != "." && segment != "..");
      if (slash == std::string_view::npos) break;
      start = slash + 1;
    }
  } else {
    FUZZ_CHECK(location.error().message().starts_with("Invalid Location: "));
  }

  auto header = validate_header_line(text);
  auto extra = validate_extra_header_line(text);
  if (header) {
    // The first ": " splits name from value. The name before it must be non-empty, and at least
    // one value byte must follow it.
    const std::size_t separator = text.find(": ");
    FUZZ_CHECK(text.size() <= kMaxHeaderLine && separator != std::string_view::npos);
    FUZZ_CHECK(separator > 0 && separator + 2 < text.size());
    FUZZ_CHECK(!has_control_char(text.substr(separator + 2)));
    if (extra) {
      const std::string_view name = text.substr(0, separator);
      FUZZ_CHECK(!is_reserved_header_name(name));
      FUZZ_CHECK(name.find(' ') == std::string_view::npos);
    }
  } else {
    // An extra header line passes the general rule first.
    FUZZ_CHECK(!extra && extra.error().message() == header.error().message());
  }

  // The key must keep the text's length while holding no '/' or '|', so those characters must be
  // replaced rather than dropped.
  const std::string key = acl_coord_sort_key(text);
  FUZZ_CHECK(key.size() == text.size());
  FUZZ_CHECK(key.find_first_of("/|") == std::string::npos);
}

}  // namespace

// None of the four checks returns from this function, so a refusal in one never skips the next.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  fuzz_b64a(text);
  fuzz_typed_text(text);
  fuzz_tai(text);
  fuzz_names(text);
  return 0;
}
