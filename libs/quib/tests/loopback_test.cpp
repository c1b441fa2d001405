// QUIB over real UDP sockets on 127.0.0.1: a server endpoint on its own
// io_context thread, blocking clients on the test thread.

#include <gtest/gtest.h>

#include <asio.hpp>
#include <atomic>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "vusk/common/fail.hpp"
#include "vusk/quib/blocking_client.hpp"
#include "vusk/quib/client_endpoint.hpp"
#include "vusk/quib/retry_token.hpp"
#include "vusk/quib/server_endpoint.hpp"
#include "vusk/testsupport/loopback.hpp"
#include "datagram_shapes.hpp"

namespace vusk::quib {
namespace {

// One Repo-Name line plus one Transport line per transport, on ports counting up from 4000. With
// the default 40 the text exceeds 1200 bytes, which several tests need so that the server hello
// spans more than one packet.
std::string greeting_of(std::size_t transports) {
  std::string g = "Repo-Name: loopback\n";
  for (std::size_t i = 0; i < transports; ++i)
    g += "Transport: quib://192.0.2.1:" + std::to_string(4000 + i) + "\n";
  return g;
}

// Echoes every stream back and ends it when the client does; in sink mode
// reads nothing and records the most bytes a stream held.
class EchoApp : public ServerApp {
 public:
  // When set, on_stream only measures what is readable and never reads, so the stream's receive
  // window is never reopened.
  bool sink = false;
  // Key updates the test asks the server to start. on_stream uses up one each time
  // initiate_key_update succeeds.
  std::atomic<int> updates_wanted{0};
  std::atomic<int> updates_done{0};
  // The largest readable() seen in sink mode, later compared against the stream window.
  std::atomic<std::size_t> max_buffered{0};
  // Guards session_ids, which are written on the server io thread and read on the test thread.
  std::mutex mu;
  // One entry per established connection, or an empty string when session_id gives nothing.
  std::vector<std::string> session_ids;

  // Runs on the server io thread once a connection is established. It records the session id so
  // tests can match it against the client's.
  void on_established(Connection& conn) override {
    auto id = session_id(conn.session());
    std::lock_guard lock(mu);
    session_ids.push_back(id ? *id : "");
  }

  // A pending key update request is tried first, so server updates only happen while the client is
  // sending data. Then the stream's bytes are echoed.
  void on_stream(Connection& conn, std::int64_t stream) override {
    if (updates_wanted > 0 && conn.initiate_key_update(monotonic_now())) {
      --updates_wanted;
      ++updates_done;
    }
    if (sink) {
      max_buffered = std::max<std::size_t>(max_buffered, conn.readable(stream));
      return;
    }
    std::uint8_t buf[16384];
    for (;;) {
      // Reads only as much as can be written back, so no bytes read are dropped. The loop stops
      // once either side has nothing left (n == 0), and the next on_stream call resumes.
      const std::size_t room = std::min(conn.writable(stream), sizeof buf);
      const std::size_t n = conn.read(stream, std::span(buf, std::min(room, conn.readable(stream))));
      if (n == 0) break;
      conn.write(stream, std::span(buf, n));
    }
    // The stream is finished only after all input is consumed and the peer has ended its side, so
    // read_to_end on the client sees the whole echo followed by the end of the stream.
    if (conn.readable(stream) == 0 && conn.at_end(stream)) conn.finish(stream);
  }
};

// A 32-byte key with every byte set to b. Different b values give distinct keys.
Bytes32 key_of(std::uint8_t b) {
  Bytes32 k;
  k.fill(b);
  return k;
}

struct Server {
  explicit Server(ServerOptions options = {}, std::uint16_t port = 0, std::uint8_t reset = 7,
                  std::size_t transports = 40)
      : token_key(std::make_shared<VuskHandshakeTokenKey>(key_of(3))),
        reset_key(std::make_shared<VuskHmacKey>(key_of(reset))),
        guard(asio::make_work_guard(io)) {
    auto config = VuskServerConfig::create(greeting_of(transports));
    auto bound = ServerEndpoint::bind(io, "127.0.0.1", port, *config, token_key, reset_key,
                                      options, app);
    EXPECT_TRUE(bound) << bound.error().full();
    endpoint = std::move(*bound);
    thread = std::thread([this] { io.run(); });
  }
  ~Server() { stop(); }
  // Order matters: the endpoint is stopped and released while the io thread still runs. Only then
  // are the guard dropped and io stopped, so run() returns and join() can finish. A second call
  // returns at once because endpoint is already null.
  void stop() {
    if (!endpoint) return;
    endpoint->stop();
    endpoint.reset();
    guard.reset();
    io.stop();
    thread.join();
  }
  std::uint16_t port() const { return endpoint->port(); }

  // Destroyed last of the members, after the endpoint it was bound with.
  EchoApp app;
  std::shared_ptr<VuskHandshakeTokenKey> token_key;
  std::shared_ptr<VuskHmacKey> reset_key;
  // Declared before guard because members are initialized in declaration order, and guard's
  // initializer uses io.
  asio::io_context io;
  // Keeps io.run() from returning while no operation is pending.
  asio::executor_work_guard<asio::io_context::executor_type> guard;
  std::unique_ptr<ServerEndpoint> endpoint;
  std::thread thread;
};

// Opens a new stream, sends the data, ends the stream and blocks until the server's echo ends. Any
// failure returns an empty string, so the caller's EXPECT_EQ shows the mismatch.
std::string echo(BlockingClient& client, const std::string& data) {
  auto stream = client.open_stream();
  EXPECT_TRUE(stream) << stream.error().full();
  if (!stream) return {};
  EXPECT_TRUE(client.write(*stream, as_bytes(data)));
  EXPECT_TRUE(client.finish(*stream));
  auto back = client.read_to_end(*stream);
  EXPECT_TRUE(back) << back.error().full();
  return back ? *back : std::string();
}

// Checks a greeting delivered across several Initial packets and a 45-byte session id equal to the
// one the server recorded. It also checks the echo of a short payload and of a 3 MiB payload.
TEST(Loopback, EchoWithLongGreeting) {
  Server server;
  auto client = BlockingClient::connect("127.0.0.1", server.port());
  ASSERT_TRUE(client) << client.error().full();
  // 40 Transport headers: the server hello spans several Initial packets.
  ASSERT_GT(greeting_of(40).size(), 1200u);
  EXPECT_EQ((*client)->greeting(), greeting_of(40));
  EXPECT_EQ((*client)->session_id().size(), 45u);
  EXPECT_EQ(echo(**client, "hello"), "hello");
  std::string big(3 << 20, 'x');
  // Each byte depends on its position and on its 4 KiB block, so reordered or repeated chunks
  // would change the content. For example, byte 4097 is (4097*7 + 1) mod 256 = 8.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 4096);
  EXPECT_EQ(echo(**client, big), big);
  // The session id was written on the server thread during the handshake; locking mu reads it
  // consistently.
  std::lock_guard lock(server.app.mu);
  ASSERT_EQ(server.app.session_ids.size(), 1u);
  EXPECT_EQ(server.app.session_ids[0], (*client)->session_id());
}

// Each stream is finished both ways before the next one opens. Closed streams therefore have to be
// released: at most two remain counted, not 1000.
TEST(Loopback, ThousandStreamsOneAfterAnother) {
  Server server;
  auto client = BlockingClient::connect("127.0.0.1", server.port());
  ASSERT_TRUE(client) << client.error().full();
  for (int i = 0; i < 1000; ++i) {
    const std::string msg = "stream " + std::to_string(i);
    ASSERT_EQ(echo(**client, msg), msg) << i;
  }
  EXPECT_LE((*client)->connection().stream_count(), 2u);
}

// With retry on, the first Initial gets exactly one Retry, and the handshake then completes using
// that token.
TEST(Loopback, RetryRoundTrip) {
  ServerOptions options;
  options.retry = true;
  Server server(options);
  auto client = BlockingClient::connect("127.0.0.1", server.port());
  ASSERT_TRUE(client) << client.error().full();
  EXPECT_EQ((*client)->connection().retries_received(), 1u);
  EXPECT_EQ(echo(**client, "after retry"), "after retry");
}

// Three tokens the server must refuse: filler bytes, a token issued an hour ago, and a token bound
// to a different address. Each connect is expected to fail with "connection lost" within the 5 s
// handshake time-out.
TEST(Loopback, BadTokensRefused) {
  ServerOptions options;
  options.retry = true;
  Server server(options);
  const Timestamp now = monotonic_now();
  Address here;
  {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(1);
    in.sin_addr.s_addr = htonl(0x0a000001);
    here = Address::of(reinterpret_cast<sockaddr*>(&in), sizeof in);
  }
  const std::string odcid(16, 'o');
  struct Case {
    const char* name;
    std::string token;
  };
  const Case cases[] = {
      {"forged", std::string(60, 'f')},
      {"expired", issue_retry_token(*server.token_key, as_bytes(odcid), {}, now - 3600 * kSecond)},
      {"other_address", issue_retry_token(*server.token_key, as_bytes(odcid),
                                          as_bytes(here.identity()), now)},
  };
  for (const Case& c : cases) {
    ClientOptions co;
    co.token = c.token;
    co.transport.handshake_timeout = 5 * kSecond;
    auto client = BlockingClient::connect("127.0.0.1", server.port(), co);
    ASSERT_FALSE(client) << c.name;
    EXPECT_TRUE(client.error().mentions("connection lost")) << c.name << ": " << client.error().full();
  }
}

// The client starts its updates directly. The server's are requested through updates_wanted, and
// only while the client has done more than the server, so the two sides take turns. The loop is
// capped at 2000 rounds.
TEST(Loopback, FiveKeyUpdatesEachWay) {
  Server server;
  auto client = BlockingClient::connect("127.0.0.1", server.port());
  ASSERT_TRUE(client) << client.error().full();
  Connection& conn = (*client)->connection();
  int client_done = 0;
  for (int round = 0; round < 2000 && (client_done < 5 || server.app.updates_done < 5); ++round) {
    if (client_done < 5 && conn.initiate_key_update(monotonic_now())) ++client_done;
    // A server update is requested only while fewer than five are done or pending and the client
    // is ahead.
    if (server.app.updates_done + server.app.updates_wanted < 5 && client_done > server.app.updates_done)
      ++server.app.updates_wanted;
    const std::string msg = "round " + std::to_string(round);
    ASSERT_EQ(echo(**client, msg), msg);
    // The transport spaces key updates a few round trips apart.
    ASSERT_TRUE((*client)->drive([] { return false; }, 2 * kMillisecond));
  }
  EXPECT_EQ(client_done, 5);
  EXPECT_EQ(server.app.updates_done.load(), 5);
  // Each update, local or remote, makes both ends derive the next keys.
  EXPECT_GE(conn.key_updates(), 10u);
  EXPECT_EQ(echo(**client, "still talking"), "still talking");
}

// The server is restarted on the same port with the same reset key. The new server has no state
// for the old connection, so it answers the client's packets with a stateless reset whose token
// comes from the old connection id.
TEST(Loopback, RestartedServerResetsOldClient) {
  auto server = std::make_unique<Server>();
  const std::uint16_t port = server->port();
  auto client = BlockingClient::connect("127.0.0.1", port);
  ASSERT_TRUE(client) << client.error().full();
  ASSERT_EQ(echo(**client, "before"), "before");
  server.reset();
  server = std::make_unique<Server>(ServerOptions{}, port);
  auto stream = (*client)->open_stream();
  ASSERT_TRUE(stream);
  auto written = (*client)->write(*stream, as_bytes(std::string(100, 'a')));
  // A failed write is turned into an error result, so both paths reach the checks below.
  auto read = written ? (*client)->read_to_end(*stream) : Result<std::string>(fail("write failed"));
  ASSERT_FALSE(read);
  // Well before the 30 s idle time-out: the reset token matched.
  EXPECT_TRUE((*client)->connection().stateless_reset_received()) << read.error().full();
  EXPECT_TRUE(read.error().mentions("stateless reset")) << read.error().full();
}

// In sink mode the server never reads. Flow control must then cap what it holds at the stream
// window, even though the client queued 4 MiB.
TEST(Loopback, UnreadStreamHoldsAtMostItsWindow) {
  Server server;
  server.app.sink = true;
  auto client = BlockingClient::connect("127.0.0.1", server.port());
  ASSERT_TRUE(client) << client.error().full();
  auto stream = (*client)->open_stream();
  ASSERT_TRUE(stream);
  Connection& conn = (*client)->connection();
  const std::string data(4 << 20, 'z');
  std::size_t written = conn.write(*stream, as_bytes(data));
  // The write accepts more than the window; unsent() below confirms the excess is still queued on
  // the client.
  EXPECT_GT(written, TransportSettings{}.stream_window);
  // Serve the connection until nothing moves any more.
  ASSERT_TRUE((*client)->drive([] { return false; }, 500 * kMillisecond));
  EXPECT_GT(server.app.max_buffered.load(), 0u);
  EXPECT_LE(server.app.max_buffered.load(), TransportSettings{}.stream_window);
  EXPECT_TRUE(conn.unsent(*stream));
}

// Uses the asio client: connect, open a stream, write 200000 bytes with the finish flag, then read
// chunks of up to 65536 bytes until an empty chunk marks the end of the stream.
TEST(Loopback, AsioClientEcho) {
  Server server;
  asio::io_context io;
  std::shared_ptr<ClientEndpoint> client;
  std::string echoed;
  std::string error;
  std::string session;
  const std::string message(200000, 'm');
  // Each completed read appends its chunk and starts the next read. The stream id is captured by
  // value because the argument it came from is gone when the handler runs.
  std::function<void(std::int64_t)> read_more = [&](std::int64_t stream) {
    client->async_read(stream, 65536, [&, stream](Result<std::string> chunk) {
      if (!chunk) {
        error = chunk.error().full();
        return;
      }
      if (chunk->empty()) {
        client.reset();  // the last handle: the endpoint closes
        return;
      }
      echoed += *chunk;
      read_more(stream);
    });
  };
  ClientEndpoint::connect(io, "127.0.0.1", server.port(), {}, [&](auto connected) {
    if (!connected) {
      error = connected.error().full();
      return;
    }
    client = *connected;
    EXPECT_EQ(client->greeting(), greeting_of(40));
    session = client->session_id();
    client->async_open_stream([&](Result<std::int64_t> stream) {
      ASSERT_TRUE(stream);
      client->async_write(*stream, message, true, [](Result<void> written) { EXPECT_TRUE(written); });
      read_more(*stream);
    });
  });
  // run_for puts a time limit on the test; the handlers decide what is recorded.
  io.run_for(std::chrono::seconds(60));
  EXPECT_EQ(error, "");
  EXPECT_EQ(echoed, message);
  std::lock_guard lock(server.app.mu);
  ASSERT_EQ(server.app.session_ids.size(), 1u);
  EXPECT_EQ(server.app.session_ids[0], session);
}

// close() fails a read that waits for a silent peer, so the read's
// handler (and what it holds) is let go, and so do later operations.
TEST(Loopback, AsioClientCloseFailsWaitingOperations) {
  // Sink mode means the first read cannot complete on its own. close() fails it with "connection
  // lost: closed", and a read started inside that failing handler also fails.
  Server server;
  server.app.sink = true;
  asio::io_context io;
  std::shared_ptr<ClientEndpoint> client;
  std::vector<std::string> errors;
  ClientEndpoint::connect(io, "127.0.0.1", server.port(), {}, [&](auto connected) {
    ASSERT_TRUE(connected) << connected.error().full();
    client = *connected;
    client->async_open_stream([&](Result<std::int64_t> stream) {
      ASSERT_TRUE(stream);
      // The stream id is copied into the handler so that the nested read can still use it later.
      client->async_read(*stream, 100, [&, stream = *stream](Result<std::string> got) {
        errors.push_back(got ? "read " + *got : got.error().message());
        client->async_read(stream, 100, [&](Result<std::string> later) {
          errors.push_back(later ? "read " + *later : later.error().message());
        });
      });
      client->close();
    });
  });
  io.run_for(std::chrono::seconds(20));
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0], "connection lost: closed");
  EXPECT_TRUE(errors[1].starts_with("connection lost")) << errors[1];
}

// Raw datagrams a client stack would not send: an unknown version and a
// short-header packet for a connection the server does not know.
TEST(Loopback, EndpointAnswersStrangers) {
  Server server;
  const int fd = testsupport::connect_loopback(SOCK_DGRAM, server.port(), std::chrono::seconds(5));
  ASSERT_GE(fd, 0);

  const std::string dcid(kCidLen, '\x42');
  // Padded to 1200 bytes, like a client's first datagram.
  std::string unknown_version = std::string("\xc0\x0a\x0a\x0a\x0a", 5) + '\x08' + dcid.substr(0, 8) +
                                '\x08' + std::string(8, '\x24');
  unknown_version.resize(1200, '\0');
  // A short-header datagram: one first byte, the full kCidLen-byte connection id, then 60 filler
  // bytes.
  std::string short_header = "\x41" + dcid + std::string(60, '\x17');

  struct Case {
    const char* name;
    std::string datagram;
    std::function<void(const std::string&)> check;
  };
  const Case cases[] = {
      {"unknown_version_gets_version_negotiation", unknown_version,
       [](const std::string& reply) {
         // Leaves room for the fixed header fields, the two 8-byte connection ids echoed back and
         // at least one 4-byte version entry.
         ASSERT_GE(reply.size(), 7u + 16u + 4u);
         EXPECT_TRUE(reply[0] & 0x80);
         EXPECT_EQ(reply.substr(1, 4), std::string(4, '\0'));
         EXPECT_NE(reply.find(std::string("\0\0\0\x01", 4), 5), std::string::npos);
       }},
      {"unknown_connection_gets_stateless_reset", short_header,
       [&](const std::string& reply) {
         // The reply must be longer than its 16-byte token but shorter than the datagram it
         // answers, so two endpoints cannot keep resetting each other. Its last 16 bytes must be
         // the token the reset key derives from the unknown connection id.
         ASSERT_GT(reply.size(), 16u);
         EXPECT_LT(reply.size(), short_header.size());
         EXPECT_EQ(reply[0] & 0xc0, 0x40);
         const ResetToken token = server.reset_key->reset_token(as_bytes(dcid));
         EXPECT_EQ(reply.substr(reply.size() - 16),
                   std::string(reinterpret_cast<const char*>(token.data()), 16));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The socket is connected, so send and recv only talk to the server, and recv waits at most
    // its 5 s time-out.
    ASSERT_EQ(::send(fd, c.datagram.data(), c.datagram.size(), 0),
              static_cast<ssize_t>(c.datagram.size()));
    char buf[2048];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    ASSERT_GT(n, 0);
    c.check(std::string(buf, static_cast<std::size_t>(n)));
  }
  ::close(fd);
}

// A UDP socket connected to `port` on 127.0.0.1, with a receive time-out.
int raw_socket(std::uint16_t port) {
  const int fd = testsupport::connect_loopback(SOCK_DGRAM, port, std::chrono::seconds(5));
  EXPECT_GE(fd, 0);
  return fd;
}

// The endpoint first receives every malformed shape without any reply being awaited. A normal
// client must still connect and echo afterwards.
TEST(Loopback, EndpointSurvivesMalformedDatagrams) {
  Server server;
  const int fd = raw_socket(server.port());
  for (const auto& shape : testing::malformed_datagrams())
    ASSERT_EQ(::send(fd, shape.bytes.data(), shape.bytes.size(), 0),
              static_cast<ssize_t>(shape.bytes.size()))
        << shape.name;
  auto client = BlockingClient::connect("127.0.0.1", server.port());
  ASSERT_TRUE(client) << client.error().full();
  EXPECT_EQ(echo(**client, "still here"), "still here");
  ::close(fd);
}

// Both clients against a peer that answers their Initial with every
// malformed shape: they give up when the handshake times out, nothing worse.
TEST(Loopback, ClientsSurviveMalformedDatagrams) {
  // A plain UDP socket on a port the system chooses answers the clients; no real server exists.
  const int server_fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(server_fd, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  socklen_t len = sizeof at;
  ::getsockname(server_fd, reinterpret_cast<sockaddr*>(&at), &len);
  const std::uint16_t port = ntohs(at.sin_port);
  // The 200 ms receive time-out lets the peer thread wake up to check done even when nothing
  // arrives, so join() below can return.
  timeval tv{0, 200000};
  ::setsockopt(server_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // Answers every datagram with every shape.
  std::atomic<bool> done{false};
  std::thread peer([&] {
    char buf[65536];
    while (!done) {
      sockaddr_storage from{};
      socklen_t from_len = sizeof from;
      if (::recvfrom(server_fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &from_len) < 0)
        continue;
      for (const auto& shape : testing::malformed_datagrams())
        ::sendto(server_fd, shape.bytes.data(), shape.bytes.size(), 0,
                 reinterpret_cast<sockaddr*>(&from), from_len);
    }
  });
  ClientOptions options;
  // A 1 s handshake time-out keeps both failing attempts short.
  options.transport.handshake_timeout = 1 * kSecond;
  auto blocking = BlockingClient::connect("127.0.0.1", port, options);
  ASSERT_FALSE(blocking);
  EXPECT_NE(blocking.error().message().find("connection lost"), std::string::npos)
      << blocking.error().full();

  asio::io_context io;
  std::string error;
  ClientEndpoint::connect(io, "127.0.0.1", port, options, [&](auto connected) {
    error = connected ? "connected" : connected.error().message();
  });
  io.run_for(std::chrono::seconds(20));
  EXPECT_NE(error.find("connection lost"), std::string::npos) << error;
  // Set only after both clients have given up. The peer thread exits within one receive time-out.
  done = true;
  peer.join();
  ::close(server_fd);
}

}  // namespace
}  // namespace vusk::quib
