/*
 * Table tests for the HTML helpers: escaping of text, the listing page built from a URC and its
 * entries, splitting a URC into group, app and location, and inserting the shim's base and script
 * elements into a page's head.
 */
#include "vusk/untolvd/html.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vusk::untolvd {
namespace {

TEST(HtmlEscape, Table) {
  struct Case {
    const char* in;
    const char* out;
  };
  // All five special characters are escaped. An existing entity is escaped again, and UTF-8 bytes
  // pass through untouched.
  const std::vector<Case> cases = {
      {"", ""},
      {"plain", "plain"},
      {"&<>\"'", "&amp;&lt;&gt;&quot;&#39;"},
      {"&amp;", "&amp;amp;"},
      {"a<b>c", "a&lt;b&gt;c"},
      {"\xc3\xa9", "\xc3\xa9"},
  };
  for (const auto& c : cases) EXPECT_EQ(html_escape(c.in), c.out) << c.in;
}

TEST(ListPage, Table) {
  const std::string head = "<!doctype html><html><head><title>Index of ";
  struct Case {
    const char* name;
    std::string urc;
    std::vector<std::string> entries;
    std::string page;
  };
  // Empty entries are dropped, and each href starts with "./" so a name with ":" never becomes a
  // scheme. Inside the href, "%", blank, "?", "#" and CR are percent-encoded, while the link text
  // keeps the raw name HTML-escaped and UTF-8 bytes stay as they are. Example: "100%#1&'.txt" gets
  // href "./100%25%231&amp;&#39;.txt".
  const std::vector<Case> cases = {
      {"two_entries", "//g/a/", {"x", "y"},
       head + "//g/a/</title></head><body>\n<h1>Index of //g/a/</h1><ul>"
              "\n<li><a href=\"./x\">x</a></li>\n<li><a href=\"./y\">y</a></li>\n</ul></body></html>"},
      {"empty", "//", {},
       head + "//</title></head><body>\n<h1>Index of //</h1><ul>\n</ul></body></html>"},
      {"empty_entries_skipped", "//", {"", "d/", ""},
       head + "//</title></head><body>\n<h1>Index of //</h1><ul>"
              "\n<li><a href=\"./d/\">d/</a></li>\n</ul></body></html>"},
      {"escaped", "//<g>/", {"a<b\"c"},
       head + "//&lt;g&gt;/</title></head><body>\n<h1>Index of //&lt;g&gt;/</h1><ul>"
              "\n<li><a href=\"./a&lt;b&quot;c\">a&lt;b&quot;c</a></li>\n</ul></body></html>"},
      // Names with ":" must stay relative links, never a scheme.
      {"colon_names", "//", {"localhost:8000/", "javascript:alert(1)%3B%2F%2F/"},
       head + "//</title></head><body>\n<h1>Index of //</h1><ul>"
              "\n<li><a href=\"./localhost:8000/\">localhost:8000/</a></li>"
              "\n<li><a href=\"./javascript:alert(1)%253B%252F%252F/\">javascript:alert(1)%3B%2F%2F/</a></li>"
              "\n</ul></body></html>"},
      {"cr_kept", "//g/", {"a\r"},
       head + "//g/</title></head><body>\n<h1>Index of //g/</h1><ul>"
              "\n<li><a href=\"./a%0D\">a\r</a></li>\n</ul></body></html>"},
      // A link names exactly the entry once the browser has encoded it.
      {"encoded_links", "//g/", {"caf\xC3\xA9.txt", "a b?.txt", "100%#1&'.txt"},
       head + "//g/</title></head><body>\n<h1>Index of //g/</h1><ul>"
              "\n<li><a href=\"./caf\xC3\xA9.txt\">caf\xC3\xA9.txt</a></li>"
              "\n<li><a href=\"./a%20b%3F.txt\">a b?.txt</a></li>"
              "\n<li><a href=\"./100%25%231&amp;&#39;.txt\">100%#1&amp;&#39;.txt</a></li>"
              "\n</ul></body></html>"},
  };
  for (const auto& c : cases) EXPECT_EQ(list_page(c.urc, c.entries), c.page) << c.name;
}

TEST(SplitUrcParts, Table) {
  struct Case {
    const char* urc;
    const char* group;
    const char* app;
    const char* location;
  };
  // The first segment after the leading "//" is the group, the second the app, and the rest the
  // location. "////B.hash" has an empty group and app, and a text without leading slashes splits
  // the same way.
  const std::vector<Case> cases = {
      {"//g/a/dir/page.html", "g", "a", "dir/page.html"},
      {"//g", "g", "", ""},
      {"//g/", "g", "", ""},
      {"//g/a", "g", "a", ""},
      {"//g/a/", "g", "a", ""},
      {"////B.hash", "", "", "B.hash"},
      {"//", "", "", ""},
      {"/", "", "", ""},
      {"g/a/l", "g", "a", "l"},
  };
  for (const auto& c : cases) {
    const auto p = split_urc_parts(c.urc);
    EXPECT_EQ(p.group, c.group) << c.urc;
    EXPECT_EQ(p.app, c.app) << c.urc;
    EXPECT_EQ(p.location, c.location) << c.urc;
  }
}

TEST(InjectShimHtml, Table) {
  // The expected insert starts with a base href of "/-//" plus the group, the app and the
  // location's directory. A script follows that carries the parts and ws URL as attributes with
  // the boot text raw inside, then the shim-main.js asset.
  const auto snippet = [](const std::string& base, const std::string& g, const std::string& a,
                          const std::string& l, const std::string& ws) {
    return "<base href=\"/-//" + base + "\"><script data-vusk-group=\"" + g +
           "\" data-vusk-app=\"" + a + "\" data-vusk-location=\"" + l + "\" data-vusk-ws=\"" + ws +
           "\">\nBOOT<\n</script><script src=\"/__vusk/shim-main.js\"></script>";
  };
  const auto plain = snippet("g/a/dir/", "g", "a", "dir/p.html", "");
  struct Case {
    const char* name;
    std::string page;
    UrcParts parts;
    std::string ws;
    std::string out;
  };
  // The insert goes right after the first tag starting with "<head" in any case, which also
  // matches "<header>". A page without such a tag, or whose "<head" never closes, gets a new head
  // at the front. Parts and ws URL are HTML-escaped, and each invalid UTF-8 byte becomes U+FFFD.
  const std::vector<Case> cases = {
      {"head", "<html><head><title>t</title></head></html>", {"g", "a", "dir/p.html"}, "",
       "<html><head>" + plain + "<title>t</title></head></html>"},
      {"capitals_with_attrs", "<HTML><HEAD lang=en>x", {"g", "a", "dir/p.html"}, "",
       "<HTML><HEAD lang=en>" + plain + "x"},
      {"header_matches", "<body><header>h</header></body>", {"g", "a", "dir/p.html"}, "",
       "<body><header>" + plain + "h</header></body>"},
      {"no_head", "<p>x</p>", {"g", "a", "dir/p.html"}, "",
       "<head>" + plain + "</head><p>x</p>"},
      {"head_without_close", "x<head", {"g", "a", "dir/p.html"}, "",
       "<head>" + plain + "</head>x<head"},
      {"top_location", "<head>", {"g", "a", "p.html"}, "ws://h/",
       "<head>" + snippet("g/a/", "g", "a", "p.html", "ws://h/")},
      {"hash_address", "<head>", {"", "", "B.x"}, "",
       "<head>" + snippet("//", "", "", "B.x", "")},
      {"escaped_parts", "<head>", {"g\"", "<a", "d'/x&.html"}, "\"",
       "<head>" + snippet("g&quot;/&lt;a/d&#39;/", "g&quot;", "&lt;a", "d&#39;/x&amp;.html",
                          "&quot;")},
      {"invalid_utf8", "<head>\xff\xc3", {"g", "a", "dir/p.html"}, "",
       "<head>" + plain + "\xef\xbf\xbd\xef\xbf\xbd"},
  };
  // The boot text "BOOT<" is placed unescaped, unlike the attribute values.
  for (const auto& c : cases)
    EXPECT_EQ(inject_shim_html(c.page, c.parts, "BOOT<", c.ws), c.out) << c.name;
}

}  // namespace
}  // namespace vusk::untolvd
