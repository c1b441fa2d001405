#pragma once
// Write buffers: the pending content of files being written, keyed by the
// file's path. A buffer holds the file's whole content; a commit turns it
// into one new version. Programs find the path from their own inode or
// handle table.
//
// Limits: no buffer grows past kMaxFileSize (2^40 bytes, the largest file
// size the servers announce), and all buffers together stay within their
// budget: one BufferBudget the program shares between all its models, so
// that one process holds at most that much however many mounts or
// connections it serves. A change that would pass either, or whose memory
// cannot be had, fails with TooLarge ("file too large" / "write buffers
// exceed their budget") and changes nothing.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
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

// The bytes all write buffers of a process may hold together; shared by
// every WriteBuffers of the process, from any thread.
class BufferBudget {
 public:
  explicit BufferBudget(std::uint64_t limit) : limit_(limit) {}

  // Takes `bytes` from the budget; false, taking nothing, when they do not fit.
  bool reserve(std::uint64_t bytes);
  void release(std::uint64_t bytes) { used_.fetch_sub(bytes, std::memory_order_relaxed); }
  // Whether `bytes` more would fit now (nothing is taken).
  bool fits(std::uint64_t bytes) const;

  std::uint64_t limit() const { return limit_; }
  std::uint64_t used() const { return used_.load(std::memory_order_relaxed); }

 private:
  const std::uint64_t limit_;
  std::atomic<std::uint64_t> used_{0};
};

class WriteBuffers {
 public:
  // `budget`: the most bytes all buffers may hold together (a budget of
  // their own).
  explicit WriteBuffers(std::uint64_t budget)
      : WriteBuffers(std::make_shared<BufferBudget>(budget)) {}
  // Buffers drawing on a budget shared with others.
  explicit WriteBuffers(std::shared_ptr<BufferBudget> budget) : budget_(std::move(budget)) {}
  ~WriteBuffers();
  WriteBuffers(const WriteBuffers&) = delete;
  WriteBuffers& operator=(const WriteBuffers&) = delete;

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
  std::uint64_t budget() const { return budget_->limit(); }

 private:
  // Checks that the buffer at `path` may hold `new_size` bytes.
  Result<void, TreeError> admit(const WriteBuffer* current, std::uint64_t new_size) const;
  // Takes what growing `current` (none: a new buffer) to `new_size` bytes
  // needs from the budget; TooLarge when it does not fit.
  Result<void, TreeError> reserve(const WriteBuffer* current, std::uint64_t new_size);
  // Gives back what shrinking from `old_size` to `new_size` frees.
  void release(std::uint64_t old_size, std::uint64_t new_size);

  std::shared_ptr<BufferBudget> budget_;
  std::uint64_t total_ = 0;
  std::map<std::string, WriteBuffer, std::less<>> buffers_;
};

// The default budget of a process: a quarter of the machine's physical
// memory or its address-space limit, whichever is lower; 1 GiB when the
// memory size cannot be read.
std::uint64_t default_buffer_budget();

// The environment variable that sets a program's budget in bytes.
inline constexpr const char* kBufferBudgetVariable = "VUSK_WRITE_BUFFER_BUDGET";

// A budget setting: decimal digits (at least one, no sign or blanks) giving
// a byte count of at least 1; none otherwise.
std::optional<std::uint64_t> parse_buffer_budget(std::string_view text);

// The process budget: default_buffer_budget() when `setting` is absent or
// empty, else its value. A setting that does not parse fails with "invalid
// VUSK_WRITE_BUFFER_BUDGET '{}': expected a byte count, such as 268435456".
Result<std::uint64_t> buffer_budget_from(const char* setting);

}  // namespace vusk::fsmodel
