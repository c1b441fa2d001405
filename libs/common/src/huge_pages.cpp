/*
 * Asks Linux to back large buffers with transparent huge pages. On other systems, or without
 * MADV_HUGEPAGE, the calls do nothing.
 */
#include "vusk/common/huge_pages.hpp"

#include <cstdint>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace vusk {

namespace {
constexpr std::uintptr_t kHugePage = kHugePageSize;
}

void advise_huge_pages(void* data, std::size_t size) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  if (data == nullptr || size < kHugePageAdviceMin) return;
  const auto start = reinterpret_cast<std::uintptr_t>(data);
  // Rounds the start up and the end down to huge-page boundaries, so only whole huge pages inside
  // the buffer are advised. A buffer spanning no whole page is skipped.
  const std::uintptr_t first = (start + kHugePage - 1) & ~(kHugePage - 1);
  const std::uintptr_t last = (start + size) & ~(kHugePage - 1);
  if (last <= first) return;
  (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#else
  (void)data;
  (void)size;
#endif
}

void reserve_with_huge_pages(std::string& buffer, std::size_t size) {
  // Does nothing when capacity already suffices. Otherwise it advises the whole new capacity, not
  // just size. madvise failures are ignored.
  if (buffer.capacity() >= size) return;
  buffer.reserve(size);
  advise_huge_pages(buffer.data(), buffer.capacity());
}

}  // namespace vusk
