/*
 * Keeps in-memory write buffers per path and charges their bytes to a BufferBudget that several
 * buffer sets can share through an atomic counter. Growth is checked against kMaxFileSize and the
 * budget, reserved, and only then allocated; a failed allocation gives the reservation back, and
 * shrinking gives back the difference. total_ tracks what this set holds, so the destructor and
 * remove return exactly that. The default budget is derived from physical memory and the
 * address-space limit, or parsed from a setting.
 */
#include "vusk/fsmodel/write_buffers.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <new>

#include <fmt/format.h>

#include "vusk/common/fail.hpp"

namespace vusk::fsmodel {

namespace {

TreeError over_budget(std::uint64_t limit) {
  return TreeError::too_large(fmt::format("write buffers exceed their budget of {} bytes", limit));
}

}  // namespace

// A failed compare_exchange_weak reloads used, so the check reruns against the fresh value.
// Writing it as used > limit_ - bytes avoids overflowing used + bytes: with limit 100, used 90 and
// bytes 20, 90 > 80 refuses.
bool BufferBudget::reserve(std::uint64_t bytes) {
  std::uint64_t used = used_.load(std::memory_order_relaxed);
  do {
    if (bytes > limit_ || used > limit_ - bytes) return false;
  } while (!used_.compare_exchange_weak(used, used + bytes, std::memory_order_relaxed));
  return true;
}

// A snapshot with no reservation: another thread may take the room before reserve, which is why
// reserve checks again.
bool BufferBudget::fits(std::uint64_t bytes) const {
  const std::uint64_t used = used_.load(std::memory_order_relaxed);
  return bytes <= limit_ && used <= limit_ - bytes;
}

// Returns every byte this set still holds, so a budget shared with other sets stays exact.
WriteBuffers::~WriteBuffers() { budget_->release(total_); }

WriteBuffer* WriteBuffers::find(std::string_view path) {
  const auto it = buffers_.find(path);
  return it == buffers_.end() ? nullptr : &it->second;
}

const WriteBuffer* WriteBuffers::find(std::string_view path) const {
  const auto it = buffers_.find(path);
  return it == buffers_.end() ? nullptr : &it->second;
}

// Only growth is charged to the budget; shrinking or keeping the size never fails on the budget
// but still fails past kMaxFileSize.
Result<void, TreeError> WriteBuffers::admit(const WriteBuffer* current,
                                            std::uint64_t new_size) const {
  if (new_size > kMaxFileSize) {
    return Unexpected(TreeError::too_large(
        fmt::format("file too large: {} bytes, the limit is {}", new_size, kMaxFileSize)));
  }
  const std::uint64_t old_size = current ? current->data.size() : 0;
  if (new_size > old_size && !budget_->fits(new_size - old_size)) {
    return Unexpected(over_budget(budget_->limit()));
  }
  return {};
}

// On success the budget already counts the growth; the caller must either grow the buffer and add
// to total_, or call release(new_size, old_size) to undo it.
Result<void, TreeError> WriteBuffers::reserve(const WriteBuffer* current,
                                              std::uint64_t new_size) {
  VUSK_TRY(admit(current, new_size));
  const std::uint64_t old_size = current ? current->data.size() : 0;
  if (new_size > old_size && !budget_->reserve(new_size - old_size)) {
    return Unexpected(over_budget(budget_->limit()));
  }
  return {};
}

// Gives back only a decrease, so release(new_size, old_size) after a failed growth undoes the
// reservation and is a no-op when nothing grew.
void WriteBuffers::release(std::uint64_t old_size, std::uint64_t new_size) {
  if (old_size > new_size) budget_->release(old_size - new_size);
}

// The map insert can allocate a node and throw bad_alloc, so the growth is reserved first and
// undone if the insert fails.
Result<WriteBuffer*, TreeError> WriteBuffers::put(std::string path, WriteBuffer buffer) {
  WriteBuffer* current = find(path);
  const std::uint64_t old_size = current ? current->data.size() : 0;
  const std::uint64_t new_size = buffer.data.size();
  VUSK_TRY(reserve(current, new_size));
  WriteBuffer* slot = nullptr;
  try {
    slot = &buffers_[std::move(path)];
  } catch (const std::bad_alloc&) {
    release(new_size, old_size);
    return Unexpected(over_budget(budget_->limit()));
  }
  // Replacing 100 bytes with 40 reserves nothing and gives back 60 here; total_ moves from t to t
  // - 100 + 40.
  release(old_size, new_size);
  total_ = total_ - old_size + new_size;
  *slot = std::move(buffer);
  return slot;
}

Result<void, TreeError> WriteBuffers::write(std::string_view path, std::uint64_t offset,
                                            std::string_view bytes) {
  WriteBuffer* buffer = find(path);
  if (!buffer) return Unexpected(TreeError::stale());
  // Checked without computing offset + bytes.size(), which could wrap around.
  if (offset > kMaxFileSize || bytes.size() > kMaxFileSize - offset) {
    return Unexpected(TreeError::too_large(
        fmt::format("file too large: the limit is {} bytes", kMaxFileSize)));
  }
  const std::uint64_t end = offset + bytes.size();
  const std::uint64_t old_size = buffer->data.size();
  // A write inside the data keeps the size; one past the end grows it with zeros in the gap: old
  // size 10, offset 20, 5 bytes gives 25, with bytes 10 to 19 zero.
  const std::uint64_t new_size = std::max<std::uint64_t>(end, old_size);
  VUSK_TRY(reserve(buffer, new_size));
  if (new_size > old_size) {
    // Memory the budget allowed may still not be there (an address-space
    // limit, an overcommitted machine): that write fails, nothing else.
    try {
      buffer->data.resize(static_cast<std::size_t>(new_size), '\0');
    } catch (const std::bad_alloc&) {
      release(new_size, old_size);
      return Unexpected(over_budget(budget_->limit()));
    }
    total_ += new_size - old_size;
  }
  std::copy(bytes.begin(), bytes.end(), buffer->data.begin() + static_cast<std::ptrdiff_t>(offset));
  buffer->dirty = true;
  return {};
}

Result<void, TreeError> WriteBuffers::resize(std::string_view path, std::uint64_t size) {
  WriteBuffer* buffer = find(path);
  if (!buffer) return Unexpected(TreeError::stale());
  const std::uint64_t old_size = buffer->data.size();
  VUSK_TRY(reserve(buffer, size));
  try {
    buffer->data.resize(static_cast<std::size_t>(size), '\0');
  } catch (const std::bad_alloc&) {
    release(size, old_size);
    return Unexpected(over_budget(budget_->limit()));
  }
  release(old_size, size);
  total_ = total_ - old_size + size;
  // The accounting uses size, not capacity; only a truncation to zero also frees the capacity.
  if (size == 0) buffer->data.shrink_to_fit();
  buffer->dirty = true;
  return {};
}

// An unknown path is a no-op; a known one gives back its whole size.
void WriteBuffers::remove(std::string_view path) {
  const auto it = buffers_.find(path);
  if (it == buffers_.end()) return;
  total_ -= it->second.data.size();
  budget_->release(it->second.data.size());
  buffers_.erase(it);
}

// A quarter of physical memory, capped by a finite RLIMIT_AS: 16 GiB of RAM gives 4 GiB. 1 GiB is
// used when sysconf cannot tell.
std::uint64_t default_buffer_budget() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page_size = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page_size <= 0) return std::uint64_t{1} << 30;
  std::uint64_t budget = static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size) / 4;
  rlimit limit{};
  if (::getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    budget = std::min<std::uint64_t>(budget, limit.rlim_cur);
  }
  return budget;
}

// At most 19 digits keeps value * 10 + digit inside uint64_t. Signs, spaces, empty text and zero
// are refused.
std::optional<std::uint64_t> parse_buffer_budget(std::string_view text) {
  if (text.empty() || text.size() > 19) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (value == 0) return std::nullopt;
  return value;
}

// A null or empty setting means the default; any other text must be a positive byte count, or the
// failure names kBufferBudgetVariable and the text.
Result<std::uint64_t> buffer_budget_from(const char* setting) {
  if (setting == nullptr || *setting == '\0') return default_buffer_budget();
  if (auto value = parse_buffer_budget(setting)) return *value;
  return fail("invalid {} '{}': expected a byte count, such as 268435456", kBufferBudgetVariable,
              setting);
}

}  // namespace vusk::fsmodel
