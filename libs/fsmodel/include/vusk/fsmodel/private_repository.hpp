#pragma once
// The private repository a front end keeps its packets in: SQLite on
// ":memory:", never reachable from outside, used only as the Internal
// identity. Its ring0 member is bootstrapped with a fresh random token
// that nobody learns, so no built-in password guards anything.
//
// The event loop is passed by reference only, so that the model and its
// users compile without Asio.

#include <memory>

#include "vusk/common/result.hpp"

namespace asio {
class io_context;
}

namespace vusk::vuskd::repository {
class Repository;
}

namespace vusk::fsmodel {

// Opens a new private repository; its relay and event loops run on `io`,
// which must outlive it. Fails with "failed to create in-memory
// repository: {}". Only the repository interface is given out, so its
// users need no storage or loop headers.
Result<std::shared_ptr<vuskd::repository::Repository>> open_private_repository(
    asio::io_context& io);

// An io_context of its own for a caller that runs no event loop (a test, a
// one-shot tool): the repository's tasks wait there and never run. Keep
// it alive longer than the repository.
class IdleLoop {
 public:
  IdleLoop();
  IdleLoop(const IdleLoop&) = delete;
  IdleLoop& operator=(const IdleLoop&) = delete;
  ~IdleLoop();

  asio::io_context& io() { return *io_; }

 private:
  std::unique_ptr<asio::io_context> io_;
};

}  // namespace vusk::fsmodel
