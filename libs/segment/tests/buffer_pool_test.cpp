#include "vusk/segment/buffer_pool.hpp"

#include <gtest/gtest.h>

namespace vusk::segment {
namespace {

TEST(BufferPool, HandsOutABufferAgainOnlyOnceNobodyHoldsIt) {
  BufferPool pool(2);
  auto a = pool.copy("first");
  auto b = pool.copy("second");
  const std::string* a_at = a.get();
  // Both held: a fresh buffer, not kept, and neither held one is touched.
  auto c = pool.copy("third");
  EXPECT_EQ(pool.kept(), 2u);
  EXPECT_NE(c.get(), a_at);
  EXPECT_EQ(*a, "first");
  EXPECT_EQ(*b, "second");
  EXPECT_EQ(*c, "third");
  a.reset();
  auto d = pool.copy("fourth");
  EXPECT_EQ(d.get(), a_at);
  EXPECT_EQ(*d, "fourth");
  EXPECT_EQ(*b, "second");
  EXPECT_EQ(pool.kept(), 2u);
}

}  // namespace
}  // namespace vusk::segment
