#pragma once
// The new thin files of one store, made durable together.
//
// Each layer's bytes go to their own temporary file (unnamed where the
// system allows) as soon as the layer is known, and the device starts
// writing them at once; `commit` then waits for all of them to be on the
// device (their flushes overlap) and only after that links or renames each
// in at its storage path,
// in the order they were added. Waiting once for the
// whole packet, rather than once per layer, lets the layers share one
// journal commit. A file is visible under its final name only once its
// bytes are on the device. The directories that name the batch's files,
// new or found in place, are noted in the caller's DirSync.

#include <string>
#include <string_view>
#include <vector>

#include "dir_sync.hpp"
#include "thin_files.hpp"
#include "vusk/common/result.hpp"

namespace vusk::vuskd::repository {

class ThinBatch {
 public:
  ThinBatch(FileOps& ops, DirFlusher& flusher, std::string hash_dir, std::string tmp_dir,
            DirSync& sync)
      : ops_(ops),
        flusher_(flusher),
        hash_dir_(std::move(hash_dir)),
        tmp_dir_(std::move(tmp_dir)),
        sync_(sync) {}

  // `store_thin` deferred: false when a file exists at the hash's storage
  // path or the hash is already in this batch; otherwise writes the
  // temporary file and gives true. Path errors and write errors are
  // returned (nothing is added then).
  Result<bool> add(std::string_view hash, std::string_view bytes);

  // Flushes every added file (side by side), then places each. The first
  // failure is returned; the files not yet in place are removed then.
  // The batch is empty afterwards.
  Result<void> commit();

 private:
  struct Pending {
    std::string target;
    fs_utils::TempFile file;
  };
  FileOps& ops_;
  DirFlusher& flusher_;
  std::string hash_dir_;
  std::string tmp_dir_;
  DirSync& sync_;
  std::vector<Pending> pending_;
};

}  // namespace vusk::vuskd::repository
