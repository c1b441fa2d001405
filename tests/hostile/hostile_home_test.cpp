// A hostile home behind vusk_nfs: it greets, then answers a WATCH with one
// line that never ends and leaves every other request unanswered. The
// server must live, keep its memory bounded (the watch line is cut off at
// its limit, each request given up on at its deadline) and serve another
// client meanwhile.

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "process_watch.hpp"
#include "vusk/testsupport/background.hpp"
#include "vusk/packet/build.hpp"
#include "vusk/testsupport/spawn.hpp"
#include "vusk/testsupport/temp_dir.hpp"

namespace vusk::hostile {
namespace {

using namespace std::chrono_literals;

// Accepts on 127.0.0.1; each connection: the greeting after the first
// bytes, then a never-ending line once a WATCH arrives, silence otherwise.
class HostileHome {
 public:
  HostileHome() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(listener_, 64), 0);
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    accepter_ = std::thread([this] { accept_loop(); });
  }
  ~HostileHome() {
    stop_ = true;
    accepter_.join();
    for (auto& t : peers_) t.join();
    ::close(listener_);
  }
  std::uint16_t port() const { return port_; }
  std::uint64_t watch_bytes() const { return watch_bytes_; }

 private:
  void accept_loop() {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) peers_.emplace_back([this, fd] { serve(fd); });
    }
  }

  // Bytes that arrive within `wait`, appended to `got`; false once the
  // peer has gone.
  bool take(int fd, std::string& got, std::chrono::milliseconds wait) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return true;
    char buf[65536];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    got.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  void serve(int fd) {
    std::string got;
    while (!stop_ && got.empty()) {
      if (!take(fd, got, 100ms)) break;
    }
    const std::string greeting =
        packet::create_null_with_headers({{"Repo-Name", "home"}, {"Seal-By", "0"}, {"Session-ID", "H1"}}, "")
            .value();
    if (!got.empty() && ::send(fd, greeting.data(), greeting.size(), MSG_NOSIGNAL) > 0) {
      got.clear();
      bool watching = false;
      const std::string line(65536, 'x');
      while (!stop_) {
        if (!watching) {
          if (!take(fd, got, 100ms)) break;
          if (got.find("WATCH") == std::string::npos) continue;
          watching = true;
          const std::string open = "\xE2\x8B\xAF\xF0\x9F\x96\xA7: B\n";
          if (::send(fd, open.data(), open.size(), MSG_NOSIGNAL) <= 0) break;
        }
        // The line goes on until the client hangs up.
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        const ssize_t n = ::send(fd, line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno != EAGAIN) break;
        if (n > 0) watch_bytes_ += static_cast<std::uint64_t>(n);
      }
    }
    ::close(fd);
  }

  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> watch_bytes_{0};
  std::thread accepter_;
  std::vector<std::thread> peers_;
};

testsupport::Ran nfs_tool(const std::string& name, std::vector<std::string> args) {
  return testsupport::run({"/usr/bin/" + name, std::move(args), "", testsupport::Stdin::Closed,
                           testsupport::Stdout::Pipe, {"PATH=/usr/bin:/bin"}, ""});
}

TEST(HostileHome, EndlessWatchLineAndSilentRepliesLeaveTheServerServing) {
  if (::access("/usr/bin/nfs-ls", X_OK) != 0) GTEST_SKIP() << "libnfs-utils not installed";
  HostileHome home;
  testsupport::TempDir dir("vusk-hostile-home");
  std::vector<std::string> args = {VUSK_NFS_BINARY, "--bind", "127.0.0.1:0", "--rw",
                                   "--home", "tcp+127.0.0.1:" + std::to_string(home.port()),
                                   "--root", "//g/a/l"};
  // The sanitizer's quarantine of freed memory would otherwise count as
  // growth (up to 256 MiB); other builds ignore the variable.
  testsupport::Background nfs({std::move(args),
                               {"PATH=/usr/bin:/bin", "VUSK_HOME_TIMEOUT=2", "ASAN_OPTIONS=quarantine_size_mb=1"},
                               dir.path() + "/nfs.log",
                               std::nullopt,
                               std::chrono::seconds(60)});
  ASSERT_GT(nfs.pid(), 0);
  const pid_t pid = nfs.pid();
  const std::string& line = nfs.first_line();
  const std::string lead = "vusk-nfs listening on 127.0.0.1:";
  ASSERT_TRUE(line.starts_with(lead)) << line;
  const std::string port = line.substr(lead.size());
  const std::string url = "nfs://127.0.0.1/?nfsport=" + port + "&mountport=" + port + "&version=3";
  const std::string file = dir.write_file("in.txt", "content");

  // Bound: the sanitizer build holds about 130 MiB after start-up and stays
  // there (measured); the endless line alone would grow without end.
  constexpr std::uint64_t kBoundKib = 256 * 1024;
  const auto until = std::chrono::steady_clock::now() + 12s;
  int served = 0;
  std::uint64_t first_rss = 0;
  while (std::chrono::steady_clock::now() < until) {
    // A copy reaches the silent home and fails at the deadline; another
    // client's listing is served meanwhile.
    std::thread copy([&] { (void)nfs_tool("nfs-cp", {file, "nfs://127.0.0.1//c" + std::to_string(served) +
                                                              url.substr(url.find('?'))}); });
    const auto ls = nfs_tool("nfs-ls", {url});
    copy.join();
    EXPECT_EQ(ls.status, 0) << ls.err;
    if (++served == 10) first_rss = rss_kib(pid);
    ASSERT_TRUE(alive(pid));
    EXPECT_LT(rss_kib(pid), kBoundKib);
  }
  EXPECT_GT(served, 1);
  EXPECT_GT(home.watch_bytes(), 65536u);  // the endless line was sent
  EXPECT_LT(peak_rss_kib(pid), kBoundKib);
  std::printf("RSS after 10 rounds %llu KiB, at the end %llu KiB, peak %llu KiB; %d rounds, %llu watch bytes sent\n",
              static_cast<unsigned long long>(first_rss), static_cast<unsigned long long>(rss_kib(pid)),
              static_cast<unsigned long long>(peak_rss_kib(pid)), served,
              static_cast<unsigned long long>(home.watch_bytes()));
  nfs.kill();
}

}  // namespace
}  // namespace vusk::hostile
