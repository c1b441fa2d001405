#pragma once
// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes.

#include <ftw.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

namespace vusk::vuskd::testing {

class TempDir {
 public:
  TempDir() {
    std::string pattern = "/tmp/vusk-test-XXXXXX";
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TempDir() {
    if (path_.empty()) return;
    nftw(
        path_.c_str(),
        [](const char* p, const struct stat*, int, struct FTW*) { return ::remove(p); }, 16,
        FTW_DEPTH | FTW_PHYS);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace vusk::vuskd::testing
