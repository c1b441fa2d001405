/*
 * Spawns vuskd on pipes for its standard input and for its joined standard output and error, with
 * a reader thread appending that output under mutex_ and signalling changed_. The constructor
 * waits for the listen announcement and splits it into listen_, which endpoint and port search.
 * status_ stays -1 until wait_exit reaps the child, so a reaped daemon is never signalled again.
 */
#include "vusk/testsupport/daemon.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "c_strings.hpp"

extern char** environ;

namespace vusk::testsupport {
namespace {

// Searching resumes after the inserted text, so a replacement that contains `from` is not
// rescanned; "{dir}/s" with repo "/t/repo" becomes "/t/repo/s".
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// The test's environment with `extra` put over it (same names replaced).
std::vector<std::string> environment(const std::vector<std::string>& extra) {
  // An inherited entry is dropped when any extra has the same name before '=', so extra
  // "VUSK_LOG=debug" removes an inherited VUSK_LOG; the extras are then appended in their order.
  std::vector<std::string> out;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    const std::string name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const std::string& x : extra) replaced |= x.substr(0, x.find('=')) == name;
    if (!replaced) out.push_back(entry);
  }
  out.insert(out.end(), extra.begin(), extra.end());
  return out;
}

int exit_code(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

Daemon::Daemon(DaemonOptions options) : temp_("vusk-daemon") {
  const std::string repo = options.repo.empty() ? temp_.path() + "/repo" : options.repo;
  std::vector<std::string> argv{options.program, "--path", repo};
  for (const std::string& bind : options.binds) {
    argv.push_back("--bind");
    argv.push_back(replace_all(bind, "{dir}", repo));
  }
  argv.insert(argv.end(), options.args.begin(), options.args.end());
  std::vector<std::string> env = environment(options.env);

  int in[2], out[2];
  // Close-on-exec keeps these ends out of the daemon; the dup2 actions give it descriptors 0, 1
  // and 2 without that flag.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "cannot make pipes for vuskd";
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, out[1], 2);
  auto c_argv = c_strings(argv);
  auto c_env = c_strings(env);
  const int spawned =
      ::posix_spawn(&pid_, options.program.c_str(), &actions, nullptr, c_argv.data(), c_env.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  stdin_fd_ = in[1];
  if (spawned != 0) {
    // No child exists, so stop and the destructor must not signal or wait on this pid.
    pid_ = -1;
    ::close(out[0]);
    ADD_FAILURE() << "cannot start " << options.program << ": " << std::strerror(spawned);
    return;
  }
  reader_ = std::thread([this, fd = out[0]] { read_output(fd); });

  constexpr std::string_view kListen = "VUSKD_LISTEN=";
  // The leading newline makes the marker count only at the start of a line.
  if (!wait_for_output(fmt::format("\n{}", kListen))) {
    ADD_FAILURE() << "vuskd did not announce its listeners; output:\n" << output();
    return;
  }
  const std::string text = output();
  const std::size_t begin = text.find(kListen) + kListen.size();
  const std::string value = text.substr(begin, text.find('\n', begin) - begin);
  // Splits on commas; the "<=" bound makes an empty value give one empty spec, and "a,b" give "a"
  // then "b".
  for (std::size_t at = 0; at <= value.size();) {
    const std::size_t comma = std::min(value.find(',', at), value.size());
    listen_.push_back(value.substr(at, comma - at));
    at = comma + 1;
  }
}

Daemon::~Daemon() {
  // status_ at -1 means not yet reaped; a daemon already stopped is not signalled again.
  if (pid_ > 0 && status_ < 0) {
    ::kill(pid_, SIGTERM);
    if (wait_exit(std::chrono::seconds(5)) < 0) {
      ::kill(pid_, SIGKILL);
      wait_exit(std::chrono::seconds(60));
    }
  }
  close_stdin();
  // Joined last: the reader returns only at end of output, which comes once the daemon has ended.
  if (reader_.joinable()) reader_.join();
}

void Daemon::read_output(int fd) {
  char buffer[4096];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    std::lock_guard lock(mutex_);
    // End of file and a read error both mark the output closed, which ends any wait_for_output
    // early.
    if (n <= 0) {
      output_closed_ = true;
      changed_.notify_all();
      break;
    }
    output_.append(buffer, static_cast<std::size_t>(n));
    changed_.notify_all();
  }
  ::close(fd);
}

int Daemon::wait_exit(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Polls with WNOHANG every 10 ms until the child is reaped, waitpid fails with anything but
  // EINTR, or the deadline passes; -1 is returned when it was not reaped.
  while (status_ < 0) {
    int status = 0;
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      status_ = exit_code(status);
      break;
    }
    if (done < 0 && errno != EINTR) break;
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return status_;
}

const std::string& Daemon::dir() const { return temp_.path(); }
const std::vector<std::string>& Daemon::listen() const { return listen_; }
pid_t Daemon::pid() const { return pid_; }

std::string Daemon::endpoint(std::string_view scheme) const {
  const std::string prefix = std::string(scheme) + "+";
  for (const std::string& spec : listen_) {
    if (spec.compare(0, prefix.size(), prefix) == 0) return spec;
  }
  return "";
}

std::uint16_t Daemon::port(std::string_view scheme) const {
  const std::string spec = endpoint(scheme);
  const std::size_t colon = spec.rfind(':');
  std::uint16_t port = 0;
  if (colon != std::string::npos) {
    std::from_chars(spec.data() + colon + 1, spec.data() + spec.size(), port);
  }
  return port;
}

int Daemon::stop() {
  if (pid_ <= 0) return -1;
  if (status_ < 0) {
    ::kill(pid_, SIGTERM);
    if (wait_exit(std::chrono::seconds(20)) < 0) {
      ADD_FAILURE() << "vuskd did not stop on SIGTERM; output:\n" << output();
      ::kill(pid_, SIGKILL);
      wait_exit(std::chrono::seconds(60));
    }
  }
  return status_;
}

std::string Daemon::output() const {
  std::lock_guard lock(mutex_);
  return output_;
}

void Daemon::write_stdin(std::string_view bytes) {
  while (!bytes.empty() && stdin_fd_ >= 0) {
    const ssize_t n = ::write(stdin_fd_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void Daemon::close_stdin() {
  if (stdin_fd_ >= 0) ::close(stdin_fd_);
  stdin_fd_ = -1;
}

bool Daemon::wait_for_output(std::string_view needle, std::size_t from,
                             std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  // The predicate also stops on closed output, so a daemon that exits ends the wait early; the
  // final find then reports whether the needle really came.
  return changed_.wait_for(lock, limit, [&] {
    return output_.find(needle, std::min(from, output_.size())) != std::string::npos ||
           output_closed_;
  }) && output_.find(needle, std::min(from, output_.size())) != std::string::npos;
}

}  // namespace vusk::testsupport
