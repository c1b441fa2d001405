/*
 * Turns buffered bytes into InboxEvents in a loop. Each pass first hands out payload left from an
 * earlier binary frame, then decodes one frame from the front of rx_ and removes it. It either
 * returns an event or stores a binary payload and loops to deliver it. Frames of other kinds are
 * skipped, so one call may consume several frames.
 */
#include "vusk/ws/inbox.hpp"

#include <algorithm>
#include <cstring>

namespace vusk::ws {

Result<InboxEvent, FrameTooLarge> Inbox::next(std::span<std::uint8_t> out) {
  using Kind = InboxEvent::Kind;
  for (;;) {
    if (payload_at_ < payload_.size()) {
      // A 10-byte payload read through a 4-byte `out` comes out as Data events of 4, 4 and 2
      // bytes.
      const std::size_t n = std::min(out.size(), payload_.size() - payload_at_);
      std::memcpy(out.data(), payload_.data() + payload_at_, n);
      payload_at_ += n;
      if (payload_at_ == payload_.size()) {
        payload_.clear();
        payload_at_ = 0;
      }
      return InboxEvent{Kind::Data, n, {}};
    }
    auto frame = decode_frame(rx_);
    if (!frame) return Unexpected(frame.error());
    if (!*frame) return InboxEvent{};
    rx_.erase(0, (*frame)->size);
    switch ((*frame)->opcode) {
      case kOpBinary:
        if ((*frame)->payload.empty()) return InboxEvent{Kind::Empty, 0, {}};
        payload_ = std::move((*frame)->payload);
        payload_at_ = 0;
        break;
      case kOpPing:
        return InboxEvent{Kind::Ping, 0, std::move((*frame)->payload)};
      case kOpClose:
        return InboxEvent{Kind::Close, 0, {}};
      default:
        break;
    }
  }
}

}  // namespace vusk::ws
