#pragma once
// Directories made by stores whose flush has not yet ended. A directory
// made by mkdir survives a power loss only once its parent is flushed; a
// store that finds a directory in place (its own name new inside it, or
// found there too) relies on that entry all the same. Such a store flushes
// the parent of every directory on its path that some other store made and
// has not yet flushed, alongside its own flushes, so it is never
// acknowledged on the strength of another store's pending flush.
//
// A directory is noted before the mkdir that may make it, so a store that
// sees it on the device sees the note. The note goes when the maker's flush
// succeeds. After a failed flush (or none) the directory stays noted until
// a later store has flushed its parent. Directories that were there when
// the repository was opened are taken as on the device: the run that made
// them acknowledged nothing resting on them before it flushed them.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vusk::vuskd::repository {

class FreshDirs {
 public:
  // A directory whose parent a store flushes because of a note, and the
  // note's failure mark then.
  struct Owed {
    std::string dir;
    std::uint64_t failed = 0;
  };

  // `root`: nothing at or above it is noted.
  explicit FreshDirs(std::string root) : root_(std::move(root)) {}

  // Before a store tries to make `dir`.
  void making(const std::string& dir);
  // After the flush of the store that noted `dirs` ended (or never came).
  void flushed(const std::vector<std::string>& dirs, bool ok);
  // For each directory in `dirs` and each of its ancestors below the root
  // that is noted: its parent is appended to `dirs` (once) and the
  // directory to `owed`.
  void owed(std::vector<std::string>& dirs, std::vector<Owed>& owed) const;
  // After a flush of each owed directory's parent, begun after `owed`,
  // succeeded: failed notes that did not fail again meanwhile go.
  void settled(const std::vector<Owed>& owed);

  std::size_t size() const;

  // Past this many failed notes, every directory below the root counts as
  // noted: the table stays bounded and nothing is taken as flushed.
  static constexpr std::size_t kMaxFailed = 4096;

 private:
  struct Note {
    std::size_t making = 0;    // stores that noted it and have not flushed
    std::uint64_t failed = 0;  // mark of the last failure; 0: none
  };
  void forget_if_clear(std::unordered_map<std::string, Note>::iterator it);

  const std::string root_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Note> notes_;
  std::size_t failed_count_ = 0;
  std::uint64_t failures_ = 0;
  bool overflowed_ = false;
};

}  // namespace vusk::vuskd::repository
