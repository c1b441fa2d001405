/*
 * Starts untolvd as a child with stdout and stderr on pipes, takes its port from the first stdout
 * line, and later stops it with SIGTERM before reading what it wrote to stderr. The constructor
 * blocks until that line arrives or 30 s pass, so a test can use port() at once. raw_exchange is a
 * bare TCP client for requests curl would not send.
 */
#include "proxy_process.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

namespace vusk::untolvd::test {
namespace {

// Reads one line from `fd` within `limit_s` seconds.
std::string read_line(int fd, int limit_s) {
  // Polls in 200 ms steps so the deadline is checked even when nothing arrives. End of file or a
  // read error returns the partial line, and the newline is dropped.
  std::string line;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(limit_s);
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    char c;
    if (::read(fd, &c, 1) != 1) break;
    if (c == '\n') return line;
    line += c;
  }
  return line;
}

}  // namespace

Proxy::Proxy(const std::string& program, const std::vector<std::string>& args) {
  int out[2], err[2];
  if (::pipe(out) != 0 || ::pipe(err) != 0) throw std::runtime_error("pipe");
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::close(out[0]);
    ::close(err[0]);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  err_fd_ = err[0];
  // No readiness line within 30 s leaves port_ at 0, which the tests assert against.
  line_ = read_line(out[0], 30);
  ::close(out[0]);
  const auto colon = line_.rfind(':');
  if (colon != std::string::npos) port_ = static_cast<std::uint16_t>(std::stoi(line_.substr(colon + 1)));
}

// Kills and reaps only once; later calls just read what remains. With the child gone, the read
// reaches end of file once buffered stderr is drained.
std::string Proxy::stop_and_collect_stderr() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  std::string all;
  char buf[4096];
  ssize_t n;
  while (err_fd_ >= 0 && (n = ::read(err_fd_, buf, sizeof buf)) > 0) all.append(buf, static_cast<std::size_t>(n));
  return all;
}

Proxy::~Proxy() {
  stop_and_collect_stderr();
  if (err_fd_ >= 0) ::close(err_fd_);
}

std::string raw_exchange(std::uint16_t port, const std::string& bytes, bool shut_write, int limit_s) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string got;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      const auto n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    // Closing the write side lets the server see end of input, which the LF LF case relies on to
    // get no answer.
    if (shut_write) ::shutdown(fd, SHUT_WR);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(limit_s);
    char buf[4096];
    while (std::chrono::steady_clock::now() < end) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      const auto n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return got;
}

}  // namespace vusk::untolvd::test
