/*
 * Fans publisher bytes out to subscribers by coordinate through one event loop. StreamRelay's
 * methods only send messages into a queue. The loop, spawned on a strand, handles those messages
 * one at a time, so its lists need no lock. A stream's bytes since the last segment end are
 * replayed to each joiner, and a subscriber that arrives before its publisher waits until a
 * deadline. The shared backlog counts data bytes sent but not yet handled.
 */
#include "vusk/segment/stream_relay.hpp"
#include <spdlog/logger.h>

#include <utility>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <fmt/format.h>

#include "vusk/common/log.hpp"
#include "vusk/common/wire_words.hpp"
#include "vusk/packet/passthrough_framer.hpp"
#include "vusk/segment/recv_or_tick.hpp"

namespace vusk::segment {

namespace {

// Looked up once on first use and then shared by every call.
const std::shared_ptr<spdlog::logger>& relay_log() {
  static const auto log = vusk::log::get("vusk_segment::stream_relay");
  return log;
}

// The lines a subscriber that is turned away reads last.
const std::string& subscriber_limit_line() {
  static const std::string line =
      fmt::format("{} {} subscriber limit reached\n", wire::reply::kFatal, wire::kInternal);
  return line;
}
const std::string& wait_timeout_line() {
  static const std::string line =
      fmt::format("{} {} wait timeout\n", wire::reply::kFatal, wire::kNotFound);
  return line;
}
// How often a publisher held back by the backlog looks again.
constexpr std::chrono::milliseconds kBacklogPoll{1};

using Clock = std::chrono::steady_clock;

struct StreamSubscriber {
  SubscriberCore core;
};

// A subscriber whose coordinate has no registered stream yet. It joins on registration, or tick
// closes it once deadline passes.
struct PendingSubscriber {
  std::string coordinate;
  Clock::time_point deadline;
  SubscriberCore core;
};

using SharedBytes = std::shared_ptr<const std::string>;

// Coordinates are unique within the stream list, because registering a known coordinate ends the
// old stream first.
struct ActiveStream {
  std::string coordinate;
  // Every byte since the last segment end, as the shared buffers of the
  // Data messages that carried them: a joiner is sent these in order, and
  // nothing is copied or regrown while a segment arrives.
  std::vector<SharedBytes> segment;
  std::vector<StreamSubscriber> subscribers;
};

// Removes element i by moving the last one into its place.
template <class T>
void swap_remove(std::vector<T>& list, std::size_t i) {
  // The order of the list is not kept: removing index 1 of [a, b, c] leaves [a, c]. The last
  // element is never moved onto itself.
  if (i + 1 != list.size()) list[i] = std::move(list.back());
  list.pop_back();
}

// Owns every stream and waiting subscriber. Only run and what it awaits touch them, all on the
// spawned strand.
class StreamEventLoop {
 public:
  StreamEventLoop(QueueReceiver<StreamMessage> receiver,
                  std::shared_ptr<std::atomic<std::uint64_t>> backlog, StreamRelayOptions options)
      : receiver_(std::move(receiver)), backlog_(std::move(backlog)), options_(options) {}

  asio::awaitable<void> run() {
    TickInterval interval(co_await asio::this_coro::executor);
    for (;;) {
      // Ticks arrive between messages, and the loop ends only when recv_or_tick reports Closed.
      auto got = co_await recv_or_tick(receiver_, interval);
      if (got.kind == RecvKind::Closed) break;
      if (got.kind == RecvKind::Tick) {
        co_await tick();
        continue;
      }
      co_await handle(std::move(*got.message));
    }
    // Released without a word to anyone.
    streams_.clear();
    pending_.clear();
  }

 private:
  asio::awaitable<void> handle(StreamMessage message) {
    using namespace stream_message;
    if (auto* m = std::get_if<RegisterStream>(&message)) {
      co_await handle_register(std::move(m->coordinate));
    } else if (auto* m = std::get_if<Data>(&message)) {
      // The size is read before the buffer is moved out. The backlog drops after delivery is
      // queued, and also for an unknown coordinate, which balances what send_data added.
      const std::size_t size = m->bytes->size();
      co_await handle_data(m->coordinate, std::move(m->bytes));
      backlog_->fetch_sub(size, std::memory_order_relaxed);
    } else if (auto* m = std::get_if<SegmentComplete>(&message)) {
      // Only the relay's references go; subscribers still queueing these buffers keep them alive
      // through their shared pointers.
      if (auto* stream = find(m->coordinate)) stream->segment.clear();
    } else if (auto* m = std::get_if<StreamEnd>(&message)) {
      co_await handle_stream_end(m->coordinate);
    } else if (auto* m = std::get_if<Subscribe>(&message)) {
      co_await handle_subscribe(std::move(m->coordinate), std::move(m->output));
    }
  }

  // The pointer is into streams_ and is invalid after any insertion or removal.
  ActiveStream* find(std::string_view coordinate) {
    for (auto& stream : streams_) {
      if (stream.coordinate == coordinate) return &stream;
    }
    return nullptr;
  }

  std::size_t index_of(std::string_view coordinate) const {
    for (std::size_t i = 0; i < streams_.size(); ++i) {
      if (streams_[i].coordinate == coordinate) return i;
    }
    return streams_.size();
  }

  // Takes the stream out of the list and closes each of its subscribers.
  asio::awaitable<void> end_stream_at(std::size_t i) {
    // Moved out first because swap_remove overwrites slot i.
    ActiveStream ended = std::move(streams_[i]);
    swap_remove(streams_, i);
    for (auto& subscriber : ended.subscribers) {
      // Marking dead skips the read probe in try_close. The framing's end is queued, and the
      // output is shut once its queue is written.
      subscriber.core.mark_dead();
      co_await subscriber.core.try_close();
    }
  }

  asio::awaitable<void> handle_register(std::string coordinate) {
    // The limit applies only to new coordinates, so re-registering one is never refused; the old
    // stream and its subscribers are ended first.
    if (const std::size_t i = index_of(coordinate); i != streams_.size()) {
      co_await end_stream_at(i);
    } else if (streams_.size() >= kRelayMaxStreams) {
      vusk::log::warn(*relay_log(), "stream relay: at max streams ({}), rejecting {}",
                      kRelayMaxStreams, coordinate);
      co_return;
    }
    streams_.push_back(ActiveStream{std::move(coordinate), {}, {}});
    ActiveStream& stream = streams_.back();
    // i is not advanced after a removal, because swap_remove has put another subscriber at i.
    for (std::size_t i = 0; i < pending_.size();) {
      if (pending_[i].coordinate == stream.coordinate) {
        stream.subscribers.push_back(StreamSubscriber{std::move(pending_[i].core)});
        swap_remove(pending_, i);
      } else {
        ++i;
      }
    }
  }

  asio::awaitable<void> handle_data(std::string_view coordinate, SharedBytes shared) {
    ActiveStream* stream = find(coordinate);
    if (stream == nullptr) co_return;
    if (shared->empty()) co_return;
    stream->segment.push_back(shared);
    auto& subscribers = stream->subscribers;
    for (std::size_t i = 0; i < subscribers.size();) {
      // False means the subscriber failed, from its queue limit or an earlier write error. Its
      // core is then destroyed, which cancels any write in progress.
      if (co_await subscribers[i].core.write_shared(shared)) {
        ++i;
      } else {
        swap_remove(subscribers, i);
      }
    }
  }

  asio::awaitable<void> handle_stream_end(std::string_view coordinate) {
    if (const std::size_t i = index_of(coordinate); i != streams_.size()) co_await end_stream_at(i);
  }

  std::size_t subscribers_held() const {
    std::size_t count = pending_.size();
    for (const auto& stream : streams_) count += stream.subscribers.size();
    return count;
  }

  asio::awaitable<void> handle_subscribe(std::string coordinate,
                                         std::unique_ptr<SubscriberOutput> output) {
    SubscriberCore core(std::move(output), std::make_unique<packet::PassthroughFramer>(),
                        options_.write_timeout, options_.queue_limit);
    // The limit counts waiting subscribers too. One over it still gets the limit line and is then
    // marked dead, so try_close shuts it without probing.
    if (subscribers_held() >= kRelayMaxSubscribers) {
      co_await core.write_raw(subscriber_limit_line());
      core.mark_dead();
      co_await core.try_close();
      co_return;
    }
    if (ActiveStream* stream = find(coordinate)) {
      // A joiner starts at the beginning of the segment in progress. Those
      // buffers are held for the segment anyway (its size is the
      // publisher's to bound), so they do not count against the queue.
      for (const SharedBytes& bytes : stream->segment) {
        // If a replay write fails, the core is destroyed here and never joins the stream.
        if (!co_await core.write_shared(bytes, false)) co_return;
      }
      stream->subscribers.push_back(StreamSubscriber{std::move(core)});
      co_return;
    }
    vusk::log::debug(*relay_log(), "stream relay: {} waits for its publisher", coordinate);
    // No publisher yet: the subscriber waits until now plus subscribe_wait.
    pending_.push_back(PendingSubscriber{std::move(coordinate),
                                         Clock::now() + options_.subscribe_wait, std::move(core)});
  }

  asio::awaitable<void> tick() {
    for (auto& stream : streams_) co_await close_dead(stream.subscribers);
    const auto now = Clock::now();
    for (std::size_t i = 0; i < pending_.size();) {
      auto& core = pending_[i].core;
      // True when the core has failed, or a read probe ends without a byte and not by its timeout;
      // the subscriber is then dropped. A byte read, a probe timeout or a running writer keeps it
      // waiting.
      if (co_await core.try_close()) {
        swap_remove(pending_, i);
      } else if (now >= pending_[i].deadline) {
        // Past its deadline, a still-connected waiter gets the timeout line and is closed.
        co_await core.write_raw(wait_timeout_line());
        core.mark_dead();
        co_await core.try_close();
        swap_remove(pending_, i);
      } else {
        ++i;
      }
    }
  }

  QueueReceiver<StreamMessage> receiver_;
  std::shared_ptr<std::atomic<std::uint64_t>> backlog_;
  StreamRelayOptions options_;
  std::vector<ActiveStream> streams_;
  std::vector<PendingSubscriber> pending_;
};

asio::awaitable<void> run_relay(QueueReceiver<StreamMessage> receiver,
                                std::shared_ptr<std::atomic<std::uint64_t>> backlog,
                                StreamRelayOptions options) {
  StreamEventLoop loop(std::move(receiver), std::move(backlog), options);
  co_await loop.run();
}

}  // namespace

StreamRelay StreamRelay::spawn(const asio::any_io_executor& executor, StreamRelayOptions options) {
  auto [sender, receiver] = make_queue<StreamMessage>();
  auto backlog = std::make_shared<std::atomic<std::uint64_t>>(0);
  // Detached: nothing waits for the loop, which shares only the queue and the backlog counter with
  // the returned handle.
  asio::co_spawn(asio::make_strand(executor), run_relay(std::move(receiver), backlog, options),
                 asio::detached);
  return StreamRelay(std::move(sender), std::move(backlog),
                     BufferStock::make(options.buffer_stock_cap));
}

asio::awaitable<void> StreamRelay::wait_for_room() const {
  if (!backlog_full()) co_return;
  // Rarely reached and short-lived: a plain poll keeps the relay free of
  // waiter bookkeeping.
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // Polls every kBacklogPoll; a timer error only leads to another check.
  while (backlog_full()) {
    timer.expires_after(kBacklogPoll);
    std::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

void StreamRelay::register_stream(std::string coordinate) const {
  sender_.send(stream_message::RegisterStream{std::move(coordinate)});
}

void StreamRelay::send_data(std::string_view coordinate, std::string_view bytes) const {
  send_data(coordinate, std::make_shared<const std::string>(bytes));
}

void StreamRelay::send_data(std::string_view coordinate,
                            std::shared_ptr<const std::string> bytes) const {
  const std::size_t size = bytes->size();
  // Added before sending, so the loop's subtraction can never run ahead of it. It is taken back
  // when the message is not accepted.
  backlog_->fetch_add(size, std::memory_order_relaxed);
  if (!sender_.send(stream_message::Data{std::string(coordinate), std::move(bytes)})) {
    backlog_->fetch_sub(size, std::memory_order_relaxed);
  }
}

void StreamRelay::segment_complete(std::string_view coordinate) const {
  sender_.send(stream_message::SegmentComplete{std::string(coordinate)});
}

void StreamRelay::stream_end(std::string_view coordinate) const {
  sender_.send(stream_message::StreamEnd{std::string(coordinate)});
}

void StreamRelay::subscribe(std::string coordinate,
                            std::unique_ptr<SubscriberOutput> output) const {
  sender_.send(stream_message::Subscribe{std::move(coordinate), std::move(output)});
}

}  // namespace vusk::segment
