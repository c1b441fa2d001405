#pragma once
// A built server started in the background, for tests that speak to it
// while it runs: its first line of standard output (where servers say
// where they listen) is read at the start, and it is killed when dropped.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace vusk::testsupport {

struct BackgroundSpawn {
  std::vector<std::string> argv;     // argv[0] is the program's path
  std::vector<std::string> env;      // "NAME=value", the whole environment
  std::string stderr_path;           // empty: the test's own standard error
  std::optional<unsigned> max_files; // RLIMIT_NOFILE for the child
  std::chrono::milliseconds first_line_wait = std::chrono::seconds(30);
};

class Background {
 public:
  explicit Background(BackgroundSpawn spawn);
  ~Background() { kill(); }
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

  // Negative when the program could not be started.
  pid_t pid() const { return pid_; }
  // Without its newline; what came when the wait ran out or the output closed.
  const std::string& first_line() const { return first_line_; }
  // SIGKILL and reap; nothing once done.
  void kill();

 private:
  pid_t pid_ = -1;
  std::string first_line_;
};

}  // namespace vusk::testsupport
