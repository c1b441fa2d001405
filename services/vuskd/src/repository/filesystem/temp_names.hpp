#pragma once
// Names of the temporary files and links in a repository's `.tmp`, and the
// removal of those a crashed writer left there.
//
// A name is "<pid>.<epoch>.<n>": the writing process, a value fixed when
// that process first named a temporary (nanoseconds of the clock then), and
// a counter. The epoch tells this process's temporaries from those of an
// earlier process that had the same pid (a restarted container).

#include <cstddef>
#include <string>

#include "vusk/vuskd/repository/file_ops.hpp"

namespace vusk::vuskd::repository::temp_names {

// A fresh path in `tmp_dir`, unique within the process.
std::string next(const std::string& tmp_dir);

// A fresh path for a link made beside `path` and renamed over it: a
// hidden name (".<pid>.<epoch>.<n>") in the same directory, so the rename
// never crosses directories.
std::string next_beside(const std::string& path);

// Removes the links named by `next_beside` that an earlier process left
// in the index below `index_dir`: in the "|" directories, their "plex" and
// "seal", and each key directory under "seal" (where tip links live); the
// version directories below those are not entered. Gives how many.
std::size_t remove_stale_links(FileOps& ops, const std::string& index_dir);

// Removes every entry of `tmp_dir` that is not a temporary of this process
// (at most one process writes a repository; its own may be in use by
// another repository object). Gives how many it removed.
std::size_t remove_stale(FileOps& ops, const std::string& tmp_dir);

}  // namespace vusk::vuskd::repository::temp_names
