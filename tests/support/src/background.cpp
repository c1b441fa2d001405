/*
 * Forks and execs the program with standard input from /dev/null and standard output on a pipe,
 * then reads that pipe until a newline, end of output or the deadline, and keeps the text before
 * the newline. kill signals and reaps the child, then resets pid_, so later calls and the
 * destructor do nothing.
 */
#include "vusk/testsupport/background.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "c_strings.hpp"

namespace vusk::testsupport {

Background::Background(BackgroundSpawn spawn) {
  // Everything the child touches is made before the fork: between fork and
  // exec only async-signal-safe calls are allowed.
  const auto args = c_strings(spawn.argv);
  const auto vars = c_strings(spawn.env);
  int out[2];
  // A failed pipe leaves pid_ at -1, which pid() reports as a program that could not be started.
  if (::pipe2(out, O_CLOEXEC) != 0) return;
  pid_ = ::fork();
  if (pid_ == 0) {
    const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (in >= 0) ::dup2(in, STDIN_FILENO);
    ::dup2(out[1], STDOUT_FILENO);
    if (!spawn.stderr_path.empty()) {
      const int err = ::open(spawn.stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (err >= 0) ::dup2(err, STDERR_FILENO);
    }
    if (spawn.max_files) {
      const rlimit limit{*spawn.max_files, *spawn.max_files};
      ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    ::execve(args[0], args.data(), vars.data());
    ::_exit(127);
  }
  ::close(out[1]);
  std::string text;
  const auto until = std::chrono::steady_clock::now() + spawn.first_line_wait;
  while (pid_ > 0 && text.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    pollfd p{out[0], POLLIN, 0};
    // The poll waits only for the time left; running out of time or a poll error ends the read
    // with what has come so far.
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[256];
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  // With no newline, find gives npos and the whole text read is kept.
  first_line_ = text.substr(0, text.find('\n'));
}

void Background::kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

}  // namespace vusk::testsupport
