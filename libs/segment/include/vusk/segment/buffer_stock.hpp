#pragma once
// BufferStock: spare byte buffers kept across streams and segments, so that
// a publisher's reads, its relayed copies and its segment buffers refill
// memory already in place instead of faulting in fresh pages (a fresh
// 34 MiB segment buffer costs more in page faults than in copying).
//
// Bounded: at most `cap` bytes of capacity are kept in all; a buffer given
// back past that is freed. A buffer taken is always empty (size 0), so no
// byte it held before can be read through it. Safe on any thread.

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace vusk::segment {

class BufferStock : public std::enable_shared_from_this<BufferStock> {
 public:
  static std::shared_ptr<BufferStock> make(std::size_t cap);

  // An empty buffer with room for at least `room` bytes: the smallest kept
  // one with room for at most twice that (memory held stays within twice
  // the bytes it carries), else a new one, rounded up so it fits the next
  // take of a like size.
  std::string take(std::size_t room);
  // Keeps `buffer` (emptied) for a later take, if it fits under the cap.
  void give(std::string buffer);

  // `buffer`, given back when its last holder drops it, on whichever
  // thread that is.
  std::shared_ptr<std::string> lend(std::string buffer);
  // A lent buffer holding a copy of `bytes`.
  std::shared_ptr<const std::string> copy(std::string_view bytes);

  std::size_t cap() const { return cap_; }
  // Capacity kept now, in bytes.
  std::size_t kept_bytes() const;

 private:
  explicit BufferStock(std::size_t cap) : cap_(cap) {}

  const std::size_t cap_;
  mutable std::mutex mutex_;
  std::size_t kept_bytes_ = 0;
  std::multimap<std::size_t, std::string> kept_;  // by capacity
};

}  // namespace vusk::segment
