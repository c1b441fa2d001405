// The five transports of a running vuskd as clients meet them: HELLO on
// each, the WebSocket upgrade, UDP's stateless table, the debug log, and a
// Seal stored as ring0 and read back byte for byte everywhere.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "ring0_login.hpp"
#include "quib_reply.hpp"
#include "session_requests.hpp"
#include "session_testing.hpp"
#include "vusk/common/fail.hpp"
#include "vusk/packet/build.hpp"
#include "vusk/packet/read.hpp"
#include "vusk/quib/blocking_client.hpp"
#include "vusk/testsupport/daemon.hpp"
#include "vusk/testsupport/loopback.hpp"
#include "vusk/vuskd/repository/bootstrap.hpp"
#include "vusk/vuskd/request/framing.hpp"
#include "vusk/ws/frame.hpp"

namespace vusk::vuskd::testing {
namespace {

using testsupport::Daemon;

// Waits up to 10 seconds for the connection. The unlisten check below relies on a negative result
// when the port refuses.
int connect_tcp(std::uint16_t port) {
  return testsupport::connect_loopback(SOCK_STREAM, port, std::chrono::seconds(10));
}

// Makes one recv of at most 64 KiB. An empty result means the peer closed the connection or recv
// failed, and callers treat it as end of input.
std::string recv_some(int fd) {
  char buffer[65536];
  const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
  return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

// One request and its whole reply, whatever carries them.
class Wire {
 public:
  // Lets a test send the same request over any transport and compare the replies.
  virtual ~Wire() = default;
  virtual Result<std::string> roundtrip(const std::string& request) = 0;
};

class StreamWire final : public Wire {
 public:
  // Takes over the TestClient, and each roundtrip is simply delegated to it.
  explicit StreamWire(TestClient client) : client_(std::move(client)) {}
  Result<std::string> roundtrip(const std::string& request) override {
    return client_.roundtrip(request);
  }

 private:
  TestClient client_;
};

// A WebSocket client: masked binary frames out, frames in.
class WsWire final : public Wire {
 public:
  // Sends a minimal upgrade head and reads until its blank line, without checking the status line.
  // Anything after the blank line is kept as the start of the first frames.
  explicit WsWire(std::uint16_t port) : fd_(connect_tcp(port)) {
    const std::string head =
        "GET / HTTP/1.1\r\nHost: x\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
    ::send(fd_, head.data(), head.size(), MSG_NOSIGNAL);
    std::string answer;
    while (answer.find("\r\n\r\n") == std::string::npos) {
      const std::string more = recv_some(fd_);
      if (more.empty()) break;
      answer += more;
    }
    received_ = answer.substr(std::min(answer.size(), answer.find("\r\n\r\n") + 4));
  }
  ~WsWire() override { ::close(fd_); }

  // Gives callers the raw descriptor so they can read frames themselves while this object sends
  // control frames.
  int fd() const { return fd_; }
  // Bytes read past the last reply.
  std::string take_received() { return std::exchange(received_, {}); }
  // Client frames are masked, as RFC 6455 requires of a client. The fixed key makes every frame
  // reproducible.
  void send_frame(std::uint8_t opcode, const std::string& payload) {
    const std::string frame = ::vusk::ws::encode_frame(opcode, payload, ::vusk::ws::Mask{1, 2, 3, 4});
    ::send(fd_, frame.data(), frame.size(), MSG_NOSIGNAL);
  }

  // decode_frame yields an error for an oversized frame, an empty value while the frame is still
  // incomplete, or a whole frame. Each frame's payload is added to payload_, and the framer takes
  // whole replies from it.
  Result<std::string> roundtrip(const std::string& request) override {
    send_frame(::vusk::ws::kOpBinary, request);
    // A fresh framer for each request, while payload_ and received_ carry over any bytes that
    // arrived past the previous reply.
    request::RequestFramer framer;
    while (true) {
      auto next = ::vusk::ws::decode_frame(received_);
      if (!next) return fail("WebSocket frame too large");
      if (*next) {
        // Only the frame just decoded is dropped. The bytes after it may already hold the next
        // frame.
        received_.erase(0, (*next)->size);
        payload_ += (*next)->payload;
        // The framer keeps its state within this call, so the bytes it consumed are erased and the
        // next payload continues the same reply.
        payload_.erase(0, framer.feed(payload_));
        if (framer.done()) return framer.take();
        if (framer.failed()) return fail("reply does not frame");
        continue;
      }
      // No whole frame is buffered yet, so another read is needed, and a closed connection ends
      // the request with an error.
      const std::string more = recv_some(fd_);
      if (more.empty()) return fail("connection closed");
      received_ += more;
    }
  }

 private:
  int fd_;
  std::string received_;
  std::string payload_;
};

class QuibWire final : public Wire {
 public:
  // On a failed connect the test is marked failed but construction still returns, leaving client_
  // null so that roundtrip reports "not connected".
  explicit QuibWire(std::uint16_t port) {
    auto client = quib::BlockingClient::connect("127.0.0.1", port);
    if (!client) {
      ADD_FAILURE() << "QUIB connect: " << client.error().message();
      return;
    }
    client_ = std::move(*client);
    // Opens one stream and sends every request on it.
    stream_ = client_->open_stream().value();
  }
  quib::BlockingClient& client() { return *client_; }

  // pending_ is passed on every call so that bytes read past one reply remain for the next.
  Result<std::string> roundtrip(const std::string& request) override {
    if (!client_) return fail("not connected");
    VUSK_TRY(client_->write(stream_, as_bytes(request)));
    return read_quib_reply(*client_, stream_, pending_);
  }

 private:
  std::unique_ptr<quib::BlockingClient> client_;
  std::int64_t stream_ = 0;
  std::string pending_;
};

std::string udp_roundtrip(std::uint16_t port, const std::string& datagram) {
  // A connected UDP socket sends one datagram and takes the first datagram that comes back, which
  // is the whole reply.
  const int fd = testsupport::connect_loopback(SOCK_DGRAM, port, std::chrono::seconds(10));
  ::send(fd, datagram.data(), datagram.size(), 0);
  const std::string reply = recv_some(fd);
  ::close(fd);
  return reply;
}

std::string hash_of(const std::string& packet) {
  return std::string(packet::read_packet_view(packet).value().pkt_hash());
}

// "all+" with port 0 binds every network transport on one spec; the Unix socket is added beside
// it.
const std::vector<std::string> kAllTransports = {"all+127.0.0.1:0", "unix+{dir}/s.sock"};

TEST(VuskdTransports, HelloOnEveryStreamTransport) {
  Daemon daemon({VUSKD_BINARY, kAllTransports, {}, {"VUSK_LOG=debug"}});
  std::vector<std::pair<std::string, std::unique_ptr<Wire>>> wires;
  wires.emplace_back("tcp", std::make_unique<StreamWire>(TestClient::tcp(daemon.port("tcp"))));
  wires.emplace_back("unix", std::make_unique<StreamWire>(
                                 TestClient::unix_socket(daemon.dir() + "/repo/s.sock")));
  wires.emplace_back("ws", std::make_unique<WsWire>(daemon.port("ws")));
  // The raw pointer is kept before ownership moves into the vector, so the QUIB client's greeting
  // and session id can still be reached.
  auto quib_wire = std::make_unique<QuibWire>(daemon.port("quib"));
  QuibWire* quib = quib_wire.get();
  wires.emplace_back("quib", std::move(quib_wire));

  std::string seal_by;
  // Every wire greets independently, yet every reply must name the same Seal-By and the filesystem
  // backend.
  for (auto& [name, wire] : wires) {
    const auto hello = wire->roundtrip(hello_request());
    ASSERT_TRUE(hello) << name << ": " << hello.error().message();
    EXPECT_FALSE(reply_header(*hello, "Session-ID").empty()) << name;
    EXPECT_EQ(reply_header(*hello, "Vuskd-Backend"), "filesystem") << name;
    // The HELLO reply's first Transport entry is quib, whatever wire asked.
    EXPECT_EQ(reply_header(*hello, "Transport"), "quib:" + std::to_string(daemon.port("quib")))
        << name;  // the sorted list starts with quib
    // The first wire's Seal-By becomes the value every later wire is compared with.
    if (seal_by.empty()) seal_by = reply_header(*hello, "Seal-By");
    EXPECT_EQ(reply_header(*hello, "Seal-By"), seal_by) << name;
    if (name == "quib") {
      // Over QUIB the HELLO's Session-ID is the one the handshake already gave the client.
      EXPECT_EQ(reply_header(*hello, "Session-ID"), quib->client().session_id());
    }
  }
  // The handshake greeting: no Session-ID, the transports in bind order.
  const std::string& greeting = quib->client().greeting();
  EXPECT_EQ(reply_header(greeting, "Session-ID"), "");
  EXPECT_EQ(reply_header(greeting, "Seal-By"), seal_by);
  // In the greeting, unlike HELLO, the first Transport is tcp, the first bound transport.
  EXPECT_EQ(reply_header(greeting, "Transport"), "tcp:" + std::to_string(daemon.port("tcp")));
  EXPECT_EQ(reply_header(greeting, "Vuskd-Version"), "");
  EXPECT_TRUE(quib->client().session_id().starts_with("Q#"));
  // A QUIB session id starts with "Q#" and is 45 characters long in all.
  EXPECT_EQ(quib->client().session_id().size(), 45u);

  // With VUSK_LOG=debug the daemon logs each connection with its peer address.
  EXPECT_TRUE(daemon.wait_for_output("Connected 127.0.0.1:")) << daemon.output();
}

TEST(VuskdTransports, WebSocketUpgrade) {
  Daemon daemon({VUSKD_BINARY, {"ws+127.0.0.1:0"}, {}, {}});
  const int fd = connect_tcp(daemon.port("ws"));
  // The method, path and HTTP version are not checked, the header name is lowercase and the key
  // has padding spaces. The daemon must still answer with a 101 and the matching accept value.
  const std::string head =
      "POST /anything HTTP/1.0\r\nsec-websocket-key:  dGhlIHNhbXBsZSBub25jZQ== \r\n\r\n";
  ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
  EXPECT_EQ(recv_some(fd),
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n");
  ::close(fd);

  // A head of 8,193 bytes without its blank line is closed unanswered.
  const int big = connect_tcp(daemon.port("ws"));
  // 8,193 bytes with no blank line, one byte over 8 KiB. The daemon closes the connection without
  // a reply and logs that the request was too large.
  const std::string filler(8193, 'a');
  ::send(big, filler.data(), filler.size(), MSG_NOSIGNAL);
  EXPECT_EQ(recv_some(big), "");
  ::close(big);
  EXPECT_TRUE(daemon.wait_for_output("HTTP request too large")) << daemon.output();
}

// What a WebSocket client reads: the frames in order, each whole, and the
// packets their binary payloads carry.
struct WsReading {
  // Bytes are kept here until decode_frame finds a whole frame.
  std::string raw;             // bytes not yet forming a whole frame
  // Payloads gather here until the framer finds a whole packet.
  std::string stream;          // binary payloads not yet forming a packet
  std::vector<std::string> packets;
  // Pong payloads are recorded in arrival order and kept out of stream.
  std::vector<std::string> pongs;
  // Opcodes that are neither binary nor pong. Their payloads still join stream, so a stray frame
  // corrupts the packets.
  std::vector<int> other_opcodes;
  // Set on a frame that cannot be decoded or a stream that cannot be framed, and it stops all
  // further parsing.
  bool broken = false;

  void take(std::string bytes) {
    raw += bytes;
    while (!broken) {
      auto frame = ::vusk::ws::decode_frame(raw);
      broken = !frame;
      // An empty optional means the frame is still incomplete, so parsing waits for the next take.
      if (!frame || !*frame) return;
      raw.erase(0, (*frame)->size);
      if ((*frame)->opcode == ::vusk::ws::kOpPong) {
        pongs.push_back((*frame)->payload);
        continue;
      }
      if ((*frame)->opcode != ::vusk::ws::kOpBinary) other_opcodes.push_back((*frame)->opcode);
      stream += (*frame)->payload;
      // Re-frames stream from its start with a fresh framer each time, taking off every whole
      // packet and stopping at the first incomplete one.
      for (;;) {
        request::RequestFramer framer;
        const std::size_t used = framer.feed(stream);
        if (framer.failed()) broken = true;
        if (!framer.done()) break;
        stream.erase(0, used);
        packets.push_back(framer.take());
      }
    }
  }
};

// The daemon writes a large packet in phase 2 of EXCHANGE while the
// client, not reading, pings it: every pong comes whole, after that frame.
TEST(VuskdTransports, WebSocketPongsNeverLandInsideAFrame) {
  Daemon daemon({VUSKD_BINARY, {"ws+127.0.0.1:0"}, {}, {}});
  WsWire wire(daemon.port("ws"));
  const std::string hello = wire.roundtrip(hello_request()).value();
  const std::string sid = reply_header(hello, "Session-ID");
  const TestSigner ring0 =
      ring0_login(reply_header(hello, "Seal-By"), testsupport::Daemon::kRing0Token);
  const std::string location = "localhost/ring0/" + sid;
  const std::string tai = tai_at(0);
  // The packet holds 24 << 20 bytes, that is 25,165,824, which is far more than the socket
  // buffers, so the daemon blocks mid-frame once the client stops reading.
  const std::string big = packet::create_plex("g", "a", "big", tai, {}, std::string(24 << 20, 'b')).value();
  const std::string stored =
      reply_data(wire.roundtrip(seal_request({"STORE", big, location, "repo", std::nullopt, ring0})).value());
  ASSERT_TRUE(stored.starts_with(hash_of(big))) << stored;
  const std::string offered = packet::create_plex("g", "a", "o", tai, {}, "offered").value();
  // The offered Plex is named by its full coordinate: group, app, location, type, TAI and hash.
  const std::string offered_at = "//g/a/o/|/plex/" + tai + "/" + hash_of(offered);

  // Sent as a raw frame, because this request gets three packets back, which roundtrip cannot
  // read.
  wire.send_frame(::vusk::ws::kOpBinary,
                  seal_request({"EXCHANGE", "NEED //g/a/big\nHAVE " + offered_at, location, "repo",
                                std::nullopt, ring0}));
  WsReading reading;
  // Bytes left over from the upgrade read are parsed first.
  reading.take(wire.take_received());
  // The status, then the first bytes of the large frame: from here on the
  // daemon is inside that frame, held by the client not reading.
  while (!reading.broken && (reading.packets.empty() || reading.raw.empty())) {
    // The loop stops once a status packet has come and some later bytes remain unparsed, which is
    // the start of the large frame.
    const std::string more = recv_some(wire.fd());
    ASSERT_FALSE(more.empty()) << daemon.output();
    reading.take(more);
  }
  std::vector<std::string> pings;
  // Twenty pings go out while the daemon is blocked inside the large frame. Each pong must wait
  // until that frame has been written.
  for (int i = 0; i < 20; ++i) {
    pings.push_back("ping " + std::to_string(i));
    wire.send_frame(::vusk::ws::kOpPing, pings.back());
  }
  // The offered packet is sent, which lets the exchange complete.
  wire.send_frame(::vusk::ws::kOpBinary, offered);
  while (!reading.broken && reading.packets.size() < 3) {
    const std::string more = recv_some(wire.fd());
    ASSERT_FALSE(more.empty()) << daemon.output();
    reading.take(more);
  }
  ASSERT_FALSE(reading.broken);
  ASSERT_EQ(reading.packets.size(), 3u);
  // The three packets arrive in order: a PENDING status, the large Plex, and a FIN status, both
  // statuses naming the same SEND and RECV.
  EXPECT_EQ(reply_data(reading.packets[0]), "PENDING\nSEND //g/a/big\nRECV " + offered_at);
  // EXPECT_TRUE rather than EXPECT_EQ, so that a mismatch does not print 24 MiB.
  EXPECT_TRUE(reading.packets[1] == big);
  EXPECT_EQ(reply_data(reading.packets[2]), "FIN\nSEND //g/a/big\nRECV " + offered_at);
  // Every pong came back whole and in order, so none of them split a binary frame.
  EXPECT_EQ(reading.pongs, pings);
  EXPECT_TRUE(reading.other_opcodes.empty());
  EXPECT_TRUE(reading.raw.empty() && reading.stream.empty());
}

TEST(VuskdTransports, UdpAnswersStatelessGetAndHeadersOnly) {
  Daemon daemon({VUSKD_BINARY, {"tcp+127.0.0.1:0", "udp+127.0.0.1:0"}, {}, {}});
  // A second daemon with GET disabled, to check the disabled-command answer over UDP.
  Daemon no_get({VUSKD_BINARY, {"udp+127.0.0.1:0"}, {"--disable", "GET"}, {}});
  // The empty Blob's hash. The checks at the end show it can be read back from a fresh repository.
  const std::string urc = "////" + hash_of(packet::create_blob("").value());
  TestClient tcp = TestClient::tcp(daemon.port("tcp"));
  const std::string sid = reply_header(tcp.roundtrip(hello_request()).value(), "Session-ID");

  struct Case {
    const char* name;
    std::uint16_t port;
    std::string datagram;
    std::string want;  // the reply's data
  };
  const std::uint16_t udp = daemon.port("udp");
  // Only the start of each reply's data is compared. The stale-TAI case, signed an hour in the
  // past, is checked only up to "ERROR UNAUTHORIZED ".
  const Case cases[] = {
      {"garbage", udp, "garbage", "ERROR INVALID unparseable request"},
      {"null hello", udp, hello_request(), "ERROR INVALID UDP requires stateless request"},
      {"session id", udp, anyone_request("GET", urc, sid),
       "ERROR INVALID UDP requires stateless request"},
      {"stateless list", udp, anyone_request("LIST", "////"),
       "ERROR INVALID UDP supports GET and HEADERS only"},
      {"get disabled", no_get.port("udp"), anyone_request("GET", urc),
       "ERROR INVALID command disabled: " + kMark + "GET"},
      {"stale tai", udp,
       seal_request({"GET", urc, "localhost/anyone/stateless", "repo", tai_at(-3600)}),
       "ERROR UNAUTHORIZED "},
  };
  for (const Case& c : cases) {
    const std::string reply = udp_roundtrip(c.port, c.datagram);
    EXPECT_TRUE(reply_data(reply).starts_with(c.want)) << c.name << ": " << reply;
  }
  // The stored empty Blob itself comes back, unsealed; HEADERS is sealed.
  EXPECT_EQ(udp_roundtrip(udp, anyone_request("GET", urc)), packet::create_blob("").value());
  EXPECT_NE(reply_header(udp_roundtrip(udp, anyone_request("HEADERS", urc)), "Seal-By"), "");
}

// One connection over each stream transport, each greeted, and the ring0
// signer logged in on the first greeting.
struct LoggedInWires {
  // The wires are tcp, unix, ws and quib, in that order, which sids follows.
  std::vector<std::pair<std::string, std::unique_ptr<Wire>>> wires;
  std::vector<std::string> sids;  // each wire's Session-ID
  // Empty until the first greeting. Every transport names the same Seal-By, so one login serves
  // all four wires.
  std::optional<TestSigner> ring0;
};

LoggedInWires logged_in_wires(Daemon& daemon) {
  LoggedInWires out;
  auto& wires = out.wires;
  wires.emplace_back("tcp", std::make_unique<StreamWire>(TestClient::tcp(daemon.port("tcp"))));
  wires.emplace_back("unix", std::make_unique<StreamWire>(
                                 TestClient::unix_socket(daemon.dir() + "/repo/s.sock")));
  wires.emplace_back("ws", std::make_unique<WsWire>(daemon.port("ws")));
  wires.emplace_back("quib", std::make_unique<QuibWire>(daemon.port("quib")));
  for (auto& [name, wire] : wires) {
    const std::string hello = wire->roundtrip(hello_request()).value();
    out.sids.push_back(reply_header(hello, "Session-ID"));
    if (!out.ring0) {
      // Login happens once, on the tcp wire's greeting.
      out.ring0 = ring0_login(reply_header(hello, "Seal-By"), testsupport::Daemon::kRing0Token);
    }
  }
  return out;
}

TEST(VuskdTransports, ASealStoredAsRing0ComesBackEverywhere) {
  // The whole scenario runs on a new daemon for each backend.
  for (const char* backend : {"filesystem", "sqlite"}) {
    SCOPED_TRACE(backend);
    Daemon daemon({VUSKD_BINARY, kAllTransports, {}, {std::string("VUSKD_BACKEND=") + backend}});
    // The structured binding takes the wires, their session ids and the ring0 signer from the
    // struct.
    auto [wires, sids, ring0] = logged_in_wires(daemon);

    std::vector<std::string> seals;
    for (std::size_t i = 0; i < wires.size(); ++i) {
      cli::pktmake::PktmakeOptions options;
      options.mode = cli::pktmake::Mode::Seal;
      options.group = "u";  // anyone may read it, so UDP can too
      options.app = "a";
      // Locations l0 to l3 give each wire's Seal its own location and content.
      options.location = "l" + std::to_string(i);
      options.key = ring0->signing_key;
      const std::string seal = cli::pktmake::create_packet(options, "over " + wires[i].first).value();
      // Each Seal is stored over its own wire. A successful STORE reply starts with the packet's
      // hash and a newline.
      const std::string stored = reply_data(
          wires[i].second
              ->roundtrip(seal_request({"STORE", seal, "localhost/ring0/" + sids[i], "repo",
                                        std::nullopt, *ring0}))
              .value());
      EXPECT_TRUE(stored.starts_with(hash_of(seal) + "\n")) << wires[i].first << ": " << stored;
      seals.push_back(seal);
    }
    // Every Seal is then read back over all four stream wires and over UDP, whatever wire stored
    // it.
    for (const std::string& seal : seals) {
      const std::string urc = "////" + hash_of(seal);
      for (std::size_t i = 0; i < wires.size(); ++i) {
        EXPECT_EQ(wires[i]
                      .second
                      ->roundtrip(seal_request({"GET", urc, "localhost/ring0/" + sids[i], "repo",
                                                std::nullopt, *ring0}))
                      .value(),
                  seal)
            << wires[i].first;
      }
      EXPECT_EQ(udp_roundtrip(daemon.port("udp"), anyone_request("GET", urc)), seal);
    }
  }
}

// Packets larger than the socket buffers come back byte for byte on every
// stream transport and both backends: a Seal and a Plex whole, their Blob
// alone, each named by hash, and the Plex by its coordinate.
TEST(VuskdTransports, LargePacketsComeBackWholeEverywhere) {
  // 5 << 20 is 5,242,880 bytes. Each byte is i * 131 + (i >> 16) truncated to char, so byte 2 is
  // 262 and becomes 6, and every 64 KiB block differs.
  std::string data(5 << 20, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 + (i >> 16));
  for (const char* backend : {"filesystem", "sqlite"}) {
    SCOPED_TRACE(backend);
    Daemon daemon({VUSKD_BINARY, kAllTransports, {}, {std::string("VUSKD_BACKEND=") + backend}});
    auto [wires, sids, ring0] = logged_in_wires(daemon);
    cli::pktmake::PktmakeOptions options;
    options.group = "u";
    options.app = "a";
    options.location = "big";
    options.mode = cli::pktmake::Mode::Plex;
    const std::string plex = cli::pktmake::create_packet(options, data).value();
    options.mode = cli::pktmake::Mode::Seal;
    options.location = "sealed";
    options.key = ring0->signing_key;
    const std::string seal = cli::pktmake::create_packet(options, data).value();
    const std::string blob = packet::create_blob(data).value();
    // Both packets are stored only over the tcp wire, while every wire reads them back.
    for (const std::string* packet : {&plex, &seal}) {
      const std::string stored = reply_data(
          wires[0]
              .second
              ->roundtrip(seal_request({"STORE", *packet, "localhost/ring0/" + sids[0], "repo",
                                        std::nullopt, *ring0}))
              .value());
      ASSERT_TRUE(stored.starts_with(hash_of(*packet) + "\n")) << stored;
    }
    // The Blob was never stored by itself, yet it is reachable by hash. The bare coordinate
    // "//u/a/big" resolves to the Plex.
    const std::pair<std::string, const std::string*> gets[] = {
        {"////" + hash_of(seal), &seal},
        {"////" + hash_of(plex), &plex},
        {"////" + hash_of(blob), &blob},
        {"//u/a/big", &plex},
    };
    for (const auto& [urc, want] : gets) {
      for (std::size_t i = 0; i < wires.size(); ++i) {
        const auto got = wires[i].second->roundtrip(seal_request(
            {"GET", urc, "localhost/ring0/" + sids[i], "repo", std::nullopt, *ring0}));
        ASSERT_TRUE(got) << wires[i].first << " " << urc << ": " << got.error().message();
        // Compared with EXPECT_TRUE so that a failure prints only the size and the first 200 bytes
        // of data.
        EXPECT_TRUE(*got == *want) << wires[i].first << " " << urc << ": " << got->size()
                                   << " bytes, " << reply_data(*got).substr(0, 200);
      }
    }
  }
}

// Writes one control line and gives the lines it answered.
std::string control(Daemon& daemon, const std::string& line, std::size_t lines = 1) {
  // Starting one byte before the end keeps the last line feed, so the first answer still matches
  // "\nVUSKD_".
  const std::size_t from = daemon.output().size() - 1;  // from the last line feed
  daemon.write_stdin(line + "\n");
  std::string out;
  // Polls up to 2000 times, 10 ms apart, until `lines` complete VUSKD_ lines have appeared, which
  // means about 20 seconds at most.
  for (int i = 0; i < 2000; ++i) {
    out = daemon.output().substr(from);
    std::size_t count = 0;
    for (std::size_t at = out.find("\nVUSKD_"); at != std::string::npos;
         at = out.find("\nVUSKD_", at + 1)) {
      // A line counts only once its closing line feed has arrived.
      if (out.find('\n', at + 1) != std::string::npos) ++count;
    }
    if (count >= lines) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Only the control lines, not the log.
  std::string answer;
  std::size_t at = 0;
  // Gathers only the complete VUSKD_ lines, each with its newline, and skips log lines between
  // them.
  while ((at = out.find("\nVUSKD_", at)) != std::string::npos) {
    const std::size_t end = out.find('\n', at + 1);
    if (end == std::string::npos) break;
    answer += out.substr(at + 1, end - at);
    at = end;
  }
  return answer;
}

TEST(VuskdControl, ListenUnlistenAdvertiseAndErrors) {
  Daemon daemon({VUSKD_BINARY, {"tcp+127.0.0.1:0"}, {}, {}});
  const std::string first = "tcp:127.0.0.1:" + std::to_string(daemon.port("tcp"));

  struct Case {
    const char* name;
    std::string line;
    std::string want;
  };
  const Case errors[] = {
      {"listen without bind", R"({"cmd":"listen"})", "VUSKD_ERROR=missing bind\n"},
      {"advertise without listener", R"({"cmd":"advertise"})", "VUSKD_ERROR=missing listener\n"},
      {"upper case", R"({"cmd":"LISTEN","bind":"tcp"})", "VUSKD_ERROR=unknown control cmd: LISTEN\n"},
      {"no cmd", R"({"bind":"tcp"})",
       "VUSKD_ERROR=invalid control JSON: missing field `cmd` at line 1 column 14\n"},
      {"number bind", R"({"cmd":"listen","bind":5})",
       "VUSKD_ERROR=invalid control JSON: invalid type: integer `5`, expected a string at line 1 "
       "column 24\n"},
      {"duplicate", R"({"cmd":"unlisten","bind":"a","bind":"b"})",
       "VUSKD_ERROR=invalid control JSON: duplicate field `bind` at line 1 column 35\n"},
      {"short array", R"(["listen","tcp"])",
       "VUSKD_ERROR=invalid control JSON: invalid length 2, expected struct "
       "ListenerControlRequest with 4 elements at line 1 column 16\n"},
      {"blanks", "   ", "VUSKD_ERROR=invalid control JSON: EOF while parsing a value at line 1 "
                        "column 3\n"},
      {"unknown id", R"({"cmd":"advertise","listener":"tcp:1.2.3.4:5"})",
       "VUSKD_ERROR=not listening: tcp:1.2.3.4:5\n"},
      {"unknown unlisten", R"({"cmd":"unlisten","bind":"nothing"})",
       "VUSKD_ERROR=not listening: nothing\n"},
      {"bad spec", R"({"cmd":"listen","bind":"sctp+1.2.3.4"})",
       "VUSKD_ERROR=unsupported bind scheme: sctp\n"},
  };
  // Each malformed or unusable control line gets a single VUSKD_ERROR line, and the daemon keeps
  // running.
  for (const Case& c : errors) EXPECT_EQ(control(daemon, c.line), c.want) << c.name;
  // An empty line answers nothing; the next line is answered as usual.
  EXPECT_EQ(control(daemon, "\n" R"({"cmd":"listen"})"), "VUSKD_ERROR=missing bind\n");

  // Listen, with extra keys ignored and CR LF accepted; the array form.
  const std::string listened =
      control(daemon, R"({"cmd":"listen","bind":"tcp+127.0.0.1:0","x":[1,{"y":null}]})" "\r");
  ASSERT_TRUE(listened.starts_with("VUSKD_LISTEN=tcp:127.0.0.1:")) << listened;
  const std::string id = listened.substr(13, listened.size() - 14);
  const std::uint16_t port = static_cast<std::uint16_t>(std::stoi(id.substr(id.rfind(':') + 1)));
  // The array form gives the fields by position. A second listener on port 0 stays open until it
  // is unlistened by spec below.
  EXPECT_TRUE(control(daemon, R"(["listen","tcp+127.0.0.1:0",null,null])")
                  .starts_with("VUSKD_LISTEN=tcp:127.0.0.1:"));
  // Dropping "tcp:" from the id gives the address in use, so binding it again must fail.
  EXPECT_EQ(control(daemon, R"({"cmd":"listen","bind":"tcp+)" + id.substr(4) + R"("})"),
            "VUSKD_ERROR=failed to bind TCP on " + id.substr(4) + "\n");

  // Advertise changes the next HELLO's Transport list.
  EXPECT_EQ(control(daemon, R"({"cmd":"advertise","listener":")" + id +
                                R"(","public_via":"tcp:443"})"),
            "VUSKD_ADVERTISE=" + id + "\n");
  TestClient client = TestClient::tcp(port);
  const std::string transport_443 = "\nTransport: tcp:443\n";
  // After the advertise, the new listener's HELLO lists "tcp:443". Setting public_via to null
  // removes it again.
  EXPECT_NE(client.roundtrip(hello_request()).value().find(transport_443), std::string::npos);
  EXPECT_EQ(control(daemon, R"({"cmd":"advertise","listener":")" + id + R"(","public_via":null})"),
            "VUSKD_ADVERTISE=" + id + "\n");
  EXPECT_EQ(client.roundtrip(hello_request()).value().find(transport_443), std::string::npos);

  // Unlisten by id stops that listener; a start-up listener goes by id too.
  EXPECT_EQ(control(daemon, R"({"cmd":"unlisten","bind":")" + id + R"("})"),
            "VUSKD_UNLISTEN=" + id + "\n");
  const int refused = connect_tcp(port);
  // After the unlisten the port refuses connections.
  EXPECT_LT(refused, 0);
  if (refused >= 0) ::close(refused);
  EXPECT_EQ(control(daemon, R"({"cmd":"unlisten","bind":"tcp+127.0.0.1:0"})").substr(0, 15),
            "VUSKD_UNLISTEN=");
  EXPECT_EQ(control(daemon, R"({"cmd":"unlisten","bind":"tcp+127.0.0.1:0"})"),
            "VUSKD_ERROR=not listening: tcp+127.0.0.1:0\n");
  // The start-up listener can be removed by its id as well.
  EXPECT_EQ(control(daemon, R"({"cmd":"unlisten","bind":")" + first + R"("})"),
            "VUSKD_UNLISTEN=" + first + "\n");

  // Closing standard input ends the channel; the daemon runs on.
  daemon.close_stdin();
  // Once standard input is closed the control channel is gone, but the daemon still stops cleanly
  // with status 0.
  EXPECT_EQ(daemon.stop(), 0) << daemon.output();
}

}  // namespace
}  // namespace vusk::vuskd::testing
