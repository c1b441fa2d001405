/*
 * Checks that Secret and SecretKey32 keep their bytes with a single owner. The static asserts
 * forbid copying and implicit conversion to or from strings at compile time. The tests check that
 * clone makes a separate buffer and that taking a string or byte array zeroes the source. They
 * also check that a moved-from object is left empty or zeroed, and that wipe_string zeroes the
 * whole capacity rather than only the visible size.
 */
#include "vusk/common/secret.hpp"

#include <gtest/gtest.h>

#include <string>
#include <type_traits>

namespace vusk {
namespace {

// Reading a secret must be written out: no copy, no silent conversion.
static_assert(!std::is_copy_constructible_v<Secret>);
static_assert(!std::is_copy_assignable_v<Secret>);
static_assert(!std::is_convertible_v<const Secret&, std::string>);
static_assert(!std::is_convertible_v<const Secret&, std::string_view>);
static_assert(!std::is_convertible_v<std::string, Secret>);
static_assert(!std::is_copy_constructible_v<SecretKey32>);
// Moving is the only way to hand a Secret on, so the move must not throw.
static_assert(std::is_nothrow_move_constructible_v<Secret>);

TEST(Secret, HoldsTheBytesAndClonesOnlyWhenAsked) {
  const Secret key("&.key-text.H3");
  EXPECT_EQ(key.view(), "&.key-text.H3");
  // "&.key-text.H3" is 13 bytes, and size counts the bytes held.
  EXPECT_EQ(key.size(), 13u);
  const Secret copy = key.clone();
  EXPECT_EQ(copy.view(), key.view());
  // Different data pointers show that clone made a buffer of its own instead of sharing the
  // source's.
  EXPECT_NE(copy.view().data(), key.view().data());
}

TEST(Secret, TakingAStringWipesTheSource) {
  std::string source(40, 'k');
  const Secret key(std::move(source));
  EXPECT_EQ(key.view(), std::string(40, 'k'));
  // The source is left empty; its bytes are not left behind in it.
  EXPECT_TRUE(source.empty());  // NOLINT(bugprone-use-after-move): wiped on purpose
}

TEST(Secret, MovingAndReassigningLeaveNoSecondOwner) {
  Secret first("one secret");
  Secret second(std::move(first));
  EXPECT_TRUE(first.empty());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(second.view(), "one secret");
  second = Secret("another");
  EXPECT_EQ(second.view(), "another");
  second.clear();
  EXPECT_TRUE(second.empty());
  EXPECT_TRUE(second.view().empty());
}

TEST(Secret, WipeStringZeroesTheWholeBuffer) {
  std::string text(64, 'x');
  text.resize(10);  // the tail is still in the buffer
  const char* buffer = text.data();
  // Capacity is read before the wipe because the loop checks past the new size, where 54 of the
  // original 64 'x' bytes still sat.
  const std::size_t capacity = text.capacity();
  wipe_string(text);
  EXPECT_TRUE(text.empty());
  for (std::size_t i = 0; i < capacity; ++i) EXPECT_EQ(buffer[i], '\0') << i;
}

TEST(SecretArray, TakingBytesWipesTheSourceAndMovesLeaveZeros) {
  std::array<std::uint8_t, 32> raw{};
  raw.fill(7);
  SecretKey32 key(raw);
  // Comparing with a value-initialised array checks that all 32 source bytes were zeroed.
  EXPECT_EQ(raw, (std::array<std::uint8_t, 32>{}));
  EXPECT_EQ(key.get()[31], 7);
  SecretKey32 moved(std::move(key));
  EXPECT_EQ(moved.get()[0], 7);
  // The moved-from key holds zeros, not a second copy of the 7s.
  EXPECT_EQ(key.get(), (std::array<std::uint8_t, 32>{}));  // NOLINT(bugprone-use-after-move)
}

}  // namespace
}  // namespace vusk
