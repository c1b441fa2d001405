#pragma once
// ExchangeRecv: the receive buffer of EXCHANGE phase 2. Received bytes are
// fed in with handle_input; poll_received hands out each packet in normal
// form once it has fully arrived and passed reading and validation (hashes
// and, for a Seal, its signature). Callers feed every received piece and
// then poll until nothing comes.
//
// Memory is bounded by the packet limits: the buffer never grows beyond
// the largest packet that could still complete (kMaxExchangeBuffer), and a
// packet at the front that can no longer become valid is reported by
// poll_received instead of stalling the exchange. After either failure the
// exchange is broken; the buffer is left as it was.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vusk/common/result.hpp"
#include "vusk/packet/limits.hpp"

namespace vusk::segment {

// A bound on the header part of any packet: every header line is at most
// 1024 bytes plus its LF, and the most lines are a Seal's 512 extra headers
// and 10 others (three mark lines, Seal-By, Seal-Sig, Group, App, Location,
// TAI, Data-Length), then the blank line; 16 leaves room to spare.
inline constexpr std::size_t kMaxHeaderPart =
    (packet::kMaxExtraHeaders + 16) * (packet::kMaxHeaderLine + 1);
// The most bytes the buffer holds: one largest packet.
inline constexpr std::size_t kMaxExchangeBuffer = packet::kMaxNullData + kMaxHeaderPart;

class ExchangeRecv {
 public:
  ExchangeRecv() = default;

  // Appends received bytes. Fails, taking none of them, with "TOO_LARGE
  // exchange buffer would exceed {} bytes" when the buffer would pass
  // kMaxExchangeBuffer (poll out what has completed before feeding more).
  Result<void> handle_input(std::string_view bytes);

  // The next complete packet, removed from the front of the buffer, or
  // nothing while it has not fully arrived. Fails, leaving the buffer as
  // it is, when the packet at the front is invalid: the packet reader's
  // error, or "TOO_LARGE packet header part exceeds {} bytes" or
  // "TOO_LARGE packet Data-Length {} exceeds {} bytes" when it could never
  // complete within the limits.
  //
  // Work is linear in the bytes received: the end of a header part is
  // searched for once across all polls, a packet still arriving costs no
  // rescan, and handed-out bytes are dropped from the front only when they
  // outweigh the rest.
  Result<std::optional<std::string>> poll_received();

  // Packets handed out so far.
  std::size_t received() const { return received_; }
  // Bytes buffered and not yet handed out.
  std::size_t buffered() const { return buffer_.size() - start_; }
  // Bytes searched for the end of a header part, and bytes moved to drop
  // handed-out bytes, so far: both stay within the bytes received.
  std::size_t bytes_scanned() const { return bytes_scanned_; }
  std::size_t bytes_moved() const { return bytes_moved_; }

 private:
  // What is known of the front packet once its header part has arrived.
  struct Front {
    std::size_t data_start = 0;           // after the blank line
    bool length_line = false;             // the last line reads "Data-Length: " digits
    std::optional<std::uint64_t> length;  // its value, when it fits 64 bits
  };

  std::string_view live() const { return std::string_view(buffer_).substr(start_); }
  // Finds the front packet's header part; nothing while it has not arrived.
  std::optional<Front> find_front();
  // Nothing while the front packet may still complete; else why it cannot.
  std::optional<Error> front_fault(const std::optional<Front>& front) const;
  void drop_front(std::size_t size);

  std::string buffer_;
  std::size_t start_ = 0;    // where the front packet begins in buffer_
  std::size_t scanned_ = 0;  // bytes after start_ holding no LF pair
  std::optional<Front> front_;
  std::size_t received_ = 0;
  std::size_t bytes_scanned_ = 0;
  std::size_t bytes_moved_ = 0;
};

}  // namespace vusk::segment
