#include "vusk/common/byte_io.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace vusk {
namespace {

// More pieces than one writev takes, through a pipe smaller than what
// they hold, so writes come back short and often mid-piece.
TEST(FdWriter, WriteEachSendsEveryPieceInOrder) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  UniqueFd read_end(fds[0]), write_end(fds[1]);
  std::vector<std::string> owned;
  std::string expected;
  for (std::size_t i = 0; i < 3 * IOV_MAX + 7; ++i) {
    owned.push_back(std::string(i % 5 == 0 ? 0 : 1 + (i * 131) % 700, static_cast<char>('a' + i % 26)));
    expected += owned.back();
  }
  std::vector<std::string_view> pieces(owned.begin(), owned.end());
  std::string got;
  std::thread reader([&] {
    char buffer[4096];
    ssize_t n = 0;
    while ((n = ::read(read_end.get(), buffer, sizeof buffer)) > 0) got.append(buffer, static_cast<std::size_t>(n));
  });
  FdWriter writer(write_end.get());
  const auto written = writer.write_each(pieces);
  write_end = UniqueFd();
  reader.join();
  ASSERT_TRUE(written) << written.error().message();
  EXPECT_EQ(got.size(), expected.size());
  EXPECT_TRUE(got == expected);
}

}  // namespace
}  // namespace vusk
