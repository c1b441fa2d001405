/*
 * Makes a fresh directory under TMPDIR, or /tmp when TMPDIR is unset or empty, that lives as long
 * as the TempDir and is removed with all its contents on destruction.
 */
#include "vusk/testsupport/temp_dir.hpp"

#include <stdlib.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

namespace vusk::testsupport {

TempDir::TempDir(std::string_view prefix) {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/";
  pattern.append(prefix).append("-XXXXXX");
  // mkdtemp replaces the XXXXXX in place, so it needs a writable copy that ends in NUL.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (::mkdtemp(buffer.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp " << pattern << ": " << std::strerror(errno);
    // On failure path_ stays empty, and the destructor then removes nothing.
    return;
  }
  path_ = buffer.data();
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::write_file(std::string_view name, std::string_view bytes) const {
  const std::string path = path_ + "/" + std::string(name);
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // A failed write is only a non-fatal test failure; the path is returned either way.
  EXPECT_TRUE(out.good()) << "writing " << path;
  return path;
}

}  // namespace vusk::testsupport
