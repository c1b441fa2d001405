#pragma once
// InodeTable: the kernel's 64-bit node numbers and this client's coordinate
// paths. A path's number is computed, not allocated (BLAKE3 of the root,
// a zero byte and the path), so a file keeps its number across lookups,
// listings and restarts. The table remembers, per number handed out, the
// path, whether it is a directory, the kernel lookups outstanding and
// whether the entry stays until it is explicitly removed.
//
// Copies of the handle share one table behind a read-write lock; no
// operation fails, and none calls out while holding the lock. The table has
// no size bound: entries leave through forget, remove and remove_subtree.

#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vusk::fuse {

inline constexpr std::uint64_t kRootInode = 1;

struct InodeEntry {
  std::string path;  // exactly as first inserted
  std::uint64_t lookups = 0;
  bool is_dir = false;
  bool kept = false;  // exempt from removal by forget; never cleared
};

class InodeTable {
 public:
  // A table holding only the root: inode 1, `root`, directory, one lookup, kept.
  explicit InodeTable(std::string root);

  const std::string& root() const { return root_; }

  // The number of `path` under this root: 1 for the root itself, else the
  // first 8 digest bytes read little-endian, with 0 and 1 raised to 2 and 3.
  std::uint64_t inode_of(std::string_view path) const;

  // Creates the entry when missing (an existing one keeps its path and
  // kind), counts one lookup when asked and marks it kept when asked.
  std::uint64_t insert(std::string_view path, bool is_dir, bool count_lookup, bool keep);

  std::optional<InodeEntry> lookup(std::uint64_t ino) const;

  // Lowers the lookup count by `n` (never below 0) and drops the entry when
  // n reached the old count and it is not kept. The root stays.
  void forget(std::uint64_t ino, std::uint64_t n);

  // Drops the entry of `path`, kept or not; the root stays (returns 1).
  std::uint64_t remove(std::string_view path);

  // Drops `path` and every path below it; the root stays.
  void remove_subtree(std::string_view path);

  // Copies of the entries directly below `dir`, in no particular order.
  std::vector<InodeEntry> children_of(std::string_view dir) const;

 private:
  struct Inner {
    std::shared_mutex mutex;
    std::unordered_map<std::uint64_t, InodeEntry> entries;
  };

  std::string root_;
  std::shared_ptr<Inner> inner_;
};

}  // namespace vusk::fuse
