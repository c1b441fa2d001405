// Serve mode over real sockets: tolvd serve on 127.0.0.1 port 0, peers of
// our own speaking its packet protocol.
#include <stdlib.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "peers.hpp"
#include "vusk/packet/build.hpp"
#include "vusk/packet/read.hpp"
#include "vusk/packet/tai.hpp"
#include "vusk/testsupport/temp_dir.hpp"
#include "vusk/tolvd/serve_protocol.hpp"
#include "vusk/vsb3/schnorr.hpp"
#include "vusk/vsb3/typed_text.hpp"

namespace vusk::tolvd::testing {
namespace {

// The opening bytes of every packet's first line, up to the version. It is used to hand-build
// malformed heads and to skip to the hash inside a blob packet.
const std::string kMark = "\xF0\x9F\x96\xA7: ";

// Generated once and cached, so the ServeProcess key and the request seals match within a run.
std::string key() {
  static const std::string k = vsb3::t_b64a_h3_encode('&', vsb3::generate_key());
  return k;
}

// A Null packet whose data is "HELLO"; it must be the first packet of every connection before any
// request.
std::string hello() { return *packet::create_null_with_headers({}, "HELLO"); }

// Seals with the current time under group "repo" and location "tolv-bridged/anyone/s". GET and
// EXCHANGE differ only in the app field.
std::string request(std::string_view command, std::string_view data) {
  return *packet::create_seal(key(), "repo", command, "tolv-bridged/anyone/s",
                              packet::Tai::now().text(), {}, data);
}
std::string get(std::string_view target) { return request(kGetCommand, target); }
std::string exchange(std::string_view target) { return request(kExchangeCommand, target); }

// The exact bytes of a Null reply carrying `text`, for whole-packet comparisons.
std::string null_text(const std::string& text) { return *null_reply(text); }

// A peer that has been greeted.
struct Session {
  // Sends HELLO and waits for the greeting, so a constructed Session is already past the
  // first-packet stage.
  explicit Session(int port) : peer(port) {
    peer.send(hello());
    greeting = peer.receive();
  }
  Peer peer;
  std::string greeting;
};

TEST(TolvdServe, BindLineAndGreeting) {
  ServeProcess serve(key(), {"--name", "x"});
  // The server binds port 0, and its bind line reports the port actually chosen.
  EXPECT_EQ(serve.bind_line(), "VUSK_BIND=127.0.0.1:" + std::to_string(serve.port()));
  Peer peer(serve.port());
  // Other headers beside the data "HELLO" do not matter.
  peer.send(*packet::create_null_with_headers({{"App", "\xF0\x9F\x96\xA7HELLO"}}, "HELLO"));
  const std::string greeting = peer.receive();
  auto p = packet::read_packet_view(greeting);
  ASSERT_TRUE(p) << greeting;
  std::vector<std::string> names;
  packet::Headers headers(p->header_bytes());
  while (auto h = headers.next()) names.push_back(std::string(h->name));
  // The greeting's header names appear in this fixed order, the mark header first.
  EXPECT_EQ(names, (std::vector<std::string>{"\xF0\x9F\x96\xA7", "Session-ID", "Repo-Name",
                                             "Seal-By", "Format", "Command", "Data-Length"}));
  EXPECT_EQ(p->header("Repo-Name"), "x");
  EXPECT_EQ(p->header("Format"), "H3");
  EXPECT_EQ(p->header("Command"), "\xF0\x9F\x96\xA7GET 1");
  // Only the "V." prefix of Seal-By is checked.
  EXPECT_EQ(p->header("Seal-By")->substr(0, 2), "V.");
  EXPECT_EQ(p->data(), "");
}

struct OpeningCase {
  const char* name;
  std::string first;     // the first bytes the peer sends
  std::string expected;  // the reply's text (a prefix)
};

TEST(TolvdServe, FirstPacketFailuresClose) {
  ServeProcess serve(key());
  // A well-formed head carrying a made-up hash that the one data byte does not match, so the
  // packet check fails.
  const std::string bad_hash = kMark + "B.AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA.H3\nData-Length: 1\n\nx";
  // Each case is the first thing sent on a new connection, and each must get a Null reply starting
  // "FATAL INVALID", followed by a close. 35651585 is one byte over the reported limit of
  // 35651584. A "\r" before "\n" makes the length invalid rather than being trimmed. A Seal sent
  // first is refused because HELLO must come first.
  const std::vector<OpeningCase> cases = {
      {"not_a_mark_line", "GET / HTTP/1.1\r\n\r\n", "FATAL INVALID invalid markline"},
      {"packet_check", bad_hash, "FATAL INVALID HELLO packet: "},
      {"hello_without_data",
       *packet::create_null_with_headers({{"App", "\xF0\x9F\x96\xA7HELLO"}}, ""),
       "FATAL INVALID expected HELLO"},
      {"seal_first", get("//u/http/x"), "FATAL INVALID expected HELLO"},
      {"missing_length", kMark + "0.H3\nX: y\n\n", "FATAL INVALID missing Data-Length"},
      {"letter_in_length", kMark + "0.H3\nData-Length: 5x\n\nHELLO", "FATAL INVALID invalid Data-Length"},
      {"crlf_length", kMark + "0.H3\nData-Length: 5\r\n\nHELLO", "FATAL INVALID invalid Data-Length"},
      {"too_large", kMark + "0.H3\nData-Length: 35651585\n\n",
       "FATAL INVALID TOO_LARGE: data length 35651585 exceeds limit 35651584"},
      {"long_line", kMark + std::string(3000, 'a') + "\n", "FATAL INVALID header line too long"},
  };
  for (const auto& c : cases) {
    // Every failure closes the connection, so each case needs a fresh Peer.
    Peer peer(serve.port());
    peer.send(c.first);
    const std::string reply = peer.receive();
    auto p = packet::read_packet_view(reply);
    ASSERT_TRUE(p) << c.name << ": " << reply;
    EXPECT_EQ(p->packet_type(), packet::PacketType::Null) << c.name;
    EXPECT_EQ(std::string(p->data()).substr(0, c.expected.size()), c.expected) << c.name;
    EXPECT_TRUE(peer.closed()) << c.name;
  }
}

TEST(TolvdServe, EmptyNameCannotGreet) {
  // The empty name does not stop startup; the failure shows up per connection, when the greeting
  // is built.
  ServeProcess serve(key(), {"--name", ""});
  Peer peer(serve.port());
  peer.send(hello());
  EXPECT_EQ(peer.receive(),
            null_text("FATAL INVALID build hello response: Header value cannot be empty"));
  EXPECT_TRUE(peer.closed());
}

struct RequestCase {
  const char* name;
  std::string request;
  std::string expected;  // the Null reply's text
};

TEST(TolvdServe, RequestFailuresKeepTheConnection) {
  ServeProcess serve(key());
  std::string bad_seal = get("//u/http/x");
  bad_seal[bad_seal.size() - 1] = 'y';  // breaks the Blob hash
  auto blob = packet::create_blob("abc");
  // This blob was never fetched by the server, so its address is not in the cache.
  const std::string address = "////" + blob->substr(kMark.size(), 48);
  // Each case gets an ERROR reply rather than FATAL, and the connection stays open. A command that
  // only starts with the GET command bytes still counts as GET, so "…GETX" reaches coordinate
  // parsing. "//u/http/…" maps to an https URL, which this build refuses. For NEED, the text after
  // the newline is ignored.
  const std::vector<RequestCase> cases = {
      {"packet_check", bad_seal, "ERROR INVALID "},
      {"second_hello", hello(), "ERROR INVALID expected seal"},
      {"data_not_utf8", get("\xff"), "ERROR INVALID request data utf8: invalid utf-8 sequence of 1 bytes from index 0"},
      {"bad_command", request("\xF0\x9F\x96\xA7LIST", "//u/http/x"), "ERROR INVALID bad command/session"},
      {"uncached_blob", get(address), "ERROR NOT_FOUND blob"},
      {"need_uncached_blob", get("NEED " + address + "\nignored"), "ERROR NOT_FOUND blob"},
      {"other_group", get("//v/http/x"), "ERROR INVALID bad coordinate"},
      {"no_closing_slash", get("//u/http"), "ERROR INVALID bad coordinate"},
      {"https", get("//u/http/127.0.0.1/x"), "ERROR FETCH https URLs are not supported in this tolvd build"},
      {"space_in_url", get("//u/http+insecure/127.0.0.1/a b"),
       "ERROR FETCH URL contains a space or control character"},
      {"get_prefix_counts", request("\xF0\x9F\x96\xA7GETX", "//u/http"), "ERROR INVALID bad coordinate"},
  };
  // All cases share one Session, because the point is that the connection survives every failure.
  Session session(serve.port());
  for (const auto& c : cases) {
    session.peer.send(c.request);
    const std::string reply = session.peer.receive();
    auto p = packet::read_packet_view(reply);
    ASSERT_TRUE(p) << c.name << ": " << reply;
    EXPECT_EQ(std::string(p->data()).substr(0, c.expected.size()), c.expected) << c.name;
  }
  // Still open: a last request is answered.
  session.peer.send(get("//v/x/y"));
  EXPECT_EQ(session.peer.receive(), null_text("ERROR INVALID bad coordinate"));
}

TEST(TolvdServe, FetchFailures) {
  // HttpPeer follows a JSON script. "silent" accepts the request but never answers; the second
  // peer's response carries an empty X-Empty header value.
  HttpPeer silent("[{\"silent\": true}]");
  HttpPeer empty_value(
      "[{\"send\": \"HTTP/1.1 200 OK\\r\\nX-Empty:\\r\\nContent-Length: 1\\r\\n\\r\\nx\"}]");
  // --timeout 1 bounds each fetch, so the silent server yields ERROR TIMEOUT instead of the long
  // default wait.
  ServeProcess serve(key(), {"--timeout", "1"});
  Session session(serve.port());
  session.peer.send(get("//u/http+insecure/127.0.0.1:" + std::to_string(silent.port()) + "/"));
  EXPECT_EQ(session.peer.receive(), null_text("ERROR TIMEOUT request timed out"));
  // Refused: nothing listens on the discard port
  // (9) on loopback.
  session.peer.send(get("//u/http+insecure/127.0.0.1:9/"));
  EXPECT_EQ(session.peer.receive(),
            null_text("ERROR FETCH connect 127.0.0.1:9: Connection refused (os error 111)"));
  // A response that cannot become packets ends the connection.
  session.peer.send(get("//u/http+insecure/127.0.0.1:" + std::to_string(empty_value.port()) + "/"));
  // The empty X-Empty value cannot go into the sealed reply, because header values may not be
  // empty. Unlike the failures above, this one is fatal.
  const std::string fatal = session.peer.receive();
  auto p = packet::read_packet_view(fatal);
  ASSERT_TRUE(p) << fatal;
  EXPECT_EQ(std::string(p->data()).substr(0, 26), "FATAL INVALID create seal:");
  EXPECT_TRUE(session.peer.closed());
}

// The values of the manifest's Chunk+Link headers: "<start>..<end> <hash>".
std::vector<std::string> chunk_hashes(const std::string& manifest) {
  // Header order is kept, so the hashes come out in chunk order. An unreadable manifest gives an
  // empty list after a non-fatal failure.
  std::vector<std::string> out;
  auto p = packet::read_packet_view(manifest);
  EXPECT_TRUE(p);
  if (!p) return out;
  for (const auto& h : p->unpack().custom_headers()) {
    if (h.name == "Chunk+Link") out.emplace_back(h.value.substr(h.value.find(' ') + 1));
  }
  return out;
}

// The 10-byte ten.bin with chunk size 4 gives chunks "0123", "4567" and "89". They stay reachable
// by bridge address only until the session's next fetch replaces the cache.
TEST(TolvdServe, ChunksByBridgeAddressUntilTheNextFetch) {
  testsupport::TempDir root("vusk-tolvd-serve-root");
  root.write_file("ten.bin", "0123456789");
  root.write_file("small.txt", "ab");
  StaticServer server(root.path());
  ServeProcess serve(key(), {"--chunk-threshold", "4", "--chunk-size", "4"});
  Session session(serve.port());
  const std::string base = "//u/http+insecure/127.0.0.1:" + std::to_string(server.port());

  session.peer.send(get(base + "/ten.bin"));
  const std::string manifest = session.peer.receive();
  auto m = packet::read_packet_view(manifest);
  ASSERT_TRUE(m) << manifest;
  EXPECT_EQ(m->packet_type(), packet::PacketType::Seal);
  EXPECT_EQ(m->unpack().app, "http+insecure");
  const auto hashes = chunk_hashes(manifest);
  ASSERT_EQ(hashes.size(), 3u);

  // GET by address, also as "NEED <address>".
  session.peer.send(get("////" + hashes[0]));
  auto chunk = packet::read_packet(session.peer.receive());
  ASSERT_TRUE(chunk);
  EXPECT_EQ(chunk->data(), "0123");
  // The NEED form serves the last, short chunk "89" just as a plain address does.
  session.peer.send(get("NEED ////" + hashes[2]));
  chunk = packet::read_packet(session.peer.receive());
  ASSERT_TRUE(chunk);
  EXPECT_EQ(chunk->data(), "89");

  // EXCHANGE: PENDING, the Blob, FIN OK.
  session.peer.send(exchange("////" + hashes[1]));
  // EXCHANGE returns three packets in order: a repo-group Seal "PENDING\nSEND <addr>", the blob
  // itself, then "FIN\nOK <addr>".
  auto pending = packet::read_packet(session.peer.receive());
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->data(), "PENDING\nSEND ////" + hashes[1]);
  EXPECT_EQ(pending->unpack().group, "repo");
  EXPECT_EQ(pending->unpack().app, kExchangeCommand);
  chunk = packet::read_packet(session.peer.receive());
  ASSERT_TRUE(chunk);
  EXPECT_EQ(chunk->data(), "4567");
  auto fin = packet::read_packet(session.peer.receive());
  ASSERT_TRUE(fin);
  EXPECT_EQ(fin->data(), "FIN\nOK ////" + hashes[1]);

  // The next fetch empties the cache.
  session.peer.send(get(base + "/small.txt"));
  // small.txt is 2 bytes, below the threshold of 4, so it comes back as one packet holding the
  // body rather than as a manifest.
  auto single = packet::read_packet(session.peer.receive());
  ASSERT_TRUE(single);
  EXPECT_EQ(single->data(), "ab");
  session.peer.send(get("////" + hashes[0]));
  EXPECT_EQ(session.peer.receive(), null_text("ERROR NOT_FOUND blob"));
  // For an evicted blob, EXCHANGE answers with a Seal "FIN\nDENY <addr>", while GET answers with a
  // Null ERROR.
  session.peer.send(exchange("////" + hashes[0]));
  auto deny = packet::read_packet(session.peer.receive());
  ASSERT_TRUE(deny);
  EXPECT_EQ(deny->data(), "FIN\nDENY ////" + hashes[0]);
  EXPECT_EQ(deny->packet_type(), packet::PacketType::Seal);
}

TEST(TolvdServe, TwoRequestsInOneWrite) {
  testsupport::TempDir root("vusk-tolvd-serve-two");
  root.write_file("a.txt", "first");
  StaticServer server(root.path());
  ServeProcess serve(key());
  Peer peer(serve.port());
  const std::string url = "//u/http+insecure/127.0.0.1:" + std::to_string(server.port()) + "/a.txt";
  // All three packets go out in one write, so the server must split the byte stream at packet
  // boundaries and answer each one in order.
  peer.send(hello() + get(url) + get("//v/x/y"));
  ASSERT_TRUE(packet::read_packet(peer.receive()));  // greeting
  auto first = packet::read_packet(peer.receive());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->data(), "first");
  EXPECT_EQ(peer.receive(), null_text("ERROR INVALID bad coordinate"));
}

// A fetch stalled for one peer must not delay another peer's request.
TEST(TolvdServe, SilentServerHoldsUpNoOtherPeer) {
  HttpPeer silent("[{\"silent\": true}]");
  testsupport::TempDir root("vusk-tolvd-serve-busy");
  root.write_file("b.txt", "prompt");
  StaticServer server(root.path());
  ServeProcess serve(key());
  Session waiting(serve.port());
  waiting.peer.send(get("//u/http+insecure/127.0.0.1:" + std::to_string(silent.port()) + "/"));
  // The first peer's fetch now waits on the silent server; the second peer
  // is answered meanwhile.
  while (silent.requests().empty()) ::usleep(10000);
  Session other(serve.port());
  other.peer.send(get("//u/http+insecure/127.0.0.1:" + std::to_string(server.port()) + "/b.txt"));
  auto answer = packet::read_packet(other.peer.receive());
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->data(), "prompt");
  // Without --timeout the waiting fetch gives up once the server has been
  // silent for a minute.
  EXPECT_EQ(waiting.peer.receive(), null_text("ERROR TIMEOUT request timed out"));
}

// A connection that has not sent a whole packet head within the time-out
// is closed, whether it sent nothing, part of a head, or went quiet after
// its greeting; a head that is complete is answered as usual.
TEST(TolvdServe, ConnectionsWithoutAWholeHeadAreClosedAfterTheTimeOut) {
  ::setenv("TOLVD_HEAD_TIMEOUT", "0.5", 1);
  // TOLVD_HEAD_TIMEOUT is set only while this process starts and is unset right after, so later
  // processes in the test binary start without it.
  ServeProcess serve(key());
  ::unsetenv("TOLVD_HEAD_TIMEOUT");
  // Three ways of never finishing a head: sending nothing, sending a head cut off mid-name, and
  // going quiet after the greeting.
  Peer silent(serve.port());
  Peer partial(serve.port());
  partial.send(kMark + "0.H3\nData-Len");
  Session idle(serve.port());
  ASSERT_FALSE(idle.greeting.empty());
  EXPECT_TRUE(silent.closed());
  EXPECT_TRUE(partial.closed());
  EXPECT_TRUE(idle.peer.closed());
  // A connection made after the others are closed still works: a whole head sent promptly gets the
  // usual ERROR reply for a wrong group.
  Session late(serve.port());
  late.peer.send(get("//x/y/z"));
  EXPECT_EQ(late.peer.receive(), null_text("ERROR INVALID bad coordinate"));
}

TEST(TolvdServe, HeadTimeOutSettingIsChecked) {
  // Rejected values: a non-number, zero, a negative, a value with a unit suffix, and 86401, which
  // is out of range. The error echoes the raw text.
  for (const char* bad : {"x", "0", "-1", "1.5s", "86401"}) {
    const ProgramRun run = run_tolvd({"serve", "--key", key(), "--bind", "127.0.0.1:0"},
                                     {std::string("TOLVD_HEAD_TIMEOUT=") + bad});
    EXPECT_EQ(run.status, 1) << bad;
    EXPECT_EQ(run.err, fmt::format("error: invalid TOLVD_HEAD_TIMEOUT value: {}\n", bad));
  }
}

}  // namespace
}  // namespace vusk::tolvd::testing
