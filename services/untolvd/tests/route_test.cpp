#include "vusk/untolvd/route.hpp"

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
      {"fetch_escape_kept", "/-//g/a/a%20b", K::Fetch, "//g/a/a%20b"},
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

struct TypeCase {
  const char* location;
  const char* type;
};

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
