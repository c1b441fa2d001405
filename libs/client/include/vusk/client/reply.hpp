#pragma once
// Reading one reply packet and telling error replies from result data.
// Pure: bytes in, outcomes out; the blocking loops that read a stream feed
// a ReplyFramer block by block.
//
// An error reply is data that is valid UTF-8, at least 6 bytes long and
// begins exactly with ERROR or FATAL and a blank; the rest, with trailing
// Unicode white space removed, is "<CODE> <message>" split at its first blank (without a
// blank the whole rest is the code and the message is empty).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "vusk/common/result.hpp"
#include "vusk/packet/limits.hpp"
#include "vusk/packet/packet.hpp"
#include "vusk/packet/packet_type.hpp"
#include "vusk/packet/marks.hpp"

namespace vusk::client {

// The packet mark that begins every packet in normal form (U+1F5A7).
inline constexpr std::string_view kPacketMark = packet::kMark;

// A reply is never larger than the largest packet: a Null of 34 MiB of
// data and its head (at most 512 extra header lines of 1025 bytes and a
// few more). A peer that sends more is cut off instead of filling memory.
inline constexpr std::size_t kMaxReplyHead = (packet::kMaxExtraHeaders + 16) *
                                             (packet::kMaxHeaderLine + 1);
inline constexpr std::size_t kMaxReplyBytes = packet::kMaxNullData + kMaxReplyHead;

// Blocks a reader asks for after the first 4 bytes.
inline constexpr std::size_t kReplyReadBlock = 4096;
// The most one read into a ReplyFramer asks for: large, so a 32 MiB reply
// takes tens of reads rather than thousands.
inline constexpr std::size_t kReplyReadMost = 1024 * 1024;

struct ErrorReply {
  bool fatal = false;  // FATAL rather than ERROR
  std::string code;
  std::string message;  // not yet normalised
  bool operator==(const ErrorReply&) const = default;
};

// The error a reply's data carries, or nothing when the data is result data.
std::optional<ErrorReply> classify_reply_data(std::string_view data);

// "expected packet mark, got: [a, b, c, d]" with the four bytes in decimal.
std::string bad_mark_message(std::string_view first4);

// Collects the bytes of one reply packet as they arrive. Feed every block
// read; once complete() the packet and the bytes read past it (the surplus)
// are available. Failures, all of the packet kind:
//   "expected packet mark, got: [...]"   once 4 bytes have arrived
//   "reply exceeds {} bytes"             more than kMaxReplyBytes buffered
//                                        without a whole packet
//   the packet reader's text             a whole packet that does not
//                                        validate (hashes, Seal signature)
// The declared Data-Length is only compared, never used to reserve memory.
class ReplyFramer {
 public:
  ReplyFramer() = default;
  // A framer that reads into `room`, a buffer kept from an earlier reply
  // (for instance a packet's bytes given back): its bytes are overwritten
  // and its capacity is used before the framer allocates, so a caller
  // that hands the same buffer in again and again neither faults in nor
  // copies fresh memory for replies that fit, and a small reply after a
  // large one zeroes nothing. The bounds above stay as they are.
  explicit ReplyFramer(std::string room);
  // A framer whose packet is complete once it is cut by its Data-Length,
  // not yet validated: for a caller that validates it elsewhere (with
  // packet::take_packet_from_stream on the packet's bytes, whose verdict
  // is this framer's would-be one) while the next packet is read. The
  // failures before validation are the same.
  static ReplyFramer unchecked(std::string room);

  // Appends `bytes` and looks for the end of the packet.
  Result<void> feed(std::string_view bytes);

  // The same without a copy: room() is where the next read may write (up
  // to `most` bytes, at most what has arrived so far or kReplyReadBlock,
  // fewer while the declared size needs fewer, never much past the bound;
  // it may be empty only once a reply is complete), and commit(n) takes the first n bytes read into it as
  // feed() would. The room is valid until the next call on the framer.
  std::span<std::uint8_t> room(std::size_t most);
  Result<void> commit(std::size_t n);

  bool complete() const { return packet_size_ != 0; }
  // Bytes received so far, packet and surplus together.
  std::size_t buffered() const { return size_; }
  // True before the first 4 bytes have arrived: a stream ending now gave
  // no reply at all, which is not an error.
  bool before_mark() const { return size_ < kPacketMark.size(); }

  // After complete(): the packet's bytes and the surplus.
  std::string_view packet() const { return view().substr(0, packet_size_); }
  std::string_view surplus() const { return view().substr(packet_size_); }
  packet::PacketType packet_type() const { return type_; }
  // After complete(): the packet's bytes moved out, surplus dropped; the
  // framer is spent.
  std::string take_packet() {
    buffer_.resize(packet_size_);
    size_ = 0;
    return std::move(buffer_);
  }
  // After complete(): the packet dropped and the surplus kept as the start
  // of the next reply, in the same buffer, so a run of replies reuses one
  // buffer. Fails as feed(surplus) would on a fresh framer.
  Result<void> next();

 private:
  Result<void> look();
  std::span<std::uint8_t> grow(std::size_t most);
  std::string_view view() const { return std::string_view(buffer_.data(), size_); }

  // Bytes past size_ are spare room, zeroed once when the buffer grows.
  std::string buffer_;
  std::size_t size_ = 0;
  std::size_t packet_size_ = 0;
  std::size_t wanted_ = 0;  // a total size already known to be needed
  packet::PacketType type_ = packet::PacketType::Null;
  bool validate_ = true;
};

// What a data reader makes of one whole reply packet (already validated):
// a Null's data, a Seal's data unless it is an error reply. Failures, in
// order: a Null or Seal carrying an error reply is returned as `error`;
// a Blob or Plex gives "expected Seal or Null response, got {}".
struct ReplyData {
  std::string data;
  std::optional<ErrorReply> error;
};
Result<ReplyData> reply_data(std::string_view packet_bytes);
// The same for a packet already read and checked (a complete ReplyFramer's
// packet): its signature is not verified again.
Result<ReplyData> checked_reply_data(const packet::Packet& packet);

}  // namespace vusk::client
