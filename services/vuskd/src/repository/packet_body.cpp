/*
 * Manages the memory behind packet bodies and joins a body into one string. `HeldBuffers` keeps
 * idle buffers up to `keep_` bytes in total. `take` hands out the smallest idle buffer that fits,
 * or a new one rounded up to whole `kMinKept`. The buffer's `HeldDeleter` holds a shared pointer
 * to the pool, so the pool outlives every buffer it has lent, and `give_back` returns the buffer
 * to the idle list. `take_small_file` moves a small file's bytes into the head.
 * `packet_body_bytes` appends head, held bytes and file bytes.
 */
#include "vusk/vuskd/repository/packet_body.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "vusk/common/fail.hpp"
#include "vusk/common/os_error.hpp"

namespace vusk::vuskd::repository {

void HeldDeleter::operator()(char* data) const {
  if (owner != nullptr) {
    owner->give_back(data, capacity);
  } else {
    delete[] data;
  }
}

std::shared_ptr<HeldBuffers> HeldBuffers::create(std::size_t keep_bytes) {
  // The pool is only ever owned by a `shared_ptr`; `take`'s `shared_from_this` requires that.
  return std::shared_ptr<HeldBuffers>(new HeldBuffers(keep_bytes));
}

HeldMemory HeldBuffers::take(std::size_t size) {
  // Sizes below `kMinKept` or above `keep_` are never pooled.
  if (size < kMinKept || size > keep_) return PacketBody::uninitialised(size);
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    auto best = idle_.end();
    for (auto it = idle_.begin(); it != idle_.end(); ++it) {
      // A fit within a factor of two: for size 3000, capacities 3000 through 6000 qualify (6000/2
      // = 3000), and the smallest of them is taken.
      if (it->first >= size && it->first / 2 <= size &&
          (best == idle_.end() || it->first < best->first)) {
        best = it;
      }
    }
    if (best != idle_.end()) {
      const std::size_t capacity = best->first;
      char* data = best->second.release();
      idle_bytes_ -= capacity;
      idle_.erase(best);
      return HeldMemory(data, HeldDeleter{shared_from_this(), capacity});
    }
  }
  // Whole MiB, so that a slightly larger Blob next time still fits.
  const std::size_t capacity = (size + kMinKept - 1) / kMinKept * kMinKept;
  return HeldMemory(new char[capacity], HeldDeleter{shared_from_this(), capacity});
}

std::size_t HeldBuffers::idle_bytes() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return idle_bytes_;
}

void HeldBuffers::give_back(char* data, std::size_t capacity) {
  // Owning the memory first means the early return below frees it.
  std::unique_ptr<char[]> memory(data);
  const std::lock_guard<std::mutex> lock(mutex_);
  // A buffer that would push the idle total past `keep_` is freed rather than kept.
  if (idle_bytes_ + capacity > keep_) return;
  idle_bytes_ += capacity;
  idle_.emplace_back(capacity, std::move(memory));
}

void take_small_file(PacketBody& body, std::size_t limit) {
  // Only a body with an open file, no held buffer and a size within `limit` is inlined.
  if (!body.file || body.held || body.file_size > limit) return;
  const std::size_t at = body.head.size();
  const auto size = static_cast<std::size_t>(body.file_size);
  // The file is read from offset 0 and placed after the existing head bytes.
  body.head.resize(at + size);
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = ::pread(body.file.get(), body.head.data() + at + got, size - got,
                              static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // On a read error or an early end, the head is cut back and the file is kept, so the body
      // stays as it was.
      body.head.resize(at);
      return;
    }
    got += static_cast<std::size_t>(n);
  }
  body.file.reset();
  body.file_size = 0;
  body.file_path.clear();
}

Result<std::string> packet_body_bytes(PacketBody body) {
  if (!body.held && !body.file) return std::move(body.head);
  std::string out;
  out.reserve(static_cast<std::size_t>(body.size()));
  out.append(body.head);
  out.append(body.held_bytes());
  if (!body.file) return out;
  // Appending from a small buffer fills the result without zeroing it
  // first; the buffer stays in cache.
  constexpr std::size_t kPiece = 256 << 10;
  const HeldMemory piece = PacketBody::uninitialised(kPiece);
  std::uint64_t got = 0;
  while (got < body.file_size) {
    // A file of 600 KiB is read as 256, 256 and 88 KiB pieces.
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, body.file_size - got));
    const ssize_t n = ::pread(body.file.get(), piece.get(), want, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("read {}: {}", body.file_path, os_error_text(errno));
    if (n == 0) return fail("read {}: file shrank", body.file_path);
    out.append(piece.get(), static_cast<std::size_t>(n));
    got += static_cast<std::uint64_t>(n);
  }
  return out;
}

}  // namespace vusk::vuskd::repository
