#pragma once
// A fresh filesystem repository in a temporary directory that makes its
// file calls through a test's own FileOps; `repo` is empty (and the test
// has failed) when it cannot open. PassThroughOps: a FileOps that makes
// every call on the system, for a fake to override only the calls it
// watches.

#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "test_loops.hpp"
#include "vusk/packet/urc.hpp"
#include "vusk/testsupport/temp_dir.hpp"
#include "vusk/vuskd/repository/file_ops.hpp"
#include "vusk/vuskd/repository/filesystem_repository.hpp"

namespace vusk::vuskd::repository {

class PassThroughOps : public FileOps {
 public:
  int create(const std::string& path, int flags) override { return real().create(path, flags); }
  ssize_t write(int fd, const void* data, std::size_t size) override {
    return real().write(fd, data, size);
  }
  int fsync(int fd) override { return real().fsync(fd); }
  int close(int fd) override { return real().close(fd); }
  int fsync_dir(const std::string& path) override { return real().fsync_dir(path); }
  int rename(const std::string& from, const std::string& to) override {
    return real().rename(from, to);
  }
  int symlink(const std::string& target, const std::string& path) override {
    return real().symlink(target, path);
  }
  int mkdir(const std::string& path, mode_t mode) override { return real().mkdir(path, mode); }
  int unlink(const std::string& path) override { return real().unlink(path); }
  int create_unnamed(const std::string& dir) override { return real().create_unnamed(dir); }
  int link_unnamed(int fd, const std::string& path) override {
    return real().link_unnamed(fd, path);
  }

 protected:
  static FileOps& real() { return system_file_ops(); }
};

template <class Ops>
struct OpsRepo {
  OpsRepo() {
    FilesystemOptions options;
    options.phc = "$argon2id$v=19$m=8,t=1,p=1$";
    options.file_ops = ops;
    static testing::TestLoops loops;  // never run
    auto opened =
        FilesystemRepository::new_with_phc(dir.path(), std::move(options), loops.executor());
    if (!opened) {
      ADD_FAILURE() << opened.error().full();
      return;
    }
    repo = std::move(*opened);
  }
  Result<std::string> get(const std::string& urc) {
    return repo->get(*packet::URC::parse(urc), acl::Identity());
  }
  // Every entry below `rel` that is not a directory.
  std::vector<std::string> entries_below(const std::string& rel) const {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(dir.path() + "/" + rel, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (!it->is_directory(ec) || it->is_symlink(ec)) out.push_back(it->path().string());
    }
    return out;
  }

  testsupport::TempDir dir;
  std::shared_ptr<Ops> ops = std::make_shared<Ops>();
  std::shared_ptr<FilesystemRepository> repo;
};

}  // namespace vusk::vuskd::repository
