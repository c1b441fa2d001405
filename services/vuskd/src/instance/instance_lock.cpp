/*
 * Keeps one daemon per repository directory by means of a locked PID file. acquire_instance_lock
 * opens the file and takes an exclusive flock without waiting. write_pid_file later overwrites the
 * file with "<pid> <port>\n". InstanceGuard owns the locked descriptor and, on destruction,
 * unlinks its recorded paths before closing the descriptor, which releases the lock. When another
 * process holds the lock, read_holder supplies that file's text for the error.
 */
#include "instance/instance_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include <fmt/format.h>

#include "vusk/common/fail.hpp"
#include "vusk/common/os_error.hpp"
#include "vusk/common/private_file.hpp"
#include "vusk/common/utf8.hpp"
#include "vusk/common/white_space.hpp"

namespace vusk::vuskd::instance {
namespace {

// `code` must be a saved errno; its system message becomes the cause and `context` is added on
// top.
Unexpected<Error> os_fail(int code, std::string context) {
  return Unexpected(Error(os_error_text(code)).add_context(std::move(context)));
}

// The PID file's text for the "already running" message; read errors and
// invalid text read as empty. The file is small; reading stops at 4 KiB.
std::string read_holder(int fd) {
  std::string text;
  char buffer[512];
  off_t offset = 0;
  // The size check runs before each read, so collection stops once 4096 bytes or more have
  // arrived; with full 512-byte reads that happens after eight reads.
  while (text.size() < 4096) {
    // pread at an explicit offset leaves the descriptor's file position unchanged; an error or end
    // of file ends the loop.
    const ssize_t n = ::pread(fd, buffer, sizeof buffer, offset);
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    offset += n;
  }
  if (!is_valid_utf8(text)) return {};
  return std::string(trim_white_space(text));
}

}  // namespace

Result<UniqueFd> acquire_instance_lock(const std::string& path) {
  UniqueFd fd = open_private_file(path, O_RDWR);
  if (!fd) return os_fail(errno, fmt::format("failed to open PID file: {}", path));
  // With LOCK_NB a lock held elsewhere fails at once with EWOULDBLOCK instead of blocking. On
  // success the descriptor is returned, and the lock lasts as long as that descriptor stays open.
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return fd;
  // errno is saved before read_holder's system calls can overwrite it.
  const int error = errno;
  if (error == EWOULDBLOCK) {
    std::string holder = read_holder(fd.get());
    if (holder.empty()) holder = "unknown";
    return fail("Another instance is already running (PID file: {}, PID: {})", path, holder);
  }
  return os_fail(error, "failed to acquire lock on PID file");
}

Result<void> write_pid_file(int fd, long pid, unsigned port) {
  // Truncating first means a shorter new text leaves no tail of the old content.
  if (::ftruncate(fd, 0) != 0) return fail("{}", os_error_text(errno));
  const std::string text = fmt::format("{} {}\n", pid, port);
  std::size_t done = 0;
  while (done < text.size()) {
    // Writes at offset `done` whatever the file position is; a partial write resumes where it
    // stopped, and EINTR retries.
    const ssize_t n = ::pwrite(fd, text.data() + done, text.size() - done,
                               static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("{}", os_error_text(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

std::string absolute_path(const std::string& path) {
  std::error_code ec;
  auto absolute = std::filesystem::absolute(path, ec);
  // If the working directory cannot be read, the path is returned as given.
  return ec ? path : absolute.string();
}

InstanceGuard::InstanceGuard(std::vector<std::string> paths, UniqueFd pid_file)
    : pid_file_(std::move(pid_file)) {
  for (std::string& p : paths) paths_.push_back(absolute_path(p));
}

InstanceGuard::~InstanceGuard() {
  // The paths are removed while the descriptor still holds the lock, which is released only by the
  // reset that follows. unlink errors are ignored.
  for (const std::string& p : paths_) ::unlink(p.c_str());
  pid_file_.reset();
}

}  // namespace vusk::vuskd::instance
