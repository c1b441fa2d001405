#pragma once
// SubscriberCore: one subscriber's connection as the event loops see it —
// its output, its framer, its queue of bytes still to write and a dead
// flag — with the three things a loop does to it: send framed bytes, write
// raw bytes, and probe-and-close.
//
// A loop never waits for a subscriber's peer. send and write_raw only queue
// the bytes; the subscriber's own writer task, on the loop's executor,
// writes them in order. One slow reader therefore delays nobody else. Its
// queue is bounded (kSubscriberQueueLimit unless the loop says otherwise):
// bytes that would take it past the bound fail the subscriber, exactly as a
// failed write does. A failed subscriber takes no more bytes, its queue is
// released at once, and the loop drops it at its next look (failed()).
//
// Every write is bounded in time as well: a write that has taken no bytes
// within the write timeout (kSubscriberWriteTimeout unless the loop says
// otherwise) fails the subscriber.
//
// Every method runs on the loop's executor (a strand), as does the writer.
// Dropping a core that has not failed lets its writer finish what is
// queued, then releases the output without closing bytes; dropping a
// failed core writes nothing more.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "vusk/packet/packet_framer.hpp"
#include "vusk/segment/send_queue.hpp"
#include "vusk/segment/subscriber_output.hpp"

namespace vusk::segment {

// How long a liveness probe waits for a byte or the end of the stream.
inline constexpr std::chrono::milliseconds kProbeTimeout{1};

class SubscriberCore {
 public:
  SubscriberCore(std::unique_ptr<SubscriberOutput> output,
                 std::unique_ptr<packet::PacketFramer> framer,
                 std::chrono::milliseconds write_timeout = kSubscriberWriteTimeout,
                 std::size_t queue_limit = kSubscriberQueueLimit);
  ~SubscriberCore();
  SubscriberCore(SubscriberCore&&) noexcept = default;
  SubscriberCore& operator=(SubscriberCore&& other) noexcept;
  SubscriberCore(const SubscriberCore&) = delete;
  SubscriberCore& operator=(const SubscriberCore&) = delete;

  // Frames `data` and queues everything the framer gives. False when the
  // subscriber has failed, on a framer error, or when the bytes would pass
  // the queue bound (which fails the subscriber). Framed bytes that are
  // empty are accepted.
  asio::awaitable<bool> send(std::string_view data);

  // Queues `bytes` as they are, under the same rules as send.
  asio::awaitable<bool> write_raw(std::string_view bytes);
  // Queues a shared buffer without copying it. With `bounded` false the
  // bytes are taken past the bound (bytes the caller holds anyway).
  asio::awaitable<bool> write_shared(std::shared_ptr<const std::string> bytes,
                                     bool bounded = true);

  // A failed subscriber is reported closed at once (true), without closing
  // bytes. Otherwise, unless already dead, probes when no write is under
  // way: reads at most one byte, waiting at most kProbeTimeout. No byte in
  // time, or one byte (discarded), means alive: false; so does a write under
  // way, which its own timeout judges. End of stream or a read error marks
  // it dead. A dead subscriber is closed: the framer's closing bytes are
  // queued after what is queued, then the output is shut down and shut for
  // writing, errors ignored; true. The writer finishes that after the loop
  // has let the core go.
  asio::awaitable<bool> try_close();

  void mark_dead() { dead_ = true; }
  bool dead() const { return dead_; }
  bool failed() const;
  // Bytes queued and not yet taken by the output.
  std::size_t queued() const;
  // Nothing queued and no write under way.
  bool idle() const;

  struct Shared;

 private:
  bool queue_bytes(const asio::any_io_executor& executor, std::string_view bytes);
  void start_writer(const asio::any_io_executor& executor);

  std::shared_ptr<Shared> shared_;
  std::unique_ptr<packet::PacketFramer> framer_;
  bool dead_ = false;
  bool closed_ = false;  // closing bytes queued
};

// Writes all of `bytes` to `output`; false on a write error, a write that
// took zero bytes, or a write that took nothing within `timeout`.
asio::awaitable<bool> write_all_within(SubscriberOutput& output, std::string_view bytes,
                                       std::chrono::milliseconds timeout);

// A subscriber list holds values with a `core` member (SubscriberCore).

// Tries to close every subscriber in turn and removes those closed; the
// last subscriber moves into a removed one's place and is tried next.
template <class Subscriber>
asio::awaitable<void> close_dead(std::vector<Subscriber>& list) {
  std::size_t i = 0;
  while (i < list.size()) {
    if (co_await list[i].core.try_close()) {
      if (i + 1 != list.size()) list[i] = std::move(list.back());
      list.pop_back();
    } else {
      ++i;
    }
  }
}

// Walks `keep` from the last flag to the first and removes each subscriber
// whose flag is false by moving the last subscriber into its place; removed
// subscribers are released without closing bytes. Subscribers beyond the
// number of flags are untouched.
template <class Subscriber>
void remove_failed(std::vector<Subscriber>& list, const std::vector<bool>& keep) {
  for (std::size_t i = std::min(keep.size(), list.size()); i-- > 0;) {
    if (keep[i]) continue;
    if (i + 1 != list.size()) list[i] = std::move(list.back());
    list.pop_back();
  }
}

}  // namespace vusk::segment
