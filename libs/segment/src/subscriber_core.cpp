#include "vusk/segment/subscriber_core.hpp"

#include <array>
#include <memory>
#include <system_error>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

namespace vusk::segment {

// What the core and its writer task share; both run on the loop's strand.
struct SubscriberCore::Shared {
  std::unique_ptr<SubscriberOutput> output;
  std::chrono::milliseconds write_timeout;
  SendQueue queue;
  bool writing = false;  // the writer task is running
  bool failed = false;   // a write failed or the bound was passed
  bool closing = false;  // shut the output down once the queue is written

  void fail() {
    failed = true;
    queue.clear();
  }
};

namespace {

// Cancels the output's operation in progress once `timeout` has passed,
// unless disarmed first. The timer runs on the loop's executor, as does
// every operation on the output, so the flag needs no lock; the handler
// keeps the flag alive and touches the output only while still armed.
class CancelAfter {
 public:
  CancelAfter(const asio::any_io_executor& executor, SubscriberOutput& output,
              std::chrono::milliseconds timeout)
      : timer_(executor, timeout), state_(std::make_shared<State>()) {
    timer_.async_wait([state = state_, out = &output](const std::error_code& ec) {
      if (ec || !state->armed) return;
      state->fired = true;
      out->cancel();
    });
  }
  ~CancelAfter() { disarm(); }
  CancelAfter(const CancelAfter&) = delete;
  CancelAfter& operator=(const CancelAfter&) = delete;

  void disarm() {
    state_->armed = false;
    timer_.cancel();
  }
  bool fired() const { return state_->fired; }

 private:
  struct State {
    bool armed = true;
    bool fired = false;
  };
  asio::steady_timer timer_;
  std::shared_ptr<State> state_;
};

// One write call under the timeout; the bytes it took, or 0 on failure.
asio::awaitable<std::size_t> write_some_within(SubscriberOutput& output, std::string_view bytes,
                                               std::chrono::milliseconds timeout) {
  CancelAfter guard(co_await asio::this_coro::executor, output, timeout);
  const IoResult r = co_await output.write(asio::buffer(bytes.data(), bytes.size()));
  guard.disarm();
  co_return r.error ? 0 : r.bytes;
}

// The writer task: writes the queue out in order until it is empty or the
// subscriber fails, then, when asked to, shuts the output down. It holds
// the shared state, so the output lives until it is done.
asio::awaitable<void> drain(std::shared_ptr<SubscriberCore::Shared> s) {
  while (!s->failed && !s->queue.empty()) {
    const std::string_view front = s->queue.front();
    // What the output takes at once needs no timeout; only a full one is
    // waited for.
    const IoResult now = s->output->write_ready(asio::buffer(front.data(), front.size()));
    const std::size_t n = now.error == asio::error::would_block
                              ? co_await write_some_within(*s->output, front, s->write_timeout)
                              : (now.error ? 0 : now.bytes);
    if (s->failed) break;  // failed while the write was under way
    if (n == 0) {
      s->fail();
      break;
    }
    s->queue.consume(n);
  }
  if (!s->failed && s->closing) {
    s->closing = false;
    co_await s->output->shutdown();
    co_await s->output->shutdown_write();
  }
  s->writing = false;
}

}  // namespace

asio::awaitable<bool> write_all_within(SubscriberOutput& output, std::string_view bytes,
                                       std::chrono::milliseconds timeout) {
  while (!bytes.empty()) {
    const std::size_t n = co_await write_some_within(output, bytes, timeout);
    if (n == 0) co_return false;
    bytes.remove_prefix(n);
  }
  co_return true;
}

SubscriberCore::SubscriberCore(std::unique_ptr<SubscriberOutput> output,
                               std::unique_ptr<packet::PacketFramer> framer,
                               std::chrono::milliseconds write_timeout, std::size_t queue_limit)
    : shared_(std::make_shared<Shared>(
          Shared{std::move(output), write_timeout, SendQueue(queue_limit)})),
      framer_(std::move(framer)) {}

SubscriberCore::~SubscriberCore() {
  // A failed subscriber gets nothing more: a write still under way is cut
  // short. Otherwise the writer finishes the queue and lets the output go.
  if (shared_ && shared_->failed && shared_->writing) shared_->output->cancel();
}

SubscriberCore& SubscriberCore::operator=(SubscriberCore&& other) noexcept {
  if (this != &other) {
    SubscriberCore released(std::move(*this));
    shared_ = std::move(other.shared_);
    framer_ = std::move(other.framer_);
    dead_ = other.dead_;
    closed_ = other.closed_;
  }
  return *this;
}

bool SubscriberCore::failed() const { return shared_->failed; }
std::size_t SubscriberCore::queued() const { return shared_->queue.size(); }
bool SubscriberCore::idle() const { return !shared_->writing && shared_->queue.empty(); }

void SubscriberCore::start_writer(const asio::any_io_executor& executor) {
  if (shared_->writing || (shared_->queue.empty() && !shared_->closing)) return;
  shared_->writing = true;
  asio::co_spawn(executor, drain(shared_), asio::detached);
}

bool SubscriberCore::queue_bytes(const asio::any_io_executor& executor, std::string_view bytes) {
  if (shared_->failed) return false;
  if (!shared_->queue.push(bytes)) {
    shared_->fail();
    return false;
  }
  start_writer(executor);
  return true;
}

asio::awaitable<bool> SubscriberCore::send(std::string_view data) {
  if (shared_->failed) co_return false;
  auto framed = framer_->write_data(data);
  if (!framed) co_return false;
  co_return queue_bytes(co_await asio::this_coro::executor, *framed);
}

asio::awaitable<bool> SubscriberCore::write_raw(std::string_view bytes) {
  co_return queue_bytes(co_await asio::this_coro::executor, bytes);
}

asio::awaitable<bool> SubscriberCore::write_shared(std::shared_ptr<const std::string> bytes,
                                                   bool bounded) {
  if (shared_->failed) co_return false;
  if (!bounded) {
    shared_->queue.push_unbounded(std::move(bytes));
  } else if (!shared_->queue.push(std::move(bytes))) {
    shared_->fail();
    co_return false;
  }
  start_writer(co_await asio::this_coro::executor);
  co_return true;
}

asio::awaitable<bool> SubscriberCore::try_close() {
  if (shared_->failed) co_return true;
  if (!dead_) {
    if (shared_->writing) co_return false;
    std::array<char, 1> byte{};
    SubscriberOutput& output = *shared_->output;
    CancelAfter guard(co_await asio::this_coro::executor, output, kProbeTimeout);
    const IoResult r = co_await output.read(asio::buffer(byte));
    guard.disarm();
    if (r.bytes > 0) co_return false;
    if (r.error == asio::error::operation_aborted && guard.fired()) co_return false;
    dead_ = true;
  }
  if (!closed_) {
    closed_ = true;
    if (auto end = framer_->finish(); end && !end->bytes.empty()) {
      shared_->queue.push_unbounded(end->bytes);
    }
    shared_->closing = true;
    start_writer(co_await asio::this_coro::executor);
  }
  co_return true;
}

}  // namespace vusk::segment
