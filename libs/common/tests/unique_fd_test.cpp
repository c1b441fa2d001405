/*
 * Tests that UniqueFd closes its descriptor exactly once across moves, release and reset. It also
 * tests that FdReader closes a descriptor only when it is handed over as a UniqueFd. The tests use
 * /dev/null descriptors and check with fcntl whether each one is still open.
 */
#include "vusk/common/unique_fd.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "vusk/common/byte_io.hpp"

namespace vusk {
namespace {

// F_GETFD fails with -1 on a closed descriptor, so this tells open from closed without changing
// either.
bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

int open_null() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

TEST(UniqueFd, OwnsExactlyOneDescriptor) {
  const int fd = open_null();
  ASSERT_GE(fd, 0);
  {
    UniqueFd first(fd);
    UniqueFd second(std::move(first));
    EXPECT_FALSE(first);
    EXPECT_EQ(second.get(), fd);
    UniqueFd third;
    third = std::move(second);
    EXPECT_TRUE(is_open(fd));
  }
  // Only third, the last owner, closes fd when the block ends, because first and second were moved
  // from.
  EXPECT_FALSE(is_open(fd));

  const int kept = open_null();
  UniqueFd released(kept);
  EXPECT_EQ(released.release(), kept);
  // After release the object owns nothing, so reset closes nothing and kept stays open.
  released.reset();
  EXPECT_TRUE(is_open(kept));

  UniqueFd replaced(kept);
  const int other = open_null();
  replaced.reset(other);
  // Resetting to a new descriptor closes the one held before.
  EXPECT_FALSE(is_open(kept));
  EXPECT_TRUE(is_open(other));
}

TEST(FdReader, ClosesOnlyWhatItOwns) {
  const int borrowed = open_null();
  const int owned = open_null();
  {
    FdReader a(borrowed);
    FdReader b{UniqueFd(owned)};
    char byte;
    // Reading /dev/null gives end of file, so asking for one byte yields 0.
    EXPECT_EQ(*b.read(&byte, 1), 0u);
  }
  EXPECT_TRUE(is_open(borrowed));
  EXPECT_FALSE(is_open(owned));
  ::close(borrowed);

  auto missing = open_file_reader("/nonexistent/file");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace vusk
