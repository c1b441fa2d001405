/*
 * Stores and reads packets in the filesystem repository and maintains its directory tree. A write
 * goes through a TempFile: the bytes are written, fsynced, closed and renamed onto the target,
 * missing parents come from create_dirs, and each new name is reported to an optional DirSync. A
 * read maps a hash to its storage path. Blob files hold data only, so mark and Data-Length lines
 * are added around them, and a Seal or Plex is rebuilt by following embedded hashes down to its
 * Blob. ThinMemo carries thin bytes from a coordinate lookup into a later rebuild.
 */
#include "fs_utils.hpp"

#include "temp_names.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "vusk/common/fail.hpp"
#include "vusk/common/log.hpp"
#include "vusk/common/os_error.hpp"
#include "vusk/common/utf8.hpp"
#include "vusk/packet/marks.hpp"
#include "vusk/packet/name_rules.hpp"
#include "vusk/packet/tai.hpp"
#include "vusk/packet/thin.hpp"
#include "vusk/packet/trusted.hpp"

namespace vusk::vuskd::repository::fs_utils {
namespace {

// Created once on first use and shared by every later call.
const std::shared_ptr<spdlog::logger>& logger() {
  static const auto log = vusk::log::get("vuskd::repository::fs_utils");
  return log;
}

// Reads errno itself, so it must run before any call that could change errno. The error paths
// below build the error before closing the file for this reason.
Unexpected<Error> os_fail(std::string_view what, std::string_view path) {
  return fail("{} {}: {}", what, path, os_error_text(errno));
}

struct DirCloser {
  void operator()(DIR* dir) const { closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

// One entry of a directory: its name and own type (links not followed).
struct Entry {
  std::string name;
  unsigned char type;  // DT_* ; DT_UNKNOWN when it could not be read
};

// Gives nothing when the directory cannot be opened; "." and ".." are never returned.
std::optional<std::vector<Entry>> read_entries(const std::string& dir) {
  DirHandle handle(opendir(dir.c_str()));
  if (!handle) return std::nullopt;
  std::vector<Entry> entries;
  while (dirent* e = readdir(handle.get())) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    unsigned char type = e->d_type;
    // When d_type is not filled in, a stat of the name relative to the open directory, without
    // following links, supplies it. Other kinds of entry, and failed stats, stay DT_UNKNOWN.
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
    // Keeps only entries of exactly the requested type whose names are UTF-8, then sorts them by
    // bytes.
    if (e.type == type && is_valid_utf8(e.name)) names.push_back(std::move(e.name));
  }
  std::sort(names.begin(), names.end());
  return names;
}

// <cc> and <r> of a 48-byte hash text.
std::string_view cc_of(std::string_view hash) { return hash.substr(2, 2); }
std::string_view r_of(std::string_view hash) { return hash.substr(4, 41); }

// The size check comes first, so the indexing and suffix test never run on a short text.
bool typed_hash_of(std::string_view text, char letter) {
  return text.size() == 48 && text[0] == letter && text[1] == '.' && text.substr(45) == ".H3" &&
         packet::validate_packet_hash(text).has_value();
}

// Declared ahead of read_file so that read_file can call it before its definition.
Result<void> append_file(const std::string& path, std::string& out, std::string_view prefix_fmt);

Result<std::string> read_file(const std::string& path) {
  std::string out;
  // An empty prefix format adds nothing before the bytes.
  VUSK_TRY(append_file(path, out, ""));
  return out;
}

// Appends a file's bytes to `out`, reading straight into it.
Result<void> append_file(const std::string& path, std::string& out, std::string_view prefix_fmt) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return os_fail("open", path);
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    auto err = os_fail("stat", path);
    close(fd);
    return err;
  }
  const auto size = static_cast<std::size_t>(st.st_size);
  // The prefix format receives the byte count. With "Data-Length: {}\n\n" and a 12-byte file, it
  // appends "Data-Length: 12\n\n".
  if (!prefix_fmt.empty()) out.append(fmt::format(fmt::runtime(prefix_fmt), size));
  const std::size_t start = out.size();
  // The string is grown to its final size once and read() fills it in place, so the bytes are
  // never copied a second time.
  out.resize(start + size);
  std::size_t got = 0;
  // Thin files never change once renamed into place: their size is all.
  while (got < size) {
    const ssize_t n = read(fd, out.data() + start + got, size - got);
    // An interrupted read is retried. A read of zero bytes before the stat size is reached fails
    // as a shrunken file.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      auto err = n < 0 ? os_fail("read", path) : fail("read {}: file shrank", path);
      close(fd);
      return err;
    }
    got += static_cast<std::size_t>(n);
  }
  close(fd);
  return {};
}


}  // namespace

std::string join(std::string_view base, std::string_view name) {
  std::string out(base);
  // join("a/", "b") and join("a", "b") both give "a/b"; an empty base gives just the name.
  if (!out.empty() && out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

Result<void> create_dirs(FileOps& ops, const std::string& path, DirSync* sync) {
  // A new directory is an entry its parent gained.
  auto made = [&] {
    // Only directories actually created here are reported to sync; ones that already existed add
    // nothing.
    if (sync != nullptr) sync->entry(path);
    return Result<void>();
  };
  if (ops.mkdir(path, kDirMode) == 0) return made();
  if (errno == EEXIST) {
    // An existing name counts only if stat, following links, shows a directory; a file at that
    // name fails.
    if (!is_directory(path)) return os_fail("mkdir", path);
    return {};
  }
  // Only ENOENT, a missing parent, leads upward: the parent is made recursively and this mkdir is
  // tried again. A path with no slash, or only a leading one, has no parent to make and fails.
  if (errno != ENOENT) return os_fail("mkdir", path);
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos || slash == 0) return os_fail("mkdir", path);
  VUSK_TRY(create_dirs(ops, path.substr(0, slash), sync));
  if (ops.mkdir(path, kDirMode) == 0) return made();
  // EEXIST at this point means another creator made the directory between the two mkdir calls, and
  // that is accepted.
  if (errno != EEXIST) return os_fail("mkdir", path);
  return {};
}

Result<void> ensure_structure(FileOps& ops, const std::string& root, DirSync* sync) {
  // create_dirs makes "ref" on the way to "ref/B". On an existing tree, each call only checks that
  // the directory is there.
  for (const char* name : {"hash", "ref/B", "ref/P", "index", "detach", ".tmp"}) {
    VUSK_TRY(create_dirs(ops, join(root, name), sync));
  }
  return {};
}

namespace {

// Renames `tmp` over `target`; a missing parent of the target is created
// then and the rename tried again, so the common case (parent present)
// costs no directory calls. The temporary file is removed on failure.
Result<void> rename_into_place(FileOps& ops, const std::string& tmp, const std::string& target,
                               DirSync* sync) {
  auto placed = [&] {
    if (sync != nullptr) sync->entry(target);
    return Result<void>();
  };
  if (ops.rename(tmp, target) == 0) return placed();
  // ENOENT or ENOTDIR is taken as a missing parent: the parent is made and the rename tried once
  // more. Any other failure, or a second failed rename, reports the rename's errno.
  if (errno == ENOENT || errno == ENOTDIR) {
    auto made = create_dirs(ops, target.substr(0, target.find_last_of('/')), sync);
    if (!made) {
      // The temporary name is unlinked on every failure path, so nothing is left behind in the
      // temporary directory.
      ops.unlink(tmp);
      return made;
    }
    if (ops.rename(tmp, target) == 0) return placed();
  }
  auto err = os_fail("rename", target);
  ops.unlink(tmp);
  return err;
}

}  // namespace

Result<TempFile> write_temp_file(FileOps& ops, const std::string& tmp_dir,
                                 std::string_view bytes) {
  TempFile out;
  out.ops = &ops;
  out.path = temp_names::next(tmp_dir);
  // O_EXCL refuses a name that already exists, so no existing file is written over.
  out.fd = ops.create(out.path, O_WRONLY | O_EXCL);
  if (out.fd < 0) {
    auto err = os_fail("create", out.path);
    // Clearing the path means the failed TempFile never unlinks a name it did not create.
    out.path.clear();
    return err;
  }
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ops.write(out.fd, bytes.data() + done, bytes.size() - done);
    // Short writes continue from where they stopped and interrupted writes are retried. A
    // zero-byte or failed write discards the file.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      auto err = os_fail("write", out.path);
      out.discard();
      return err;
    }
    done += static_cast<std::size_t>(n);
  }
  // The file is returned still open; flush and place, or finish, complete it.
  return out;
}

TempFile::TempFile(TempFile&& other) noexcept
    : ops(other.ops), path(std::move(other.path)), fd(std::exchange(other.fd, -1)) {
  other.path.clear();
}

TempFile& TempFile::operator=(TempFile&& other) noexcept {
  if (this != &other) {
    // The file this object already held is closed and unlinked before the other's is taken over.
    discard();
    ops = other.ops;
    path = std::move(other.path);
    other.path.clear();
    fd = std::exchange(other.fd, -1);
  }
  return *this;
}

// Calling it again does nothing, since fd is then -1 and the path empty.
void TempFile::discard() {
  if (fd >= 0) ops->close(fd);
  fd = -1;
  if (!path.empty()) ops->unlink(path);
  path.clear();
}

Result<void> TempFile::flush() {
  // A failed fsync discards the file, so the caller has nothing to clean up.
  if (ops->fsync(fd) != 0) {
    auto err = os_fail("fsync", path);
    discard();
    return err;
  }
  return {};
}

Result<void> TempFile::place(const std::string& target, DirSync* sync) {
  // fd becomes -1 before the close, so a later discard cannot close the descriptor a second time.
  const int closing = std::exchange(fd, -1);
  if (ops->close(closing) != 0) {
    auto err = os_fail("close", path);
    discard();
    return err;
  }
  auto placed = rename_into_place(*ops, path, target, sync);
  // On failure, rename_into_place has already unlinked the temporary file; on success, the file
  // now has the target's name. Either way the path no longer belongs to this object.
  path.clear();
  return placed;
}

Result<void> TempFile::finish(const std::string& target, DirSync* sync) {
  // The fsync runs before the rename, so the target name only appears once the bytes have been
  // flushed.
  VUSK_TRY(flush());
  return place(target, sync);
}

Result<void> atomic_write(FileOps& ops, const std::string& tmp_dir, const std::string& target,
                          std::string_view bytes, DirSync* sync) {
  VUSK_ASSIGN_OR_RETURN(TempFile tmp, write_temp_file(ops, tmp_dir, bytes));
  // A failure inside write_temp_file has already discarded its file, and finish cleans up after
  // its own failures.
  return tmp.finish(target, sync);
}

Result<std::string> hash_to_storage_path(std::string_view hash_dir, std::string_view hash) {
  if (hash.size() != 48) return fail("Invalid hash length: expected 48, got {}", hash.size());
  if (hash.substr(45) != ".H3") return fail("Invalid hash suffix: expected .H3");
  const char type = hash[0];
  if (type != 'B' && type != 'P' && type != 'S') {
    return fail("Invalid hash type prefix: expected B/P/S, got {}", byte_as_char(type));
  }
  if (hash[1] != '.') return fail("Invalid hash format: expected '.' after type");
  // Only alphabet characters may become a file name.
  VUSK_TRY(packet::validate_packet_hash(hash));
  return fmt::format("{}/{}/{}/{}.H3", hash_dir, type, cc_of(hash), r_of(hash));
}

Result<std::string> blob_hash_to_ref_path(std::string_view ref_dir, std::string_view blob_hash,
                                          std::string_view plex_hash) {
  if (!typed_hash_of(blob_hash, 'B')) return fail("Invalid blob hash format: {}", blob_hash);
  return fmt::format("{}/B/{}/{}/{}", ref_dir, cc_of(blob_hash), r_of(blob_hash), plex_hash);
}

Result<std::string> plex_hash_to_ref_path(std::string_view ref_dir, std::string_view plex_hash,
                                          std::string_view verification_key,
                                          std::string_view seal_hash) {
  if (!typed_hash_of(plex_hash, 'P')) return fail("Invalid plex hash format: {}", plex_hash);
  return fmt::format("{}/P/{}/{}/{}/{}", ref_dir, cc_of(plex_hash), r_of(plex_hash),
                     verification_key, seal_hash);
}

Result<bool> store_thin(FileOps& ops, const std::string& root, std::string_view hash,
                        std::string_view bytes, DirSync* sync) {
  // The hash is checked and mapped to a path before anything touches the disk.
  VUSK_ASSIGN_OR_RETURN(const std::string path, hash_to_storage_path(join(root, "hash"), hash));
  struct stat st {};
  // lstat treats any entry at the name, even a link, as the stored packet and returns false. The
  // result is true only after a new write.
  if (lstat(path.c_str(), &st) == 0) {
    // Placed by a store that may not have flushed its directory yet.
    if (sync != nullptr) sync->entry(path);
    return false;
  }
  // The atomic writer makes a missing parent itself.
  VUSK_TRY(atomic_write(ops, join(root, ".tmp"), path, bytes, sync));
  return true;
}

Result<std::string> load_thin_packet(std::string_view hash_dir, std::string_view hash) {
  VUSK_ASSIGN_OR_RETURN(const std::string path, hash_to_storage_path(hash_dir, hash));
  // A Blob file holds only data, so its thin form is built here: the mark line with the hash,
  // Data-Length with the file size, a blank line, then the bytes. Other types are read as stored.
  if (hash.substr(0, 2) == "B.") {
    std::string out = fmt::format("{}: {}\n", packet::kMark, hash);
    VUSK_TRY(append_file(path, out, "Data-Length: {}\n\n")
                 .context(fmt::format("Failed to read thin packet at {}", path)));
    return out;
  }
  auto bytes = read_file(path);
  if (!bytes) {
    return Unexpected(
        std::move(bytes).error().add_context(fmt::format("Failed to read thin packet at {}", path)));
  }
  return std::move(*bytes);
}

const std::string* ThinMemo::find(std::string_view hash) const {
  // Linear search over the kept pairs, in the order they were kept.
  for (const auto& [h, bytes] : entries_) {
    if (h == hash) return &bytes;
  }
  return nullptr;
}

void ThinMemo::keep(std::string_view hash, const std::string& bytes) {
  // A hash that is already kept is not replaced; the first bytes kept for it stay.
  if (find(hash) == nullptr) entries_.emplace_back(std::string(hash), bytes);
}

Result<std::string> reconstruct_full_packet_from_thin(std::string_view hash_dir,
                                                      std::string_view hash,
                                                      const ThinMemo* memo) {
  // The layers' thin parts outermost first; the Blob's data is read last,
  // straight into the result, so the packet is held once.
  std::vector<std::string> prefixes;
  // Walks Seal, then Plex, then Blob. Each Seal or Plex thin text has the embedded packet's mark
  // line cut from its end, and the rest becomes that layer's prefix.
  std::string current(hash);
  while (true) {
    auto type = packet::try_hash_packet_type(current);
    if (!type) return Unexpected(std::move(type).error().add_context("Bad hash"));
    if (*type == packet::PacketType::Null) return fail("Null packets are not stored");
    if (*type == packet::PacketType::Blob) break;
    // At most two layers, a Seal and then its Plex, may come before the Blob; a third fails.
    if (prefixes.size() >= 2) return fail("Packet nesting too deep at {}", current);
    std::string thin;
    // Bytes kept in the memo by hash_to_versioned_coordinate save a disk read here.
    if (const std::string* kept = memo != nullptr ? memo->find(current) : nullptr) {
      thin = *kept;
    } else {
      VUSK_ASSIGN_OR_RETURN(thin, load_thin_packet(hash_dir, current));
    }
    const bool plex = *type == packet::PacketType::Plex;
    // A Plex embeds a Blob hash and a Seal embeds a Plex hash.
    auto nested = packet::trusted::trusted_extract_embedded_hash(thin, plex ? 'B' : 'P');
    if (!nested) {
      return fail(plex ? "Plex missing embedded blob hash" : "Seal missing embedded plex hash");
    }
    // The mark line is the mark, two bytes for ": ", the hash, and one newline. With a 48-byte
    // hash, that is kMark.size() + 51 bytes taken off the end.
    const std::size_t line = packet::kMark.size() + 2 + nested->size() + 1;
    if (thin.size() < line) return fail("Thin packet shorter than its nested mark line");
    thin.resize(thin.size() - line);
    prefixes.push_back(std::move(thin));
    current = std::move(*nested);
  }
  std::string out;
  for (const std::string& p : prefixes) out.append(p);
  // After the layer prefixes comes the Blob's own mark line, which was cut from the innermost
  // prefix.
  out.append(fmt::format("{}: {}\n", packet::kMark, current));
  // The empty Blob has no file, so its Data-Length is 0 and nothing is read.
  if (current == packet::kEmptyBlobHash) {
    out.append("Data-Length: 0\n\n");
    return out;
  }
  VUSK_ASSIGN_OR_RETURN(const std::string path, hash_to_storage_path(hash_dir, current));
  // The Blob's data is read straight onto the end of the result, after its Data-Length line.
  VUSK_TRY(append_file(path, out, "Data-Length: {}\n\n")
               .context(fmt::format("Failed to read thin packet at {}", path)));
  return out;
}

Result<std::optional<std::string>> hash_to_versioned_coordinate(std::string_view hash_dir,
                                                                std::string_view hash,
                                                                ThinMemo* memo) {
  VUSK_ASSIGN_OR_RETURN(const packet::PacketType type, packet::try_hash_packet_type(hash));
  // Only a Plex or a Seal has a versioned coordinate; any other type gives success with nothing.
  if (type != packet::PacketType::Plex && type != packet::PacketType::Seal) {
    return std::optional<std::string>();
  }
  VUSK_ASSIGN_OR_RETURN(const std::string thin, load_thin_packet(hash_dir, hash));
  // Keeping the thin bytes lets a later reconstruct_full_packet_from_thin with the same memo skip
  // reading them again.
  if (memo != nullptr) memo->keep(hash, thin);
  auto utf8 = [](std::string_view bytes, std::string_view what) -> Result<void> {
    if (is_valid_utf8(bytes)) return {};
    return Unexpected(Error(utf8_error(bytes)).add_context(std::string(what)));
  };
  if (type == packet::PacketType::Plex) {
    VUSK_TRY(utf8(thin, "Stored plex not valid UTF-8"));
    auto h = packet::trusted::trusted_parse_thin_plex_headers(thin);
    if (!h) return fail("Failed to parse plex headers from thin packet");
    return std::optional<std::string>(
        fmt::format("//{}/{}/{}/|/plex/{}/{}", h->group, h->app, h->location, h->tai, hash));
  }
  VUSK_TRY(utf8(thin, "Stored seal not valid UTF-8"));
  auto key = packet::trusted::trusted_parse_thin_seal_verifying_key(thin);
  if (!key) return fail("Failed to parse Seal-By from thin seal packet");
  auto plex_hash = packet::trusted::trusted_extract_embedded_hash(thin, 'P');
  if (!plex_hash) return fail("Seal missing embedded plex hash");
  // For a Seal, group, app, location and TAI are read from its embedded Plex, which is loaded and
  // kept too. The Seal itself supplies only its verifying key.
  VUSK_ASSIGN_OR_RETURN(const std::string plex, load_thin_packet(hash_dir, *plex_hash));
  if (memo != nullptr) memo->keep(*plex_hash, plex);
  VUSK_TRY(utf8(plex, "Embedded plex not valid UTF-8"));
  auto h = packet::trusted::trusted_parse_thin_plex_headers(plex);
  if (!h) return fail("Failed to parse plex headers from embedded plex");
  // A Seal gives //<group>/<app>/<location>/|/seal/<key>/<TAI>/<hash>, with its own hash last.
  return std::optional<std::string>(fmt::format("//{}/{}/{}/|/seal/{}/{}/{}", h->group, h->app,
                                                h->location, *key, h->tai, hash));
}

bool path_exists(const std::string& path) {
  struct stat st {};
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

Result<bool> ensure_marker_file_exists(FileOps& ops, const std::string& path, DirSync* sync) {
  // Whether new or made by a store that may not have flushed it yet, the
  // caller relies on the name: its directory is noted either way.
  if (sync != nullptr) sync->entry(path);
  // Opens a new marker and closes it at once; true when it was created.
  auto made = [&](int flags) {
    const int fd = ops.create(path, flags);
    // On failure, errno from the create is left for the caller to test.
    if (fd < 0) return false;
    ops.close(fd);
    return true;
  };
  // Most markers are new and their directory is there: one exclusive
  // create answers that. Anything else (a missing parent, a name that is
  // taken by a broken link) takes the careful way below.
  if (made(O_WRONLY | O_EXCL)) return true;
  // EEXIST together with a name that stat can resolve means the marker is already there, so the
  // result is false. Any other failure goes to the loop.
  if (errno == EEXIST && path_exists(path)) return false;
  // A detach may prune a parent between our mkdir and open; try again then.
  for (int attempt = 0;; ++attempt) {
    // Each try checks for the marker, makes the parent directories, then creates without O_EXCL.
    // Only ENOENT leads to another try, with at most 17 creates in the loop before it fails.
    if (path_exists(path)) return false;
    VUSK_TRY(create_dirs(ops, path.substr(0, path.find_last_of('/')), sync));
    if (made(O_WRONLY | O_TRUNC)) return true;
    if (errno != ENOENT || attempt >= 16) return os_fail("create", path);
  }
}

Result<bool> detach_orphaned_blob(FileOps& ops, std::string_view detach_dir,
                                  std::string_view ref_dir, std::string_view blob_hash) {
  // The empty Blob is never detached.
  if (blob_hash == packet::kEmptyBlobHash) return false;
  if (!typed_hash_of(blob_hash, 'B')) return fail("Invalid blob hash format: {}", blob_hash);
  const std::string refs = fmt::format("{}/B/{}/{}", ref_dir, cc_of(blob_hash), r_of(blob_hash));
  DirHandle handle(opendir(refs.c_str()));
  // A ref directory that cannot be opened counts as holding no Plex. Any entry in it means the
  // Blob is still held, and nothing is done.
  if (handle) {
    while (dirent* e = readdir(handle.get())) {
      const std::string_view name = e->d_name;
      if (name != "." && name != "..") return false;
    }
  }
  // The detach/<hash> marker records the detach. The result is true whether the marker was new or
  // already there, and no DirSync is passed.
  VUSK_TRY(ensure_marker_file_exists(ops, join(detach_dir, blob_hash)));
  vusk::log::debug(*logger(), "Detached orphaned blob: {}", blob_hash);
  return true;
}

// A directory that is missing or cannot be read gives false, which ends
// cleanup_empty_parent_directories' walk at that point.
bool dir_is_empty(const std::string& path) {
  DirHandle handle(opendir(path.c_str()));
  if (!handle) return false;
  while (dirent* e = readdir(handle.get())) {
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") return false;
  }
  return true;
}

Result<void> cleanup_empty_parent_directories(const std::string& path,
                                              std::string_view stop_dir) {
  std::string stop(stop_dir);
  while (!stop.empty() && stop.back() == '/') stop.pop_back();
  std::string current = path;
  while (true) {
    const std::size_t slash = current.find_last_of('/');
    if (slash == std::string::npos || slash == 0) return {};
    std::string parent = current.substr(0, slash);
    // Only directories strictly below stop_dir are removed, and the '/' check keeps "/r/indexes"
    // from counting as below "/r/index". Example: path /r/index/g/a/x with stop /r/index tries
    // /r/index/g/a, then /r/index/g, then stops at /r/index.
    if (parent.size() <= stop.size() || parent.compare(0, stop.size(), stop) != 0 ||
        parent[stop.size()] != '/') {
      return {};
    }
    // The walk ends at the first parent that still holds something.
    if (!dir_is_empty(parent)) return {};
    if (rmdir(parent.c_str()) != 0) {
      // Someone filled it meanwhile, or pruned it first: both end the walk.
      if (errno == ENOTEMPTY || errno == EEXIST || errno == ENOENT) return {};
      return os_fail("rmdir", parent);
    }
    // Each removed parent becomes the starting point one level up.
    current = std::move(parent);
  }
}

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
    // Names that are not UTF-8 are listed, converted lossily. Directories get a trailing "/"
    // unless terminal, and sorting happens after that.
    std::string text = lossy_utf8(e.name);
    if (e.type == DT_DIR && !terminal) text.push_back('/');
    out.push_back(std::move(text));
  }
  std::sort(out.begin(), out.end());
  return out;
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
  // Parts g, a, x, y give location {x, y}, whose coordinate_path is "g/a/x/y".
  for (std::size_t i = 2; i < parts.size(); ++i) seg.location.emplace_back(parts[i]);
  return seg;
}

std::string build_location_path_from_segments(std::string_view base, const IndexSegments& seg) {
  return join(base, seg.coordinate_path());
}

Result<std::vector<std::string>> collect_coordinate_listing(const std::string& index_dir,
                                                            const packet::URC& urc) {
  if (urc.method() == packet::UrcMethod::Hash) return fail("Hash method does not support listing");
  const std::vector<std::string_view> parts = urc.target_parts();
  // With no parts, the index root is listed; with one part, that group's directory is listed.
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
    // Key (Seals only), TAI and hash are joined in tree order. A missing piece followed by a
    // present one lists nothing.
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
  // Inside the version tree, "tip" is left out, and the URC decides whether directories get a "/".
  return scan_sorted_listing_entries(dir, urc.is_terminal_hash_listing(), true);
}

Result<std::vector<SealEntry>> scan_seal_entries_with_filter(const std::string& seal_dir,
                                                             std::optional<std::string_view> tai) {
  std::vector<SealEntry> out;
  for (const std::string& key : scan_sorted_dir_names(seal_dir)) {
    if (key == "tip") continue;
    const std::string key_dir = join(seal_dir, key);
    for (const std::string& t : scan_sorted_dir_names(key_dir)) {
      // The filter runs before the TAI check, so only a badly named TAI directory that is not
      // filtered away fails the scan.
      if (tai && t != *tai) continue;
      VUSK_TRY(packet::parse_tai(t));
      for (std::string& hash : scan_sorted_file_names(join(key_dir, t))) {
        out.push_back({key, t, std::move(hash)});
      }
    }
  }
  // TAI and hash are compared as text. The stable sort keeps key order among entries equal on
  // both.
  std::stable_sort(out.begin(), out.end(), [](const SealEntry& a, const SealEntry& b) {
    if (a.tai != b.tai) return a.tai < b.tai;
    return a.hash < b.hash;
  });
  return out;
}

Result<std::optional<std::string>> scan_max_seal_tai(const std::string& seal_dir) {
  VUSK_ASSIGN_OR_RETURN(const std::vector<SealEntry> entries,
                        scan_seal_entries_with_filter(seal_dir, std::nullopt));
  // No Seals is success with no TAI; otherwise the last sorted entry holds the greatest TAI text.
  if (entries.empty()) return std::optional<std::string>();
  return std::optional<std::string>(entries.back().tai);
}

}  // namespace vusk::vuskd::repository::fs_utils
