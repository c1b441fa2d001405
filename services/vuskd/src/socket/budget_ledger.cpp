/*
 * Every public change to holders, waiters or privilege ends in pump, which grants asks in order
 * until one no longer fits and returns the ids granted during that call. The privileged ask is
 * tried before the queue front. When the front cannot fit and no holder is privileged, pump makes
 * the first started waiter privileged and loops again.
 */
#include "socket/budget_ledger.hpp"

#include <algorithm>

namespace vusk::vuskd::socket {

// Capacity is raised to at least `largest`. For example, capacity 100 with largest 150 gives 150,
// so a privileged holder can always take one whole largest request.
BudgetLedger::BudgetLedger(std::uint64_t capacity, std::uint64_t largest)
    : capacity_(std::max(capacity, largest)), largest_(largest) {}

std::uint64_t BudgetLedger::held_by(Id id) const {
  const auto found = holders_.find(id);
  return found == holders_.end() ? 0 : found->second;
}

bool BudgetLedger::waiting(Id id) const {
  if (privileged_ask_ && privileged_ask_->id == id) return true;
  return std::any_of(queue_.begin(), queue_.end(), [id](const Ask& a) { return a.id == id; });
}

bool BudgetLedger::fits(Id id, std::uint64_t amount) const {
  // Everyone but the privileged holder must leave `largest` bytes free. With capacity 1000,
  // largest 300 and 500 held, another holder may get at most 200 more, while the privileged one
  // may get up to 500.
  const std::uint64_t keep_free = privileged_ == id ? 0 : largest_;
  // An amount above capacity never fits, not even for the privileged holder, so such an ask keeps
  // waiting.
  return amount <= capacity_ && held_ + amount + keep_free <= capacity_;
}

bool BudgetLedger::ask(Id id, std::uint64_t amount, bool started) {
  if (privileged_ == id) {
    privileged_ask_ = Ask{id, amount, started};
  } else {
    queue_.push_back(Ask{id, amount, started});
  }
  const std::vector<Id> granted = pump();
  // Nothing but this ask changed, so nobody else can have been granted.
  return std::find(granted.begin(), granted.end(), id) != granted.end();
}

std::vector<BudgetLedger::Id> BudgetLedger::give_back(Id id, std::uint64_t amount) {
  const auto found = holders_.find(id);
  if (found == holders_.end()) return {};
  // Giving back more than is held is clamped to what is held. An unknown id changes nothing and
  // returns no grants.
  amount = std::min(amount, found->second);
  found->second -= amount;
  held_ -= amount;
  if (found->second == 0) holders_.erase(found);
  return pump();
}

std::vector<BudgetLedger::Id> BudgetLedger::request_done(Id id, bool clean) {
  // Privilege is dropped only on a clean end with no ask outstanding. A privileged holder whose
  // ask still waits keeps its place ahead of the queue.
  if (privileged_ == id && clean && !privileged_ask_) privileged_.reset();
  return pump();
}

std::vector<BudgetLedger::Id> BudgetLedger::leave(Id id) {
  if (privileged_ask_ && privileged_ask_->id == id) privileged_ask_.reset();
  if (privileged_ == id) privileged_.reset();
  queue_.erase(std::remove_if(queue_.begin(), queue_.end(), [id](const Ask& a) { return a.id == id; }),
               queue_.end());
  const auto found = holders_.find(id);
  if (found != holders_.end()) {
    held_ -= found->second;
    holders_.erase(found);
  }
  return pump();
}

std::vector<BudgetLedger::Id> BudgetLedger::pump() {
  std::vector<Id> granted;
  const auto grant = [&](const Ask& a) {
    holders_[a.id] += a.amount;
    held_ += a.amount;
    granted.push_back(a.id);
  };
  while (true) {
    if (privileged_ask_ && fits(privileged_ask_->id, privileged_ask_->amount)) {
      grant(*privileged_ask_);
      privileged_ask_.reset();
      continue;
    }
    if (queue_.empty()) break;
    if (fits(queue_.front().id, queue_.front().amount)) {
      grant(queue_.front());
      queue_.pop_front();
      continue;
    }
    // While a holder is privileged, the blocked front waits for it instead of another promotion,
    // so at most one holder is privileged at a time.
    if (privileged_) break;
    // The longest waiter part-way through a request may use the room kept
    // free; one that has not begun a request would hold it for nothing.
    const auto lead = std::find_if(queue_.begin(), queue_.end(), [](const Ask& a) { return a.started; });
    if (lead == queue_.end()) break;
    privileged_ = lead->id;
    privileged_ask_ = *lead;
    queue_.erase(lead);
  }
  return granted;
}

}  // namespace vusk::vuskd::socket
