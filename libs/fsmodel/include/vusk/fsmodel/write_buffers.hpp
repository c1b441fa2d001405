#pragma once
// Write buffers: the pending content of files being written, keyed by the
// file's path. A buffer holds the file's whole content; a commit turns it
// into one new version. Programs find the path from their own inode or
// handle table.
//
// Limits: no buffer grows past kMaxFileSize (2^40 bytes, the largest file
// size the servers announce), and all buffers together stay within the
// budget given at construction. A change that would pass either fails with
// TooLarge ("file too large" / "write buffers exceed their budget") and
// changes nothing.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "vusk/common/result.hpp"
#include "vusk/fsmodel/stat_attrs.hpp"
#include "vusk/fsmodel/tree_error.hpp"

namespace vusk::fsmodel {

inline constexpr std::uint64_t kMaxFileSize = std::uint64_t{1} << 40;

struct WriteBuffer {
  std::string group;
  std::string app;
  std::string location;
  std::string data;  // the whole content the next commit writes
  // The TAI of the next commit; none: the current TAI at commit time.
  std::optional<std::string> tai;
  StatAttrs stat;
  bool dirty = false;
  // The TAI of the stored version the buffer was loaded from; the next
  // commit's TAI comes after it.
  std::optional<std::string> base_tai;
};

class WriteBuffers {
 public:
  // `budget`: the most bytes all buffers may hold together.
  explicit WriteBuffers(std::uint64_t budget) : budget_(budget) {}

  WriteBuffer* find(std::string_view path);
  const WriteBuffer* find(std::string_view path) const;

  // Puts `buffer` under `path`, replacing any buffer there. Fails with
  // TooLarge when its data passes a limit; the old buffer then stays.
  Result<WriteBuffer*, TreeError> put(std::string path, WriteBuffer buffer);

  // Copies `bytes` in at `offset`, zero-filling any gap; marks the buffer
  // dirty. No buffer: Stale.
  Result<void, TreeError> write(std::string_view path, std::uint64_t offset,
                                std::string_view bytes);

  // Cuts or zero-extends the data to `size`; marks the buffer dirty. No
  // buffer: Stale.
  Result<void, TreeError> resize(std::string_view path, std::uint64_t size);

  // Whether the buffer at `path` (or a new one) may hold `size` bytes;
  // TooLarge when not.
  Result<void, TreeError> check_room(std::string_view path, std::uint64_t size) const {
    return admit(find(path), size);
  }

  // Drops the buffer of `path`, if any.
  void remove(std::string_view path);

  std::uint64_t total_bytes() const { return total_; }
  std::uint64_t budget() const { return budget_; }

 private:
  // Checks that the buffer at `path` may hold `new_size` bytes.
  Result<void, TreeError> admit(const WriteBuffer* current, std::uint64_t new_size) const;

  std::uint64_t budget_;
  std::uint64_t total_ = 0;
  std::map<std::string, WriteBuffer, std::less<>> buffers_;
};

// Half the machine's physical memory, the default budget; 1 GiB when it
// cannot be read.
std::uint64_t default_buffer_budget();

}  // namespace vusk::fsmodel
