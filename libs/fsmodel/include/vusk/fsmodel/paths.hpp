#pragma once
// Paths of the filesystem model. A path is coordinate text: "//" is the
// top, "//g" a group, "//g/a" an app, "//g/a/x/y" the file or directory at
// location "x/y". Directories are implied by what is stored below them;
// only a path with group, app and location can be a file.

#include <optional>
#include <string>
#include <string_view>

#include "vusk/common/result.hpp"

namespace vusk::fsmodel {

// The three parts of a file path, as views into it.
struct CoordParts {
  std::string_view group;
  std::string_view app;
  std::string_view location;  // cut before its first "/|": no version part

  bool operator==(const CoordParts&) const = default;
};

// The parts of `path`, or none when it does not begin with "//", lacks a
// "/" after the group or after the app, or when the group, the app or the
// rest after the app (before cutting at "/|") is empty.
//   //g/a/x/y      -> (g, a, x/y)
//   //g/a/x/|/plex -> (g, a, x)
//   //g/a, //g/a/, g/a/x -> none
std::optional<CoordParts> coord_parts(std::string_view path);

// The parent directory's path: drop one trailing "/", then the text before
// the last "/" when that "/" stands at position 2 or later; else "//".
//   //g/a/x -> //g/a,  //g/a/ -> //g,  //g -> //,  // -> //
std::string parent_coordinate(std::string_view path);

// A child's path: `dir` and `name` joined by "/", or directly when `dir`
// already ends with "/" (as "//" does).
std::string child_path(std::string_view dir, std::string_view name);

// Whether a file or directory may be made at `path`: each part the path
// has (group; app; the whole rest as one location, not cut at "/|") must
// pass the rules the commit's packet builder applies, so that nothing is
// made that could never be stored, or that would be stored at another
// coordinate. The rule's error otherwise.
//   //g/a/x/y -> fine;  //g/a/x|y, //g/a/x/.., //g/a/x/, //g|/a -> error
Result<void> check_new_path(std::string_view path);

// The text a directory is listed by: `dir` itself when it ends with "/",
// else `dir` followed by "/".
std::string listing_text(std::string_view dir);

}  // namespace vusk::fsmodel
