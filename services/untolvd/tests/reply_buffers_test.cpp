/*
 * Checks ReplyBuffers by capacity and data pointer: an empty pool gives a default string, of two
 * buffers given back the larger is kept, and a take empties the pool.
 */
#include "vusk/untolvd/reply_buffers.hpp"

#include <string>

#include <gtest/gtest.h>

namespace vusk::untolvd {
namespace {

std::string of_capacity(std::size_t n) {
  std::string s;
  s.reserve(n);
  return s;
}

// One buffer waits at most: the largest given back, handed out once.
TEST(ReplyBuffers, KeepsTheLargestAndHandsItOutOnce) {
  ReplyBuffers buffers;
  EXPECT_EQ(buffers.take().capacity(), std::string().capacity());

  // The data pointer identifies the kept allocation when it is taken back.
  std::string large = of_capacity(1 << 20);
  const char* memory = large.data();
  buffers.give(std::move(large));
  buffers.give(of_capacity(1 << 10));
  std::string taken = buffers.take();
  EXPECT_EQ(taken.data(), memory);
  EXPECT_GE(taken.capacity(), std::size_t{1} << 20);
  EXPECT_LT(buffers.take().capacity(), std::size_t{1} << 10);

  buffers.give(of_capacity(1 << 10));
  buffers.give(std::move(taken));
  EXPECT_EQ(buffers.take().data(), memory);
}

}  // namespace
}  // namespace vusk::untolvd
