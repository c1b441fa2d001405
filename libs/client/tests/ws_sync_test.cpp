/*
 * Runs WsSyncStream and connect against a FakePeer that plays the server. accept_upgrade answers
 * the handshake with a computed accept key. server_frame builds unmasked frames for the client to
 * read. The peer callbacks read exact byte counts, so each test states how many bytes the client
 * must send. The tests cover the request head and frame sizes, frames read in order (a ping
 * answered by a pong, a text frame passed over, a payload split over reads, then close), and the
 * size limit on the reply head.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_peer.hpp"
#include "vusk/client/client.hpp"
#include "vusk/client/ws_frame.hpp"

namespace vusk::client {
namespace {

using testing::FakePeer;

// Plays the server side of the upgrade; gives the request head.
std::string accept_upgrade(int fd, const std::string& extra_head = "") {
  const std::string head = FakePeer::read_until(fd, "\r\n\r\n");
  const auto at = head.find("Sec-WebSocket-Key: ");
  // 19 is the length of "Sec-WebSocket-Key: " and 24 the length of the key the client sends.
  const std::string key = head.substr(at + 19, 24);
  FakePeer::write_all(fd, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n" + extra_head +
                              "Sec-WebSocket-Accept: " + vusk::ws::accept_key(key) + "\r\n\r\n");
  return head;
}

// Server frames carry no mask, and this builder handles only the 7-bit length and the 16-bit
// length after 126. For example, 300 bytes give 126, then 1 and 44 (0x012C).
std::string server_frame(std::uint8_t opcode, const std::string& payload) {
  std::string f;
  f.push_back(static_cast<char>(0x80 | opcode));
  if (payload.size() <= 125) {
    f.push_back(static_cast<char>(payload.size()));
  } else {
    f.push_back(126);
    f.push_back(static_cast<char>(payload.size() >> 8));
    f.push_back(static_cast<char>(payload.size() & 0xff));
  }
  return f + payload;
}

struct SizeCase {
  std::size_t payload;
  std::size_t header;
};

TEST(WsSyncStream, UpgradeAndFrameHeaders) {
  const std::vector<SizeCase> cases = {{125, 2}, {126, 4}, {65536, 10}};
  std::string head;
  std::vector<std::string> frames;
  std::optional<FakePeer> peer;
  peer.emplace([&](int fd) {
    head = accept_upgrade(fd);
    // Each frame is read as header plus 4 mask bytes plus payload, so a client frame of any other
    // size would stall the peer or shift the frames that follow.
    for (const SizeCase& c : cases) frames.push_back(FakePeer::read_n(fd, c.header + 4 + c.payload));
  });
  auto ws = WsSyncStream::connect("127.0.0.1", peer->port());
  ASSERT_TRUE(ws) << ws.error().text;
  for (const SizeCase& c : cases) ASSERT_TRUE(ws->write(std::string(c.payload, 'p')));
  peer.reset();
  // The Host line carries the port after the colon, so only its start is compared.
  EXPECT_TRUE(head.starts_with("GET / HTTP/1.1\r\nHost: 127.0.0.1:"));
  EXPECT_NE(head.find("\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"), std::string::npos);
  EXPECT_TRUE(head.ends_with("Sec-WebSocket-Version: 13\r\n\r\n"));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto frame = vusk::ws::decode_frame(frames[i]);
    ASSERT_TRUE(frame && *frame);
    EXPECT_EQ((*frame)->size, cases[i].header + 4 + cases[i].payload);
    EXPECT_EQ((*frame)->payload, std::string(cases[i].payload, 'p'));
  }
}

TEST(WsSyncStream, PingTextBigFrameAndClose) {
  std::string pong;
  std::optional<FakePeer> peer;
  peer.emplace([&](int fd) {
    accept_upgrade(fd);
    // All five frames go out in one write; the client must answer the ping itself, between
    // returning "one" and the big payload.
    FakePeer::write_all(fd, server_frame(ws::kOpBinary, "one") + server_frame(ws::kOpPing, "pp") +
                                server_frame(ws::kOpText, "skip") +
                                server_frame(ws::kOpBinary, std::string(300, 'b')) +
                                server_frame(ws::kOpClose, ""));
    // The pong is a 2-byte header, a 4-byte mask and the 2-byte ping payload echoed back.
    pong = FakePeer::read_n(fd, 2 + 4 + 2);
  });
  auto ws = WsSyncStream::connect("127.0.0.1", peer->port());
  ASSERT_TRUE(ws);
  std::uint8_t buf[200];
  auto n = ws->read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *n), "one");
  std::string big;
  // buf holds 200 bytes, so the 300-byte payload needs at least two reads; no byte of the text
  // frame may appear among them.
  while (big.size() < 300) {
    auto got = ws->read(buf);
    ASSERT_TRUE(got);
    ASSERT_GT(*got, 0u);
    big.append(reinterpret_cast<char*>(buf), *got);
  }
  EXPECT_EQ(big, std::string(300, 'b'));
  auto closed = ws->read(buf);
  ASSERT_FALSE(closed);
  // The close frame turns into the same error that closed() makes, with the text "WebSocket
  // closed".
  EXPECT_EQ(closed.error().text, "WebSocket closed");
  peer.reset();
  auto frame = vusk::ws::decode_frame(pong);
  ASSERT_TRUE(frame && *frame);
  EXPECT_EQ((*frame)->opcode, ws::kOpPong);
  EXPECT_EQ((*frame)->payload, "pp");
}

struct HeadCase {
  const char* label;
  std::string reply;
  std::string result;
};

TEST(WsSyncStream, ReplyHeadLimit) {
  // A head of exactly 8193 bytes ending in the blank line passes the size
  // check (and then fails on its status); one byte more fails on size.
  const auto head_of = [](std::size_t size) {
    std::string h = "HTTP/1.0 200 OK\r\nX: ";
    h += std::string(size - h.size() - 4, 'x');
    return h + "\r\n\r\n";
  };
  const std::vector<HeadCase> cases = {
      {"exactly 8193", head_of(8193), "WebSocket connect to 127.0.0.1:{}: expected 101 Switching Protocols"},
      {"8194", head_of(8194), "WebSocket connect to 127.0.0.1:{}: HTTP response too large"},
      {"ends early", "HTTP/1.1 101", "WebSocket connect to 127.0.0.1:{}: failed to fill whole buffer"},
  };
  for (const HeadCase& c : cases) {
    FakePeer peer([&](int fd) {
      FakePeer::read_until(fd, "\r\n\r\n");
      FakePeer::write_all(fd, c.reply);
    });
    // A full connect is used so that the expected text includes both the "connection error: "
    // prefix and the target.
    auto client = connect(parse_via(peer.target("ws")).value(), Signer::anyone());
    ASSERT_FALSE(client) << c.label;
    std::string expected = c.result;
    // The port is known only after the peer starts, so it replaces the placeholder at run time.
    expected.replace(expected.find("{}"), 2, std::to_string(peer.port()));
    EXPECT_EQ(client.error().to_string(), "connection error: " + expected) << c.label;
  }
}

}  // namespace
}  // namespace vusk::client
