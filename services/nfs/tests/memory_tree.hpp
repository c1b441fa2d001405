#pragma once
// A VuskTree over plain maps, for the procedure tests and the argument fuzzer:
// stored files by path and this connection's write buffers.

#include <map>
#include <memory>
#include <string>

#include "vusk/nfs/tree.hpp"

namespace vusk::nfs::testing {

struct MemoryFile {
  std::string data;
  std::optional<std::uint32_t> mode, uid, gid;
  NfsTime time;
};

class MemoryTree final : public VuskTree {
 public:
  using Store = std::map<std::string, MemoryFile>;

  // `shared` stands for the repository all connections see; by default
  // this tree has one of its own.
  MemoryTree(std::string root, bool rw, std::shared_ptr<Store> shared = std::make_shared<Store>())
      : store_(std::move(shared)), stored(*store_), handles_(std::move(root)), rw_(rw) {}

 private:
  std::shared_ptr<Store> store_;

 public:
  // Stored state, as the shared repository would hold it.
  Store& stored;
  int commits = 0;
  // No buffer grows past this (TooLarge).
  std::uint64_t limit = std::uint64_t{1} << 40;
  // Every write runs out of memory (std::bad_alloc), as a real one may.
  bool writes_run_out_of_memory = false;

  HandleTable& handles() override { return handles_; }
  bool writable() const override { return rw_; }
  TreeResult<Fattr3> get_attrs(std::string_view path, bool is_dir, std::uint64_t fileid) override;
  TreeResult<std::vector<DirEntry>> list_dir(std::string_view path) override;
  TreeResult<std::string> read_file(const Handle& handle, std::string_view path,
                                    std::uint64_t offset, std::uint32_t count) override;
  TreeResult<void> resize_file(const Handle& handle, std::uint64_t size) override;
  TreeResult<void> set_attrs(const Handle& handle, const AttrChange& change) override;
  TreeResult<std::uint32_t> write_file(const Handle& handle, std::uint64_t offset,
                                       std::string_view data) override;
  // Refuses an empty name, "." and "..", and any path holding "|".
  TreeResult<void> check_new_path(std::string_view path) const override;
  TreeResult<Handle> create_file(std::string_view dir, std::string_view name,
                                 CreateMode mode) override;
  TreeResult<void> remove_file(std::string_view path) override;
  TreeResult<void> commit_file(const Handle& handle) override;

 private:
  struct Buffer {
    MemoryFile file;
    bool dirty = false;
  };
  TreeResult<Buffer*> ensure_buffer(const Handle& handle);

  HandleTable handles_;
  bool rw_;
  std::map<std::string, Buffer, std::less<>> buffers_;
};

}  // namespace vusk::nfs::testing
