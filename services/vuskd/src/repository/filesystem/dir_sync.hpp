#pragma once
// The directories that gained an entry during one store, flushed together
// before the store is acknowledged. A renamed, created or linked name
// survives a power loss only once its directory is on the device; one
// flush per directory serves every name the store put there.

#include <string>
#include <string_view>
#include <vector>

#include "dir_flusher.hpp"
#include "fresh_dirs.hpp"
#include "vusk/common/result.hpp"
#include "vusk/vuskd/repository/file_ops.hpp"

namespace vusk::vuskd::repository {

class DirSync {
 public:
  // With `fresh`, the directories this store tries to make are noted there
  // and the parents of those other stores made and have not yet flushed
  // are flushed with this store's own.
  explicit DirSync(FreshDirs* fresh = nullptr) : fresh_(fresh) {}
  // Directories made and never flushed count as failed ones.
  ~DirSync();
  DirSync(const DirSync&) = delete;
  DirSync& operator=(const DirSync&) = delete;

  // The directory holding `path` (everything before its last '/').
  void entry(std::string_view path);
  void dir(std::string_view dir);
  // Before a mkdir of `dir`.
  void making(const std::string& dir);
  // After a mkdir made `dir`: its parent gained an entry, and `dir` is
  // remembered as this store's own.
  void made(std::string_view dir);
  // Whether this store made `dir`: nothing in it is older than the store.
  bool made_here(std::string_view dir) const;
  bool empty() const { return dirs_.empty(); }

  // Has each directory flushed once, alongside concurrent stores' flushes;
  // the first failure in the order noted ("fsync <dir>: <os error>") is
  // returned. A directory that is gone (a detach pruned it) has nothing
  // left to flush. Empty afterwards.
  Result<void> flush(DirFlusher& flusher);

 private:
  FreshDirs* fresh_;
  std::vector<std::string> dirs_;
  std::vector<std::string> making_;  // noted in `fresh_`, not yet flushed
  std::vector<std::string> made_;
};

}  // namespace vusk::vuskd::repository
