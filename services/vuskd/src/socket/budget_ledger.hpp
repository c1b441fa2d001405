#pragma once
// BudgetLedger: who holds how many of the daemon's request bytes, and who
// waits for more. Pure bookkeeping: the caller asks and gives back on
// behalf of a holder and wakes the holders each call reports as granted.
//
// The total held never passes the capacity, which is at least one largest
// request (`largest`), so that any single honest request can get through.
// Deadlock cannot happen while every holder is part-way through a request:
//   - one holder at a time is privileged; it may take the whole capacity,
//     the others only while `largest` bytes stay free;
//   - privilege goes to the longest waiter that has begun a request (an
//     idle connection waiting to read never holds it), and is kept until the holder's
//     request is complete at a clean boundary (no bytes of a next request
//     read with it), so a privileged request always has room to finish
//     once completed requests have given their bytes back;
//   - waiters are served first come, first served; a privileged holder's
//     ask goes before the queue.

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <vector>

namespace vusk::vuskd::socket {

class BudgetLedger {
 public:
  using Id = std::uint64_t;

  BudgetLedger(std::uint64_t capacity, std::uint64_t largest);

  // Asks `amount` more bytes for `id` (one ask at a time per holder);
  // `started` when `id` holds bytes of a request it has not finished.
  // True: granted now. False: `id` waits; a later call reports the grant.
  bool ask(Id id, std::uint64_t amount, bool started);
  // Gives back `amount` of what `id` holds; the holders granted as a result.
  std::vector<Id> give_back(Id id, std::uint64_t amount);
  // `id`'s request is complete; `clean` when nothing past its end was read.
  // A privileged holder keeps its privilege across an unclean end (the
  // bytes it read belong to its next request).
  std::vector<Id> request_done(Id id, bool clean);
  // `id` goes away: it stops waiting and gives back all it holds.
  std::vector<Id> leave(Id id);

  std::uint64_t capacity() const { return capacity_; }
  std::uint64_t held() const { return held_; }
  std::uint64_t held_by(Id id) const;
  bool waiting(Id id) const;
  std::optional<Id> privileged() const { return privileged_; }

 private:
  bool fits(Id id, std::uint64_t amount) const;
  std::vector<Id> pump();

  std::uint64_t capacity_;
  std::uint64_t largest_;
  std::uint64_t held_ = 0;
  std::map<Id, std::uint64_t> holders_;
  struct Ask {
    Id id;
    std::uint64_t amount;
    bool started;
  };
  std::deque<Ask> queue_;
  std::optional<Ask> privileged_ask_;  // the privileged holder's waiting ask
  std::optional<Id> privileged_;
};

}  // namespace vusk::vuskd::socket
