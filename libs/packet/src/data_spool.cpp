/*
 * Collects appended bytes in a list of strings whose reserved sizes start at next_block_ and
 * double up to kLargestBlock, so bytes already stored never move; replay hands each block to the
 * sink in append order.
 */
#include "vusk/packet/data_spool.hpp"

#include <algorithm>

namespace vusk::packet {

Result<void> MemorySpool::append(std::string_view bytes) {
  while (!bytes.empty()) {
    // A block is full once its size reaches its capacity, and only then is a new one reserved.
    if (blocks_.empty() || blocks_.back().size() == blocks_.back().capacity()) {
      blocks_.emplace_back().reserve(next_block_);
      next_block_ = std::min(next_block_ * 2, kLargestBlock);
    }
    std::string& block = blocks_.back();
    const std::size_t take = std::min(block.capacity() - block.size(), bytes.size());
    block.append(bytes.substr(0, take));
    bytes.remove_prefix(take);
    size_ += take;
  }
  return {};
}

Result<void> MemorySpool::replay(const Sink& sink) {
  for (const std::string& block : blocks_) sink(block);
  return {};
}

void MemorySpool::reserve(std::uint64_t total) {
  if (total >= kLargestBlock) next_block_ = kLargestBlock;
}

}  // namespace vusk::packet
