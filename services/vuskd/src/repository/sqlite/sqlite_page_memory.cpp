#include "sqlite_page_memory.hpp"

#include <sqlite3.h>
#include <sys/mman.h>

#include <cstdint>

#include "vusk/common/huge_pages.hpp"

namespace vusk::vuskd::repository::sqlite {
namespace {

constexpr int kPageSize = 4096;

}  // namespace

bool give_page_memory() {
  // Each slot holds a page and SQLite's header for it.
  int header = 0;
  if (sqlite3_config(SQLITE_CONFIG_PCACHE_HDRSZ, &header) != SQLITE_OK) return false;
  const std::size_t slot = (static_cast<std::size_t>(kPageSize + header) + 7) & ~std::size_t{7};
  // Mapped a huge page larger, so the block can start on a huge page.
  const std::size_t mapped = kPageMemoryBytes + kHugePageSize;
  void* raw = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (raw == MAP_FAILED) return false;
  const auto start = reinterpret_cast<std::uintptr_t>(raw);
  auto* block = reinterpret_cast<char*>((start + kHugePageSize - 1) & ~(kHugePageSize - 1));
  advise_huge_pages(block, kPageMemoryBytes);
  const int slots = static_cast<int>(kPageMemoryBytes / slot);
  if (sqlite3_config(SQLITE_CONFIG_PAGECACHE, block, static_cast<int>(slot), slots) !=
      SQLITE_OK) {
    ::munmap(raw, mapped);
    return false;
  }
  // SQLite keeps using the block until the process ends.
  return true;
}

}  // namespace vusk::vuskd::repository::sqlite
