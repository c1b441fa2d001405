#include "vusk/segment/buffer_stock.hpp"

#include <algorithm>
#include <bit>
#include <utility>

#include "vusk/common/huge_pages.hpp"

namespace vusk::segment {
namespace {

constexpr std::size_t kSmallest = 4096;
constexpr std::size_t kHugePage = kHugePageSize;

// Room a new buffer gets: small ones by powers of two, large ones by whole
// huge pages, so buffers for reads of like sizes serve each other.
std::size_t rounded(std::size_t room) {
  if (room < kHugePage) return std::bit_ceil(std::max(room, kSmallest));
  return (room + kHugePage - 1) / kHugePage * kHugePage;
}

}  // namespace

std::shared_ptr<BufferStock> BufferStock::make(std::size_t cap) {
  return std::shared_ptr<BufferStock>(new BufferStock(cap));
}

std::string BufferStock::take(std::size_t room) {
  {
    const std::lock_guard lock(mutex_);
    // A small take is served by the smallest buffer kept, as a new one
    // would be that size too: else small copies would fill the stock with
    // buffers no take could use.
    const auto it = kept_.lower_bound(room);
    if (it != kept_.end() && it->first / 2 <= std::max(room, kSmallest)) {
      std::string buffer = std::move(it->second);
      kept_bytes_ -= it->first;
      kept_.erase(it);
      return buffer;
    }
  }
  std::string buffer;
  reserve_with_huge_pages(buffer, rounded(room));
  return buffer;
}

void BufferStock::give(std::string buffer) {
  buffer.clear();
  const std::size_t capacity = buffer.capacity();
  if (capacity < kSmallest) return;  // nothing worth keeping
  std::unique_lock lock(mutex_);
  if (capacity > cap_ - kept_bytes_) {
    lock.unlock();  // freed outside the lock
    return;
  }
  kept_bytes_ += capacity;
  kept_.emplace(capacity, std::move(buffer));
}

std::shared_ptr<std::string> BufferStock::lend(std::string buffer) {
  return std::shared_ptr<std::string>(new std::string(std::move(buffer)),
                                      [stock = shared_from_this()](std::string* lent) {
                                        stock->give(std::move(*lent));
                                        delete lent;
                                      });
}

std::shared_ptr<const std::string> BufferStock::copy(std::string_view bytes) {
  std::string buffer = take(bytes.size());
  buffer.assign(bytes);
  return lend(std::move(buffer));
}

std::size_t BufferStock::kept_bytes() const {
  const std::lock_guard lock(mutex_);
  return kept_bytes_;
}

}  // namespace vusk::segment
