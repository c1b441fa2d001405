/*
 * Mounts a FUSE file system and returns the open /dev/fuse descriptor that serves it. It first
 * calls mount(2) directly, and when that cannot be done it runs a fusermount helper that sends the
 * descriptor back over a Unix socket pair. Helpers are started through start(), which builds every
 * argv and environment string before fork so the child only makes async-signal-safe calls, and
 * which learns of exec failures through a close-on-exec pipe. detect_fusermount() picks the helper
 * name by running each candidate with -V. unmount() detaches lazily and falls back to the helper's
 * lazy unmount.
 */
#include "vusk/fuse/mount.hpp"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "vusk/common/fail.hpp"
#include "vusk/common/log.hpp"
#include "vusk/common/os_error.hpp"

extern char** environ;

namespace vusk::fuse {
namespace {

spdlog::logger& logger() {
  static const auto log = vusk::log::get("vusk_fuse::mount");
  return *log;
}

Unexpected<Error> os_fail(int code) { return fail(os_error_text(code)); }

// Rejects text with an embedded NUL, because c_str() would end the string there and the kernel or
// helper would see a shorter string; the message gives the index of the first NUL.
Result<void> check_no_nul(const std::string& text) {
  const auto nul = text.find('\0');
  if (nul != std::string::npos) {
    return fail("nul byte found in provided data at position: {}", nul);
  }
  return {};
}

// Reaps pid, retrying only when a signal interrupts waitpid; the exit status is discarded.
void wait_for(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// How a child's standard output and error are wired.
enum class Output { Null, Pipes };

struct Child {
  // Stays -1 until start() has confirmed the exec.
  pid_t pid = -1;
  UniqueFd out;  // the read ends of its stdout and stderr pipes, when asked
  UniqueFd err;
};

// Starts `program` (looked up on PATH) with `args`. The environment is the
// process's own plus `extra_env`; `keep_fd` loses close-on-exec in the
// child. An exec failure comes back through a close-on-exec pipe, so the
// caller learns that the program could not be started.
Result<Child> start(const std::string& program, const std::vector<std::string>& args,
                    const std::vector<std::string>& extra_env, int keep_fd, Output output) {
  // Every string is built before fork because allocation is not async-signal-safe in the child.
  // The char* arrays point into env_text and argv_text, so those vectors must not change until
  // exec.
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
  for (const auto& e : extra_env) env_text.push_back(e);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_text{program};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  // Because report is close-on-exec, a successful exec closes the child's write end without
  // sending anything, while a failure writes its errno; the parent tells the two apart by how many
  // bytes it reads.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) < 0) return os_fail(errno);
  UniqueFd report_read(report[0]), report_write(report[1]);
  int out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1};
  if (output == Output::Pipes) {
    if (::pipe2(out_pipe, O_CLOEXEC) < 0) return os_fail(errno);
    if (::pipe2(err_pipe, O_CLOEXEC) < 0) {
      const int e = errno;
      ::close(out_pipe[0]);
      ::close(out_pipe[1]);
      return os_fail(e);
    }
  }
  Child child;
  // With Output::Null both pipes hold -1, so Child is given -1 for out and err.
  child.out.reset(out_pipe[0]);
  child.err.reset(err_pipe[0]);
  UniqueFd out_write(out_pipe[1]), err_write(err_pipe[1]);

  const pid_t pid = ::fork();
  if (pid < 0) return os_fail(errno);
  if (pid == 0) {
    // In the child: only async-signal-safe calls until exec.
    int code = 0;
    // Descriptor flags belong to each process's own table after fork, so clearing close-on-exec
    // here lets keep_fd survive exec without changing the parent's copy.
    if (keep_fd >= 0) {
      const int flags = ::fcntl(keep_fd, F_GETFD);
      if (flags < 0 || ::fcntl(keep_fd, F_SETFD, flags & ~FD_CLOEXEC) < 0) code = errno;
    }
    if (code == 0) {
      if (output == Output::Pipes) {
        // dup2 makes descriptors 1 and 2 without close-on-exec, so they survive exec even though
        // the original pipe ends close at that point.
        if (::dup2(out_pipe[1], 1) < 0 || ::dup2(err_pipe[1], 2) < 0) code = errno;
      } else {
        const int null = ::open("/dev/null", O_RDWR);
        if (null < 0 || ::dup2(null, 1) < 0 || ::dup2(null, 2) < 0) code = errno;
      }
    }
    if (code == 0) {
      ::execvpe(argv[0], argv.data(), envp.data());
      code = errno;
    }
    // Reached only when a step failed: the errno goes to the parent, and _exit(127) ends the child
    // without running the parent's exit handlers.
    [[maybe_unused]] ssize_t n = ::write(report[1], &code, sizeof code);
    ::_exit(127);
  }
  // The parent must close its write end, or read would never see EOF after a successful exec.
  report_write.reset();
  int code = 0;
  ssize_t n;
  do {
    n = ::read(report_read.get(), &code, sizeof code);
  } while (n < 0 && errno == EINTR);
  // A full int means the child failed and has already exited, so it is reaped here; any shorter
  // read, including 0 at EOF, counts as a successful start.
  if (n == static_cast<ssize_t>(sizeof code)) {
    wait_for(pid);
    return fail("failed to spawn {}: {}", program, os_error_text(code));
  }
  child.pid = pid;
  return child;
}

// Runs a program to its end with its output discarded; false when it
// could not be started.
bool run_to_end(const std::string& program, const std::vector<std::string>& args) {
  // The exit status is never looked at, so true only means the program could be executed.
  auto child = start(program, args, {}, -1, Output::Null);
  if (!child) return false;
  wait_for(child->pid);
  return true;
}

}  // namespace

std::string direct_mount_data(int fd, unsigned uid, unsigned gid, const std::string& extra) {
  // Example: fd 5, uid 1000, gid 1000 and extra "allow_other" give
  // "fd=5,rootmode=40000,user_id=1000,group_id=1000,allow_other".
  std::string data = fmt::format("fd={},rootmode=40000,user_id={},group_id={}", fd, uid, gid);
  if (!extra.empty()) data += "," + extra;
  return data;
}

std::string fusermount_options(const std::string& fsname, const std::string& extra) {
  std::string options = "subtype=" + fsname;
  if (!extra.empty()) options += "," + extra;
  return options;
}

std::string detect_fusermount() {
  // The first name that can be executed wins; if neither starts, "fusermount3" is returned so that
  // later spawn errors name it.
  if (run_to_end("fusermount3", {"-V"})) return "fusermount3";
  if (run_to_end("fusermount", {"-V"})) return "fusermount";
  return "fusermount3";
}

Result<UniqueFd> mount(const std::string& mount_point, const std::string& fsname,
                       const std::string& extra) {
  std::string why;
  // The code falls through to the helper when the device cannot be opened, when any text holds a
  // NUL, or when mount(2) fails, for example without privilege.
  UniqueFd device(::open("/dev/fuse", O_RDWR | O_CLOEXEC));
  if (!device) {
    why = os_error_text(errno);
  } else {
    // The data string carries this descriptor's number, which ties the new mount to this open
    // device.
    const std::string data = direct_mount_data(device.get(), ::getuid(), ::getgid(), extra);
    Result<void> texts = check_no_nul(fsname);
    if (texts) texts = check_no_nul(mount_point);
    if (texts) texts = check_no_nul(data);
    if (!texts) {
      why = texts.error().message();
    } else if (::mount(fsname.c_str(), mount_point.c_str(), "fuse", MS_NOSUID | MS_NODEV,
                       data.c_str()) == 0) {
      return device;
    } else {
      why = os_error_text(errno);
    }
    // The unused device is closed before the helper mounts with a device of its own.
    device.reset();
  }
  log::debug(logger(), "mount(2) failed ({}), trying fusermount3", why);
  return mount_fusermount(mount_point, fsname, extra);
}

Result<UniqueFd> mount_fusermount(const std::string& mount_point, const std::string& fsname,
                                  const std::string& extra) {
  int pair[2];
  // One end goes to the helper, named in _FUSE_COMMFD and kept open across exec through keep_fd;
  // the helper sends the mounted device back over it.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) < 0) return os_fail(errno);
  UniqueFd child_end(pair[0]), parent_end(pair[1]);
  const std::string program = detect_fusermount();
  auto child = start(program, {"-o", fusermount_options(fsname, extra), "--", mount_point},
                     {fmt::format("_FUSE_COMMFD={}", child_end.get())}, child_end.get(),
                     Output::Pipes);
  if (!child) return Unexpected(std::move(child).error());
  // The parent closes its copy of the child's end so that recvmsg sees EOF if the helper exits
  // without sending anything.
  child_end.reset();

  char byte = 0;
  iovec iov{&byte, 1};
  // The control buffer has room for exactly one descriptor, and MSG_CMSG_CLOEXEC marks the
  // received fd close-on-exec as it arrives.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n;
  do {
    n = ::recvmsg(parent_end.get(), &msg, MSG_CMSG_CLOEXEC);
  } while (n < 0 && errno == EINTR);
  // errno is saved before the resets and waitpid, which could change it.
  const int recv_errno = errno;
  // The program has answered (or given up): reap it. Its output is closed
  // unread first, so a program still writing cannot hold the wait.
  child->out.reset();
  child->err.reset();
  wait_for(child->pid);
  if (n < 0) return os_fail(recv_errno);
  if (n == 0) return fail("unexpected EOF from fusermount3");
  int fd = -1;
  bool found = false;
  // Only the first SCM_RIGHTS header that is large enough to hold an int is used.
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS &&
        c->cmsg_len >= CMSG_LEN(sizeof(int))) {
      std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
      found = true;
      break;
    }
  }
  if (!found) return fail("no SCM_RIGHTS from fusermount3");
  if (fd < 0) return fail("invalid fd from fusermount3");
  return UniqueFd(fd);
}

void unmount(const std::string& mount_point) {
  // A path holding a NUL is ignored, since c_str() would name a different path. MNT_DETACH
  // unmounts lazily; when it fails, the helper's quiet lazy unmount (-u -q -z) is tried and its
  // result is ignored.
  if (mount_point.find('\0') != std::string::npos) return;
  if (::umount2(mount_point.c_str(), MNT_DETACH) == 0) return;
  run_to_end(detect_fusermount(), {"-u", "-q", "-z", "--", mount_point});
}

}  // namespace vusk::fuse
