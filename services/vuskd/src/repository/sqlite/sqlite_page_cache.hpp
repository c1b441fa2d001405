#pragma once
// SQLite's own page cache, passed through, except that a truncation that
// can find no page to drop is not passed on.
//
// Every transaction's end truncates the cache to the database's size. The
// default cache remembers only the largest page number it has ever held
// since its last truncation, and scans its whole hash table when that lies
// far beyond the limit. A B-tree rebalance parks a page for a moment at the
// number of the lock-byte page (a gigabyte in), so after most stores that
// split a page the commit scanned every bucket of a cache sized for
// thousands of pages. Here each cache tracks the largest number a page was
// created at, and the numbers pages were moved to above it until they move
// on, and passes a truncation on only when one of those reaches the limit.

namespace vusk::vuskd::repository::sqlite {

// Installs the cache for the process, before SQLite's first use; false
// when SQLite was already in use (then its own cache stays).
bool install_page_cache();

}  // namespace vusk::vuskd::repository::sqlite
