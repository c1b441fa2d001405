#include "vusk/client/packet_store.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "vusk/common/huge_pages.hpp"

namespace vusk::client {
namespace {

constexpr std::size_t kLargePage = kHugePageSize;
// Threads that fault in one block ahead.
constexpr std::size_t kFaultThreads = 4;

std::size_t round_up(std::size_t n, std::size_t to) { return (n + to - 1) / to * to; }

}  // namespace

// One mapping, aligned to a large page so that every 2 MiB of it can be one.
struct PacketStore::Block {
  char* at = nullptr;
  std::size_t size = 0;

  explicit Block(std::size_t wanted) : size(round_up(wanted, kLargePage)) {
    // Mapped one large page longer, then trimmed to an aligned start.
    const std::size_t span = size + kLargePage;
    void* mapped = ::mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) throw std::bad_alloc();
    const auto start = reinterpret_cast<std::uintptr_t>(mapped);
    const std::uintptr_t aligned = round_up(start, kLargePage);
    if (aligned > start) ::munmap(mapped, aligned - start);
    const std::uintptr_t end = start + span;
    if (end > aligned + size) ::munmap(reinterpret_cast<void*>(aligned + size), end - aligned - size);
    at = reinterpret_cast<char*>(aligned);
#ifdef MADV_HUGEPAGE
    // Only advice: where it is refused, the pages are small ones.
    (void)::madvise(at, size, MADV_HUGEPAGE);
#endif
  }
  ~Block() { ::munmap(at, size); }
  Block(const Block&) = delete;
  Block& operator=(const Block&) = delete;

  // Faults every page in at once; where the call is unknown or refused,
  // the first copy into them does. Memory the host of a virtual machine
  // has taken back costs it a slow fault per large page, and those go on
  // side by side: the block is faulted in slices on several threads.
  void fault_in() {
#ifdef MADV_POPULATE_WRITE
    const std::size_t pages = size / kLargePage;
    const std::size_t slices = std::min(pages, kFaultThreads);
    if (slices == 0) return;
    std::vector<std::thread> helpers;
    for (std::size_t i = 1; i < slices; ++i) {
      try {
        helpers.emplace_back([this, i, pages, slices] { fault_slice(i, pages, slices); });
      } catch (const std::system_error&) {
        fault_slice(i, pages, slices);
      }
    }
    fault_slice(0, pages, slices);
    for (std::thread& helper : helpers) helper.join();
#endif
  }
  void fault_slice(std::size_t i, std::size_t pages, std::size_t slices) {
#ifdef MADV_POPULATE_WRITE
    const std::size_t first = pages * i / slices;
    const std::size_t last = pages * (i + 1) / slices;
    (void)::madvise(at + first * kLargePage, (last - first) * kLargePage, MADV_POPULATE_WRITE);
#endif
  }
};

PacketStore::~PacketStore() {
  // A block still being made is waited for, then dropped.
  if (ahead_.valid()) ahead_.wait();
}

std::size_t PacketStore::next_size(std::size_t packets) const {
  const std::size_t grown = std::clamp(mapped_, kLargePage, kBlockBytes);
  // Packets of the largest size kept so far: a count that would need more
  // than a grown block is no reason to map more, only a small one to map
  // less. Large pages cost a fault each, so whole ones are mapped.
  if (largest_ == 0 || packets > grown / largest_) return grown;
  return std::min(grown, round_up(std::max<std::size_t>(packets, 1) * largest_, kLargePage));
}

HeldBytes PacketStore::keep(std::string_view bytes, std::size_t later) {
  largest_ = std::max(largest_, bytes.size());
  if (!block_ || block_->size - used_ < bytes.size()) {
    std::shared_ptr<Block> next;
    if (ahead_.valid()) next = ahead_.get();
    if (!next || next->size < bytes.size()) {
      const std::size_t packets = later == kUnknownLater ? later : later + 1;
      next = std::make_shared<Block>(std::max(next_size(packets), bytes.size()));
    }
    block_ = std::move(next);
    used_ = 0;
    mapped_ += block_->size;
    // The packets still expected that the rest of this block cannot take,
    // each taken as large as the largest so far.
    const std::size_t fit = (block_->size - bytes.size()) / std::max<std::size_t>(largest_, 1);
    const std::size_t beyond = later > fit ? later - fit : 0;
    if (beyond != 0) {
      try {
        ahead_ = std::async(std::launch::async, [size = next_size(beyond)] {
          auto block = std::make_shared<Block>(size);
          block->fault_in();
          return block;
        });
      } catch (const std::system_error&) {
        // No thread for it: the next block is made when it is needed.
      }
    }
  }
  char* const at = block_->at + used_;
  if (!bytes.empty()) std::memcpy(at, bytes.data(), bytes.size());
  used_ += bytes.size();
  return HeldBytes{block_, std::string_view(at, bytes.size())};
}

}  // namespace vusk::client
