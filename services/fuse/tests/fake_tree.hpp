#pragma once
// FakeTree: a small filesystem model for the handler and loop tests and the
// mount test. Files are whole paths with their bytes; directories are
// implied by the paths below them (and by MKDIR's inode entries); write
// buffers commit into the file map.

#include <map>
#include <string>

#include "vusk/fuse/fs_tree.hpp"

namespace vusk::fuse::testing {

struct FakeFile {
  std::string data;
  FileMeta meta;
  UnixTime mtime{1000, 0};
};

class FakeTree final : public FsTree {
 public:
  explicit FakeTree(bool rw, std::string root = "//") : rw_(rw), inodes_(std::move(root)) {}
  FakeTree(bool rw, InodeTable inodes) : rw_(rw), inodes_(std::move(inodes)) {}

  std::map<std::string, FakeFile> files;
  int commits = 0;
  // When set, every commit is also copied here (for a test to read once
  // the loop has ended).
  std::map<std::string, FakeFile>* mirror = nullptr;
  // No buffer grows past this many bytes (EFBIG).
  std::uint64_t buffer_limit = std::uint64_t{1} << 40;
  // A write past this offset runs out of memory (std::bad_alloc), as a
  // real one may.
  std::uint64_t memory_limit = std::uint64_t{1} << 40;

  bool rw() const override { return rw_; }
  InodeTable& inodes() override { return inodes_; }
  std::string parent_coordinate(std::string_view path) const override;
  std::string child_path(std::string_view parent, std::string_view name) const override;
  // Refuses an empty name, "." and "..", and any name holding "|".
  TreeResult<std::string> new_child_path(std::string_view parent,
                                         std::string_view name) const override;

  TreeResult<std::vector<DirEntry>> list_dir(std::string path) override;
  TreeResult<std::optional<DirEntry>> find_entry(std::string dir, std::string name) override;
  TreeResult<FileFacts> file_info(std::string path) override;
  TreeResult<std::string> read_file_range(std::string path, std::uint64_t offset,
                                          std::uint32_t size) override;
  std::optional<FileFacts> buffer_facts(std::uint64_t ino) override;
  std::optional<std::string_view> buffer_bytes(std::uint64_t ino) override;
  TreeResult<void> write(std::uint64_t ino, std::uint64_t offset, std::string_view data) override;
  TreeResult<void> resize(std::uint64_t ino, std::uint64_t size) override;
  TreeResult<void> set_attrs(std::uint64_t ino, AttrChange change) override;
  TreeResult<void> commit_file(std::uint64_t ino) override;
  TreeResult<std::uint64_t> create_file(std::string parent, std::string name) override;
  TreeResult<void> remove_file(std::string path) override;

  struct Buffer {
    std::string path;
    FakeFile file;
    bool dirty = false;
  };
  std::map<std::uint64_t, Buffer> buffers;

 private:
  TreeResult<Buffer*> ensure_buffer(std::uint64_t ino);

  bool rw_;
  InodeTable inodes_;
};

}  // namespace vusk::fuse::testing
