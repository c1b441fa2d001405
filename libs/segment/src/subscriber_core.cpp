#include "vusk/segment/subscriber_core.hpp"

#include <array>
#include <memory>
#include <system_error>

#include <asio/error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

namespace vusk::segment {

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

}  // namespace

asio::awaitable<bool> write_all_within(SubscriberOutput& output, std::string_view bytes,
                                       std::chrono::milliseconds timeout) {
  if (bytes.empty()) co_return true;
  CancelAfter guard(co_await asio::this_coro::executor, output, timeout);
  while (!bytes.empty()) {
    const IoResult r = co_await output.write(asio::buffer(bytes.data(), bytes.size()));
    if (r.error || r.bytes == 0) co_return false;
    bytes.remove_prefix(r.bytes);
  }
  co_return true;
}

asio::awaitable<bool> SubscriberCore::send(std::string_view data) {
  auto framed = framer_->write_data(data);
  if (!framed) co_return false;
  co_return co_await write_all_within(*output_, *framed, write_timeout_);
}

asio::awaitable<bool> SubscriberCore::write_raw(std::string_view bytes) {
  co_return co_await write_all_within(*output_, bytes, write_timeout_);
}

asio::awaitable<bool> SubscriberCore::try_close() {
  if (!dead_) {
    std::array<char, 1> byte{};
    CancelAfter guard(co_await asio::this_coro::executor, *output_, kProbeTimeout);
    const IoResult r = co_await output_->read(asio::buffer(byte));
    guard.disarm();
    if (r.bytes > 0) co_return false;
    if (r.error == asio::error::operation_aborted && guard.fired()) co_return false;
    dead_ = true;
  }
  if (auto end = framer_->finish(); end && !end->bytes.empty()) {
    co_await write_all_within(*output_, end->bytes, write_timeout_);
  }
  co_await output_->shutdown();
  co_await output_->shutdown_write();
  co_return true;
}

}  // namespace vusk::segment
