#include "thin_batch.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include "fs_paths.hpp"

namespace vusk::vuskd::repository {

Result<bool> ThinBatch::add(std::string_view hash, std::string_view bytes) {
  VUSK_ASSIGN_OR_RETURN(std::string path, fs_utils::hash_to_storage_path(hash_dir_, hash));
  for (const Pending& p : pending_) {
    if (p.target == path) return false;
  }
  struct stat st {};
  if (lstat(path.c_str(), &st) == 0) {
    // Placed by a store that may not have flushed its directory yet.
    sync_.entry(path);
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
  for (Pending& p : pending) VUSK_TRY(p.file.place(p.target, &sync_));
  return {};
}

}  // namespace vusk::vuskd::repository
