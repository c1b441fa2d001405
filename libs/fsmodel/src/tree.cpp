/*
 * Presents a repository of stored packet versions as a file tree: each path parses to a URC whose
 * tip hash names its current version. Reads load and parse that version, plain or chunk manifest,
 * through a packet cache. When the settings read from the home, missing versions and listings are
 * fetched through home_ and stored locally first. Writes go to per-path write buffers under a byte
 * budget; ensure_write_buffer seeds a buffer from the stored version, and commit_file turns it
 * into a new version and records it in committed_. Impl holds the private steps and the state
 * shared between calls: the last loaded version and the last listing.
 */
#include "vusk/fsmodel/tree.hpp"

#include <algorithm>
#include <unordered_map>

#include <fmt/format.h>

#include "tree_internal.hpp"
#include "vusk/common/fail.hpp"
#include "vusk/fsmodel/listing.hpp"
#include "vusk/fsmodel/paths.hpp"
#include "vusk/packet/packet.hpp"
#include "vusk/segment/chunk_loader.hpp"
#include "vusk/vuskd/repository/repository.hpp"

namespace vusk::fsmodel {

using detail::internal;
using detail::other;
using detail::parse_urc;

namespace {

// Reported as NotFound when neither the local repository nor the home yields a tip for a path.
constexpr std::string_view kPacketNotFound = "Packet not found";
// What a read reserves up front at most; it grows as bytes arrive.
constexpr std::uint64_t kMaxReadReserve = std::uint64_t{1} << 20;

// A packet's extra headers followed by ("Data-Length", its data length).
struct HeaderList {
  std::vector<packet::HeaderPair> pairs;
  std::string data_length;
};

// Data-Length goes after the custom headers, so StatAttrs and the chunk-manifest check see the
// data size among them.
void build_header_list(const packet::Unpacked& unpacked, HeaderList& out) {
  out.pairs = unpacked.custom_headers();
  out.data_length = std::to_string(unpacked.data.size());
  out.pairs.push_back({"Data-Length", out.data_length});
}

}  // namespace

// One stored version, held by the cache entry its views point into.
struct Tree::Loaded {
  PacketCache::Entry bytes;
  FileInfo info;
  // Points into bytes, so it stays valid only while this Loaded keeps its cache entry.
  std::string_view data;
  std::optional<std::string> tai;
};

// The merged names of the last listing, by entry name: the first listed
// line of each name and whether it was marked.
struct Tree::RecentListing {
  std::string text;
  std::chrono::steady_clock::time_point taken;
  std::unordered_map<std::string, bool> marked;
};

struct Tree::Impl {
  // A clock set in the settings replaces steady_clock for listing ages.
  static std::chrono::steady_clock::time_point now(const Tree& tree) {
    return tree.settings_.clock ? tree.settings_.clock() : std::chrono::steady_clock::now();
  }

  static void remember_listing(Tree& tree, const std::string& text,
                               const std::vector<std::string>& names) {
    // A zero or negative reuse window stores nothing, so recent_entry never answers.
    if (tree.settings_.listing_reuse.count() <= 0) return;
    auto recent = std::make_unique<RecentListing>();
    recent->text = text;
    recent->taken = now(tree);
    recent->marked.reserve(names.size());
    for (const std::string& line : names) {
      // try_emplace keeps the first line for each name, and lines listed_name cannot parse are
      // dropped.
      if (auto listed = listed_name(line)) recent->marked.try_emplace(std::move(listed->name), listed->marked);
    }
    tree.recent_ = std::move(recent);
  }

  // A listed name's entry; a marked name is a file when a version is
  // stored at its path.
  static DirEntry entry_of(Tree& tree, std::string_view dir, const ListedName& listed) {
    DirEntry entry{listed.name, child_path(dir, listed.name), false};
    // An unmarked name is always a file; a marked name is a directory only when nothing is stored
    // at its child path, which may trigger a home fetch.
    entry.is_dir = listed.marked && !stored_at(tree, entry.path);
    return entry;
  }

  // The whole packet with this hash from the cache or the local repository.
  static Result<PacketCache::Entry> packet_by_hash(Tree& tree, std::string_view hash) {
    // A miss builds a URC from the hash alone, reads the repository, and returns the entry the
    // cache keeps.
    if (auto hit = tree.cache_.find(hash)) return hit;
    VUSK_ASSIGN_OR_RETURN(const packet::URC urc, packet::URC::parse("////" + std::string(hash)));
    VUSK_ASSIGN_OR_RETURN(std::string bytes, tree.repo_->get(urc, internal()));
    return tree.cache_.insert(hash, std::move(bytes));
  }

  // The local tip hash at `urc`, or none.
  static TreeResult<std::optional<std::string>> local_tip(Tree& tree, const packet::URC& urc) {
    auto tip = tree.repo_->tip_hash(urc, internal());
    // Repository failures are wrapped as TreeError Other so callers can match their class.
    if (!tip) return other(std::move(tip).error());
    return std::move(*tip);
  }

  static bool reads_home(const Tree& tree) {
    return tree.settings_.read_from_home && tree.home_.configured();
  }

  // The stored version at `path`, fetched from the home first when it is
  // missing locally and the program reads from the home.
  static TreeResult<Loaded> load(Tree& tree, std::string_view path) {
    // Copies the shared version so the caller keeps it after last_loaded_ is replaced.
    VUSK_ASSIGN_OR_RETURN(const std::shared_ptr<const Loaded> loaded, load_shared(tree, path));
    return *loaded;
  }

  // As load, without copying: the last version loaded is kept, so that
  // reads one after another in the same file parse its manifest once.
  // Versions never change, so only the tip is looked up each time.
  static TreeResult<std::shared_ptr<const Loaded>> load_shared(Tree& tree, std::string_view path) {
    VUSK_ASSIGN_OR_RETURN(const packet::URC urc, parse_urc(path));
    // This model's own commit that went only to the home: the local tip
    // may be older, so the version is fetched before it is read.
    // A home that no longer holds it leaves the local tip to answer.
    if (auto it = tree.committed_.find(path); it != tree.committed_.end() && it->second.at_home_only) {
      // The fetched version is stored locally. NotFound is tolerated; any other failure aborts the
      // read. Clearing the flag means later loads skip this fetch.
      auto fetched = tree.fetch_remote(path);
      if (!fetched && fetched.error().code() != ErrorCode::NotFound) {
        return other(std::move(fetched).error());
      }
      it->second.at_home_only = false;
    }
    VUSK_ASSIGN_OR_RETURN(std::optional<std::string> hash, local_tip(tree, urc));
    // No local tip: without home reading this is NotFound; otherwise the home version is fetched,
    // stored, and the tip looked up again.
    if (!hash) {
      if (!reads_home(tree)) return other(Error(ErrorCode::NotFound, std::string(kPacketNotFound)));
      if (auto fetched = tree.fetch_remote(path); !fetched) return other(std::move(fetched).error());
      VUSK_ASSIGN_OR_RETURN(hash, local_tip(tree, urc));
      if (!hash) return other(Error(ErrorCode::NotFound, std::string(kPacketNotFound)));
    }
    // Two reads of an unchanged file parse once; a new commit changes the tip hash and forces a
    // fresh parse.
    if (tree.last_loaded_ && tree.last_loaded_->info.hash == *hash) return tree.last_loaded_;
    VUSK_ASSIGN_OR_RETURN(Loaded loaded, parse_version(tree, *hash));
    tree.last_loaded_ = std::make_shared<const Loaded>(std::move(loaded));
    return tree.last_loaded_;
  }

  static TreeResult<Loaded> parse_version(Tree& tree, const std::string& hash) {
    auto bytes = packet_by_hash(tree, hash);
    if (!bytes) return other(std::move(bytes).error());
    Loaded loaded;
    loaded.bytes = std::move(*bytes);
    const packet::Packet packet = packet::Packet::from_trusted_view(*loaded.bytes);
    const packet::Unpacked unpacked = packet.unpack();
    loaded.data = unpacked.data;
    loaded.info.hash = hash;
    // A packet without a TAI keeps the default mtime, and a TAI that does not convert gives the
    // zero UnixTime.
    if (unpacked.tai) {
      loaded.tai = std::string(*unpacked.tai);
      loaded.info.mtime = tai_unix_time(*unpacked.tai).value_or(UnixTime{});
    }
    HeaderList headers;
    build_header_list(unpacked, headers);
    loaded.info.stat = StatAttrs::from_headers(headers.pairs);
    // For a manifest the file size is the manifest's total_length, not the packet's data size. A
    // bad manifest is reported as invalid.
    if (segment::is_chunk_manifest(headers.pairs)) {
      auto manifest = segment::parse_chunk_manifest(headers.pairs);
      if (!manifest) return Unexpected(TreeError::invalid(manifest.error().message()));
      loaded.info.size = manifest->total_length;
      loaded.info.manifest = std::move(*manifest);
    } else {
      loaded.info.size = unpacked.data.size();
    }
    return loaded;
  }

  static TreeResult<std::string> read_range(Tree& tree, const Loaded& loaded,
                                            std::uint64_t offset, std::uint64_t size) {
    const std::uint64_t total = loaded.info.size;
    // An offset at or past the end gives an empty string, not an error.
    if (offset >= total) return std::string();
    // Written to avoid overflowing offset + size: with total 100, offset 90 and size 50, 10 < 50
    // gives end 100; with offset 10 and size 20, 90 < 20 is false, giving end 30.
    const std::uint64_t end = total - offset < size ? total : offset + size;
    std::string out;
    // A huge requested size does not reserve more than 1 MiB up front.
    out.reserve(static_cast<std::size_t>(std::min(end - offset, kMaxReadReserve)));
    if (!loaded.info.manifest) {
      if (offset < loaded.data.size()) {
        const std::uint64_t stop = std::min<std::uint64_t>(end, loaded.data.size());
        out.append(loaded.data.substr(static_cast<std::size_t>(offset),
                                      static_cast<std::size_t>(stop - offset)));
      }
      return out;
    }
    // A fetch failure is the repository's; kept apart so its code survives.
    std::optional<Error> fetch_error;
    const segment::SharedChunkFetch fetch =
        [&tree, &fetch_error](std::string_view hash) -> Result<segment::ChunkBytes> {
      auto bytes = packet_by_hash(tree, hash);
      if (!bytes) {
        // Recorded so the repository's own error, not the loader's wrapping, reaches the caller.
        fetch_error = bytes.error();
        return Unexpected(std::move(bytes).error());
      }
      const std::string_view whole = **bytes;
      // For hashes starting "B." only the packet's data is the chunk; other hashes use the whole
      // stored bytes.
      const std::string_view view =
          hash.starts_with("B.") ? packet::Packet::from_trusted_view(whole).data() : whole;
      return segment::ChunkBytes{std::move(*bytes), view};
    };
    const segment::ChunkSink sink = [&out](std::string_view bytes) -> Result<void> {
      out.append(bytes);
      return {};
    };
    const segment::ChunkLoader loader{*loaded.info.manifest, false};
    const segment::NestingLimit limit{kMaxManifestChain - 1, kChunkNestingTooDeep};
    auto read = loader.read_range(fetch, offset, end - offset, sink, limit);
    if (!read) {
      // Order of mapping: a fetch failure first, then loader Invalid as a TreeError invalid, then
      // anything else as Other.
      if (fetch_error) return other(std::move(*fetch_error));
      if (read.error().code() == ErrorCode::Invalid) {
        return Unexpected(TreeError::invalid(read.error().message()));
      }
      return other(std::move(read).error());
    }
    return out;
  }

  // Whether a version is stored at `path` (a marked listed name is then a
  // file): locally, or fetched from the home when the program reads there.
  static bool stored_at(Tree& tree, std::string_view path) {
    // A path that does not parse, or has no local tip, falls back to the home; a successful fetch
    // stores the version, so a later load finds it locally.
    auto urc = packet::URC::parse(std::string(path));
    if (urc) {
      auto tip = tree.repo_->tip_hash(*urc, internal());
      if (tip && *tip) return true;
    }
    return reads_home(tree) && tree.fetch_remote(path).has_value();
  }
};

Tree::Tree(std::shared_ptr<vuskd::repository::Repository> repo, TreeSettings settings,
           std::shared_ptr<HomeConnector> home, HomeLink::ReconnectHook on_reconnect)
    : repo_(std::move(repo)),
      settings_(std::move(settings)),
      home_(std::move(home), std::move(on_reconnect)),
      buffers_(settings_.shared_budget ? settings_.shared_budget
                                       : std::make_shared<BufferBudget>(settings_.buffer_budget)),
      cache_(settings_.cache_bytes) {}

Tree::~Tree() = default;

TreeResult<std::vector<DirEntry>> Tree::list_dir(std::string_view dir,
                                                 std::span<const DirEntry> known) {
  const std::string text = listing_text(dir);
  VUSK_ASSIGN_OR_RETURN(const packet::URC urc, parse_urc(text));
  auto local = repo_->list(urc, internal());
  if (!local) return other(std::move(local).error());
  std::vector<std::string> names = std::move(*local);
  if (Impl::reads_home(*this)) {
    // A failed home listing or a non-Lines reply leaves only the local names.
    auto reply = home_.send({HomeRequest::Command::List, text, {}});
    if (reply && reply->kind == HomeReply::Kind::Lines) {
      const std::vector<std::string> home_names = reply_lines(reply->bytes);
      // Drops the listing text's last character so each name can be joined with "/" into a
      // fetchable path.
      const std::string_view base = std::string_view(text).substr(0, text.size() - 1);
      for (const std::string& name : home_names) {
        // Names ending in "/" are not fetched. Fetch results for the others are ignored; a failed
        // fetch only means entry_of may try again.
        if (name.back() == '/') continue;
        (void)fetch_remote(std::string(base) + "/" + name);
      }
      names = merge_names(std::move(names), home_names);
    }
  }
  // Remembered before entries are built, and includes the home names merged in.
  Impl::remember_listing(*this, text, names);
  std::vector<DirEntry> entries;
  entries.reserve(names.size());
  for (const std::string& line : names) {
    const std::optional<ListedName> listed = listed_name(line);
    if (!listed) continue;
    entries.push_back(Impl::entry_of(*this, dir, *listed));
  }
  // The caller's known entries are added to the listed ones.
  add_known_entries(entries, known);
  return entries;
}

std::optional<DirEntry> Tree::recent_entry(std::string_view dir, std::string_view name) {
  // Answers only for the same listing text within the reuse window. With a two-second window and a
  // listing at t, a query at t+2s already misses because the test is >=.
  if (!recent_ || recent_->text != listing_text(dir)) return std::nullopt;
  if (Impl::now(*this) - recent_->taken >= settings_.listing_reuse) return std::nullopt;
  const auto it = recent_->marked.find(std::string(name));
  if (it == recent_->marked.end()) return std::nullopt;
  // entry_of may still query the repository or the home to tell a marked file from a directory.
  return Impl::entry_of(*this, dir, ListedName{it->first, it->second});
}

TreeResult<FileInfo> Tree::file_info(std::string_view path) {
  VUSK_ASSIGN_OR_RETURN(Loaded loaded, Impl::load(*this, path));
  return std::move(loaded.info);
}

TreeResult<AttrValues> Tree::attr_values(std::string_view path, bool is_dir) {
  // Directories report the current time, not a stored one.
  if (is_dir) return dir_attr_values(unix_now(), settings_.rw);
  // An open buffer wins over the stored version. Its time is its own TAI; if it has none or the
  // TAI does not convert, the time is now or zero depending on buffer_time_now.
  if (const WriteBuffer* buffer = buffers_.find(path)) {
    std::optional<UnixTime> time;
    if (buffer->tai) time = tai_unix_time(*buffer->tai);
    if (!time) time = settings_.buffer_time_now ? unix_now() : UnixTime{};
    return file_attr_values(buffer->data.size(), *time, settings_.rw, buffer->stat);
  }
  VUSK_ASSIGN_OR_RETURN(const FileInfo info, file_info(path));
  return file_attr_values(info.size, info.mtime, settings_.rw, info.stat);
}

TreeResult<std::string> Tree::read_file_range(std::string_view path, std::uint64_t offset,
                                              std::uint64_t size) {
  VUSK_ASSIGN_OR_RETURN(const std::shared_ptr<const Loaded> loaded, Impl::load_shared(*this, path));
  return Impl::read_range(*this, *loaded, offset, size);
}

TreeResult<std::string> Tree::read_file(std::string_view path, std::uint64_t offset,
                                        std::uint64_t size) {
  if (const WriteBuffer* buffer = buffers_.find(path)) {
    // Checked first because substr throws when the offset is past the end; substr itself clamps
    // the size to the data left.
    if (offset >= buffer->data.size()) return std::string();
    return buffer->data.substr(static_cast<std::size_t>(offset), static_cast<std::size_t>(size));
  }
  return read_file_range(path, offset, size);
}

// Looks only at the local tip with no home fetch; any failure along the way gives nullopt.
std::optional<std::string> Tree::extract_tai_string(std::string_view path) {
  auto urc = packet::URC::parse(std::string(path));
  if (!urc) return std::nullopt;
  auto tip = repo_->tip_hash(*urc, internal());
  if (!tip || !*tip) return std::nullopt;
  auto bytes = Impl::packet_by_hash(*this, **tip);
  if (!bytes) return std::nullopt;
  const auto tai = packet::Packet::from_trusted_view(**bytes).unpack().tai;
  if (!tai) return std::nullopt;
  return std::string(*tai);
}

TreeResult<WriteBuffer*> Tree::ensure_write_buffer(std::string_view path) {
  if (WriteBuffer* buffer = buffers_.find(path)) return buffer;
  const std::optional<CoordParts> parts = coord_parts(path);
  if (!parts) return Unexpected(TreeError::invalid(std::string(kBadCoordinate)));
  // Starts clean (dirty false), so a commit with no change only drops the buffer.
  WriteBuffer buffer{std::string(parts->group), std::string(parts->app),
                     std::string(parts->location), {}, std::nullopt, {}, false, std::nullopt};
  // Loading may fetch from the home, so a file stored only there is seeded with its content.
  auto loaded = Impl::load(*this, path);
  if (!loaded) {
    // Only a file without any stored version starts empty: any other
    // failure would let the next commit replace the file with zeros.
    const TreeError& error = loaded.error();
    if (error.kind() != TreeError::Kind::Other ||
        error.other_class() != TreeError::OtherClass::NotFound) {
      return Unexpected(std::move(loaded).error());
    }
    return buffers_.put(std::string(path), std::move(buffer));
  }
  // Room is checked before the whole file is read into memory.
  VUSK_TRY(buffers_.check_room(path, loaded->info.size));
  VUSK_ASSIGN_OR_RETURN(buffer.data, Impl::read_range(*this, *loaded, 0, loaded->info.size));
  // base_tai keeps the stored version's time so commit_file can order the new version above it
  // even after tai changes.
  buffer.tai = loaded->tai;
  buffer.base_tai = loaded->tai;
  buffer.stat = loaded->info.stat;
  return buffers_.put(std::string(path), std::move(buffer));
}

TreeResult<void> Tree::write_file(std::string_view path, std::uint64_t offset,
                                  std::string_view bytes) {
  if (!settings_.rw) return Unexpected(TreeError::read_only());
  VUSK_ASSIGN_OR_RETURN(WriteBuffer * buffer, ensure_write_buffer(path));
  VUSK_TRY(buffers_.write(path, offset, bytes));
  // Each write stamps the current time as the version's TAI.
  buffer->tai = tai_now_text();
  return {};
}

TreeResult<void> Tree::resize_file(std::string_view path, std::uint64_t size) {
  if (!settings_.rw) return Unexpected(TreeError::read_only());
  VUSK_ASSIGN_OR_RETURN(WriteBuffer * buffer, ensure_write_buffer(path));
  VUSK_TRY(buffers_.resize(path, size));
  // A content change like a write: kept at the old TAI, the new version
  // could lose the tip to the one it replaces.
  buffer->tai = tai_now_text();
  return {};
}

TreeResult<void> Tree::set_attrs(std::string_view path, std::optional<std::uint32_t> mode,
                                 std::optional<std::uint32_t> uid,
                                 std::optional<std::uint32_t> gid,
                                 std::optional<std::string> tai) {
  if (!settings_.rw) return Unexpected(TreeError::read_only());
  VUSK_ASSIGN_OR_RETURN(WriteBuffer * buffer, ensure_write_buffer(path));
  const bool was_dirty = buffer->dirty;
  // An explicit TAI is used as given. Otherwise the buffer's TAI advances one nanosecond, e.g.
  // "0000000005:999999999" to "0000000006:000000000", or becomes now when it has none or is not
  // valid.
  buffer->tai = tai ? std::move(*tai) : next_tai_string(buffer->tai);
  if (mode) buffer->stat.mode = *mode & kPermissionBits;
  if (uid) buffer->stat.uid = *uid;
  if (gid) buffer->stat.gid = *gid;
  buffer->dirty = true;
  // Only a buffer that was clean commits at once; an already dirty buffer keeps the change for its
  // pending commit.
  if (!was_dirty) return commit_file(path);
  return {};
}

TreeResult<std::string> Tree::create_file(std::string_view dir, std::string_view name) {
  if (!settings_.rw) return Unexpected(TreeError::read_only());
  std::string path = child_path(dir, name);
  const std::optional<CoordParts> parts = coord_parts(path);
  if (!parts) return Unexpected(TreeError::invalid(std::string(kBadCoordinate)));
  // Refused here rather than at every close, and before a "|" in the name
  // could cut the location back to the parent's coordinate.
  if (auto valid = check_new_path(path); !valid) {
    return Unexpected(TreeError::invalid(valid.error().message()));
  }
  // Created dirty, so committing stores the new file even when it stays empty.
  WriteBuffer buffer{std::string(parts->group), std::string(parts->app),
                     std::string(parts->location), {}, std::nullopt, {}, true, std::nullopt};
  // put may fail when the budget has no room; the path is then not returned.
  VUSK_TRY(buffers_.put(path, std::move(buffer)));
  return path;
}

TreeResult<void> Tree::remove_file(std::string_view path) {
  if (!settings_.rw) return Unexpected(TreeError::read_only());
  VUSK_ASSIGN_OR_RETURN(const packet::URC urc, parse_urc(path));
  VUSK_ASSIGN_OR_RETURN(const std::optional<std::string> hash, Impl::local_tip(*this, urc));
  // Only a locally stored version is detached; a path with no tip still has its buffer and commit
  // record dropped below.
  if (hash) {
    // A listing taken before may name what goes away now.
    recent_.reset();
    if (auto detached = repo_->detach(*hash, internal()); !detached) {
      return other(std::move(detached).error());
    }
  }
  buffers_.remove(path);
  if (auto it = committed_.find(path); it != committed_.end()) committed_.erase(it);
  return {};
}

Result<void> Tree::fetch_remote(std::string_view urc) {
  VUSK_ASSIGN_OR_RETURN(const HomeReply reply,
                        home_.send({HomeRequest::Command::Get, std::string(urc), {}}));
  // A reply other than a packet becomes an error built from the settings' message and the reply's
  // debug text.
  if (reply.kind != HomeReply::Kind::Packet) {
    return fail(fmt::format(fmt::runtime(settings_.non_packet_get_message), reply.debug));
  }
  // The home's packet is stored in the local repository, where the next tip lookup sees it.
  return repo_->store(reply.bytes, internal());
}

}  // namespace vusk::fsmodel
