/*
 * Reads fields from packet bytes by plain text search, without checking hashes, signatures or
 * escaping. It splits lines, finds the last embedded hash of a given type letter, cuts the inner
 * Plex out of a Seal, and reads the fixed header lines that follow the first line of thin Plex and
 * thin Seal forms. Each lookup returns nullopt when its pattern or line is missing.
 */
#include "vusk/packet/trusted.hpp"

#include <vector>

#include "vusk/common/utf8.hpp"
#include "vusk/packet/marks.hpp"

namespace vusk::packet::trusted {
namespace {

// The line from `start` without its LF and without a CR before it.
std::string_view line_at(std::string_view bytes, std::size_t start, std::size_t* next) {
  // next is set one past the LF, so callers can chain calls through the lines.
  const std::size_t end = trusted_find_line_end(bytes, start);
  *next = end;
  std::string_view line = bytes.substr(start, end - start);
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

std::optional<std::string> value_after(std::string_view line, std::string_view prefix) {
  if (line.substr(0, prefix.size()) != prefix) return std::nullopt;
  return std::string(line.substr(prefix.size()));
}

}  // namespace

std::size_t trusted_find_line_end(std::string_view bytes, std::size_t start) {
  // Gives one past the LF, or bytes.size() when start is at or past the end or no LF follows.
  if (start >= bytes.size()) return bytes.size();
  const std::size_t lf = bytes.find('\n', start);
  return lf == std::string_view::npos ? bytes.size() : lf + 1;
}

std::optional<std::string> trusted_extract_embedded_hash(std::string_view bytes, char letter) {
  const std::string pattern = std::string(kMark).append(": ").append(1, letter).append(".");
  std::size_t last = std::string_view::npos;
  // The last match wins; each search resumes after the previous match.
  for (std::size_t at = bytes.find(pattern); at != std::string_view::npos;
       at = bytes.find(pattern, at + pattern.size())) {
    last = at;
  }
  if (last == std::string_view::npos) return std::nullopt;
  // from points at the type letter, so the 48-byte run includes the letter and the '.' after it.
  const std::size_t from = last + kMark.size() + 2;
  const std::size_t lf = bytes.find('\n', from);
  // Without an LF the run reaches the end of bytes.
  const std::string_view run = bytes.substr(from, lf == std::string_view::npos ? lf : lf - from);
  if (run.size() != 48) return std::nullopt;
  return lossy_utf8(run);
}

std::optional<std::string> trusted_extract_embedded_plex(std::string_view seal_bytes) {
  const std::string pattern = std::string(kMark).append(":");
  const std::size_t first = seal_bytes.find(pattern);
  if (first == std::string_view::npos) return std::nullopt;
  // The second mark starts the inner Plex; everything from there to the end is returned.
  const std::size_t second = seal_bytes.find(pattern, first + pattern.size());
  if (second == std::string_view::npos) return std::nullopt;
  return std::string(seal_bytes.substr(second));
}

std::optional<ThinPlexHeaders> trusted_parse_thin_plex_headers(std::string_view thin_plex) {
  // The first line is skipped; the next four must be Group, App, Location and TAI, in that order.
  std::size_t at = trusted_find_line_end(thin_plex, 0);
  std::optional<std::string> values[4];
  constexpr std::string_view kPrefixes[4] = {"Group: ", "App: ", "Location: ", "TAI: "};
  for (int i = 0; i < 4; ++i) {
    if (at >= thin_plex.size()) return std::nullopt;
    values[i] = value_after(line_at(thin_plex, at, &at), kPrefixes[i]);
    if (!values[i]) return std::nullopt;
  }
  return ThinPlexHeaders{std::move(*values[0]), std::move(*values[1]), std::move(*values[2]),
                         std::move(*values[3])};
}

std::optional<std::string> trusted_parse_thin_seal_verifying_key(std::string_view thin_seal) {
  std::size_t at = trusted_find_line_end(thin_seal, 0);
  if (at >= thin_seal.size()) return std::nullopt;
  const std::string_view line = line_at(thin_seal, at, &at);
  // A line of exactly "Seal-By: " passes this and yields an empty value.
  if (line.size() <= 8) return std::nullopt;
  return value_after(line, "Seal-By: ");
}

}  // namespace vusk::packet::trusted
