#pragma once
// ReadPump: drains a buffered stream on a thread of its own into a bounded
// queue of byte blocks, so a peer that drops slow readers sees a reader
// that keeps up while its owner is busy with what it already has. A full
// queue makes the thread wait, which is the old back-pressure; the end of
// the stream or a read error comes after every block read before it.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <variant>
#include <vector>

#include "vusk/client/buffered_stream.hpp"
#include "vusk/client/sync_stream.hpp"

namespace vusk::client {

class ReadPump {
 public:
  // `block_size`: the most one read takes; `limit`: the most bytes queued
  // (counted by what the blocks hold reserved), at least one block.
  ReadPump(BufferedStream& input, std::size_t block_size, std::size_t limit);
  ReadPump(const ReadPump&) = delete;
  ReadPump& operator=(const ReadPump&) = delete;
  // Shuts the stream down for reading and joins the thread.
  ~ReadPump();

  struct End {};  // the stream ended
  using Item = std::variant<std::vector<std::uint8_t>, End, IoError>;

  // The next block, waiting for one; then the end or the error, for good.
  Item next();
  // Gives a spent block back for a later read.
  void recycle(std::vector<std::uint8_t> block);

 private:
  void run();

  BufferedStream& input_;
  const std::size_t block_size_;
  const std::size_t limit_;
  const std::size_t spare_most_;  // spent blocks kept for reuse
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::vector<std::uint8_t>> blocks_;
  std::vector<std::vector<std::uint8_t>> spare_;
  std::size_t queued_ = 0;
  std::optional<Item> last_;  // End or IoError once the thread stopped
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace vusk::client
