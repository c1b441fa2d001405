#pragma once
// A fresh filesystem repository in a temporary directory that makes its
// file calls through a test's own FileOps; `repo` is empty (and the test
// has failed) when it cannot open.

#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "test_loops.hpp"
#include "vusk/packet/urc.hpp"
#include "vusk/testsupport/temp_dir.hpp"
#include "vusk/vuskd/repository/filesystem_repository.hpp"

namespace vusk::vuskd::repository {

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
