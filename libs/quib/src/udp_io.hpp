#pragma once
// Datagram batches on a non-blocking UDP socket: recvmmsg for receiving,
// UDP GSO for runs of same-sized packets to one destination (with plain
// sends where the kernel refuses GSO).

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "vusk/quib/connection.hpp"

namespace vusk::quib::detail {

// The largest datagram written; path MTU discovery decides what is used.
inline constexpr std::size_t kMaxDatagram = 16384;
// What one GSO send may carry.
inline constexpr std::size_t kGsoBytes = 61440;
inline constexpr std::size_t kBatch = 32;
inline constexpr std::size_t kRecvBuffer = 65536;

struct Received {
  std::span<const std::uint8_t> data;
  Address from;
};

// Large socket buffers (a burst must not overflow the kernel's queue while
// the other side is busy) and the don't-fragment bit, so path MTU probes
// larger than the path fail instead of being fragmented.
void tune_socket(int fd);

class Receiver {
 public:
  Receiver();
  // Reads up to kBatch datagrams without blocking; empty when none wait.
  // The views stay valid until the next call. `error` gets errno on a
  // failure other than "would block".
  std::span<const Received> receive(int fd, int& error);

 private:
  std::vector<std::uint8_t> buffers_;
  std::vector<Received> out_;
};

// Collects the datagrams of one connection and sends them in GSO runs.
class Sender {
 public:
  Sender();
  // Room for the next datagram; commit() it after writing.
  std::span<std::uint8_t> room();
  void commit(std::size_t n, int fd, const Address& to);
  void flush(int fd, const Address& to);

 private:
  void send(int fd, const Address& to, std::size_t bytes, std::size_t count);
  std::vector<std::uint8_t> buffer_;
  std::size_t used_ = 0;
  std::size_t segment_ = 0;
  std::size_t count_ = 0;
  bool gso_ = true;
};

}  // namespace vusk::quib::detail
