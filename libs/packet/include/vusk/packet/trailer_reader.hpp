#pragma once
// TrailerReader: turns a byte stream of trailer-form packets (for example
// the segments of a live stream) into validated packets in normal form.

#include <cstddef>
#include <optional>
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
  // A Seal of 1 MiB or more is built in the buffer's own memory
  // (seal_trailer_in_place) when it can be: one buffer then serves
  // segment after segment.
  // Failures: "Segment exceeds {} byte size limit" when more than the limit
  // would be buffered (the buffer is then emptied); a conversion or
  // validation failure (the failing packet stays at the front, except a
  // Seal built in place whose signature fails, and the packets completed
  // before it in the same call are dropped). A reader is not used after a
  // failure.
  Result<std::vector<Packet>> push(std::string_view bytes);

  // Hands back the bytes of a packet this reader returned (Packet::into_bytes)
  // once the caller is done with it: the next segment is received or built
  // in that memory instead of a fresh allocation the size of a segment.
  // Only its capacity is used: a buffer taken over is refilled from its
  // start, so none of its old bytes reach a later packet. One buffer is
  // kept, the larger one: a small packet handed back after a segment does
  // not push out the segment's memory.
  void recycle(std::string bytes) {
    if (bytes.capacity() >= spare_.capacity()) spare_ = std::move(bytes);
  }

  // Bytes buffered: at most one incomplete packet between calls.
  std::size_t buffered() const { return buffer_.empty() ? 0 : buffer_.size() - kRoom; }

 private:
  // Bytes kept before the buffered ones, so that a Seal's normal-form lines
  // fit in front of its data when it is built in place.
  static constexpr std::size_t kRoom = 4096;

  // Makes room for `wanted` buffered bytes.
  void make_room(std::size_t wanted);
  // Converts the `size` bytes after the first `taken` buffered ones and
  // validates the packet; `taken` then counts past them, or is 0 when the
  // packet took the buffer.
  Result<Packet> convert_next(std::size_t& taken, std::size_t size);
  // seal_trailer_in_place of the bytes at [at, at + size) of the buffer;
  // on success the bytes after them move to a buffer of their own.
  std::optional<Packet> convert_in_place(std::size_t at, std::size_t size);

  std::size_t limit_;
  std::string buffer_;  // kRoom bytes, then the buffered ones (empty at first)
  std::string spare_;  // memory for the next converted packet
  SegmentEndFinder finder_;
};

}  // namespace vusk::packet
