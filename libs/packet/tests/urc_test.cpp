/*
 * Tests the URC parser by feeding it texts and checking the exact refusal message, the redaction
 * of signing-key texts in errors, and how accepted texts split into group, app, location, target
 * parts and coordinate version. Fixture hashes are typed texts built from constant byte arrays, so
 * each type letter gets a distinct, well-formed value. Later tests cover parts(), formatting,
 * where version views point after a move, and the standalone splitter that cuts a target from its
 * coordinate version.
 */
#include "vusk/packet/urc.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "vusk/vsb3/typed_text.hpp"

namespace vusk::packet {
namespace {

using Kind = CoordinateVersion::Kind;

// Fills all 32 bytes with one value and encodes them under the given type letter. A different fill
// per constant keeps the fixtures distinct; only the type letter is meant to decide which checks a
// fixture passes.
std::string typed(char type, std::uint8_t fill) {
  Bytes32 bytes;
  bytes.fill(fill);
  return vsb3::t_b64a_h3_encode(type, bytes);
}

// B, P and S are the accepted hash-address types, and V is what a seal version takes as its key.
// kTai is exactly 20 characters, matching the parser's TAI length rule. kLoc ends in the "/|"
// marker, so anything appended to it is read as the version part.
const std::string kBlob = typed('B', 1);
const std::string kPlex = typed('P', 2);
const std::string kSeal = typed('S', 3);
const std::string kKey = typed('V', 4);
const std::string kTai = "1700000037:123456789";
const std::string kLoc = "//g/a/l/|";

struct ParseCase {
  std::string input;
  std::string expected;  // the refusal
};

// Each input breaks several rules, and the expected text names the first one checked. Braces are
// checked first, then the method prefix, then the hash, then group, app, location and version. For
// example, "////{" plus a valid blob fails on braces, not on size. In the method message, "None"
// appears when the text is under two bytes or byte 2 continues a character. Otherwise it shows the
// first two bytes and the rest, escaped. For example, "g/a" gives ("g/", "a").
TEST(UrcParse, RefusesWithTheFirstFailure) {
  const std::string method = "URC must specify method: '////<hash>' or '//<coordinate>' (got ";
  const std::vector<ParseCase> cases = {
      // Braces go first, wherever they stand.
      {"{", "URC cannot contain curly braces"},
      {"g}", "URC cannot contain curly braces"},
      {"////{" + kBlob, "URC cannot contain curly braces"},
      {"//.{", "URC cannot contain curly braces"},
      {kLoc + "/plex/}", "URC cannot contain curly braces"},
      {kLoc + "//}", "URC cannot contain curly braces"},
      // Neither "////" nor "//".
      {"", method + "None)"},
      {"g", method + "None)"},
      {"g/a", method + "(\"g/\", \"a\"))"},
      {"/g", method + "(\"/g\", \"\"))"},
      {"a\xC3\xA9", method + "None)"},  // byte 2 continues a character
      {"\xC3\xA9x", method + "(\"\xC3\xA9\", \"x\"))"},
      {"ab\"\\\n\x01", method + "(\"ab\", \"\\\"\\\\\\n\\x01\"))"},
      {"ab\xFF", method + "(\"ab\", \"\\xff\"))"},
      // Hash addresses.
      {"////", "Invalid input size: Expected 48 chars, got 0"},
      {"////" + kBlob + "/", "Invalid input size: Expected 48 chars, got 49"},
      {"////" + kKey, "expected one of type ['B', 'P', 'S'], got " + kKey},
      // The target, part by part.
      {"///g", "Invalid Group: empty"},
      {"//g|x", "Invalid Group: contains forbidden characters"},
      {"//g|x/a", "Invalid Group: contains forbidden characters"},
      {"//.", "Invalid Group: cannot be '.' or '..'"},
      {"//" + std::string(57, 'g'), "Invalid Group: exceeds 56 bytes"},
      {"//g\n", "Invalid Group: contains control character"},
      {"//g/a#b", "Invalid App: contains forbidden characters"},
      {"//g//l", "Invalid App: empty"},
      {"//g/../l", "Invalid App: cannot be '.' or '..'"},
      {"//g/a//", "Invalid Location: empty"},
      {"//g/a/l//", "Invalid Location: must not end with '/' (got l/)"},
      {"//g/a//l", "Invalid Location: must not start with '/' (got /l)"},
      {"//g/a/l/../x", "Invalid Location: cannot contain '.' or '..' components (got l/../x)"},
      {"//g/a/l|/plex", "Invalid Location: contains forbidden characters (got l|/plex)"},
      // The version part.
      {"//g/a/l/|plex", "Invalid version type (expected |/seal or |/plex) : got plex"},
      {kLoc + "/blob", "Invalid version type (expected |/seal or |/plex) : got /blob"},
      {kLoc + "/Plex/", "Invalid version type (expected |/seal or |/plex) : got /Plex/"},
      {kLoc + "/plex/x", "TAI must be 20 chars, got 1"},
      {kLoc + "/plex/" + kTai + "/" + kTai, "Invalid input size: Expected 48 chars, got 20"},
      {kLoc + "/plex//" + kSeal, "expected one of type ['P'], got " + kSeal},
      {kLoc + "/seal/" + kPlex, "expected one of type ['V'], got " + kPlex},
      {kLoc + "/seal/" + kKey + "/" + kTai + "/" + kPlex, "expected one of type ['S'], got " + kPlex},
      {kLoc + "/plex/" + kTai + "/" + kPlex + "/",
       "Unexpected trailing path after hash in coordinate version: /plex/" + kTai + "/" + kPlex + "/"},
      {kLoc + "/plex///x", "Unexpected trailing path after hash in coordinate version: /plex///x"},
      {kLoc + "/seal////", "Unexpected trailing path after hash in coordinate version: /seal////"},
  };
  // ASSERT_FALSE stops the test at the first input that parses. Messages must match exactly,
  // including punctuation.
  for (const auto& c : cases) {
    auto urc = URC::parse(c.input);
    ASSERT_FALSE(urc) << c.input;
    EXPECT_EQ(urc.error().message(), c.expected) << c.input;
  }
}

// A '&' typed text must never show up in errors. Wherever it would be echoed, only its
// two-character prefix followed by "<redacted>" appears, even when it is embedded in a location or
// version.
TEST(UrcParse, NeverEchoesASigningKey) {
  const std::string key = typed('&', 5);
  // The 43 characters after the two-character prefix. They are searched for in full(), which may
  // carry more than message(), so redaction must hold there too.
  const std::string body = key.substr(2, 43);
  const std::string redacted = "&.<redacted>";
  const std::string method = "URC must specify method: '////<hash>' or '//<coordinate>' (got ";
  const std::vector<ParseCase> cases = {
      {"////" + key, "expected one of type ['B', 'P', 'S'], got " + redacted},
      {key, method + "(\"&.\", \"<redacted>\"))"},
      {"//g/a/" + key + "|x", "Invalid Location: contains forbidden characters (got " + redacted +
                                   "|x)"},
      {"//g/a/" + key + "//", "Invalid Location: must not end with '/' (got " + redacted + "/)"},
      {"//g/a/" + key + "/../x",
       "Invalid Location: cannot contain '.' or '..' components (got " + redacted + "/../x)"},
      {"//g/a//" + key, "Invalid Location: must not start with '/' (got /" + redacted + ")"},
      {kLoc + key, "Invalid version type (expected |/seal or |/plex) : got " + redacted},
      {kLoc + "/sea/" + key, "Invalid version type (expected |/seal or |/plex) : got /sea/" +
                                 redacted},
      {kLoc + "/seal/" + key, "expected one of type ['V'], got " + redacted},
      {kLoc + "/seal/" + kKey + "/" + kTai + "/" + key, "expected one of type ['S'], got " +
                                                             redacted},
      {kLoc + "/plex/" + kTai + "/" + kPlex + "/" + key,
       "Unexpected trailing path after hash in coordinate version: /plex/" + kTai + "/" + kPlex +
           "/" + redacted},
  };
  for (const auto& c : cases) {
    auto urc = URC::parse(c.input);
    ASSERT_FALSE(urc) << c.input;
    EXPECT_EQ(urc.error().message(), c.expected);
    EXPECT_EQ(urc.error().full().find(body), std::string::npos);
  }
  // A location may hold such a text; diagnostics still hide it.
  auto odd = URC::parse("//g/a/" + key);
  ASSERT_TRUE(odd) << odd.error().message();
  EXPECT_EQ(odd->debug_string(), "URC(\"//g/a/" + redacted + "\")");
}

// group_app_loc is empty for "//" and for hash addresses. meta is empty when the text has no "/|"
// marker. A marker with no recognised kind gives a default CoordinateVersion, which counts as
// unversioned.
struct AcceptCase {
  std::string input;
  std::optional<GroupAppLoc> group_app_loc;
  std::vector<std::string_view> target_parts;
  std::optional<CoordinateVersion> meta;
  bool terminal_hash_listing = false;
};

// Builders for expected values. Omitted app and location stay nullopt, and a plex version never
// carries a key.
GroupAppLoc gal(std::string g, std::optional<std::string> a = {}, std::optional<std::string> l = {}) {
  return {std::move(g), std::move(a), std::move(l)};
}
CoordinateVersion plex(std::optional<std::string_view> tai, std::optional<std::string_view> hash) {
  return {Kind::Plex, std::nullopt, tai, hash};
}
CoordinateVersion seal(std::optional<std::string_view> key, std::optional<std::string_view> tai,
                       std::optional<std::string_view> hash) {
  return {Kind::Seal, key, tai, hash};
}

// For every accepted text, the test checks that text() gives back the input unchanged. The method
// is Hash exactly when the text starts with "////". Index texts use the whole text as the ACL
// coordinate and the text minus the leading "//" as the filesystem index path; hash texts have
// neither. A trailing '/' is dropped, so "//g/" parses like "//g". Inner slashes and '#' stay in
// the location, while target_parts splits the location at each '/'. A TAI with no hash is flagged
// as a terminal hash listing in the plex cases and in the seal case with a key, but not in
// "/seal//" plus a TAI.
TEST(UrcParse, AcceptsAndTakesApart) {
  const auto none = std::nullopt;
  const CoordinateVersion unversioned;
  const GroupAppLoc gal_l = gal("g", "a", "l");
  const std::vector<std::string_view> gal_parts = {"g", "a", "l"};
  const std::string g56(56, 'g');
  const std::vector<AcceptCase> cases = {
      {"//", none, {}, none},
      {"//g", gal("g"), {"g"}, none},
      {"//g/", gal("g"), {"g"}, none},
      {"//g/a", gal("g", "a"), {"g", "a"}, none},
      {"//g/a/", gal("g", "a"), {"g", "a"}, none},
      {"//g/a/l", gal_l, gal_parts, none},
      {"//g/a/l/", gal_l, gal_parts, none},
      {"//g/a/l1/l2#x", gal("g", "a", "l1/l2#x"), {"g", "a", "l1", "l2#x"}, none},
      {"//g/a/l1/l2/", gal("g", "a", "l1/l2"), {"g", "a", "l1", "l2"}, none},
      {"//" + g56, gal(g56), {g56}, none},
      // Version parts; a marker alone, or one followed by "//", is unversioned.
      {kLoc, gal_l, gal_parts, unversioned},
      {kLoc + "/", gal_l, gal_parts, unversioned},
      {kLoc + "//anything at all", gal_l, gal_parts, unversioned},
      {kLoc + "/plex", gal_l, gal_parts, plex(none, none)},
      {kLoc + "/plex/", gal_l, gal_parts, plex(none, none)},
      {kLoc + "/plex/" + kTai, gal_l, gal_parts, plex(kTai, none), true},
      {kLoc + "/plex/" + kTai + "/", gal_l, gal_parts, plex(kTai, none), true},
      {kLoc + "/plex/" + kTai + "/" + kPlex, gal_l, gal_parts, plex(kTai, kPlex)},
      {kLoc + "/plex//" + kPlex, gal_l, gal_parts, plex(none, kPlex)},
      {kLoc + "/seal/", gal_l, gal_parts, seal(none, none, none)},
      {kLoc + "/seal/" + kKey, gal_l, gal_parts, seal(kKey, none, none)},
      {kLoc + "/seal/" + kKey + "/" + kTai, gal_l, gal_parts, seal(kKey, kTai, none), true},
      {kLoc + "/seal//" + kTai, gal_l, gal_parts, seal(none, kTai, none)},
      {kLoc + "/seal/" + kKey + "/" + kTai + "/" + kSeal, gal_l, gal_parts, seal(kKey, kTai, kSeal)},
      {kLoc + "/seal///" + kSeal, gal_l, gal_parts, seal(none, none, kSeal)},
      {"//g/a/|/plex", gal("g", "a"), {"g", "a"}, plex(none, none)},
      {"//g/|/seal", gal("g"), {"g"}, seal(none, none, none)},
      {"///|/plex", none, {}, plex(none, none)},
      // Hash addresses.
      {"////" + kBlob, none, {kBlob}, none},
      {"////" + kPlex, none, {kPlex}, none},
      {"////" + kSeal, none, {kSeal}, none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto parsed = URC::parse(c.input);
    ASSERT_TRUE(parsed) << parsed.error().message();
    const URC& urc = *parsed;
    const bool hash = c.input.starts_with("////");
    EXPECT_EQ(urc.text(), c.input);
    EXPECT_EQ(urc.method(), hash ? UrcMethod::Hash : UrcMethod::Index);
    EXPECT_EQ(urc.group_app_loc(), c.group_app_loc);
    EXPECT_EQ(urc.target_parts(), c.target_parts);
    EXPECT_EQ(urc.meta(), c.meta);
    EXPECT_EQ(urc.is_terminal_hash_listing(), c.terminal_hash_listing);
    if (hash) {
      EXPECT_EQ(urc.acl_coordinate(), std::nullopt);
      EXPECT_EQ(urc.fs_index_path(), std::nullopt);
    } else {
      EXPECT_EQ(urc.acl_coordinate(), c.input);
      EXPECT_EQ(urc.fs_index_path(), c.input.substr(2));
    }
  }
}

// parts() gives empty strings for absent components instead of nullopt. The version after the
// marker is not part of it, and "//" and hash addresses give all-empty parts.
TEST(UrcParse, PartsAreEmptyWhereAbsent) {
  const std::vector<std::pair<std::string, UrcParts>> cases = {
      {"//", {}},
      {"////" + kBlob, {}},
      {"//g", {"g", "", ""}},
      {"//g/a/l/|/plex", {"g", "a", "l"}},
      {"//g/a/x/y/", {"g", "a", "x/y"}},
  };
  for (const auto& [text, parts] : cases) {
    EXPECT_EQ(URC::parse(text)->parts(), parts) << text;
  }
}

// Formatting prints the raw text. debug_string wraps it in URC("...") and escapes the inner
// quotes.
TEST(UrcParse, ShowsAsItsTextAndQuotesItInDiagnostics) {
  const URC urc = *URC::parse("//g/a/say \"hi\"");
  EXPECT_EQ(fmt::format("{}", urc), "//g/a/say \"hi\"");
  EXPECT_EQ(urc.debug_string(), "URC(\"//g/a/say \\\"hi\\\"\")");
}

// The version views are taken from the URC they are asked of, so they
// follow the text when a URC moves (short texts live inside the object).
TEST(UrcParse, VersionViewsPointIntoTheAskedUrc) {
  // The TAI here is short enough that the text may sit in the object's own buffer. The check
  // therefore shows that meta() builds its views from the moved-to object, not from storage left
  // behind.
  URC original = *URC::parse("//g/|/plex/" + kTai);
  const URC moved = std::move(original);
  const auto version = moved.meta();
  ASSERT_TRUE(version && version->tai);
  const std::string_view text = moved.text();
  EXPECT_GE(version->tai->data(), text.data());
  EXPECT_LE(version->tai->data() + version->tai->size(), text.data() + text.size());
}

// Splits at the first "/|" only, so a later "|" stays inside the version. With no marker the
// version is nullopt, while a bare "/|" gives an empty target and an empty, present version.
TEST(CoordinateVersionText, SplitsAtTheFirstMarker) {
  const auto split = target_and_coordinate_version("g/a/l/|/plex/|x");
  EXPECT_EQ(split.target, "g/a/l");
  EXPECT_EQ(split.version, "/plex/|x");
  EXPECT_EQ(target_and_coordinate_version("g/a").version, std::nullopt);
  EXPECT_EQ(target_and_coordinate_version("/|").target, "");
  EXPECT_EQ(target_and_coordinate_version("/|").version, "");
}

}  // namespace
}  // namespace vusk::packet
