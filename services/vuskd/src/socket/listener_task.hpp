#pragma once
// The accept task of one listener: what it is handed, and the handle
// through which the listener manager cancels it and waits for its end.

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/experimental/concurrent_channel.hpp>

#include "vusk/common/result.hpp"
#include "vusk/vuskd/repository/repository.hpp"
#include "socket/bound_listener.hpp"
#include "socket/listener_config.hpp"
#include "socket/session.hpp"
#include "socket/session_threads.hpp"

namespace asio {
class io_context;
}

namespace vusk::vuskd::socket {

// A one-way event a coroutine can wait for: notify() before or during the
// wait both wake it. Safe from any thread.
class WakeSignal {
 public:
  explicit WakeSignal(const asio::any_io_executor& executor) : channel_(executor, 1) {}
  void notify() { channel_.try_send(std::error_code{}, true); }
  asio::awaitable<void> wait();

 private:
  asio::experimental::concurrent_channel<void(std::error_code, bool)> channel_;
};

// What every accept task and its sessions share.
struct ServeContext {
  std::shared_ptr<repository::Repository> repo;
  std::shared_ptr<const ListenerConfig> config;
  asio::any_io_executor io;
  BlockingExecutor blocking;
  asio::io_context* runtime = nullptr;  // the context behind `io` (QUIB endpoints need it)
  // Where plain TCP and Unix sessions run; none: on `io`.
  SessionThreads* sessions = nullptr;
};

// The running accept task of one listener.
class ListenerTask {
 public:
  virtual ~ListenerTask() = default;
  // Stops accepting; the task ends soon after. Posts no "ended" report.
  virtual void cancel() = 0;
  // Waits until the task has ended.
  virtual asio::awaitable<void> join() = 0;
  // After join: what the task died of, when an exception ended it.
  virtual std::optional<std::string> failure() const { return std::nullopt; }
};

// Registers `listener` with the runtime and starts the accept task of its
// kind; `on_end(id)` is called once if the task stops by itself. Fails
// (the socket closed, no task started) when registration fails; the
// message names the listener kind.
Result<std::shared_ptr<ListenerTask>> spawn_listener_task(
    BoundListener listener, std::string id, const ServeContext& context,
    std::function<void(std::string)> on_end);

}  // namespace vusk::vuskd::socket
