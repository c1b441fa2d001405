/*
 * Maps an HTTP request target to a route kind and its argument. The kinds are the index, a
 * built-in asset under /__vusk/, a fetch or listing of a percent-decoded URC after "/-", and a
 * not-found or bad-URC result. It also picks a response content type from the last extension of a
 * location.
 */
#include "vusk/untolvd/route.hpp"

#include <string>

namespace vusk::untolvd {

namespace {

// Value of one hex digit in either case, or -1 for any other character.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Only a "%" followed by two hex digits is decoded, so "a%2Fb" gives "a/b", while a short or
  // malformed escape such as "%4" or "%zz" is copied unchanged. The output is never longer than
  // the input, so the reserve covers it.
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
        hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

Route route_request_path(std::string_view target) {
  // The query is cut off before any decoding, so a "?" that belongs to a name must arrive as
  // "%3F".
  if (const auto q = target.find('?'); q != std::string_view::npos) target = target.substr(0, q);
  if (target.empty() || target == "/") return {RouteKind::Index, {}};
  if (target.size() == 1) return {RouteKind::NotFound, {}};
  constexpr std::string_view kAssets = "/__vusk/";
  // Example: "/__vusk/shim-main.js" gives Asset "shim-main.js"; the bare prefix gives an empty
  // name.
  if (target.size() > 7 && target.substr(0, kAssets.size()) == kAssets)
    return {RouteKind::Asset, std::string(target.substr(kAssets.size()))};
  if (target.substr(0, 2) != "/-") return {RouteKind::NotFound, {}};
  // Decoding comes before the slash checks, so "/-%2F%2Fu/" is treated as "//u/".
  std::string urc = percent_decode(target.substr(2));
  if (urc.size() < 2 || urc.substr(0, 2) != "//") return {RouteKind::BadUrc, {}};
  const bool hash_address = urc.size() > 3 && urc.substr(0, 4) == "////";
  // A "////" hash address is always fetched. Other URCs ending in "/" are listings, so
  // "/-//u/site/dir/" lists "//u/site/dir/".
  if (urc.back() != '/' || hash_address) return {RouteKind::Fetch, std::move(urc)};
  return {RouteKind::Listing, std::move(urc)};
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
