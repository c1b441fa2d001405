// The server router without sockets: datagrams in with a simulated clock,
// what it sends captured.

#include "vusk/quib/server_router.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>

#include <map>
#include <vector>

#include "datagram_shapes.hpp"

namespace vusk::quib {
namespace {

Address loopback(std::uint16_t port) {
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_port = htons(port);
  in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return Address::of(reinterpret_cast<sockaddr*>(&in), sizeof in);
}

std::uint16_t port_of(const Address& a) {
  return ntohs(reinterpret_cast<const sockaddr_in*>(&a.storage)->sin_port);
}

Bytes32 key_of(std::uint8_t b) {
  Bytes32 k;
  k.fill(b);
  return k;
}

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
  void on_closed(Connection&) override { ++closed; }
  int established = 0;
  int closed = 0;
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

// Every malformed shape: no abort, no connection kept, and only the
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
    if (e) {
      // Only a well-formed Initial header opens a connection; its payload
      // does not decrypt, so it is gone when its timer ends.
      EXPECT_STREQ(shape.name, "initial_garbage_payload");
      EXPECT_TRUE(e->conn->closed());
      net.now += 10 * kSecond;
      net.router->expire(e, net.now);
      EXPECT_TRUE(e->gone);
    } else {
      EXPECT_EQ(net.out.sent.size(), replies);
    }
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

}  // namespace
}  // namespace vusk::quib
