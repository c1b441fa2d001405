#pragma once
// FileOps: the calls the filesystem backend makes to change its tree, in
// one place, so that a test can count them, check their order or make one
// of them fail. Each behaves as its system call: -1 (a negative count for
// `write`) with errno set on failure.

#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <string>

namespace vusk::vuskd::repository {

class FileOps {
 public:
  virtual ~FileOps() = default;

  // open(2) with O_CREAT; a file it creates is 0600 whatever the mask.
  virtual int create(const std::string& path, int flags) = 0;
  virtual ssize_t write(int fd, const void* data, std::size_t size) = 0;
  virtual int fsync(int fd) = 0;
  virtual int close(int fd) = 0;
  // Puts the directory's entries on the device.
  virtual int fsync_dir(const std::string& path) = 0;
  virtual int rename(const std::string& from, const std::string& to) = 0;
  virtual int symlink(const std::string& target, const std::string& path) = 0;
  virtual int mkdir(const std::string& path, mode_t mode) = 0;
  virtual int unlink(const std::string& path) = 0;
  // An empty file at `path`, made only when the name is free (EEXIST when
  // taken); nothing is left open. Its mode is 0600 less what the mask takes:
  // only its name is ever used. By default `create` and `close`.
  virtual int make_empty(const std::string& path);

  // An unnamed file (0600) on the filesystem of `dir`, open for writing,
  // that `link_unnamed` names later: a crash before that leaves nothing
  // behind. Without support (the default) -1 with EOPNOTSUPP, and callers
  // write a named temporary file instead.
  virtual int create_unnamed(const std::string& /*dir*/) {
    errno = EOPNOTSUPP;
    return -1;
  }
  // Gives the unnamed file open as `fd` the name `path`; EEXIST when the
  // name is taken (nothing is replaced).
  virtual int link_unnamed(int /*fd*/, const std::string& /*path*/) {
    errno = EOPNOTSUPP;
    return -1;
  }
};

// The operating system's calls. Stateless; lives for the whole program.
FileOps& system_file_ops();

}  // namespace vusk::vuskd::repository
