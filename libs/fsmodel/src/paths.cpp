/*
 * Splits and builds coordinate paths of the form //group/app/location, where a trailing "/|..."
 * marks a version level. The splitting, parent, child and listing helpers work on plain strings
 * without checking names. check_new_path is the one that applies the packet name rules to each
 * part.
 */
#include "vusk/fsmodel/paths.hpp"

#include "vusk/common/fail.hpp"
#include "vusk/packet/name_rules.hpp"

namespace vusk::fsmodel {

std::optional<CoordParts> coord_parts(std::string_view path) {
  if (path.size() < 2 || path.substr(0, 2) != "//") return std::nullopt;
  const std::string_view rest = path.substr(2);
  const std::size_t group_end = rest.find('/');
  if (group_end == std::string_view::npos) return std::nullopt;
  const std::string_view group = rest.substr(0, group_end);
  const std::string_view after_group = rest.substr(group_end + 1);
  const std::size_t app_end = after_group.find('/');
  if (app_end == std::string_view::npos) return std::nullopt;
  const std::string_view app = after_group.substr(0, app_end);
  const std::string_view tail = after_group.substr(app_end + 1);
  // All three parts must be non-empty, so "//g//x" and "//g/a/" are rejected.
  if (group.empty() || app.empty() || tail.empty()) return std::nullopt;
  std::string_view location = tail;
  // Everything from the first "/|" on is cut, so "//g/a/x/y/|3" gives the location "x/y".
  if (const std::size_t version = location.find("/|"); version != std::string_view::npos) {
    location = location.substr(0, version);
  }
  return CoordParts{group, app, location};
}

std::string parent_coordinate(std::string_view path) {
  // A trailing slash is ignored, so "//g/a/x/" has the parent "//g/a".
  if (!path.empty() && path.back() == '/') path.remove_suffix(1);
  const std::size_t slash = path.rfind('/');
  // A slash at index 0 or 1 belongs to the leading "//", so "//g" and "//" both have the parent
  // "//".
  if (slash != std::string_view::npos && slash >= 2) return std::string(path.substr(0, slash));
  return "//";
}

std::string child_path(std::string_view dir, std::string_view name) {
  std::string out(dir);
  // A separator is added only when dir lacks one, so "//g/" with "a" gives "//g/a".
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

Result<void> check_new_path(std::string_view path) {
  if (!path.starts_with("//")) return fail(ErrorCode::Invalid, "Invalid path: must start with '//'");
  std::string_view rest = path.substr(2);
  const std::size_t group_end = rest.find('/');
  VUSK_TRY(packet::validate_group_app(rest.substr(0, group_end), "Group"));
  // Shorter paths stop early: "//g" checks only the group, and "//g/a" checks the group and app.
  if (group_end == std::string_view::npos) return {};
  rest.remove_prefix(group_end + 1);
  const std::size_t app_end = rest.find('/');
  VUSK_TRY(packet::validate_group_app(rest.substr(0, app_end), "App"));
  if (app_end == std::string_view::npos) return {};
  return packet::validate_location(rest.substr(app_end + 1));
}

std::string listing_text(std::string_view dir) {
  std::string out(dir);
  // Follows the same trailing-slash rule as child_path but appends no name.
  if (out.empty() || out.back() != '/') out += '/';
  return out;
}

}  // namespace vusk::fsmodel
