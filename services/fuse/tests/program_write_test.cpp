// Writing through the built vusk_fuse as a user does: names that could
// never be stored are refused when made, and a copy that keeps an older
// modification time still becomes the home's tip.

#include <sys/stat.h>

#include "program_support.hpp"
#include "vusk/testsupport/spawn.hpp"

namespace vusk::fuse::programtest {
namespace {

// A "|" would cut the new file's location back to its directory's.
TEST_F(ProgramTest, NamesHoldingABarAreRefusedAndStoreNothing) {
  Home home(daemon_->endpoint("tcp"));
  home.put("seed", "makes the app directory");
  auto run = start({"--rw"});
  const std::string names = mount_ + "/a/names";
  ASSERT_EQ(::mkdir(names.c_str(), 0755), 0);
  for (const std::string name : {"|", "x|y", "q|", "|x"}) {
    errno = 0;
    EXPECT_LT(::open((names + "/" + name).c_str(), O_CREAT | O_WRONLY, 0644), 0) << name;
    EXPECT_EQ(errno, EINVAL) << name;
    errno = 0;
    EXPECT_NE(::mkdir((names + "/" + name).c_str(), 0755), 0) << name;
    EXPECT_EQ(errno, EINVAL) << name;
    errno = 0;
    EXPECT_NE(::mknod((names + "/" + name).c_str(), S_IFREG | 0644, 0), 0) << name;
    EXPECT_EQ(errno, EINVAL) << name;
    errno = 0;
    EXPECT_NE(::symlink("target", (names + "/" + name).c_str()), 0) << name;
    EXPECT_EQ(errno, EINVAL) << name;
  }
  {
    std::ofstream out(names + "/inner", std::ios::binary);
    out << "below";
  }
  EXPECT_EQ(home.data_at("//g/a/names/inner"), "below") << run->output();
  EXPECT_NE(home.get("//g/a/names").find("NOT_FOUND"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(names.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(read_file(names + "/inner"), "below");
  run->signal(SIGTERM);
  EXPECT_EQ(run->wait(), 0) << run->output();
}

TEST_F(ProgramTest, CopyKeepingAnOlderTimeStillReplacesTheTip) {
  Home home(daemon_->endpoint("tcp"));
  home.put("f.txt", "the old content");
  auto run = start({"--rw"});
  ASSERT_EQ(read_file(mount_ + "/a/f.txt"), "the old content");
  const std::string src = dir_.path() + "/src.txt";
  {
    std::ofstream out(src, std::ios::binary);
    out << "new content from 2020";
  }
  const timespec times[2] = {{1577880000, 0}, {1577880000, 0}};  // 2020-01-01
  ASSERT_EQ(::utimensat(AT_FDCWD, src.c_str(), times, 0), 0);
  const testsupport::Ran cp =
      testsupport::run({"/bin/cp", {"-p", src, mount_ + "/a/f.txt"}, "", testsupport::Stdin::Closed,
                        testsupport::Stdout::Pipe, {"PATH=/usr/bin:/bin"}, ""});
  EXPECT_EQ(cp.status, 0) << cp.out << cp.err;
  EXPECT_EQ(home.data_at("//g/a/f.txt"), "new content from 2020") << run->output();
  EXPECT_EQ(read_file(mount_ + "/a/f.txt"), "new content from 2020");
  run->signal(SIGTERM);
  EXPECT_EQ(run->wait(), 0) << run->output();

  // A later mount reads the new content too.
  auto again = start({});
  EXPECT_EQ(read_file(mount_ + "/a/f.txt"), "new content from 2020");
  again->signal(SIGTERM);
  EXPECT_EQ(again->wait(), 0) << again->output();
}

// The write buffer budget is the process's: committed files give theirs
// back, and a write past it fails alone while the mount stays.
TEST_F(ProgramTest, WritesPastTheBufferBudgetFailAloneAndCommitsFreeIt) {
  Home home(daemon_->endpoint("tcp"));
  home.put("seed", "makes the app directory");
  FuseRun run({"--home", daemon_->endpoint("tcp"), "--signer", kRing0, "--root", "//g", "--mount",
               mount_, "--rw"},
              {}, {"PATH=/usr/bin:/bin", "VUSK_WRITE_BUFFER_BUDGET=1048576"});
  ASSERT_TRUE(run.wait_for("vusk-fuse mounted on " + mount_ + "\n")) << run.output();

  // Five files of 700 KiB: more than the budget together, each within it.
  const std::string block(700 * 1024, 'b');
  for (int i = 0; i < 5; ++i) {
    std::ofstream out(mount_ + "/a/f" + std::to_string(i), std::ios::binary);
    out << block;
    out.close();
    EXPECT_TRUE(out) << i;
  }
  EXPECT_EQ(home.data_at("//g/a/f4"), block);

  // 2 MiB in one file: the write that passes the budget fails.
  const int fd = ::open((mount_ + "/a/big").c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  int failed_with = 0;
  for (int i = 0; i < 16 && failed_with == 0; ++i) {
    if (::write(fd, block.data(), 128 * 1024) < 0) failed_with = errno;
  }
  EXPECT_EQ(failed_with, EFBIG);
  ::close(fd);

  // One byte at 2 GiB of a new file.
  const int sparse = ::open((mount_ + "/a/sparse").c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(sparse, 0);
  errno = 0;
  EXPECT_LT(::pwrite(sparse, "x", 1, off_t{2} << 30), 0);
  EXPECT_EQ(errno, EFBIG);
  ::close(sparse);

  // The session goes on.
  EXPECT_EQ(run.wait(0ms), -1) << run.output();
  EXPECT_TRUE(mounted_at(mount_));
  EXPECT_EQ(read_file(mount_ + "/a/f0"), block);
  {
    std::ofstream out(mount_ + "/a/after", std::ios::binary);
    out << "still writable";
  }
  EXPECT_EQ(home.data_at("//g/a/after"), "still writable") << run.output();
  run.signal(SIGTERM);
  EXPECT_EQ(run.wait(), 0) << run.output();
}

}  // namespace
}  // namespace vusk::fuse::programtest
