/*
 * The list is copied out under the shared lock and replaced under the exclusive one, so a reader
 * gets either the whole old list or the whole new list.
 */
#include "socket/listener_config.hpp"

#include <mutex>

namespace vusk::vuskd::socket {

std::vector<std::string> TransportList::snapshot() const {
  std::shared_lock lock(mutex);
  return entries;
}

void TransportList::replace(std::vector<std::string> next) {
  std::unique_lock lock(mutex);
  entries = std::move(next);
}

}  // namespace vusk::vuskd::socket
