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

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "dir_sync.hpp"
#include "thin_files.hpp"
#include "vusk/common/result.hpp"

namespace vusk::vuskd::repository {

// The thin files' directories this process knows to be on the device with
// every name in them: a store that finds its layer already in place need
// not flush that directory again. A directory is known once a flush of it
// has succeeded here (covering what an earlier run left) and every store
// that has since placed a file in it has flushed it too; a failed flush
// leaves it unknown for the rest of the run. It also knows which of them
// are there, so a new file's directory is made before the file is placed
// rather than after a call that finds it missing. The keys are thin-file
// directories only, so there are at most a few thousand.
class ThinDirs {
 public:
  // Before a file is placed in `dir`.
  void placing(const std::string& dir);
  // After the flush a store relied on for `dir` ended; `placed` when the
  // store placed a file there (and so called `placing`).
  void flushed(const std::string& dir, bool placed, bool ok);
  bool settled(const std::string& dir) const;
  // A file was found or placed in `dir`: it is there (nothing removes a
  // thin file's directory while the repository is open).
  void seen(const std::string& dir);
  bool seen_before(const std::string& dir) const;

 private:
  struct State {
    std::size_t placing = 0;
    bool flushed = false;
    bool failed = false;
    bool seen = false;
  };
  mutable std::mutex mutex_;
  std::unordered_map<std::string, State> dirs_;
};

class ThinBatch {
 public:
  ThinBatch(FileOps& ops, DirFlusher& flusher, ThinDirs& dirs, std::string hash_dir,
            std::string tmp_dir, DirSync& sync)
      : ops_(ops),
        flusher_(flusher),
        dirs_(dirs),
        hash_dir_(std::move(hash_dir)),
        tmp_dir_(std::move(tmp_dir)),
        sync_(sync) {}
  // Directories whose flush never came count as failed ones.
  ~ThinBatch();
  ThinBatch(const ThinBatch&) = delete;
  ThinBatch& operator=(const ThinBatch&) = delete;

  // `store_thin` deferred: false when a file exists at the hash's storage
  // path or the hash is already in this batch; otherwise writes the
  // temporary file and gives true. Path errors and write errors are
  // returned (nothing is added then). A file found in place has its
  // directory noted unless that is known to be on the device.
  Result<bool> add(std::string_view hash, std::string_view bytes);

  // Flushes every added file (side by side), then places each. The first
  // failure is returned; the files not yet in place are removed then.
  // The batch is empty afterwards.
  Result<void> commit();

  // Flushes the noted directories (`DirSync::flush`) and reports them.
  Result<void> flush();

 private:
  struct Pending {
    std::string target;
    fs_utils::TempFile file;
  };
  void report(bool ok);

  FileOps& ops_;
  DirFlusher& flusher_;
  ThinDirs& dirs_;
  std::string hash_dir_;
  std::string tmp_dir_;
  DirSync& sync_;
  std::vector<Pending> pending_;
  std::vector<std::string> placed_;  // directories `placing` was called for
  std::vector<std::string> found_;   // directories of files found in place, noted
};

}  // namespace vusk::vuskd::repository
