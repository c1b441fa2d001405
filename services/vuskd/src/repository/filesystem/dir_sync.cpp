#include "dir_sync.hpp"

#include <algorithm>
#include <cerrno>
#include <utility>

#include "vusk/common/fail.hpp"
#include "vusk/common/os_error.hpp"

namespace vusk::vuskd::repository {

void DirSync::entry(std::string_view path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string_view::npos) return dir(".");
  dir(path.substr(0, slash == 0 ? 1 : slash));
}

void DirSync::dir(std::string_view dir) {
  // A store notes a handful of directories: a scan beats a set.
  if (std::find(dirs_.begin(), dirs_.end(), dir) == dirs_.end()) dirs_.emplace_back(dir);
}

Result<void> DirSync::flush(FileOps& ops) {
  std::vector<std::string> dirs = std::exchange(dirs_, {});
  for (const std::string& d : dirs) {
    if (ops.fsync_dir(d) != 0 && errno != ENOENT) {
      return fail("fsync {}: {}", d, os_error_text(errno));
    }
  }
  return {};
}

}  // namespace vusk::vuskd::repository
