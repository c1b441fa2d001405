#pragma once
// The directories that gained an entry during one store, flushed together
// before the store is acknowledged. A renamed, created or linked name
// survives a power loss only once its directory is on the device; one
// flush per directory serves every name the store put there.

#include <string>
#include <string_view>
#include <vector>

#include "dir_flusher.hpp"
#include "vusk/common/result.hpp"
#include "vusk/vuskd/repository/file_ops.hpp"

namespace vusk::vuskd::repository {

class DirSync {
 public:
  // The directory holding `path` (everything before its last '/').
  void entry(std::string_view path);
  void dir(std::string_view dir);
  bool empty() const { return dirs_.empty(); }

  // Has each directory flushed once, alongside concurrent stores' flushes;
  // the first failure in the order noted ("fsync <dir>: <os error>") is
  // returned. A directory that is gone (a detach pruned it) has nothing
  // left to flush. Empty afterwards.
  Result<void> flush(DirFlusher& flusher);

 private:
  std::vector<std::string> dirs_;
};

}  // namespace vusk::vuskd::repository
