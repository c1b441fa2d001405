/*
 * Maps model paths to stable inode numbers and tracks the kernel's lookup counts for them. Each
 * number comes from a hash of the root and the path, so a path always gets the same number. The
 * entry map is held through inner_ and guarded by its mutex: insert adds entries and counts
 * lookups, forget lowers the counts and drops entries, and the remaining methods work on the
 * stored paths.
 */
#include "vusk/fuse/inode_table.hpp"

#include <cstring>
#include <mutex>

#include "vusk/vsb3/blake3.hpp"

namespace vusk::fuse {

InodeTable::InodeTable(std::string root) : root_(std::move(root)), inner_(std::make_shared<Inner>()) {
  // The root entry exists from construction, and forget, remove and remove_subtree never erase it.
  inner_->entries.emplace(kRootInode, InodeEntry{root_, 1, true, true});
}

std::uint64_t InodeTable::inode_of(std::string_view path) const {
  if (path == root_) return kRootInode;
  // The NUL between root and path keeps different splits of the same bytes from hashing alike.
  const Bytes32 digest = vsb3::Blake3Hasher::plain()
                             .update(std::string_view(root_))
                             .update(std::string_view("\0", 1))
                             .update(path)
                             .finalize();
  std::uint64_t n = 0;
  // The first eight digest bytes are read little-endian, and 0 and 1 become 2 and 3, so a hashed
  // number is never below 2.
  for (int i = 7; i >= 0; --i) n = (n << 8) | digest[static_cast<std::size_t>(i)];
  if (n < 2) n |= 2;
  return n;
}

std::uint64_t InodeTable::insert(std::string_view path, bool is_dir, bool count_lookup, bool keep) {
  const std::uint64_t ino = inode_of(path);
  std::unique_lock lock(inner_->mutex);
  auto [it, created] = inner_->entries.try_emplace(ino);
  // An existing entry keeps its stored path and type; only its count and its kept mark can change.
  if (created) {
    it->second.path = std::string(path);
    it->second.is_dir = is_dir;
  }
  if (count_lookup) ++it->second.lookups;
  if (keep) it->second.kept = true;
  return ino;
}

std::optional<InodeEntry> InodeTable::lookup(std::uint64_t ino) const {
  std::shared_lock lock(inner_->mutex);
  auto it = inner_->entries.find(ino);
  if (it == inner_->entries.end()) return std::nullopt;
  return it->second;
}

void InodeTable::forget(std::uint64_t ino, std::uint64_t n) {
  if (ino == kRootInode) return;
  std::unique_lock lock(inner_->mutex);
  auto it = inner_->entries.find(ino);
  if (it == inner_->entries.end()) return;
  const std::uint64_t old = it->second.lookups;
  // With 3 lookups, forgetting 2 leaves 1; forgetting 5 leaves 0 and erases the entry unless it is
  // kept.
  it->second.lookups = n > old ? 0 : old - n;
  if (n >= old && !it->second.kept) inner_->entries.erase(it);
}

std::uint64_t InodeTable::remove(std::string_view path) {
  if (path == root_) return kRootInode;
  const std::uint64_t ino = inode_of(path);
  std::unique_lock lock(inner_->mutex);
  inner_->entries.erase(ino);
  return ino;
}

void InodeTable::remove_subtree(std::string_view path) {
  if (path == root_) return;
  std::string prefix(path);
  while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
  // Trailing slashes are stripped before one is added, so "//a/" and "//a" both give the prefix
  // "//a/".
  prefix.push_back('/');
  std::unique_lock lock(inner_->mutex);
  for (auto it = inner_->entries.begin(); it != inner_->entries.end();) {
    const std::string& p = it->second.path;
    // The root entry is never removed, even when its path lies below.
    if (it->first != kRootInode && (p == path || p.starts_with(prefix))) {
      it = inner_->entries.erase(it);
    } else {
      ++it;
    }
  }
}

std::vector<InodeEntry> InodeTable::children_of(std::string_view dir) const {
  std::string prefix(dir);
  // Only direct children count: for dir "//a", "//a/b" is listed and "//a/b/c" is skipped, and the
  // root "//" already ends in '/' and is used as it is.
  if (!prefix.ends_with('/')) prefix.push_back('/');
  std::vector<InodeEntry> out;
  std::shared_lock lock(inner_->mutex);
  for (const auto& [ino, entry] : inner_->entries) {
    const std::string& p = entry.path;
    if (p == dir || !p.starts_with(prefix)) continue;
    if (std::string_view(p).substr(prefix.size()).find('/') != std::string_view::npos) continue;
    out.push_back(entry);
  }
  return out;
}

}  // namespace vusk::fuse
