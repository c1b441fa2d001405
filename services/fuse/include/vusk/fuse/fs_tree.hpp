#pragma once
// FsTree: what the kernel request handlers ask of the filesystem model.
// The model proper (paths, listings, reads, write buffers, commits, the
// home) lives elsewhere; an adapter makes it an FsTree, and tests use a
// small tree of their own. Every failure arrives here already as an errno.
//
// All calls run on the loop's one thread and may block it while the model
// waits for the remote home; no other kernel request is served meanwhile.
// Plain calls, so that models and handlers compile without the event loop.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vusk/common/result.hpp"
#include "vusk/fuse/attr.hpp"
#include "vusk/fuse/inode_table.hpp"

namespace vusk::fuse {

// A positive errno value: the negated form goes into the reply.
struct Errno {
  int value = 0;
};
template <class T>
using TreeResult = Result<T, Errno>;
inline Unexpected<Errno> errno_error(int value) { return Unexpected(Errno{value}); }

struct DirEntry {
  std::string name;  // no "/"
  std::string path;  // the full coordinate path
  bool is_dir = false;
};

// What the attribute record of a file is built from.
struct FileFacts {
  std::uint64_t size = 0;
  UnixTime mtime;
  FileMeta meta;
};

// The attribute changes of one SETATTR; absent values stay as they are.
struct AttrChange {
  bool mtime_now = false;           // wins over `mtime`
  std::optional<UnixTime> mtime;
  std::optional<std::uint32_t> mode;
  std::optional<std::uint32_t> uid;
  std::optional<std::uint32_t> gid;
};

class FsTree {
 public:
  virtual ~FsTree() = default;

  // Writes are enabled (--rw).
  virtual bool rw() const = 0;
  virtual InodeTable& inodes() = 0;

  // The enclosing directory of `path` ("//" for a group and for "//").
  virtual std::string parent_coordinate(std::string_view path) const = 0;
  // The path of `name` inside the directory `parent`.
  virtual std::string child_path(std::string_view parent, std::string_view name) const = 0;

  // The path of a new entry `name` in `parent` (CREATE, MKDIR and the other
  // requests that make an entry); EINVAL when nothing may be made there: a
  // name that no commit could store, or whose "|" would place it at
  // another coordinate.
  virtual TreeResult<std::string> new_child_path(std::string_view parent,
                                                 std::string_view name) const = 0;

  // The directory's entries sorted by name, each registered in the inode
  // table without a lookup counted.
  virtual TreeResult<std::vector<DirEntry>> list_dir(std::string path) = 0;
  // The first entry of list_dir(dir) called `name`, or none; a model may
  // answer it without testing the kind of every other name.
  virtual TreeResult<std::optional<DirEntry>> find_entry(std::string dir, std::string name) = 0;
  // A stored file's size, time and metadata.
  virtual TreeResult<FileFacts> file_info(std::string path) = 0;
  // At most `size` bytes of a stored file from `offset`.
  virtual TreeResult<std::string> read_file_range(std::string path, std::uint64_t offset,
                                                  std::uint32_t size) = 0;

  // The write buffer of `ino`, if it has one: its facts and its bytes.
  virtual std::optional<FileFacts> buffer_facts(std::uint64_t ino) = 0;
  virtual std::optional<std::string_view> buffer_bytes(std::uint64_t ino) = 0;

  // WRITE: `data` at `offset` of the inode's buffer (made when missing),
  // zero-filled up to it; the buffer is dirty with the time now.
  virtual TreeResult<void> write(std::uint64_t ino, std::uint64_t offset,
                                 std::string_view data) = 0;
  // SETATTR size: the buffer cut or zero-filled to `size`, dirty.
  virtual TreeResult<void> resize(std::uint64_t ino, std::uint64_t size) = 0;
  // SETATTR's attribute changes; a clean buffer commits at once.
  virtual TreeResult<void> set_attrs(std::uint64_t ino, AttrChange change) = 0;
  // The buffer as a new version; ESTALE when the inode has no buffer.
  virtual TreeResult<void> commit_file(std::uint64_t ino) = 0;
  // A new empty file `name` in `parent`, registered (lookup counted, kept);
  // gives its inode number.
  virtual TreeResult<std::uint64_t> create_file(std::string parent, std::string name) = 0;
  virtual TreeResult<void> remove_file(std::string path) = 0;
};

}  // namespace vusk::fuse
