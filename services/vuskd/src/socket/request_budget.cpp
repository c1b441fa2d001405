/*
 * Puts BudgetLedger behind one mutex and gives each session a Holder with a one-slot channel. A
 * holder enters under a fresh id and asks the ledger for bytes; when refused, it waits on its
 * channel. Each ledger call that frees room returns the ids it granted, and wake_all signals their
 * channels. A holder's destructor leaves the ledger, giving back all it held.
 */
#include "socket/request_budget.hpp"

#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

namespace vusk::vuskd::socket {

RequestBudget::RequestBudget(std::uint64_t capacity, std::uint64_t largest)
    : ledger_(capacity, largest) {}

std::uint64_t RequestBudget::capacity() const {
  std::lock_guard lock(mutex_);
  return ledger_.capacity();
}

std::uint64_t RequestBudget::held() const {
  std::lock_guard lock(mutex_);
  return ledger_.held();
}

BudgetLedger::Id RequestBudget::enter(std::shared_ptr<Wake> wake) {
  std::lock_guard lock(mutex_);
  const BudgetLedger::Id id = next_id_++;
  wakes_.emplace(id, std::move(wake));
  return id;
}

void RequestBudget::wake_all(const std::vector<BudgetLedger::Id>& ids) {
  // A waiter's channel has room for its one grant; the send completes its
  // wait on the waiter's own executor, never here.
  for (const BudgetLedger::Id id : ids) {
    // Ids whose holder has already erased its channel are skipped.
    const auto found = wakes_.find(id);
    if (found != wakes_.end()) found->second->try_send(std::error_code{}, true);
  }
}

RequestBudget::Holder::Holder(std::shared_ptr<RequestBudget> budget,
                              const asio::any_io_executor& executor)
    : budget_(std::move(budget)), wake_(std::make_shared<Wake>(executor, 1)) {
  id_ = budget_->enter(wake_);
}

RequestBudget::Holder::~Holder() {
  std::lock_guard lock(budget_->mutex_);
  budget_->wakes_.erase(id_);
  budget_->wake_all(budget_->ledger_.leave(id_));
}

asio::awaitable<bool> RequestBudget::Holder::reserve(std::uint64_t bytes, bool started) {
  // Already enough is held, so the ledger is not touched: holding 4096 and asking for 1 returns at
  // once.
  if (held_ >= bytes) co_return true;
  // Only the shortfall is asked for: holding 1 and wanting 4097 asks for 4096.
  const std::uint64_t more = bytes - held_;
  bool granted = false;
  {
    std::lock_guard lock(budget_->mutex_);
    granted = budget_->ledger_.ask(id_, more, started);
  }
  if (!granted) {
    std::error_code ec;
    co_await wake_->async_receive(asio::redirect_error(asio::use_awaitable, ec));
    std::lock_guard lock(budget_->mutex_);
    // A cancelled wait may still have been granted just before; the ledger
    // knows what is held either way.
    granted = !budget_->ledger_.waiting(id_);
    // Still waiting means the wait was cancelled: leaving drops the pending ask and frees what was
    // held, which may grant others.
    if (!granted) budget_->wake_all(budget_->ledger_.leave(id_));
  }
  std::lock_guard lock(budget_->mutex_);
  // Read back from the ledger rather than summed, so it matches after a grant or after leaving.
  held_ = budget_->ledger_.held_by(id_);
  co_return granted;
}

void RequestBudget::Holder::shrink_to(std::uint64_t bytes) {
  if (held_ <= bytes) return;
  std::lock_guard lock(budget_->mutex_);
  budget_->wake_all(budget_->ledger_.give_back(id_, held_ - bytes));
  held_ = budget_->ledger_.held_by(id_);
}

void RequestBudget::Holder::request_done(bool clean) {
  std::lock_guard lock(budget_->mutex_);
  budget_->wake_all(budget_->ledger_.request_done(id_, clean));
}

// Cancels the pending receive, so a waiting reserve() resumes with an error and asks the ledger
// what it got.
void RequestBudget::Holder::cancel() { wake_->cancel(); }

}  // namespace vusk::vuskd::socket
