// Packets kept in shared blocks: each view holds exactly its bytes for as
// long as its owner lives, and the blocks stay close to what they hold.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "vusk/client/packet_store.hpp"

namespace vusk::client {
namespace {

// Bytes that repeat only every 251, so a view off by any other amount,
// or into another packet's bytes, differs.
std::string pattern(std::size_t size, int seed) {
  std::string period(251, '\0');
  for (std::size_t i = 0; i < period.size(); ++i) period[i] = static_cast<char>((i * 131 + seed) % 251);
  std::string out;
  out.reserve(size);
  while (out.size() < size) out.append(period, 0, std::min(period.size(), size - out.size()));
  return out;
}

TEST(PacketStore, ViewsHoldTheirBytesWhileTheirOwnersLive) {
  // Sizes that fill blocks unevenly: empty, small, around a 2 MiB page,
  // and one larger than any block.
  const std::vector<std::size_t> sizes = {0,           1,           4096,          (1 << 20) + 4096,
                                          (2 << 20) - 1, 2 << 20,   (2 << 20) + 1, 70000,
                                          PacketStore::kBlockBytes + 5, 3};
  for (const bool more : {false, true}) {
    std::vector<std::string> sent;
    std::vector<HeldBytes> kept;
    {
      PacketStore store;
      for (int round = 0; round < 3; ++round) {
        for (std::size_t i = 0; i < sizes.size(); ++i) {
          sent.push_back(pattern(sizes[i], round * 100 + static_cast<int>(i)));
          kept.push_back(store.keep(sent.back(), more ? PacketStore::kUnknownLater : 0));
          ASSERT_EQ(kept.back().bytes.size(), sent.back().size());
        }
      }
    }  // the store goes first, a block made ahead with it
    for (std::size_t i = 0; i < sent.size(); ++i) {
      ASSERT_NE(kept[i].owner, nullptr) << i;
      EXPECT_EQ(kept[i].bytes, sent[i]) << i << ", more " << more;
    }
  }
}

// 100 chunk packets of 1 MiB and a bit (the chunk command's size) map
// little more than they hold: the first blocks are small and each block
// wastes less than one packet.
TEST(PacketStore, BlocksStayCloseToWhatTheyHold) {
  const std::string chunk = pattern((std::size_t{1} << 20) + 4096, 7);
  PacketStore store;
  std::vector<HeldBytes> kept;
  for (int i = 0; i < 100; ++i) kept.push_back(store.keep(chunk, 100 - i - 1));
  const std::size_t held = 100 * chunk.size();
  EXPECT_GE(store.mapped(), held);
  EXPECT_LE(store.mapped(), held + held / 8 + PacketStore::kBlockBytes / 4);
  // Nothing was made ahead for packets that are not coming: one more,
  // unannounced, gets a block of its own size, not a large one made ahead.
  const std::size_t before = store.mapped();
  kept.push_back(store.keep(chunk, 0));
  EXPECT_LE(store.mapped() - before, std::size_t{2} << 20);
  for (const HeldBytes& k : kept) ASSERT_EQ(k.bytes, chunk);
  // A few small packets map one small block, not a large one.
  PacketStore small;
  std::vector<HeldBytes> few;
  for (int i = 0; i < 10; ++i) few.push_back(small.keep(pattern(100, i)));
  EXPECT_EQ(small.mapped(), std::size_t{2} << 20);
}

}  // namespace
}  // namespace vusk::client
