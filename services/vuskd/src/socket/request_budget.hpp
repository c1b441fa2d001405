#pragma once
// RequestBudget: the daemon-wide bound on request bytes read and not yet
// handled, shared by every stream session. A session reserves room before
// each read; when there is none it stops reading and waits until completed
// requests give theirs back (BudgetLedger says who goes next). Safe from
// any thread.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/experimental/concurrent_channel.hpp>

#include "socket/budget_ledger.hpp"

namespace vusk::vuskd::socket {

class RequestBudget {
 public:
  using Wake = asio::experimental::concurrent_channel<void(std::error_code, bool)>;

  // `capacity` is raised to `largest` when below it.
  RequestBudget(std::uint64_t capacity, std::uint64_t largest);

  std::uint64_t capacity() const;
  std::uint64_t held() const;

  // One session's share. Not thread-safe itself: one session uses it.
  class Holder {
   public:
    Holder(std::shared_ptr<RequestBudget> budget, const asio::any_io_executor& executor);
    Holder(const Holder&) = delete;
    Holder& operator=(const Holder&) = delete;
    ~Holder();  // gives back all

    // Waits until this holder holds at least `bytes`; `started` when it
    // holds bytes of an unfinished request. False when cancel() ended the
    // wait; the holder then holds nothing.
    asio::awaitable<bool> reserve(std::uint64_t bytes, bool started);
    // Gives back what it holds above `bytes`.
    void shrink_to(std::uint64_t bytes);
    // The request is complete; `clean` when nothing past it was read.
    void request_done(bool clean);
    // Ends a wait in reserve() soon.
    void cancel();
    std::uint64_t held() const { return held_; }

   private:
    std::shared_ptr<RequestBudget> budget_;
    BudgetLedger::Id id_;
    std::shared_ptr<Wake> wake_;
    std::uint64_t held_ = 0;
  };

 private:
  BudgetLedger::Id enter(std::shared_ptr<Wake> wake);
  void wake_all(const std::vector<BudgetLedger::Id>& ids);  // with mutex_ held

  mutable std::mutex mutex_;
  BudgetLedger ledger_;
  BudgetLedger::Id next_id_ = 1;
  std::map<BudgetLedger::Id, std::shared_ptr<Wake>> wakes_;
};

}  // namespace vusk::vuskd::socket
