// The write pump on one end of a socket pair whose other end is read (or
// not) by the test.

#include "vusk/client/write_pump.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace vusk::client {
namespace {

struct Pair {
  Pair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    local = SyncStream::unix_socket(UniqueFd(fds[0]));
    peer = fds[1];
  }
  ~Pair() {
    if (peer >= 0) ::close(peer);
  }
  std::string read_all() {
    std::string got;
    char buf[65536];
    for (ssize_t n; (n = ::read(peer, buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
    return got;
  }
  std::optional<SyncStream> local;
  int peer = -1;
};

std::string block(std::size_t i, std::size_t size) {
  std::string b(size, '\0');
  for (std::size_t k = 0; k < size; ++k) b[k] = static_cast<char>((i * 7 + k) * 131 >> 3);
  return b;
}

TEST(WritePump, QueuesWhileThePeerReadsNothingAndWritesEveryBlockInOrder) {
  Pair pair;
  constexpr std::size_t kBlock = 64 * 1024;
  constexpr std::size_t kBlocks = 64;  // 4 MiB: many times what the socket holds
  std::string expected;
  std::optional<WritePump> pump(std::in_place, *pair.local, kBlock * kBlocks);
  // Nobody reads yet: every push returns once its block is queued.
  for (std::size_t i = 0; i < kBlocks; ++i) {
    expected += block(i, kBlock);
    ASSERT_TRUE(pump->push(block(i, kBlock)));
  }
  std::thread reader([&] { EXPECT_EQ(pair.read_all(), expected); });
  EXPECT_TRUE(pump->finish());
  pump.reset();
  pair.local.reset();  // the reader sees the end
  reader.join();
}

TEST(WritePump, AFullQueueWaitsForThePeer) {
  Pair pair;
  constexpr std::size_t kBlock = 64 * 1024;
  std::string expected;
  std::thread reader;
  {
    // The limit is one block: every push waits until the one before is
    // written, so all of them complete only because the peer reads.
    WritePump pump(*pair.local, kBlock);
    reader = std::thread([&] { EXPECT_EQ(pair.read_all(), expected); });
    for (std::size_t i = 0; i < 64; ++i) {
      expected += block(i, kBlock);
      ASSERT_TRUE(pump.push(block(i, kBlock)));
    }
  }  // destroying the pump writes what it holds
  pair.local.reset();
  reader.join();
}

TEST(WritePump, ASmallBlockGoesOutWithoutAnotherCall) {
  // One block far below the wake-up size, then nothing: the peer still
  // gets it while the owner makes no further call.
  for (const bool urgent : {false, true}) {
    Pair pair;
    WritePump pump(*pair.local, 1 << 20);
    ASSERT_TRUE(pump.push("one small block", urgent));
    std::string got(15, '\0');
    std::size_t have = 0;
    while (have < got.size()) {
      const ssize_t n = ::read(pair.peer, got.data() + have, got.size() - have);
      ASSERT_GT(n, 0);
      have += static_cast<std::size_t>(n);
    }
    EXPECT_EQ(got, "one small block");
  }
}

TEST(WritePump, AFailedWriteIsReportedByLaterCalls) {
  Pair pair;
  WritePump pump(*pair.local, 1 << 20);
  ::close(pair.peer);
  pair.peer = -1;
  // The first push may be queued before the write fails; a later call
  // reports the failure, and every one after it too.
  (void)pump.push(block(0, 1024));
  auto finished = pump.finish();
  ASSERT_FALSE(finished);
  EXPECT_EQ(finished.error().os_errno, EPIPE);
  auto pushed = pump.push(block(1, 1024));
  ASSERT_FALSE(pushed);
  EXPECT_EQ(pushed.error().os_errno, EPIPE);
}

}  // namespace
}  // namespace vusk::client
