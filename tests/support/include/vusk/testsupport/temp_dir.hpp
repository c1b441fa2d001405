#pragma once
// TempDir: a fresh private directory for one test, removed with everything
// in it when the TempDir goes. Made under $TMPDIR (else /tmp); a directory
// that cannot be made is a test failure, never a silent fallback.

#include <string>
#include <string_view>

namespace vusk::testsupport {

class TempDir {
 public:
  // `prefix` starts the directory's name, e.g. "vusk-cli-test".
  explicit TempDir(std::string_view prefix = "vusk-test");
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  const std::string& path() const { return path_; }

  // Writes `bytes` to the file `name` in the directory; gives its path.
  std::string write_file(std::string_view name, std::string_view bytes) const;

 private:
  std::string path_;
};

}  // namespace vusk::testsupport
