/*
 * Keeps packets by hash in a least-recently-used cache bounded by bytes. slots_ maps each hash to
 * its shared packet and to its position in ages_, whose front is the newest entry.
 */
#include "vusk/fsmodel/packet_cache.hpp"

namespace vusk::fsmodel {

PacketCache::Entry PacketCache::find(std::string_view hash) {
  const auto it = slots_.find(hash);
  if (it == slots_.end()) return nullptr;
  // A hit moves the hash to the front, so it is evicted last.
  ages_.splice(ages_.begin(), ages_, it->second.age);
  return it->second.packet;
}

PacketCache::Entry PacketCache::insert(std::string_view hash, std::string packet) {
  auto entry = std::make_shared<const std::string>(std::move(packet));
  // A packet larger than the whole budget is handed back but never cached.
  if (entry->size() > max_bytes_) return entry;
  // If the hash is already cached, the stored packet is returned and the new copy is dropped.
  if (auto it = slots_.find(hash); it != slots_.end()) {
    ages_.splice(ages_.begin(), ages_, it->second.age);
    return it->second.packet;
  }
  // The oldest entries are evicted until the new packet fits within max_bytes_.
  while (!ages_.empty() && bytes_ + entry->size() > max_bytes_) {
    const auto oldest = slots_.find(ages_.back());
    bytes_ -= oldest->second.packet->size();
    slots_.erase(oldest);
    ages_.pop_back();
  }
  ages_.emplace_front(hash);
  slots_.emplace(std::string(hash), Slot{entry, ages_.begin()});
  bytes_ += entry->size();
  return entry;
}

}  // namespace vusk::fsmodel
