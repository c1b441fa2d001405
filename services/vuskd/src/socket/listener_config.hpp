#pragma once
// ListenerConfig: what every session of the daemon reads and only the
// listener manager changes: the transports HELLO advertises, the disabled
// command words, the version text and the start time.

#include <chrono>
#include <cstddef>
#include <memory>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "vusk/packet/tai.hpp"

namespace vusk::vuskd::socket {

class RequestBudget;  // request_budget.hpp: only the sessions and the runner use it

// The advertised transport texts, one Transport greeting header each, in
// list order. Readers take the lock shared; the listener manager replaces
// the list under the exclusive lock.
struct TransportList {
  mutable std::shared_mutex mutex;
  std::vector<std::string> entries;

  std::vector<std::string> snapshot() const;
  void replace(std::vector<std::string> next);
};

struct ListenerConfig {
  // An empty transport list, no disabled word, no version text.
  explicit ListenerConfig(packet::Tai start_time)
      : transports(std::make_shared<TransportList>()), start(start_time) {}

  std::shared_ptr<TransportList> transports;
  // Disabled command words with their mark, e.g. "🖧STORE".
  std::set<std::string, std::less<>> disabled;
  std::string version;
  packet::Tai start;  // Uptime counts whole seconds from here
  // Connections each QUIB listener keeps in the handshake at once.
  std::size_t quib_max_handshakes = 1024;
  // Request bytes all stream sessions may hold at once; none: no bound.
  std::shared_ptr<RequestBudget> request_budget;
  // A stream connection whose first request is not complete this long
  // after it was accepted is closed; zero: never.
  std::chrono::milliseconds first_request_timeout{0};

  bool is_disabled(std::string_view word) const { return disabled.find(word) != disabled.end(); }
};

}  // namespace vusk::vuskd::socket
