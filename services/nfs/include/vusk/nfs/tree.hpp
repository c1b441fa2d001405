#pragma once
// What the NFS procedures need of a connection's filesystem model. The
// model owns the connection's handle table and write buffers; the program
// adapts the shared filesystem model library to this interface.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vusk/common/result.hpp"
#include "vusk/nfs/attr.hpp"
#include "vusk/nfs/handle.hpp"

namespace vusk::nfs {

// Kinds of model failure; each maps to one nfsstat3 (to_nfs_status).
enum class TreeErrc { NotFound, Forbidden, Invalid, TooLarge, Stale, Exists, NotDir, ReadOnly, Io };

struct TreeError {
  TreeErrc code = TreeErrc::Io;
  std::string message;
};

template <class T>
using TreeResult = Result<T, TreeError>;

inline Unexpected<TreeError> tree_fail(TreeErrc code, std::string message = {}) {
  return Unexpected(TreeError{code, std::move(message)});
}

std::uint32_t to_nfs_status(const TreeError& error);

struct DirEntry {
  std::string name;
  std::string path;
  bool is_dir = false;
};

// SETATTR fields other than size; absent ones stay as they are.
struct AttrChange {
  std::optional<std::uint32_t> mode;
  std::optional<std::uint32_t> uid;
  std::optional<std::uint32_t> gid;
  std::optional<NfsTime> mtime;
};

enum class CreateMode : std::uint32_t { Unchecked = 0, Guarded = 1, Exclusive = 2 };

class VuskTree {
 public:
  virtual ~VuskTree() = default;

  virtual HandleTable& handles() = 0;
  virtual bool writable() const = 0;

  // Directories are not looked up; files come from the connection's write
  // buffer when it has one, else from the stored version.
  virtual TreeResult<Fattr3> get_attrs(std::string_view path, bool is_dir, std::uint64_t fileid) = 0;
  // Stored children merged with the ones the handle table knows, in a
  // stable order.
  virtual TreeResult<std::vector<DirEntry>> list_dir(std::string_view path) = 0;
  // At most `count` bytes from `offset`, fewer at the end of the file.
  virtual TreeResult<std::string> read_file(const Handle& handle, std::string_view path,
                                            std::uint64_t offset, std::uint32_t count) = 0;

  // The changes below fail Stale for a handle not in the table.
  // Cuts or zero-extends the write buffer to `size`; marks it dirty.
  virtual TreeResult<void> resize_file(const Handle& handle, std::uint64_t size) = 0;
  // Applies the fields to the write buffer (mode as its low 12 bits; the
  // time one nanosecond on when no mtime is given) and commits at once
  // when the buffer was clean before.
  virtual TreeResult<void> set_attrs(const Handle& handle, const AttrChange& change) = 0;
  // Returns the number of bytes written. TooLarge past the size limit.
  virtual TreeResult<std::uint32_t> write_file(const Handle& handle, std::uint64_t offset,
                                               std::string_view data) = 0;
  // Whether a file or directory may be made at `path`: Invalid for a path
  // that no commit could store, or whose "|" would place it at another
  // coordinate. Nothing is made either way.
  virtual TreeResult<void> check_new_path(std::string_view path) const = 0;
  // Registers the new file in the handle table with an empty dirty buffer.
  // Guarded and Exclusive fail Exists when the name is stored or buffered.
  virtual TreeResult<Handle> create_file(std::string_view dir, std::string_view name,
                                         CreateMode mode) = 0;
  // Detaches the stored version (none stored is no error) and drops the
  // file's handle and buffer.
  virtual TreeResult<void> remove_file(std::string_view path) = 0;
  // Stale without a buffer; a clean buffer is left alone.
  virtual TreeResult<void> commit_file(const Handle& handle) = 0;
};

// The child path of `name` in `dir`: joined with "/" unless `dir` ends in one.
std::string child_path(std::string_view dir, std::string_view name);
// One trailing "/" dropped, then the text before the last "/"; "//" when
// that "/" is one of the first two characters or there is none.
std::string parent_coordinate(std::string_view path);

}  // namespace vusk::nfs
