/*
 * Turns hash texts and URCs into paths in the repository tree and checks whether those paths
 * exist. Each hash-based builder checks the text's length, type letter, dot, ".H3" suffix and
 * alphabet before any of it is formatted into a path. It then splits the text into <cc> and <r>
 * with the two slicing helpers. On the URC side, a coordinate is parsed into group, app and
 * location segments, which coordinate_path and build_location_path_from_segments join under a base
 * directory.
 */
#include "fs_paths.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include "vusk/common/fail.hpp"
#include "vusk/common/utf8.hpp"
#include "vusk/packet/thin.hpp"

namespace vusk::vuskd::repository::fs_utils {
namespace {

// <cc> and <r> of a 48-byte hash text.
std::string_view cc_of(std::string_view hash) { return hash.substr(2, 2); }
// The 41 characters run from offset 4 up to offset 45, where ".H3" starts, so the suffix is left
// for the caller's format to add.
std::string_view r_of(std::string_view hash) { return hash.substr(4, 41); }

// The size check comes first, so the indexing and substr calls after it never see a text shorter
// than 48 bytes.
bool typed_hash_of(std::string_view text, char letter) {
  return text.size() == 48 && text[0] == letter && text[1] == '.' && text.substr(45) == ".H3" &&
         packet::validate_packet_hash(text).has_value();
}

}  // namespace

std::string join(std::string_view base, std::string_view name) {
  std::string out(base);
  // A slash is added only when the base is non-empty and lacks one. join("a/", "b") and join("a",
  // "b") both give "a/b", and join("", "b") gives "b".
  if (!out.empty() && out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

Result<std::string> hash_to_storage_path(std::string_view hash_dir, std::string_view hash) {
  // The length check runs first so that the fixed offsets used by the later checks are in range.
  if (hash.size() != 48) return fail("Invalid hash length: expected 48, got {}", hash.size());
  if (hash.substr(45) != ".H3") return fail("Invalid hash suffix: expected .H3");
  const char type = hash[0];
  if (type != 'B' && type != 'P' && type != 'S') {
    return fail("Invalid hash type prefix: expected B/P/S, got {}", byte_as_char(type));
  }
  if (hash[1] != '.') return fail("Invalid hash format: expected '.' after type");
  // Only alphabet characters may become a file name.
  VUSK_TRY(packet::validate_packet_hash(hash));
  // Example: "P." followed by 43 alphabet characters and ".H3" gives <hash dir>/P/<characters
  // 3-4>/<characters 5-45>.H3.
  return fmt::format("{}/{}/{}/{}.H3", hash_dir, type, cc_of(hash), r_of(hash));
}

Result<std::string> blob_ref_dir(std::string_view ref_dir, std::string_view blob_hash) {
  if (!typed_hash_of(blob_hash, 'B')) return fail("Invalid blob hash format: {}", blob_hash);
  return fmt::format("{}/B/{}/{}", ref_dir, cc_of(blob_hash), r_of(blob_hash));
}

Result<std::string> blob_hash_to_ref_path(std::string_view ref_dir, std::string_view blob_hash,
                                          std::string_view plex_hash) {
  // blob_ref_dir does the Blob check and returns its error unchanged; the plex hash is appended as
  // given.
  VUSK_ASSIGN_OR_RETURN(const std::string dir, blob_ref_dir(ref_dir, blob_hash));
  return fmt::format("{}/{}", dir, plex_hash);
}

Result<std::string> plex_hash_to_ref_path(std::string_view ref_dir, std::string_view plex_hash,
                                          std::string_view verification_key,
                                          std::string_view seal_hash) {
  if (!typed_hash_of(plex_hash, 'P')) return fail("Invalid plex hash format: {}", plex_hash);
  return fmt::format("{}/P/{}/{}/{}/{}", ref_dir, cc_of(plex_hash), r_of(plex_hash),
                     verification_key, seal_hash);
}

bool path_exists(const std::string& path) {
  struct stat st {};
  // stat follows links, so a link whose target is missing counts as absent.
  return stat(path.c_str(), &st) == 0;
}

bool is_directory(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool check_packet_exists(std::string_view hash_dir, std::string_view hash) {
  auto path = hash_to_storage_path(hash_dir, hash);
  // A hash text that fails any check gives false rather than an error.
  return path && path_exists(*path);
}

std::string IndexSegments::coordinate_path() const {
  std::string out = fmt::format("{}/{}", group, app);
  for (const std::string& s : location) out.append("/").append(s);
  return out;
}

std::optional<IndexSegments> parse_urc_to_index_segments(const packet::URC& urc) {
  if (urc.method() != packet::UrcMethod::Index) return std::nullopt;
  const std::vector<std::string_view> parts = urc.target_parts();
  if (parts.size() < 2) return std::nullopt;
  IndexSegments seg{std::string(parts[0]), std::string(parts[1]), {}};
  // Each part after the app becomes one location segment, in order. Parts g, a, x, y give location
  // {x, y} and coordinate_path "g/a/x/y".
  for (std::size_t i = 2; i < parts.size(); ++i) seg.location.emplace_back(parts[i]);
  return seg;
}

std::string build_location_path_from_segments(std::string_view base, const IndexSegments& seg) {
  return join(base, seg.coordinate_path());
}

}  // namespace vusk::vuskd::repository::fs_utils
