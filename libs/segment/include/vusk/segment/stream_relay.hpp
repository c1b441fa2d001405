#pragma once
// StreamRelay: the handle of the live-stream relay, one task that carries
// every live stream of a repository. A publisher registers a coordinate,
// sends its bytes, marks each segment end and ends the stream; subscribers
// receive the bytes as they arrive. The relay neither parses nor stores the
// bytes and reports nothing back: a refused registration shows only in the
// log ("stream relay: at max streams (64), rejecting <coordinate>"), a
// refused or expired subscriber only on its own connection:
//   FATAL INTERNAL subscriber limit reached, LF   the 257th subscriber
//   FATAL NOT_FOUND wait timeout, LF              no publisher within 2 s
//
// The handle's operations post one message each and return at once; they
// may be called from any thread. Posting after the task has ended releases
// what the message carried. Dropping the handle ends the task.
//
// Limits: 64 active streams, 256 subscribers in all (active and pending).
// Each subscriber is written by its own writer (subscriber_core.hpp), so a
// reader that stops reading holds up nobody else; a subscriber whose queue
// would pass its bound (kSubscriberQueueLimit), or whose write takes nothing
// within the write timeout (kSubscriberWriteTimeout), is dropped as after a
// failed write. The bytes of one Data message are shared by every queue.
// Data posted and not yet handled is counted (pending_bytes); a publisher
// reads nothing more from its connection while it exceeds kRelayBacklogLimit
// (wait_for_room), so a slow relay never makes memory grow without bound.
//
// The relay also keeps the spare buffers its publishers read, relay and
// build segments in (buffers(), at most kRelayBufferStockCap bytes), so a
// stream after the first, and each segment after a stream's first, touch
// no fresh memory.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "vusk/segment/buffer_stock.hpp"
#include "vusk/segment/message_queue.hpp"
#include "vusk/segment/subscriber_core.hpp"
#include "vusk/segment/subscriber_output.hpp"

namespace vusk::segment {

inline constexpr std::size_t kRelayMaxStreams = 64;
inline constexpr std::size_t kRelayMaxSubscribers = 256;
inline constexpr std::chrono::seconds kRelaySubscribeWait{2};
// Posted and not yet handled stream bytes above which publishers pause.
inline constexpr std::uint64_t kRelayBacklogLimit = 64ULL * 1024 * 1024;
// Spare buffers kept for publishers: 136 MiB, four 34 MiB segments' worth
// (one publisher's segment, its stored form and a segment of relayed reads
// fit with room over).
inline constexpr std::size_t kRelayBufferStockCap = std::size_t{136} << 20;

namespace stream_message {
struct RegisterStream {
  std::string coordinate;
};
struct Data {
  std::string coordinate;
  std::shared_ptr<const std::string> bytes;
};
struct SegmentComplete {
  std::string coordinate;
};
struct StreamEnd {
  std::string coordinate;
};
struct Subscribe {
  std::string coordinate;
  std::unique_ptr<SubscriberOutput> output;
};
}  // namespace stream_message

using StreamMessage = std::variant<stream_message::RegisterStream, stream_message::Data,
                                   stream_message::SegmentComplete, stream_message::StreamEnd,
                                   stream_message::Subscribe>;

struct StreamRelayOptions {
  std::chrono::milliseconds write_timeout = kSubscriberWriteTimeout;
  std::chrono::milliseconds subscribe_wait = kRelaySubscribeWait;
  std::size_t queue_limit = kSubscriberQueueLimit;
  std::size_t buffer_stock_cap = kRelayBufferStockCap;
};

class StreamRelay {
 public:
  // Starts the relay task on a new strand of `executor`.
  static StreamRelay spawn(const asio::any_io_executor& executor, StreamRelayOptions options = {});

  StreamRelay(StreamRelay&&) noexcept = default;
  StreamRelay& operator=(StreamRelay&&) noexcept = default;

  void register_stream(std::string coordinate) const;
  // Copies the bytes once into a shared buffer.
  void send_data(std::string_view coordinate, std::string_view bytes) const;
  // Shares the bytes as they are; nobody may change them any more.
  void send_data(std::string_view coordinate, std::shared_ptr<const std::string> bytes) const;
  void segment_complete(std::string_view coordinate) const;
  void stream_end(std::string_view coordinate) const;
  void subscribe(std::string coordinate, std::unique_ptr<SubscriberOutput> output) const;

  // Bytes of send_data posted and not yet handled by the task.
  std::uint64_t pending_bytes() const {
    return backlog_ ? backlog_->load(std::memory_order_relaxed) : 0;
  }
  bool backlog_full() const { return pending_bytes() > kRelayBacklogLimit; }
  // Completes once the backlog is at or below kRelayBacklogLimit: a
  // publisher awaits it before reading more from its connection.
  asio::awaitable<void> wait_for_room() const;

  // Spare buffers shared by every publisher of this relay.
  const std::shared_ptr<BufferStock>& buffers() const { return buffers_; }

 private:
  StreamRelay(QueueSender<StreamMessage> sender,
              std::shared_ptr<std::atomic<std::uint64_t>> backlog,
              std::shared_ptr<BufferStock> buffers)
      : sender_(std::move(sender)), backlog_(std::move(backlog)), buffers_(std::move(buffers)) {}

  QueueSender<StreamMessage> sender_;
  std::shared_ptr<std::atomic<std::uint64_t>> backlog_;
  std::shared_ptr<BufferStock> buffers_;
};

}  // namespace vusk::segment
