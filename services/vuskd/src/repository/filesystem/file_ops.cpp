/*
 * The default FileOps, made of plain POSIX calls and handed out as one process-wide instance by
 * system_file_ops(). Most methods pass the system call's result and errno straight through.
 * make_empty tries a single mknod and falls back to the base class's create-then-close.
 * create_unnamed opens a file with no name in a directory, and link_unnamed later names it through
 * its /proc/self/fd entry.
 */
#include "vusk/vuskd/repository/file_ops.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "vusk/common/private_file.hpp"
#include "vusk/common/unique_fd.hpp"

namespace vusk::vuskd::repository {
namespace {

class SystemFileOps final : public FileOps {
 public:
  int create(const std::string& path, int flags) override {
    // The wrapper gives up ownership of the descriptor here, so closing it falls to the caller.
    return open_private_file(path, flags).release();
  }
  ssize_t write(int fd, const void* data, std::size_t size) override {
    return ::write(fd, data, size);
  }
  int fsync(int fd) override { return ::fsync(fd); }
  int close(int fd) override { return ::close(fd); }
  int fsync_dir(const std::string& path) override {
    // The directory is opened only to flush its entries; the wrapper closes it on every return.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return -1;
    return ::fsync(fd.get());
  }
  int rename(const std::string& from, const std::string& to) override {
    return ::rename(from.c_str(), to.c_str());
  }
  int symlink(const std::string& target, const std::string& path) override {
    return ::symlink(target.c_str(), path.c_str());
  }
  int mkdir(const std::string& path, mode_t mode) override { return ::mkdir(path.c_str(), mode); }
  int unlink(const std::string& path) override { return ::unlink(path.c_str()); }
  int make_empty(const std::string& path) override {
    // One call, where opening would take three (open, the mode fix, close).
    if (::mknod(path.c_str(), S_IFREG | kPrivateFileMode, 0) == 0) return 0;
    // A filesystem that makes no files this way still opens them.
    if (errno != EPERM && errno != EOPNOTSUPP && errno != ENOSYS) return -1;
    return FileOps::make_empty(path);
  }
  int create_unnamed(const std::string& dir) override {
    // Naming an open file without privilege goes through /proc.
    static const bool have_proc = ::access("/proc/self/fd", X_OK) == 0;
    if (!have_proc) {
      errno = EOPNOTSUPP;
      return -1;
    }
    return ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  }
  int link_unnamed(int fd, const std::string& path) override {
    char self[32];
    // The buffer holds the 14-character prefix plus any int. AT_SYMLINK_FOLLOW makes linkat link
    // the open file itself, not the /proc symlink.
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
    return ::linkat(AT_FDCWD, self, AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW);
  }
};

}  // namespace

int FileOps::make_empty(const std::string& path) {
  const int fd = create(path, O_WRONLY | O_EXCL);
  if (fd < 0) return -1;
  // Nothing was written: a failing close loses nothing.
  close(fd);
  return 0;
}

FileOps& system_file_ops() {
  static SystemFileOps ops;
  return ops;
}

}  // namespace vusk::vuskd::repository
