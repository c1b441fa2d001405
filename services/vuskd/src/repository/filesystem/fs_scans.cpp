/*
 * Reads repository directories into sorted name lists. Every scan starts from read_entries, which
 * collects each entry's name and own type and resolves an unknown type with a stat that does not
 * follow links. The typed scans keep only directories or regular files with UTF-8 names, while the
 * listing scan keeps all entries and marks directories. collect_coordinate_listing maps a URC onto
 * a directory in the index tree before listing it. The Seal scans walk <key>/<TAI>/<hash> under a
 * location's seal directory.
 */
#include "fs_scans.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "vusk/common/fail.hpp"
#include "vusk/common/utf8.hpp"
#include "vusk/packet/tai.hpp"

namespace vusk::vuskd::repository::fs_utils {
namespace {

struct DirCloser {
  // Lets unique_ptr close the directory stream on every return path.
  void operator()(DIR* dir) const { closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

// One entry of a directory: its name and own type (links not followed).
struct Entry {
  std::string name;
  unsigned char type;  // DT_* ; DT_UNKNOWN when it could not be read
};

std::optional<std::vector<Entry>> read_entries(const std::string& dir) {
  DirHandle handle(opendir(dir.c_str()));
  // A directory that is missing or cannot be opened gives nothing, which the scans below turn into
  // an empty list.
  if (!handle) return std::nullopt;
  std::vector<Entry> entries;
  while (dirent* e = readdir(handle.get())) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    unsigned char type = e->d_type;
    // Some filesystems leave d_type unset, so a stat relative to the open directory, without
    // following links, fills it in. Other kinds of entry, and entries whose stat fails, stay
    // DT_UNKNOWN and so match no typed scan.
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (fstatat(dirfd(handle.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG
                                          : S_ISLNK(st.st_mode) ? DT_LNK
                                                                : DT_UNKNOWN;
      }
    }
    entries.push_back({std::string(name), type});
  }
  return entries;
}

std::vector<std::string> scan_typed(const std::string& dir, unsigned char type) {
  std::vector<std::string> names;
  auto entries = read_entries(dir);
  if (!entries) return names;
  for (Entry& e : *entries) {
    if (e.type == type && is_valid_utf8(e.name)) names.push_back(std::move(e.name));
  }
  // Sorting by bytes keeps results independent of readdir order.
  std::sort(names.begin(), names.end());
  return names;
}

// Whether the directory holds an entry; nothing when it cannot be read.
std::optional<bool> has_entries(const std::string& path) {
  DirHandle handle(opendir(path.c_str()));
  if (!handle) return std::nullopt;
  while (dirent* e = readdir(handle.get())) {
    const std::string_view name = e->d_name;
    // Stops at the first real entry, so a large directory is not read to its end.
    if (name != "." && name != "..") return true;
  }
  return false;
}

}  // namespace

// Because both compare against a fixed value, an unreadable directory makes this and
// dir_has_entries both return false.
bool dir_is_empty(const std::string& path) { return has_entries(path) == false; }

bool dir_has_entries(const std::string& path) { return has_entries(path) == true; }

std::vector<std::string> scan_sorted_dir_names(const std::string& dir) {
  return scan_typed(dir, DT_DIR);
}

std::vector<std::string> scan_sorted_file_names(const std::string& dir) {
  return scan_typed(dir, DT_REG);
}

std::vector<std::string> scan_sorted_listing_entries(const std::string& dir, bool terminal,
                                                     bool skip_tip) {
  std::vector<std::string> out;
  auto entries = read_entries(dir);
  if (!entries) return out;
  for (Entry& e : *entries) {
    if (skip_tip && e.name == "tip") continue;
    // Names that are not UTF-8 are still listed, converted lossily, where the typed scans would
    // drop them.
    std::string text = lossy_utf8(e.name);
    if (e.type == DT_DIR && !terminal) text.push_back('/');
    out.push_back(std::move(text));
  }
  // Sorting happens after the "/" is appended, so a directory sorts by its marked text.
  std::sort(out.begin(), out.end());
  return out;
}

Result<std::vector<std::string>> collect_coordinate_listing(const std::string& index_dir,
                                                            const packet::URC& urc) {
  if (urc.method() == packet::UrcMethod::Hash) return fail("Hash method does not support listing");
  const std::vector<std::string_view> parts = urc.target_parts();
  // With no parts, the index root itself is listed; with one part, that group's directory is
  // listed. Neither case looks at the version part.
  if (parts.empty()) return scan_sorted_listing_entries(index_dir, false, false);
  if (parts.size() == 1) {
    return scan_sorted_listing_entries(join(index_dir, parts[0]), false, false);
  }
  auto seg = parse_urc_to_index_segments(urc);
  // Reached only for a method other than Index with two or more parts; such a URC lists nothing.
  if (!seg) return std::vector<std::string>();
  std::string dir = build_location_path_from_segments(index_dir, *seg);
  // The directory below the location comes from the parsed version part
  // only: its raw text is never joined to a path.
  const packet::TargetAndVersion split =
      packet::target_and_coordinate_version(std::string_view(urc.text()).substr(2));
  // Without a version part, the location directory itself is listed, with "tip" entries and
  // directory marks kept.
  if (!split.version) return scan_sorted_listing_entries(dir, false, false);
  const std::string_view version = *split.version;
  dir = join(dir, "|");
  // A version starting with "//" lists nothing. An empty version or "/" lists the "|" directory
  // itself.
  if (version.substr(0, 2) == "//") return std::vector<std::string>();
  if (!version.empty() && version != "/") {
    auto meta = urc.meta();
    if (!meta) return std::vector<std::string>();
    const bool plex = meta->kind == packet::CoordinateVersion::Kind::Plex;
    dir = join(dir, plex ? "plex" : "seal");
    std::vector<std::optional<std::string_view>> pieces;
    // Pieces are joined in tree order: key (Seals only), TAI, hash. A Seal version with key and
    // TAI but no hash lists <location>/|/seal/<key>/<TAI>. A TAI given without a key leaves a gap
    // and lists nothing.
    if (!plex) pieces.push_back(meta->key);
    pieces.push_back(meta->tai);
    pieces.push_back(meta->hash);
    bool ended = false;
    for (const auto& piece : pieces) {
      if (!piece) {
        ended = true;
        continue;
      }
      if (ended) return std::vector<std::string>();  // a gap: names nothing
      dir = join(dir, *piece);
    }
  }
  // Inside the version tree, "tip" is left out, and whether directories get a "/" is decided by
  // the URC.
  return scan_sorted_listing_entries(dir, urc.is_terminal_hash_listing(), true);
}

Result<std::vector<SealEntry>> scan_seal_entries_with_filter(const std::string& seal_dir,
                                                             std::optional<std::string_view> tai) {
  std::vector<SealEntry> out;
  for (const std::string& key : scan_sorted_dir_names(seal_dir)) {
    // "tip" at the key level is not a key directory and is skipped.
    if (key == "tip") continue;
    const std::string key_dir = join(seal_dir, key);
    for (const std::string& t : scan_sorted_dir_names(key_dir)) {
      // The filter runs before the TAI check, so a badly named TAI directory fails the scan only
      // if it matches the filter or there is no filter.
      if (tai && t != *tai) continue;
      VUSK_TRY(packet::parse_tai(t));
      for (std::string& hash : scan_sorted_file_names(join(key_dir, t))) {
        out.push_back({key, t, std::move(hash)});
      }
    }
  }
  // TAI and hash are compared as text. Entries equal on both keep the scan's sorted key order,
  // because the sort is stable.
  std::stable_sort(out.begin(), out.end(), [](const SealEntry& a, const SealEntry& b) {
    if (a.tai != b.tai) return a.tai < b.tai;
    return a.hash < b.hash;
  });
  return out;
}

Result<std::optional<std::string>> scan_max_seal_tai(const std::string& seal_dir) {
  VUSK_ASSIGN_OR_RETURN(const std::vector<SealEntry> entries,
                        scan_seal_entries_with_filter(seal_dir, std::nullopt));
  // A tree with no Seals is success with no TAI; otherwise the last entry after the sort holds the
  // greatest TAI text.
  if (entries.empty()) return std::optional<std::string>();
  return std::optional<std::string>(entries.back().tai);
}

}  // namespace vusk::vuskd::repository::fs_utils
