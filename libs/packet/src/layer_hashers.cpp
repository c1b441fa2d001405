/*
 * Feeds the same data to several deferred-prefix hashers and skips null entries. Small inputs, or
 * fewer than two hashers, go through in 64 KiB pieces on this thread. Larger ones give each hasher
 * after the first its own thread, and any thread that cannot start leaves its hasher to this
 * thread.
 */
#include "vusk/packet/layer_hashers.hpp"

#include <system_error>
#include <thread>
#include <vector>

namespace vusk::packet {

void update_layer_hashers(std::span<vsb3::DeferredPrefixHasher* const> hashers,
                          std::string_view data) {
  std::vector<vsb3::DeferredPrefixHasher*> live;
  for (vsb3::DeferredPrefixHasher* hasher : hashers) {
    if (hasher != nullptr) live.push_back(hasher);
  }
  if (data.size() < kParallelLayerHashMin || live.size() < 2) {
    constexpr std::size_t kPiece = std::size_t{64} << 10;
    for (std::size_t done = 0; done < data.size(); done += kPiece) {
      const std::string_view piece = data.substr(done, kPiece);
      for (vsb3::DeferredPrefixHasher* hasher : live) hasher->update(piece);
    }
    return;
  }
  // The first hasher stays on this thread; each other one gets a thread,
  // joined before returning (the threads only read `data`).
  std::vector<std::thread> helpers;
  helpers.reserve(live.size() - 1);
  std::vector<vsb3::DeferredPrefixHasher*> here{live.front()};
  for (std::size_t i = 1; i < live.size(); ++i) {
    try {
      // The lambda captures the view and not the bytes, so data must stay alive until the joins
      // below.
      helpers.emplace_back([hasher = live[i], data] { hasher->update(data); });
    } catch (const std::system_error&) {
      here.push_back(live[i]);
    }
  }
  for (vsb3::DeferredPrefixHasher* hasher : here) hasher->update(data);
  for (std::thread& helper : helpers) helper.join();
}

}  // namespace vusk::packet
