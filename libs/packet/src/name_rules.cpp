/*
 * Validates group and app names, locations, typed hash texts and header lines, and each check
 * returns the first failure as a message. Values quoted in messages go through redact_secrets
 * first, except in the header format error. It also holds the list of reserved header names and
 * maps ACL coordinates to sort keys.
 */
#include "vusk/packet/name_rules.hpp"

#include <array>

#include "vusk/common/fail.hpp"
#include "vusk/common/redact.hpp"
#include "vusk/packet/limits.hpp"
#include "vusk/packet/marks.hpp"
#include "vusk/packet/unicode.hpp"
#include "vusk/vsb3/typed_text.hpp"
#include "vusk/vsb3/vsb3_error.hpp"

namespace vusk::packet {
namespace {

constexpr std::string_view kHeaderSeparator = ": ";

bool holds_any_of(std::string_view text, std::string_view chars) {
  return text.find_first_of(chars) != std::string_view::npos;
}

bool is_dot_name(std::string_view text) { return text == "." || text == ".."; }

// "['P', 'S']" for "PS".
std::string quoted_letter_list(std::string_view letters) {
  std::string out = "[";
  for (std::size_t i = 0; i < letters.size(); ++i) {
    if (i > 0) out += ", ";
    out += '\'';
    out += letters[i];
    out += '\'';
  }
  out += ']';
  return out;
}

}  // namespace

Result<void> validate_group_app(std::string_view name, std::string_view label) {
  // Checks run in this order and the first failure wins; the length limit counts bytes, not
  // characters.
  if (!is_nfc(name)) return fail("Invalid {}: not NFC normalized", label);
  if (name.empty()) return fail("Invalid {}: empty", label);
  if (name.size() > kMaxNameLength) return fail("Invalid {}: exceeds 56 bytes", label);
  if (is_dot_name(name)) return fail("Invalid {}: cannot be '.' or '..'", label);
  // Only these five ASCII characters are refused; a '.' inside a longer name is allowed.
  if (holds_any_of(name, "/{}|#")) return fail("Invalid {}: contains forbidden characters", label);
  if (has_control_char(name)) return fail("Invalid {}: contains control character", label);
  return {};
}

Result<void> validate_location(std::string_view location) {
  if (!is_nfc(location)) return fail("Invalid Location: not NFC normalized");
  if (location.empty()) return fail("Invalid Location: empty");
  // Leading and trailing slashes are refused here, so the segment walk below meets an empty
  // segment only from "//".
  if (location.front() == '/') {
    return fail("Invalid Location: must not start with '/' (got {})", redact_secrets(location));
  }
  if (location.back() == '/') {
    return fail("Invalid Location: must not end with '/' (got {})", redact_secrets(location));
  }
  if (has_control_char(location)) return fail("Invalid Location: contains control character");
  if (location.size() > kMaxLocationLength) return fail("Invalid Location: too long");
  if (holds_any_of(location, "{}|")) {
    return fail("Invalid Location: contains forbidden characters (got {})",
                redact_secrets(location));
  }
  // Walks the segments between slashes. substr with npos takes the rest, so the last segment is
  // checked before the loop stops: "a/b" yields "a", then "b" with slash at npos.
  std::string_view rest = location;
  while (true) {
    const std::size_t slash = rest.find('/');
    const std::string_view segment = rest.substr(0, slash);
    if (segment.empty()) return fail("Invalid Location: empty segment");
    if (is_dot_name(segment)) {
      return fail("Invalid Location: cannot contain '.' or '..' components (got {})",
                  redact_secrets(location));
    }
    if (segment.size() > kMaxSegmentLength) return fail("Invalid Location: segment too long");
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return {};
}

Result<std::string_view> validate_t_b64a_h3_(std::string_view allowed, std::string_view text) {
  auto decoded = vsb3::t_b64a_h3_decode(text);
  if (!decoded) return fail(decoded.error().to_string());
  // allowed is a set of type letters, so "PS" accepts texts typed 'P' or 'S'; on success the text
  // is returned as given.
  if (allowed.find(decoded->type) == std::string_view::npos) {
    return fail("expected one of type {}, got {}", quoted_letter_list(allowed),
                redact_secrets(text));
  }
  return text;
}

Result<void> validate_header_line(std::string_view line) {
  if (line.size() > kMaxHeaderLine) return fail("Header line too large");
  // The split is at the first ": ", so a value may itself contain ": " but a name cannot.
  const std::size_t separator = line.find(kHeaderSeparator);
  if (separator == std::string_view::npos) return fail("Invalid header format: {}", line);
  const std::string_view name = line.substr(0, separator);
  const std::string_view value = line.substr(separator + kHeaderSeparator.size());
  if (name.empty()) return fail("Empty header name");
  if (value.empty()) return fail("Empty header value");
  // Only the value is checked for control characters; the name is not.
  if (has_control_char(value)) return fail("Header value contains control character");
  return {};
}

Result<void> validate_extra_header_line(std::string_view line) {
  VUSK_TRY(validate_header_line(line));
  // The line has already passed validate_header_line, so this find always succeeds.
  const std::string_view name = line.substr(0, line.find(kHeaderSeparator));
  if (is_reserved_header_name(name)) return fail("Reserved header: {}", name);
  // The base check allows spaces in names; extra headers may not have them.
  if (name.find(' ') != std::string_view::npos) return fail("Bad header key");
  return {};
}

bool is_reserved_header_name(std::string_view name) {
  // Comparison is exact and case-sensitive, so "group" is not reserved.
  static constexpr std::array<std::string_view, 9> kReserved = {
      "Group", "App", "Location", "TAI", "Seal-By", "Seal-Sig", "Data-Length", kMark, kStreamMark};
  for (const std::string_view reserved : kReserved) {
    if (name == reserved) return true;
  }
  return false;
}

// Maps '|' to 0x00 and '/' to 0x01 so that these separators sort before every other byte. For
// example, "a|b" sorts before "a/b", which sorts before "a-b".
std::string acl_coord_sort_key(std::string_view coordinate) {
  std::string key(coordinate);
  for (char& c : key) {
    if (c == '|') {
      c = '\x00';
    } else if (c == '/') {
      c = '\x01';
    }
  }
  return key;
}

}  // namespace vusk::packet
