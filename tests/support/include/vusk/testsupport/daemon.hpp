#pragma once
// Daemon: a real vuskd for one test, started on a fresh temporary
// directory (repository at dir()+"/repo") with the given bind specs, and
// waited for (at most 20 s) until it announces "VUSKD_LISTEN=". A daemon
// that does not come up is a test failure, with its output in the message.
// Standard output and standard error are collected together; standard
// input is a pipe the test may write control lines to.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "vusk/testsupport/temp_dir.hpp"

namespace vusk::testsupport {

struct DaemonOptions {
  std::string program;                 // path of the built vuskd (tests pass VUSKD_BINARY="$<TARGET_FILE:vuskd>")
  std::vector<std::string> binds = {"tcp+127.0.0.1:0"};  // --bind values; "{dir}" is replaced by the repo dir
  std::vector<std::string> args;       // further arguments
  std::vector<std::string> env;        // further NAME=value (VUSKD_BACKEND=sqlite, VUSK_LOG=debug, ...)
  std::string repo = {};               // repository path; empty: dir()+"/repo"
};

class Daemon {
 public:
  explicit Daemon(DaemonOptions options);
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;
  ~Daemon();  // SIGTERM, wait; SIGKILL after 5 s

  const std::string& dir() const;                  // the temp dir; repo at dir()+"/repo"
  const std::vector<std::string>& listen() const;  // spec texts of VUSKD_LISTEN=
  // First spec of "tcp"/"unix"/"ws"/"quib"/"udp", e.g. "tcp+127.0.0.1:40123";
  // empty when there is none.
  std::string endpoint(std::string_view scheme) const;
  std::uint16_t port(std::string_view scheme) const;
  pid_t pid() const;
  int stop();                    // SIGTERM and wait; exit status (128 + n after signal n)
  std::string output() const;    // stdout+stderr collected so far
  static constexpr std::string_view kRing0Token = "quaz";  // default bootstrap token

  // Writes `bytes` to the daemon's standard input.
  void write_stdin(std::string_view bytes);
  // Closes the daemon's standard input.
  void close_stdin();
  // Waits (bounded) until the output contains `needle` after byte offset
  // `from`; true when it does.
  bool wait_for_output(std::string_view needle, std::size_t from = 0,
                       std::chrono::milliseconds limit = std::chrono::seconds(20)) const;

 private:
  void read_output(int fd);
  int wait_exit(std::chrono::milliseconds limit);

  TempDir temp_;
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int status_ = -1;
  std::vector<std::string> listen_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::string output_;
  bool output_closed_ = false;
  std::thread reader_;
};

}  // namespace vusk::testsupport
