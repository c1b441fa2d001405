#include "vusk/vsb3/deferred_prefix_hasher.hpp"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>  // before the C header below, outside its linkage block
#endif

#include <blake3.h>
extern "C" {
// The compression functions of the BLAKE3 sources we build (not their
// public interface): chunks and parents many at a time, single blocks.
#include <blake3_impl.h>
}

namespace vusk::vsb3 {
namespace {

constexpr std::size_t kChunk = DeferredPrefixHasher::kChunk;
constexpr std::size_t kBlock = BLAKE3_BLOCK_LEN;
constexpr std::size_t kCv = BLAKE3_OUT_LEN;
// Chunks compressed per call while the data streams (256 KiB).
constexpr std::size_t kBatch = 256;

static_assert(kChunk == BLAKE3_CHUNK_LEN);

// The chaining value (or, with ROOT, the hash) of a parent node.
void parent_cv(const std::uint8_t* left_and_right, std::uint8_t flags, std::uint8_t* out) {
  std::uint32_t cv[8];
  std::memcpy(cv, IV, sizeof cv);
  blake3_compress_in_place(cv, left_and_right, kBlock, 0,
                           static_cast<std::uint8_t>(PARENT | flags));
  store_cv_words(out, cv);
}

// The chaining value (or, with ROOT, the hash) of one chunk of 1 to 1024
// bytes that is the last of the input.
void last_chunk_cv(const std::uint8_t* bytes, std::size_t size, std::uint64_t index,
                   std::uint8_t flags, std::uint8_t* out) {
  std::uint32_t cv[8];
  std::memcpy(cv, IV, sizeof cv);
  std::uint8_t start = CHUNK_START;
  while (size > kBlock) {
    blake3_compress_in_place(cv, bytes, kBlock, index, start);
    start = 0;
    bytes += kBlock;
    size -= kBlock;
  }
  std::uint8_t block[kBlock] = {};
  std::memcpy(block, bytes, size);
  blake3_compress_in_place(cv, block, static_cast<std::uint8_t>(size), index,
                           static_cast<std::uint8_t>(start | CHUNK_END | flags));
  store_cv_words(out, cv);
}

// Chaining values of `count` whole chunks at `inputs`, the first of them
// chunk `index`; never the root (a caller holds back the last chunk).
void chunk_cvs(const std::uint8_t* const* inputs, std::size_t count, std::uint64_t index,
               std::uint8_t* out) {
  blake3_hash_many(inputs, count, kChunk / kBlock, IV, index, true, 0, CHUNK_START, CHUNK_END,
                   out);
}

}  // namespace

DeferredPrefixHasher::DeferredPrefixHasher(std::uint64_t prefix_length)
    : prefix_length_(prefix_length),
      head_need_(static_cast<std::size_t>((kChunk - prefix_length % kChunk) % kChunk)),
      tail_index_((prefix_length + kChunk - 1) / kChunk) {}

void DeferredPrefixHasher::Stack::push(const Node& node) {
  nodes[size++] = node;
  // Two nodes of one height join when the left one is a left child: both
  // are whole subtrees of the final tree, whatever follows.
  while (size >= 2) {
    Node& left = nodes[size - 2];
    const Node& right = nodes[size - 1];
    if (left.height != right.height || left.index % 2 != 0) break;
    std::uint8_t block[2 * kCv];
    std::memcpy(block, left.cv.data(), kCv);
    std::memcpy(block + kCv, right.cv.data(), kCv);
    parent_cv(block, 0, left.cv.data());
    left.index /= 2;
    left.height += 1;
    --size;
  }
}

void DeferredPrefixHasher::push_chunks(Stack& stack, std::uint8_t* cvs, std::size_t count,
                                       std::uint64_t index) {
  assert(count <= kBatch);
  // Level by level: pairs of siblings within the run join many at a time;
  // an unpaired node at either end joins later through the stack, so it is
  // pushed before (left end) or after (right end) what remains.
  Node left_ends[kMaxNodes];
  Node right_ends[kMaxNodes];
  std::size_t lefts = 0, rights = 0;
  std::uint32_t height = 0;
  const std::uint8_t* pairs_at[kBatch / 2];
  std::uint8_t scratch[kBatch / 2 * kCv];
  std::uint8_t* level = cvs;
  bool in_scratch = false;
  while (count > 0) {
    if (index % 2 != 0) {
      Node& node = left_ends[lefts++];
      node.index = index;
      node.height = height;
      std::memcpy(node.cv.data(), level, kCv);
      level += kCv;
      ++index;
      --count;
    }
    if (count % 2 != 0) {
      Node& node = right_ends[rights++];
      node.index = index + count - 1;
      node.height = height;
      std::memcpy(node.cv.data(), level + (count - 1) * kCv, kCv);
      --count;
    }
    if (count == 0) break;
    const std::size_t pairs = count / 2;
    for (std::size_t i = 0; i < pairs; ++i) pairs_at[i] = level + i * 2 * kCv;
    // Each level goes to the buffer the level below is not in.
    std::uint8_t* next = in_scratch ? cvs : scratch;
    in_scratch = !in_scratch;
    blake3_hash_many(pairs_at, pairs, 1, IV, 0, false, PARENT, 0, 0, next);
    level = next;
    count = pairs;
    index /= 2;
    ++height;
  }
  for (std::size_t i = 0; i < lefts; ++i) stack.push(left_ends[i]);
  for (std::size_t i = rights; i > 0; --i) stack.push(right_ends[i - 1]);
}

void DeferredPrefixHasher::absorb_chunks(const std::uint8_t* first, std::size_t count,
                                         std::uint64_t index) {
  const std::uint8_t* inputs[kBatch];
  std::uint8_t cvs[kBatch * kCv];
  while (count > 0) {
    const std::size_t take = std::min(count, kBatch);
    for (std::size_t i = 0; i < take; ++i) inputs[i] = first + i * kChunk;
    chunk_cvs(inputs, take, index, cvs);
    push_chunks(stack_, cvs, take, index);
    first += take * kChunk;
    index += take;
    count -= take;
  }
}

DeferredPrefixHasher& DeferredPrefixHasher::update(ByteSpan data) {
  data_length_ += data.size();
  if (head_size_ < head_need_) {
    const std::size_t take = std::min(head_need_ - head_size_, data.size());
    std::memcpy(head_.data() + head_size_, data.data(), take);
    head_size_ += take;
    data = data.subspan(take);
  }
  if (data.empty()) return *this;

  if (tail_size_ > 0) {
    const std::size_t take = std::min(kChunk - tail_size_, data.size());
    std::memcpy(tail_.data() + tail_size_, data.data(), take);
    tail_size_ += take;
    data = data.subspan(take);
    if (data.empty()) return *this;
    // More follows, so the held chunk is whole and not the last.
    absorb_chunks(tail_.data(), 1, tail_index_++);
    tail_size_ = 0;
  }

  // Every whole chunk that more data follows; the rest is held.
  const std::size_t whole = (data.size() - 1) / kChunk;
  absorb_chunks(data.data(), whole, tail_index_);
  tail_index_ += whole;
  data = data.subspan(whole * kChunk);
  std::memcpy(tail_.data(), data.data(), data.size());
  tail_size_ = data.size();
  return *this;
}

std::optional<Bytes32> DeferredPrefixHasher::finalize(ByteSpan prefix) const {
  if (prefix.size() != prefix_length_) return std::nullopt;
  Bytes32 out;

  if (tail_size_ == 0) {
    // All data shares the prefix's chunks: small enough for one plain pass.
    blake3_hasher hasher;
    blake3_hasher_init(&hasher);
    blake3_hasher_update(&hasher, prefix.data(), prefix.size());
    blake3_hasher_update(&hasher, head_.data(), head_size_);
    blake3_hasher_finalize(&hasher, out.data(), out.size());
    return out;
  }

  // The prefix's chunks (the last one completed by the head bytes), then the
  // streamed subtrees, then the last chunk joined up the right edge.
  Stack stack;
  const std::size_t prefix_chunks = static_cast<std::size_t>(
      (prefix_length_ + kChunk - 1) / kChunk);
  std::uint8_t joint[kChunk];
  if (head_need_ > 0) {
    const std::size_t own = kChunk - head_need_;
    std::memcpy(joint, prefix.data() + prefix.size() - own, own);
    std::memcpy(joint + own, head_.data(), head_need_);
  }
  std::vector<const std::uint8_t*> inputs;
  std::vector<std::uint8_t> cvs;
  for (std::size_t first = 0; first < prefix_chunks; first += kBatch) {
    const std::size_t take = std::min(prefix_chunks - first, kBatch);
    inputs.resize(take);
    cvs.resize(take * kCv);
    for (std::size_t i = 0; i < take; ++i) {
      const std::size_t chunk = first + i;
      const bool is_joint = chunk + 1 == prefix_chunks && head_need_ > 0;
      inputs[i] = is_joint ? joint : prefix.data() + chunk * kChunk;
    }
    chunk_cvs(inputs.data(), take, first, cvs.data());
    push_chunks(stack, cvs.data(), take, first);
  }
  for (std::size_t i = 0; i < stack_.size; ++i) stack.push(stack_.nodes[i]);

  if (stack.size == 0) {
    last_chunk_cv(tail_.data(), tail_size_, tail_index_, ROOT, out.data());
    return out;
  }
  std::uint8_t block[2 * kCv];
  last_chunk_cv(tail_.data(), tail_size_, tail_index_, 0, block + kCv);
  for (std::size_t i = stack.size; i > 0; --i) {
    std::memcpy(block, stack.nodes[i - 1].cv.data(), kCv);
    parent_cv(block, i == 1 ? ROOT : 0, i == 1 ? out.data() : block + kCv);
  }
  return out;
}

}  // namespace vusk::vsb3
