#pragma once
// The memory SQLite's page cache keeps its pages in: one block for the
// process, taken before SQLite's first use and backed by huge pages where
// the kernel has them.
//
// Otherwise each page the cache holds is a heap allocation of its own,
// first touched when the page is read in. A daemon starts with empty
// caches, and on a repository much larger than the writer's cache each
// store reads a page from each of a dozen B-trees into fresh memory: a
// heap extension and a page fault or two per page, which cost more than
// the store itself until the cache has filled. In the block the pages sit
// in memory touched once, when SQLite threads its free list through it.
// It holds what the writer's cache and a full reader pool's may keep; a
// cache that finds it used up takes its pages from the heap as before.

#include <cstddef>

namespace vusk::vuskd::repository::sqlite {

// The block's size: the writer's 32 MiB cache and sixteen readers' default
// 2000 KiB ones, rounded up.
inline constexpr std::size_t kPageMemoryBytes = 64u << 20;

// Hands SQLite the block, for database pages up to 4 KiB (the size the
// repository creates). False when SQLite is already in use or the block
// cannot be mapped; its heap serves then, as without this.
bool give_page_memory();

}  // namespace vusk::vuskd::repository::sqlite
