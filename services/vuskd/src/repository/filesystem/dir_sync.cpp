#include "dir_sync.hpp"

#include <algorithm>
#include <utility>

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

Result<void> DirSync::flush(DirFlusher& flusher) {
  return flusher.flush(std::exchange(dirs_, {}));
}

}  // namespace vusk::vuskd::repository
