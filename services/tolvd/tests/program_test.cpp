// tolvd as a user meets it: the built program against HTTP servers the
// test starts on 127.0.0.1 port 0.
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "peers.hpp"
#include "vusk/packet/read.hpp"
#include "vusk/testsupport/temp_dir.hpp"
#include "vusk/tolvd/command_line.hpp"
#include "vusk/vsb3/blake3.hpp"
#include "vusk/vsb3/schnorr.hpp"
#include "vusk/vsb3/typed_text.hpp"

namespace vusk::tolvd::testing {
namespace {

// Generated once per process, so every run in this file signs with the same key.
std::string key() {
  static const std::string k = vsb3::t_b64a_h3_encode('&', vsb3::generate_key());
  return k;
}

// The text tolvd writes to stderr for a command-line error: the message, a blank line, the general
// usage and a final newline.
std::string usage_error(const std::string& message) {
  return "error: " + message + "\n\n" + std::string(general_usage()) + "\n";
}

// A JSON string literal of latin-1 text.
std::string json(const std::string& text) {
  std::string out = "\"";
  for (const unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// Builds the peer's JSON script, an array with one {"send": ...} object per response; out.size() >
// 1 tells that an object is already written, since out starts as "[", so commas go only between
// objects.
std::string sends(const std::vector<std::string>& responses) {
  std::string out = "[";
  for (const auto& r : responses) out += (out.size() > 1 ? "," : "") + std::string("{\"send\":") + json(r) + "}";
  return out + "]";
}

struct CliCase {
  const char* name;
  std::vector<std::string> args;
  int status;
  std::string out;
  std::string err;
};

// Help wins wherever -h or --help appears, even as the value of --key or after a stray word, and
// prints the mode's own usage. Usage errors exit 1 with the usage on stderr. The cases also show a
// target without a scheme taken as https, --key checked even with --no-seal, and a leading '+'
// accepted in --timeout.
TEST(TolvdProgram, CommandLine) {
  const std::string general = std::string(general_usage()) + "\n";
  const std::string get = std::string(get_usage()) + "\n";
  const std::string serve = std::string(serve_usage()) + "\n";
  const std::vector<CliCase> cases = {
      {"no_args", {}, 0, general, ""},
      {"dash_h", {"-h"}, 0, general, ""},
      {"help", {"--help"}, 0, general, ""},
      {"get_help", {"get", "--key", "k", "--help"}, 0, get, ""},
      {"get_help_as_value", {"get", "--key", "-h"}, 0, get, ""},
      {"serve_help", {"serve", "stray", "-h"}, 0, serve, ""},
      {"unknown_mode", {"fetch"}, 1, "", usage_error("unknown mode: fetch")},
      {"two_targets", {"get", "--no-seal", "a", "b"}, 1, "",
       usage_error("get mode requires exactly one target")},
      {"o_last", {"get", "x", "-o"}, 1, "", usage_error("--output requires a value")},
      {"bind_in_get", {"get", "--bind", "0"}, 1, "", usage_error("unknown option: --bind")},
      {"serve_positional", {"serve", "--key", "k", "pos"}, 1, "", usage_error("unknown option: pos")},
      {"chunk_size_zero", {"get", "--no-seal", "x", "--chunk-size", "0"}, 1, "",
       usage_error("--chunk-size must be > 0")},
      {"chunk_size_over", {"get", "--no-seal", "x", "--chunk-size", "33554433"}, 1, "",
       usage_error("--chunk-size must be <= 33554432")},
      {"threshold_zero", {"get", "--no-seal", "x", "--chunk-threshold", "0"}, 1, "",
       usage_error("--chunk-threshold must be > 0")},
      {"timeout_minus", {"get", "--no-seal", "x", "--timeout", "-1"}, 1, "",
       usage_error("invalid --timeout value: -1")},
      {"no_key", {"get", "x"}, 1, "", usage_error("get mode requires --key unless --no-seal")},
      {"serve_no_key", {"serve"}, 1, "", usage_error("serve mode requires --key")},
      // Errors of the running mode carry no usage.
      {"bare_target_is_https", {"get", "--no-seal", "--chunk-size", "33554432", "--timeout", "+5", "h/p"},
       1, "", "error: https URLs are not supported in this tolvd build\n"},
      {"bad_key_even_without_seal", {"get", "--no-seal", "--key", "&.short", "http://127.0.0.1:9/"}, 1,
       "", "error: invalid --key: Invalid input size: Expected 48 chars, got 7\n"},
      {"serve_bad_key", {"serve", "--key", "nope"}, 1, "",
       "error: invalid --key: Invalid input size: Expected 48 chars, got 4\n"},
      {"serve_bad_port", {"serve", "--key", key(), "--bind", "127.0.0.1:x"}, 1, "",
       "error: invalid bind port: x\n"},
      {"serve_unbindable", {"serve", "--key", key(), "--bind", "127.0.0.1:1"}, 1, "",
       "error: bind 127.0.0.1:1: Permission denied (os error 13)\n"},
  };
  for (const auto& c : cases) {
    // As root, binding port 1 can succeed, so the expected error would not appear.
    if (std::string(c.name) == "serve_unbindable" && ::geteuid() == 0) continue;  // root may bind
    const ProgramRun run = run_tolvd(c.args);
    EXPECT_EQ(run.status, c.status) << c.name;
    EXPECT_EQ(run.out, c.out) << c.name;
    EXPECT_EQ(run.err, c.err) << c.name;
  }
}

// The expected heads show the fragment dropped from the request target, Host with its port,
// Connection: close and Accept-Encoding: identity always sent, and User-Agent sent only when
// given, as the last header.
TEST(TolvdProgram, RequestHeadsAsSent) {
  HttpPeer peer(sends({"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"}));
  const std::string host = "127.0.0.1:" + std::to_string(peer.port());
  ASSERT_EQ(run_tolvd({"get", "--no-seal", peer.url("/a?b#c")}).status, 0);
  ASSERT_EQ(run_tolvd({"get", "--no-seal", "--user-agent", "probe/1 (x)", peer.url()}).status, 0);
  const auto heads = peer.requests();
  ASSERT_EQ(heads.size(), 2u);
  EXPECT_EQ(heads[0], "GET /a?b HTTP/1.1\r\nHost: " + host +
                          "\r\nConnection: close\r\nAccept-Encoding: identity\r\n\r\n");
  EXPECT_EQ(heads[1], "GET / HTTP/1.1\r\nHost: " + host +
                          "\r\nConnection: close\r\nAccept-Encoding: identity\r\n"
                          "User-Agent: probe/1 (x)\r\n\r\n");
}

struct ResponseCase {
  const char* name;
  std::string response;
  std::string result;  // the packet's data on success, else the error line
};

// The parser's framing rules seen through the program: successes compare the packet's data as
// pktcheck --data prints it, failures compare the start of stderr. An empty header value passes
// parsing and fails only when the Plex is created.
TEST(TolvdProgram, ResponseFramingAndFaults) {
  const std::string ok = "HTTP/1.1 200 OK\r\n";
  const std::string te = ok + "Transfer-Encoding: gzip, CHUNKED\r\n";
  const std::vector<ResponseCase> cases = {
      {"read_to_close", ok + "\r\nall of it", "all of it"},
      {"length_cuts", ok + "Content-Length: 5\r\n\r\n1234567", "12345"},
      {"length_plus", ok + "Content-Length: +5\r\n\r\n12345", "12345"},
      {"chunked_beats_length", te + "Content-Length: 99\r\n\r\n+6;x=y\r\nabcdef\r\n0\r\nT: 1\r\n\r\n",
       "abcdef"},
      {"not_found_is_a_result", "HTTP/1.0 404 Not Found\r\n\r\nmissing", "missing"},
      {"empty", "", "error: incomplete HTTP response headers"},
      {"length_short", ok + "Content-Length: 10\r\n\r\n1234567",
       "error: response body shorter than Content-Length"},
      {"length_bad", ok + "Content-Length: five\r\n\r\n", "error: invalid Content-Length header"},
      {"chunk_bad_size", te + "\r\ng\r\nx\r\n0\r\n", "error: invalid chunk size value"},
      {"chunk_truncated", te + "\r\n9\r\nabc", "error: invalid chunked body: truncated chunk"},
      {"chunk_terminator", te + "\r\n1\r\nxy0\r\n",
       "error: invalid chunked body: missing chunk terminator"},
      {"chunk_no_size", te + "\r\n", "error: invalid chunked body: missing chunk size"},
      {"http2", "HTTP/2.0 200 OK\r\n\r\n", "error: parse HTTP response: invalid HTTP version"},
      {"bad_status", "HTTP/1.1 2x0 OK\r\n\r\n", "error: parse HTTP response: invalid response status"},
      {"bare_cr", ok + "A: b\rc\r\n\r\n", "error: parse HTTP response: invalid new line"},
      {"folded", ok + "A: b\r\n c\r\n\r\n", "error: parse HTTP response: invalid header name"},
      {"control_value", ok + "A: \x01\r\n\r\n", "error: parse HTTP response: invalid header value"},
      {"value_not_utf8", ok + "A: \xff\r\n\r\n", "error: HTTP header value is not UTF-8"},
      {"empty_value", ok + "X-Empty:\r\n\r\nx",
       "error: create plex: Invalid header value"},
  };
  // Connection i of the peer gets response i.
  std::vector<std::string> responses;
  // Each case runs tolvd once, so the loop below must run the cases in the same order as these
  // responses.
  for (const auto& c : cases) responses.push_back(c.response);
  HttpPeer peer(sends(responses));
  for (const auto& c : cases) {
    const ProgramRun run = run_tolvd({"get", "--no-seal", peer.url()});
    // rfind at position 0 is a prefix test: only results starting with "error: " are failures.
    if (c.result.rfind("error: ", 0) == 0) {
      EXPECT_EQ(run.status, 1) << c.name;
      EXPECT_EQ(run.err.substr(0, c.result.size()), c.result) << c.name << ": " << run.err;
      continue;
    }
    EXPECT_EQ(run.status, 0) << c.name << ": " << run.err;
    EXPECT_EQ(pktcheck("--data", run.out).out, c.result) << c.name;
  }
}

// 129 lines, one more than the 128 that parse_http_response accepts.
TEST(TolvdProgram, TooManyHeaderLines) {
  std::string head = "HTTP/1.1 200 OK\r\n";
  for (int i = 0; i < 129; ++i) head += "X-N: " + std::to_string(i) + "\r\n";
  HttpPeer peer(sends({head + "\r\n"}));
  const ProgramRun run = run_tolvd({"get", "--no-seal", peer.url()});
  EXPECT_EQ(run.err, "error: parse HTTP response: too many headers\n");
}

struct RedirectCase {
  const char* name;
  std::string first;           // the first response
  std::string second_request;  // request line of the second request; "" for none
  std::string final_url;       // Http-Request-Url of the packet, or the error line
};

// Each case starts at /a/b with --follow, and Location resolves against it: "c" gives /a/c, "?z"
// keeps the path, "//host/p" keeps the scheme, and "../c" is requested unresolved and then fails
// when the Plex is made. A 304, or a 3xx without Location, is the result itself; a redirect to
// https fails.
TEST(TolvdProgram, Redirects) {
  const auto moved = [](const std::string& status, const std::string& location) {
    return "HTTP/1.1 " + status + "\r\nLocation: " + location + "\r\nContent-Length: 4\r\n\r\nmove";
  };
  // {PORT} stands for the peer's port, which is known only once the peer runs; each case replaces
  // it below.
  const std::string base = "http://127.0.0.1:{PORT}";
  const std::vector<RedirectCase> cases = {
      {"absolute_path", moved("302 Found", "/x"), "GET /x HTTP/1.1", base + "/x"},
      {"relative", moved("301 Moved", "c"), "GET /a/c HTTP/1.1", base + "/a/c"},
      {"query", moved("303 See Other", "?z"), "GET /a/b?z HTTP/1.1", base + "/a/b?z"},
      {"scheme_relative", moved("307 Temporary", "//127.0.0.1:{PORT}/p"), "GET /p HTTP/1.1",
       base + "/p"},
      {"absolute", moved("308 Permanent", base + "/abs"), "GET /abs HTTP/1.1", base + "/abs"},
      {"dot_segments_kept", moved("302 Found", "../c"), "GET /a/../c HTTP/1.1",
       "error: create plex: "},
      {"not_modified_is_result", moved("304 Not Modified", "/x"), "", base + "/a/b"},
      {"no_location_is_result", "HTTP/1.1 302 Found\r\n\r\n", "", base + "/a/b"},
      {"to_https", moved("302 Found", "https://127.0.0.1/"), "",
       "error: https URLs are not supported in this tolvd build"},
  };
  // One peer answers every case in turn: the case's first response, then
  // "done" when the case follows it.
  std::vector<std::string> responses;
  // A second response is queued only for cases expected to make a second request, so every case's
  // responses line up with its connections.
  for (const auto& c : cases) {
    responses.push_back(c.first);
    if (!c.second_request.empty()) responses.push_back("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\ndone");
  }
  HttpPeer peer(sends(responses));
  std::size_t seen = 0;
  for (const auto& c : cases) {
    const ProgramRun run = run_tolvd({"get", "--no-seal", "--follow", peer.url("/a/b")});
    std::string expected = c.final_url;
    const std::string port = std::to_string(peer.port());
    // Each replacement removes one "{PORT}", so the search ends once none remains.
    for (std::size_t at; (at = expected.find("{PORT}")) != std::string::npos;) expected.replace(at, 6, port);
    const auto heads = peer.requests();
    // requests() returns every head since the peer started, so this run's count is the growth
    // since the previous case.
    const std::size_t made = heads.size() - seen;
    seen = heads.size();
    if (c.second_request.empty()) {
      EXPECT_EQ(made, 1u) << c.name;
    } else {
      ASSERT_EQ(made, 2u) << c.name;
      // Only the request line of the last head, up to its first CR, is compared.
      EXPECT_EQ(heads.back().substr(0, heads.back().find('\r')), c.second_request) << c.name;
    }
    if (expected.rfind("error: ", 0) == 0) {
      EXPECT_EQ(run.err.substr(0, expected.size()), expected) << c.name << ": " << run.err;
      continue;
    }
    ASSERT_EQ(run.status, 0) << c.name << ": " << run.err;
    // Http-Request-Url records the URL finally fetched, not the one given on the command line.
    EXPECT_NE(pktcheck("--headers", run.out).out.find("Http-Request-Url: " + expected + "\n"),
              std::string::npos)
        << c.name;
  }
}

// Without --follow a 301 is an ordinary result: its body is the data and no second request is
// made.
TEST(TolvdProgram, RedirectWithoutFollowIsTheResult) {
  HttpPeer peer(sends({"HTTP/1.1 301 Moved\r\nLocation: /x\r\n\r\nbody of the 301"}));
  const ProgramRun run = run_tolvd({"get", "--no-seal", peer.url()});
  ASSERT_EQ(run.status, 0);
  EXPECT_EQ(pktcheck("--data", run.out).out, "body of the 301");
  EXPECT_EQ(peer.requests().size(), 1u);
}

// The first request plus ten followed redirects make eleven; the next redirect gives the error
// instead of a twelfth request.
TEST(TolvdProgram, RedirectLoopStopsAfterElevenRequests) {
  HttpPeer peer(sends({"HTTP/1.1 302 Found\r\nLocation: /again\r\n\r\n"}));
  const ProgramRun run = run_tolvd({"get", "--no-seal", "--follow", peer.url()});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "error: too many redirects\n");
  EXPECT_EQ(peer.requests().size(), 11u);
}

// The peer never answers, so only --timeout 1 can end the run, with the timeout error.
TEST(TolvdProgram, TimeoutOnSilentServer) {
  HttpPeer peer("[{\"silent\": true}]");
  const ProgramRun run = run_tolvd({"get", "--no-seal", "--timeout", "1", peer.url()});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "error: request timed out\n");
}

// pktcheck --verify must exit 0 on the sealed packet, and Location is host, port and path. In the
// second run --insecure fetches the bare target and names the App http+insecure, and the 11 bytes
// of big.bin over a threshold of 10 with chunk size 4 give three links: 0..4, 4..8 and 8..11.
TEST(TolvdProgram, SealedPacketsCheck) {
  testsupport::TempDir root("vusk-tolvd-root");
  root.write_file("page.txt", "hello, bridge");
  root.write_file("big.bin", "0123456789a");
  StaticServer server(root.path());
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port());

  ProgramRun run = run_tolvd({"get", "--key", key(), url + "/page.txt"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(pktcheck("--verify", run.out).status, 0);
  EXPECT_EQ(pktcheck("--data", run.out).out, "hello, bridge");
  const std::string headers = pktcheck("--headers", run.out).out;
  for (const std::string& line : std::vector<std::string>{"Group: u\n", "App: http\n",
                                 "Location: 127.0.0.1:" + std::to_string(server.port()) + "/page.txt\n",
                                 "Http-Request-Method: GET\n", "Http-Response-Status: 200\n",
                                 "Http-Response-Content-Length: 13\n"}) {
    EXPECT_NE(headers.find(line), std::string::npos) << line << headers;
  }

  // --insecure names the app; -o gets the same bytes stdout would.
  testsupport::TempDir out("vusk-tolvd-out");
  const std::string file = out.path() + "/packet";
  run = run_tolvd({"get", "--key", key(), "--insecure", "-o", file,
                   "127.0.0.1:" + std::to_string(server.port()) + "/big.bin",
                   "--chunk-threshold", "10", "--chunk-size", "4"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "");
  // With -o the packet is only in the file, so the lambda reads the whole file back.
  const ProgramRun manifest = pktcheck("--headers", [&] {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }());
  EXPECT_NE(manifest.out.find("App: http+insecure\n"), std::string::npos);
  EXPECT_NE(manifest.out.find("Content-Total-Length: 11\n"), std::string::npos);
  std::size_t links = 0;
  // Each match moves at one past its start, so no link is counted twice.
  for (std::size_t at = 0; (at = manifest.out.find("Chunk+Link: ", at)) != std::string::npos; ++at) ++links;
  EXPECT_EQ(links, 3u);
}

// The repeat count is sized so head and filler come to 268435457 bytes, one over the 268435456 in
// the error; tolvd must refuse the response, and its peak memory must stay under 2.5 times that
// bound.
TEST(TolvdProgram, ResponseOverTheBound) {
  const std::string head = "HTTP/1.1 200 OK\r\n\r\n";
  HttpPeer peer("[{\"send\": " + json(head) + ", \"repeat\": " +
                std::to_string(268435457 - head.size()) + "}]");
  const ProgramRun run = run_tolvd({"get", "--no-seal", peer.url()});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "error: response too large: more than 268435456 bytes\n");
  // max_rss_kib counts KiB, hence the factor 1024 before comparing with bytes.
  EXPECT_LT(run.max_rss_kib * 1024.0, 2.5 * 268435456) << run.max_rss_kib;
}

TEST(TolvdProgram, AnnouncedLengthIsNotMemory) {
  // The body's buffer is sized from Content-Length, but only what arrives
  // becomes memory: a peer announcing far more than it sends, or less,
  // changes nothing but the result.
  const std::string ok = "HTTP/1.1 200 OK\r\n";
  struct Case {
    const char* name;
    std::string head;
    std::size_t fill;
    std::string result;
  };
  // 267386880 bytes are the 255 MiB of the case name; the second case sends 6 MiB against five
  // announced bytes, and only those five become data.
  const std::vector<Case> cases = {
      {"announces 255 MiB, sends 1 MiB", ok + "Content-Length: 267386880\r\n\r\n", 1u << 20,
       "error: response body shorter than Content-Length"},
      {"announces 5 bytes, sends 6 MiB", ok + "Content-Length: 5\r\n\r\n", 6u << 20, "xxxxx"},
  };
  for (const Case& c : cases) {
    HttpPeer peer("[{\"send\": " + json(c.head) + ", \"repeat\": " + std::to_string(c.fill) + "}]");
    const ProgramRun run = run_tolvd({"get", "--no-seal", peer.url()});
    if (c.result.starts_with("error: ")) {
      EXPECT_EQ(run.status, 1) << c.name;
      EXPECT_EQ(run.err.substr(0, c.result.size()), c.result) << c.name << ": " << run.err;
    } else {
      EXPECT_EQ(run.status, 0) << c.name << ": " << run.err;
      EXPECT_EQ(pktcheck("--data", run.out).out, c.result) << c.name;
    }
    // The program itself (larger under the sanitizers) and what was sent:
    // half of what was announced would already be more.
    EXPECT_LT(run.max_rss_kib, 128 * 1024) << c.name;
  }
}

}  // namespace
}  // namespace vusk::tolvd::testing

namespace vusk::tolvd::testing {
namespace {

// 40 MiB is more than one 32 MiB chunk, so the sealed packet is a manifest with empty data and two
// links, cut at 33554432 and ending at 41943040.
TEST(TolvdProgram, LargeBodyBecomesAManifestOfItsContent) {
  testsupport::TempDir root("vusk-tolvd-large");
  std::string body(40u << 20, '\0');
  // (i * 7919) >> 3, truncated to a char, gives a varied but repeatable pattern, so a wrong range
  // changes its hash.
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>((i * 7919) >> 3);
  root.write_file("large.bin", body);
  StaticServer server(root.path());
  const ProgramRun run = run_tolvd(
      {"get", "--key", key(), "http://127.0.0.1:" + std::to_string(server.port()) + "/large.bin"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(pktcheck("--verify", run.out).status, 0);
  EXPECT_EQ(pktcheck("--data", run.out).out, "");
  const std::string headers = pktcheck("--headers", run.out).out;
  EXPECT_NE(headers.find("Content-Total-Length: 41943040\n"), std::string::npos);
  EXPECT_NE(headers.find("Content-Hash-Full: " +
                         vsb3::t_b64a_h3_encode('B', vsb3::blake3_hash(body)) + "\n"),
            std::string::npos);
  // Each link names the Blob of its range.
  auto blob_hash = [&](std::size_t start, std::size_t end) {
    // The expected Blob hash is BLAKE3 over a "Data-Length: N" line and a blank line followed by
    // the range's bytes; for the second range N is 41943040 - 33554432 = 8388608.
    auto hasher = vsb3::Blake3Hasher::plain();
    hasher.update("Data-Length: " + std::to_string(end - start) + "\n\n")
        .update(std::string_view(body).substr(start, end - start));
    return vsb3::t_b64a_h3_encode('B', hasher.finalize());
  };
  EXPECT_NE(headers.find("Chunk+Link: 0..33554432 " + blob_hash(0, 33554432) + "\n"),
            std::string::npos)
      << headers;
  EXPECT_NE(headers.find("Chunk+Link: 33554432..41943040 " + blob_hash(33554432, 41943040) + "\n"),
            std::string::npos)
      << headers;
}

}  // namespace
}  // namespace vusk::tolvd::testing
