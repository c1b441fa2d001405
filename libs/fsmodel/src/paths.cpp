#include "vusk/fsmodel/paths.hpp"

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
  if (group.empty() || app.empty() || tail.empty()) return std::nullopt;
  std::string_view location = tail;
  if (const std::size_t version = location.find("/|"); version != std::string_view::npos) {
    location = location.substr(0, version);
  }
  return CoordParts{group, app, location};
}

std::string parent_coordinate(std::string_view path) {
  if (!path.empty() && path.back() == '/') path.remove_suffix(1);
  const std::size_t slash = path.rfind('/');
  if (slash != std::string_view::npos && slash >= 2) return std::string(path.substr(0, slash));
  return "//";
}

std::string child_path(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

std::string listing_text(std::string_view dir) {
  std::string out(dir);
  if (out.empty() || out.back() != '/') out += '/';
  return out;
}

}  // namespace vusk::fsmodel
