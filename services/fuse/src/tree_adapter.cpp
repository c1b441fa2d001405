/*
 * Adapts an fsmodel::Tree to the FsTree interface, turning model errors into errno values, model
 * times into UnixTime, and inode numbers into paths through an owned InodeTable. Listing and
 * lookup register every entry they return in that table, so that later calls made by inode number
 * can find the path. The write-side calls (write, resize, set_attrs) first have the model make a
 * write buffer for the path, then change it through the model by path. commit_file hands that
 * buffer back to the model. While a buffer exists, a file's facts and bytes can be read from it
 * instead of from the model's stored file.
 */
#include "vusk/fuse/tree_adapter.hpp"

#include <cerrno>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "vusk/fsmodel/paths.hpp"
#include "vusk/fsmodel/tai_time.hpp"

namespace vusk::fuse {

// Each named kind maps to its own errno. Only Other goes on to the second switch: NotFound and
// Forbidden get ENOENT and EACCES, and Io, or any value neither switch returns for, ends at EIO.
int to_errno(const fsmodel::TreeError& error) {
  using Kind = fsmodel::TreeError::Kind;
  switch (error.kind()) {
    case Kind::Stale: return ESTALE;
    case Kind::ReadOnly: return EROFS;
    case Kind::TooLarge: return EFBIG;
    case Kind::Invalid: return EINVAL;
    case Kind::NotDir: return ENOTDIR;
    case Kind::NotFound: return ENOENT;
    case Kind::Other: break;
  }
  switch (error.other_class()) {
    case fsmodel::TreeError::OtherClass::NotFound: return ENOENT;
    case fsmodel::TreeError::OtherClass::Forbidden: return EACCES;
    case fsmodel::TreeError::OtherClass::Io: break;
  }
  return EIO;
}

// Negative seconds clamp to 0 without the 37 added; otherwise 37 is added. The result is ten
// zero-padded digits, a colon and nine digits of nanoseconds, so {100, 5} gives
// "0000000137:000000005".
std::string tai_from_unix(UnixTime time) {
  const std::uint64_t seconds = time.sec < 0 ? 0 : static_cast<std::uint64_t>(time.sec) + 37;
  return fmt::format("{:010}:{:09}", seconds, time.nsec);
}

namespace {

// Only the seconds are cast, to signed; nanoseconds pass through unchanged.
UnixTime from_model(fsmodel::UnixTime t) {
  return UnixTime{static_cast<std::int64_t>(t.seconds), t.nanos};
}

FileMeta meta_of(const fsmodel::StatAttrs& stat) { return FileMeta{stat.mode, stat.uid, stat.gid}; }

// A failed model result becomes its errno through to_errno. A void success becomes an empty
// result, and any other success has its value moved across.
template <class T>
TreeResult<T> mapped(fsmodel::TreeResult<T> r) {
  if (!r) return errno_error(to_errno(r.error()));
  if constexpr (std::is_void_v<T>) {
    return TreeResult<void>{};
  } else {
    return std::move(*r);
  }
}

// Holds the model by shared pointer and the inode table by value. inodes() hands out a reference,
// so callers see the same table that listing and create_file fill.
class ModelTree final : public FsTree {
 public:
  ModelTree(std::shared_ptr<fsmodel::Tree> tree, InodeTable inodes)
      : tree_(std::move(tree)), inodes_(std::move(inodes)) {}

  // Read from the model's settings on every call, not cached.
  bool rw() const override { return tree_->settings().rw; }
  InodeTable& inodes() override { return inodes_; }

  std::string parent_coordinate(std::string_view path) const override {
    return fsmodel::parent_coordinate(path);
  }
  std::string child_path(std::string_view parent, std::string_view name) const override {
    return fsmodel::child_path(parent, name);
  }

  // The path is built first and then checked as a whole; a refused path gives EINVAL.
  TreeResult<std::string> new_child_path(std::string_view parent,
                                         std::string_view name) const override {
    std::string path = fsmodel::child_path(parent, name);
    if (!fsmodel::check_new_path(path)) return errno_error(EINVAL);
    return path;
  }

  TreeResult<std::vector<DirEntry>> list_dir(std::string path) override { return list_now(path); }

  TreeResult<std::optional<DirEntry>> find_entry(std::string dir, std::string name) override {
    // An `ls -l` looks up every name just listed: those come from that
    // listing instead of one more listing each.
    if (auto recent = tree_->recent_entry(dir, name)) {
      // Registered with the same flags list_now uses (no lookup counted, not kept), so the inode
      // of this entry resolves later just as a listed one would.
      inodes_.insert(recent->path, recent->is_dir, false, false);
      return std::optional<DirEntry>(
          DirEntry{std::move(recent->name), std::move(recent->path), recent->is_dir});
    }
    // The fallback lists the whole directory, which also registers every entry, and then searches
    // by name. An absent name is an empty optional, not an error, so the caller decides what
    // absence means.
    auto listed = list_now(dir);
    if (!listed) return Unexpected(listed.error());
    for (DirEntry& e : *listed) {
      if (e.name == name) return std::optional<DirEntry>(std::move(e));
    }
    return std::optional<DirEntry>();
  }

  // Reads the model's stored file only; a pending write buffer is reported by buffer_facts
  // instead.
  TreeResult<FileFacts> file_info(std::string path) override {
    auto info = tree_->file_info(path);
    if (!info) return errno_error(to_errno(info.error()));
    return FileFacts{info->size, from_model(info->mtime), meta_of(info->stat)};
  }

  TreeResult<std::string> read_file_range(std::string path, std::uint64_t offset,
                                          std::uint32_t size) override {
    return mapped(tree_->read_file_range(path, offset, size));
  }

  // Returns nullopt when the inode is unknown, names a directory, or has no buffer. The mtime
  // comes from the buffer's TAI stamp when there is one; with none, t stays empty and the current
  // time is reported.
  std::optional<FileFacts> buffer_facts(std::uint64_t ino) override {
    const fsmodel::WriteBuffer* b = buffer_of(ino);
    if (b == nullptr) return std::nullopt;
    std::optional<fsmodel::UnixTime> t;
    if (b->tai) t = fsmodel::tai_unix_time(*b->tai);
    const UnixTime mtime = t ? from_model(*t) : unix_now();
    return FileFacts{b->data.size(), mtime, meta_of(b->stat)};
  }

  // The view points into the model's buffer and is only good while that buffer lives unchanged.
  std::optional<std::string_view> buffer_bytes(std::uint64_t ino) override {
    const fsmodel::WriteBuffer* b = buffer_of(ino);
    if (b == nullptr) return std::nullopt;
    return std::string_view(b->data);
  }

  // buffered_path gives ESTALE for an unknown or directory inode and makes sure a buffer exists
  // before the model writes by path.
  TreeResult<void> write(std::uint64_t ino, std::uint64_t offset, std::string_view data) override {
    auto path = buffered_path(ino);
    if (!path) return Unexpected(path.error());
    return mapped(tree_->write_file(*path, offset, data));
  }

  TreeResult<void> resize(std::uint64_t ino, std::uint64_t size) override {
    auto path = buffered_path(ino);
    if (!path) return Unexpected(path.error());
    return mapped(tree_->resize_file(*path, size));
  }

  // mtime_now wins over an explicit mtime, which goes through tai_from_unix. With neither set, no
  // time is passed, and mode, uid and gid go to the model as given.
  TreeResult<void> set_attrs(std::uint64_t ino, AttrChange change) override {
    auto path = buffered_path(ino);
    if (!path) return Unexpected(path.error());
    std::optional<std::string> tai;
    if (change.mtime_now) {
      tai = fsmodel::tai_now_text();
    } else if (change.mtime) {
      tai = tai_from_unix(*change.mtime);
    }
    return mapped(tree_->set_attrs(*path, change.mode, change.uid, change.gid, std::move(tai)));
  }

  // Unlike write, this only looks the path up and makes no buffer; what the model does without one
  // is its own rule.
  TreeResult<void> commit_file(std::uint64_t ino) override {
    auto entry = inodes_.lookup(ino);
    if (!entry || entry->is_dir) return errno_error(ESTALE);
    return mapped(tree_->commit_file(entry->path));
  }

  // The model picks the path. Its inode is inserted as a file with a lookup counted and kept set,
  // so it starts with one lookup and stays until it is removed.
  TreeResult<std::uint64_t> create_file(std::string parent, std::string name) override {
    auto path = tree_->create_file(parent, name);
    if (!path) return errno_error(to_errno(path.error()));
    return inodes_.insert(*path, false, true, true);
  }

  TreeResult<void> remove_file(std::string path) override {
    return mapped(tree_->remove_file(path));
  }

 private:
  // Children already known to the inode table go to the model as known entries, each named by the
  // text after its last '/', or by the whole path when it has none ("//g/a/x" gives "x"). Every
  // entry the model returns is inserted into the table before it is returned.
  TreeResult<std::vector<DirEntry>> list_now(const std::string& dir) {
    std::vector<fsmodel::DirEntry> known;
    for (InodeEntry& e : inodes_.children_of(dir)) {
      const std::string_view path = e.path;
      const auto slash = path.rfind('/');
      std::string name(slash == std::string_view::npos ? path : path.substr(slash + 1));
      known.push_back(fsmodel::DirEntry{std::move(name), std::move(e.path), e.is_dir});
    }
    auto listed = tree_->list_dir(dir, known);
    if (!listed) return errno_error(to_errno(listed.error()));
    std::vector<DirEntry> out;
    out.reserve(listed->size());
    for (fsmodel::DirEntry& e : *listed) {
      inodes_.insert(e.path, e.is_dir, false, false);
      out.push_back(DirEntry{std::move(e.name), std::move(e.path), e.is_dir});
    }
    return out;
  }

  // Null when the inode is unknown, names a directory, or the model has no buffer for its path.
  const fsmodel::WriteBuffer* buffer_of(std::uint64_t ino) {
    auto entry = inodes_.lookup(ino);
    if (!entry || entry->is_dir) return nullptr;
    return tree_->buffers().find(entry->path);
  }

  // The file's path, with a write buffer made ready for a change.
  TreeResult<std::string> buffered_path(std::uint64_t ino) {
    auto entry = inodes_.lookup(ino);
    if (!entry || entry->is_dir) return errno_error(ESTALE);
    // Only the making of the buffer matters here; its value is not used, and a failure becomes an
    // errno.
    auto buffer = tree_->ensure_write_buffer(entry->path);
    if (!buffer) return errno_error(to_errno(buffer.error()));
    return std::move(entry->path);
  }

  std::shared_ptr<fsmodel::Tree> tree_;
  InodeTable inodes_;
};

}  // namespace

// ModelTree lives in an anonymous namespace; this factory is how it is made from outside.
std::unique_ptr<FsTree> make_model_tree(std::shared_ptr<fsmodel::Tree> tree, InodeTable inodes) {
  return std::make_unique<ModelTree>(std::move(tree), std::move(inodes));
}

}  // namespace vusk::fuse
