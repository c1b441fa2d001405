#include "vusk/segment/buffer_stock.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace vusk::segment {
namespace {

TEST(BufferStock, ABufferGivenBackIsTakenAgainEmpty) {
  auto stock = BufferStock::make(std::size_t{1} << 20);
  std::string buffer = stock->take(100000);
  ASSERT_GE(buffer.capacity(), 100000u);
  buffer.assign(100000, 's');  // a secret of an earlier stream
  const char* at = buffer.data();
  stock->give(std::move(buffer));
  EXPECT_GT(stock->kept_bytes(), 0u);

  const std::string again = stock->take(70000);
  EXPECT_EQ(again.data(), at);  // the same memory, not fresh pages
  EXPECT_TRUE(again.empty());
  EXPECT_EQ(stock->kept_bytes(), 0u);
}

TEST(BufferStock, KeepsNoMoreThanItsCapAndHandsOutNothingTooLarge) {
  const std::size_t cap = std::size_t{1} << 20;
  auto stock = BufferStock::make(cap);
  // Five 256 KiB buffers offered, four fit.
  std::vector<std::string> held;
  for (int i = 0; i < 5; ++i) held.push_back(stock->take(std::size_t{256} << 10));
  for (auto& buffer : held) stock->give(std::move(buffer));
  EXPECT_LE(stock->kept_bytes(), cap);
  EXPECT_GE(stock->kept_bytes(), cap - (std::size_t{256} << 10));

  // A small take is not handed a buffer of more than twice its size.
  const std::string small = stock->take(8192);
  EXPECT_LE(small.capacity(), 2u * 8192);
  EXPECT_GE(stock->kept_bytes(), cap - (std::size_t{256} << 10));
}

TEST(BufferStock, SmallCopiesReuseTheSmallestBuffers) {
  auto stock = BufferStock::make(std::size_t{1} << 20);
  for (int i = 0; i < 100; ++i) (void)stock->copy("x");
  // Each tiny copy went back and was taken again: one buffer kept, not one
  // per copy.
  EXPECT_LE(stock->kept_bytes(), std::size_t{8} << 10);
}

TEST(BufferStock, ALentBufferComesBackWhenItsLastHolderDropsIt) {
  auto stock = BufferStock::make(std::size_t{1} << 20);
  std::shared_ptr<const std::string> copy = stock->copy(std::string(50000, 'c'));
  EXPECT_EQ(*copy, std::string(50000, 'c'));
  std::shared_ptr<const std::string> other = copy;
  copy.reset();
  EXPECT_EQ(stock->kept_bytes(), 0u);
  const char* at = other->data();
  std::thread([held = std::move(other)]() mutable { held.reset(); }).join();
  EXPECT_GT(stock->kept_bytes(), 0u);
  const auto again = stock->copy(std::string(40000, 'd'));
  EXPECT_EQ(again->data(), at);
  EXPECT_EQ(*again, std::string(40000, 'd'));
}

}  // namespace
}  // namespace vusk::segment
