/*
 * Implements the table of fresh directories under a single mutex. A store calls making before each
 * mkdir and flushed when its own flush ends. Another store calls owed to learn which extra parents
 * to flush, then settled after that flush succeeds, which clears the failure marks it covered.
 */
#include "fresh_dirs.hpp"

#include <algorithm>
#include <string_view>

namespace vusk::vuskd::repository {

void FreshDirs::making(const std::string& dir) {
  std::lock_guard<std::mutex> guard(mutex_);
  ++notes_[dir].making;
}

void FreshDirs::forget_if_clear(std::unordered_map<std::string, Note>::iterator it) {
  if (it->second.making == 0 && it->second.failed == 0) notes_.erase(it);
}

void FreshDirs::flushed(const std::vector<std::string>& dirs, bool ok) {
  if (dirs.empty()) return;
  std::lock_guard<std::mutex> guard(mutex_);
  for (const std::string& dir : dirs) {
    auto it = notes_.find(dir);
    if (it == notes_.end()) continue;
    Note& n = it->second;
    if (n.making > 0) --n.making;
    if (!ok) {
      // Once the table already holds kMaxFailed failed notes, a note that has not failed before
      // sets overflowed_ instead of getting a mark.
      if (n.failed == 0 && failed_count_ >= kMaxFailed) {
        overflowed_ = true;
      } else {
        if (n.failed == 0) ++failed_count_;
        // Each failure takes a new mark from the running counter, so settled can tell whether a
        // note failed again after owed read it.
        n.failed = ++failures_;
      }
    }
    forget_if_clear(it);
  }
}

void FreshDirs::owed(std::vector<std::string>& dirs, std::vector<Owed>& owed) const {
  std::lock_guard<std::mutex> guard(mutex_);
  if (notes_.empty() && !overflowed_) return;
  auto note = [&](const std::string& parent) {
    if (std::find(dirs.begin(), dirs.end(), parent) == dirs.end()) dirs.push_back(parent);
  };
  // `dirs` grows meanwhile; what is appended is an ancestor already walked.
  const std::size_t given = dirs.size();
  for (std::size_t i = 0; i < given; ++i) {
    std::string dir = dirs[i];
    // Walks up while dir is strictly below root_. With root_ "/r", "/r/a/b" checks "/r/a/b", then
    // "/r/a", and stops at "/r".
    while (dir.size() > root_.size() && dir.compare(0, root_.size(), root_) == 0 &&
           dir[root_.size()] == '/') {
      std::string parent = dir.substr(0, dir.find_last_of('/'));
      auto it = notes_.find(dir);
      if (it != notes_.end() || overflowed_) {
        note(parent);
        owed.push_back({dir, it == notes_.end() ? 0 : it->second.failed});
      }
      dir = std::move(parent);
    }
  }
}

void FreshDirs::settled(const std::vector<Owed>& owed) {
  // Nearly always no note failed: nothing to clear, no lock to take.
  if (std::none_of(owed.begin(), owed.end(), [](const Owed& o) { return o.failed != 0; })) return;
  std::lock_guard<std::mutex> guard(mutex_);
  for (const Owed& o : owed) {
    if (o.failed == 0) continue;
    auto it = notes_.find(o.dir);
    if (it == notes_.end() || it->second.failed != o.failed) continue;
    it->second.failed = 0;
    --failed_count_;
    forget_if_clear(it);
  }
}

std::size_t FreshDirs::size() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return notes_.size();
}

}  // namespace vusk::vuskd::repository
