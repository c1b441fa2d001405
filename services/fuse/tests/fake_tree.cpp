/*
 * An in-memory FsTree for tests. files holds committed contents by path, and directories are
 * implied by deeper paths and by the inode table. The first change to an inode copies its
 * committed file into a per-inode buffer. A commit copies a dirty buffer back into files and, if
 * set, into mirror. buffer_limit and memory_limit let a test force EFBIG or std::bad_alloc.
 */
#include "fake_tree.hpp"

#include <algorithm>
#include <cerrno>
#include <new>
#include <set>

namespace vusk::fuse::testing {

// A trailing slash is dropped first. A slash at index 0 or 1, which is inside the root's "//",
// gives the root: "//g/a/" gives "//g", and "//g" gives "//".
std::string FakeTree::parent_coordinate(std::string_view path) const {
  std::string p(path);
  if (p.ends_with('/')) p.pop_back();
  const auto slash = p.rfind('/');
  if (slash == std::string::npos || slash < 2) return "//";
  return p.substr(0, slash);
}

// Adds a slash only when one is missing: "//" with "g" gives "//g", and "//g" with "a" gives
// "//g/a".
std::string FakeTree::child_path(std::string_view parent, std::string_view name) const {
  std::string p(parent);
  if (!p.ends_with('/')) p.push_back('/');
  return p + std::string(name);
}

TreeResult<std::string> FakeTree::new_child_path(std::string_view parent,
                                                std::string_view name) const {
  if (name.empty() || name == "." || name == ".." || name.find('|') != std::string_view::npos) {
    return errno_error(EINVAL);
  }
  return child_path(parent, name);
}

// A path directly under the prefix is a file. A deeper one makes a directory named by its first
// segment, unless that name is already taken; a direct file always overwrites. Names known only to
// the inode table, such as new directories or uncommitted creates, are added if not already
// present. With files "//g/a/file" and "//g/a/sub/deep", listing "//g/a" gives file, and sub as a
// directory, in name order.
TreeResult<std::vector<DirEntry>> FakeTree::list_dir(std::string dir) {
  std::string prefix = dir;
  if (!prefix.ends_with('/')) prefix.push_back('/');
  std::map<std::string, bool> names;  // name -> is_dir
  for (const auto& [path, file] : files) {
    if (!path.starts_with(prefix)) continue;
    const std::string rest = path.substr(prefix.size());
    const auto slash = rest.find('/');
    if (slash == std::string::npos) {
      names[rest] = false;
    } else if (!names.contains(rest.substr(0, slash))) {
      names[rest.substr(0, slash)] = true;
    }
  }
  for (const InodeEntry& e : inodes_.children_of(dir)) {
    const std::string name = e.path.substr(e.path.rfind('/') + 1);
    if (!names.contains(name)) names[name] = e.is_dir;
  }
  std::vector<DirEntry> out;
  for (const auto& [name, is_dir] : names) {
    out.push_back(DirEntry{name, child_path(dir, name), is_dir});
    inodes_.insert(out.back().path, is_dir, false, false);
  }
  return out;
}

// Lists the whole directory on every call, which also registers every entry in the inode table.
TreeResult<std::optional<DirEntry>> FakeTree::find_entry(std::string dir, std::string name) {
  auto list = list_dir(dir);
  if (!list) return Unexpected(list.error());
  for (auto& e : *list) {
    if (e.name == name) return std::optional<DirEntry>(std::move(e));
  }
  return std::optional<DirEntry>();
}

// Committed files only; a pending buffer doesn't change what this reports.
TreeResult<FileFacts> FakeTree::file_info(std::string path) {
  auto it = files.find(path);
  if (it == files.end()) return errno_error(ENOENT);
  return FileFacts{it->second.data.size(), it->second.mtime, it->second.meta};
}

// An offset at or past the end gives an empty string; substr clamps a size that runs past the end.
TreeResult<std::string> FakeTree::read_file_range(std::string path, std::uint64_t offset,
                                                  std::uint32_t size) {
  auto it = files.find(path);
  if (it == files.end()) return errno_error(ENOENT);
  if (offset >= it->second.data.size()) return std::string();
  return it->second.data.substr(offset, size);
}

std::optional<FileFacts> FakeTree::buffer_facts(std::uint64_t ino) {
  auto it = buffers.find(ino);
  if (it == buffers.end()) return std::nullopt;
  const FakeFile& f = it->second.file;
  return FileFacts{f.data.size(), f.mtime, f.meta};
}

std::optional<std::string_view> FakeTree::buffer_bytes(std::uint64_t ino) {
  auto it = buffers.find(ino);
  if (it == buffers.end()) return std::nullopt;
  return std::string_view(it->second.file.data);
}

// EROFS is checked first, so even an existing buffer is refused on a read-only tree. A new buffer
// starts as a copy of the committed file, or as a default FakeFile if there is none. The returned
// pointer stays valid as more buffers are added, since std::map nodes don't move.
TreeResult<FakeTree::Buffer*> FakeTree::ensure_buffer(std::uint64_t ino) {
  if (!rw_) return errno_error(EROFS);
  if (auto it = buffers.find(ino); it != buffers.end()) return &it->second;
  auto entry = inodes_.lookup(ino);
  if (!entry || entry->is_dir) return errno_error(ESTALE);
  Buffer b;
  b.path = entry->path;
  if (auto f = files.find(entry->path); f != files.end()) b.file = f->second;
  return &buffers.emplace(ino, std::move(b)).first->second;
}

// The limit test is written as a subtraction so offset plus size can't overflow. The memory check
// comes after it and before any buffer exists. A gap past the old end is filled with NULs.
TreeResult<void> FakeTree::write(std::uint64_t ino, std::uint64_t offset, std::string_view data) {
  if (offset > buffer_limit || buffer_limit - offset < data.size()) return errno_error(EFBIG);
  if (offset > memory_limit) throw std::bad_alloc();
  auto b = ensure_buffer(ino);
  if (!b) return Unexpected(b.error());
  std::string& bytes = (*b)->file.data;
  if (offset + data.size() > bytes.size()) bytes.resize(offset + data.size(), '\0');
  bytes.replace(offset, data.size(), data);
  (*b)->file.mtime = unix_now();
  (*b)->dirty = true;
  return TreeResult<void>{};
}

// Unlike write, this leaves mtime as it was.
TreeResult<void> FakeTree::resize(std::uint64_t ino, std::uint64_t size) {
  if (size > buffer_limit) return errno_error(EFBIG);
  auto b = ensure_buffer(ino);
  if (!b) return Unexpected(b.error());
  (*b)->file.data.resize(size, '\0');
  (*b)->dirty = true;
  return TreeResult<void>{};
}

// Only the mode's permission bits are kept (07777). When the buffer was clean before this call,
// the change is committed at once, so chmod on a file with no pending writes lands straight away.
// A dirty buffer waits for its own commit.
TreeResult<void> FakeTree::set_attrs(std::uint64_t ino, AttrChange change) {
  auto b = ensure_buffer(ino);
  if (!b) return Unexpected(b.error());
  const bool was_dirty = (*b)->dirty;
  if (change.mtime_now) {
    (*b)->file.mtime = unix_now();
  } else if (change.mtime) {
    (*b)->file.mtime = *change.mtime;
  }
  if (change.mode) (*b)->file.meta.mode = *change.mode & 07777;
  if (change.uid) (*b)->file.meta.uid = change.uid;
  if (change.gid) (*b)->file.meta.gid = change.gid;
  (*b)->dirty = true;
  if (!was_dirty) return commit_file(ino);
  return TreeResult<void>{};
}

// No buffer gives ESTALE. A clean buffer is a no-op and isn't counted. The buffer stays after a
// commit.
TreeResult<void> FakeTree::commit_file(std::uint64_t ino) {
  auto it = buffers.find(ino);
  if (it == buffers.end()) return errno_error(ESTALE);
  if (it->second.dirty) {
    files[it->second.path] = it->second.file;
    if (mirror != nullptr) (*mirror)[it->second.path] = it->second.file;
    it->second.dirty = false;
    ++commits;
  }
  return TreeResult<void>{};
}

// No read-only or name check here. The buffer starts dirty, so the first commit stores the file
// even if nothing was written.
TreeResult<std::uint64_t> FakeTree::create_file(std::string parent, std::string name) {
  const std::string path = child_path(parent, name);
  const std::uint64_t ino = inodes_.insert(path, false, true, true);
  Buffer b;
  b.path = path;
  b.dirty = true;
  buffers[ino] = std::move(b);
  return ino;
}

TreeResult<void> FakeTree::remove_file(std::string path) {
  // ENOENT only when the path is neither committed nor buffered. The inode entry goes, and so does
  // any buffer under the number remove returns.
  if (files.erase(path) == 0 && !buffers.contains(inodes_.inode_of(path))) {
    return errno_error(ENOENT);
  }
  buffers.erase(inodes_.remove(path));
  return TreeResult<void>{};
}

}  // namespace vusk::fuse::testing
