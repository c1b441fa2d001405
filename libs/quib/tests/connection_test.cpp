// The connection core without sockets: datagrams pass between a client and
// a server connection in memory, with a simulated clock.

#include "vusk/quib/connection.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>

#include <vector>

#include "datagram_shapes.hpp"
#include "test_addresses.hpp"

namespace vusk::quib {
namespace {

using testing::loopback;

struct Pair {
  explicit Pair(const std::string& greeting) {
    const Path client_path{loopback(1000), loopback(2000)};
    server_path = {loopback(2000), loopback(1000)};
    auto c = Connection::client(client_path, std::make_shared<VuskClientConfig>(),
                                std::make_shared<VuskHmacKey>(Bytes32{1}), {}, now);
    EXPECT_TRUE(c);
    client = std::move(*c);
    config = *VuskServerConfig::create(greeting);
  }

  // One client datagram to the server, which the first one starts.
  void to_server(ByteSpan datagram) {
    if (!server) {
      ngtcp2_pkt_hd hd;
      ASSERT_EQ(ngtcp2_accept(&hd, datagram.data(), datagram.size()), 0);
      auto s = Connection::server(hd, server_path, config,
                                  std::make_shared<VuskHmacKey>(Bytes32{2}), {}, now, std::nullopt);
      ASSERT_TRUE(s);
      server = std::move(*s);
    }
    server->read_datagram(datagram, server_path, now);
  }

  // Moves datagrams both ways until neither side has anything to send.
  void pump(int rounds = 50) {
    std::vector<std::uint8_t> buf(16384);
    for (int r = 0; r < rounds; ++r) {
      bool moved = false;
      now += kMillisecond;
      while (std::size_t n = client->write_datagram(buf, now)) {
        moved = true;
        to_server({buf.data(), n});
      }
      if (server) {
        while (std::size_t n = server->write_datagram(buf, now)) {
          moved = true;
          client->read_datagram({buf.data(), n}, {loopback(1000), loopback(2000)}, now);
        }
      }
      if (!moved && r > 2) return;
    }
  }

  Timestamp now = 1000 * kSecond;
  Path server_path;
  std::shared_ptr<const VuskServerConfig> config;
  std::unique_ptr<Connection> client;
  std::unique_ptr<Connection> server;
};

TEST(ConnectionCore, HandshakeAndStreamInMemory) {
  // Long enough for the server hello to need two Initial packets.
  const std::string greeting(3000, 'g');
  Pair p(greeting);
  p.pump();
  ASSERT_TRUE(p.server);
  ASSERT_TRUE(p.client->handshake_completed()) << p.client->error_text();
  ASSERT_TRUE(p.server->handshake_completed()) << p.server->error_text();
  EXPECT_EQ(p.client->session().handshake_data(), greeting);
  EXPECT_EQ(*session_id(p.client->session()), *session_id(p.server->session()));

  auto stream = p.client->open_bidi_stream();
  ASSERT_TRUE(stream);
  EXPECT_EQ(p.client->write(*stream, as_bytes("ping")), 4u);
  p.client->finish(*stream);
  p.pump();
  std::uint8_t buf[16];
  EXPECT_EQ(p.server->read(*stream, buf), 4u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 4), "ping");
  EXPECT_TRUE(p.server->at_end(*stream));

  for (int n = 0; n < 3; ++n) {
    // Key updates are spaced some probe time-outs apart, and each waits
    // for the peer to answer in the new phase.
    bool updated = false;
    for (int tries = 0; tries < 20 && !updated; ++tries) {
      p.now += 200 * kMillisecond;
      p.pump();
      updated = p.client->initiate_key_update(p.now);
    }
    ASSERT_TRUE(updated) << n;
    EXPECT_EQ(p.client->write(*stream, as_bytes("x")), 0u);  // finished: nothing more
    auto next = p.client->open_bidi_stream();
    ASSERT_TRUE(next);
    p.client->write(*next, as_bytes("after update"));
    p.pump();
    std::uint8_t got[32];
    EXPECT_EQ(p.server->read(*next, got), 12u) << n;
  }
  EXPECT_GE(p.server->key_updates(), 3u);
  EXPECT_FALSE(p.client->closed());
  EXPECT_FALSE(p.server->closed());
}

// What a client may receive from anyone who learns its port, before and
// after the handshake: dropped, and the connection goes on.
TEST(ConnectionCore, ClientDropsMalformedDatagrams) {
  for (const auto& shape : testing::malformed_datagrams()) {
    SCOPED_TRACE(shape.name);
    Pair p("Repo-Name: shapes\n");
    std::vector<std::uint8_t> first(16384);
    first.resize(p.client->write_datagram(first, p.now));
    const Path path{loopback(1000), loopback(2000)};
    p.client->read_datagram(as_bytes(shape.bytes), path, p.now);
    EXPECT_FALSE(p.client->closed()) << p.client->error_text();
    p.to_server(first);
    p.pump();
    ASSERT_TRUE(p.client->handshake_completed()) << p.client->error_text();
    p.client->read_datagram(as_bytes(shape.bytes), path, p.now);
    EXPECT_FALSE(p.client->closed()) << p.client->error_text();
  }
}

}  // namespace
}  // namespace vusk::quib
