/*
 * Keeps a packet repository as a directory tree under a root: thin packet files in hash/, location
 * markers and tip links in index/, back-references in ref/, detach markers in detach/, and
 * temporaries in .tmp/. new_with_phc builds and flushes the tree, removes leftover temporaries,
 * bootstraps ring0 keys and starts the event loops before the instance is handed out. store writes
 * and flushes thin files first, then adds markers under the location's lock and takes back the
 * ones it made if indexing fails. Reads resolve a URC to a type letter and hash through markers or
 * tip links. Detach removes markers and references, records the hash and rebuilds tip links.
 */
#include "vusk/common/fail.hpp"
#include "vusk/vuskd/repository/filesystem_repository.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "dir_sync.hpp"
#include "fresh_dirs.hpp"
#include "fs_paths.hpp"
#include "fs_scans.hpp"
#include "temp_names.hpp"
#include "thin_batch.hpp"
#include "thin_files.hpp"
#include "tip_links.hpp"
#include "tree_entries.hpp"
#include "vusk/common/log.hpp"
#include "vusk/common/os_error.hpp"
#include "vusk/packet/marks.hpp"
#include "vusk/packet/packet.hpp"
#include "vusk/packet/read.hpp"
#include "vusk/packet/tai.hpp"
#include "vusk/packet/thin.hpp"
#include "vusk/packet/trusted.hpp"
#include "vusk/vuskd/repository/bootstrap.hpp"
#include "vusk/vuskd/repository/store_rules.hpp"

namespace vusk::vuskd::repository {
namespace {

using fs_utils::join;
using tip_links::PlexTip;
using tip_links::SealTip;
using tip_links::TipTarget;

// The logger is built on first use and shared by every later call.
const std::shared_ptr<spdlog::logger>& logger() {
  static const auto log = vusk::log::get("vuskd::repository::filesystem");
  return log;
}


// Segments are joined with '/': {"a","b"} gives "a/b", and an empty list gives "".
std::string join_location(const fs_utils::IndexSegments& seg) {
  std::string out;
  for (std::size_t i = 0; i < seg.location.size(); ++i) {
    if (i > 0) out.push_back('/');
    out.append(seg.location[i]);
  }
  return out;
}

// "g/a/l" of a versioned coordinate "//g/a/l/|/...".
std::string coordinate_path_of(std::string_view vcoord) {
  // Drops the leading "//" and cuts at the first "/|"; a coordinate without one keeps everything
  // after the slashes.
  const std::string_view rest = vcoord.substr(2);
  return std::string(rest.substr(0, rest.find("/|")));
}

}  // namespace


// Every subdirectory path is derived from root_. The FileOps in the options is used when given,
// else the process-wide system one; tips_ and flusher_ both work through ops_.
FilesystemRepository::FilesystemRepository(std::string root, FilesystemOptions options,
                                           const LoopExecutor& executor)
    : RepositoryCore(options, executor, "vuskd::repository::filesystem", {}),
      root_(std::move(root)),
      hash_dir_(join(root_, "hash")),
      ref_dir_(join(root_, "ref")),
      index_dir_(join(root_, "index")),
      detach_dir_(join(root_, "detach")),
      tmp_dir_(join(root_, ".tmp")),
      options_(std::move(options)),
      ops_(options_.file_ops ? *options_.file_ops : system_file_ops()),
      tips_(std::make_unique<tip_links::TipLinks>(ops_, index_dir_, tmp_dir_)),
      flusher_(std::make_unique<DirFlusher>(ops_)),
      thin_dirs_(std::make_unique<ThinDirs>()),
      fresh_dirs_(std::make_unique<FreshDirs>(root_)) {}

FilesystemRepository::~FilesystemRepository() = default;

Result<std::shared_ptr<FilesystemRepository>> FilesystemRepository::new_with_phc(
    std::string root, FilesystemOptions options, const LoopExecutor& executor) {
  vusk::log::info(*logger(), "Creating filesystem repository at: {}", root);
  std::shared_ptr<FilesystemRepository> repo(
      new FilesystemRepository(std::move(root), std::move(options), executor));
  // One DirSync gathers the directories touched while making the structure and the empty blob, so
  // a single flush covers them all.
  DirSync sync;
  VUSK_TRY(fs_utils::ensure_structure(repo->ops_, repo->root_, &sync));
  // What a writer killed mid-store left behind would stay for ever.
  if (const std::size_t removed = temp_names::remove_stale(repo->ops_, repo->tmp_dir_)) {
    vusk::log::info(*logger(), "Removed {} temporary files left in {}", removed, repo->tmp_dir_);
  }
  if (const std::size_t removed = temp_names::remove_stale_links(repo->ops_, repo->index_dir_)) {
    vusk::log::info(*logger(), "Removed {} temporary links left in {}", removed, repo->index_dir_);
  }
  // The empty blob's thin file is ensured at every open; store and detach never make or drop
  // references to it.
  VUSK_TRY(fs_utils::store_thin(repo->ops_, repo->root_, packet::kEmptyBlobHash, "", &sync));
  VUSK_TRY(sync.flush(*repo->flusher_));
  // Bootstrapping, ACL loading and the event loops all come after the tree is made, cleaned and
  // flushed.
  VUSK_TRY(repo->auto_bootstrap_host_key());
  // A configuration that cannot be loaded leaves the repository open,
  // with what was in force.
  (void)repo->load_acl_configuration();
  repo->start_event_loops(executor);
  repo->load_repo_name_and_phc();
  return repo;
}

// ---- bootstrap and keys ------------------------------------------------

Result<void> FilesystemRepository::auto_bootstrap_host_key() {
  // Bootstraps only when the ring0 seal key directory is absent or empty. A directory that exists
  // but cannot be read and searched is an error, not a reason to bootstrap.
  const std::string dir = join(index_dir_, "repo/admin/ring1/ring0/keys/|/seal");
  struct stat st {};
  if (stat(dir.c_str(), &st) == 0) {
    if (access(dir.c_str(), R_OK | X_OK) != 0) {
      return fail("read {}: {}", dir, os_error_text(errno));
    }
    if (!fs_utils::dir_is_empty(dir)) {
      vusk::log::debug(*logger(), "Ring0 keys already exist, skipping auto-bootstrap");
      return {};
    }
  }
  return bootstrap_ring0(options_);
}

// Looks under each key directory except "tip" and keeps the TAI subdirectories that parse and hold
// at least one file. Pairs are compared as (TAI, key) strings, so on equal TAI the lesser key name
// wins. When no pair is found the result is nullopt.
std::optional<std::string> FilesystemRepository::get_ring0_oldest_key() {
  const std::string dir = join(index_dir_, "repo/admin/ring1/ring0/keys/|/seal");
  std::optional<std::pair<std::string, std::string>> best;  // (TAI, key)
  for (const std::string& key : fs_utils::scan_sorted_dir_names(dir)) {
    if (key == "tip") continue;
    const std::string key_dir = join(dir, key);
    for (const std::string& tai : fs_utils::scan_sorted_dir_names(key_dir)) {
      if (!packet::parse_tai(tai)) continue;
      if (fs_utils::scan_sorted_file_names(join(key_dir, tai)).empty()) continue;
      std::pair<std::string, std::string> candidate{tai, key};
      if (!best || candidate < *best) best = std::move(candidate);
    }
  }
  if (!best) return std::nullopt;
  return best->second;
}

bool FilesystemRepository::is_ring0_key(std::string_view verification_key) {
  // The key is validated before it is joined into a path. A valid key counts as ring0 when a
  // directory of that name exists under the seal keys.
  if (!packet::validate_verifying_key(verification_key)) return false;
  return fs_utils::is_directory(
      join(join(index_dir_, "repo/admin/ring1/ring0/keys/|/seal"), verification_key));
}

// ---- store ---------------------------------------------------------------

Result<void> FilesystemRepository::store(std::string_view packet_bytes,
                                         const acl::Identity& identity) {
  const packet::Packet packet = packet::Packet::from_trusted_view(packet_bytes);
  vusk::log::debug(*logger(), "Store request for {} packet with identity {}", packet.packet_type(), identity);
  const std::shared_ptr<const acl::AclManager> manager = acl();
  // check_store admits the packet and yields its versioned coordinate. A nullopt coordinate is
  // stored under "" and writes no audit line.
  VUSK_ASSIGN_OR_RETURN(const std::optional<std::string> vcoord,
                        check_store(packet, identity, *manager, now_tai_seconds()));
  vusk::log::debug(*logger(), "Storing packet with hash: {}", packet.pkt_hash());
  VUSK_TRY(store_layers(packet, vcoord.value_or("")));
  if (!identity.is_internal() && vcoord) {
    log_admin_event(audit_line(command::kStore, identity, *vcoord));
  }
  return {};
}

Result<void> FilesystemRepository::store_layers(const packet::Packet& packet,
                                                const std::string& vcoord) {
  const std::string_view hash = packet.pkt_hash();
  // Every directory that gained (or holds) a name this store relies on is
  // flushed before the store returns, so what is acknowledged survives a
  // power loss.
  DirSync sync(fresh_dirs_.get());
  // A Blob has only its own thin file: it gets no markers, no tip links and no watch event.
  if (packet.packet_type() == packet::PacketType::Blob) {
    VUSK_TRY(fs_utils::store_thin(ops_, root_, hash, packet.data(), &sync));
    return sync.flush(*flusher_);
  }
  VUSK_ASSIGN_OR_RETURN(const std::string_view thin, packet::as_thin(packet.bytes()));

  // The layers' thin files reach the device together (one wait for the
  // packet, not one per layer) before any marker names them. A failure
  // part way still places the layers taken before it, as writing them one
  // by one would have.
  ThinBatch batch(ops_, *flusher_, *thin_dirs_, hash_dir_, tmp_dir_, sync);
  bool is_new = false;
  bool plex_new = false;
  bool blob_new = false;
  PlexLayer layer;
  // Staging adds up to three thin files: the packet, the nested Plex when the packet carries one,
  // and the blob. plex_new keeps is_new's value unless a nested Plex is added.
  auto staged = [&]() -> Result<void> {
    VUSK_ASSIGN_OR_RETURN(is_new, batch.add(hash, thin));
    plex_new = is_new;
    VUSK_ASSIGN_OR_RETURN(layer, plex_layer_of(packet));
    if (layer.nested) {
      VUSK_ASSIGN_OR_RETURN(plex_new, batch.add(layer.nested->pkt_hash(), layer.plex_thin));
    }
    VUSK_ASSIGN_OR_RETURN(blob_new, batch.add(layer.blob_hash, layer.plex().data()));
    return {};
  }();
  // commit runs even when staging failed, so the layers added before the failure are still placed;
  // staging's error is reported ahead of the commit's.
  auto committed = batch.commit();
  VUSK_TRY(staged);
  VUSK_TRY(committed);
  // The thin files' names are on the device before an index entry names
  // them: a power loss never leaves a version that cannot be read.
  VUSK_TRY(batch.flush());

  const packet::Packet* plex = &layer.plex();
  const std::string plex_hash(plex->pkt_hash());
  const packet::Unpacked u = plex->unpack();
  // The coordinate comes from the Plex layer, so a Seal is indexed under its Plex's location.
  if (!u.group || !u.app || !u.location || !u.tai) return fail("Plex lacks its coordinate");
  const std::string coordinate_path = fmt::format("{}/{}/{}", *u.group, *u.app, *u.location);
  const std::string plex_marker =
      join(index_dir_, fmt::format("{}/|/plex/{}/{}", coordinate_path, *u.tai, plex_hash));
  std::string key;
  std::string seal_marker;
  std::string_view seal_tai;
  std::optional<std::string> index_path;
  if (packet.packet_type() != packet::PacketType::Plex) {
    key = std::string(packet.header("Seal-By").value_or(""));
    index_path = packet::fs_full_index_path(packet);
    if (!index_path) return fail("Seal entry missing TAI component");
    // The TAI is the name after the key: for "g/a/l/|/seal/K/T/H", after is "K/T/H", then "T/H",
    // so seal_tai is "T". With nothing after the key, seal_tai is empty and the store fails.
    const std::size_t at = index_path->find("/|/seal/");
    std::string_view after = std::string_view(*index_path).substr(at + 8);
    after = after.substr(after.find('/') == std::string_view::npos ? after.size()
                                                                    : after.find('/') + 1);
    seal_tai = after.substr(0, after.find('/'));
    if (seal_tai.empty()) return fail("Seal entry missing TAI component");
    VUSK_TRY(packet::parse_tai(seal_tai));
    seal_marker = join(index_dir_, *index_path);
  }

  // The location's entries change under its lock, so a store that fails
  // can take back what it added before any other store relies on it. The
  // lock is left before the watch line: what that triggers reads (and may
  // repair) this location.
  std::unique_lock<std::mutex> guard(tips_->lock_for(coordinate_path));
  // Only markers this call created itself are listed, so taking them back never removes an entry
  // another store made.
  std::vector<std::string> created;  // entries this store made, in order
  // A layer new to the repository has no entries yet: the directories that
  // hold only its own (its version's TAI directory, its back-references)
  // are missing, and are made before its marker rather than after a
  // create that finds them missing. `expected` is where they begin.
  auto mark = [&](const std::string& path, bool fresh,
                  std::string_view expected) -> Result<void> {
    // made is true only when this call created the file; a marker that was already there is left
    // out of created.
    VUSK_ASSIGN_OR_RETURN(const bool made,
                          fs_utils::ensure_marker_file_exists(ops_, path, &sync,
                                                              fresh ? expected : std::string_view()));
    if (made) created.push_back(path);
    return {};
  };
  // A marker's path without its last `n` names.
  auto above = [](std::string_view path, int n) {
    // above("x/T/H", 2) gives "x". When there are fewer slashes than n, find_last_of gives npos
    // and the path stays whole.
    for (int i = 0; i < n; ++i) path = path.substr(0, path.find_last_of('/'));
    return path;
  };
  const std::string ref_blobs = join(ref_dir_, "B");
  const std::string ref_plexes = join(ref_dir_, "P");
  auto indexed = [&]() -> Result<void> {
    // The empty blob gets no back-reference, matching detach, which skips it too.
    if (layer.blob_hash != packet::kEmptyBlobHash) {
      VUSK_ASSIGN_OR_RETURN(const std::string ref,
                            fs_utils::blob_hash_to_ref_path(ref_dir_, layer.blob_hash, plex_hash));
      VUSK_TRY(mark(ref, blob_new, ref_blobs));
    }
    // A tip link that cannot be moved does not fail the store: the version
    // is indexed all the same, and a missing or broken link is repaired by
    // the next read that meets it.
    if (packet.packet_type() == packet::PacketType::Plex) {
      // A Plex gets its marker and then its tip links. A Seal first gets its own marker, its
      // Plex's marker and the Plex-to-Seal back-reference, and only then its three tip links.
      VUSK_TRY(mark(plex_marker, plex_new, above(plex_marker, 2)));
      (void)tips_->update_tip_link(coordinate_path, PlexTip{std::string(*u.tai), plex_hash}, &sync);
      (void)tips_->update_plex_tip_link(coordinate_path, *u.tai, plex_hash, &sync);
    } else {
      // The seal marker counts as fresh when the Seal is new; the Plex marker and its reference
      // count as fresh when the Plex is.
      VUSK_TRY(mark(seal_marker, is_new, above(seal_marker, 2)));
      VUSK_TRY(mark(plex_marker, plex_new, above(plex_marker, 2)));
      VUSK_ASSIGN_OR_RETURN(const std::string ref,
                            fs_utils::plex_hash_to_ref_path(ref_dir_, plex_hash, key, hash));
      VUSK_TRY(mark(ref, plex_new, ref_plexes));
      (void)tips_->update_tip_link(coordinate_path,
                                   SealTip{key, std::string(seal_tai), std::string(hash)}, &sync);
      (void)tips_->update_seal_tip_link(coordinate_path, seal_tai, hash, key, &sync);
      (void)tips_->update_seal_key_tip_link(coordinate_path, seal_tai, hash, key, &sync);
    }
    // The flush covers every directory the markers and links touched; only its success counts the
    // store as indexed.
    return sync.flush(*flusher_);
  }();
  if (!indexed) {
    // Not acknowledged, so not indexed: the entries it made go, and links
    // that moved to it are rebuilt from what remains.
    for (auto it = created.rbegin(); it != created.rend(); ++it) (void)ops_.unlink(*it);
    if (!created.empty()) tips_->rebuild_locked(coordinate_path);
    for (const std::string& path : created) {
      (void)fs_utils::cleanup_empty_parent_directories(
          path, path.compare(0, ref_dir_.size(), ref_dir_) == 0 ? ref_dir_ : index_dir_);
    }
    return indexed;
  }
  // Only a packet new to the repository yields a watch line, so storing the same packet again is
  // silent.
  guard.unlock();
  if (is_new) {
    handle_index_event(watch_line_stored(vcoord));
  } else {
    vusk::log::debug(*logger(), "Skipping event tracking - packet not new");
  }
  return {};
}

// ---- get, list, tips -----------------------------------------------------

Result<std::optional<FilesystemRepository::Resolved>> FilesystemRepository::resolve_get_location(
    const packet::URC& urc) {
  using R = std::optional<Resolved>;
  vusk::log::debug(*logger(), "resolve_get_location: {}", urc);
  if (urc.method() == packet::UrcMethod::Hash) {
    const auto parts = urc.target_parts();
    // A Hash URC resolves straight to its thin file. A first part of "|", or no thin file, gives
    // nullopt rather than an error.
    if (parts.empty() || parts[0] == "|" || !fs_utils::check_packet_exists(hash_dir_, parts[0])) {
      return R();
    }
    VUSK_ASSIGN_OR_RETURN(const packet::PacketType type, packet::try_hash_packet_type(parts[0]));
    return R(Resolved{packet::packet_type_letter(type), std::string(parts[0])});
  }
  auto seg = fs_utils::parse_urc_to_index_segments(urc);
  if (!seg) return R();
  const std::string cpath = seg->coordinate_path();
  const std::string location = join(index_dir_, cpath);
  const auto meta = urc.meta();
  using Kind = packet::CoordinateVersion::Kind;
  // With no version, or an unversioned one, the location's main tip is used: a Plex tip gives 'P'
  // and anything else gives 'S'.
  if (!meta || meta->kind == Kind::Unversioned) {
    VUSK_ASSIGN_OR_RETURN(const std::optional<TipTarget> tip, tips_->resolve_tip(cpath));
    if (!tip) return R();
    if (const auto* p = std::get_if<PlexTip>(&*tip)) return R(Resolved{'P', p->hash});
    return R(Resolved{'S', std::get<SealTip>(*tip).hash});
  }
  // A version directory named by TAI: the given hash, or the greatest.
  auto at_tai = [&](const std::string& tai_dir, std::optional<std::string_view> hash, char type,
                    std::string_view none) -> Result<R> {
    // With a hash, only a regular file of that name counts, since lstat does not follow a link.
    // Without a hash, the last name in sort order is taken.
    if (hash) {
      // One status read answers the common case; the directory is looked
      // at only to choose the message.
      struct stat st {};
      const std::string file = join(tai_dir, *hash);
      if (lstat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        return R(Resolved{type, std::string(*hash)});
      }
      if (!fs_utils::is_directory(tai_dir)) return fail(ErrorCode::NotFound, "TAI directory not found");
      return fail(ErrorCode::NotFound, "Hash not found at TAI");
    }
    if (!fs_utils::is_directory(tai_dir)) return fail(ErrorCode::NotFound, "TAI directory not found");
    auto files = fs_utils::scan_sorted_file_names(tai_dir);
    if (files.empty()) return fail(ErrorCode::NotFound, std::string(none));
    return R(Resolved{type, files.back()});
  };
  // For a Plex, a TAI reads that TAI directory, a hash without a TAI is invalid, and neither
  // follows the plex tip link.
  if (meta->kind == Kind::Plex) {
    if (meta->tai) {
      return at_tai(join(join(location, "|/plex"), *meta->tai), meta->hash, 'P', "No plex at TAI");
    }
    if (meta->hash) return fail(ErrorCode::Invalid, "TAI required");
    VUSK_ASSIGN_OR_RETURN(const auto tip, tips_->resolve_plex_tip_link(cpath));
    if (!tip) return R();
    return R(Resolved{'P', tip->hash});
  }
  // A Seal without a key takes only the bare form, through the seal tip link. With a key, the Plex
  // rules apply inside that key's directory.
  if (!meta->key) {
    if (meta->tai || meta->hash) return fail("Invalid seal version combination");
    VUSK_ASSIGN_OR_RETURN(const auto tip, tips_->resolve_seal_tip_link(cpath));
    if (!tip) return R();
    return R(Resolved{'S', tip->hash});
  }
  const std::string key_dir = join(join(location, "|/seal"), *meta->key);
  if (meta->tai) return at_tai(join(key_dir, *meta->tai), meta->hash, 'S', "No seal at TAI");
  if (meta->hash) return fail(ErrorCode::Invalid, "TAI required");
  VUSK_ASSIGN_OR_RETURN(const auto tip, tips_->resolve_seal_key_tip_link(cpath, *meta->key));
  if (!tip) return R();
  return R(Resolved{'S', tip->hash});
}

Result<std::vector<std::string>> FilesystemRepository::tips(const packet::URC& urc,
                                                            const acl::Identity& identity) {
  VUSK_ASSIGN_OR_RETURN(const std::shared_ptr<const acl::AclManager> manager,
                        check_tips_request(urc, identity));
  const bool internal = identity.is_internal();
  auto seg = fs_utils::parse_urc_to_index_segments(urc);
  if (!seg) return fail(ErrorCode::Invalid, "INVALID coordinate: TIPS requires at least //group/app/");
  const std::string cpath = seg->coordinate_path();
  const std::string location_dir = join(index_dir_, cpath);
  const std::string location = join_location(*seg);

  std::vector<std::string> lines;
  // For an outside identity, each line is kept only when List is allowed on it; refused lines are
  // dropped without an error.
  auto add = [&](std::string line) -> Result<void> {
    if (!internal) {
      VUSK_ASSIGN_OR_RETURN(const bool allowed,
                            manager->check_permission(identity, acl::AclOperation::List, line));
      if (!allowed) return {};
    }
    lines.push_back(std::move(line));
    return {};
  };
  const auto meta = urc.meta();
  using Kind = packet::CoordinateVersion::Kind;
  // has_bar looks at the raw text after "//" for a version part, separately from meta().
  const bool has_bar = packet::target_and_coordinate_version(
                           std::string_view(urc.text()).substr(2)).version.has_value();
  // A seal version without a key lists each key's seal tip. Any other version lists the plex tip
  // and the seal tip. No version lists this location's tip and the tip of each child location one
  // level down.
  if (has_bar && meta && meta->kind == Kind::Seal) {
    if (meta->key) {
      return fail("INVALID_COORDINATE_VERSION: Unsupported coordinate version for TIPS");
    }
    for (const std::string& key : fs_utils::scan_sorted_dir_names(join(location_dir, "|/seal"))) {
      if (key == "tip") continue;
      VUSK_ASSIGN_OR_RETURN(const auto tip, tips_->resolve_seal_key_tip_link(cpath, key));
      if (!tip) continue;
      VUSK_TRY(add(fmt::format("//{}/{}/{}/|/seal/{}/{}/{}", seg->group, seg->app, location, key,
                               tip->tai, tip->hash)));
    }
  } else if (has_bar) {
    VUSK_ASSIGN_OR_RETURN(const auto plex, tips_->resolve_plex_tip_link(cpath));
    if (plex) {
      VUSK_TRY(add(fmt::format("//{}/{}/{}/|/plex/{}/{}", seg->group, seg->app, location,
                               plex->tai, plex->hash)));
    }
    VUSK_ASSIGN_OR_RETURN(const auto seal, tips_->resolve_seal_tip_link(cpath));
    if (seal) {
      VUSK_TRY(add(fmt::format("//{}/{}/{}/|/seal/{}/{}/{}", seg->group, seg->app, location,
                               seal->key, seal->tai, seal->hash)));
    }
  } else {
    VUSK_ASSIGN_OR_RETURN(const auto own, tips_->resolve_tip(cpath));
    if (own) VUSK_TRY(add(tip_links::tip_target_to_vcoord(*seg, *own)));
    // Children are the location's subdirectories other than "|".
    for (const std::string& name : fs_utils::scan_sorted_dir_names(location_dir)) {
      if (name == "|") continue;
      fs_utils::IndexSegments child = *seg;
      child.location.push_back(name);
      VUSK_ASSIGN_OR_RETURN(const auto tip, tips_->resolve_tip(child.coordinate_path()));
      if (tip) VUSK_TRY(add(tip_links::tip_target_to_vcoord(child, *tip)));
    }
  }
  if (!internal) log_admin_event(audit_line(command::kTips, identity, urc.text()));
  return lines;
}

// ---- detach --------------------------------------------------------------

Result<void> FilesystemRepository::detach(std::string_view hash, const acl::Identity& identity) {
  vusk::log::info(*logger(), "Detach request for hash: {}", hash);
  VUSK_TRY(check_detach(identity, hash));
  // Hashes starting with 'B' or '0' are refused with the same NotFound message as an absent one.
  if (!fs_utils::check_packet_exists(hash_dir_, hash) || hash[0] == 'B' || hash[0] == '0') {
    return fail(ErrorCode::NotFound, std::string(kHashNotRecorded));
  }
  VUSK_ASSIGN_OR_RETURN(const std::optional<std::string> vcoord,
                        fs_utils::hash_to_versioned_coordinate(hash_dir_, hash));
  if (!vcoord) return fail(ErrorCode::NotFound, std::string(kHashNotRecorded));
  // Index removal comes before the audit and the watch line, so neither is written when removal
  // fails.
  VUSK_TRY(detach_indexed(hash, *vcoord));
  if (!identity.is_internal()) log_admin_event(audit_line(command::kDetach, identity, hash));
  handle_index_event(watch_line_detached(*vcoord));
  return {};
}

Result<void> FilesystemRepository::detach_indexed(std::string_view hash,
                                                  const std::string& vcoord) {
  // The stored headers are not trusted to name a path: every piece of the
  // marker path is checked as the store would have written it.
  const std::string index_path = vcoord.substr(2);
  // Parsing the stored coordinate as a URC rejects it before any piece of it is used as a path.
  auto urc = packet::URC::parse(vcoord);
  if (!urc) return Unexpected(std::move(urc).error().add_context("Stored coordinate invalid"));
  const std::string marker = join(index_dir_, index_path);
  auto remove_and_prune = [&](const std::string& path, std::string_view stop,
                              std::string_view context) -> Result<void> {
    // This uses the plain unlink, not ops_. The file is removed first, then its empty parents are
    // pruned up to stop.
    if (unlink(path.c_str()) != 0) {
      return fail("{}: {}", fmt::format(fmt::runtime(context), path), os_error_text(errno));
    }
    return fs_utils::cleanup_empty_parent_directories(path, stop);
  };
  // Reads the blob hash from the Plex's stored thin file and removes that blob's back-reference to
  // this Plex if it exists. The blob then goes to detach_orphaned_blob, whose result is ignored.
  auto drop_blob_ref = [&](std::string_view plex_hash) -> Result<void> {
    VUSK_ASSIGN_OR_RETURN(const std::string plex_thin,
                          fs_utils::load_thin_packet(hash_dir_, plex_hash));
    auto blob = packet::trusted::trusted_extract_embedded_hash(plex_thin, 'B');
    if (!blob) return fail("Plex missing embedded blob hash");
    if (*blob == packet::kEmptyBlobHash) return {};
    VUSK_ASSIGN_OR_RETURN(const std::string ref,
                          fs_utils::blob_hash_to_ref_path(ref_dir_, *blob, plex_hash));
    struct stat st {};
    if (lstat(ref.c_str(), &st) == 0) VUSK_TRY(remove_and_prune(ref, ref_dir_, "remove {}"));
    (void)fs_utils::detach_orphaned_blob(ops_, detach_dir_, ref_dir_, *blob);
    return {};
  };
  struct stat st {};
  // A Plex must still have its marker. A Seal goes on if either its marker or its back-reference
  // remains.
  if (hash[0] == 'P') {
    if (lstat(marker.c_str(), &st) != 0) return fail(ErrorCode::NotFound, std::string(kHashNotRecorded));
    VUSK_TRY(remove_and_prune(marker, index_dir_, "Failed removing plex entry {}"));
    VUSK_TRY(drop_blob_ref(hash));
  } else {
    const bool had_marker = lstat(marker.c_str(), &st) == 0;
    if (had_marker) VUSK_TRY(remove_and_prune(marker, index_dir_, "Failed removing seal entry {}"));
    const std::size_t bar = index_path.find("/|");
    if (bar == std::string::npos) return fail("Seal coordinate missing meta split");
    const std::string_view meta = std::string_view(index_path).substr(bar + 2);
    if (meta.substr(0, 6) != "/seal/") return fail("Seal coordinate missing /seal/ prefix");
    // For "g/a/l/|/seal/K/T/H", meta is "/seal/K/T/H" and key is "K".
    const std::string_view key = meta.substr(6, meta.find('/', 6) - 6);
    if (key.empty()) return fail("Seal coordinate missing verifying_key segment");
    auto thin = fs_utils::load_thin_packet(hash_dir_, hash);
    if (!thin) return Unexpected(std::move(thin).error().add_context("Stored seal not readable"));
    auto plex_hash = packet::trusted::trusted_extract_embedded_hash(*thin, 'P');
    if (!plex_hash) return fail("Seal missing embedded plex hash");
    VUSK_ASSIGN_OR_RETURN(const std::string ref,
                          fs_utils::plex_hash_to_ref_path(ref_dir_, *plex_hash, key, hash));
    const bool had_ref = lstat(ref.c_str(), &st) == 0;
    if (had_ref) VUSK_TRY(remove_and_prune(ref, ref_dir_, "Failed removing back-ref {}"));
    // A Seal detached before must not strip its Plex of anything more.
    if (!had_marker && !had_ref) return fail(ErrorCode::NotFound, std::string(kHashNotRecorded));
    VUSK_TRY(drop_blob_ref(*plex_hash));
  }
  // The hash is recorded under detach/ only after every removal above has succeeded.
  VUSK_TRY(fs_utils::ensure_marker_file_exists(ops_, join(detach_dir_, hash)));
  const std::string cpath = coordinate_path_of(vcoord);
  vusk::log::debug(*logger(), "Recomputing tip links for detached packet at {}", cpath);
  // The cleanup_trigger path itself is never made. Pruning starts at its parent, the location's
  // "|" directory, and climbs toward index/ while directories are empty.
  tips_->rebuild_after_detach(cpath);
  (void)fs_utils::cleanup_empty_parent_directories(
      join(join(index_dir_, cpath), "|/cleanup_trigger"), index_dir_);
  return {};
}

// ---- what the shared half reads through ----------------------------------

Result<std::string> FilesystemRepository::reconstruct_full_packet(std::string_view hash) {
  return fs_utils::reconstruct_full_packet_from_thin(hash_dir_, hash);
}

Result<std::vector<std::string>> FilesystemRepository::list_entries(const packet::URC& urc) {
  return fs_utils::collect_coordinate_listing(index_dir_, urc);
}

Result<std::string> FilesystemRepository::read_packet(const packet::URC& urc,
                                                      const VersionCheck& check) {
  VUSK_ASSIGN_OR_RETURN(PacketBody body, read_packet_body(urc, check));
  // The reply is the same lookup and check as read_packet_body, then the thin body read into one
  // string.
  return fs_utils::read_thin_body(std::move(body));
}

Result<PacketBody> FilesystemRepository::read_packet_body(const packet::URC& urc,
                                                          const VersionCheck& check) {
  // A URC that resolves to nothing gives NotFound with kPacketNotFound.
  VUSK_ASSIGN_OR_RETURN(const std::optional<Resolved> resolved, resolve_get_location(urc));
  if (!resolved) return fail(ErrorCode::NotFound, std::string(kPacketNotFound));
  // The permission check reads the Seal and Plex files; the reply reuses them.
  fs_utils::ThinMemo memo;
  // The check runs only when one is given and the packet is not a Blob. A hash with no coordinate
  // is checked against "".
  if (check && resolved->type != 'B') {
    VUSK_ASSIGN_OR_RETURN(
        const std::optional<std::string> vcoord,
        fs_utils::hash_to_versioned_coordinate(hash_dir_, resolved->hash, &memo));
    VUSK_TRY(check(vcoord.value_or("")));
  }
  return fs_utils::open_full_packet_from_thin(hash_dir_, resolved->hash, &memo);
}

}  // namespace vusk::vuskd::repository
