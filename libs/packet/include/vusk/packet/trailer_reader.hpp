#pragma once
// TrailerReader: turns a byte stream of trailer-form packets (for example
// the segments of a live stream) into validated packets in normal form.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "vusk/common/result.hpp"
#include "vusk/packet/packet.hpp"
#include "vusk/packet/trailer_escape.hpp"

namespace vusk::packet {

class TrailerReader {
 public:
  // `segment_limit` bounds the bytes buffered at any moment (the stream
  // subscriber uses 34 MiB).
  explicit TrailerReader(std::size_t segment_limit) : limit_(segment_limit) {}

  // Appends bytes and returns the packets they completed, in stream order
  // (possibly none). Each is converted with trailer_to_packet and then
  // validated like read_packet validates (a Seal's signature included).
  // Failures: "Segment exceeds {} byte size limit" when more than the limit
  // would be buffered (the buffer is then emptied); a conversion or
  // validation failure (the failing packet stays at the front and the
  // packets completed before it in the same call are dropped). A reader is
  // not used after a failure.
  Result<std::vector<Packet>> push(std::string_view bytes);

  // Hands back the bytes of a packet this reader returned (Packet::into_bytes)
  // once the caller is done with it: the next segment is built in that
  // memory instead of a fresh allocation the size of a segment.
  void recycle(std::string bytes) { spare_ = std::move(bytes); }

  // Bytes buffered: at most one incomplete packet between calls.
  std::size_t buffered() const { return buffer_.size(); }

 private:
  std::size_t limit_;
  std::string buffer_;
  std::string spare_;  // memory for the next converted packet
  SegmentEndFinder finder_;
};

}  // namespace vusk::packet
