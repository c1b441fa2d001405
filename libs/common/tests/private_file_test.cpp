/*
 * Tests open_private_file in a new temporary directory for each test. New files get mode 0600
 * under any umask, an existing file is opened with its mode unchanged, and O_EXCL on an existing
 * file fails with EEXIST. The fixture sets umask 022 when it is built and restores the earlier
 * mask in TearDown.
 */
#include "vusk/common/private_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

namespace vusk {
namespace {

class PrivateFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/vusk-private-file-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  }
  void TearDown() override {
    ::umask(saved_mask_);
    ::unlink(path().c_str());
    ::rmdir(dir_.c_str());
  }
  std::string path() const { return dir_ + "/f"; }
  static unsigned mode_of(const std::string& p) {
    struct stat st {};
    // 0xffff can never be a masked mode, so a failed stat never matches an expected mode.
    return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0xffff;
  }

  std::string dir_;
  mode_t saved_mask_ = ::umask(022);
};

TEST_F(PrivateFile, CreatesOwnerOnlyWhateverTheMask) {
  for (const mode_t mask : {0000, 0022, 0002, 0077, 0277, 0177}) {
    SCOPED_TRACE(mask);
    ::umask(mask);
    UniqueFd fd = open_private_file(path(), O_WRONLY);
    ASSERT_TRUE(fd) << errno;
    EXPECT_EQ(mode_of(path()), 0600u);
    fd.reset();
    ASSERT_EQ(::unlink(path().c_str()), 0);
  }
}

TEST_F(PrivateFile, OpensAnExistingFileAsItIsUnlessExclusive) {
  // The file is made first; chmod then sets 0640 exactly, whatever the umask.
  ASSERT_EQ(::close(::open(path().c_str(), O_WRONLY | O_CREAT, 0640)), 0);
  ASSERT_EQ(::chmod(path().c_str(), 0640), 0);
  UniqueFd fd = open_private_file(path(), O_WRONLY | O_APPEND);
  ASSERT_TRUE(fd);
  EXPECT_EQ(::write(fd.get(), "x", 1), 1);
  EXPECT_EQ(mode_of(path()), 0640u);

  errno = 0;
  EXPECT_FALSE(open_private_file(path(), O_WRONLY | O_EXCL));
  EXPECT_EQ(errno, EEXIST);
}

}  // namespace
}  // namespace vusk
