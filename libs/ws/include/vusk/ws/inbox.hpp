#pragma once
// The receiving half of a WebSocket connection, without I/O: bytes read
// from the peer go in, and come out as the payloads of binary frames, the
// pings to answer, or the end. Frames of other kinds (text, continuation,
// pong and the rest) are dropped. A frame is held whole before its payload
// is given out, so at most one frame (kMaxPayload plus its head) and the
// bytes of the read that completed it are held.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "vusk/common/result.hpp"
#include "vusk/ws/frame.hpp"

namespace vusk::ws {

struct InboxEvent {
  enum class Kind : std::uint8_t {
    NeedInput,  // feed more bytes, then ask again
    Data,       // `count` payload bytes were copied out
    Ping,       // answer `payload` with a pong
    Close,      // a close frame arrived
    Empty,      // an empty binary frame, read as the end of the stream
  };
  Kind kind = Kind::NeedInput;
  std::size_t count = 0;
  std::string payload;
};

class Inbox {
 public:
  void feed(std::string_view bytes) { rx_.append(bytes); }

  // The next event. Payload bytes still undelivered come first, as many as
  // `out` holds (at least one byte: `out` must not be empty).
  Result<InboxEvent, FrameTooLarge> next(std::span<std::uint8_t> out);

 private:
  std::string rx_;       // bytes not yet forming a whole frame
  std::string payload_;  // undelivered payload of the last binary frame
  std::size_t payload_at_ = 0;
};

}  // namespace vusk::ws
