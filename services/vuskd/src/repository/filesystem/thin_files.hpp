#pragma once
// Thin files: each stored layer's bytes under hash/, written once through a
// temporary file and a rename, and read back into packets.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dir_sync.hpp"
#include "vusk/common/result.hpp"
#include "vusk/common/unique_fd.hpp"
#include "vusk/vuskd/repository/file_ops.hpp"
#include "vusk/vuskd/repository/packet_body.hpp"

namespace vusk::vuskd::repository::fs_utils {

// A written temporary file not yet in place. `flush` puts its bytes on the
// device; `place` (after `flush`) closes it and renames it over its target,
// creating the target's missing parents and noting the directories that
// gained an entry in `sync`; `finish` is both; `discard` removes it. A
// failing step removes the file too. Destroying an unfinished one discards it.
// An unnamed one (no `path`) is linked in at its target instead, keeping a
// file already there, and closed after.
struct TempFile {
  FileOps* ops = nullptr;
  std::string path;
  UniqueFd fd;
  bool unnamed = false;

  TempFile() = default;
  TempFile(TempFile&& other) noexcept;
  TempFile& operator=(TempFile&& other) noexcept;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() { discard(); }

  Result<void> flush();
  // What `flush` does after its fsync, given that call's errno (0: none).
  Result<void> flushed(int error);
  Result<void> place(const std::string& target, DirSync* sync);
  Result<void> finish(const std::string& target, DirSync* sync);
  void discard();
};

// Writes `bytes` to a new file in `tmp_dir` (exclusive create, mode 0600,
// a name unique within the process). On failure the file is removed.
Result<TempFile> write_temp_file(FileOps& ops, const std::string& tmp_dir,
                                 std::string_view bytes);

// As `write_temp_file`, but an unnamed file when the system has them: it
// is placed without a rename, and a crash leaves nothing to clean up. Only
// for a target that does not exist yet.
Result<TempFile> write_new_file(FileOps& ops, const std::string& tmp_dir, std::string_view bytes);

// `write_temp_file` then `finish`: the target holds the bytes, on the
// device, or is untouched.
Result<void> atomic_write(FileOps& ops, const std::string& tmp_dir, const std::string& target,
                          std::string_view bytes, DirSync* sync);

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

// The full packet from one to three thin files: the outer layers' bytes
// and the Blob's first lines as its head, the Blob's file opened for the
// rest. With a memo, the Plex and Seal files already in it are not read
// again.
Result<PacketBody> open_full_packet_from_thin(std::string_view hash_dir, std::string_view hash,
                                              const ThinMemo* memo = nullptr);
// A body's bytes read whole; a failure names the file it was read from.
Result<std::string> read_thin_body(PacketBody body);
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

}  // namespace vusk::vuskd::repository::fs_utils
