// Descriptor exhaustion: tolvd serve and untolvd, each started with at
// most 64 descriptors and a 1 s head time-out, get 100 connections that
// never send a byte. Accepting fails while they are held; the program must
// keep accepting, close the idle ones once their time-out passes, and then
// answer a normal request. Resident memory stays under 256 MiB.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "process_watch.hpp"
#include "vusk/packet/build.hpp"
#include "vusk/vsb3/schnorr.hpp"
#include "vusk/testsupport/background.hpp"
#include "vusk/testsupport/loopback.hpp"
#include "vusk/vsb3/typed_text.hpp"

namespace vusk::hostile {
namespace {

constexpr std::uint64_t kRssBoundKib = 256 * 1024;
constexpr int kIdle = 100;

// A server run under RLIMIT_NOFILE 64 with `env`; its port is read from the
// first line of its standard output, after the last ':'.
class Limited {
 public:
  Limited(std::vector<std::string> argv, std::vector<std::string> env)
      : process_({std::move(argv), std::move(env), "", 64, std::chrono::seconds(20)}) {
    const std::string& line = process_.first_line();
    const auto colon = line.rfind(':');
    if (colon != std::string::npos) port_ = static_cast<std::uint16_t>(std::atoi(line.c_str() + colon + 1));
  }
  pid_t pid() const { return process_.pid(); }
  std::uint16_t port() const { return port_; }

 private:
  testsupport::Background process_;
  std::uint16_t port_ = 0;
};

int connect_to(std::uint16_t port) {
  return testsupport::connect_loopback(SOCK_STREAM, port, std::chrono::seconds(20));
}

// Sends `request` on a new connection and gives the first bytes answered.
std::string ask(std::uint16_t port, const std::string& request) {
  const int fd = connect_to(port);
  if (fd < 0) return {};
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  char buffer[4096];
  const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
  ::close(fd);
  return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

// Opens kIdle silent connections, checks that the server closes every one
// of them (the read ends, not its 20 s limit) and still answers `request`
// with a reply starting `answer`.
void outlasts_idle_connections(const Limited& server, const std::string& request,
                               const std::string& answer) {
  ASSERT_NE(server.port(), 0);
  std::vector<int> idle;
  for (int i = 0; i < kIdle; ++i) idle.push_back(connect_to(server.port()));
  int closed = 0;
  for (const int fd : idle) {
    char c;
    if (fd >= 0 && ::recv(fd, &c, 1, 0) == 0) ++closed;
    if (fd >= 0) ::close(fd);
  }
  EXPECT_EQ(closed, kIdle);
  EXPECT_TRUE(alive(server.pid()));
  EXPECT_EQ(ask(server.port(), request).substr(0, answer.size()), answer);
  EXPECT_TRUE(alive(server.pid()));
  const std::uint64_t peak = peak_rss_kib(server.pid());
  ::testing::Test::RecordProperty("peak_rss_kib", std::to_string(peak));
  EXPECT_LT(peak, kRssBoundKib);
}

TEST(HostileAcceptExhaustion, TolvdServe) {
  const std::string key = vsb3::t_b64a_h3_encode('&', vsb3::generate_key());
  Limited tolvd({TOLVD_BINARY, "serve", "--key", key, "--bind", "127.0.0.1:0"},
                {"TOLVD_HEAD_TIMEOUT=1"});
  const std::string hello = packet::create_null_with_headers({}, "HELLO").value();
  outlasts_idle_connections(tolvd, hello, "\xF0\x9F\x96\xA7: ");
}

TEST(HostileAcceptExhaustion, Untolvd) {
  Limited untolvd({UNTOLVD_BINARY, "--bind", "127.0.0.1:0", "--home", "127.0.0.1:1"},
                  {"UNTOLVD_HEAD_TIMEOUT=1"});
  outlasts_idle_connections(untolvd, "GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK");
}

}  // namespace
}  // namespace vusk::hostile
