#pragma once
// DeferredPrefixHasher: plain BLAKE3 of `prefix || data` where the data
// streams first and the prefix, whose length is known from the start, is
// given only at the end.
//
// BLAKE3 hashes 1 KiB chunks independently: a chunk's chaining value
// depends only on its bytes and its index, and the tree only on the total
// length. Every chunk that lies wholly in the data is compressed as the
// data arrives (many chunks at once, with SIMD), and so is every subtree of
// such chunks; only the chunks that touch the prefix, the last chunk and
// the tree's edges wait for finalize.
//
// Memory is fixed: the data bytes that share a chunk with the prefix (at
// most 1023), the last chunk (at most 1024) and one chaining value per
// tree level. Nothing here allocates, except finalize for a prefix longer
// than one chunk (a buffer of pointers, one per prefix chunk).

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "vusk/common/bytes.hpp"

namespace vusk::vsb3 {

class DeferredPrefixHasher {
 public:
  static constexpr std::size_t kChunk = 1024;

  explicit DeferredPrefixHasher(std::uint64_t prefix_length);

  // Appends data after everything given so far.
  DeferredPrefixHasher& update(ByteSpan data);
  DeferredPrefixHasher& update(std::string_view data) { return update(as_bytes(data)); }

  std::uint64_t prefix_length() const { return prefix_length_; }
  // Data bytes given so far.
  std::uint64_t data_length() const { return data_length_; }

  // The hash of `prefix` followed by all the data given; the hasher may go
  // on. Nothing when prefix.size() differs from prefix_length().
  std::optional<Bytes32> finalize(ByteSpan prefix) const;
  std::optional<Bytes32> finalize(std::string_view prefix) const {
    return finalize(as_bytes(prefix));
  }

 private:
  // A complete subtree of 2^height chunks, the index-th of its size.
  struct Node {
    std::uint64_t index;
    std::uint32_t height;
    std::array<std::uint8_t, 32> cv;
  };
  // One node per level at most, plus one being merged.
  static constexpr std::size_t kMaxNodes = 66;

  struct Stack {
    std::array<Node, kMaxNodes> nodes;
    std::size_t size = 0;
    // Pushes the next node to the right and merges completed siblings.
    void push(const Node& node);
  };

  // Pushes `count` (at most 256) consecutive chunk chaining values (32 bytes each, the
  // first of chunk `index`), joining siblings among them many at a time.
  // Overwrites `cvs`.
  static void push_chunks(Stack& stack, std::uint8_t* cvs, std::size_t count, std::uint64_t index);
  // Compresses `count` consecutive whole chunks from `first` (the first of
  // them chunk `index`) and pushes them.
  void absorb_chunks(const std::uint8_t* first, std::size_t count, std::uint64_t index);

  std::uint64_t prefix_length_;
  std::uint64_t data_length_ = 0;
  // Data bytes that share the last prefix chunk, and how many it takes.
  std::array<std::uint8_t, kChunk> head_{};
  std::size_t head_size_ = 0;
  std::size_t head_need_;
  // The last chunk so far, held back because it may end the input.
  std::array<std::uint8_t, kChunk> tail_{};
  std::size_t tail_size_ = 0;
  std::uint64_t tail_index_;  // chunk index of tail_
  Stack stack_;               // subtrees of chunks before tail_, after the prefix's
};

}  // namespace vusk::vsb3
