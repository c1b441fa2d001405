#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <filesystem>
#include <functional>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "proxy_process.hpp"
#include "vusk/packet/build.hpp"
#include "vusk/packet/read.hpp"
#include "vusk/testsupport/daemon.hpp"
#include "vusk/testsupport/spawn.hpp"
#include "vusk/testsupport/temp_dir.hpp"

namespace vusk::untolvd::test {
namespace {

namespace fs = std::filesystem;
using testsupport::Daemon;
using testsupport::Ran;
using ::testing::HasSubstr;
using ::testing::SizeIs;
using ::testing::StartsWith;

const std::string kRing0 = "ring1:ring0|" + std::string(Daemon::kRing0Token);

// The exact usage text: help cases expect it alone on stdout, and error cases expect it on stderr
// after the error line and a blank line.
const std::string kUsage =
    "Usage: untolvd [OPTIONS]\n\nHTTP-to-VUSK proxy. Serves VUSK content to regular browsers.\n\n"
    "Options:\n"
    "  --home <addr>      vuskd address (default: localhost:4777)\n"
    "  --bind <addr>      listen address (default: 127.0.0.1:8080)\n"
    "  --shim             enable browser JS shim injection\n"
    "  --ws-url <url>     vuskd WebSocket URL for shim proxy\n\n"
    "URL format: http://<host>:<port>/-//<group>/<app>/<location>\n";

// Runs the program to completion with an environment holding only PATH. program defaults to the
// built binary, but AssetDirectoryErrors passes a copy placed under a temp dir.
Ran untolvd(std::vector<std::string> args, const std::string& program = UNTOLVD_BINARY) {
  testsupport::Spawn s;
  s.program = program;
  s.args = std::move(args);
  s.env = {"PATH=/usr/bin:/bin"};
  return testsupport::run(s);
}

// -i keeps the status line and headers in out, so tests compare whole responses. --path-as-is
// stops curl from collapsing /../, which the asset_dot_dot case needs. --max-time 60 bounds a hung
// request. extra flags go before the URL.
Ran curl(std::uint16_t port, const std::string& path, std::vector<std::string> extra = {}) {
  testsupport::Spawn s;
  s.program = "/usr/bin/curl";
  s.args = {"-sS", "-i", "--path-as-is", "--max-time", "60"};
  s.args.insert(s.args.end(), extra.begin(), extra.end());
  s.args.push_back("http://127.0.0.1:" + std::to_string(port) + path);
  s.env = {"PATH=/usr/bin:/bin"};
  return testsupport::run(s);
}

// Builds the exact bytes the proxy is expected to send: status line, Content-Type, Content-Length
// from body.size(), Connection: close, then extra header lines (each must end in CRLF) before the
// blank line. For example, response(404, "Not Found", "text/plain", "Not found\n") carries
// Content-Length: 10.
std::string response(int status, const std::string& reason, const std::string& type,
                     const std::string& body, const std::string& extra = "") {
  return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nContent-Type: " + type +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n" + extra +
         "\r\n" + body;
}

struct CliCase {
  const char* name;
  std::vector<std::string> args;
  int status;
  std::string out;
  std::string err;
};

// Help wins wherever -h or --help appears, even as the value of --home or after an unknown option.
// Every other failure exits 1 with nothing on stdout.
TEST(UntolvdCli, Table) {
  const auto usage_error = [](const std::string& m) { return "error: " + m + "\n\n" + kUsage; };
  const std::vector<CliCase> cases = {
      {"help_after_bind", {"--bind", "0.0.0.0:80", "-h"}, 0, kUsage, ""},
      {"help_as_value", {"--home", "-h"}, 0, kUsage, ""},
      {"long_help", {"--bad", "--help"}, 0, kUsage, ""},
      {"positional", {"extra"}, 1, "", usage_error("unknown option: extra")},
      {"bind_missing", {"--bind"}, 1, "", usage_error("--bind requires a value")},
      {"home_missing", {"--home"}, 1, "", usage_error("--home requires a value")},
      {"ws_missing", {"--ws-url"}, 1, "", usage_error("--ws-url requires a value")},
      {"empty_port", {"--bind", "host:"}, 1, "", usage_error("invalid --bind port: ")},
      {"bad_value", {"--bind", "70000"}, 1, "", usage_error("invalid --bind value: 70000")},
  };
  // Each row's name is streamed into its failures so the failing case can be told apart.
  for (const auto& c : cases) {
    const Ran r = untolvd(c.args);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.out, c.out) << c.name;
    EXPECT_EQ(r.err, c.err) << c.name;
  }
}

// The program copied to `bin` under a temp dir, with `assets` in lib/js.
std::string placed_program(const testsupport::TempDir& dir, const std::vector<std::string>& assets) {
  // The copy sits at <dir>/p/bin/untolvd, so the program's search reaches <dir>/p/bin/../lib/js,
  // the second path in the error text below.
  const fs::path bin = fs::path(dir.path()) / "p" / "bin";
  fs::create_directories(bin);
  fs::copy_file(UNTOLVD_BINARY, bin / "untolvd");
  // With no assets, lib/js is not created at all, which leads to the "no JS directory found" case.
  if (!assets.empty()) {
    const fs::path js = fs::path(dir.path()) / "p" / "lib" / "js";
    fs::create_directories(js);
    // Each asset is a one-line file; only its presence and name matter here.
    for (const auto& a : assets) std::ofstream(js / a) << "// " << a << "\n";
  }
  return (bin / "untolvd").string();
}

// First with no JS directory at all, where both searched paths are listed, then with four files
// present, where the absent vusk-wasm.js is named by its full path and nothing reaches stdout.
TEST(UntolvdCli, AssetDirectoryErrors) {
  testsupport::TempDir none("untolvd-js");
  const std::string p = placed_program(none, {});
  const Ran r = untolvd({"--shim"}, p);
  EXPECT_EQ(r.status, 1);
  const std::string root = none.path();
  EXPECT_EQ(r.err, "no JS directory found; tried [\"" + root + "/js\", \"" + root +
                       "/p/bin/../lib/js\"]\n");

  testsupport::TempDir four("untolvd-js");
  const std::string q =
      placed_program(four, {"shim-boot.js", "shim-main.js", "vusk-client.js", "vsb3-wasm.js"});
  const Ran m = untolvd({"--shim", "--bind", "127.0.0.1:0"}, q);
  EXPECT_EQ(m.status, 1);
  EXPECT_EQ(m.out, "");
  EXPECT_EQ(m.err, "shim asset missing: " + four.path() + "/p/bin/../lib/js/vusk-wasm.js\n");
}

// Only the readiness line goes to stdout. With --shim the stderr lines report 5 assets, the vuskd
// address and the WS URL; without --shim only the vuskd line appears, even though --ws-url is
// given.
TEST(UntolvdStart, ReadinessAndStderrLines) {
  Proxy shimmed(UNTOLVD_BINARY, {"--bind", "127.0.0.1:0", "--home", "h:1", "--shim", "--ws-url", "ws://x/"});
  ASSERT_NE(shimmed.port(), 0) << shimmed.first_line();
  EXPECT_EQ(shimmed.first_line(),
            "vusk-http listening on http://127.0.0.1:" + std::to_string(shimmed.port()) + "/");
  // The index answers once the listener is up, so all lines are written.
  EXPECT_THAT(curl(shimmed.port(), "/").out, StartsWith("HTTP/1.1 200 OK"));
  // Stopping the child first lets the stderr pipe reach end of file, so every line it wrote is
  // read.
  EXPECT_EQ(shimmed.stop_and_collect_stderr(),
            "  shim enabled (5 assets loaded)\n  proxying to vuskd at h:1\n  browser WS -> ws://x/\n");

  Proxy plain(UNTOLVD_BINARY, {"--bind", "127.0.0.1:0", "--home", "h:1", "--ws-url", "ws://x/"});
  ASSERT_NE(plain.port(), 0);
  EXPECT_THAT(curl(plain.port(), "/").out, StartsWith("HTTP/1.1 200 OK"));
  EXPECT_EQ(plain.stop_and_collect_stderr(), "  proxying to vuskd at h:1\n");
}

// A failed bind says what the system said, with its error number.
TEST(UntolvdStart, BindFailureShowsTheOsError) {
  // Port 0 lets the kernel pick a free port. The second process then binds exactly that address
  // and must fail while the first still holds it.
  Proxy first(UNTOLVD_BINARY, {"--bind", "127.0.0.1:0", "--home", "h:1"});
  ASSERT_NE(first.port(), 0);
  const std::string taken = "127.0.0.1:" + std::to_string(first.port());
  const Ran second = untolvd({"--bind", taken, "--home", "h:1"});
  EXPECT_EQ(second.status, 1);
  // The message carries the system's text and error number, 98 being EADDRINUSE on Linux.
  EXPECT_EQ(second.err, "error: bind " + taken + ": Address already in use (os error 98)\n");
}

const std::string kNotFoundUse = "Not found. Use /-//<group>/<app>/<location>\n";

struct RouteCase {
  const char* name;
  std::string path;
  std::string expected;
};

TEST(UntolvdRoutes, WithoutDaemon) {
  Proxy shim(UNTOLVD_BINARY, {"--bind", "127.0.0.1:0", "--home", "127.0.0.1:1", "--shim"});
  Proxy plain(UNTOLVD_BINARY, {"--bind", "127.0.0.1:0", "--home", "127.0.0.1:1"});
  ASSERT_NE(shim.port(), 0);
  ASSERT_NE(plain.port(), 0);
  const std::string index =
      "<!doctype html><html><head><title>vusk-http</title></head><body>\n<h1>vusk-http</h1>\n"
      "<p>HTTP-to-VUSK proxy. Access VUSK content at:</p>\n"
      "<pre>  http://&lt;host&gt;:&lt;port&gt;/-//&lt;group&gt;/&lt;app&gt;/&lt;location&gt;</pre>\n"
      "<p>Trailing slash for directory listing.</p>\n</body></html>\n";
  // The served asset must equal this file byte for byte, with a Cache-Control: no-cache header
  // added.
  std::ifstream main_js(UNTOLVD_JS_DIR "/shim-main.js");
  const std::string main_body((std::istreambuf_iterator<char>(main_js)), {});
  const std::string refused =
      "Connection error: connect 127.0.0.1:1: Connection refused (os error 111)\n";
  const std::vector<RouteCase> cases = {
      {"index", "/", response(200, "OK", "text/html; charset=utf-8", index)},
      {"index_query", "/?x=1", response(200, "OK", "text/html; charset=utf-8", index)},
      {"asset", "/__vusk/shim-main.js?v=2",
       response(200, "OK", "application/javascript", main_body, "Cache-Control: no-cache\r\n")},
      {"asset_empty", "/__vusk/", response(404, "Not Found", "text/plain", "Not found\n")},
      {"asset_dot_dot", "/__vusk/../x", response(404, "Not Found", "text/plain", "Not found\n")},
      {"asset_unknown", "/__vusk/x.js", response(404, "Not Found", "text/plain", "Not found\n")},
      {"other", "/x", response(404, "Not Found", "text/plain", kNotFoundUse)},
      {"bad_urc", "/-", response(400, "Bad Request", "text/plain", "Bad URC. Must start with //\n")},
      {"bad_urc_slash", "/-/", response(400, "Bad Request", "text/plain", "Bad URC. Must start with //\n")},
      {"fetch_refused", "/-//g/a/x.html", response(502, "Bad Gateway", "text/plain", refused)},
      {"listing_refused", "/-//g/a/", response(502, "Bad Gateway", "text/plain", refused)},
  };
  for (const auto& c : cases) EXPECT_EQ(curl(shim.port(), c.path).out, c.expected) << c.name;
  EXPECT_EQ(curl(plain.port(), "/__vusk/shim-main.js").out,
            response(404, "Not Found", "text/plain", "Not found\n"));
  // Methods are not looked at: HEAD gets the body too.
  EXPECT_EQ(raw_exchange(shim.port(), "HEAD /x HTTP/1.1\r\nHost: h\r\n\r\n", false),
            response(404, "Not Found", "text/plain", kNotFoundUse));
  // The "*" target is routed like any unknown path.
  EXPECT_EQ(raw_exchange(shim.port(), "GET * HTTP/1.1\r\n\r\n", false),
            response(404, "Not Found", "text/plain", kNotFoundUse));
  const std::string bad = response(400, "Bad Request", "text/plain", "Bad request\n");
  // An unsupported version and a header line holding a control byte both get the generic 400.
  EXPECT_EQ(raw_exchange(shim.port(), "GET / HTTP/2.0\r\n\r\n", false), bad);
  EXPECT_EQ(raw_exchange(shim.port(), "GET / HTTP/1.1\r\n\x01:x\r\n\r\n", false), bad);
  // A head ending LF LF is never complete: no answer when the peer closes.
  EXPECT_EQ(raw_exchange(shim.port(), "GET / HTTP/1.1\n\n", true), "");
  // A head that reaches the bound without its blank line.
  EXPECT_EQ(raw_exchange(shim.port(), "GET /" + std::string(70000, 'a'), false), bad);
  // Still serving.
  EXPECT_EQ(curl(shim.port(), "/x").out, response(404, "Not Found", "text/plain", kNotFoundUse));
}

// A listener on 127.0.0.1 that accepts and then does what `serve` does
// with each connection.
class Stub {
 public:
  // Binds port 0 on loopback and reads the kernel's choice back with getsockname. The accept
  // thread starts only after listen, so address() works as soon as construction returns.
  explicit Stub(std::function<void(int)> serve) : serve_(std::move(serve)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 8);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // serve_ runs on the accept thread one connection at a time, so a callback that blocks holds
    // up later accepts.
    thread_ = std::thread([this] {
      for (;;) {
        const int c = ::accept(fd_, nullptr, nullptr);
        // accept fails once the destructor has shut the socket down. A connection that arrives
        // after stop_ is set is closed without being served.
        if (c < 0 || stop_) {
          if (c >= 0) ::close(c);
          return;
        }
        serve_(c);
      }
    });
  }
  // stop_ is set before the shutdown so the woken thread exits instead of serving. join returns
  // only after the thread has left serve_, so state captured by the callback may be destroyed
  // afterwards.
  ~Stub() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  std::function<void(int)> serve_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  // Written by the destructor and read by the accept thread, hence atomic.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Three daemons that never answer properly: one closes after reading, one refuses connects and one
// accepts and stays silent. Each becomes a 502 whose text names the stage that failed.
TEST(UntolvdDaemonClient, ClosedAndSilentDaemons) {
  // Half-close first and drain what the proxy sends: closing with its
  // HELLO still unread would reset the connection instead of ending it.
  Stub closing([](int c) {
    ::shutdown(c, SHUT_WR);
    char sink[4096];
    while (::read(c, sink, sizeof sink) > 0) {
    }
    ::close(c);
  });
  Proxy p1(UNTOLVD_BINARY, {"--bind", "127.0.0.1:0", "--home", closing.address()});
  ASSERT_NE(p1.port(), 0);
  EXPECT_EQ(curl(p1.port(), "/-//g/a/f").out,
            response(502, "Bad Gateway", "text/plain",
                     "Connection error: hello: connection error: connection closed\n"));

  // A port bound but not listening refuses every connect, and no other
  // test can take it while this socket holds it.
  const int refusing = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(refusing, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(refusing, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::getsockname(refusing, reinterpret_cast<sockaddr*>(&address), &length), 0);
  // --home takes the tcp+ prefix, and the error echoes the address with that prefix.
  const std::string refused = "tcp+127.0.0.1:" + std::to_string(ntohs(address.sin_port));
  Proxy p2(UNTOLVD_BINARY, {"--bind", "127.0.0.1:0", "--home", refused});
  ASSERT_NE(p2.port(), 0);
  // Only the part up to the address is checked; the system text after it is left open.
  EXPECT_THAT(curl(p2.port(), "/-//g/a/f").out,
              HasSubstr("\r\n\r\nConnection error: connect " + refused + ": "));
  ::close(refusing);

  // A daemon that never answers: the bound ends the wait, and the next
  // request is served.
  std::vector<int> held;
  // The callback keeps each socket open without reading or writing, so the proxy's HELLO is never
  // answered.
  Stub silent([&held](int c) { held.push_back(c); });
  Proxy p3(UNTOLVD_BINARY, {"--bind", "127.0.0.1:0", "--home", silent.address()});
  ASSERT_NE(p3.port(), 0);
  EXPECT_EQ(curl(p3.port(), "/-//g/a/f").out,
            response(502, "Bad Gateway", "text/plain",
                     "Connection error: hello: connection error: timed out\n"));
  // A second request shows that the timed-out one left the proxy able to serve.
  EXPECT_THAT(curl(p3.port(), "/").out, StartsWith("HTTP/1.1 200 OK"));
  for (int c : held) ::close(c);
}

// A daemon that answers HELLO with a greeting and the next request with
// `reply`, then half-closes and drains. The requests it got are kept.
class ScriptedDaemon {
 public:
  // reply is moved into the callback, and serve runs on the Stub's accept thread.
  explicit ScriptedDaemon(std::string reply)
      : stub_([this, reply = std::move(reply)](int c) { serve(c, reply); }) {}
  std::string address() const { return stub_.address(); }
  // Returns a copy taken under the lock, because serve appends from the accept thread.
  std::vector<std::string> requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }

 private:
  void serve(int c, const std::string& reply) {
    const std::string greeting =
        packet::create_null_with_headers({{"Repo-Name", "home"}, {"Seal-By", "0"}, {"Session-ID", "S1"}}, "")
            .value();
    std::string buffer;
    // Answers at most two packets in order: the greeting to the first (the HELLO) and reply to the
    // second. A connection that ends early stops the loop. An empty reply writes nothing, so the
    // proxy sees only the close, as in the closed case.
    for (const std::string* answer : {&greeting, &reply}) {
      std::string request;
      if (!next_packet(c, buffer, request)) break;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back(request);
      }
      if (::write(c, answer->data(), answer->size()) < 0) break;
    }
    ::shutdown(c, SHUT_WR);
    char sink[4096];
    while (::read(c, sink, sizeof sink) > 0) {
    }
    ::close(c);
  }

  // Reads until `buffer` starts with a whole packet and moves it to `out`.
  static bool next_packet(int fd, std::string& buffer, std::string& out) {
    for (;;) {
      // take_packet_from_stream yields what follows one whole packet. The bytes before that
      // remainder are the packet, and any bytes after it stay in buffer for the next call.
      if (auto taken = packet::take_packet_from_stream(buffer)) {
        const std::size_t used = buffer.size() - taken->rest.size();
        out = buffer.substr(0, used);
        buffer.erase(0, used);
        return true;
      }
      char chunk[4096];
      const ssize_t n = ::read(fd, chunk, sizeof chunk);
      // End of file or an error before a whole packet ends this connection's script.
      if (n <= 0) return false;
      buffer.append(chunk, static_cast<std::size_t>(n));
    }
  }

  std::mutex mutex_;
  std::vector<std::string> requests_;
  // Declared last, so it is built after mutex_ and requests_ and destroyed before them, joining
  // the accept thread while they still exist.
  Stub stub_;
};

// A null packet with a Status header around data. The cases below put ERROR or FATAL lines or
// listing text in it.
std::string null_reply(const std::string& data) {
  return packet::create_null_with_headers({{"Status", "x"}}, data).value();
}

struct ReplyCase {
  const char* name;
  std::string path;
  std::string reply;  // what the daemon answers the request with
  std::string expected;
};

// Maps daemon answers to HTTP: ERROR INVALID 400, UNAUTHORIZED 401, FORBIDDEN 403, NOT_FOUND 404,
// TOO_LARGE 413, any other code 500, and FATAL 502. The body is "CODE: message", with a newline
// added when the reply has none (not_found). Bytes without a packet mark, or a close, give a 502
// connection error. A listing reply becomes one relative link per non-empty line, so the blank
// line in "x\n\ny\n" adds nothing.
TEST(UntolvdDaemonClient, DaemonReplies) {
  const auto plain = [](int status, const std::string& reason, const std::string& body) {
    return response(status, reason, "text/plain", body);
  };
  const std::vector<ReplyCase> cases = {
      {"invalid", "/-//g/a/f", null_reply("ERROR INVALID bad name\n"),
       plain(400, "Bad Request", "INVALID: bad name\n")},
      {"unauthorized", "/-//g/a/f", null_reply("ERROR UNAUTHORIZED who\n"),
       plain(401, "Error", "UNAUTHORIZED: who\n")},
      {"forbidden", "/-//g/a/f", null_reply("ERROR FORBIDDEN no\n"), plain(403, "Error", "FORBIDDEN: no\n")},
      {"not_found", "/-//g/a/f", null_reply("ERROR NOT_FOUND gone"), plain(404, "Not Found", "NOT_FOUND: gone\n")},
      {"too_large", "/-//g/a/f", null_reply("ERROR TOO_LARGE big\n"), plain(413, "Error", "TOO_LARGE: big\n")},
      {"other_code", "/-//g/a/f", null_reply("ERROR BUSY later\n"), plain(500, "Error", "BUSY: later\n")},
      {"fatal", "/-//g/a/f", null_reply("FATAL STORE disk gone\n"),
       plain(502, "Bad Gateway", "FATAL: STORE: disk gone\n")},
      {"no_mark", "/-//g/a/f", "HTTP/1.1 200 OK\r\n\r\n",
       plain(502, "Bad Gateway",
             "Connection error: packet error: expected packet mark, got: [72, 84, 84, 80]\n")},
      {"closed", "/-//g/a/f", "",
       plain(502, "Bad Gateway", "Connection error: connection error: connection closed\n")},
      {"list_error", "/-//g/a/", null_reply("ERROR FORBIDDEN no\n"), plain(403, "Error", "FORBIDDEN: no\n")},
      {"list_null_text", "/-//g/a/", null_reply("x\n\ny\n"),
       response(200, "OK", "text/html; charset=utf-8",
                "<!doctype html><html><head><title>Index of //g/a/</title></head><body>\n"
                "<h1>Index of //g/a/</h1><ul>\n<li><a href=\"./x\">x</a></li>\n"
                "<li><a href=\"./y\">y</a></li>\n</ul></body></html>")},
  };
  for (const auto& c : cases) {
    // A fresh daemon and proxy for each case, so no state carries over between rows.
    ScriptedDaemon daemon(c.reply);
    Proxy proxy(UNTOLVD_BINARY, {"--bind", "127.0.0.1:0", "--home", daemon.address()});
    ASSERT_NE(proxy.port(), 0) << c.name;
    EXPECT_EQ(curl(proxy.port(), c.path).out, c.expected) << c.name;
  }
}

// Two requests give two HELLO/GET pairs, so the proxy opens a new connection for each request. The
// Seal-By header of each GET (indexes 1 and 3) ends in .H3, and the two values differ.
TEST(UntolvdDaemonClient, EachRequestItsOwnConnectionAndKey) {
  ScriptedDaemon daemon(null_reply("ERROR NOT_FOUND gone"));
  Proxy proxy(UNTOLVD_BINARY, {"--bind", "127.0.0.1:0", "--home", daemon.address()});
  ASSERT_NE(proxy.port(), 0);
  curl(proxy.port(), "/-//g/a/f");
  curl(proxy.port(), "/-//g/a/f");
  // HELLO, GET on the first connection; HELLO, GET on the second.
  const std::vector<std::string> requests = daemon.requests();
  ASSERT_THAT(requests, SizeIs(4));
  std::vector<std::string> keys;
  for (std::size_t i : {1u, 3u}) {
    auto request = packet::read_packet_view(requests[i]);
    ASSERT_TRUE(request) << request.error().message();
    keys.emplace_back(request->header("Seal-By").value_or(""));
  }
  EXPECT_THAT(keys[0], ::testing::EndsWith(".H3"));
  EXPECT_NE(keys[0], keys[1]);
}

// A listener whose accept queue is full drops further SYNs, so a connect
// to it neither succeeds nor fails until the proxy's bound runs out.
TEST(UntolvdDaemonClient, ConnectBound) {
  const int full = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(full, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(full, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(full, 0), 0);
  ASSERT_EQ(::getsockname(full, reinterpret_cast<sockaddr*>(&address), &length), 0);
  std::vector<int> fillers;
  for (int i = 0; i < 3; ++i) {
    // Non-blocking, so connect returns at once whether or not the handshake completes.
    const int f = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ::connect(f, reinterpret_cast<sockaddr*>(&address), sizeof address);
    fillers.push_back(f);
  }
  // The queue is full once a filler's handshake has completed (it turns
  // writable); the kernel drops the other fillers' SYNs from then on.
  std::vector<pollfd> polls;
  for (int f : fillers) polls.push_back({f, POLLOUT, 0});
  ASSERT_GT(::poll(polls.data(), polls.size(), 10'000), 0);
  const std::string home = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
  Proxy proxy(UNTOLVD_BINARY, {"--bind", "127.0.0.1:0", "--home", home});
  ASSERT_NE(proxy.port(), 0);
  // The proxy's own connect bound, not curl's 60 s limit, must end the wait, giving a 502 that
  // names the connect stage.
  EXPECT_EQ(curl(proxy.port(), "/-//g/a/f").out,
            response(502, "Bad Gateway", "text/plain",
                     "Connection error: connect " + home + ": timed out\n"));
  // The timed-out connect must not stop the proxy from serving the next request.
  EXPECT_THAT(curl(proxy.port(), "/").out, StartsWith("HTTP/1.1 200 OK"));
  for (int f : fillers) ::close(f);
  ::close(full);
}

}  // namespace
}  // namespace vusk::untolvd::test
