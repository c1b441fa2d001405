#pragma once
// PacketBody: one stored packet as a reply sends it. A short head (the
// outer layers' thin bytes and the Blob's first lines), then the Blob's
// bytes: held in memory, or left in their stored file so that a byte
// stream can send them from there without copying them through memory.
// At most one of `held` and `file` is set; the packet is their
// concatenation, head first.
//
// Held bytes are allocated without being zeroed first: a large read then
// touches its pages once, not twice. Large ones may come from HeldBuffers,
// whose memory is already resident, and go back there when the reply is
// done with them.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vusk/common/result.hpp"
#include "vusk/common/unique_fd.hpp"

namespace vusk::vuskd::repository {

class HeldBuffers;

// Frees held memory, or gives it back to the HeldBuffers it came from.
struct HeldDeleter {
  std::shared_ptr<HeldBuffers> owner;
  std::size_t capacity = 0;
  void operator()(char* data) const;
};
using HeldMemory = std::unique_ptr<char[], HeldDeleter>;

// Large buffers kept between reads of large Blobs, so that a read lands in
// memory already resident instead of new pages, each faulted in and
// zeroed by the kernel on first touch. Idle, it keeps at most `keep_bytes`
// in all; a buffer given back past that is freed. Safe from any thread.
class HeldBuffers : public std::enable_shared_from_this<HeldBuffers> {
 public:
  // Below this a buffer is simply allocated: its pages cost little.
  static constexpr std::size_t kMinKept = 1u << 20;

  static std::shared_ptr<HeldBuffers> create(std::size_t keep_bytes);

  // `size` bytes, not value-initialised: the smallest kept buffer that
  // holds them without wasting more than their size again, or new memory.
  HeldMemory take(std::size_t size);

  std::size_t idle_bytes() const;

 private:
  friend struct HeldDeleter;
  explicit HeldBuffers(std::size_t keep_bytes) : keep_(keep_bytes) {}
  void give_back(char* data, std::size_t capacity);

  const std::size_t keep_;
  mutable std::mutex mutex_;
  std::size_t idle_bytes_ = 0;
  std::vector<std::pair<std::size_t, std::unique_ptr<char[]>>> idle_;  // capacity, memory
};

struct PacketBody {
  std::string head;
  HeldMemory held;
  std::size_t held_size = 0;
  // `file_size` bytes from the start of `file`, named `file_path` in errors.
  UniqueFd file;
  std::uint64_t file_size = 0;
  std::string file_path;

  // `size` bytes that are not value-initialised, for the caller to fill.
  static HeldMemory uninitialised(std::size_t size) { return HeldMemory(new char[size]); }

  std::uint64_t size() const { return head.size() + held_size + file_size; }
  std::string_view held_bytes() const { return {held.get(), held_size}; }
};

// The whole packet in one string: each part copied once, the file read in
// pieces. "read <path>: <reason>" or "read <path>: file shrank" when the
// file cannot give its bytes.
Result<std::string> packet_body_bytes(PacketBody body);

// The head of the packet, cut as packet::try_headers_data cuts the whole
// one: through the first LF of the first LF pair, or all of it when there
// is none. Only as much is read as the cut needs; a held part is looked
// at no further than its blank line, a file not at all when the head
// already ends in the pair. Failures are those of packet_body_bytes.
Result<std::string> packet_body_head(PacketBody body);

// Reads a file tail of at most `limit` bytes onto the end of `head` and
// lets the file go, so that a small reply leaves in one write instead of
// a write and a sendfile. A file that cannot give its bytes leaves the
// body as it was, for the sender to meet the same failure.
void take_small_file(PacketBody& body, std::size_t limit);

}  // namespace vusk::vuskd::repository
