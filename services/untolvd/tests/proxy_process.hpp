#pragma once
// A running untolvd for one test: started with the given arguments, its
// port read from the readiness line, killed at the end.

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace vusk::untolvd::test {

class Proxy {
 public:
  Proxy(const std::string& program, const std::vector<std::string>& args);
  Proxy(const Proxy&) = delete;
  Proxy& operator=(const Proxy&) = delete;
  ~Proxy();

  std::uint16_t port() const { return port_; }
  pid_t pid() const { return pid_; }
  const std::string& first_line() const { return line_; }
  // Standard error so far (read after the process ends, or up to a pause).
  std::string stop_and_collect_stderr();

 private:
  pid_t pid_ = -1;
  int err_fd_ = -1;
  std::uint16_t port_ = 0;
  std::string line_;
};

// One raw exchange: connects to 127.0.0.1:`port`, writes `bytes`, optionally
// closes the write side, and reads until the peer closes (at most `limit_s`
// seconds). The bytes read.
std::string raw_exchange(std::uint16_t port, const std::string& bytes, bool shut_write,
                         int limit_s = 30);

}  // namespace vusk::untolvd::test
