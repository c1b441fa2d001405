// WebSocket frames in and out, without sockets.
#include <gtest/gtest.h>

#include "vusk/ws/frame.hpp"

namespace vusk::ws {
namespace {

// A fixed non-zero key, so the masked bytes differ from the plain ones and can be worked out in
// the test.
std::string masked(std::uint8_t opcode, const std::string& payload) {
  return encode_frame(opcode, payload, Mask{9, 8, 7, 6});
}

TEST(WsFrame, HeadSizesAndBytes) {
  // 0x82 is FIN plus the binary opcode 2, and 0x02 is the length, which fits in the 2-byte head.
  EXPECT_EQ(encode_frame(kOpBinary, "hi"), std::string("\x82\x02hi", 4));
  // 126 is the first length that needs the 16-bit form: marker 0x7e, then 0x00 0x7e.
  EXPECT_EQ(encode_frame(kOpBinary, std::string(126, 'a')).substr(0, 4), std::string("\x82\x7e\x00\x7e", 4));
  // 65536 is the first length that needs the 64-bit form, with 0x01 in the third byte from the
  // end.
  EXPECT_EQ(encode_frame(kOpBinary, std::string(65536, 'a')).substr(0, 10),
            std::string("\x82\x7f\x00\x00\x00\x00\x00\x01\x00\x00", 10));
  // Ping opcode 9 gives 0x89, and 0x82 is the mask bit plus length 2. The key follows, then each
  // payload byte XORed with its key byte.
  EXPECT_EQ(masked(kOpPing, "ab"), std::string("\x89\x82\x09\x08\x07\x06", 6) + char('a' ^ 9) + char('b' ^ 8));
  struct Case {
    std::size_t payload;
    std::size_t head;  // without the mask key
  };
  // Each size sits at a boundary between length forms, and the frame adds the 4-byte key to the
  // head.
  for (const Case c : {Case{125, 2}, Case{126, 4}, Case{65535, 4}, Case{65536, 10}}) {
    const std::string frame = masked(kOpBinary, std::string(c.payload, 'x'));
    EXPECT_EQ(frame.size(), c.head + 4 + c.payload) << c.payload;
    EXPECT_EQ(static_cast<unsigned char>(frame[1]) & 0x80, 0x80) << c.payload;
  }
}

TEST(WsFrame, DecodesWholeFramesOnly) {
  struct Case {
    const char* name;
    std::string bytes;
    int opcode;  // -1: not whole yet
    std::string payload;
  };
  const std::string big(70000, 'z');
  // Cases ending in "rest" show that size stops at the frame's end. The cut cases stop inside each
  // part of the head or the payload, and must give no frame rather than an error.
  const Case cases[] = {
      {"unmasked", encode_frame(kOpBinary, "abc") + "rest", 2, "abc"},
      {"masked", masked(2, "hello") + "rest", 2, "hello"},
      {"ping", masked(9, "p"), 9, "p"},
      {"16-bit length", encode_frame(kOpBinary, std::string(300, 'y')), 2, std::string(300, 'y')},
      {"64-bit length masked", masked(kOpBinary, big), 2, big},
      {"empty", "", -1, ""},
      {"one byte", "\x82", -1, ""},
      {"head only", std::string("\x82\x05", 2), -1, ""},
      {"16-bit length cut", std::string("\x82\x7e\x01", 3), -1, ""},
      {"64-bit length cut", std::string("\x82\x7f\x00\x00", 4), -1, ""},
      {"short payload", std::string("\x82\x05hel", 5), -1, ""},
      {"mask key cut", std::string("\x82\x85\x01\x02", 4), -1, ""},
  };
  for (const Case& c : cases) {
    auto frame = decode_frame(c.bytes);
    ASSERT_TRUE(frame) << c.name;
    if (c.opcode < 0) {
      EXPECT_FALSE(*frame) << c.name;
      continue;
    }
    ASSERT_TRUE(*frame) << c.name;
    EXPECT_EQ((*frame)->opcode, c.opcode) << c.name;
    EXPECT_EQ((*frame)->payload, c.payload) << c.name;
    EXPECT_EQ((*frame)->size, c.bytes.size() - (c.bytes.ends_with("rest") ? 4 : 0)) << c.name;
  }
}

TEST(WsFrame, AnnouncedFramesAboveTheLimitAreRefusedBeforeBuffering) {
  const std::string at_limit("\x82\x7f\x00\x00\x00\x00\x02\x20\x00\x00", 10);  // 34 MiB
  // A length equal to kMaxPayload is accepted, but with no payload bytes present it yields no
  // frame yet.
  ASSERT_TRUE(decode_frame(at_limit));
  EXPECT_FALSE(*decode_frame(at_limit));
  // One more than the limit is refused from the 10 head bytes alone.
  const std::string above("\x82\x7f\x00\x00\x00\x00\x02\x20\x00\x01", 10);
  auto refused = decode_frame(above);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().length, kMaxPayload + 1);
  // A length with its top bit set is far past the limit and is refused the same way.
  const std::string top_bit("\x82\x7f\x80\x00\x00\x00\x00\x00\x00\x00", 10);
  EXPECT_FALSE(decode_frame(top_bit));
}

}  // namespace
}  // namespace vusk::ws
