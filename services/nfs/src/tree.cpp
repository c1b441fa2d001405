/*
 * Maps tree errors to NFSv3 status codes and builds child and parent paths from path text.
 */
#include "vusk/nfs/tree.hpp"

#include "vusk/nfs/nfs.hpp"

namespace vusk::nfs {

std::uint32_t to_nfs_status(const TreeError& error) {
  switch (error.code) {
    case TreeErrc::NotFound: return kNfs3ErrNoent;
    case TreeErrc::Forbidden: return kNfs3ErrAcces;
    case TreeErrc::Invalid: return kNfs3ErrInval;
    case TreeErrc::TooLarge: return kNfs3ErrFbig;
    case TreeErrc::Stale: return kNfs3ErrStale;
    case TreeErrc::Exists: return kNfs3ErrExist;
    case TreeErrc::NotDir: return kNfs3ErrNotdir;
    case TreeErrc::ReadOnly: return kNfs3ErrRofs;
    case TreeErrc::Io: return kNfs3ErrIo;
  }
  // Reached only for a code outside the listed enumerators; such values are reported as
  // NFS3ERR_IO.
  return kNfs3ErrIo;
}

std::string child_path(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (!out.ends_with('/')) out.push_back('/');
  out.append(name);
  return out;
}

std::string parent_coordinate(std::string_view path) {
  if (path.ends_with('/')) path.remove_suffix(1);
  const auto slash = path.rfind('/');
  // A path with no slash, or whose last slash lies inside the leading "//", has the root as
  // parent: "//g/a" gives "//g", "//g" gives "//".
  if (slash == std::string_view::npos || slash < 2) return "//";
  return std::string(path.substr(0, slash));
}

}  // namespace vusk::nfs
