#include "dir_sync.hpp"

#include <algorithm>
#include <utility>

namespace vusk::vuskd::repository {

DirSync::~DirSync() {
  if (fresh_ != nullptr) fresh_->flushed(making_, false);
}

void DirSync::making(const std::string& dir) {
  if (fresh_ == nullptr) return;
  fresh_->making(dir);
  making_.push_back(dir);
}

void DirSync::entry(std::string_view path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string_view::npos) return dir(".");
  dir(path.substr(0, slash == 0 ? 1 : slash));
}

void DirSync::dir(std::string_view dir) {
  // A store notes a handful of directories: a scan beats a set.
  if (std::find(dirs_.begin(), dirs_.end(), dir) == dirs_.end()) dirs_.emplace_back(dir);
}

void DirSync::made(std::string_view dir) {
  entry(dir);
  made_.emplace_back(dir);
}

bool DirSync::made_here(std::string_view dir) const {
  return std::find(made_.begin(), made_.end(), dir) != made_.end();
}

Result<void> DirSync::flush(DirFlusher& flusher) {
  std::vector<std::string> dirs = std::exchange(dirs_, {});
  if (fresh_ == nullptr) return flusher.flush(dirs);
  // Every directory looked at is on the device by now: a note found here
  // was made before the mkdir it covers, so the parent flushed below
  // begins after that directory is there.
  std::vector<FreshDirs::Owed> owed;
  fresh_->owed(dirs, owed);
  auto flushed = flusher.flush(dirs);
  fresh_->flushed(std::exchange(making_, {}), flushed.has_value());
  if (flushed) fresh_->settled(owed);
  return flushed;
}

}  // namespace vusk::vuskd::repository
