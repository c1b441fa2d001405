/*
 * Tests the asynchronous client against fake peers: watch subscriptions over TCP, UDP request
 * handling, signed replies and unknown schemes. Each test drives a coroutine through run on its
 * own io_context. FakePeer scripts what the other end reads and writes, usually one HELLO exchange
 * followed by the request under test. Log output is captured once into a shared string stream,
 * which is cleared before the cases that check it. Most cases are tables whose label or input is
 * printed on failure.
 */
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include "fake_peer.hpp"
#include "vusk/client/async/connection.hpp"
#include "vusk/common/log.hpp"
#include "vusk/packet/build.hpp"
#include "vusk/packet/keys.hpp"
#include "vusk/packet/read.hpp"

namespace vusk::client::async_io {
namespace {

using testing::FakePeer;

const std::string kMarkB = "\xE2\x8B\xAF\xF0\x9F\x96\xA7: B";  // "⋯🖧: B"
// The exact bytes a HELLO request must have, so the fake peer can read that many bytes and compare
// them.
const std::string kHelloRequest =
    packet::create_null_with_headers({{"App", "\xF0\x9F\x96\xA7HELLO"}}, "").value();

// A greeting naming the repo home and the given session; the Location checks show the client
// builds request locations from these.
std::string greeting_packet(const std::string& session) {
  return packet::create_null_with_headers(
             {{"Repo-Name", "home"}, {"Seal-By", "0"}, {"Session-ID", session}}, "")
      .value();
}

// Everything the log receives while the test runs.
std::ostringstream& log_text() {
  // Built once on first use and never freed, so the installed sink always has a live stream for
  // the whole test run.
  static std::ostringstream* text = [] {
    auto* out = new std::ostringstream;
    vusk::log::install(std::make_shared<spdlog::sinks::ostream_sink_mt>(*out));
    return out;
  }();
  return *text;
}

// Runs body to completion on a fresh io_context. An exception thrown inside the coroutine is
// rethrown from io.run, so the test fails instead of losing it.
template <class F>
void run(F body) {
  asio::io_context io;
  asio::co_spawn(io, body(), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  io.run();
}

// Reads one request Seal (whole, by its Data-Length) from a fake peer's socket.
std::string read_request(int fd) {
  // Reads up to the blank line that ends the headers. The last Data-Length header gives the number
  // of data bytes that follow; 13 is the length of "Data-Length: ".
  std::string head = FakePeer::read_until(fd, "\n\n");
  const auto at = head.rfind("Data-Length: ");
  const std::size_t length = std::stoul(head.substr(at + 13));
  return head + FakePeer::read_n(fd, length);
}

struct WatchCase {
  const char* label;
  std::string stream;               // what the peer sends after the WATCH request
  std::vector<std::string> lines;   // what the channel delivers
  std::string logged;               // the error the log shows, "" for none
};

TEST(AsyncWatch, StreamLines) {
  // A line the peer sends escaped; the client must deliver it as kMarkB.substr(0, 7) + ": x", as
  // listed in the first case.
  const std::string escaped = "\xE2\x8B\xAF" + kMarkB.substr(0, 7) + ": x\n";
  // In the first case, the empty line and the carriage return come through as sent, and a second
  // kMarkB line counts as data. The close marker line ends the stream, so "after" is never
  // delivered. The fatal cases show how code and message are split, and the last case shows that a
  // final line without a newline is still delivered.
  const std::vector<WatchCase> cases = {
      {"lines in order",
       kMarkB + "\n+ //g/a/l/|/plex/T/H\n\na\r\n" + escaped + kMarkB + "\n" + kMarkB + ".B.hash\nafter\n",
       {"+ //g/a/l/|/plex/T/H", "", "a\r", kMarkB.substr(0, 7) + ": x", kMarkB}, ""},
      {"bad opening line", "hello there \n", {},
       "streaming task error: packet error: expected '" + kMarkB + "', got: \"hello there\""},
      {"nothing at all", "", {},
       "streaming task error: packet error: expected '" + kMarkB + "', got: \"\""},
      {"fatal keeps lower-case prefix",
       kMarkB + "\nx\nFATAL INVALID prefix: WATCH requires coordinate argument\n", {"x"},
       "streaming task error: FATAL INVALID: prefix: WATCH requires coordinate argument"},
      {"fatal word once", kMarkB + "\nFATAL NOT_FOUND NOT_FOUND: gone\n", {},
       "streaming task error: FATAL NOT_FOUND: gone"},
      {"bare fatal", kMarkB + "\nFATAL \n", {}, "streaming task error: FATAL : "},
      {"partial last line", kMarkB + "\none\npartial", {"one", "partial"}, ""},
  };
  for (const WatchCase& c : cases) {
    std::string watch_request;
    // Two connections are served; the second carries the HELLO, the WATCH request and the scripted
    // stream.
    FakePeer peer(
        [&](int fd, int index) {
          if (index == 0) return;  // the caller's own connection stays unused
          EXPECT_EQ(FakePeer::read_n(fd, kHelloRequest.size()), kHelloRequest);
          FakePeer::write_all(fd, greeting_packet("W1"));
          watch_request = read_request(fd);
          FakePeer::write_all(fd, c.stream);
        },
        2);
    // The log is cleared for each case, so a logged error belongs to this case only.
    log_text().str("");
    std::vector<std::string> got;
    run([&]() -> asio::awaitable<void> {
      auto conn = co_await connect_via(parse_via(peer.target()).value(), Signer::anyone());
      EXPECT_TRUE(conn);
      auto [tx, rx] = make_line_channel(co_await asio::this_coro::executor, 1);
      EXPECT_TRUE(conn->watch("//g/", std::move(tx)));
      while (auto line = co_await rx.receive()) got.push_back(*line);
    });
    EXPECT_EQ(got, c.lines) << c.label;
    const std::string log = log_text().str();
    if (c.logged.empty()) {
      EXPECT_EQ(log.find("streaming task error"), std::string::npos) << c.label << ": " << log;
    } else {
      EXPECT_NE(log.find(c.logged), std::string::npos) << c.label << ": " << log;
    }
    // The WATCH request carries the session from the greeting in its Location and the subscription
    // as its data.
    auto request = packet::read_packet(std::move(watch_request));
    ASSERT_TRUE(request) << c.label;
    EXPECT_EQ(request->header("Location"), "home/anyone/W1");
    EXPECT_EQ(request->data(), "//g/");
  }
}

// Why a subscription ended reaches its receiver, not only the log; a
// refusal sent as an error reply gives the home's own reason.
TEST(AsyncWatch, TheEndReasonReachesTheReceiver) {
  const std::string refusal =
      packet::create_null_with_headers({}, "ERROR INVALID command disabled: \xF0\x9F\x96\xA7WATCH\n").value();
  // Each pair holds what the peer sends and the text the end reason must print, which is empty
  // when the stream ends without a reason. An error reply refusing the command passes on the
  // home's own code and message.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {refusal, "INVALID: command disabled: \xF0\x9F\x96\xA7WATCH"},
      {kMarkB + "\nFATAL NOT_FOUND gone\n", "FATAL NOT_FOUND: gone"},
      {"hello\n", "packet error: expected '" + kMarkB + "', got: \"hello\""},
      {kMarkB + "\none\n", ""},
  };
  for (const auto& [stream, reason] : cases) {
    FakePeer peer(
        [&](int fd, int index) {
          if (index == 0) return;
          FakePeer::read_n(fd, kHelloRequest.size());
          FakePeer::write_all(fd, greeting_packet("W1"));
          read_request(fd);
          FakePeer::write_all(fd, stream);
        },
        2);
    std::optional<VuskError> ended;
    run([&]() -> asio::awaitable<void> {
      auto conn = co_await connect_via(parse_via(peer.target()).value(), Signer::anyone());
      EXPECT_TRUE(conn);
      auto [tx, rx] = make_line_channel(co_await asio::this_coro::executor, 4);
      EXPECT_TRUE(conn->watch("//g/", std::move(tx)));
      while (co_await rx.receive()) {
      }
      ended = rx.end_reason();
    });
    // A missing end reason compares as the empty string.
    EXPECT_EQ(ended ? ended->to_string() : "", reason) << stream;
  }
}

// The Connection is built from a socket whose listener is closed right away, so a new connection
// to that address is refused. The watch must close the channel without delivering lines and must
// log the refusal.
TEST(AsyncWatch, DaemonGoneClosesTheChannelAndLogs) {
  log_text().str("");
  std::vector<std::string> got;
  run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    asio::ip::tcp::acceptor acceptor(ex, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const auto address = acceptor.local_endpoint();
    asio::ip::tcp::socket socket(ex);
    co_await socket.async_connect(address, asio::use_awaitable);
    auto accepted = co_await acceptor.async_accept(asio::use_awaitable);
    // Closing the acceptor leaves nothing listening on the address.
    acceptor.close();
    Connection conn = tcp_connection_from_stream(std::move(socket), address, Signer::anyone());
    auto [tx, rx] = make_line_channel(ex, 1);
    conn.watch("//", std::move(tx));
    while (auto line = co_await rx.receive()) got.push_back(*line);
  });
  EXPECT_TRUE(got.empty());
  EXPECT_NE(log_text().str().find("streaming task error: connection error: Connection refused"),
            std::string::npos)
      << log_text().str();
}

// STORE and HELLO are refused before anything is sent, and WATCH is refused with its channel
// closed. A non-blocking receive on the quiet socket then finds no datagram, showing that none of
// the three reached the wire.
TEST(AsyncUdp, RefusalsWithoutDatagrams) {
  run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    asio::ip::udp::socket quiet(ex, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const auto port = quiet.local_endpoint().port();
    auto conn = co_await connect_via(parse_via("udp+127.0.0.1:" + std::to_string(port)).value(),
                                     Signer::anyone());
    EXPECT_TRUE(conn);
    EXPECT_EQ(conn->udp()->name(), "udp+127.0.0.1:" + std::to_string(port));
    // Requests are named values: g++ 12 mishandles temporaries in co_await.
    VuskRequest store_request{VuskRequest::Store{packet::create_blob("x").value()}};
    auto store = co_await conn->send(std::move(store_request));
    EXPECT_EQ(store.error().to_string(), "packet error: UDP only supports GET, HEADERS, and LIST");
    VuskRequest hello_request{VuskRequest::Hello{}};
    auto hello = co_await conn->send(std::move(hello_request));
    EXPECT_EQ(hello.error().message(), "UDP only supports GET, HEADERS, and LIST");
    auto [tx, rx] = make_line_channel(ex, 1);
    auto watched = conn->watch("//", std::move(tx));
    EXPECT_EQ(watched.error().to_string(), "packet error: UDP does not support WATCH");
    EXPECT_TRUE(rx.closed());
    quiet.non_blocking(true);
    char buf[16];
    std::error_code ec;
    quiet.receive(asio::buffer(buf), 0, ec);
    EXPECT_EQ(ec, asio::error::would_block);
  });
}

// The quiet socket never answers, so the GET ends with the UDP timeout error.
TEST(AsyncUdp, SilentPeerTimesOut) {
  run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    asio::ip::udp::socket quiet(ex, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    auto conn = co_await connect_via(
        parse_via("udp+127.0.0.1:" + std::to_string(quiet.local_endpoint().port())).value(),
        Signer::anyone());
    VuskRequest get{VuskRequest::Get{"//g/a/l"}};
    auto got = co_await conn->send(std::move(get));
    EXPECT_EQ(got.error().to_string(), "connection error: timed out waiting for UDP reply");
  });
}

// Like greeting_packet, but with a real verifying key, so reply seals can be checked against it.
std::string greeting_with_key(const std::string& session, const std::string& repo_key) {
  return packet::create_null_with_headers(
             {{"Repo-Name", "home"}, {"Seal-By", repo_key}, {"Session-ID", session}}, "")
      .value();
}

// A LIST reply seal signed with signing_key; each test chooses whether that key matches the one in
// the greeting.
std::string reply_seal(const std::string& signing_key, const std::string& data) {
  return packet::create_seal(signing_key, "repo", "\xF0\x9F\x96\xA7LIST", "home/S", "0000000037:000000000",
                             {}, data)
      .value();
}

// The peer reads the HELLO once and then two LIST requests, so the second list must not send
// another HELLO. Both replies are signed with the key the greeting announces and must come back as
// their text.
TEST(AsyncRequests, FirstListSaysHelloSecondDoesNot) {
  const auto repo = packet::generate_signing_verifying_pair();
  std::vector<std::string> requests;
  std::optional<FakePeer> peer;
  peer.emplace([&](int fd) {
    EXPECT_EQ(FakePeer::read_n(fd, kHelloRequest.size()), kHelloRequest);
    FakePeer::write_all(fd, greeting_with_key("S1", repo.verification_key));
    for (int i = 0; i < 2; ++i) {
      requests.push_back(read_request(fd));
      FakePeer::write_all(fd, reply_seal(repo.signing_key, "a/\nb/\n"));
    }
  });
  run([&]() -> asio::awaitable<void> {
    auto conn = co_await connect_via(parse_via(peer->target()).value(), Signer::anyone());
    EXPECT_TRUE(conn);
    for (int i = 0; i < 2; ++i) {
      VuskRequest list{VuskRequest::List{"//"}};
      auto listed = co_await conn->send(std::move(list));
      EXPECT_TRUE(listed) << (listed ? "" : listed.error().to_string());
      if (listed) {
        EXPECT_EQ(std::get<VuskResponse::Lines>(listed->kind).text, "a/\nb/\n");
      }
    }
  });
  // The peer is reset before its recorded requests are inspected.
  peer.reset();
  ASSERT_EQ(requests.size(), 2u);
  for (const std::string& r : requests) {
    auto request = packet::read_packet_view(r);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->header("App"), "\xF0\x9F\x96\xA7LIST");
    EXPECT_EQ(request->header("Location"), "home/anyone/S1");
  }
}

// The greeting announces one key but the reply is signed with another. The client must refuse the
// reply as a packet error that names the foreign verifying key.
TEST(AsyncRequests, ReplySealedByAForeignKeyIsRefused) {
  const auto repo = packet::generate_signing_verifying_pair();
  const auto foreign = packet::generate_signing_verifying_pair();
  std::optional<FakePeer> peer;
  peer.emplace([&](int fd) {
    FakePeer::read_n(fd, kHelloRequest.size());
    FakePeer::write_all(fd, greeting_with_key("S1", repo.verification_key));
    read_request(fd);
    FakePeer::write_all(fd, reply_seal(foreign.signing_key, "forged\n"));
  });
  run([&]() -> asio::awaitable<void> {
    auto conn = co_await connect_via(parse_via(peer->target()).value(), Signer::anyone());
    VuskRequest list{VuskRequest::List{"//"}};
    auto listed = co_await conn->send(std::move(list));
    EXPECT_FALSE(listed);
    if (!listed) {
      EXPECT_TRUE(listed.error().is(VuskError::Kind::Packet));
      EXPECT_NE(listed.error().message().find(foreign.verification_key), std::string::npos);
    }
  });
}

// "foo+bar" parses as an Other target, so the refusal comes at connect time and names the scheme
// foo.
TEST(AsyncConnect, UnsupportedScheme) {
  run([&]() -> asio::awaitable<void> {
    auto conn = co_await connect_via(parse_via("foo+bar").value(), Signer::anyone());
    EXPECT_EQ(conn.error().to_string(), "connection error: unsupported transport scheme: foo");
  });
}

}  // namespace
}  // namespace vusk::client::async_io
