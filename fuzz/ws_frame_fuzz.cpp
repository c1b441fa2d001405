// Fuzzes the WebSocket receive side that both the daemon and the clients
// run on peer bytes: one frame at the front of the input, the same input
// fed in pieces through the Inbox, and the two upgrade head checks.
// Nothing may crash; a frame lies inside the bytes given and encodes back
// to a frame that decodes the same; the Inbox hands out no more payload
// than arrived.
//
// The first input byte chooses the piece size and the read buffer size.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.hpp"
#include "vusk/ws/frame.hpp"
#include "vusk/ws/handshake.hpp"
#include "vusk/ws/inbox.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vusk::ws;
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  if (auto frame = decode_frame(input); frame && *frame) {
    FUZZ_CHECK((*frame)->size <= input.size());
    FUZZ_CHECK((*frame)->payload.size() <= (*frame)->size);
    const std::string again = encode_frame((*frame)->opcode, (*frame)->payload, Mask{1, 2, 3, 4});
    auto back = decode_frame(again);
    FUZZ_CHECK(back && *back && (*back)->payload == (*frame)->payload && (*back)->size == again.size());
  }

  if (!input.empty()) {
    const std::size_t piece = 1 + (static_cast<std::uint8_t>(input[0]) & 0x3f);
    std::vector<std::uint8_t> out(1 + (static_cast<std::uint8_t>(input[0]) >> 6) * 50);
    std::string_view rest = input.substr(1);
    std::size_t delivered = 0;
    Inbox inbox;
    for (bool going = true; going;) {
      auto event = inbox.next(out);
      if (!event) break;
      switch (event->kind) {
        case InboxEvent::Kind::NeedInput:
          if (rest.empty()) {
            going = false;
            break;
          }
          inbox.feed(rest.substr(0, piece));
          rest.remove_prefix(std::min(piece, rest.size()));
          break;
        case InboxEvent::Kind::Data:
          FUZZ_CHECK(event->count > 0 && event->count <= out.size());
          delivered += event->count;
          break;
        case InboxEvent::Kind::Ping:
        case InboxEvent::Kind::Empty:
          break;
        case InboxEvent::Kind::Close:
          going = false;
          break;
      }
    }
    FUZZ_CHECK(delivered <= input.size());
  }

  (void)request_key(input);
  (void)check_response(input, "dGhlIHNhbXBsZSBub25jZQ==");
  return 0;
}
