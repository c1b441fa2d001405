#include "vusk/untolvd/route.hpp"

#include <string>

namespace vusk::untolvd {

Route route_request_path(std::string_view target) {
  if (const auto q = target.find('?'); q != std::string_view::npos) target = target.substr(0, q);
  if (target.empty() || target == "/") return {RouteKind::Index, {}};
  if (target.size() == 1) return {RouteKind::NotFound, {}};
  constexpr std::string_view kAssets = "/__vusk/";
  if (target.size() > 7 && target.substr(0, kAssets.size()) == kAssets)
    return {RouteKind::Asset, std::string(target.substr(kAssets.size()))};
  if (target.substr(0, 2) != "/-") return {RouteKind::NotFound, {}};
  const auto urc = target.substr(2);
  if (urc.size() < 2 || urc.substr(0, 2) != "//") return {RouteKind::BadUrc, {}};
  const bool hash_address = urc.size() > 3 && urc.substr(0, 4) == "////";
  if (urc.back() != '/' || hash_address) return {RouteKind::Fetch, std::string(urc)};
  return {RouteKind::Listing, std::string(urc)};
}

std::string_view guess_content_type(std::string_view location) {
  const auto dot = location.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  std::string ext(location.substr(dot + 1));
  for (auto& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  struct Entry {
    std::string_view ext, type;
  };
  static constexpr Entry kTypes[] = {
      {"js", "application/javascript"}, {"mjs", "application/javascript"},
      {"htm", "text/html"},             {"html", "text/html"},
      {"css", "text/css"},              {"txt", "text/plain"},
      {"json", "application/json"},     {"svg", "image/svg+xml"},
      {"png", "image/png"},             {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},           {"gif", "image/gif"},
      {"webp", "image/webp"},           {"wasm", "application/wasm"},
  };
  for (const auto& e : kTypes)
    if (e.ext == ext) return e.type;
  return "application/octet-stream";
}

}  // namespace vusk::untolvd
