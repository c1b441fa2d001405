#pragma once
// A raw RPC client over a real TCP socket, for the tests: record marking
// on the way out, one reply record back.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "rpc_bytes.hpp"
#include "vusk/nfs/rpc.hpp"

namespace vusk::nfs::testing {

class Client {
 public:
  explicit Client(const std::string& addr) {
    const auto colon = addr.rfind(':');
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<std::uint16_t>(std::stoi(addr.substr(colon + 1))));
    inet_pton(AF_INET, addr.substr(0, colon).c_str(), &sa.sin_addr);
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  }
  ~Client() { ::close(fd_); }

  void send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;  // the server may have closed: the reply read tells
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  // One reply record; nothing when the connection ends or 10 s pass.
  std::optional<std::string> reply() {
    std::string mark;
    if (!read_exact(4, mark)) return std::nullopt;
    const auto* m = reinterpret_cast<const unsigned char*>(mark.data());
    const std::uint32_t word = (std::uint32_t{m[0]} << 24) | (m[1] << 16) | (m[2] << 8) | m[3];
    EXPECT_NE(word & kLastFragment, 0u);
    std::string body;
    if (!read_exact(word & ~kLastFragment, body)) return std::nullopt;
    return body;
  }
  std::optional<std::string> call(std::string_view record) {
    send(framed(record));
    return reply();
  }
  // True when the server closed the connection.
  bool closed() {
    std::string ignored;
    return !read_exact(1, ignored);
  }

 private:
  bool read_exact(std::size_t n, std::string& out) {
    out.clear();
    while (out.size() < n) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 10000) <= 0) return false;
      char buf[65536];
      const ssize_t got = ::recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
      if (got <= 0) return false;
      out.append(buf, static_cast<std::size_t>(got));
    }
    return true;
  }
  int fd_ = -1;
};

}  // namespace vusk::nfs::testing
