/*
 * Keeps the symlinks named tip under each coordinate's index directory pointing at its newest
 * packet, ordered by tai and then hash. |/tip points at the newest Plex or Seal, |/plex/tip and
 * |/seal/tip at the newest of each kind, and |/seal/<key>/tip at each key's newest. Updates go
 * through update_link, which replaces a link only for a greater pair and writes through a
 * temporary link and a rename. Resolvers read a link without locking; when it is missing, broken
 * or unparsable, they take the coordinate's striped mutex, rescan the directories and write the
 * link back. rebuild_after_detach rewrites or removes every link under that lock.
 */
#include "tip_links.hpp"

#include "fs_scans.hpp"
#include "temp_names.hpp"
#include "tree_entries.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <map>
#include <vector>

#include <fmt/format.h>

#include "vusk/common/fail.hpp"
#include "vusk/common/log.hpp"
#include "vusk/common/os_error.hpp"
#include "vusk/common/utf8.hpp"
#include "vusk/packet/name_rules.hpp"
#include "vusk/packet/tai.hpp"

namespace vusk::vuskd::repository::tip_links {
namespace {

using fs_utils::join;

// Created once, on first use, and shared by every log line here.
const std::shared_ptr<spdlog::logger>& logger() {
  static const auto log = vusk::log::get("vuskd::repository::fs_ops");
  return log;
}

// Empty parts are kept and there is always at least one part: "a//b" gives a, "", b, and "" gives
// one empty part, so parts[0] is always valid.
std::vector<std::string_view> split_parts(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t at = text.find('/', start);
    parts.push_back(text.substr(start, at == std::string_view::npos ? at : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

bool is_tai(std::string_view text) { return packet::parse_tai(text).has_value(); }
bool is_hash(std::string_view text, std::string_view letters) {
  return packet::validate_t_b64a_h3_(letters, text).has_value();
}

// A link target in quoted, escaped form for the log.
std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (const char c : lossy_utf8(text)) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else if (u < 0x20 || u == 0x7f) {
      out.append(fmt::format("\\u{{{:x}}}", u));
    } else {
      out.push_back(c);
    }
  }
  out.push_back('"');
  return out;
}

// Compares tai strings, then hash strings. Equal pairs are not greater, so writing the same target
// again changes nothing.
bool pair_greater(const TaiHash& a, const TaiHash& b) {
  if (a.tai != b.tai) return a.tai > b.tai;
  return a.hash > b.hash;
}

// readlink neither terminates the text nor reports truncation, so a result that fills the buffer
// is treated as possibly cut. The buffer doubles from 256 and the call repeats, giving up with
// ENAMETOOLONG once a 65536-byte buffer is filled.
std::optional<std::string> read_link(const std::string& path, int* error) {
  std::string buf(256, '\0');
  while (true) {
    const ssize_t n = readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) {
      *error = errno;
      return std::nullopt;
    }
    if (static_cast<std::size_t>(n) < buf.size()) {
      buf.resize(static_cast<std::size_t>(n));
      return buf;
    }
    if (buf.size() >= 65536) {
      *error = ENAMETOOLONG;
      return std::nullopt;
    }
    buf.resize(buf.size() * 2);
  }
}

// Resolver steps 1-5: the link's text when it is a link whose target
// parses and exists; nothing (after a warning) otherwise.
template <class T>
std::optional<T> read_valid_link(const std::string& link_path,
                                 const std::function<std::optional<T>(std::string_view)>& parse) {
  // A missing link (ENOENT) is the usual no-tip case and is not logged; other stat errors are.
  struct stat st {};
  if (lstat(link_path.c_str(), &st) != 0) {
    if (errno != ENOENT) {
      vusk::log::warn(*logger(), "Failed to stat tip link at {}: {}", link_path, os_error_text(errno));
    }
    return std::nullopt;
  }
  if (!S_ISLNK(st.st_mode)) {
    vusk::log::warn(*logger(), "Expected tip link at {} but found non-symlink", link_path);
    return std::nullopt;
  }
  int error = 0;
  auto text = read_link(link_path, &error);
  if (!text) {
    vusk::log::warn(*logger(), "Failed to read tip link at {}: {}", link_path, os_error_text(error));
    return std::nullopt;
  }
  auto parsed = parse(*text);
  if (!parsed) {
    vusk::log::warn(*logger(), "Invalid tip link target at {}: {}", link_path, quoted(*text));
    return std::nullopt;
  }
  // The target is relative to the link's directory, so its existence is checked from there.
  const std::string dir = link_path.substr(0, link_path.find_last_of('/'));
  if (!fs_utils::path_exists(join(dir, *text))) {
    vusk::log::warn(*logger(), "Broken tip link at {}: target {} missing", link_path, quoted(*text));
    return std::nullopt;
  }
  return parsed;
}


}  // namespace

// Accepts "plex/<tai>/<hash>" or "seal/<key>/<tai>/<hash>", with each part checked as a tai or a
// hash of the given letters. Anything else, including invalid UTF-8, yields nothing.
std::optional<TipTarget> parse_tip(std::string_view text) {
  if (!is_valid_utf8(text)) return std::nullopt;
  const auto parts = split_parts(text);
  if (parts[0] == "plex" && parts.size() >= 3) {
    if (!is_tai(parts[1]) || !is_hash(parts[2], "P")) return std::nullopt;
    return PlexTip{std::string(parts[1]), std::string(parts[2])};
  }
  if (parts[0] == "seal" && parts.size() >= 4) {
    if (!is_hash(parts[1], "V") || !is_tai(parts[2]) || !is_hash(parts[3], "S")) {
      return std::nullopt;
    }
    return SealTip{std::string(parts[1]), std::string(parts[2]), std::string(parts[3])};
  }
  return std::nullopt;
}

// The "<tai>/<hash>" text used by the plex link.
std::optional<TaiHash> parse_plex_tip(std::string_view text) {
  if (!is_valid_utf8(text)) return std::nullopt;
  const auto parts = split_parts(text);
  if (parts.size() < 2 || !is_tai(parts[0]) || !is_hash(parts[1], "BPS")) return std::nullopt;
  return TaiHash{std::string(parts[0]), std::string(parts[1])};
}

// A per-key link has the same "<tai>/<hash>" text as the plex link.
std::optional<TaiHash> parse_seal_key_tip(std::string_view text) { return parse_plex_tip(text); }

// Reads "<key>/<tai>/<hash>" but returns only the tai and hash, which is all update_link compares.
std::optional<TaiHash> parse_seal_tip(std::string_view text) {
  if (!is_valid_utf8(text)) return std::nullopt;
  const auto parts = split_parts(text);
  if (parts.size() < 3 || !is_hash(parts[0], "V") || !is_tai(parts[1]) ||
      !is_hash(parts[2], "S")) {
    return std::nullopt;
  }
  return TaiHash{std::string(parts[1]), std::string(parts[2])};
}

std::string tip_target_text(const TipTarget& target) {
  if (const auto* p = std::get_if<PlexTip>(&target)) {
    return fmt::format("plex/{}/{}", p->tai, p->hash);
  }
  const auto& s = std::get<SealTip>(target);
  return fmt::format("seal/{}/{}/{}", s.key, s.tai, s.hash);
}

// Location segments are joined with '/'. Group g, app a, location [x, y] and plex tip T/H give
// "//g/a/x/y/|/plex/T/H".
std::string tip_target_to_vcoord(const fs_utils::IndexSegments& seg, const TipTarget& target) {
  std::string location;
  for (std::size_t i = 0; i < seg.location.size(); ++i) {
    if (i > 0) location.push_back('/');
    location.append(seg.location[i]);
  }
  if (const auto* p = std::get_if<PlexTip>(&target)) {
    return fmt::format("//{}/{}/{}/|/plex/{}/{}", seg.group, seg.app, location, p->tai, p->hash);
  }
  const auto& s = std::get<SealTip>(target);
  return fmt::format("//{}/{}/{}/|/seal/{}/{}/{}", seg.group, seg.app, location, s.key, s.tai,
                     s.hash);
}

Result<std::optional<TipTarget>> scan_tip_from_filesystem(const std::string& location_dir) {
  const std::string plex_dir = join(location_dir, "|/plex");
  const std::string seal_dir = join(location_dir, "|/seal");
  std::optional<std::string> plex_tai;
  // The newest plex tai is the last sorted directory name, used only if it parses as a tai.
  if (fs_utils::is_directory(plex_dir)) {
    auto names = fs_utils::scan_sorted_dir_names(plex_dir);
    if (!names.empty() && is_tai(names.back())) plex_tai = names.back();
  }
  VUSK_ASSIGN_OR_RETURN(const std::optional<std::string> seal_tai,
                        fs_utils::scan_max_seal_tai(seal_dir));
  if (!plex_tai && !seal_tai) return std::optional<TipTarget>();
  std::string tip_tai;
  if (plex_tai && seal_tai) {
    // Tais are compared as strings, and the greater of the two kinds' newest tais becomes the
    // tip's tai.
    tip_tai = std::max(*plex_tai, *seal_tai);
  } else {
    tip_tai = plex_tai ? *plex_tai : *seal_tai;
  }
  std::optional<TipTarget> best;
  std::string best_hash;
  // Among packets at that tai the greatest hash wins. Seals are checked after plexes with >=, so
  // on an equal hash the seal is chosen.
  for (std::string& hash : fs_utils::scan_sorted_file_names(join(plex_dir, tip_tai))) {
    if (!best || hash >= best_hash) {
      best_hash = hash;
      best = PlexTip{tip_tai, std::move(hash)};
    }
  }
  VUSK_ASSIGN_OR_RETURN(std::vector<fs_utils::SealEntry> seals,
                        fs_utils::scan_seal_entries_with_filter(seal_dir, tip_tai));
  for (fs_utils::SealEntry& e : seals) {
    if (!best || e.hash >= best_hash) {
      best_hash = e.hash;
      best = SealTip{std::move(e.key), std::move(e.tai), std::move(e.hash)};
    }
  }
  return best;
}

Result<std::optional<TaiHash>> scan_latest_2part_tip(const std::string& dir) {
  const auto names = fs_utils::scan_sorted_dir_names(dir);
  for (auto it = names.rbegin(); it != names.rend(); ++it) {
    // Walks tai directories newest first, skipping the tip link and any name that is not a tai.
    // Empty tai directories are passed over, and the first one with files gives its last file
    // name.
    if (*it == "tip" || !is_tai(*it)) continue;
    const auto files = fs_utils::scan_sorted_file_names(join(dir, *it));
    if (!files.empty()) return std::optional<TaiHash>(TaiHash{*it, files.back()});
  }
  return std::optional<TaiHash>();
}

std::mutex& TipLinks::lock_for(std::string_view coordinate_path) {
  // Coordinates whose hashes land in the same slot share a mutex, so recovery is serialized per
  // slot, not strictly per coordinate.
  return locks_[std::hash<std::string_view>()(coordinate_path) % locks_.size()];
}

Result<void> TipLinks::write_symlink(const std::string& link_path, std::string_view target,
                                    DirSync* sync) {
  // Made in the link's own directory: a rename within one directory
  // takes no filesystem-wide lock.
  const std::string tmp = temp_names::next_beside(link_path);
  auto placed = [&] {
    if (sync != nullptr) sync->entry(link_path);
    return Result<void>();
  };
  // symlink makes the temporary link, and rename then swaps it in as one step, so readers see
  // either the old link or the new one, never neither.
  bool linked = ops_.symlink(std::string(target), tmp) == 0;
  // The link's directory is nearly always there; make it only when missing.
  if (!linked && (errno == ENOENT || errno == ENOTDIR)) {
    VUSK_TRY(fs_utils::create_dirs(ops_, link_path.substr(0, link_path.find_last_of('/')), sync));
    linked = ops_.symlink(std::string(target), tmp) == 0;
  }
  if (!linked) return fail("symlink {}: {}", tmp, os_error_text(errno));
  // The directory cannot be pruned now: it holds the new link.
  if (ops_.rename(tmp, link_path) == 0) return placed();
  // errno is saved before unlink removes the temporary link, so the message reports the rename's
  // failure.
  const int error = errno;
  ops_.unlink(tmp);
  return fail("rename {}: {}", link_path, os_error_text(error));
}

Result<void> TipLinks::update_link(const std::string& link_path, const std::string& new_text,
                                   const TaiHash& new_pair,
                                   std::optional<TaiHash> (*parser)(std::string_view),
                                   DirSync* sync) {
  // A link left as it is may still be one a store in flight has not
  // flushed: the caller relies on it all the same.
  if (sync != nullptr) sync->entry(link_path);
  // A directory this store made holds no link yet: none to read. The
  // link is made in place as below; should a name be there after all,
  // it is read and compared as usual.
  if (sync != nullptr && sync->made_here(link_path.substr(0, link_path.find_last_of('/'))) &&
      ops_.symlink(new_text, link_path) == 0) {
    vusk::log::debug(*logger(), "Updated tip link at {} -> {}", link_path, new_text);
    return {};
  }
  int error = 0;
  // Otherwise the current link decides. A parsed pair the new one does not exceed is kept: old (T,
  // h2) against new (T, h1) returns without writing. An unparsable link is logged and replaced.
  if (auto existing = read_link(link_path, &error)) {
    if (auto old = parser(*existing)) {
      if (!pair_greater(new_pair, *old)) return {};
    } else {
      vusk::log::warn(*logger(), "Invalid tip link at {}: target={}", link_path, quoted(*existing));
    }
  } else if (error == ENOENT && ops_.symlink(new_text, link_path) == 0) {
    // No link yet: made in place, whole at once as a rename would leave
    // it. A missing directory or a name taken meanwhile goes the long way.
    vusk::log::debug(*logger(), "Updated tip link at {} -> {}", link_path, new_text);
    return {};
  }
  // Reached when the new pair is greater, the link is invalid, reading failed with something other
  // than ENOENT, or the in-place symlink failed. The rename then replaces whatever is there.
  VUSK_TRY(write_symlink(link_path, new_text, sync));
  vusk::log::debug(*logger(), "Updated tip link at {} -> {}", link_path, new_text);
  return {};
}

namespace {
// Reduces either tip kind to its (tai, hash), so |/tip compares plex and seal targets alike.
std::optional<TaiHash> parse_any_tip_pair(std::string_view text) {
  auto t = parse_tip(text);
  if (!t) return std::nullopt;
  if (auto* p = std::get_if<PlexTip>(&*t)) return TaiHash{p->tai, p->hash};
  auto& s = std::get<SealTip>(*t);
  return TaiHash{s.tai, s.hash};
}
}  // namespace

Result<void> TipLinks::update_tip_link(std::string_view coordinate_path, const TipTarget& target,
                                       DirSync* sync) {
  const std::string link = join(join(index_dir_, coordinate_path), "|/tip");
  // The compared pair is the target's tai and hash; the text written is plex/T/H or seal/K/T/H.
  const TaiHash pair = std::visit(
      [](const auto& t) { return TaiHash{t.tai, t.hash}; }, target);
  return update_link(link, tip_target_text(target), pair, &parse_any_tip_pair, sync);
}

Result<void> TipLinks::update_plex_tip_link(std::string_view coordinate_path, std::string_view tai,
                                            std::string_view hash, DirSync* sync) {
  const std::string link = join(join(index_dir_, coordinate_path), "|/plex/tip");
  return update_link(link, fmt::format("{}/{}", tai, hash),
                     TaiHash{std::string(tai), std::string(hash)}, &parse_plex_tip, sync);
}

Result<void> TipLinks::update_seal_tip_link(std::string_view coordinate_path, std::string_view tai,
                                            std::string_view hash, std::string_view key,
                                            DirSync* sync) {
  const std::string link = join(join(index_dir_, coordinate_path), "|/seal/tip");
  // The key appears in the text but not in the compared pair, so a newer seal under any key
  // replaces the link.
  return update_link(link, fmt::format("{}/{}/{}", key, tai, hash),
                     TaiHash{std::string(tai), std::string(hash)}, &parse_seal_tip, sync);
}

Result<void> TipLinks::update_seal_key_tip_link(std::string_view coordinate_path,
                                                std::string_view tai, std::string_view hash,
                                                std::string_view key, DirSync* sync) {
  // One link per key, at |/seal/<key>/tip.
  const std::string link =
      join(join(join(index_dir_, coordinate_path), "|/seal"), fmt::format("{}/tip", key));
  return update_link(link, fmt::format("{}/{}", tai, hash),
                     TaiHash{std::string(tai), std::string(hash)}, &parse_seal_key_tip, sync);
}

Result<std::optional<TipTarget>> TipLinks::resolve_tip(std::string_view coordinate_path) {
  const std::string location = join(index_dir_, coordinate_path);
  const std::string link = join(location, "|/tip");
  // The common case reads the link without taking the lock.
  if (auto found = read_valid_link<TipTarget>(link, &parse_tip)) return found;

  // Recovery runs under the coordinate's lock, so two resolvers of the same missing link do not
  // scan and write at once.
  std::lock_guard<std::mutex> guard(lock_for(coordinate_path));
  const std::string bar = join(location, "|");
  // With no "|" directory the coordinate has no packets: there is nothing to recover and nothing
  // is logged.
  if (!fs_utils::is_directory(bar)) return std::optional<TipTarget>();
  vusk::log::warn(*logger(), "Missing tip link at {}, attempting recovery scan", location);
  VUSK_ASSIGN_OR_RETURN(std::optional<TipTarget> target, scan_tip_from_filesystem(location));
  if (target) {
    const std::string text = tip_target_text(*target);
    (void)write_symlink(link, text);
    vusk::log::info(*logger(), "Recovered tip link at {} -> {}", link, text);
    return target;
  }
  vusk::log::info(*logger(), "No packets found during tip recovery at {}, cleaning up", location);
  // With no packets found, empty directories are removed innermost first: per-key seal
  // directories, then seal and plex, then "|" itself, so each parent may be empty by the time it
  // is checked. rmdir failures are ignored.
  const std::string seal_dir = join(bar, "seal");
  for (const std::string& name : fs_utils::scan_sorted_dir_names(seal_dir)) {
    const std::string dir = join(seal_dir, name);
    if (fs_utils::dir_is_empty(dir)) rmdir(dir.c_str());
  }
  for (const char* dir : {"seal", "plex"}) {
    const std::string path = join(bar, dir);
    if (fs_utils::dir_is_empty(path)) rmdir(path.c_str());
  }
  if (fs_utils::dir_is_empty(bar)) rmdir(bar.c_str());
  return std::optional<TipTarget>();
}

Result<std::optional<TaiHash>> TipLinks::resolve_2part(std::string_view coordinate_path,
                                                       const std::string& dir) {
  const std::string link = join(dir, "tip");
  // Shared by the plex link and the per-key seal links, both in "<tai>/<hash>" form.
  if (auto found = read_valid_link<TaiHash>(link, &parse_plex_tip)) return found;
  std::lock_guard<std::mutex> guard(lock_for(coordinate_path));
  if (!fs_utils::is_directory(dir)) return std::optional<TaiHash>();
  VUSK_ASSIGN_OR_RETURN(std::optional<TaiHash> found, scan_latest_2part_tip(dir));
  if (!found) return found;
  vusk::log::warn(*logger(), "Missing tip link at {}, recovered via scan", link);
  (void)write_symlink(link, fmt::format("{}/{}", found->tai, found->hash));
  return found;
}

Result<std::optional<TaiHash>> TipLinks::resolve_plex_tip_link(std::string_view coordinate_path) {
  return resolve_2part(coordinate_path, join(join(index_dir_, coordinate_path), "|/plex"));
}

Result<std::optional<TaiHash>> TipLinks::resolve_seal_key_tip_link(
    std::string_view coordinate_path, std::string_view key) {
  return resolve_2part(coordinate_path,
                       join(join(join(index_dir_, coordinate_path), "|/seal"), key));
}

Result<std::optional<SealTip>> TipLinks::resolve_seal_tip_link(std::string_view coordinate_path) {
  const std::string dir = join(join(index_dir_, coordinate_path), "|/seal");
  const std::string link = join(dir, "tip");
  const std::function<std::optional<SealTip>(std::string_view)> parse =
      [](std::string_view text) -> std::optional<SealTip> {
    if (!is_valid_utf8(text)) return std::nullopt;
    const auto parts = split_parts(text);
    // Unlike parse_seal_tip, this parser requires exactly three parts and keeps the key, since the
    // caller receives the whole SealTip.
    if (parts.size() != 3 || !is_hash(parts[0], "V") || !is_tai(parts[1]) ||
        !is_hash(parts[2], "S")) {
      return std::nullopt;
    }
    return SealTip{std::string(parts[0]), std::string(parts[1]), std::string(parts[2])};
  };
  if (auto found = read_valid_link<SealTip>(link, parse)) return found;
  std::lock_guard<std::mutex> guard(lock_for(coordinate_path));
  if (!fs_utils::is_directory(dir)) return std::optional<SealTip>();
  VUSK_ASSIGN_OR_RETURN(std::vector<fs_utils::SealEntry> entries,
                        fs_utils::scan_seal_entries_with_filter(dir, std::nullopt));
  if (entries.empty()) return std::optional<SealTip>();
  // The last entry the scan returns is taken as the newest.
  fs_utils::SealEntry& last = entries.back();
  vusk::log::warn(*logger(), "Missing seal tip link at {}, recovered via scan", link);
  (void)write_symlink(link, fmt::format("{}/{}/{}", last.key, last.tai, last.hash));
  return std::optional<SealTip>(SealTip{last.key, last.tai, last.hash});
}

void TipLinks::rebuild_after_detach(std::string_view coordinate_path) {
  // The lock is held across the whole rebuild, so no resolver recovery at this coordinate writes
  // links between its scans and its writes.
  std::lock_guard<std::mutex> guard(lock_for(coordinate_path));
  rebuild_locked(coordinate_path);
}

void TipLinks::rebuild_locked(std::string_view coordinate_path) {
  const std::string location = join(index_dir_, coordinate_path);
  auto newest_plex = scan_latest_2part_tip(join(location, "|/plex"));
  // All three scans run before any link changes; if any of them fails, every link is left as it
  // was.
  if (!newest_plex) return;
  auto seals = fs_utils::scan_seal_entries_with_filter(join(location, "|/seal"), std::nullopt);
  if (!seals) return;
  auto newest = scan_tip_from_filesystem(location);
  if (!newest) return;
  std::map<std::string, TaiHash> by_key;
  // A later entry for the same key overwrites an earlier one, so each key maps to its last entry
  // in scan order.
  for (const fs_utils::SealEntry& e : *seals) by_key[e.key] = TaiHash{e.tai, e.hash};

  // Each link is replaced in one step, or removed when nothing is left.
  auto set_or_remove = [&](const std::string& link, std::optional<std::string> text) {
    if (text) {
      if (write_symlink(link, *text)) vusk::log::debug(*logger(), "Updated tip link at {} -> {}", link, *text);
      return;
    }
    // Only an existing entry is unlinked, and only after a successful unlink are emptied parent
    // directories cleaned up. A failed write above is skipped without logging.
    struct stat st {};
    if (lstat(link.c_str(), &st) == 0 && unlink(link.c_str()) == 0) {
      (void)fs_utils::cleanup_empty_parent_directories(link, index_dir_);
    }
  };
  // |/tip gets the scan's newest target, |/plex/tip the newest plex pair, and |/seal/tip the last
  // seal entry; each link is removed when its scan found nothing.
  set_or_remove(join(location, "|/tip"),
                *newest ? std::optional<std::string>(tip_target_text(**newest)) : std::nullopt);
  set_or_remove(join(location, "|/plex/tip"),
                *newest_plex ? std::optional<std::string>(
                                   fmt::format("{}/{}", (*newest_plex)->tai, (*newest_plex)->hash))
                             : std::nullopt);
  std::optional<std::string> seal_text;
  if (!seals->empty()) {
    const auto& last = seals->back();
    seal_text = fmt::format("{}/{}/{}", last.key, last.tai, last.hash);
  }
  set_or_remove(join(location, "|/seal/tip"), seal_text);
  // Every key directory is visited: a key with seal entries gets its link set, and a key with none
  // loses its link and any emptied parents.
  for (const std::string& key : fs_utils::scan_sorted_dir_names(join(location, "|/seal"))) {
    if (key == "tip") continue;
    const std::string link = join(join(join(location, "|/seal"), key), "tip");
    auto it = by_key.find(key);
    if (it != by_key.end()) {
      set_or_remove(link, fmt::format("{}/{}", it->second.tai, it->second.hash));
    } else {
      struct stat st {};
      if (lstat(link.c_str(), &st) == 0) unlink(link.c_str());
      (void)fs_utils::cleanup_empty_parent_directories(link, index_dir_);
    }
  }
}

}  // namespace vusk::vuskd::repository::tip_links
