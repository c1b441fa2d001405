/*
 * Checks that SendQueue refuses any bounded push that would take its counted bytes past the limit,
 * and that it keeps what it already holds. Consuming bytes frees room in the bound again. Bytes
 * added with push_unbounded pass the bound and never raise counted(). The tests also check that a
 * shared buffer is queued in place, that appends leave the front's bytes where they are, and that
 * clear empties everything. Each test reads the queue back through drain, so chunk boundaries are
 * crossed in small steps.
 */
#include "vusk/segment/send_queue.hpp"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vusk::segment {
namespace {

// Takes everything out of the queue, `step` bytes at most at a time.
std::string drain(SendQueue& queue, std::size_t step = 7) {
  // Each pass copies at most `step` bytes of the current front view, then consumes exactly that
  // many; with step 7 and a 10-byte front, it takes 7 bytes and then 3.
  std::string out;
  while (!queue.empty()) {
    const std::string_view front = queue.front();
    const std::size_t n = std::min(step, front.size());
    out.append(front.substr(0, n));
    queue.consume(n);
  }
  return out;
}

// `accepted` runs parallel to `pushes`, one expected result per push; `holds` is the exact content
// left afterwards.
struct BoundCase {
  std::string name;
  std::size_t limit;
  std::vector<std::string> pushes;
  std::vector<bool> accepted;
  std::string holds;
};

TEST(SendQueue, RefusesWhatWouldPassTheBoundAndKeepsTheRest) {
  // A push that would pass the bound is refused whole, not cut: in "one byte past", 5 + 6 = 11 >
  // 10, so only "abcde" stays, and the refused 5 bytes take no room that a later push could need.
  const std::vector<BoundCase> cases = {
      {"within", 10, {"abc", "defg"}, {true, true}, "abcdefg"},
      {"exactly the bound", 10, {"abcde", "fghij"}, {true, true}, "abcdefghij"},
      {"one byte past", 10, {"abcde", "fghijk"}, {true, false}, "abcde"},
      {"a refused push leaves room for a smaller one", 4, {"abcde", "abcd"}, {false, true}, "abcd"},
      {"empty pushes are free", 0, {"", ""}, {true, true}, ""},
      {"nothing fits a zero bound", 0, {"a"}, {false}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SendQueue queue(c.limit);
    for (std::size_t i = 0; i < c.pushes.size(); ++i) {
      EXPECT_EQ(queue.push(c.pushes[i]), c.accepted[i]) << i;
    }
    EXPECT_EQ(queue.size(), c.holds.size());
    // No case here pushes unbounded bytes, so the whole size must stay within the limit.
    EXPECT_LE(queue.size(), c.limit);
    EXPECT_EQ(drain(queue), c.holds);
  }
}

TEST(SendQueue, WrittenBytesMakeRoomAgain) {
  SendQueue queue(8);
  ASSERT_TRUE(queue.push("12345678"));
  EXPECT_FALSE(queue.push("9"));
  // Eight counted bytes minus 3 leaves 5, so "9ab" fills the bound back to 8 and "c" would make 9.
  queue.consume(3);
  EXPECT_TRUE(queue.push("9ab"));
  EXPECT_FALSE(queue.push("c"));
  EXPECT_EQ(drain(queue), "456789ab");
  EXPECT_TRUE(queue.empty());
}

TEST(SendQueue, UncountedBytesGoPastTheBoundAndNeverCountAgainstIt) {
  SendQueue queue(4);
  queue.push_unbounded(std::make_shared<const std::string>("catch-up bytes"));
  // The 14 unbounded bytes pass a bound of 4, yet counted() stays 0, so all 4 bounded bytes remain
  // free for "live".
  EXPECT_EQ(queue.size(), 14u);
  EXPECT_EQ(queue.counted(), 0u);
  EXPECT_TRUE(queue.push("live"));
  EXPECT_FALSE(queue.push("!"));
  queue.push_unbounded("END");
  // The unbounded "END" leaves counted() at the 4 bytes of "live".
  EXPECT_EQ(queue.counted(), 4u);
  EXPECT_EQ(drain(queue, 5), "catch-up byteslive" "END");
  EXPECT_EQ(queue.counted(), 0u);
}

TEST(SendQueue, SharedBuffersAreQueuedWithoutACopy) {
  SendQueue queue(1 << 20);
  auto shared = std::make_shared<const std::string>(1000, 'x');
  ASSERT_TRUE(queue.push(shared));
  // The same data pointer shows the shared string's bytes were queued, not copied.
  EXPECT_EQ(queue.front().data(), shared->data());
  // 1000 bytes are already counted, so a push of a full 1 << 20 bytes would pass the bound.
  EXPECT_FALSE(queue.push(std::make_shared<const std::string>(1 << 20, 'y')));
}

TEST(SendQueue, ManySmallLinesKeepTheirOrderAndTheFrontStaysPut) {
  SendQueue queue;
  std::string want;
  ASSERT_TRUE(queue.push("first\n"));
  const char* front = queue.front().data();
  for (int i = 0; i < 20000; ++i) {
    const std::string line = "+ //g/a/l/|/plex/" + std::to_string(i) + "\n";
    ASSERT_TRUE(queue.push(line));
    want += line;
  }
  // Appends never move the bytes that may be in the middle of a write.
  EXPECT_EQ(queue.front().data(), front);
  EXPECT_EQ(drain(queue, 4096), "first\n" + want);
}

TEST(SendQueue, ClearDropsEverything) {
  SendQueue queue(100);
  ASSERT_TRUE(queue.push("abc"));
  queue.push_unbounded("def");
  queue.clear();
  EXPECT_TRUE(queue.empty());
  EXPECT_EQ(queue.counted(), 0u);
  // After clear, front() is an empty view.
  EXPECT_EQ(queue.front(), "");
}

}  // namespace
}  // namespace vusk::segment
