#pragma once
// advise_huge_pages: asks the kernel to back a large buffer that is about
// to be filled with huge pages, so filling it takes one page fault per
// 2 MiB rather than one per 4 KiB. Fresh buffers of tens of MiB (a whole
// stream segment) otherwise spend more time in page faults than in
// copying. Only the 2 MiB-aligned whole extents inside the range are
// advised; ranges below kHugePageAdviceMin are left alone. A hint only:
// failures are ignored and the bytes never change.

#include <cstddef>
#include <string>

namespace vusk {

// The size of a huge page here, and so the alignment that advice needs.
inline constexpr std::size_t kHugePageSize = 2 * 1024 * 1024;
inline constexpr std::size_t kHugePageAdviceMin = 4 * 1024 * 1024;

void advise_huge_pages(void* data, std::size_t size);

// Reserves room for `size` bytes in `buffer` and advises the whole of its
// storage; nothing when the buffer already has the room.
void reserve_with_huge_pages(std::string& buffer, std::size_t size);

}  // namespace vusk
