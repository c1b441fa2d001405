/*
 * Implements the VuskTree calls over two maps: `stored`, the committed files by path (possibly
 * shared with other trees), and buffers_, this tree's uncommitted copies. Reads and attributes
 * look in buffers_ first and fall back to stored, so a connection sees its own writes before
 * COMMIT. Writes, resizes and set_attrs go through ensure_buffer, which copies the stored file on
 * first touch. commit_file then copies a dirty buffer back into stored and counts it in commits.
 * Handle-taking calls need the handle in handles_, else Stale.
 */
#include "memory_tree.hpp"

#include <new>

#include <algorithm>

namespace vusk::nfs::testing {

TreeResult<Fattr3> MemoryTree::get_attrs(std::string_view path, bool is_dir, std::uint64_t fileid) {
  if (is_dir) return directory_attrs(rw_, fileid, nfs_now());
  const MemoryFile* f = nullptr;
  if (auto b = buffers_.find(path); b != buffers_.end()) f = &b->second.file;
  else if (auto s = stored.find(std::string(path)); s != stored.end()) f = &s->second;
  if (!f) return tree_fail(TreeErrc::NotFound, "not found");
  Fattr3 a;
  // A file without its own mode shows 0644 on a writable tree and 0444 on a read-only one; a
  // stored 0640 shows as 0640 on both.
  a.mode = f->mode.value_or(rw_ ? 0644 : 0444);
  a.uid = f->uid.value_or(0);
  a.gid = f->gid.value_or(0);
  // size and used are both the data's byte length, for example 11 for "hello world".
  a.size = a.used = f->data.size();
  a.fileid = fileid;
  a.atime = a.mtime = a.ctime = f->time;
  return a;
}

TreeResult<std::vector<DirEntry>> MemoryTree::list_dir(std::string_view path) {
  std::string prefix(path);
  // The trailing slash keeps "//g/a" from matching a sibling such as "//g/ab/x"; "//" already ends
  // in one.
  if (!prefix.ends_with('/')) prefix.push_back('/');
  std::map<std::string, DirEntry> by_name;
  for (const auto& [p, f] : stored) {
    // Skips paths outside the directory and the directory's own path.
    if (!p.starts_with(prefix) || p.size() == prefix.size()) continue;
    const std::string rest = p.substr(prefix.size());
    const auto slash = rest.find('/');
    const std::string name = rest.substr(0, slash);
    // Only the first component below the directory becomes an entry, marked a directory when more
    // follows: under "//g/a/", "//g/a/l/hello.txt" yields directory "l". emplace keeps the first,
    // so many files under one subdirectory give one name.
    by_name.emplace(name, DirEntry{name, prefix + name, slash != std::string::npos});
  }
  // Issued handles add names with no stored file yet, such as a created, uncommitted file; a name
  // already taken from stored keeps its stored entry.
  for (const HandleEntry& e : handles_.children_of(path)) {
    const std::string name = e.path.substr(prefix.size());
    by_name.emplace(name, DirEntry{name, e.path, e.is_dir});
  }
  std::vector<DirEntry> out;
  for (auto& [n, e] : by_name) out.push_back(std::move(e));
  return out;
}

TreeResult<std::string> MemoryTree::read_file(const Handle& handle, std::string_view path,
                                              std::uint64_t offset, std::uint32_t count) {
  // The handle must still be issued, even though the path is passed separately.
  if (!handles_.lookup(handle)) return tree_fail(TreeErrc::Stale);
  const std::string* data = nullptr;
  if (auto b = buffers_.find(path); b != buffers_.end()) data = &b->second.file.data;
  else if (auto s = stored.find(std::string(path)); s != stored.end()) data = &s->second.data;
  if (!data) return tree_fail(TreeErrc::NotFound, "not found");
  // An offset at or past the end gives an empty string; substr clamps count, so "hello world" at
  // offset 6 with count 100 gives "world".
  if (offset >= data->size()) return std::string();
  return data->substr(offset, count);
}

TreeResult<MemoryTree::Buffer*> MemoryTree::ensure_buffer(const Handle& handle) {
  const auto entry = handles_.lookup(handle);
  if (!entry) return tree_fail(TreeErrc::Stale);
  auto b = buffers_.find(entry->path);
  if (b == buffers_.end()) {
    Buffer fresh;
    // Starting from the stored copy keeps the bytes and attributes a partial write leaves
    // untouched; a new buffer stays clean until something changes it.
    if (auto s = stored.find(entry->path); s != stored.end()) fresh.file = s->second;
    b = buffers_.emplace(entry->path, std::move(fresh)).first;
  }
  return &b->second;
}

TreeResult<void> MemoryTree::resize_file(const Handle& handle, std::uint64_t size) {
  // Checked before any buffer is made, so a refused resize leaves none behind.
  if (size > limit) return tree_fail(TreeErrc::TooLarge);
  auto b = ensure_buffer(handle);
  if (!b) return Unexpected(b.error());
  (*b)->file.data.resize(size);
  (*b)->dirty = true;
  return {};
}

TreeResult<void> MemoryTree::set_attrs(const Handle& handle, const AttrChange& change) {
  auto b = ensure_buffer(handle);
  if (!b) return Unexpected(b.error());
  const bool was_dirty = (*b)->dirty;
  MemoryFile& f = (*b)->file;
  // Only the low 12 bits are kept: 0100644 becomes 0644.
  if (change.mode) f.mode = *change.mode & 0xfff;
  if (change.uid) f.uid = change.uid;
  if (change.gid) f.gid = change.gid;
  // An explicit mtime is taken as given; without one the nanoseconds advance by one, so the file's
  // time still changes.
  if (change.mtime) f.time = *change.mtime;
  else f.time.nseconds += 1;
  (*b)->dirty = true;
  // A change to a clean buffer is committed at once; on a dirty buffer it waits for COMMIT along
  // with the pending writes.
  if (!was_dirty) return commit_file(handle);
  return {};
}

TreeResult<std::uint32_t> MemoryTree::write_file(const Handle& handle, std::uint64_t offset,
                                                 std::string_view data) {
  if (writes_run_out_of_memory) throw std::bad_alloc();
  // offset is checked first so limit - offset cannot wrap; with the default limit of 2^40, offset
  // 2^41 is TooLarge.
  if (offset > limit || data.size() > limit - offset) return tree_fail(TreeErrc::TooLarge);
  auto b = ensure_buffer(handle);
  if (!b) return Unexpected(b.error());
  std::string& d = (*b)->file.data;
  // Grows with zero bytes: "xyz" at offset 10 of an empty file leaves ten zeros, then "xyz".
  if (d.size() < offset + data.size()) d.resize(offset + data.size());
  std::copy(data.begin(), data.end(), d.begin() + static_cast<std::ptrdiff_t>(offset));
  (*b)->file.time = NfsTime{1000, 1};
  (*b)->dirty = true;
  return static_cast<std::uint32_t>(data.size());
}

TreeResult<void> MemoryTree::check_new_path(std::string_view path) const {
  // The name is whatever follows the last '/', so "//g/a/l/new/" has an empty name and is Invalid;
  // '|' is refused anywhere in the path.
  const std::string_view name = path.substr(path.rfind('/') + 1);
  if (name.empty() || name == "." || name == ".." || path.find('|') != std::string_view::npos) {
    return tree_fail(TreeErrc::Invalid);
  }
  return {};
}

TreeResult<Handle> MemoryTree::create_file(std::string_view dir, std::string_view name,
                                           CreateMode mode) {
  const std::string path = child_path(dir, name);
  // A buffer on this tree counts as existing, just as a stored file does.
  const bool exists = stored.count(path) != 0 || buffers_.count(path) != 0;
  if (exists && mode != CreateMode::Unchecked) return tree_fail(TreeErrc::Exists);
  const Handle h = handles_.insert(path, false);
  // The new buffer is empty and already dirty, so UNCHECKED over an existing file reads back empty
  // at once and the first COMMIT stores it.
  buffers_[path] = Buffer{MemoryFile{}, true};
  return h;
}

TreeResult<void> MemoryTree::remove_file(std::string_view path) {
  // Succeeds whether or not the path existed; dropping the handle makes it Stale for later calls.
  stored.erase(std::string(path));
  buffers_.erase(std::string(path));
  handles_.remove(path, false);
  return {};
}

TreeResult<void> MemoryTree::commit_file(const Handle& handle) {
  const auto entry = handles_.lookup(handle);
  if (!entry) return tree_fail(TreeErrc::Stale);
  auto b = buffers_.find(entry->path);
  // A handle that was only looked up, never written or resized, has no buffer and is Stale here.
  if (b == buffers_.end()) return tree_fail(TreeErrc::Stale);
  // Committing a clean buffer does nothing and is not counted.
  if (!b->second.dirty) return {};
  stored[entry->path] = b->second.file;
  b->second.dirty = false;
  ++commits;
  return {};
}

}  // namespace vusk::nfs::testing
