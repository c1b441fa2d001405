// The request head time-out: a connection whose head is not complete in
// time is closed, and the setting is checked at start.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "proxy_process.hpp"
#include "vusk/testsupport/loopback.hpp"
#include "vusk/testsupport/spawn.hpp"

namespace vusk::untolvd::test {
namespace {

// Connects to 127.0.0.1:`port`, sends `bytes`; reads wait at most 20 s.
int open_with(std::uint16_t port, const std::string& bytes) {
  const int fd = testsupport::connect_loopback(SOCK_STREAM, port, std::chrono::seconds(20));
  EXPECT_GE(fd, 0);
  if (!bytes.empty()) {
    EXPECT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  }
  return fd;
}

// True when the proxy closes `fd` with nothing sent (not when the read
// limit runs out first).
bool closed_unanswered(int fd) {
  char c;
  const ssize_t n = ::recv(fd, &c, 1, 0);
  ::close(fd);
  return n == 0;
}

TEST(UntolvdHeadTimeOut, IncompleteHeadsAreClosed) {
  ::setenv("UNTOLVD_HEAD_TIMEOUT", "0.5", 1);
  Proxy proxy(UNTOLVD_BINARY, {"--bind", "127.0.0.1:0", "--home", "127.0.0.1:1"});
  ::unsetenv("UNTOLVD_HEAD_TIMEOUT");
  ASSERT_NE(proxy.port(), 0);
  const int silent = open_with(proxy.port(), "");
  const int partial = open_with(proxy.port(), "GET / HTTP/1.1\r\nHost: x\r\n");
  EXPECT_TRUE(closed_unanswered(silent));
  EXPECT_TRUE(closed_unanswered(partial));
  // A whole head is still answered.
  EXPECT_EQ(raw_exchange(proxy.port(), "GET /x HTTP/1.1\r\n\r\n", false).substr(0, 22),
            "HTTP/1.1 404 Not Found");
}

TEST(UntolvdHeadTimeOut, SettingIsChecked) {
  for (const char* bad : {"x", "0", "2m"}) {
    testsupport::Spawn s;
    s.program = UNTOLVD_BINARY;
    s.args = {"--bind", "127.0.0.1:0"};
    s.env = {std::string("UNTOLVD_HEAD_TIMEOUT=") + bad};
    const testsupport::Ran r = testsupport::run(s);
    EXPECT_EQ(r.status, 1) << bad;
    EXPECT_EQ(r.err, std::string("error: invalid UNTOLVD_HEAD_TIMEOUT value: ") + bad + "\n");
  }
}

}  // namespace
}  // namespace vusk::untolvd::test
