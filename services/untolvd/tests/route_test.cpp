/*
 * Table tests of the routing helpers: route_request_path sorts a request target into a RouteKind
 * with its text, percent_decode must undo percent_encode_path for names a listing links to, and
 * guess_content_type maps a location's last extension without regard to case.
 */
#include "vusk/untolvd/route.hpp"
#include "vusk/untolvd/html.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vusk::untolvd {
namespace {

struct RouteCase {
  const char* name;
  std::string target;
  RouteKind kind;
  std::string text;
};

// The query is cut before decoding, so an encoded ? stays in the name. Decoding happens before the
// // check, so %2F%2F counts. Malformed escapes stay literal. A URC must start with //, and
// shorter forms are BadUrc. A trailing slash makes a Listing unless the URC starts with four
// slashes. Other targets not starting with / are NotFound, except the empty target and "?x", which
// are Index.
TEST(RouteRequestPath, Table) {
  using K = RouteKind;
  const std::vector<RouteCase> cases = {
      {"root", "/", K::Index, ""},
      {"empty", "", K::Index, ""},
      {"root_query", "/?x=1", K::Index, ""},
      {"bare_query", "?x", K::Index, ""},
      {"star", "*", K::NotFound, ""},
      {"one_byte", "x", K::NotFound, ""},
      {"asset", "/__vusk/shim-main.js", K::Asset, "shim-main.js"},
      {"asset_query", "/__vusk/shim-main.js?v=2", K::Asset, "shim-main.js"},
      {"asset_empty_name", "/__vusk/", K::Asset, ""},
      {"asset_dot_dot", "/__vusk/../x", K::Asset, "../x"},
      {"asset_prefix_short", "/__vusk", K::NotFound, ""},
      {"other", "/x", K::NotFound, ""},
      {"absolute", "http://h/-//g/a/", K::NotFound, ""},
      {"dash_alone", "/-", K::BadUrc, ""},
      {"dash_slash", "/-/", K::BadUrc, ""},
      {"dash_no_slashes", "/-g/a", K::BadUrc, ""},
      {"list_root", "/-//", K::Listing, "//"},
      {"list_app", "/-//g/a/", K::Listing, "//g/a/"},
      {"list_query", "/-//g/a/?x", K::Listing, "//g/a/"},
      {"fetch", "/-//g/a/doc.html", K::Fetch, "//g/a/doc.html"},
      // Browsers encode what they follow: the URC is the decoded name.
      {"fetch_escape_decoded", "/-//g/a/a%20b", K::Fetch, "//g/a/a b"},
      {"fetch_non_ascii", "/-//g/a/caf%C3%A9.txt", K::Fetch, "//g/a/caf\xC3\xA9.txt"},
      {"fetch_question_mark", "/-//g/a/a%20b%3F.txt?x=1", K::Fetch, "//g/a/a b?.txt"},
      {"fetch_percent", "/-//g/a/100%25.txt", K::Fetch, "//g/a/100%.txt"},
      {"fetch_lower_hex", "/-//g/a/%c3%a9", K::Fetch, "//g/a/\xC3\xA9"},
      {"malformed_escapes_kept", "/-//g/a/%zz%4", K::Fetch, "//g/a/%zz%4"},
      {"encoded_slashes_list", "/-%2F%2Fg%2F", K::Listing, "//g/"},
      {"encoded_bad_urc", "/-%2Fg", K::BadUrc, ""},
      {"three_slashes_list", "/-///", K::Listing, "///"},
      {"hash_fetch", "/-////B.x", K::Fetch, "////B.x"},
      {"hash_trailing_slash", "/-////B.x/", K::Fetch, "////B.x/"},
      {"four_slashes", "/-////", K::Fetch, "////"},
  };
  for (const auto& c : cases) {
    const auto r = route_request_path(c.target);
    EXPECT_EQ(r.kind, c.kind) << c.name;
    EXPECT_EQ(r.text, c.text) << c.name;
  }
}

// What a listing links to comes back as the same name.
TEST(PercentDecode, UndoesTheListingsEncoding) {
  // Covers non-ASCII bytes, reserved characters, a literal %41 that must not be decoded twice, an
  // embedded NUL and CR (length given explicitly) and slashes.
  const std::vector<std::string> names = {"caf\xC3\xA9.txt", "a b?.txt", "100%.txt", "%41",
                                         "x#y&z", std::string("nul\0cr\r", 7), "d/e/"};
  for (const auto& name : names) {
    EXPECT_EQ(percent_decode(percent_encode_path(name)), name) << name;
  }
}

struct TypeCase {
  const char* location;
  const char* type;
};

// Only the last extension counts: a.tar.gz is octet-stream and a.html.txt is text/plain. A dot in
// a directory name (a.b/c) gives no extension.
TEST(GuessContentType, Table) {
  const std::vector<TypeCase> cases = {
      {"a.js", "application/javascript"}, {"a.mjs", "application/javascript"},
      {"a.htm", "text/html"},             {"d/a.html", "text/html"},
      {"a.HTML", "text/html"},            {"a.css", "text/css"},
      {"a.txt", "text/plain"},            {"a.JSON", "application/json"},
      {"a.svg", "image/svg+xml"},         {"a.png", "image/png"},
      {"a.jpg", "image/jpeg"},            {"a.jpeg", "image/jpeg"},
      {"a.gif", "image/gif"},             {"a.webp", "image/webp"},
      {"a.wasm", "application/wasm"},     {"a.b/c", "application/octet-stream"},
      {"a.", "application/octet-stream"}, {"noext", "application/octet-stream"},
      {"", "application/octet-stream"},   {"a.tar.gz", "application/octet-stream"},
      {"a.html.txt", "text/plain"},
  };
  for (const auto& c : cases) EXPECT_EQ(guess_content_type(c.location), c.type) << c.location;
}

}  // namespace
}  // namespace vusk::untolvd
