#pragma once
// Where a reader that keeps every packet it receives (the chunks of a
// content) puts them: each packet copied into large blocks shared with its
// neighbours, instead of a fresh buffer of its own per packet.
//
// Memory that a process touches for the first time costs a fault and a
// zeroing per 4 KiB page, and on some virtual machines several times the
// copy itself. Blocks are aligned to, and advised for, 2 MiB pages, so
// where the kernel has them a block costs a few faults; where it has
// none, the same 4 KiB pages as before. The copy into a block reads bytes
// that were just read into a buffer the reader reuses, so they are hot.
// While more packets are to come, the next block is mapped and faulted in
// on other threads, a few large pages each, as the current one fills.
//
// Blocks are mapped as packets arrive, never from a size a peer
// announces: what is mapped is the packets kept, the unused tail of each
// block (less than one packet), the rest of the current block and at most
// one block ahead.

#include <cstddef>
#include <future>
#include <memory>
#include <string_view>

namespace vusk::client {

// Bytes that live in a block shared with others: the view stays valid as
// long as `owner` (or a copy of it) lives.
struct HeldBytes {
  std::shared_ptr<const void> owner;
  std::string_view bytes;
};

class PacketStore {
 public:
  // Blocks double from one 2 MiB page up to this, unless one packet is
  // larger.
  static constexpr std::size_t kBlockBytes = std::size_t{16} << 20;

  PacketStore() = default;
  ~PacketStore();
  PacketStore(const PacketStore&) = delete;
  PacketStore& operator=(const PacketStore&) = delete;

  // A copy of `bytes` in the current block, or in a new one when it does
  // not fit in what is left; the block lives while any of its views'
  // owners does. `later`: how many packets are still expected after this
  // one. A new block is made no larger than they need (taking each as
  // large as the largest kept so far), and starts the next one ahead
  // only when they will not all fit in it; kUnknownLater lets blocks grow
  // as they would for an endless run. Throws std::bad_alloc when no block
  // can be mapped, as a string allocation would.
  static constexpr std::size_t kUnknownLater = static_cast<std::size_t>(-1);
  HeldBytes keep(std::string_view bytes, std::size_t later = 0);

  // Bytes mapped for the blocks in use so far, the one ahead not counted.
  std::size_t mapped() const { return mapped_; }

 private:
  struct Block;
  // The size of a new block for `packets` more packets.
  std::size_t next_size(std::size_t packets) const;
  std::shared_ptr<Block> block_;
  std::future<std::shared_ptr<Block>> ahead_;
  std::size_t used_ = 0;
  std::size_t mapped_ = 0;
  std::size_t largest_ = 0;  // the largest packet kept
};

}  // namespace vusk::client
