/*
 * Holds appended bytes in memory until an append would pass the memory limit, then copies them
 * into a temporary file and keeps appending there.
 */
#include "vusk/packet/spilling_spool.hpp"

#include "vusk/packet/temp_file_spool.hpp"

namespace vusk::packet {

SpillingSpool::SpillingSpool(std::uint64_t memory_limit, std::string directory)
    : memory_limit_(memory_limit), directory_(std::move(directory)), spool_(make_memory_spool()) {}

void SpillingSpool::reserve(std::uint64_t total) {
  if (spilled_ || total <= memory_limit_) spool_->reserve(total);
}

Result<void> SpillingSpool::append(std::string_view bytes) {
  // A failed copy leaves the memory spool in place; the first file error stops further copying and
  // is returned.
  if (!spilled_ && bytes.size() > memory_limit_ - spool_->size()) {
    auto file = directory_.empty() ? TempFileSpool::create() : TempFileSpool::create_in(directory_);
    if (!file) return Unexpected(std::move(file).error());
    Result<void> moved;
    VUSK_TRY(spool_->replay([&](std::string_view piece) {
      if (moved) moved = (*file)->append(piece);
    }));
    VUSK_TRY(moved);
    spool_ = std::move(*file);
    spilled_ = true;
  }
  return spool_->append(bytes);
}

}  // namespace vusk::packet
