#pragma once
// Tree: the filesystem model both front ends share. It shows the
// coordinates below a root as directories and files, reads files from the
// private in-memory repository, holds write buffers keyed by path and
// commits them as new versions: locally, at the home, or both, by seal
// mode. Paths are the program's: its inode or handle table maps its ids to
// paths and supplies the children it knows of (made by MKDIR or CREATE).
//
// Every repository call is made as the Internal identity. A program makes
// one Tree per mount (FUSE) or per connection (NFS) and calls it from one
// task at a time; the Tree takes no lock of its own. Calls that reach the
// home block until it has answered.
//
// What a program chooses (TreeSettings): whether reads and listings go to
// the home when a home is configured (FUSE) or never (NFS); the time shown
// for a buffer without a TAI; its own texts.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vusk/fsmodel/home_link.hpp"
#include "vusk/fsmodel/packet_cache.hpp"
#include "vusk/fsmodel/stat_attrs.hpp"
#include "vusk/fsmodel/tai_time.hpp"
#include "vusk/fsmodel/tree_error.hpp"
#include "vusk/fsmodel/write_buffers.hpp"
#include "vusk/packet/limits.hpp"
#include "vusk/segment/chunk_manifest.hpp"

namespace vusk::vuskd::repository {
class Repository;
}

namespace vusk::fsmodel {

// Content above this many bytes is committed as chunks of this size.
inline constexpr std::uint64_t kChunkSize = packet::kMaxData;
// The most request data a home takes in one ADD (header text, blank line
// and content). Content that fits a packet but not such an ADD (a file of
// about the chunk size) is committed as one chunk and a manifest instead,
// which the home accepts by STORE and a small ADD.
inline constexpr std::uint64_t kHomeAddDataLimit = packet::kMaxData;
// Manifests along one chain that a read follows: a file's own and seven
// nested ones.
inline constexpr std::size_t kMaxManifestChain = 8;
inline constexpr std::string_view kChunkNestingTooDeep = "chunk nesting too deep";
inline constexpr std::string_view kNoRemoteConfigured = "no remote configured";
inline constexpr std::string_view kRemoteSealingNeedsHome =
    "remote sealing requires a configured remote repo";
inline constexpr std::string_view kBadCoordinate = "bad coordinate";
// The default size of the by-hash packet cache: two full chunks.
inline constexpr std::uint64_t kDefaultCacheBytes = 2 * (kChunkSize + 4096);

struct TreeSettings {
  bool rw = false;
  // --seal-with: a text beginning "&." seals here with that key; any other
  // text goes to the home as Seal-By; none: unsigned.
  std::optional<std::string> seal_with;
  bool allow_nested_manifests = true;
  // With a home: listings merge the home's LIST and fetch what it names,
  // and a file missing locally is fetched by GET (FUSE). Off: the home is
  // only written to (NFS).
  bool read_from_home = false;
  // Shown for a write buffer without a usable TAI: the current time
  // (FUSE) or the epoch (NFS).
  bool buffer_time_now = true;
  // The error of a GET answered with something other than a packet; "{}"
  // is the reply kind's debug text.
  std::string non_packet_get_message = "GET returned non-packet response";
  // Judges the home's reply to an ADD or STORE; empty: any reply that is
  // not an error is success. (NFS wants Lines: "expected ADD lines
  // response, got {}".)
  std::function<Result<void>(const HomeRequest&, const HomeReply&)> check_write_reply;
  std::uint64_t chunk_size = kChunkSize;  // a setting so tests can use small chunks
  std::uint64_t home_add_data_limit = kHomeAddDataLimit;
  std::uint64_t buffer_budget = default_buffer_budget();
  // The process's one budget, shared by all its models; when set it is
  // used instead of a budget of buffer_budget bytes for this model alone.
  std::shared_ptr<BufferBudget> shared_budget;
  std::uint64_t cache_bytes = kDefaultCacheBytes;
  // How long the names of the last listing may answer recent_entry; zero:
  // never (every lookup lists anew).
  std::chrono::milliseconds listing_reuse{0};
  // The clock of listing_reuse; empty: the steady clock.
  std::function<std::chrono::steady_clock::time_point()> clock;
};

struct DirEntry {
  std::string name;
  std::string path;
  bool is_dir = false;

  bool operator==(const DirEntry&) const = default;
};

struct FileInfo {
  std::uint64_t size = 0;  // data length, or a manifest's total length
  UnixTime mtime;          // the version's TAI; the epoch without one
  StatAttrs stat;
  std::optional<segment::ChunkManifest> manifest;
  std::string hash;        // the version's packet hash
};

class Tree {
 public:
  Tree(std::shared_ptr<vuskd::repository::Repository> repo, TreeSettings settings,
       std::shared_ptr<HomeConnector> home, HomeLink::ReconnectHook on_reconnect);
  ~Tree();
  Tree(const Tree&) = delete;
  Tree& operator=(const Tree&) = delete;

  const TreeSettings& settings() const { return settings_; }
  HomeLink& home() { return home_; }
  WriteBuffers& buffers() { return buffers_; }

  // ---- reading --------------------------------------------------------------

  // The entries of directory `dir`, sorted by name (bytewise, stable):
  // the local listing (and with read_from_home the home's, merged); a name
  // listed with a trailing "/" is a file when a version is stored at its
  // path, else a directory; then each of `known` (the program's children of
  // `dir`) whose name is not listed yet. Invalid: the listing text is no
  // URC. Other: the local listing failed. Home failures are dropped.
  TreeResult<std::vector<DirEntry>> list_dir(std::string_view dir,
                                             std::span<const DirEntry> known = {});

  // The first entry of list_dir(dir) named `name`, answered without a new
  // listing when the last listing was of `dir`, is younger than
  // listing_reuse and holds the name: the entry's kind is tested again as
  // list_dir tests it, the other names are not looked at. None otherwise
  // (the caller lists). A name that appeared since is thus never missed;
  // one that went away at the home may be found for up to listing_reuse.
  // remove_file forgets the listing.
  std::optional<DirEntry> recent_entry(std::string_view dir, std::string_view name);

  // The stored version at `path`. Invalid: no URC, or a malformed
  // manifest. Other: not stored (code NotFound), a home failure.
  TreeResult<FileInfo> file_info(std::string_view path);

  // Attribute values: a directory without looking anything up; a file from
  // its write buffer when it has one, else from file_info.
  TreeResult<AttrValues> attr_values(std::string_view path, bool is_dir);

  // Bytes [offset, offset + size) of the stored version, cut at its end.
  // Chunked content is read chunk by chunk from the local repository; a
  // chunk missing (Other, NotFound), of the wrong length (Other), or a
  // chain of more than kMaxManifestChain manifests (Invalid) fails.
  TreeResult<std::string> read_file_range(std::string_view path, std::uint64_t offset,
                                          std::uint64_t size);

  // As read_file_range, but from the write buffer when the path has one.
  TreeResult<std::string> read_file(std::string_view path, std::uint64_t offset,
                                    std::uint64_t size);

  // The TAI text of the stored version at `path`; none on any failure.
  std::optional<std::string> extract_tai_string(std::string_view path);

  // ---- writing --------------------------------------------------------------

  // Makes sure `path` has a buffer: loaded whole and clean from the stored
  // version, or empty and clean when no version is stored. Any other
  // failure (home down, bad manifest, a read error) is the result and no
  // buffer is made. Invalid "bad coordinate": no group, app and location.
  TreeResult<WriteBuffer*> ensure_write_buffer(std::string_view path);

  // Copies `bytes` in at `offset` (zero-filling a gap); TAI now; dirty.
  // ReadOnly; TooLarge past the limits of write_buffers.hpp.
  TreeResult<void> write_file(std::string_view path, std::uint64_t offset,
                              std::string_view bytes);

  // Cuts or zero-extends the content to `size`; TAI now; dirty. ReadOnly;
  // TooLarge.
  TreeResult<void> resize_file(std::string_view path, std::uint64_t size);

  // Sets the given metadata (a mode as its low 12 bits) and TAI; without a
  // TAI, the next TAI after the buffer's. Dirty; commits at once when the
  // buffer was clean. ReadOnly.
  TreeResult<void> set_attrs(std::string_view path, std::optional<std::uint32_t> mode,
                             std::optional<std::uint32_t> uid, std::optional<std::uint32_t> gid,
                             std::optional<std::string> tai);

  // A new empty, dirty buffer at the child path (replacing any); returns
  // the path. ReadOnly; Invalid "bad coordinate"; Invalid when
  // check_new_path refuses the path (nothing is made).
  TreeResult<std::string> create_file(std::string_view dir, std::string_view name);

  // Detaches the stored tip of `path` locally (nothing stored: fine) and
  // drops its buffer; nothing goes to the home. ReadOnly; Invalid (no
  // URC); Other.
  TreeResult<void> remove_file(std::string_view path);

  // Writes a dirty buffer as one new version (see commit.hpp for the
  // packets and their order); clean: nothing. Stale: no buffer, unless the
  // path's buffer was committed and released before (then nothing). On
  // failure the buffer stays dirty and what was stored stays stored. Once
  // stored the buffer is released: a later read or write loads the version
  // again, fetched from the home first when it went only there.
  TreeResult<void> commit_file(std::string_view path);

  // ---- the home ---------------------------------------------------------------

  // GET `urc` at the home and store the packet locally.
  Result<void> fetch_remote(std::string_view urc);

 private:
  struct Loaded;
  struct Impl;
  struct RecentListing;
  // What is known of a path whose buffer was committed and released.
  struct Committed {
    std::string tai;            // the version's TAI
    bool at_home_only = false;  // stored at the home, not here
  };
  std::shared_ptr<vuskd::repository::Repository> repo_;
  TreeSettings settings_;
  HomeLink home_;
  WriteBuffers buffers_;
  PacketCache cache_;
  std::shared_ptr<const Loaded> last_loaded_;
  std::unique_ptr<RecentListing> recent_;
  std::map<std::string, Committed, std::less<>> committed_;
};

}  // namespace vusk::fsmodel
