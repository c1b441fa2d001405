/*
 * Runs a child program for tests with posix_spawn and collects its stdout, stderr and exit status.
 * Its stdin is a pipe, a closed descriptor or a pseudo-terminal. Its stdout is a pipe, a closed
 * descriptor or a pipe whose read end is closed before the spawn, and stderr always goes to a
 * pipe. After the spawn the parent closes the child's ends, then one poll loop writes the input
 * without blocking and drains both outputs until every descriptor is closed, so neither side
 * stalls on a full pipe. Set-up failures are reported as non-fatal test failures and return an
 * empty Ran.
 */
#include "vusk/testsupport/spawn.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include <gtest/gtest.h>

#include "c_strings.hpp"

namespace vusk::testsupport {
namespace {

// The test writes into pipes whose reader may already be gone.
const bool kIgnoreSigpipe = [] {
  // Set once during static initialization, for the whole process, so a write to a closed pipe
  // returns an error instead of the signal ending the test.
  std::signal(SIGPIPE, SIG_IGN);
  return true;
}();

struct Pipe {
  int read = -1, write = -1;
  // If pipe2 fails, both ends stay -1, which close_fd and the poll loop treat as already closed.
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) == 0) {
      read = fds[0];
      write = fds[1];
    }
  }
};

// Resetting to -1 makes a second close harmless and takes the descriptor out of the poll loop's
// set.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

Ran run(const Spawn& spawn) {
  (void)kIgnoreSigpipe;
  Ran ran;
  Pipe in, out, err;
  int pty_master = -1, pty_slave = -1;

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  switch (spawn.stdin_kind) {
    case Stdin::Pipe:
      posix_spawn_file_actions_adddup2(&actions, in.read, 0);
      break;
    case Stdin::Closed:
      posix_spawn_file_actions_addclose(&actions, 0);
      break;
    case Stdin::Terminal:
      if (::openpty(&pty_master, &pty_slave, nullptr, nullptr, nullptr) != 0) {
        ADD_FAILURE() << "openpty: " << std::strerror(errno);
        return ran;
      }
      posix_spawn_file_actions_adddup2(&actions, pty_slave, 0);
      break;
  }
  switch (spawn.stdout_kind) {
    case Stdout::Pipe:
    case Stdout::BrokenPipe:
      posix_spawn_file_actions_adddup2(&actions, out.write, 1);
      break;
    case Stdout::Closed:
      posix_spawn_file_actions_addclose(&actions, 1);
      break;
  }
  posix_spawn_file_actions_adddup2(&actions, err.write, 2);
  if (!spawn.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, spawn.cwd.c_str());

  // The child starts with SIGPIPE at its default, as from a shell.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> argv_texts{spawn.program};
  argv_texts.insert(argv_texts.end(), spawn.args.begin(), spawn.args.end());
  std::vector<std::string> env_texts = spawn.env;
  auto argv = c_strings(argv_texts);
  auto envp = c_strings(env_texts);

  // With the read end closed before the spawn, the child's writes to stdout meet a pipe that has
  // no reader.
  if (spawn.stdout_kind == Stdout::BrokenPipe) close_fd(out.read);
  pid_t pid = -1;
  const int spawned =
      ::posix_spawn(&pid, spawn.program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  close_fd(in.read);
  // The parent must drop the child's write ends, or out and err would never reach end-of-file
  // while the parent still held a writer.
  close_fd(out.write);
  close_fd(err.write);
  close_fd(pty_slave);
  if (spawned != 0) {
    ADD_FAILURE() << "posix_spawn " << spawn.program << ": " << std::strerror(spawned);
    close_fd(in.write);
    close_fd(out.read);
    close_fd(err.read);
    close_fd(pty_master);
    return ran;
  }

  // Only a Pipe stdin is fed; for Closed and Terminal the unused write end is closed at once.
  if (spawn.stdin_kind != Stdin::Pipe) close_fd(in.write);
  // Nonblocking, so a full pipe gives EAGAIN and the loop can go on draining output.
  if (in.write >= 0) ::fcntl(in.write, F_SETFL, O_NONBLOCK);
  std::size_t written = 0;
  // Empty input closes stdin straight away, so the child sees end-of-file at once.
  if (in.write >= 0 && spawn.input.empty()) close_fd(in.write);

  char buffer[65536];
  while (in.write >= 0 || out.read >= 0 || err.read >= 0) {
    pollfd fds[3];
    int n = 0;
    if (in.write >= 0) fds[n++] = {in.write, POLLOUT, 0};
    if (out.read >= 0) fds[n++] = {out.read, POLLIN, 0};
    if (err.read >= 0) fds[n++] = {err.read, POLLIN, 0};
    if (::poll(fds, n, -1) < 0) {
      if (errno == EINTR) continue;
      ADD_FAILURE() << "poll: " << std::strerror(errno);
      break;
    }
    for (int i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == in.write) {
        const ssize_t w = ::write(in.write, spawn.input.data() + written,
                                  spawn.input.size() - written);
        if (w > 0) written += static_cast<std::size_t>(w);
        // EAGAIN waits for the next poll. Any other error, or all input written, closes stdin.
        if (w < 0 && errno == EAGAIN) continue;
        if (w < 0 || written == spawn.input.size()) close_fd(in.write);
      } else {
        int& fd = fds[i].fd == out.read ? out.read : err.read;
        std::string& sink = fds[i].fd == out.read ? ran.out : ran.err;
        const ssize_t r = ::read(fd, buffer, sizeof buffer);
        if (r > 0) {
          sink.append(buffer, static_cast<std::size_t>(r));
        } else if (r == 0 || errno != EINTR) {
          close_fd(fd);
        }
      }
    }
  }
  close_fd(pty_master);

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A death by signal shows as 128 plus the signal number, as a shell reports it: SIGKILL (9)
  // gives 137.
  ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return ran;
}

}  // namespace vusk::testsupport
