/*
 * Tests the client-side WebSocket helpers with fixed inputs. Masked frames are built and fed back
 * through decode_frame. The checks cover the header sizes at each length boundary, the error made
 * for an oversized frame and the closed error, the accept key of a known key, and the table of
 * upgrade replies that check_upgrade_response accepts or refuses.
 */
#include "vusk/client/ws_frame.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vusk::client::ws {
namespace {

struct HeaderCase {
  std::size_t payload;
  std::size_t header;  // without the mask key
};

TEST(FrameBytesMasked, HeaderSizes) {
  // Payloads up to 125 fit the 7-bit length (2 bytes), up to 65535 take a 16-bit length (4 bytes),
  // and 65536 needs the 64-bit form (10 bytes); each pair sits at one edge.
  const std::vector<HeaderCase> cases = {{125, 2}, {126, 4}, {65535, 4}, {65536, 10}};
  for (const HeaderCase& c : cases) {
    const std::string frame = frame_bytes_masked(kOpBinary, std::string(c.payload, 'x'));
    // The 4 is the mask key that every client frame carries after the header.
    EXPECT_EQ(frame.size(), c.header + 4 + c.payload) << c.payload;
    // 0x82 is the final-fragment bit together with the binary opcode; the next check requires the
    // mask bit in the second byte.
    EXPECT_EQ(static_cast<unsigned char>(frame[0]), 0x82);
    EXPECT_TRUE(static_cast<unsigned char>(frame[1]) & 0x80);
    auto back = vusk::ws::decode_frame(frame);
    // decode_frame yields a result holding an optional, so both the call and a complete frame must
    // be present.
    ASSERT_TRUE(back && *back);
    EXPECT_EQ((*back)->payload, std::string(c.payload, 'x'));
    EXPECT_EQ((*back)->size, frame.size());
  }
}

TEST(TakeFrame, OversizedIsInvalidData) {
  // The header declares a payload length above the limit, so decoding must refuse it; the expected
  // text gives both numbers.
  const std::string huge = std::string("\x82\x7f\x00\x00\x00\x00\x02\x20\x00\x01", 10);
  auto refused = vusk::ws::decode_frame(huge);
  ASSERT_FALSE(refused);
  const IoError error = frame_too_large(refused.error());
  EXPECT_EQ(error.kind, IoKind::InvalidData);
  EXPECT_EQ(error.text, "WebSocket frame of 35651585 bytes exceeds 35651584 bytes");
  EXPECT_EQ(closed().kind, IoKind::ConnectionAborted);
  EXPECT_EQ(closed().text, "WebSocket closed");
}

TEST(AcceptKey, RfcExample) {
  EXPECT_EQ(vusk::ws::accept_key("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  // accept_upgrade in the sync test cuts exactly 24 characters after the key header, so the length
  // of make_key matters there too.
  EXPECT_EQ(make_key().size(), 24u);
}

struct UpgradeCase {
  const char* label;
  std::string head;
  std::string result;  // "" when accepted
};

TEST(CheckUpgradeResponse, Table) {
  const std::string key = "dGhlIHNhbXBsZSBub25jZQ==";
  const std::string good = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";
  // An empty result means accepted. A blank before the colon makes the name not match, so the
  // header counts as missing. HTTP/1.0 is refused even with status 101.
  const std::vector<UpgradeCase> cases = {
      {"accepted", "HTTP/1.1 101 Whatever\r\nSec-WebSocket-Accept: " + good + "\r\n\r\n", ""},
      {"capitals and blanks", "HTTP/1.1 101\r\nSEC-WEBSOCKET-ACCEPT:   " + good + "  \r\n\r\n", ""},
      {"blank before colon", "HTTP/1.1 101\r\nSec-WebSocket-Accept : " + good + "\r\n\r\n",
       "missing Sec-WebSocket-Accept"},
      {"http 1.0", "HTTP/1.0 101 Switching\r\n\r\n", "expected 101 Switching Protocols"},
      {"200", "HTTP/1.1 200 OK\r\n\r\n", "expected 101 Switching Protocols"},
      {"wrong value", "HTTP/1.1 101\r\nSec-WebSocket-Accept: x\r\n\r\n", "invalid Sec-WebSocket-Accept"},
      {"not utf-8", "HTTP/1.1 101 \xff\r\n\r\n", "non-UTF-8 response"},
  };
  for (const UpgradeCase& c : cases) {
    auto r = check_upgrade_response(c.head, key);
    // A success maps to "", so each row compares a single string and prints its label on mismatch.
    EXPECT_EQ(r ? "" : r.error().text, c.result) << c.label;
  }
}

}  // namespace
}  // namespace vusk::client::ws
