#pragma once
// The directories and empty marker files of the repository's tree: made
// through the FileOps seam, pruned when emptied.

#include <string>
#include <string_view>

#include "dir_sync.hpp"
#include "vusk/common/result.hpp"
#include "vusk/vuskd/repository/file_ops.hpp"

namespace vusk::vuskd::repository::fs_utils {

// Where these take a DirSync, each directory that gained an entry (and each
// that holds an entry the caller relies on) is noted there for the caller
// to flush.

// Creates the directory and its missing parents; existing ones are fine.
Result<void> create_dirs(FileOps& ops, const std::string& path, DirSync* sync = nullptr);
// As `create_dirs`, for a directory about to gain an entry: the call that
// makes the entry tells whether an existing `path` is a directory, so
// finding it in place costs no status read.
Result<void> create_dirs_to_hold(FileOps& ops, const std::string& path, DirSync* sync = nullptr);

// Creates hash, ref/B, ref/P, index, detach and .tmp under the root.
Result<void> ensure_structure(FileOps& ops, const std::string& root, DirSync* sync = nullptr);

// Creates an empty file unless something is there (parents included);
// true when it created it. Either way the file's directory is noted.
// `expected`, an ancestor of `path` the caller expects to be there with
// nothing of the path below it: those directories are made first, from
// the top down, sparing the calls that would find them missing (a missing
// `expected` is made from it upwards first). A wrong guess costs a call or
// two, never the outcome.
Result<bool> ensure_marker_file_exists(FileOps& ops, const std::string& path,
                                       DirSync* sync = nullptr,
                                       std::string_view expected = {});
// Marks a Blob without back-references as detached; true when it did.
Result<bool> detach_orphaned_blob(FileOps& ops, std::string_view detach_dir,
                                  std::string_view ref_dir, std::string_view blob_hash);
// Removes the empty parents of `path` up to, never including, `stop_dir`.
Result<void> cleanup_empty_parent_directories(const std::string& path,
                                              std::string_view stop_dir);
}  // namespace vusk::vuskd::repository::fs_utils
