// Received bytes into payloads, pings and the end.
#include <gtest/gtest.h>

#include "vusk/ws/frame.hpp"
#include "vusk/ws/inbox.hpp"

namespace vusk::ws {
namespace {

// The events of `bytes` fed one byte at a time, read through a buffer of
// `room` bytes, as text: "d:<payload>" "ping:<payload>" "close" "empty".
std::string events(const std::string& bytes, std::size_t room) {
  Inbox inbox;
  std::string out;
  std::size_t fed = 0;
  std::vector<std::uint8_t> buffer(room);
  for (;;) {
    auto event = inbox.next(buffer);
    if (!event) return out + "too large";
    using Kind = InboxEvent::Kind;
    switch (event->kind) {
      case Kind::NeedInput:
        if (fed == bytes.size()) return out;
        inbox.feed(std::string_view(bytes).substr(fed++, 1));
        break;
      case Kind::Data: out += "d:" + std::string(buffer.begin(), buffer.begin() + event->count) + " "; break;
      case Kind::Ping: out += "ping:" + event->payload + " "; break;
      case Kind::Close: out += "close "; break;
      case Kind::Empty: out += "empty "; break;
    }
  }
}

TEST(WsInbox, EventsInOrder) {
  const std::string stream = encode_frame(kOpBinary, "hello") + encode_frame(kOpPing, "p", Mask{1, 2, 3, 4}) +
                             encode_frame(kOpText, "skip") + encode_frame(kOpPong, "skip") +
                             encode_frame(kOpContinuation, "skip") + encode_frame(kOpBinary, "") +
                             encode_frame(kOpBinary, "xy") + encode_frame(kOpClose, "");
  EXPECT_EQ(events(stream, 64), "d:hello ping:p empty d:xy close ");
  EXPECT_EQ(events(stream, 2), "d:he d:ll d:o ping:p empty d:xy close ");
  EXPECT_EQ(events(std::string("\x82\x7f\x00\x00\x00\x01\x00\x00\x00\x00", 10), 8), "too large");
}

}  // namespace
}  // namespace vusk::ws
