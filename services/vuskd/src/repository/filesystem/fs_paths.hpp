#pragma once
// The directory tree of the filesystem repository and the paths in it.
//
//   hash/<T>/<cc>/<r>.H3          thin bytes of one packet (a Blob: data only)
//   ref/B/<cc>/<r>/<plex hash>    a Plex holds this Blob
//   ref/P/<cc>/<r>/<key>/<seal>   a Seal by <key> wraps this Plex
//   index/<g>/<a>/<seg>.../|/plex/<TAI>/<hash>         index marker
//   index/<g>/<a>/<seg>.../|/seal/<key>/<TAI>/<hash>   index marker
//   detach/<hash>                 detached version or orphaned Blob
//   .tmp/                         files and links being written
//
// <T> is a hash text's type letter, <cc> its characters 3-4, <r> 5-45.
// Everything is owner-only: the tree holds the repository's signing key.
// Paths are built only from checked texts; hash texts are refused unless
// they are typed hash texts, so no name can leave its directory.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vusk/common/result.hpp"
#include "vusk/packet/urc.hpp"

namespace vusk::vuskd::repository::fs_utils {

// Files are made owner-only (0600) by the FileOps create call.
inline constexpr unsigned kDirMode = 0700;

std::string join(std::string_view base, std::string_view name);

// <hash dir>/<T>/<cc>/<r>.H3: "Invalid hash length: expected 48, got <n>",
// "Invalid hash suffix: expected .H3", "Invalid hash type prefix: expected
// B/P/S, got <c>", "Invalid hash format: expected '.' after type", then
// the typed-text check's error for characters outside the alphabet.
Result<std::string> hash_to_storage_path(std::string_view hash_dir, std::string_view hash);
// <ref dir>/B/<cc>/<r>/<plex hash>: "Invalid blob hash format: <text>".
Result<std::string> blob_hash_to_ref_path(std::string_view ref_dir, std::string_view blob_hash,
                                          std::string_view plex_hash);
// <ref dir>/P/<cc>/<r>/<key>/<seal hash>: "Invalid plex hash format: <text>".
Result<std::string> plex_hash_to_ref_path(std::string_view ref_dir, std::string_view plex_hash,
                                          std::string_view verification_key,
                                          std::string_view seal_hash);

// <ref dir>/B/<cc>/<r>: the Plexes holding a Blob; "Invalid blob hash
// format: <text>".
Result<std::string> blob_ref_dir(std::string_view ref_dir, std::string_view blob_hash);

bool check_packet_exists(std::string_view hash_dir, std::string_view hash);
bool path_exists(const std::string& path);  // following links
bool is_directory(const std::string& path);  // following links

struct IndexSegments {
  std::string group;
  std::string app;
  std::vector<std::string> location;
  std::string coordinate_path() const;  // "g/a/s1/s2"
};
// Group, app and location segments of a coordinate URC; nothing for a hash
// address or fewer than two parts.
std::optional<IndexSegments> parse_urc_to_index_segments(const packet::URC& urc);
std::string build_location_path_from_segments(std::string_view base, const IndexSegments& seg);

}  // namespace vusk::vuskd::repository::fs_utils
