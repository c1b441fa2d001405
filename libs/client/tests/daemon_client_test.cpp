// The client against a real vuskd started on a temporary directory.
#include <sstream>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include "vusk/client/async/connection.hpp"
#include "vusk/client/calls.hpp"
#include "vusk/client/client.hpp"
#include "vusk/client/reply_reader.hpp"
#include "vusk/common/log.hpp"
#include "vusk/packet/build.hpp"
#include "vusk/packet/read.hpp"
#include "vusk/packet/tai.hpp"
#include "vusk/packet/thin.hpp"
#include "vusk/testsupport/daemon.hpp"

namespace vusk::client {
namespace {

using namespace async_io;
using testsupport::Daemon;

// Byte prefix put before each command word sent through the blocking client's send, as in kMarkS +
// "STORE" and kMarkS + "GET".
const std::string kMarkS = "\xF0\x9F\x96\xA7";

// Signer text for the ring1 name ring0 with the daemon's ring0 token as its credential. After
// hello, the client's signer is expected to have become a Ring1Signer holding a signing key, which
// the tests use to seal packets.
std::string ring0_signer_text() { return "ring1:ring0|" + std::string(Daemon::kRing0Token); }

// The first call creates one process-wide string stream and installs it as the log sink, and every
// later call returns that same stream. The stream is never deleted, so the reference held by the
// sink stays valid until exit.
std::ostringstream& log_text() {
  static std::ostringstream* text = [] {
    auto* out = new std::ostringstream;
    vusk::log::install(std::make_shared<spdlog::sinks::ostream_sink_mt>(*out));
    return out;
  }();
  return *text;
}

// One daemon for the whole suite, listening on every transport main has.
class DaemonClient : public ::testing::Test {
 protected:
  // One daemon for every test in the suite. Port 0 lets the system choose each port, so tests read
  // the addresses actually bound back through endpoint().
  static void SetUpTestSuite() {
    daemon_ = new Daemon({VUSKD_BINARY,
                          {"tcp+127.0.0.1:0", "unix+{dir}/s.sock", "ws+127.0.0.1:0",
                           "quib+127.0.0.1:0", "udp+127.0.0.1:0"},
                          {},
                          {}});
  }
  // Frees the suite's daemon after its last test and clears the pointer.
  static void TearDownTestSuite() {
    delete daemon_;
    daemon_ = nullptr;
  }
  static Daemon& daemon() { return *daemon_; }

  // The endpoints of `schemes`; a listener the daemon did not announce
  // fails the test rather than shrinking it.
  static std::vector<std::string> targets_of(std::initializer_list<const char*> schemes) {
    std::vector<std::string> targets;
    for (const char* scheme : schemes) {
      const std::string t = daemon().endpoint(scheme);
      // EXPECT rather than ASSERT: a missing scheme is recorded as a failure along with the
      // daemon's output, and the loop goes on. The returned list can therefore be shorter than
      // schemes.
      EXPECT_FALSE(t.empty()) << scheme << " not listening: " << daemon().output();
      if (!t.empty()) targets.push_back(t);
    }
    return targets;
  }
  // The four stream transports. UDP is tested on its own below because its connection refuses most
  // requests.
  static std::vector<std::string> stream_targets() { return targets_of({"tcp", "unix", "ws", "quib"}); }

  static Daemon* daemon_;
};
Daemon* DaemonClient::daemon_ = nullptr;

// Runs one coroutine to completion on a fresh io_context. The completion handler rethrows any
// exception the body let escape, so it leaves io.run() and fails the calling test instead of being
// dropped.
template <class F>
void run(F body) {
  asio::io_context io;
  asio::co_spawn(io, body(), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  io.run();
}

// A Seal of `signing_key` at //<group>/a/<location>.
std::string seal_of(const std::string& signing_key, const std::string& location, const std::string& data,
                    const std::string& group = "g") {
  // The seal is stamped with Tai::now(), which the watch test relies on when it expects later
  // lines to sort after earlier ones. value() throws if create_seal fails.
  return packet::create_seal(signing_key, group, "a", location, packet::Tai::now().text(), {}, data)
      .value();
}

// The reply to the request just sent on a blocking client, as text data.
ClientResult<std::string> read_text_reply(Client& client, bool is_get = false) {
  VUSK_ASSIGN_OR_RETURN(std::string bytes, client.read_packet_bytes());
  // A GET reply is the stored packet itself, so no repo key is passed for it. Other replies are
  // passed greeting->repo_verifying_key, so hello must have succeeded before this is called.
  const std::optional<std::string_view> key =
      is_get ? std::nullopt : std::optional<std::string_view>(client.greeting->repo_verifying_key);
  VUSK_ASSIGN_OR_RETURN(packet::Packet reply, internal::accept_packet(std::move(bytes), key));
  // The whole packet is returned, so the caller can compare it byte for byte with the seal it
  // stored.
  if (is_get) return std::string(reply.bytes());
  VUSK_ASSIGN_OR_RETURN(std::string_view data, internal::reply_data(reply));
  return std::string(data);
}

TEST_F(DaemonClient, BlockingHelloOnEveryTransport) {
  for (const std::string& target : stream_targets()) {
    auto client = connect(parse_via(target).value(), Signer::anyone());
    ASSERT_TRUE(client) << target << ": " << client.error().to_string();
    // Only quib yields a greeting during connect: its session ID is 45 bytes and starts with "Q#".
    // Stream transports have no greeting until hello().
    const bool quib = target.starts_with("quib");
    if (quib) {
      EXPECT_EQ(client->greeting->session_id.size(), 45u) << target;
      EXPECT_TRUE(client->greeting->session_id.starts_with("Q#")) << target;
    } else {
      EXPECT_FALSE(client->greeting) << target;
    }
    // Kept so the test can check that hello reports the same session as the quib handshake.
    const std::optional<std::string> handshake_id =
        quib ? std::optional(client->greeting->session_id) : std::nullopt;
    auto greeting = client->hello();
    ASSERT_TRUE(greeting) << target << ": " << greeting.error().to_string();
    EXPECT_FALSE(greeting->session_id.empty()) << target;
    EXPECT_FALSE(greeting->repo_name.empty()) << target;
    EXPECT_TRUE(greeting->repo_verifying_key.starts_with("V.")) << target;
    if (handshake_id) {
      EXPECT_EQ(greeting->session_id, *handshake_id) << target;
    }
  }
}

TEST_F(DaemonClient, Ring1PasswordSignerStoresAndReadsBackOnEveryTransport) {
  for (const std::string& target : stream_targets()) {
    auto client = connect(parse_via(target).value(), Signer::parse(ring0_signer_text()).value());
    ASSERT_TRUE(client) << target;
    ASSERT_TRUE(client->hello()) << target;
    // After hello, the password signer has been resolved into a Ring1Signer whose signing key
    // seals the test packet.
    const auto* resolved = std::get_if<Ring1Signer>(&client->signer.variant());
    ASSERT_NE(resolved, nullptr) << target;
    const std::string seal = seal_of(std::string(resolved->signing_key.view()), "blocking", "kept " + target);
    // The seal's pkt_hash is what the STORE reply must start with, and it is what the GET path
    // names.
    const std::string hash(packet::read_packet_view(seal).value().pkt_hash());
    ASSERT_TRUE(client->send(kMarkS + "STORE", seal)) << target;
    auto stored = read_text_reply(*client);
    ASSERT_TRUE(stored) << target << ": " << stored.error().to_string() << daemon().output();
    EXPECT_TRUE(stored->starts_with(hash)) << target << ": " << *stored;
    // A GET path of four slashes followed by the hash asks for the packet by its hash.
    ASSERT_TRUE(client->send(kMarkS + "GET", "////" + hash)) << target;
    auto got = read_text_reply(*client, true);
    ASSERT_TRUE(got) << target << ": " << got.error().to_string();
    EXPECT_EQ(*got, seal) << target;
  }
}

TEST_F(DaemonClient, AsyncRequestsOnEveryStreamTransport) {
  for (const std::string& target : stream_targets()) {
    // The lambda holds target by reference. This is sound because run() finishes before the loop
    // moves on.
    run([&]() -> asio::awaitable<void> {
      auto conn = co_await connect_via(parse_via(target).value(),
                                       Signer::parse(ring0_signer_text()).value());
      EXPECT_TRUE(conn) << target << ": " << conn.error().to_string();
      if (!conn) co_return;
      const bool quib = conn->kind() == AnyConnection::Kind::Quib;
      // Stream connections open without a greeting. The first send makes the connection greet, and
      // the second one must reuse that session rather than greet again.
      if (!quib) {
        EXPECT_FALSE(conn->stream_connection()->greeting().has_value());
      }
      VuskRequest list{VuskRequest::List{"//"}};
      auto listed = co_await conn->send(std::move(list));
      EXPECT_TRUE(listed) << target << ": " << listed.error().to_string();
      if (!quib) {
        const std::string session = conn->stream_connection()->greeting()->session_id;
        VuskRequest again{VuskRequest::List{"//"}};
        EXPECT_TRUE(co_await conn->send(std::move(again)));
        EXPECT_EQ(conn->stream_connection()->greeting()->session_id, session);
      }

      // A GET of a Seal sealed by a user's key comes back as stored.
      const Signer resolved = quib ? Signer::anyone() : conn->stream_connection()->signer();
      std::string key;
      // For quib, the signer is resolved here by hand against the handshake greeting. A stream
      // connection already holds a resolved signer after its implicit hello.
      if (quib) {
        Signer s = Signer::parse(ring0_signer_text()).value();
        EXPECT_TRUE(s.resolve(conn->quib()->greeting()));
        key = std::get<Ring1Signer>(s.variant()).signing_key.view();
      } else {
        key = std::get<Ring1Signer>(resolved.variant()).signing_key.view();
      }
      const std::string seal = seal_of(key, "async", "async " + target);
      const std::string hash(packet::read_packet_view(seal).value().pkt_hash());
      VuskRequest store{VuskRequest::Store{seal}};
      auto stored = co_await conn->send(std::move(store));
      EXPECT_TRUE(stored) << target << ": " << (stored ? "" : stored.error().to_string());
      VuskRequest get{VuskRequest::Get{"////" + hash}};
      auto got = co_await conn->send(std::move(get));
      EXPECT_TRUE(got) << target;
      if (got) {
        // The GET answer must be the packet exactly as it was stored.
        EXPECT_EQ(std::get<VuskResponse::Packet>(got->kind).bytes, seal) << target;
      }

    });
  }
}

// The versioned coordinate of a packet, as EXCHANGE names a non-Blob.
std::string coordinate_of(const std::string& bytes) {
  // The builder's path is prefixed with // to form the coordinate. value() throws if the bytes are
  // not a readable packet or the path cannot be built.
  return "//" + packet::fs_full_index_path(packet::read_packet_view(bytes).value()).value();
}

TEST_F(DaemonClient, AsyncExchangeSendsDeniesAndRefusesRecv) {
  run([&]() -> asio::awaitable<void> {
    auto conn = co_await connect_via(parse_via(daemon().endpoint("tcp")).value(),
                                     Signer::parse(ring0_signer_text()).value());
    EXPECT_TRUE(conn);
    if (!conn) co_return;
    // HELLO comes first so the stream connection has resolved its signer before the key is taken
    // out of it.
    VuskRequest hello{VuskRequest::Hello{}};
    EXPECT_TRUE(co_await conn->send(std::move(hello)));
    const std::string key(
        std::get<Ring1Signer>(conn->stream_connection()->signer().variant()).signing_key.view());
    const std::string seal = seal_of(key, "exchanged", "exchanged");
    VuskRequest store{VuskRequest::Store{seal}};
    EXPECT_TRUE(co_await conn->send(std::move(store)));
    // Hash items name Blobs only, so the stored Seal is asked for by its
    // versioned coordinate.
    VuskRequest exchange{VuskRequest::Exchange{{segment::ExchangeItem::need(coordinate_of(seal)),
                                                segment::ExchangeItem::need("//g/a/nothing-here")}}};
    auto exchanged = co_await conn->send(std::move(exchange));
    EXPECT_TRUE(exchanged) << (exchanged ? "" : exchanged.error().to_string());
    if (exchanged) {
      const auto& packets = std::get<VuskResponse::Exchange>(exchanged->kind).packets;
      EXPECT_EQ(packets, std::vector<std::string>{seal});
    }
  });
  // A fresh connection, so this half does not depend on the first exchange.
  run([&]() -> asio::awaitable<void> {
    auto conn = co_await connect_via(parse_via(daemon().endpoint("tcp")).value(),
                                     Signer::parse(ring0_signer_text()).value());
    EXPECT_TRUE(conn);
    if (!conn) co_return;
    VuskRequest hello{VuskRequest::Hello{}};
    EXPECT_TRUE(co_await conn->send(std::move(hello)));
    const std::string key(
        std::get<Ring1Signer>(conn->stream_connection()->signer().variant()).signing_key.view());
    // An exact version the daemon lacks is answered RECV.
    const std::string offered = seal_of(key, "offered", "offered and missing");
    VuskRequest exchange{VuskRequest::Exchange{{segment::ExchangeItem::have(coordinate_of(offered))}}};
    auto exchanged = co_await conn->send(std::move(exchange));
    EXPECT_FALSE(exchanged);
    if (!exchanged) {
      EXPECT_EQ(exchanged.error().to_string(),
                "packet error: async EXCHANGE does not support RECV (HAVE items)");
    }
  });
}

TEST_F(DaemonClient, WatchDeliversEveryLineInOrderThroughACapacityOfOne) {
  for (const std::string& target : targets_of({"tcp", "quib"})) {
    const std::string location = "watched-" + target.substr(0, target.find('+'));
    std::vector<std::string> lines;
    run([&]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      auto conn = co_await connect_via(parse_via(target).value(),
                                       Signer::parse(ring0_signer_text()).value());
      EXPECT_TRUE(conn);
      if (!conn) co_return;
      VuskRequest hello{VuskRequest::Hello{}};
      auto greeted = co_await conn->send(std::move(hello));
      EXPECT_TRUE(greeted);
      if (!greeted) co_return;
      Signer s = Signer::parse(ring0_signer_text()).value();
      EXPECT_TRUE(s.resolve(*std::get<std::shared_ptr<Greeting>>(greeted->kind)));
      const std::string key(std::get<Ring1Signer>(s.variant()).signing_key.view());
      auto store = [&](const std::string& where, const std::string& data) -> asio::awaitable<bool> {
        VuskRequest request{VuskRequest::Store{seal_of(key, location + "/" + where, data)}};
        co_return static_cast<bool>(co_await conn->send(std::move(request)));
      };

      // With a capacity of one, at most one line waits in the channel. Storing five seals before
      // receiving any therefore makes the watch task block on a full channel.
      auto [tx, receiver] = make_line_channel(ex, 1);
      // Held in an optional so the receiver can be dropped in the middle of the coroutine with
      // reset().
      std::optional<LineReceiver> rx(std::move(receiver));
      EXPECT_TRUE(conn->watch("//g/a/" + location, std::move(tx)));
      // The subscription is live once a probe's line comes back; the
      // task says its own HELLO first, which may take a while.
      bool live = false;
      // Up to 200 probes 50 ms apart, about ten seconds in all, until some line is received. Each
      // probe is a new seal under location/probe.
      for (int i = 0; i < 200 && !live; ++i) {
        EXPECT_TRUE(co_await store("probe", "p" + std::to_string(i)));
        asio::steady_timer pause(ex, std::chrono::milliseconds(50));
        co_await pause.async_wait(asio::use_awaitable);
        live = rx->try_receive().has_value();
      }
      EXPECT_TRUE(live) << target;
      if (!live) co_return;
      // Nothing is received while these are stored: the task must wait
      // on the full channel without losing a line.
      for (int i = 0; i < 5; ++i) EXPECT_TRUE(co_await store("n", "n" + std::to_string(i)));
      while (lines.size() < 5) {
        auto line = co_await rx->receive();
        if (!line) break;
        // Lines from earlier probes can still be queued after the first one was seen, so lines
        // containing /probe/ are skipped and only the n seals are counted.
        if (line->find("/probe/") == std::string::npos) lines.push_back(*line);
      }
      // With the receiver gone the next line ends the task, and the loop
      // with it.
      rx.reset();
      EXPECT_TRUE(co_await store("n", "last"));
    });
    // Checked after run() returns, outside the coroutine, so an ASSERT here stops the test.
    ASSERT_EQ(lines.size(), 5u) << target << daemon().output();
    std::string previous;
    for (const std::string& line : lines) {
      // Each watch line is "+ " followed by the coordinate of a seal stored under location/n.
      EXPECT_TRUE(line.starts_with("+ //g/a/" + location + "/n/|/seal/")) << line;
      // previous starts empty, which sorts before any line.
      EXPECT_LT(previous, line) << target;  // TAIs grow: in order
      previous = line;
    }
  }
}

TEST_F(DaemonClient, UdpGetsStoredPacketsAndRefusesTheRest) {
  // Every datagram is sealed as anyone whatever the caller's signer, so
  // the Seal lies under //u/, which anyone may read.
  std::string seal;
  {
    // The seal is stored over TCP in group u, because the datagram connection refuses STORE.
    auto client = connect(parse_via(daemon().endpoint("tcp")).value(),
                          Signer::parse(ring0_signer_text()).value());
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->hello());
    seal = seal_of(std::string(std::get<Ring1Signer>(client->signer.variant()).signing_key.view()), "udp", "over udp", "u");
    ASSERT_TRUE(client->send(kMarkS + "STORE", seal));
    auto stored = read_text_reply(*client);
    ASSERT_TRUE(stored) << stored.error().to_string();
  }
  // at(0) throws if no UDP listener was announced; targets_of has already recorded that failure.
  const std::string udp = targets_of({"udp"}).at(0);
  run([&]() -> asio::awaitable<void> {
    auto conn = co_await connect_via(parse_via(udp).value(),
                                     Signer::parse(ring0_signer_text()).value());
    EXPECT_TRUE(conn) << conn.error().to_string();
    if (!conn) co_return;
    EXPECT_EQ(conn->kind(), AnyConnection::Kind::Udp);
    // //u/a/udp is where seal_of placed the stored seal, since group u was given.
    VuskRequest get{VuskRequest::Get{"//u/a/udp"}};
    auto got = co_await conn->send(std::move(get));
    EXPECT_TRUE(got) << (got ? "" : got.error().to_string());
    if (got) {
      EXPECT_EQ(std::get<VuskResponse::Packet>(got->kind).bytes, seal);
    }
    // Nothing was stored at this location, yet the expected answer is FORBIDDEN rather than
    // NOT_FOUND, because the location lies under //g/.
    VuskRequest hidden{VuskRequest::Get{"//g/a/udp-hidden"}};
    auto refused = co_await conn->send(std::move(hidden));
    EXPECT_FALSE(refused);
    if (!refused) {
      EXPECT_EQ(refused.error().code(), "FORBIDDEN") << refused.error().to_string();
    }
    VuskRequest list{VuskRequest::List{"//"}};
    auto listed = co_await conn->send(std::move(list));
    EXPECT_FALSE(listed);
    if (!listed) {
      EXPECT_NE(listed.error().to_string().find("UDP supports GET and HEADERS only"), std::string::npos)
          << listed.error().to_string();
    }
  });
}

// A route fetch over a session turns the daemon's ERROR into its error; over
// UDP the Null error reply is the packet, for the record checks to name.
TEST_F(DaemonClient, FetchPacketViaAnswersAMissingRecordByTransport) {
  struct Case {
    const char* scheme;
    std::string error_code;  // empty: a Null packet comes back
  };
  for (const Case& c : {Case{"tcp", "NOT_FOUND"}, Case{"udp", ""}}) {
    // The same missing record is asked for over a session (tcp) and over datagrams (udp). The two
    // transports answer it differently.
    auto fetched = fetch_packet_via(parse_via(daemon().endpoint(c.scheme)).value(), "//u/a/no-record");
    if (!c.error_code.empty()) {
      ASSERT_FALSE(fetched) << c.scheme;
      EXPECT_EQ(fetched.error().code(), c.error_code) << c.scheme;
      continue;
    }
    ASSERT_TRUE(fetched) << c.scheme << ": " << fetched.error().to_string();
    EXPECT_EQ(fetched->packet_type(), packet::PacketType::Null) << c.scheme;
    // The Null packet's data begins with ERROR and the same code word that the tcp case returns as
    // its error code.
    EXPECT_TRUE(fetched->data().starts_with("ERROR NOT_FOUND")) << fetched->data();
  }
}

TEST_F(DaemonClient, UdpStoreIsRefusedWithoutADatagram) {
  // Our own silent socket stands in for the daemon, so a datagram sent
  // would be seen.
  asio::io_context probe_io;
  // Port 0 binds any free port. The socket is never read from and never answers.
  asio::ip::udp::socket probe(probe_io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::string target = "udp+127.0.0.1:" + std::to_string(probe.local_endpoint().port());
  run([&]() -> asio::awaitable<void> {
    // The connection is expected to open even though this peer never replies.
    auto conn = co_await connect_via(parse_via(target).value(), Signer::anyone());
    EXPECT_TRUE(conn);
    if (!conn) co_return;
    VuskRequest store{VuskRequest::Store{packet::create_blob("never sent").value()}};
    auto stored = co_await conn->send(std::move(store));
    EXPECT_FALSE(stored);
    if (!stored) {
      EXPECT_EQ(stored.error().to_string(), "packet error: UDP only supports GET, HEADERS, and LIST");
    }
  });
  // available() counts the bytes waiting on the socket. Zero means the refused store sent no
  // datagram.
  EXPECT_EQ(probe.available(), 0u);
}

TEST(DaemonGone, WatchClosesTheChannelAndLogs) {
  // This test has its own daemon, because it destroys that daemon partway through.
  auto daemon = std::make_unique<Daemon>(testsupport::DaemonOptions{VUSKD_BINARY, {"tcp+127.0.0.1:0"}, {}, {}});
  const std::string target = daemon->endpoint("tcp");
  // Clears log text left by earlier tests. The first call also installs the sink, which must
  // happen before the watch task can log.
  log_text().str("");
  std::vector<std::string> lines;
  run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto conn = co_await connect_via(parse_via(target).value(), Signer::anyone());
    EXPECT_TRUE(conn);
    // The daemon is gone before watch is called, so the watch task's connection fails.
    daemon.reset();
    auto [tx, rx] = make_line_channel(ex, 1);
    EXPECT_TRUE(conn->watch("//", std::move(tx)));
    while (auto line = co_await rx.receive()) lines.push_back(*line);
  });
  // The failure closes the channel without sending a line, which ends the receive loop. It also
  // logs the connection error checked below.
  EXPECT_TRUE(lines.empty());
  EXPECT_NE(log_text().str().find("streaming task error: connection error: "), std::string::npos)
      << log_text().str();
}

}  // namespace
}  // namespace vusk::client
