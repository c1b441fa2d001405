// The built vusk_fuse run as uid 65534: it mounts through fusermount3 and
// is ended by `fusermount3 -u`; a stand-in fusermount3 first on PATH sees
// the program's arguments and its wrong answer is reported.

#include <sys/stat.h>

#include <cstdlib>

#include "program_support.hpp"
#include "vusk/testsupport/spawn.hpp"

namespace vusk::fuse::programtest {
namespace {

// setpriv prefix that runs a command as uid and gid 65534 with the supplementary groups cleared.
// run_as_nobody and the unmount below both use it.
const std::vector<std::string> kAsNobody = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                            "--clear-groups"};

// Reads /proc/self/mounts as words for source, target and type, and drops the rest of each line.
// Returns the type of the first mount whose target equals point exactly, or an empty string when
// nothing is mounted there.
std::string mount_type(const std::string& point) {
  std::ifstream in("/proc/self/mounts");
  std::string source, target, type, rest;
  while (in >> source >> target >> type && std::getline(in, rest)) {
    if (target == point) return type;
  }
  return "";
}

class UnprivilegedTest : public ProgramTest {
 protected:
  void SetUp() override {
    ProgramTest::SetUp();
    // The base SetUp may have skipped the test; if so, nothing here may run.
    if (IsSkipped()) return;
    if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "no setpriv";
    // Only the owner of a mount point may mount on it through fusermount3.
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
    // mount_ lies inside dir_, which the line above opens to other users. Here mount_ is handed to
    // uid 65534.
    ASSERT_EQ(::chown(mount_.c_str(), 65534, 65534), 0);
  }

  // path becomes the run's whole PATH, and it decides which fusermount3 the program finds.
  std::unique_ptr<FuseRun> run_as_nobody(const std::string& path) {
    return std::make_unique<FuseRun>(
        std::vector<std::string>{"--home", daemon_->endpoint("tcp"), "--signer", kRing0, "--root", "//g",
                                 "--mount", mount_},
        kAsNobody, std::vector<std::string>{"PATH=" + path});
  }
};

TEST_F(UnprivilegedTest, MountsThroughFusermount3AndEndsOnItsUnmount) {
  if (::access("/usr/bin/fusermount3", X_OK) != 0) GTEST_SKIP() << "no fusermount3";
  Home home(daemon_->endpoint("tcp"));
  home.put("hello.txt", "hello");
  auto run = run_as_nobody("/usr/bin:/bin");
  // The program announces the mount with this line. Waiting for it makes sure the mount exists
  // before its type is checked.
  ASSERT_TRUE(run->wait_for("vusk-fuse mounted on " + mount_ + "\n")) << run->output();
  // The kernel type fuse joined with the subtype the program passes, which the next test logs as
  // -o subtype=vusk-fuse,ro.
  EXPECT_EQ(mount_type(mount_), "fuse.vusk-fuse");

  testsupport::Spawn unmount;
  unmount.program = kAsNobody[0];
  unmount.args = {kAsNobody.begin() + 1, kAsNobody.end()};
  // fusermount3 -u runs through the same setpriv prefix, so the unprivileged user who mounted is
  // also the one who unmounts.
  unmount.args.insert(unmount.args.end(), {"/usr/bin/fusermount3", "-u", mount_});
  unmount.env = {"PATH=/usr/bin:/bin"};
  const auto ran = testsupport::run(unmount);
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(run->wait(), 0) << run->output();
  // An empty type means the mount point no longer appears in /proc/self/mounts.
  EXPECT_EQ(mount_type(mount_), "");
}

TEST_F(UnprivilegedTest, AStandInFusermount3SeesTheArgumentsAndItsByteIsRefused) {
  const std::string fake = dir_.path() + "/fake";
  ASSERT_EQ(::mkdir(fake.c_str(), 0755), 0);
  ASSERT_EQ(::chown(fake.c_str(), 65534, 65534), 0);
  const std::string log = fake + "/args";
  {
    std::ofstream script(fake + "/fusermount3");
    // bash: the descriptor may be 10 or above, which dash cannot redirect to.
    script << "#!/bin/bash\n"
              "[ \"$1\" = -V ] && exit 0\n"
              "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > " << log << "\n"
              "printf x >&\"$_FUSE_COMMFD\"\n";
  }
  ASSERT_EQ(::chmod((fake + "/fusermount3").c_str(), 0755), 0);

  auto run = run_as_nobody(fake + ":/usr/bin:/bin");
  // The program must fail, report that it got no SCM_RIGHTS message, and leave nothing mounted.
  EXPECT_NE(run->wait(), 0);
  EXPECT_NE(run->output().find("error: mount failed: no SCM_RIGHTS from fusermount3\n"), std::string::npos)
      << run->output();
  // The arguments expected are -o with the subtype and ro (no --rw is given), then --, then the
  // mount point.
  EXPECT_EQ(read_file(log), "-o\nsubtype=vusk-fuse,ro\n--\n" + mount_ + "\n");
  EXPECT_FALSE(mounted_at(mount_));
}

}  // namespace
}  // namespace vusk::fuse::programtest
