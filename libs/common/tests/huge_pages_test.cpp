/*
 * Checks that reserve_with_huge_pages gives at least the wanted capacity and keeps the size and
 * content, for small and multi-megabyte sizes and when there is already room.
 */
#include "vusk/common/huge_pages.hpp"

#include <string>

#include <gtest/gtest.h>

namespace vusk {
namespace {

TEST(ReserveWithHugePages, GivesTheRoomAndKeepsTheBytes) {
  struct Case {
    const char* name;
    std::size_t held;
    std::size_t wanted;
  };
  const Case cases[] = {
      {"small", 10, 100},
      {"large from one byte", 1, 9 * 1024 * 1024 + 3},
      {"large, growing held bytes", 3 * 1024 * 1024, 8 * 1024 * 1024},
      {"already room", 100, 50},
  };
  for (const Case& c : cases) {
    std::string buffer(c.held, 'q');
    // A distinct last byte shows whether the held bytes survived the growth.
    buffer.back() = 'z';
    reserve_with_huge_pages(buffer, c.wanted);
    EXPECT_GE(buffer.capacity(), c.wanted) << c.name;
    EXPECT_EQ(buffer.size(), c.held) << c.name;
    EXPECT_EQ(buffer.back(), 'z') << c.name;
    buffer.resize(buffer.capacity(), 'w');  // all of the room can be written
    EXPECT_EQ(buffer[c.held - 1], 'z') << c.name;
  }
  advise_huge_pages(nullptr, 1u << 30);  // nothing to advise: no effect
}

}  // namespace
}  // namespace vusk
