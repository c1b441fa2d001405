/*
 * Pins the name and header rules by table: each row runs one validator on one input and expects
 * either acceptance or the exact message of the first check that fails. The rows therefore also
 * fix the order in which each validator applies its rules. Further tests tie the named limits to
 * the same validators, check typed-text validation and its redaction of signing keys, the exact
 * reserved header names, and the byte mapping that orders ACL coordinates.
 */
#include "vusk/packet/name_rules.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vusk/packet/limits.hpp"
#include "vusk/vsb3/typed_text.hpp"

namespace vusk::packet {
namespace {

using Check = Result<void> (*)(std::string_view);

// These wrap validate_group_app with its label so that it fits the one-argument Check signature.
// The label is what appears in messages such as "Invalid Group: empty".
Result<void> group(std::string_view name) { return validate_group_app(name, "Group"); }
Result<void> app(std::string_view name) { return validate_group_app(name, "App"); }

// One table row. The rule and input only label a failure through SCOPED_TRACE; check and expected
// decide the outcome.
struct Case {
  const char* rule;
  Check check;
  std::string input;
  std::string expected;  // empty: accepted
};

std::string repeat(char c, std::size_t n) { return std::string(n, c); }

// Segments of 128 bytes joined by "/", then one shorter segment, `total` bytes in all.
std::string location_of_length(std::size_t total) {
  std::string location;
  while (location.size() + 129 < total) location += repeat('s', 128) + "/";
  // For total 1014 the loop stops after seven 128-byte segments with their slashes (903 bytes), so
  // the last segment is 111 't's. For 1015 it is 112 't's.
  location += repeat('t', total - location.size());
  return location;
}

const std::string kDecomposedE = "e\xCC\x81";  // "e" + U+0301: NFC is U+00E9
const std::string kComposedE = "\xC3\xA9";     // U+00E9
// Inside group names and locations these bytes pass as ordinary text, while as a whole header name
// they are reserved.
const std::string kMark = "\xF0\x9F\x96\xA7";
// The stream mark is three bytes followed by kMark. Only the exact mark and stream mark are
// reserved, so the three bytes alone, or kMark doubled, pass as extra header names.
const std::string kStreamMark = "\xE2\x8B\xAF" + kMark;

std::vector<Case> cases() {
  // The decomposed e takes three bytes, and 54 'a's bring it to 57 bytes, one over the group
  // limit. Yet the expected error is the NFC one, so normalization is tested before length.
  const std::string g57_not_nfc = kDecomposedE + repeat('a', 54);
  // Groups and apps are checked for normalization first: invalid UTF-8 and surrogates also fail as
  // not NFC. Then come the 56-byte length, forbidden characters and control bytes, where U+0085 is
  // not a control. Header lines check size first: 1024 bytes pass and 1025 fail even without a
  // separator. Then come the ": " separator, an empty name before an empty value, and control
  // bytes in the value, tab included; names and NFC go unchecked. Extra lines fail an empty TAI
  // value as empty, not reserved, and refuse exact reserved names and keys such as "Bad key" or
  // "Group ".
  return {
      // Group and app names.
      {"group", group, "g", ""},
      {"group", group, "...", ""},
      {"group", group, ".g", ""},
      {"group", group, repeat('a', 56), ""},
      {"group", group, repeat('a', 57), "Invalid Group: exceeds 56 bytes"},
      {"group", group, [] { std::string s; for (int i = 0; i < 28; ++i) s += "\xC3\xA9"; return s; }(), ""},
      {"group", group, g57_not_nfc, "Invalid Group: not NFC normalized"},
      {"group", group, "", "Invalid Group: empty"},
      {"group", group, ".", "Invalid Group: cannot be '.' or '..'"},
      {"group", group, "..", "Invalid Group: cannot be '.' or '..'"},
      {"group", group, "a/b", "Invalid Group: contains forbidden characters"},
      {"group", group, "a{b", "Invalid Group: contains forbidden characters"},
      {"group", group, "a}b", "Invalid Group: contains forbidden characters"},
      {"group", group, "a|b", "Invalid Group: contains forbidden characters"},
      {"group", group, "a#b", "Invalid Group: contains forbidden characters"},
      {"group", group, "a\x01" "b", "Invalid Group: contains control character"},
      {"group", group, "a\x7F" "b", "Invalid Group: contains control character"},
      {"group", group, "a\nb", "Invalid Group: contains control character"},
      {"group", group, std::string("a\0b", 3), "Invalid Group: contains control character"},
      {"group", group, "a/\x01", "Invalid Group: contains forbidden characters"},
      {"group", group, repeat('/', 57), "Invalid Group: exceeds 56 bytes"},
      {"group", group, kDecomposedE, "Invalid Group: not NFC normalized"},
      {"group", group, kDecomposedE + "/", "Invalid Group: not NFC normalized"},
      {"group", group, kComposedE, ""},
      {"group", group, "x\xCC\x81", ""},  // no precomposed form: already NFC
      {"group", group, "\xE2\x84\xAB", "Invalid Group: not NFC normalized"},  // U+212B
      {"group", group, "a\xC2\x85" "b", ""},  // U+0085 is not a control character here
      {"group", group, "g" + kMark, ""},
      {"group", group, "\xFF", "Invalid Group: not NFC normalized"},
      {"group", group, "a\xC3", "Invalid Group: not NFC normalized"},
      {"group", group, "\xED\xA0\x80", "Invalid Group: not NFC normalized"},  // surrogate
      {"app", app, "a", ""},
      {"app", app, "", "Invalid App: empty"},
      {"app", app, repeat('a', 57), "Invalid App: exceeds 56 bytes"},
      {"app", app, "..", "Invalid App: cannot be '.' or '..'"},
      {"app", app, "a#b", "Invalid App: contains forbidden characters"},
      {"app", app, "a\x7F", "Invalid App: contains control character"},
      {"app", app, kDecomposedE, "Invalid App: not NFC normalized"},

      // Locations.
      {"location", validate_location, "l", ""},
      {"location", validate_location, "a/b/c", ""},
      {"location", validate_location, "a#b/#", ""},
      {"location", validate_location, "...", ""},
      {"location", validate_location, ".a/a.", ""},
      {"location", validate_location, "a/" + kMark + "/" + kComposedE, ""},
      {"location", validate_location, repeat('s', 128), ""},
      {"location", validate_location, location_of_length(1014), ""},
      {"location", validate_location, location_of_length(1015), "Invalid Location: too long"},
      {"location", validate_location, "", "Invalid Location: empty"},
      {"location", validate_location, kDecomposedE, "Invalid Location: not NFC normalized"},
      {"location", validate_location, "a/" + kDecomposedE, "Invalid Location: not NFC normalized"},
      {"location", validate_location, "a/\xFF", "Invalid Location: not NFC normalized"},
      {"location", validate_location, "/a", "Invalid Location: must not start with '/' (got /a)"},
      {"location", validate_location, "/", "Invalid Location: must not start with '/' (got /)"},
      {"location", validate_location, "a/", "Invalid Location: must not end with '/' (got a/)"},
      {"location", validate_location, "a\x01" "b", "Invalid Location: contains control character"},
      {"location", validate_location, "a\x7F", "Invalid Location: contains control character"},
      {"location", validate_location, "a{b", "Invalid Location: contains forbidden characters (got a{b)"},
      {"location", validate_location, "a}b", "Invalid Location: contains forbidden characters (got a}b)"},
      {"location", validate_location, "a/|", "Invalid Location: contains forbidden characters (got a/|)"},
      {"location", validate_location, "a//b", "Invalid Location: empty segment"},
      {"location", validate_location, "a/./b", "Invalid Location: cannot contain '.' or '..' components (got a/./b)"},
      {"location", validate_location, "a/..", "Invalid Location: cannot contain '.' or '..' components (got a/..)"},
      {"location", validate_location, "..", "Invalid Location: cannot contain '.' or '..' components (got ..)"},
      {"location", validate_location, repeat('s', 129), "Invalid Location: segment too long"},
      {"location", validate_location, "a/" + repeat('s', 129), "Invalid Location: segment too long"},
      // Order of the checks.
      {"location", validate_location, "/" + repeat('a', 1015), "Invalid Location: must not start with '/' (got /" + repeat('a', 1015) + ")"},
      {"location", validate_location, "/a/", "Invalid Location: must not start with '/' (got /a/)"},
      {"location", validate_location, "a|\x01", "Invalid Location: contains control character"},
      {"location", validate_location, repeat('a', 1014) + "\x01", "Invalid Location: contains control character"},
      {"location", validate_location, repeat('|', 1015), "Invalid Location: too long"},
      {"location", validate_location, "a//|", "Invalid Location: contains forbidden characters (got a//|)"},
      {"location", validate_location, repeat('s', 129) + "//b", "Invalid Location: segment too long"},
      {"location", validate_location, "a//" + repeat('s', 129), "Invalid Location: empty segment"},
      {"location", validate_location, "./" + repeat('s', 129), "Invalid Location: cannot contain '.' or '..' components (got ./" + repeat('s', 129) + ")"},

      // Header lines.
      {"header", validate_header_line, "A: b", ""},
      {"header", validate_header_line, "A: b: c", ""},
      {"header", validate_header_line, "A: : c", ""},
      {"header", validate_header_line, "A:  ", ""},
      {"header", validate_header_line, "A\x01: b", ""},  // names are not checked here
      {"header", validate_header_line, "TAI: b", ""},
      {"header", validate_header_line, "A: " + kDecomposedE, ""},  // nor NFC
      {"header", validate_header_line, "A: " + repeat('b', 1021), ""},
      {"header", validate_header_line, "A: " + repeat('b', 1022), "Header line too large"},
      {"header", validate_header_line, repeat('b', 1025), "Header line too large"},
      {"header", validate_header_line, "A:b", "Invalid header format: A:b"},
      {"header", validate_header_line, "Ab", "Invalid header format: Ab"},
      {"header", validate_header_line, "", "Invalid header format: "},
      {"header", validate_header_line, ": b", "Empty header name"},
      {"header", validate_header_line, ": ", "Empty header name"},
      {"header", validate_header_line, "A: ", "Empty header value"},
      {"header", validate_header_line, "A: b\x01", "Header value contains control character"},
      {"header", validate_header_line, "A: b\x7F", "Header value contains control character"},
      {"header", validate_header_line, "A: b\tc", "Header value contains control character"},
      {"header", validate_header_line, "A: b\nc", "Header value contains control character"},

      // Extra header lines.
      {"extra", validate_extra_header_line, "X-Thing: v", ""},
      {"extra", validate_extra_header_line, "tai: v", ""},
      {"extra", validate_extra_header_line, "\xE2\x8B\xAF: v", ""},
      {"extra", validate_extra_header_line, kMark + kMark + ": v", ""},
      {"extra", validate_extra_header_line, "Group: v", "Reserved header: Group"},
      {"extra", validate_extra_header_line, "App: v", "Reserved header: App"},
      {"extra", validate_extra_header_line, "Location: v", "Reserved header: Location"},
      {"extra", validate_extra_header_line, "TAI: v", "Reserved header: TAI"},
      {"extra", validate_extra_header_line, "Seal-By: v", "Reserved header: Seal-By"},
      {"extra", validate_extra_header_line, "Seal-Sig: v", "Reserved header: Seal-Sig"},
      {"extra", validate_extra_header_line, "Data-Length: 5", "Reserved header: Data-Length"},
      {"extra", validate_extra_header_line, kMark + ": v", "Reserved header: " + kMark},
      {"extra", validate_extra_header_line, kStreamMark + ": v", "Reserved header: " + kStreamMark},
      {"extra", validate_extra_header_line, "Bad key: v", "Bad header key"},
      {"extra", validate_extra_header_line, "Group : v", "Bad header key"},
      {"extra", validate_extra_header_line, "TAI: ", "Empty header value"},
      {"extra", validate_extra_header_line, "TAI:x", "Invalid header format: TAI:x"},
      {"extra", validate_extra_header_line, "Bad key " + repeat('k', 1020), "Header line too large"},
  };
}

// The location rows pin this order. A leading '/' is reported before length and before a trailing
// '/'. Control bytes come before length and forbidden characters, length before forbidden
// characters, and forbidden characters before segment rules. Segment rules apply per segment from
// left to right, so "a//" followed by a long segment fails as an empty segment. Messages for a
// leading or trailing '/', forbidden characters and '.' components echo the input.
TEST(NameRules, AcceptOrRefuseWithTheFirstFailure) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(std::string(c.rule) + ": '" + c.input + "'");
    auto result = c.check(c.input);
    // An empty expected text means the row must pass. Otherwise a refusal with the exact message
    // is needed, and an acceptance is reported on its own instead of reading an error out of a
    // success.
    if (c.expected.empty()) {
      EXPECT_TRUE(result) << result.error().message();
    } else if (result) {
      ADD_FAILURE() << "accepted, expected: " << c.expected;
    } else {
      EXPECT_EQ(result.error().message(), c.expected);
    }
  }
}

// Each named limit passes and one more fails. "A: " takes three bytes, so kMaxHeaderLine - 3 value
// bytes fill a header line exactly.
TEST(NameRules, LimitsMatchTheRules) {
  EXPECT_TRUE(group(repeat('a', kMaxNameLength)));
  EXPECT_FALSE(group(repeat('a', kMaxNameLength + 1)));
  EXPECT_TRUE(validate_location(location_of_length(kMaxLocationLength)));
  EXPECT_FALSE(validate_location(location_of_length(kMaxLocationLength + 1)));
  EXPECT_TRUE(validate_location(repeat('s', kMaxSegmentLength)));
  EXPECT_FALSE(validate_location(repeat('s', kMaxSegmentLength + 1)));
  EXPECT_TRUE(validate_header_line("A: " + repeat('b', kMaxHeaderLine - 3)));
  EXPECT_FALSE(validate_header_line("A: " + repeat('b', kMaxHeaderLine - 2)));
}

// Typed text is a type letter, '.', and the rest, 48 characters in all. Decoding is checked before
// the letter, and every decoding failure carries the "Invalid input size:" prefix, even a bad type
// char or a missing '.'.
TEST(ValidateTypedText, ChecksDecodingThenTheLetter) {
  const Bytes32 bytes{};
  const std::string plex = vsb3::t_b64a_h3_encode('P', bytes);
  const std::string blob = vsb3::t_b64a_h3_encode('B', bytes);

  auto accepted = validate_t_b64a_h3_("PS", plex);
  ASSERT_TRUE(accepted) << accepted.error().message();
  // On success the validated text itself comes back.
  EXPECT_EQ(*accepted, plex);

  struct LetterCase {
    std::string allowed;
    std::string text;
    std::string expected;
  };
  // A letter refusal lists the allowed letters in the given order and echoes the text, except for
  // '&' texts, whose body becomes <redacted>.
  const std::vector<LetterCase> refused = {
      {"PS", blob, "expected one of type ['P', 'S'], got " + blob},
      {"V", plex, "expected one of type ['V'], got " + plex},
      // A signing key is never echoed.
      {"BPS", vsb3::t_b64a_h3_encode('&', bytes),
       "expected one of type ['B', 'P', 'S'], got &.<redacted>"},
      {"PS", plex.substr(0, 47), "Invalid input size: Expected 48 chars, got 47"},
      {"PS", plex + "0", "Invalid input size: Expected 48 chars, got 49"},
      {"PS", "X" + plex.substr(1), "Invalid input size: Invalid type char 'X': must be one of B, P, S, V, &"},
      {"PS", "P:" + plex.substr(2), "Invalid input size: Expected '.' after type char"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.text);
    auto result = validate_t_b64a_h3_(c.allowed, c.text);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), c.expected);
  }
}

// Only exact spellings are reserved. Lower-case forms, a trailing space, a prefix such as "Seal"
// and the empty name are not.
TEST(ReservedHeaderNames, AreExactAndCaseSensitive) {
  for (const std::string name : {"Group", "App", "Location", "TAI", "Seal-By", "Seal-Sig",
                                 "Data-Length"}) {
    EXPECT_TRUE(is_reserved_header_name(name)) << name;
  }
  EXPECT_TRUE(is_reserved_header_name(kMark));
  EXPECT_TRUE(is_reserved_header_name(kStreamMark));
  for (const std::string name : {"group", "Tai", "TAI ", "Data-length", "Seal", "", "X"}) {
    EXPECT_FALSE(is_reserved_header_name(name)) << name;
  }
}

TEST(AclCoordSortKey, MapsBarAndSlashBelowEveryOtherByte) {
  // Slash maps to 0x01 and bar to 0x00, while other bytes and the length stay as they are.
  EXPECT_EQ(acl_coord_sort_key("//g/a|x"), std::string("\x01\x01g\x01" "a\x00x", 7));
  EXPECT_EQ(acl_coord_sort_key(""), "");

  // A coordinate sorts directly before what lies below it, and its version
  // marker before its sub-locations.
  std::vector<std::string> coordinates = {"//g/ab", "//g/a/b", "//g/a|", "//g/a", "//g/a!"};
  // Traced: "//g/a" is a prefix of the rest, so it sorts first. "//g/a|" comes next, its next byte
  // mapping to 0x00, then "//g/a/b" through 0x01. '!' and 'b' keep their values above both, so
  // "//g/a!" and "//g/ab" come last.
  std::sort(coordinates.begin(), coordinates.end(), [](const auto& x, const auto& y) {
    return acl_coord_sort_key(x) < acl_coord_sort_key(y);
  });
  EXPECT_EQ(coordinates,
            (std::vector<std::string>{"//g/a", "//g/a|", "//g/a/b", "//g/a!", "//g/ab"}));
}

}  // namespace
}  // namespace vusk::packet
