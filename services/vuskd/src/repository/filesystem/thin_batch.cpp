#include "thin_batch.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include "fs_paths.hpp"
#include "tree_entries.hpp"

namespace vusk::vuskd::repository {
namespace {

std::string dir_of(const std::string& path) { return path.substr(0, path.find_last_of('/')); }

}  // namespace

void ThinDirs::placing(const std::string& dir) {
  std::lock_guard<std::mutex> guard(mutex_);
  ++dirs_[dir].placing;
}

void ThinDirs::flushed(const std::string& dir, bool placed, bool ok) {
  std::lock_guard<std::mutex> guard(mutex_);
  State& s = dirs_[dir];
  if (placed && s.placing > 0) --s.placing;
  // Which of two flushes began first is not known here: after one failed,
  // no later success proves the failed store's name is on the device.
  if (!ok) s.failed = true;
  s.flushed = s.flushed || ok;
}

bool ThinDirs::settled(const std::string& dir) const {
  std::lock_guard<std::mutex> guard(mutex_);
  auto it = dirs_.find(dir);
  return it != dirs_.end() && it->second.placing == 0 && it->second.flushed && !it->second.failed;
}

void ThinDirs::seen(const std::string& dir) {
  std::lock_guard<std::mutex> guard(mutex_);
  dirs_[dir].seen = true;
}

bool ThinDirs::seen_before(const std::string& dir) const {
  std::lock_guard<std::mutex> guard(mutex_);
  auto it = dirs_.find(dir);
  return it != dirs_.end() && it->second.seen;
}

ThinBatch::~ThinBatch() { report(false); }

Result<bool> ThinBatch::add(std::string_view hash, std::string_view bytes) {
  VUSK_ASSIGN_OR_RETURN(std::string path, fs_utils::hash_to_storage_path(hash_dir_, hash));
  for (const Pending& p : pending_) {
    if (p.target == path) return false;
  }
  struct stat st {};
  if (lstat(path.c_str(), &st) == 0) {
    // Placed by a store that may not have flushed its directory yet,
    // unless every store that placed a file there has.
    std::string dir = dir_of(path);
    dirs_.seen(dir);
    if (!dirs_.settled(dir)) {
      sync_.entry(path);
      found_.push_back(std::move(dir));
    }
    return false;
  }
  VUSK_ASSIGN_OR_RETURN(fs_utils::TempFile file, fs_utils::write_new_file(ops_, tmp_dir_, bytes));
  // Only a hint to start the device early; the flush in `commit` is what
  // counts, so its result is not needed.
  (void)sync_file_range(file.fd.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
  pending_.push_back({std::move(path), std::move(file)});
  return true;
}

Result<void> ThinBatch::commit() {
  std::vector<Pending> pending = std::move(pending_);
  pending_.clear();
  // Destroying `pending` removes whatever a failure left unplaced.
  std::vector<int> fds;
  fds.reserve(pending.size());
  for (const Pending& p : pending) fds.push_back(p.file.fd.get());
  const std::vector<int> errors = flusher_.sync_files(fds);
  for (std::size_t i = 0; i < pending.size(); ++i) VUSK_TRY(pending[i].file.flushed(errors[i]));
  for (Pending& p : pending) {
    // Counted before the name appears: a store that finds it waits for
    // this one's flush.
    const std::string dir = dir_of(p.target);
    placed_.push_back(dir);
    dirs_.placing(dir);
    // Made first when not seen yet: in a young repository most are
    // missing, and a link that finds one missing is a call spent.
    if (!dirs_.seen_before(dir)) VUSK_TRY(fs_utils::create_dirs_to_hold(ops_, dir, &sync_));
    VUSK_TRY(p.file.place(p.target, &sync_));
    dirs_.seen(dir);
  }
  return {};
}

Result<void> ThinBatch::flush() {
  auto flushed = sync_.flush(flusher_);
  report(flushed.has_value());
  return flushed;
}

void ThinBatch::report(bool ok) {
  for (const std::string& dir : placed_) dirs_.flushed(dir, true, ok);
  for (const std::string& dir : found_) dirs_.flushed(dir, false, ok);
  placed_.clear();
  found_.clear();
}

}  // namespace vusk::vuskd::repository
