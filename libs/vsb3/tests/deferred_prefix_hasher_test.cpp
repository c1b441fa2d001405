/*
 * Checks that a hasher fed only the data, told the prefix length up front and given the prefix
 * bytes only at finalize, yields the same BLAKE3 hash as hashing the prefix followed by the data
 * in one pass. A parameterised test crosses four groups of prefix lengths with data lengths placed
 * around tree-shape boundaries and with several piece sizes for update. Two further tests cover
 * calling finalize more than once, refusing a prefix of the wrong length, and a multi-megabyte
 * input fed in uneven pieces.
 */
#include "vusk/vsb3/deferred_prefix_hasher.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vusk/vsb3/blake3.hpp"

namespace vusk::vsb3 {
namespace {

// Chunk size used to place test lengths on and beside chunk boundaries; 1024 is BLAKE3's chunk
// length.
constexpr std::size_t kK = 1024;

std::string bytes(std::size_t size, unsigned seed) {
  std::string out(size, '\0');
  // Deterministic filler from a linear congruential step that keeps the top byte of each state, so
  // different seeds give different bytes and every run repeats them.
  std::uint32_t x = seed * 2654435761u + 1;
  for (char& c : out) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  return out;
}

// Data lengths around every place the tree changes shape: within the first
// chunk, at and next to chunk boundaries, past 16-chunk SIMD groups and
// 256-chunk batches.
std::vector<std::size_t> data_lengths() {
  std::vector<std::size_t> lengths;
  for (std::size_t n = 0; n <= 40; ++n) lengths.push_back(n);
  for (std::size_t chunks = 1; chunks <= 40; ++chunks) {
    for (std::size_t n : {chunks * kK - 1, chunks * kK, chunks * kK + 1}) lengths.push_back(n);
  }
  for (std::size_t chunks : {63, 64, 65, 255, 256, 257, 300, 513}) {
    for (std::size_t n : {chunks * kK - 1, chunks * kK, chunks * kK + 1}) lengths.push_back(n);
  }
  return lengths;
}

struct Case {
  const char* name;
  std::vector<std::size_t> prefix_lengths;
};

class DeferredPrefixHasherTest : public ::testing::TestWithParam<Case> {};

TEST_P(DeferredPrefixHasherTest, EqualsPlainHashOfPrefixAndData) {
  // Sized to the largest length data_lengths yields, 513 chunks plus one byte, so every case is a
  // prefix view into this one buffer.
  const std::string all_data = bytes(513 * kK + 1, 7);
  const std::vector<std::size_t> lengths = data_lengths();
  // Piece sizes the data arrives in; 0 means all at once.
  const std::vector<std::size_t> splits = {0, 1, 1000, 1024, 65539};
  for (const std::size_t prefix_length : GetParam().prefix_lengths) {
    const std::string prefix = bytes(prefix_length, 3);
    for (const std::size_t length : lengths) {
      const std::string_view data(all_data.data(), length);
      const Bytes32 expected = blake3_hash(prefix + std::string(data));
      for (const std::size_t split : splits) {
        if (split == 1 && length > 3 * kK) continue;  // slow, and shows nothing new
        DeferredPrefixHasher hasher(prefix_length);
        // A split of 0 makes one piece of the whole length, raised to 1 so the loop step is never
        // zero; for length 0 the loop never runs and update is never called.
        const std::size_t piece = split == 0 ? std::max<std::size_t>(length, 1) : split;
        for (std::size_t at = 0; at < length; at += piece) hasher.update(data.substr(at, piece));
        ASSERT_EQ(hasher.data_length(), length);
        ASSERT_EQ(hasher.finalize(prefix), expected)
            << "prefix " << prefix_length << ", data " << length << ", pieces of " << split;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Prefixes, DeferredPrefixHasherTest,
    ::testing::Values(Case{"none", {0}},
                      Case{"within_first_chunk", {1, 63, 64, 1000, 1023}},
                      Case{"on_chunk_boundary", {1024, 2048}},
                      Case{"over_many_chunks", {1025, 3000, 17 * 1024 + 5, 300 * 1024 + 7}}),
    [](const auto& info) { return std::string(info.param.name); });

// The hasher stays usable after finalize, so the second finalize covers all 5000 bytes; a prefix
// one byte shorter than the constructor's length yields no value rather than a wrong hash.
TEST(DeferredPrefixHasher, GoesOnAfterFinalizeAndRefusesAWrongPrefixLength) {
  const std::string prefix = bytes(100, 1);
  const std::string data = bytes(5000, 2);
  DeferredPrefixHasher hasher(prefix.size());
  hasher.update(std::string_view(data).substr(0, 2000));
  EXPECT_EQ(hasher.finalize(prefix), blake3_hash(prefix + data.substr(0, 2000)));
  hasher.update(std::string_view(data).substr(2000));
  EXPECT_EQ(hasher.finalize(prefix), blake3_hash(prefix + data));
  EXPECT_FALSE(hasher.finalize(prefix.substr(1)).has_value());
}

TEST(DeferredPrefixHasher, LongInputInOddPieces) {
  // Several levels of the tree built from many batches.
  const std::string data = bytes((1 << 22) + 333, 9);
  const std::string prefix = bytes(777, 4);
  DeferredPrefixHasher hasher(prefix.size());
  // 262147 is not a multiple of 1024, so piece edges fall inside chunks and the last piece is
  // short.
  for (std::size_t at = 0; at < data.size(); at += 262147) {
    hasher.update(std::string_view(data).substr(at, 262147));
  }
  EXPECT_EQ(hasher.finalize(prefix), blake3_hash(prefix + data));
}

}  // namespace
}  // namespace vusk::vsb3
