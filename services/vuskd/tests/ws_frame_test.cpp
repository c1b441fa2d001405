// The WebSocket upgrade head and frames, without sockets.
#include <gtest/gtest.h>

#include "vusk/vuskd/ws/ws_frame.hpp"

namespace vusk::vuskd::ws {
namespace {

// The accept key is the base64 SHA-1 of the client key joined with the fixed WebSocket GUID; the
// cases show header names matched in any case, values trimmed, bare LF accepted and the first key
// line winning.
TEST(WsFrame, AcceptKeyAndKeyLine) {
  EXPECT_EQ(ws_accept_key("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  struct Case {
    const char* name;
    std::string head;
    std::string want;  // key, or "!" + error
  };
  const Case cases[] = {
      {"any case, blanks trimmed", "GET / HTTP/1.1\r\nSEC-WebSocket-KEY:  k1 \r\n\r\n", "k1"},
      {"without CR", "x\nsec-websocket-key: k2\n\n", "k2"},
      {"first line wins", "sec-websocket-key: a\r\nsec-websocket-key: b\r\n\r\n", "a"},
      {"missing", "GET / HTTP/1.1\r\nUpgrade: websocket\r\n\r\n", "!missing Sec-WebSocket-Key"},
      {"not UTF-8", "sec-websocket-key: \xff\r\n\r\n", "!non-UTF-8 headers"},
  };
  for (const Case& c : cases) {
    auto key = find_websocket_key(c.head);
    EXPECT_EQ(key ? *key : "!" + key.error().message(), c.want) << c.name;
  }
}

// Builds a final, masked client frame; the length goes straight into the 7-bit field, so payloads
// must stay under 126 bytes.
std::string masked(std::uint8_t opcode, const std::string& payload) {
  std::string frame;
  frame += static_cast<char>(0x80 | opcode);
  frame += static_cast<char>(0x80 | payload.size());
  const char key[4] = {9, 8, 7, 6};
  frame.append(key, 4);
  for (std::size_t i = 0; i < payload.size(); ++i) frame += static_cast<char>(payload[i] ^ key[i % 4]);
  return frame;
}

TEST(WsFrame, FramesInAndOut) {
  // Server frames are unmasked; 126 switches to a 16-bit length after 0x7e, and 65536 needs the
  // 64-bit form after 0x7f.
  EXPECT_EQ(frame_bytes(Opcode::Binary, "hi"), std::string("\x82\x02hi", 4));
  EXPECT_EQ(frame_bytes(Opcode::Binary, std::string(126, 'a')).substr(0, 4),
            std::string("\x82\x7e\x00\x7e", 4));
  EXPECT_EQ(frame_bytes(Opcode::Binary, std::string(65536, 'a')).substr(0, 10),
            std::string("\x82\x7f\x00\x00\x00\x00\x00\x01\x00\x00", 10));

  struct Case {
    const char* name;
    std::string buffer;
    int opcode;            // -1: not whole yet
    std::string payload;
  };
  const std::string big(70000, 'z');
  const Case cases[] = {
      {"unmasked", frame_bytes(Opcode::Binary, "abc") + "rest", 2, "abc"},
      {"masked", masked(2, "hello") + "rest", 2, "hello"},
      {"ping", masked(9, "p"), 9, "p"},
      {"16-bit length", frame_bytes(Opcode::Binary, std::string(300, 'y')), 2, std::string(300, 'y')},
      {"64-bit length", frame_bytes(Opcode::Binary, big), 2, big},
      {"one byte", "\x82", -1, ""},
      {"head only", std::string("\x82\x05", 2), -1, ""},
      {"short payload", std::string("\x82\x05hel", 5), -1, ""},
      {"mask key cut", std::string("\x82\x85\x01\x02", 4), -1, ""},
  };
  // take_frame errors only on a refusal; for an incomplete frame it returns an empty optional and
  // leaves the buffer untouched, otherwise it removes one frame and leaves what follows.
  for (const Case& c : cases) {
    std::string buffer = c.buffer;
    auto frame = take_frame(buffer);
    ASSERT_TRUE(frame) << c.name;
    if (c.opcode < 0) {
      EXPECT_FALSE(*frame) << c.name;
      EXPECT_EQ(buffer, c.buffer) << c.name;
      continue;
    }
    ASSERT_TRUE(*frame) << c.name;
    EXPECT_EQ((*frame)->opcode, c.opcode) << c.name;
    EXPECT_EQ((*frame)->payload, c.payload) << c.name;
    EXPECT_EQ(buffer, c.buffer.ends_with("rest") ? "rest" : "") << c.name;
  }
}

TEST(WsFrame, AnnouncedFramesAboveTheLimitAreRefusedBeforeBuffering) {
  // Only the ten-byte head is given: the announced length alone decides, before any payload
  // arrives.
  std::string at_limit("\x82\x7f\x00\x00\x00\x00\x02\x20\x00\x00", 10);  // 34 MiB
  EXPECT_TRUE(take_frame(at_limit).has_value());
  std::string above("\x82\x7f\x00\x00\x00\x00\x02\x20\x00\x01", 10);
  auto refused = take_frame(above);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "WebSocket frame too large");
  // A 64-bit length with its top bit set is refused as well.
  std::string top_bit("\x82\x7f\x80\x00\x00\x00\x00\x00\x00\x00", 10);
  EXPECT_FALSE(take_frame(top_bit));
}

}  // namespace
}  // namespace vusk::vuskd::ws
