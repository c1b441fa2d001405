#pragma once
// The directory tree of the filesystem repository and the helpers on it.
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
#include <utility>
#include <vector>

#include "dir_sync.hpp"
#include "vusk/common/result.hpp"
#include "vusk/packet/urc.hpp"
#include "vusk/vuskd/repository/file_ops.hpp"

namespace vusk::vuskd::repository::fs_utils {

inline constexpr unsigned kDirMode = 0700;
inline constexpr unsigned kFileMode = 0600;

std::string join(std::string_view base, std::string_view name);

// The writers below change the tree only through `ops`. Where they take a
// DirSync, each directory that gained an entry (and each that holds an entry
// the caller relies on) is noted there for the caller to flush.

// Creates the directory and its missing parents; existing ones are fine.
Result<void> create_dirs(FileOps& ops, const std::string& path, DirSync* sync = nullptr);

// Creates hash, ref/B, ref/P, index, detach and .tmp under the root.
Result<void> ensure_structure(FileOps& ops, const std::string& root, DirSync* sync = nullptr);

// A written temporary file not yet in place. `flush` puts its bytes on the
// device; `place` (after `flush`) closes it and renames it over its target,
// creating the target's missing parents; `finish` is both; `discard`
// removes it. A failing step removes the file too.
// Destroying an unfinished one discards it.
struct TempFile {
  FileOps* ops = nullptr;
  std::string path;
  int fd = -1;

  TempFile() = default;
  TempFile(TempFile&& other) noexcept;
  TempFile& operator=(TempFile&& other) noexcept;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() { discard(); }

  Result<void> flush();
  Result<void> place(const std::string& target, DirSync* sync);
  Result<void> finish(const std::string& target, DirSync* sync);
  void discard();
};

// Writes `bytes` to a new file in `tmp_dir` (exclusive create, mode 0600,
// a name unique within the process). On failure the file is removed.
Result<TempFile> write_temp_file(FileOps& ops, const std::string& tmp_dir,
                                 std::string_view bytes);

// `write_temp_file` then `finish`: the target holds the bytes, on the
// device, or is untouched.
Result<void> atomic_write(FileOps& ops, const std::string& tmp_dir, const std::string& target,
                          std::string_view bytes, DirSync* sync);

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

// Writes the thin bytes under the hash unless something is there already;
// true when it wrote. Either way the file's directory is noted.
Result<bool> store_thin(FileOps& ops, const std::string& root, std::string_view hash,
                        std::string_view bytes, DirSync* sync);

// The stored bytes; for a Blob its normal form ("Failed to read thin
// packet at <path>" over the read error).
Result<std::string> load_thin_packet(std::string_view hash_dir, std::string_view hash);
// Plex and Seal thin bytes one operation has read, by hash. A thin file
// never changes once in place, so what was read is what a second read
// would give; one operation may read a file once.
class ThinMemo {
 public:
  const std::string* find(std::string_view hash) const;
  void keep(std::string_view hash, const std::string& bytes);

 private:
  std::vector<std::pair<std::string, std::string>> entries_;
};

// The full packet rebuilt from one to three thin files; with a memo, the
// Plex and Seal files already in it are not read again.
Result<std::string> reconstruct_full_packet_from_thin(std::string_view hash_dir,
                                                      std::string_view hash,
                                                      const ThinMemo* memo = nullptr);
// "//g/a/l/|/plex/T/H" or "//g/a/l/|/seal/K/T/H" from the stored headers;
// nothing for a Blob. With a memo, the thin bytes it reads are kept there.
Result<std::optional<std::string>> hash_to_versioned_coordinate(std::string_view hash_dir,
                                                                std::string_view hash,
                                                                ThinMemo* memo = nullptr);

bool check_packet_exists(std::string_view hash_dir, std::string_view hash);
bool path_exists(const std::string& path);  // following links
bool is_directory(const std::string& path);  // following links

// Creates an empty file unless something is there (parents included);
// true when it created it. Either way the file's directory is noted.
Result<bool> ensure_marker_file_exists(FileOps& ops, const std::string& path,
                                       DirSync* sync = nullptr);
// Marks a Blob without back-references as detached; true when it did.
Result<bool> detach_orphaned_blob(FileOps& ops, std::string_view detach_dir,
                                  std::string_view ref_dir, std::string_view blob_hash);
// Removes the empty parents of `path` up to, never including, `stop_dir`.
Result<void> cleanup_empty_parent_directories(const std::string& path,
                                              std::string_view stop_dir);
bool dir_is_empty(const std::string& path);

// Names of the directories (regular files) in a directory, by bytes; links,
// "." and "..", and names that are not UTF-8 are left out. Unreadable or
// missing: empty.
std::vector<std::string> scan_sorted_dir_names(const std::string& dir);
std::vector<std::string> scan_sorted_file_names(const std::string& dir);
// Listing texts of a directory: directories get "/" unless `terminal`;
// entries named "tip" are left out when `skip_tip` (inside a version tree).
std::vector<std::string> scan_sorted_listing_entries(const std::string& dir, bool terminal,
                                                     bool skip_tip);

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

// The listing of a URC under the index directory.
Result<std::vector<std::string>> collect_coordinate_listing(const std::string& index_dir,
                                                            const packet::URC& urc);

struct SealEntry {
  std::string key;
  std::string tai;
  std::string hash;
};
// Every (key, TAI, hash) under a location's |/seal, optionally only at one
// TAI, sorted by TAI then hash. A TAI directory whose name is no TAI text
// fails the scan (unless filtered away).
Result<std::vector<SealEntry>> scan_seal_entries_with_filter(const std::string& seal_dir,
                                                             std::optional<std::string_view> tai);
Result<std::optional<std::string>> scan_max_seal_tai(const std::string& seal_dir);

}  // namespace vusk::vuskd::repository::fs_utils
