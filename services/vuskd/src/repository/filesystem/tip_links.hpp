#pragma once
// Tip links: the newest version of each location kept as relative symbolic
// links named "tip" in its index directories (L = index/<g>/<a>/<loc>):
//
//   L/|/tip             plex/<TAI>/<hash> or seal/<key>/<TAI>/<hash>
//   L/|/plex/tip        <TAI>/<hash>
//   L/|/seal/tip        <key>/<TAI>/<hash>
//   L/|/seal/<key>/tip  <TAI>/<hash>
//
// The tip is the version with the greatest (TAI text, hash text), compared
// bytewise. Updates, detach rebuilds and read repairs of one location are
// serialised, and a link is replaced by renaming a finished link over it
// (one not there yet is made in place), so a link always ends on the
// greatest pair and is never seen half made.
// A target whose TAI, key or hash is not a valid text is malformed: reads
// repair it from a scan of the index markers.

#include <array>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "vusk/common/result.hpp"
#include "dir_sync.hpp"
#include "fs_paths.hpp"
#include "vusk/vuskd/repository/file_ops.hpp"

namespace vusk::vuskd::repository::tip_links {

struct PlexTip {
  std::string tai;
  std::string hash;
  bool operator==(const PlexTip&) const = default;
};
struct SealTip {
  std::string key;
  std::string tai;
  std::string hash;
  bool operator==(const SealTip&) const = default;
};
using TipTarget = std::variant<PlexTip, SealTip>;
struct TaiHash {
  std::string tai;
  std::string hash;
  bool operator==(const TaiHash&) const = default;
};

// Link text parsers; nothing when the text is not valid.
std::optional<TipTarget> parse_tip(std::string_view text);
std::optional<TaiHash> parse_plex_tip(std::string_view text);
std::optional<TaiHash> parse_seal_key_tip(std::string_view text);
std::optional<TaiHash> parse_seal_tip(std::string_view text);  // the key is not returned

std::string tip_target_text(const TipTarget& target);
std::string tip_target_to_vcoord(const fs_utils::IndexSegments& seg, const TipTarget& target);

// Scans of the index markers (no link read).
Result<std::optional<TipTarget>> scan_tip_from_filesystem(const std::string& location_dir);
Result<std::optional<TaiHash>> scan_latest_2part_tip(const std::string& dir);

class TipLinks {
 public:
  TipLinks(FileOps& ops, std::string index_dir, std::string tmp_dir)
      : ops_(ops), index_dir_(std::move(index_dir)), tmp_dir_(std::move(tmp_dir)) {}

  // The lock that serialises the changes of one location's index entries
  // and links. `coordinate_path` is "<g>/<a>/<location>".
  std::mutex& lock_for(std::string_view coordinate_path);

  // Move a link forward to the version unless it already names an equal or
  // greater pair; the caller holds `lock_for(coordinate_path)`. The link's
  // directory is noted in `sync` either way: the store relies on it.
  Result<void> update_tip_link(std::string_view coordinate_path, const TipTarget& target,
                               DirSync* sync);
  Result<void> update_plex_tip_link(std::string_view coordinate_path, std::string_view tai,
                                    std::string_view hash, DirSync* sync);
  Result<void> update_seal_tip_link(std::string_view coordinate_path, std::string_view tai,
                                    std::string_view hash, std::string_view key, DirSync* sync);
  Result<void> update_seal_key_tip_link(std::string_view coordinate_path, std::string_view tai,
                                        std::string_view hash, std::string_view key,
                                        DirSync* sync);

  // Resolvers: the version a link names, repairing a missing, broken or
  // malformed link from a scan; nothing when the location has none.
  // `coordinate_path` locates L under the index directory.
  Result<std::optional<TipTarget>> resolve_tip(std::string_view coordinate_path);
  Result<std::optional<TaiHash>> resolve_plex_tip_link(std::string_view coordinate_path);
  Result<std::optional<TaiHash>> resolve_seal_key_tip_link(std::string_view coordinate_path,
                                                           std::string_view key);
  Result<std::optional<SealTip>> resolve_seal_tip_link(std::string_view coordinate_path);

  // After a detach: every link of the location rewritten from the scans;
  // a key without versions loses its link and emptied directory.
  void rebuild_after_detach(std::string_view coordinate_path);
  // The same, for a caller that holds `lock_for(coordinate_path)`.
  void rebuild_locked(std::string_view coordinate_path);

  // Writes a link atomically (a finished link renamed over the old entry).
  Result<void> write_symlink(const std::string& link_path, std::string_view target,
                             DirSync* sync = nullptr);

 private:
  Result<void> update_link(const std::string& link_path, const std::string& new_text,
                           const TaiHash& new_pair,
                           std::optional<TaiHash> (*parser)(std::string_view), DirSync* sync);
  Result<std::optional<TaiHash>> resolve_2part(std::string_view coordinate_path,
                                               const std::string& dir);

  FileOps& ops_;
  std::string index_dir_;
  std::string tmp_dir_;
  // A store holds its location's lock while its index entries reach the
  // device: enough locks that concurrent stores at different locations
  // seldom share one and wait on each other's flushes.
  std::array<std::mutex, 4096> locks_;
};

}  // namespace vusk::vuskd::repository::tip_links
