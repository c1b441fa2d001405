// untolvd in front of a real vuskd, pages stored as ring0 under //u/.
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "proxy_process.hpp"
#include "vusk/packet/keys.hpp"
#include "vusk/testsupport/daemon.hpp"
#include "vusk/testsupport/spawn.hpp"
#include "vusk/testsupport/temp_dir.hpp"

namespace vusk::untolvd::test {
namespace {

using testsupport::Daemon;
using testsupport::Ran;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Signer given to the tools as VUSK_SIGNER, so pages stored by put are signed with the daemon's
// ring0 token.
const std::string kRing0 = "ring1:ring0|" + std::string(Daemon::kRing0Token);

// Debug logging is needed because TwoRequestsTwoConnections counts connection, command and
// authentication lines in the daemon's output.
testsupport::DaemonOptions daemon_options() {
  testsupport::DaemonOptions o;
  o.program = VUSKD_BINARY;
  o.env = {"VUSK_LOG=debug"};
  return o;
}

// Each test gets a fresh config directory, daemon and routing root key, built in that order.
class ProxyOnDaemon : public ::testing::Test {
 protected:
  // Drops the endpoint's four-character prefix to get the bare address that untolvd's --home
  // takes; VUSK_HOME gets the full endpoint.
  std::string home() const { return daemon_.endpoint("tcp").substr(4); }

  // Runs a tool with a fixed environment. HOME and VUSK_CONFIG point into the temporary directory
  // so no user configuration is read, and the route root settings point at this daemon and the
  // fresh key.
  Ran run(const std::string& program, std::vector<std::string> args, std::string input = "") {
    testsupport::Spawn s;
    s.program = program;
    s.args = std::move(args);
    s.input = std::move(input);
    s.env = {"PATH=/usr/bin:/bin", "HOME=" + config_.path(), "VUSK_CONFIG=" + config_.path(),
             "VUSK_HOME=" + daemon_.endpoint("tcp"), "VUSK_SIGNER=" + kRing0,
             "_VUSK_ROUTE_ROOT_SERVER=" + daemon_.endpoint("tcp"),
             "_VUSK_ROUTE_ROOT_PUBKEY=" + root_key_};
    return testsupport::run(s);
  }

  // pktmake plex, then vusk store as ring0.
  void put(const std::string& urc, const std::string& body, std::vector<std::string> headers = {}) {
    // Each header becomes one -H argument. The body goes to pktmake on standard input, and its
    // output is fed to vusk store.
    std::vector<std::string> args{"plex", urc};
    for (const auto& h : headers) {
      args.push_back("-H");
      args.push_back(h);
    }
    const Ran made = run(PKTMAKE_BINARY, args, body);
    // An ASSERT in this helper ends only the helper, not the calling test.
    ASSERT_EQ(made.status, 0) << made.err;
    const Ran stored = run(VUSK_BINARY, {"store"}, made.out);
    ASSERT_EQ(stored.status, 0) << stored.err;
  }

  static Ran curl(std::uint16_t port, const std::string& path) {
    testsupport::Spawn s;
    s.program = "/usr/bin/curl";
    // -i puts the status line and headers in the output, which the tests compare byte for byte.
    // --path-as-is sends the path unchanged, and --max-time bounds a stuck proxy.
    s.args = {"-sS", "-i", "--path-as-is", "--max-time", "60",
              "http://127.0.0.1:" + std::to_string(port) + path};
    s.env = {"PATH=/usr/bin:/bin"};
    return testsupport::run(s);
  }

  testsupport::TempDir config_{"untolvd-e2e"};
  Daemon daemon_{daemon_options()};
  std::string root_key_ = packet::generate_signing_verifying_pair().verification_key;
};

// Its relative script src only loads if the shim's base href points at the page's directory.
const std::string kPage =
    "<html><head><title>t</title></head><body><p>hi</p><script src=\"rel.js\"></script></body></html>";

TEST_F(ProxyOnDaemon, FetchListAndShim) {
  put("//u/site/dir/page.html", kPage, {"Content-Type: text/html"});
  put("//u/site/dir/rel.js", "document.documentElement.setAttribute('data-rel', 'ran');");
  // The upper-case extension checks that the type guess ignores case.
  put("//u/site/dir/data.JSON", "{}");
  put("//u/site/dir/plain.html", "<p>x</p>", {"Content-Type: text/html; charset=utf-8"});

  // With port 0 the system picks a free port; the two proxies differ only by --shim.
  Proxy shim(UNTOLVD_BINARY, {"--bind", "127.0.0.1:0", "--home", home(), "--shim"});
  Proxy plain(UNTOLVD_BINARY, {"--bind", "127.0.0.1:0", "--home", home()});
  ASSERT_NE(shim.port(), 0) << shim.first_line();
  ASSERT_NE(plain.port(), 0);

  // Without --shim a page comes back exactly as stored, with the packet's Content-Type, a
  // Content-Length and no shim header.
  EXPECT_EQ(curl(plain.port(), "/-//u/site/dir/page.html").out,
            "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
                std::to_string(kPage.size()) + "\r\nConnection: close\r\n\r\n" + kPage);
  const Ran shimmed = curl(shim.port(), "/-//u/site/dir/page.html");
  EXPECT_THAT(shimmed.out, HasSubstr("\r\nContent-Type: text/html\r\n"));
  EXPECT_THAT(shimmed.out, HasSubstr("\r\nConnection: close\r\nX-VUSK-Shim: active\r\n\r\n"));
  // The shim's base href is the page's directory under the "/-" route.
  EXPECT_THAT(shimmed.out, HasSubstr("<head><base href=\"/-//u/site/dir/\"><script data-vusk-group=\"u\""));

  // No Content-Type header was stored, so the type comes from the extension.
  EXPECT_THAT(curl(shim.port(), "/-//u/site/dir/rel.js").out,
              StartsWith("HTTP/1.1 200 OK\r\nContent-Type: application/javascript\r\n"));
  EXPECT_THAT(curl(shim.port(), "/-//u/site/dir/data.JSON").out,
              StartsWith("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"));
  // A text/html type with parameters is kept as given, and the page is not shimmed.
  const Ran with_charset = curl(shim.port(), "/-//u/site/dir/plain.html");
  EXPECT_THAT(with_charset.out,
              StartsWith("HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n"));
  EXPECT_THAT(with_charset.out, Not(HasSubstr("X-VUSK-Shim")));

  const Ran missing = curl(shim.port(), "/-//u/site/dir/none.html");
  EXPECT_THAT(missing.out, StartsWith("HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\n"));
  // A missing page gets a plain-text 404 whose body starts with the error kind.
  EXPECT_THAT(missing.out, HasSubstr("\r\n\r\nNOT_FOUND: "));

  const Ran listing = curl(shim.port(), "/-//u/site/dir/");
  EXPECT_THAT(listing.out,
              StartsWith("HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n"));
  EXPECT_THAT(listing.out, HasSubstr("<h1>Index of //u/site/dir/</h1>"));
  // Listing entries appear with a trailing "/" and as "./" links.
  EXPECT_THAT(listing.out, HasSubstr("<a href=\"./page.html/\">page.html/</a>"));

  // Real browser: base href, asset route and content types together.
  struct stat st {};
  // Chromium is optional; without it the checks above still count and the rest is skipped.
  if (::stat("/usr/bin/chromium", &st) != 0) GTEST_SKIP() << "chromium is not installed";
  testsupport::Spawn c;
  c.program = "/usr/bin/chromium";
  c.env = {"PATH=/usr/bin:/bin", "HOME=" + config_.path()};
  // --virtual-time-budget gives the page's scripts time to run before --dump-dom prints the
  // resulting DOM.
  c.args = {"--headless", "--no-sandbox", "--disable-gpu", "--user-data-dir=" + config_.path() + "/chr",
            "--virtual-time-budget=5000", "--dump-dom",
            "http://127.0.0.1:" + std::to_string(shim.port()) + "/-//u/site/dir/page.html"};
  const Ran dom = testsupport::run(c);
  // These attributes show that the boot script ran, the shim-main.js asset loaded, and rel.js
  // resolved against the base href.
  EXPECT_THAT(dom.out, HasSubstr("data-vusk-booted=\"u|site|dir/page.html\"")) << dom.out;
  EXPECT_THAT(dom.out, HasSubstr("data-vusk-main=\"loaded\""));
  EXPECT_THAT(dom.out, HasSubstr("data-rel=\"ran\""));

  // A picture of a listing page for the notes, outside the repository.
  if (const char* shot = std::getenv("UNTOLVD_SCREENSHOT")) {
    // Runs only when UNTOLVD_SCREENSHOT names a file, and its result is not checked.
    c.args = {"--headless", "--no-sandbox", "--disable-gpu",
              "--user-data-dir=" + config_.path() + "/chr", "--window-size=800,400",
              std::string("--screenshot=") + shot,
              "http://127.0.0.1:" + std::to_string(shim.port()) + "/-//u/site/dir/"};
    testsupport::run(c);
  }
}

// Content fetched over HTTP keeps the type its origin server gave, unless
// the packet names its own.
TEST_F(ProxyOnDaemon, TypeFromTheOriginServer) {
  // A site root: the location is the host and port, no extension to go by.
  put("//u/http/127.0.0.1:8000", "<p>root</p>", {"Http-Response-Content-Type: text/html"});
  // Here the packet's own Content-Type must win over the origin server's.
  put("//u/http/site/x", "{}",
      {"Content-Type: application/json", "Http-Response-Content-Type: text/html"});
  Proxy proxy(UNTOLVD_BINARY, {"--bind", "127.0.0.1:0", "--home", home()});
  ASSERT_NE(proxy.port(), 0);
  EXPECT_EQ(curl(proxy.port(), "/-//u/http/127.0.0.1:8000").out,
            "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 11\r\n"
            "Connection: close\r\n\r\n<p>root</p>");
  EXPECT_THAT(curl(proxy.port(), "/-//u/http/site/x").out,
              StartsWith("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"));
}

// A page that walks a listing the way a user clicks through it: each link
// of the top listing is opened in a frame, and each listing reached from
// it by its first link, until a page that is no listing: the content.
const std::string kFollowPage = R"(<!doctype html><html><head><meta charset="utf-8"></head><body>
<iframe id="f"></iframe><pre id="out"></pre><script>
const frame = document.getElementById('f');
const out = document.getElementById('out');
let tops = null, next = 0, name = '';
function listing(doc) {
  const h = doc.querySelector('h1');
  return h && h.textContent.startsWith('Index of ');
}
function openNextTop() {
  if (next >= tops.length) { out.setAttribute('data-done', String(tops.length)); return; }
  name = tops[next].text; frame.src = tops[next].href; next++;
}
frame.onload = () => {
  const doc = frame.contentDocument;
  if (tops === null) {
    tops = Array.from(doc.querySelectorAll('a')).map(a => ({href: a.href, text: a.textContent}));
    openNextTop();
  } else if (listing(doc)) {
    frame.src = doc.querySelector('a').href;
  } else {
    out.textContent += name + ' => ' + doc.body.textContent + '\n';
    openNextTop();
  }
};
frame.src = '/-//u/names/';
</script></body></html>
)";

// Each call gets its own profile directory, and the disable flags keep the browser from making
// other network traffic during the run.
Ran chromium(const std::string& profile, const std::string& url) {
  testsupport::Spawn c;
  c.program = "/usr/bin/chromium";
  c.env = {"PATH=/usr/bin:/bin", "HOME=" + profile};
  c.args = {"--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
            "--disable-background-networking", "--disable-component-update", "--disable-sync",
            "--user-data-dir=" + profile, "--virtual-time-budget=10000", "--dump-dom", url};
  return testsupport::run(c);
}

// Names with non-ASCII bytes, blanks and "?" show as they are and can be
// followed from the listing to their content in a real browser.
TEST_F(ProxyOnDaemon, BrowserFollowsListingLinks) {
  struct stat st {};
  if (::stat("/usr/bin/chromium", &st) != 0) GTEST_SKIP() << "chromium is not installed";
  put("//u/names/caf\xC3\xA9.txt", "content of the caf\xC3\xA9");
  // The blank and "?" must reach untolvd percent-encoded, or the "?" would start a query and cut
  // the name.
  put("//u/names/a b?.txt", "content of a b");
  put("//u/site/follow.html", kFollowPage, {"Content-Type: text/html"});
  Proxy proxy(UNTOLVD_BINARY, {"--bind", "127.0.0.1:0", "--home", home()});
  ASSERT_NE(proxy.port(), 0);
  const std::string base = "http://127.0.0.1:" + std::to_string(proxy.port());

  // The listing text shows the names as stored, each with a trailing "/".
  const Ran listed = chromium(config_.path() + "/chr-list", base + "/-//u/names/");
  EXPECT_THAT(listed.out, HasSubstr(">caf\xC3\xA9.txt/</a>")) << listed.out;
  EXPECT_THAT(listed.out, HasSubstr(">a b?.txt/</a>")) << listed.out;

  // data-done="2" means both top links were followed through to content. "=&gt;" is how the dumped
  // DOM writes the script's "=>".
  const Ran walked = chromium(config_.path() + "/chr-walk", base + "/-//u/site/follow.html");
  EXPECT_THAT(walked.out, HasSubstr("data-done=\"2\"")) << walked.out;
  EXPECT_THAT(walked.out, HasSubstr("caf\xC3\xA9.txt/ =&gt; content of the caf\xC3\xA9\n"))
      << walked.out;
  EXPECT_THAT(walked.out, HasSubstr("a b?.txt/ =&gt; content of a b\n")) << walked.out;
}

// Pages larger than any socket buffer come out whole and byte for byte,
// also when each is read where the one before was.
TEST_F(ProxyOnDaemon, LargePagesOneAfterAnother) {
  // Bodies of 6 MiB and 7 MiB, larger than socket buffers; "end" marks the very last bytes.
  const std::string big(6 << 20, 'x');
  const std::string bigger = std::string(7 << 20, 'y') + "end";
  put("//u/big/a.bin", big);
  put("//u/big/b.txt", "small");
  put("//u/big/c.bin", bigger);
  Proxy proxy(UNTOLVD_BINARY, {"--bind", "127.0.0.1:0", "--home", home()});
  ASSERT_NE(proxy.port(), 0);
  struct Page {
    std::string name;
    std::string path;
    std::string type;
    // Refers to strings declared before the array, so they outlive it.
    const std::string& body;
  };
  const std::string small = "small";
  // The order checks that a small page after a large one, a larger one, and the first one again
  // all arrive whole.
  const Page pages[] = {
      {"large", "/-//u/big/a.bin", "application/octet-stream", big},
      {"small_after_large", "/-//u/big/b.txt", "text/plain", small},
      {"larger", "/-//u/big/c.bin", "application/octet-stream", bigger},
      {"large_again", "/-//u/big/a.bin", "application/octet-stream", big},
  };
  for (const auto& page : pages) {
    const Ran got = curl(proxy.port(), page.path);
    const std::string expected = "HTTP/1.1 200 OK\r\nContent-Type: " + page.type +
                                 "\r\nContent-Length: " + std::to_string(page.body.size()) +
                                 "\r\nConnection: close\r\n\r\n" + page.body;
    // Sizes are compared first so a failure prints two numbers. The full comparison goes through
    // EXPECT_TRUE so megabytes of body are never printed.
    EXPECT_EQ(got.out.size(), expected.size()) << page.name;
    EXPECT_TRUE(got.out == expected) << page.name;
  }
}

// Counts non-overlapping occurrences, so "aaaa" holds "aa" twice.
std::size_t count(const std::string& text, const std::string& word) {
  std::size_t n = 0;
  for (std::size_t at = 0; (at = text.find(word, at)) != std::string::npos; at += word.size()) ++n;
  return n;
}

// Each request opens, greets and closes its own daemon connection as anyone.
TEST_F(ProxyOnDaemon, TwoRequestsTwoConnections) {
  put("//u/k/a.txt", "a");
  Proxy proxy(UNTOLVD_BINARY, {"--bind", "127.0.0.1:0", "--home", home()});
  ASSERT_NE(proxy.port(), 0);
  // Only log lines written after this snapshot are counted.
  const std::string before = daemon_.output();
  EXPECT_THAT(curl(proxy.port(), "/-//u/k/a.txt").out, StartsWith("HTTP/1.1 200 OK"));
  EXPECT_THAT(curl(proxy.port(), "/-//u/k/").out, StartsWith("HTTP/1.1 200 OK"));
  const std::string log = daemon_.output().substr(before.size());
  // Two requests must give two connections, two hellos and two anyone authentications, so no
  // daemon connection is shared between requests.
  EXPECT_EQ(count(log, "Connected "), 2u) << log;
  EXPECT_EQ(count(log, "command=\xF0\x9F\x96\xA7HELLO"), 2u) << log;
  EXPECT_EQ(count(log, "validate_anyone_seal: authenticated as anyone"), 2u) << log;
}

}  // namespace
}  // namespace vusk::untolvd::test
