#include "tree_entries.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include "fs_paths.hpp"
#include "fs_scans.hpp"
#include "vusk/common/fail.hpp"
#include "vusk/common/log.hpp"
#include "vusk/common/os_error.hpp"
#include "vusk/common/unique_fd.hpp"
#include "vusk/packet/thin.hpp"

namespace vusk::vuskd::repository::fs_utils {
namespace {

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto log = vusk::log::get("vuskd::repository::fs_utils");
  return log;
}

Unexpected<Error> os_fail(std::string_view what, std::string_view path) {
  return fail("{} {}: {}", what, path, os_error_text(errno));
}

}  // namespace

namespace {

// `create_dirs`; `for_child` when a directory below is made next, whose
// own mkdir tells whether an existing `path` is a directory.
Result<void> create_dirs_for(FileOps& ops, const std::string& path, DirSync* sync,
                             bool for_child) {
  // A new directory is an entry its parent gained.
  auto made = [&] {
    if (sync != nullptr) sync->made(path);
    return Result<void>();
  };
  // Noted before it can appear: a store that finds it then finds the note.
  if (sync != nullptr) sync->making(path);
  if (ops.mkdir(path, kDirMode) == 0) return made();
  if (errno == EEXIST) {
    if (!for_child && !is_directory(path)) return os_fail("mkdir", path);
    return {};
  }
  if (errno != ENOENT) return os_fail("mkdir", path);
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos || slash == 0) return os_fail("mkdir", path);
  VUSK_TRY(create_dirs_for(ops, path.substr(0, slash), sync, true));
  if (ops.mkdir(path, kDirMode) == 0) return made();
  if (errno != EEXIST) return os_fail("mkdir", path);
  return {};
}

// Makes each directory of `path` below `base`, from the top down; each is
// made or found in place. False at the first that is neither.
bool make_down(FileOps& ops, std::string_view base, const std::string& path, DirSync* sync) {
  if (base.size() >= path.size() || path.compare(0, base.size(), base) != 0 ||
      path[base.size()] != '/') {
    return false;
  }
  auto make = [&](const std::string& dir) {
    if (ops.mkdir(dir, kDirMode) != 0) return false;
    if (sync != nullptr) sync->made(dir);
    return true;
  };
  std::size_t end = base.size();
  while (end != std::string::npos) {
    const bool first = end == base.size();
    end = path.find('/', end + 1);
    const std::string dir = path.substr(0, end);
    if (sync != nullptr) sync->making(dir);
    if (make(dir) || errno == EEXIST) continue;
    // The guess itself is missing (a location new to the repository):
    // its missing parents are found from it upwards, not from the marker.
    if (!first || errno != ENOENT) return false;
    if (!create_dirs_for(ops, std::string(base), sync, true)) return false;
    if (!make(dir) && errno != EEXIST) return false;
  }
  return true;
}

}  // namespace

Result<void> create_dirs(FileOps& ops, const std::string& path, DirSync* sync) {
  return create_dirs_for(ops, path, sync, false);
}

Result<void> create_dirs_to_hold(FileOps& ops, const std::string& path, DirSync* sync) {
  return create_dirs_for(ops, path, sync, true);
}

Result<void> ensure_structure(FileOps& ops, const std::string& root, DirSync* sync) {
  for (const char* name : {"hash", "ref/B", "ref/P", "index", "detach", ".tmp"}) {
    VUSK_TRY(create_dirs(ops, join(root, name), sync));
  }
  return {};
}

Result<bool> ensure_marker_file_exists(FileOps& ops, const std::string& path, DirSync* sync,
                                       std::string_view expected) {
  // Whether new or made by a store that may not have flushed it yet, the
  // caller relies on the name: its directory is noted either way.
  if (sync != nullptr) sync->entry(path);
  // A wrong guess falls through to the way below, which then makes the
  // same calls (and gives the same errors) as without one.
  if (!expected.empty() && make_down(ops, expected, path.substr(0, path.find_last_of('/')), sync) &&
      ops.make_empty(path) == 0) {
    return true;
  }
  // Opens a marker (new or not) and closes it at once.
  auto opened = [&] { return static_cast<bool>(UniqueFd(ops.create(path, O_WRONLY | O_TRUNC))); };
  // Most markers are new and their directory is there: one exclusive
  // create answers that. Anything else (a missing parent, a name that is
  // taken by a broken link) takes the careful way below.
  if (ops.make_empty(path) == 0) return true;
  if (errno == EEXIST && path_exists(path)) return false;
  // ENOENT from an exclusive create: a parent is missing, so the file is too.
  bool parent_missing = errno == ENOENT;
  // A detach may prune a parent between our mkdir and open; try again then.
  for (int attempt = 0;; ++attempt) {
    if (!std::exchange(parent_missing, false) && path_exists(path)) return false;
    VUSK_TRY(create_dirs(ops, path.substr(0, path.find_last_of('/')), sync));
    // The directory was just found missing: the name is nearly always free.
    if (ops.make_empty(path) == 0 || (errno == EEXIST && opened())) return true;
    if (errno != ENOENT || attempt >= 16) return os_fail("create", path);
  }
}

Result<bool> detach_orphaned_blob(FileOps& ops, std::string_view detach_dir,
                                  std::string_view ref_dir, std::string_view blob_hash) {
  if (blob_hash == packet::kEmptyBlobHash) return false;
  VUSK_ASSIGN_OR_RETURN(const std::string refs, blob_ref_dir(ref_dir, blob_hash));
  if (dir_has_entries(refs)) return false;
  VUSK_TRY(ensure_marker_file_exists(ops, join(detach_dir, blob_hash)));
  vusk::log::debug(*logger(), "Detached orphaned blob: {}", blob_hash);
  return true;
}

Result<void> cleanup_empty_parent_directories(const std::string& path,
                                              std::string_view stop_dir) {
  std::string stop(stop_dir);
  while (!stop.empty() && stop.back() == '/') stop.pop_back();
  std::string current = path;
  while (true) {
    const std::size_t slash = current.find_last_of('/');
    if (slash == std::string::npos || slash == 0) return {};
    std::string parent = current.substr(0, slash);
    if (parent.size() <= stop.size() || parent.compare(0, stop.size(), stop) != 0 ||
        parent[stop.size()] != '/') {
      return {};
    }
    if (!dir_is_empty(parent)) return {};
    if (rmdir(parent.c_str()) != 0) {
      // Someone filled it meanwhile, or pruned it first: both end the walk.
      if (errno == ENOTEMPTY || errno == EEXIST || errno == ENOENT) return {};
      return os_fail("rmdir", parent);
    }
    current = std::move(parent);
  }
}

}  // namespace vusk::vuskd::repository::fs_utils
