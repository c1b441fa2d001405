// The server router without sockets: datagrams in with a simulated clock,
// what it sends captured.

#include "vusk/quib/server_router.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>

#include <map>
#include <vector>

#include "datagram_shapes.hpp"
#include "test_addresses.hpp"

namespace vusk::quib {
namespace {

using testing::loopback;

std::uint16_t port_of(const Address& a) {
  return ntohs(reinterpret_cast<const sockaddr_in*>(&a.storage)->sin_port);
}

using testing::key_of;

struct Captured final : DatagramOut {
  std::span<std::uint8_t> room() override { return buf; }
  void commit(std::size_t n, const Address& to) override {
    sent.push_back({port_of(to), std::string(reinterpret_cast<const char*>(buf.data()), n)});
  }
  void flush(const Address&) override {}
  std::vector<std::uint8_t> buf = std::vector<std::uint8_t>(16384);
  std::vector<std::pair<std::uint16_t, std::string>> sent;
};

struct CountingApp final : ServerApp {
  void on_established(Connection&) override { ++established; }
  void on_stream(Connection&, std::int64_t) override {}
  void on_closed(Connection& conn) override {
    ++closed;
    last_error = conn.error_text();
  }
  int established = 0;
  int closed = 0;
  std::string last_error;
};

constexpr std::uint16_t kServerPort = 4776;

// A router and clients that talk to it in memory, each client on its own
// port.
struct Net {
  explicit Net(ServerOptions options = {}) {
    router = std::make_unique<ServerRouter>(
        *VuskServerConfig::create("Repo-Name: router\n"),
        std::make_shared<VuskHandshakeTokenKey>(key_of(3)),
        std::make_shared<VuskHmacKey>(key_of(7)), options, loopback(kServerPort), app, out,
        [this] { return now; });
  }

  Connection& client(std::uint16_t port) {
    auto c = Connection::client({loopback(port), loopback(kServerPort)},
                                std::make_shared<VuskClientConfig>(),
                                std::make_shared<VuskHmacKey>(key_of(1)), {}, now);
    EXPECT_TRUE(c);
    return *(clients[port] = std::move(*c));
  }

  // A client's first Initial from a client that is then forgotten: a
  // half-open connection on the server.
  std::string stray_initial(std::uint16_t port) {
    auto c = Connection::client({loopback(port), loopback(kServerPort)},
                                std::make_shared<VuskClientConfig>(),
                                std::make_shared<VuskHmacKey>(key_of(1)), {}, now);
    std::vector<std::uint8_t> buf(16384);
    return std::string(reinterpret_cast<const char*>(buf.data()), (*c)->write_datagram(buf, now));
  }

  std::size_t sent_to(std::uint16_t port, std::uint8_t type_bits) const {
    std::size_t n = 0;
    for (const auto& [to, datagram] : out.sent)
      if (to == port && (static_cast<std::uint8_t>(datagram[0]) & 0xf0) == type_bits) ++n;
    return n;
  }

  // Feeds one datagram to the router as the endpoint would.
  std::shared_ptr<ServerRouter::Entry> feed(std::string_view datagram, std::uint16_t from) {
    auto e = router->receive(as_bytes(datagram), loopback(from), now);
    if (e) router->service(e);
    return e;
  }

  // Client datagrams to the router and replies back until nothing moves.
  void pump() {
    std::vector<std::uint8_t> buf(16384);
    for (int round = 0; round < 20; ++round) {
      now += kMillisecond;
      bool moved = false;
      for (auto& [port, c] : clients) {
        while (std::size_t n = c->write_datagram(buf, now)) {
          moved = true;
          feed({reinterpret_cast<const char*>(buf.data()), n}, port);
        }
      }
      auto replies = std::move(out.sent);
      out.sent.clear();
      for (auto& [port, datagram] : replies) {
        moved = true;
        if (auto it = clients.find(port); it != clients.end())
          it->second->read_datagram(as_bytes(datagram), {loopback(port), loopback(kServerPort)}, now);
      }
      if (!moved) return;
    }
  }

  Timestamp now = 1000 * kSecond;
  CountingApp app;
  Captured out;
  std::unique_ptr<ServerRouter> router;
  std::map<std::uint16_t, std::unique_ptr<Connection>> clients;
};

// Every malformed shape: no abort, no state kept, and only the
// stateless answers a stranger may get.
TEST(ServerRouter, MalformedDatagramsLeaveNothingBehind) {
  const std::map<std::string, std::size_t> answered = {
      {"short_header_unknown_connection", 1},  // stateless reset
      {"unknown_version_padded", 1},           // version negotiation
  };
  for (const auto& shape : testing::malformed_datagrams()) {
    SCOPED_TRACE(shape.name);
    Net net;
    auto e = net.feed(shape.bytes, 5000);
    const auto it = answered.find(shape.name);
    const std::size_t replies = it == answered.end() ? 0 : it->second;
    // Not even a well-formed Initial header whose payload does not
    // decrypt keeps a connection.
    EXPECT_FALSE(e);
    EXPECT_EQ(net.out.sent.size(), replies);
    EXPECT_EQ(net.router->connections(), 0u);
    EXPECT_EQ(net.router->routes(), 0u);
    EXPECT_EQ(net.router->handshaking(), 0u);
  }
}

// The same shapes from a known peer, some under a live connection's id:
// the connection ignores them and still completes its handshake.
TEST(ServerRouter, MalformedDatagramsDoNotHurtALiveConnection) {
  Net net;
  Connection& c = net.client(5000);
  std::vector<std::uint8_t> buf(16384);
  const std::size_t n = c.write_datagram(buf, net.now);
  auto e = net.feed({reinterpret_cast<const char*>(buf.data()), n}, 5000);
  ASSERT_TRUE(e);
  const auto hello = net.out.sent;
  const std::string cid = e->conn->scid();
  std::vector<testing::Shape> shapes = testing::malformed_datagrams();
  for (std::size_t len : {0u, 1u, 10u, 30u, 200u, 1200u})
    shapes.push_back({"short_header_live_cid", ("\x40" + cid + std::string(len, '\x3c'))});
  for (const auto& shape : shapes) {
    SCOPED_TRACE(shape.name);
    net.feed(shape.bytes, 5000);
    EXPECT_FALSE(e->conn->closed()) << e->conn->error_text();
  }
  net.out.sent = hello;  // what the shapes drew is not the client's
  net.pump();
  EXPECT_TRUE(c.handshake_completed());
  EXPECT_EQ(net.app.established, 1);
  EXPECT_TRUE(e->established);
}

constexpr std::uint8_t kRetry = 0xf0;

// A full handshake table costs an unproven client a Retry round trip; the
// proven client then takes the place of the oldest unproven half-open
// connection, and completes.
TEST(ServerRouter, FullHandshakeTableAsksForRetryThenMakesRoom) {
  ServerOptions options;
  options.max_handshakes = 2;
  Net net(options);
  ASSERT_TRUE(net.feed(net.stray_initial(6001), 6001));
  ASSERT_TRUE(net.feed(net.stray_initial(6002), 6002));
  EXPECT_EQ(net.router->handshaking(), 2u);

  net.client(5000);
  net.pump();
  ASSERT_TRUE(net.clients[5000]->handshake_completed()) << net.clients[5000]->error_text();
  EXPECT_EQ(net.clients[5000]->retries_received(), 1u);
  // The oldest stray went; the other is still there.
  EXPECT_EQ(net.app.closed, 1);
  EXPECT_EQ(net.app.last_error, "handshake table full");
  EXPECT_EQ(net.router->connections(), 2u);
  EXPECT_EQ(net.router->handshaking(), 1u);

  // One stray fills the freed place; the next costs nothing: a Retry, no
  // state.
  net.out.sent.clear();
  EXPECT_TRUE(net.feed(net.stray_initial(6003), 6003));
  EXPECT_FALSE(net.feed(net.stray_initial(6004), 6004));
  EXPECT_EQ(net.sent_to(6004, kRetry), 1u);
  EXPECT_EQ(net.router->connections(), 3u);
}

// When every half-open connection is a proven one, a further proven client
// is refused at once instead of waiting for its time-out.
TEST(ServerRouter, FullTableOfProvenClientsRefusesMore) {
  ServerOptions options;
  options.max_handshakes = 1;
  options.retry = true;
  Net net(options);
  // A proven client that stops after its second Initial.
  Connection& first = net.client(5001);
  std::vector<std::uint8_t> buf(16384);
  std::size_t n = first.write_datagram(buf, net.now);
  EXPECT_FALSE(net.feed({reinterpret_cast<char*>(buf.data()), n}, 5001));
  ASSERT_EQ(net.sent_to(5001, kRetry), 1u);
  first.read_datagram(as_bytes(net.out.sent.back().second),
                      {loopback(5001), loopback(kServerPort)}, net.now);
  n = first.write_datagram(buf, net.now);
  ASSERT_TRUE(net.feed({reinterpret_cast<char*>(buf.data()), n}, 5001));
  net.clients.erase(5001);
  EXPECT_EQ(net.router->handshaking(), 1u);

  net.out.sent.clear();
  Connection& second = net.client(5002);
  net.pump();
  EXPECT_TRUE(second.closed());
  EXPECT_FALSE(second.handshake_completed());
  EXPECT_EQ(second.error_text(), "closed by peer");
  EXPECT_EQ(net.router->connections(), 1u);
}

}  // namespace
}  // namespace vusk::quib
