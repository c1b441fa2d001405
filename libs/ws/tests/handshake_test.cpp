// The upgrade heads and their checks on both sides.
#include <gtest/gtest.h>

#include "vusk/ws/handshake.hpp"

namespace vusk::ws {
namespace {

// A key and the accept value that accept_key derives from it, as the next test checks.
constexpr std::string_view kKey = "dGhlIHNhbXBsZSBub25jZQ==";
constexpr std::string_view kAccept = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";

TEST(WsHandshake, AcceptValueAndHeads) {
  EXPECT_EQ(accept_key(kKey), kAccept);
  // Sixteen zero bytes encode to 24 characters, the last two of them padding.
  EXPECT_EQ(key_text({}), "AAAAAAAAAAAAAAAAAAAAAA==");
  EXPECT_EQ(upgrade_request("h", 7, "k"),
            "GET / HTTP/1.1\r\nHost: h:7\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Key: k\r\nSec-WebSocket-Version: 13\r\n\r\n");
  EXPECT_EQ(upgrade_response(kKey),
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Accept: " + std::string(kAccept) + "\r\n\r\n");
}

TEST(WsHandshake, ServerFindsTheKey) {
  struct Case {
    const char* name;
    std::string head;
    std::string want;  // key, or "!" + error
  };
  // Each case shows one rule of the key search: letter case folding, bare LF endings, the first
  // match winning, and a blank before the colon not matching.
  const Case cases[] = {
      {"any case, blanks trimmed", "GET / HTTP/1.1\r\nSEC-WebSocket-KEY:  k1 \r\n\r\n", "k1"},
      {"without CR", "GET / HTTP/1.1\nsec-websocket-key: k2\n\n", "k2"},
      {"first field wins", "GET / HTTP/1.1\r\nsec-websocket-key: a\r\nsec-websocket-key: b\r\n\r\n", "a"},
      {"other method, no Upgrade", "POST /x HTTP/1.0\r\nSec-WebSocket-Key: k3\r\n\r\n", "k3"},
      // Only the key line is looked at: not the request line, nor other lines.
      {"any request line", "HELLO\r\nnot a field\r\nSec-WebSocket-Key: k4\r\n\r\n", "k4"},
      {"missing", "GET / HTTP/1.1\r\nUpgrade: websocket\r\n\r\n", "!missing Sec-WebSocket-Key"},
      {"blank before colon", "GET / HTTP/1.1\r\nSec-WebSocket-Key : k\r\n\r\n", "!missing Sec-WebSocket-Key"},
      {"not UTF-8", "GET / HTTP/1.1\r\nsec-websocket-key: \xff\r\n\r\n", "!non-UTF-8 headers"},
  };
  for (const Case& c : cases) {
    auto key = request_key(c.head);
    // Errors are turned into their text behind a "!", so keys and errors share one expected
    // column.
    EXPECT_EQ(key ? *key : "!" + std::string(handshake_error_text(key.error())), c.want) << c.name;
  }
}

TEST(WsHandshake, ClientChecksTheReply) {
  const std::string good(kAccept);
  struct Case {
    const char* name;
    std::string head;
    std::string want;  // "" when accepted
  };
  // The status is checked before the accept line, so a 200 head fails on the status even without
  // an accept line. Fields other than the accept line are never judged.
  const Case cases[] = {
      {"accepted", "HTTP/1.1 101 Whatever\r\nSec-WebSocket-Accept: " + good + "\r\n\r\n", ""},
      {"capitals and blanks", "HTTP/1.1 101\r\nSEC-WEBSOCKET-ACCEPT:   " + good + "  \r\n\r\n", ""},
      {"blank before colon", "HTTP/1.1 101\r\nSec-WebSocket-Accept : " + good + "\r\n\r\n",
       "missing Sec-WebSocket-Accept"},
      {"no accept", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n",
       "missing Sec-WebSocket-Accept"},
      {"http 1.0", "HTTP/1.0 101 Switching\r\n\r\n", "expected 101 Switching Protocols"},
      {"200", "HTTP/1.1 200 OK\r\n\r\n", "expected 101 Switching Protocols"},
      {"200 with a bad field", "HTTP/1.1 200 OK\r\nbad field\r\n\r\n", "expected 101 Switching Protocols"},
      {"wrong value", "HTTP/1.1 101\r\nSec-WebSocket-Accept: x\r\n\r\n", "invalid Sec-WebSocket-Accept"},
      // The head's first twelve bytes and the accept line are all that count.
      {"status prefix only", "HTTP/1.1 1010\r\nbad field\r\nSec-WebSocket-Accept: " + good + "\r\n\r\n", ""},
      {"not utf-8", "HTTP/1.1 101 \xff\r\n\r\n", "non-UTF-8 response"},
  };
  for (const Case& c : cases) {
    // Every case checks against kKey, so only heads carrying kAccept can pass.
    auto checked = check_response(c.head, kKey);
    EXPECT_EQ(checked ? "" : std::string(handshake_error_text(checked.error())), c.want) << c.name;
  }
}

}  // namespace
}  // namespace vusk::ws
