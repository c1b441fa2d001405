/*
 * Stores each packet layer's thin bytes in a file named by its hash, and reads them back as whole
 * packets. Writes go through TempFile: write_temp_file or write_new_file fills a file in a temp
 * directory, then flush and place (together, finish) put the bytes on the device and move the file
 * to its target by rename or, for an unnamed file, by link. A failing step discards the file, and
 * the destructor discards whatever was never placed. store_thin skips hashes already present. The
 * readers walk a Seal or Plex down through its embedded hashes to the Blob and rebuild the nested
 * mark lines, and a ThinMemo lets one operation reuse thin bytes it has already read.
 */
#include "thin_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include "fs_paths.hpp"
#include "temp_names.hpp"
#include "tree_entries.hpp"
#include "vusk/common/fail.hpp"
#include "vusk/common/os_error.hpp"
#include "vusk/common/utf8.hpp"
#include "vusk/packet/marks.hpp"
#include "vusk/packet/thin.hpp"
#include "vusk/packet/trusted.hpp"

namespace vusk::vuskd::repository::fs_utils {
namespace {

// Formats from the current errno, so it must run before any cleanup that could change errno; the
// callers below build the error first and discard afterwards.
Unexpected<Error> os_fail(std::string_view what, std::string_view path) {
  return fail("{} {}: {}", what, path, os_error_text(errno));
}

// Appends a file's bytes to `out`, reading straight into it; with a prefix
// format, "<prefix with the size>" goes first.
Result<void> append_file(const std::string& path, std::string& out, std::string_view prefix_fmt) {
  const UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return os_fail("open", path);
  struct stat st {};
  if (fstat(fd.get(), &st) != 0) return os_fail("stat", path);
  // The size comes from fstat, and exactly that many bytes are read. For example, a 5-byte file
  // with the prefix "Data-Length: {}\n\n" appends "Data-Length: 5\n\n" and then the 5 bytes.
  const auto size = static_cast<std::size_t>(st.st_size);
  if (!prefix_fmt.empty()) out.append(fmt::format(fmt::runtime(prefix_fmt), size));
  const std::size_t start = out.size();
  // Grows `out` once and reads into its tail, so no second buffer is needed.
  out.resize(start + size);
  std::size_t got = 0;
  // Thin files never change once renamed into place: their size is all.
  while (got < size) {
    const ssize_t n = read(fd.get(), out.data() + start + got, size - got);
    // A read interrupted by a signal is retried rather than failing.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return os_fail("read", path);
    // Zero bytes before the fstat size is reached means the file got shorter; this is reported as
    // an error instead of returning a short result.
    if (n == 0) return fail("read {}: file shrank", path);
    got += static_cast<std::size_t>(n);
  }
  return {};
}

// An empty prefix format adds no header, so the result is exactly the file's bytes.
Result<std::string> read_file(const std::string& path) {
  std::string out;
  VUSK_TRY(append_file(path, out, ""));
  return out;
}

// Renames `tmp` over `target`; a missing parent of the target is created
// then and the rename tried again, so the common case (parent present)
// costs no directory calls. The temporary file is removed on failure.
Result<void> rename_into_place(FileOps& ops, const std::string& tmp, const std::string& target,
                               DirSync* sync) {
  // Notes the target's directory as having gained an entry, so the caller can sync it.
  auto placed = [&] {
    if (sync != nullptr) sync->entry(target);
    return Result<void>();
  };
  if (ops.rename(tmp, target) == 0) return placed();
  // ENOENT or ENOTDIR from rename is taken to mean the parent is missing; the parent is the target
  // up to its last '/'.
  if (errno == ENOENT || errno == ENOTDIR) {
    auto made = create_dirs(ops, target.substr(0, target.find_last_of('/')), sync);
    if (!made) {
      ops.unlink(tmp);
      return made;
    }
    if (ops.rename(tmp, target) == 0) return placed();
  }
  // Built before unlink, so the message reports the rename's errno, from the second attempt when
  // there was one.
  auto err = os_fail("rename", target);
  ops.unlink(tmp);
  return err;
}

}  // namespace

namespace {

// Loops because write may take fewer bytes than asked. EINTR retries, and a zero-byte write counts
// as failure so the loop cannot spin. On failure the file is discarded here, so callers only pass
// the error on.
Result<void> write_all(TempFile& out, std::string_view bytes, std::string_view name) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = out.ops->write(out.fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      auto err = os_fail("write", name);
      out.discard();
      return err;
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace

Result<TempFile> write_temp_file(FileOps& ops, const std::string& tmp_dir,
                                 std::string_view bytes) {
  TempFile out;
  out.ops = &ops;
  // O_EXCL makes create fail rather than reuse a file that already has the chosen name.
  out.path = temp_names::next(tmp_dir);
  out.fd.reset(ops.create(out.path, O_WRONLY | O_EXCL));
  if (!out.fd) {
    auto err = os_fail("create", out.path);
    // Cleared so the destructor's discard does not unlink a file this call did not create.
    out.path.clear();
    return err;
  }
  const std::string name = out.path;
  VUSK_TRY(write_all(out, bytes, name));
  // Returned by move: the local's path and flag are emptied, so its destructor removes nothing.
  return out;
}

Result<TempFile> write_new_file(FileOps& ops, const std::string& tmp_dir, std::string_view bytes) {
  TempFile out;
  out.ops = &ops;
  // create_unnamed makes a file with no name in tmp_dir; `path` stays empty, so discard only
  // closes it.
  out.fd.reset(ops.create_unnamed(tmp_dir));
  // Whatever keeps the system from making one, a named file still works.
  if (!out.fd) return write_temp_file(ops, tmp_dir, bytes);
  // Set only after create_unnamed succeeded; place checks it to choose link over rename.
  out.unnamed = true;
  VUSK_TRY(write_all(out, bytes, fmt::format("unnamed file in {}", tmp_dir)));
  return out;
}

// Takes the fd, path and unnamed flag. The source's path and flag are emptied so its destructor
// removes nothing; ops is copied, not cleared.
TempFile::TempFile(TempFile&& other) noexcept
    : ops(other.ops),
      path(std::exchange(other.path, {})),
      fd(std::move(other.fd)),
      unnamed(std::exchange(other.unnamed, false)) {}

TempFile& TempFile::operator=(TempFile&& other) noexcept {
  if (this != &other) {
    // This object's own file is discarded first, so assigning over a live TempFile removes that
    // file instead of leaving it behind.
    discard();
    ops = other.ops;
    path = std::exchange(other.path, {});
    fd = std::move(other.fd);
    unnamed = std::exchange(other.unnamed, false);
  }
  return *this;
}

// After one call, fd and path are both empty, so a second call (such as the destructor after a
// failure) does nothing. A placed file has both emptied already, which is why the destructor
// leaves it alone.
void TempFile::discard() {
  if (fd) ops->close(fd.release());
  if (!path.empty()) ops->unlink(path);
  path.clear();
  unnamed = false;
}

// Passes fsync's errno (0 on success) to flushed, which does the reporting and cleanup.
Result<void> TempFile::flush() { return flushed(ops->fsync(fd.get()) == 0 ? 0 : errno); }

Result<void> TempFile::flushed(int error) {
  if (error == 0) return {};
  // Restores errno so os_fail reports the fsync error, whatever calls happened in between.
  errno = error;
  auto err = os_fail("fsync", path);
  // A failed flush discards the file, since its bytes may not be on the device.
  discard();
  return err;
}

Result<void> TempFile::place(const std::string& target, DirSync* sync) {
  if (unnamed) {
    // A file already under the name holds the same bytes (the name is
    // their hash), placed durably by another store: it stays.
    auto linked = [&] { return ops->link_unnamed(fd.get(), target) == 0 || errno == EEXIST; };
    bool ok = linked();
    // A missing parent shows as ENOENT or ENOTDIR: the parent directories are created and the link
    // is tried once more.
    if (!ok && (errno == ENOENT || errno == ENOTDIR)) {
      auto made = create_dirs(*ops, target.substr(0, target.find_last_of('/')), sync);
      if (!made) {
        discard();
        return made;
      }
      ok = linked();
    }
    if (!ok) {
      auto err = os_fail("link", target);
      discard();
      return err;
    }
    if (sync != nullptr) sync->entry(target);
    // The bytes were flushed before the link: closing can lose nothing now.
    ops->close(fd.release());
    // With fd released and path empty, the destructor now does nothing.
    unnamed = false;
    return {};
  }
  // A failing close may report a lost write: the file is not placed then.
  if (ops->close(fd.release()) != 0) {
    auto err = os_fail("close", path);
    discard();
    return err;
  }
  auto placed = rename_into_place(*ops, path, target, sync);
  // rename_into_place either moves the temporary file or unlinks it, so the path is cleared in
  // both cases and the destructor finds nothing to remove.
  path.clear();
  return placed;
}

Result<void> TempFile::finish(const std::string& target, DirSync* sync) {
  // A failed flush has already discarded the file, so place is never reached with unflushed bytes.
  VUSK_TRY(flush());
  return place(target, sync);
}

Result<void> atomic_write(FileOps& ops, const std::string& tmp_dir, const std::string& target,
                          std::string_view bytes, DirSync* sync) {
  // Uses a named temporary file rather than write_new_file: rename replaces an existing target,
  // whereas placing an unnamed file keeps whatever is already there.
  VUSK_ASSIGN_OR_RETURN(TempFile tmp, write_temp_file(ops, tmp_dir, bytes));
  return tmp.finish(target, sync);
}

Result<bool> store_thin(FileOps& ops, const std::string& root, std::string_view hash,
                        std::string_view bytes, DirSync* sync) {
  VUSK_ASSIGN_OR_RETURN(const std::string path, hash_to_storage_path(join(root, "hash"), hash));
  struct stat st {};
  // lstat succeeds for any entry, even a dangling symlink, so anything under the name counts as
  // stored and the write is skipped.
  if (lstat(path.c_str(), &st) == 0) {
    // Placed by a store that may not have flushed its directory yet.
    if (sync != nullptr) sync->entry(path);
    return false;
  }
  // Placing makes a missing parent itself.
  VUSK_ASSIGN_OR_RETURN(TempFile tmp, write_new_file(ops, join(root, ".tmp"), bytes));
  VUSK_TRY(tmp.finish(path, sync));
  return true;
}

Result<std::string> load_thin_packet(std::string_view hash_dir, std::string_view hash) {
  VUSK_ASSIGN_OR_RETURN(const std::string path, hash_to_storage_path(hash_dir, hash));
  // A Blob's file holds only its data, so the mark and length lines are rebuilt. For hash "B.x"
  // with 3 stored bytes, the result is "<kMark>: B.x\nData-Length: 3\n\n" followed by those bytes.
  if (hash.substr(0, 2) == "B.") {
    std::string out = fmt::format("{}: {}\n", packet::kMark, hash);
    VUSK_TRY(append_file(path, out, "Data-Length: {}\n\n")
                 .context(fmt::format("Failed to read thin packet at {}", path)));
    return out;
  }
  // Files of any other kind are returned exactly as stored.
  auto bytes = read_file(path);
  if (!bytes) {
    return Unexpected(
        std::move(bytes).error().add_context(fmt::format("Failed to read thin packet at {}", path)));
  }
  return std::move(*bytes);
}

const std::string* ThinMemo::find(std::string_view hash) const {
  // Linear search over entries in the order they were kept; nullptr when the hash was never kept.
  for (const auto& [h, bytes] : entries_) {
    if (h == hash) return &bytes;
  }
  return nullptr;
}

void ThinMemo::keep(std::string_view hash, const std::string& bytes) {
  // A hash already kept is not added again, so find returns the first bytes kept for it.
  if (find(hash) == nullptr) entries_.emplace_back(std::string(hash), bytes);
}

Result<PacketBody> open_full_packet_from_thin(std::string_view hash_dir, std::string_view hash,
                                              const ThinMemo* memo) {
  // The layers' thin parts outermost first; the Blob's data stays in its
  // file, opened here, for the reply to send or read.
  std::vector<std::string> prefixes;
  // Walks inward from the requested hash: a Seal names its Plex and a Plex names its Blob. Each
  // non-Blob layer's thin bytes are gathered as a prefix.
  std::string current(hash);
  while (true) {
    auto type = packet::try_hash_packet_type(current);
    if (!type) return Unexpected(std::move(type).error().add_context("Bad hash"));
    // Null packets never have a file, so asking for one is an error rather than a lookup.
    if (*type == packet::PacketType::Null) return fail("Null packets are not stored");
    if (*type == packet::PacketType::Blob) break;
    // At most two thin layers may come before the Blob; a third stops the walk with an error.
    if (prefixes.size() >= 2) return fail("Packet nesting too deep at {}", current);
    std::string thin;
    // When a memo is given and holds this layer, its bytes replace a file read.
    if (const std::string* kept = memo != nullptr ? memo->find(current) : nullptr) {
      thin = *kept;
    } else {
      VUSK_ASSIGN_OR_RETURN(thin, load_thin_packet(hash_dir, current));
    }
    const bool plex = *type == packet::PacketType::Plex;
    // A Plex embeds a hash of kind 'B', and a Seal one of kind 'P'.
    auto nested = packet::trusted::trusted_extract_embedded_hash(thin, plex ? 'B' : 'P');
    if (!nested) {
      return fail(plex ? "Plex missing embedded blob hash" : "Seal missing embedded plex hash");
    }
    // The nested mark line "<kMark>: <hash>\n" is kMark.size() + 2 + hash size + 1 bytes; for
    // example, a 4-byte mark and a 10-byte hash give 17. That many trailing bytes are cut, and
    // only the innermost mark line is written back, once, after the loop.
    const std::size_t line = packet::kMark.size() + 2 + nested->size() + 1;
    if (thin.size() < line) return fail("Thin packet shorter than its nested mark line");
    thin.resize(thin.size() - line);
    prefixes.push_back(std::move(thin));
    current = std::move(*nested);
  }
  PacketBody body;
  for (const std::string& p : prefixes) body.head.append(p);
  // Prefixes go in outermost first, then the Blob's own mark line, giving the nested order of the
  // full packet.
  body.head.append(fmt::format("{}: {}\n", packet::kMark, current));
  // The empty Blob has no stored file: its head ends the packet with length 0.
  if (current == packet::kEmptyBlobHash) {
    body.head.append("Data-Length: 0\n\n");
    return body;
  }
  VUSK_ASSIGN_OR_RETURN(body.file_path, hash_to_storage_path(hash_dir, current));
  const std::string context = fmt::format("Failed to read thin packet at {}", body.file_path);
  body.file.reset(open(body.file_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!body.file) return Unexpected(os_fail("open", body.file_path).error().add_context(context));
  struct stat st {};
  if (fstat(body.file.get(), &st) != 0) {
    return Unexpected(os_fail("stat", body.file_path).error().add_context(context));
  }
  // Thin files never change once renamed into place: their size is all.
  body.file_size = static_cast<std::uint64_t>(st.st_size);
  // The head stops at the blank line after Data-Length; the data itself is read from body.file.
  body.head.append(fmt::format("Data-Length: {}\n\n", body.file_size));
  return body;
}

Result<std::string> read_thin_body(PacketBody body) {
  // Copied first, because body is moved into packet_body_bytes and its path is gone afterwards.
  const std::string path = body.file_path;
  auto bytes = packet_body_bytes(std::move(body));
  if (!bytes) {
    return Unexpected(
        std::move(bytes).error().add_context(fmt::format("Failed to read thin packet at {}", path)));
  }
  return std::move(*bytes);
}

Result<std::string> reconstruct_full_packet_from_thin(std::string_view hash_dir,
                                                      std::string_view hash,
                                                      const ThinMemo* memo) {
  VUSK_ASSIGN_OR_RETURN(PacketBody body, open_full_packet_from_thin(hash_dir, hash, memo));
  return read_thin_body(std::move(body));
}

Result<std::optional<std::string>> hash_to_versioned_coordinate(std::string_view hash_dir,
                                                                std::string_view hash,
                                                                ThinMemo* memo) {
  // Only Plex and Seal have coordinates; any other type yields an empty optional rather than an
  // error.
  VUSK_ASSIGN_OR_RETURN(const packet::PacketType type, packet::try_hash_packet_type(hash));
  if (type != packet::PacketType::Plex && type != packet::PacketType::Seal) {
    return std::optional<std::string>();
  }
  VUSK_ASSIGN_OR_RETURN(const std::string thin, load_thin_packet(hash_dir, hash));
  // Kept before validation, so the memo holds the bytes even when parsing below fails.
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
  // A Seal's own headers supply only the verifying key. Group, app, location and tai come from the
  // Plex it embeds, which is loaded and kept in the memo as well.
  auto key = packet::trusted::trusted_parse_thin_seal_verifying_key(thin);
  if (!key) return fail("Failed to parse Seal-By from thin seal packet");
  auto plex_hash = packet::trusted::trusted_extract_embedded_hash(thin, 'P');
  if (!plex_hash) return fail("Seal missing embedded plex hash");
  VUSK_ASSIGN_OR_RETURN(const std::string plex, load_thin_packet(hash_dir, *plex_hash));
  if (memo != nullptr) memo->keep(*plex_hash, plex);
  VUSK_TRY(utf8(plex, "Embedded plex not valid UTF-8"));
  auto h = packet::trusted::trusted_parse_thin_plex_headers(plex);
  if (!h) return fail("Failed to parse plex headers from embedded plex");
  return std::optional<std::string>(fmt::format("//{}/{}/{}/|/seal/{}/{}/{}", h->group, h->app,
                                                h->location, *key, h->tai, hash));
}

}  // namespace vusk::vuskd::repository::fs_utils
