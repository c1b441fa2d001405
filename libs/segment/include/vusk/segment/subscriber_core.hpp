#pragma once
// SubscriberCore: one subscriber's connection as the event loops see it —
// its output, its framer and a dead flag — with the three things a loop does
// to it: send framed bytes, write raw bytes, and probe-and-close.
//
// Every write is bounded in time: a subscriber whose output has not taken
// all of the bytes within its write timeout (kSubscriberWriteTimeout unless
// the loop says otherwise) fails the write, and the loop drops it exactly as
// after a write error. A reader that stops reading therefore holds a loop up
// once, for at most that long, and never again.
//
// Dropping a core without try_close writes nothing more to its output.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "vusk/packet/packet_framer.hpp"
#include "vusk/segment/subscriber_output.hpp"

namespace vusk::segment {

// How long one write to a subscriber may take before it counts as failed.
inline constexpr std::chrono::milliseconds kSubscriberWriteTimeout{5000};
// How long a liveness probe waits for a byte or the end of the stream.
inline constexpr std::chrono::milliseconds kProbeTimeout{1};

class SubscriberCore {
 public:
  SubscriberCore(std::unique_ptr<SubscriberOutput> output,
                 std::unique_ptr<packet::PacketFramer> framer,
                 std::chrono::milliseconds write_timeout = kSubscriberWriteTimeout)
      : output_(std::move(output)), framer_(std::move(framer)), write_timeout_(write_timeout) {}

  // Frames `data` and writes everything the framer gives. False on a framer
  // error, a write error, a write that takes zero bytes, or the timeout.
  // Framed bytes that are empty count as written.
  asio::awaitable<bool> send(std::string_view data);

  // Writes `bytes` as they are, under the same rules as send.
  asio::awaitable<bool> write_raw(std::string_view bytes);

  // Unless already dead, probes: reads at most one byte, waiting at most
  // kProbeTimeout. No byte in time, or one byte (discarded), means alive:
  // false. End of stream or a read error marks it dead. A dead subscriber is
  // closed: the framer's closing bytes are written (bounded as a send), the
  // output shut down and shut for writing, errors ignored; true.
  asio::awaitable<bool> try_close();

  void mark_dead() { dead_ = true; }
  bool dead() const { return dead_; }

 private:
  std::unique_ptr<SubscriberOutput> output_;
  std::unique_ptr<packet::PacketFramer> framer_;
  std::chrono::milliseconds write_timeout_;
  bool dead_ = false;
};

// Writes all of `bytes` to `output` within `timeout`; false otherwise (a
// write error, a write that took zero bytes, or the time ran out).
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
