// The built vusk_fuse mounted as root against a running vuskd: content put
// at the home shows through the mount, files written through the mount
// arrive at the home, and the run ends cleanly on unmount and on SIGTERM.

#include <sys/statvfs.h>

#include <algorithm>
#include <filesystem>

#include "program_support.hpp"

namespace vusk::fuse::programtest {
namespace {

TEST_F(ProgramTest, ReadOnlyShowsHomeContentAndEndsOnSigterm) {
  // Home talks to the daemon over its tcp endpoint. A path put here lands under //g/a at the home,
  // as the data_at checks in the next test show, and the mount shows it under a/.
  Home home(daemon_->endpoint("tcp"));
  home.put("docs/readme.txt", "hello from the home\n");
  // The Stat-Mode header carries a file's permission bits to the mount, which reports 0600 for
  // this file further down.
  home.put("docs/private.txt", "secret", {{"Stat-Mode", "0600"}});
  // start with no flags mounts read-only, so no attribute has write bits and opening for writing
  // fails with EROFS.
  auto run = start({});

  EXPECT_EQ(read_file(mount_ + "/a/docs/readme.txt"), "hello from the home\n");
  struct stat st {};
  ASSERT_EQ(::stat((mount_ + "/a/docs/readme.txt").c_str(), &st), 0);
  // Without a Stat-Mode header, a file shows as 0444 and a directory as 0555 on a read-only mount.
  EXPECT_EQ(st.st_mode, static_cast<mode_t>(S_IFREG | 0444));
  // 20 is the byte length of the content put above, counting the trailing newline.
  EXPECT_EQ(st.st_size, 20);
  ASSERT_EQ(::stat((mount_ + "/a/docs").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode, static_cast<mode_t>(S_IFDIR | 0555));
  ASSERT_EQ(::stat((mount_ + "/a/docs/private.txt").c_str(), &st), 0);
  // Masking with 07777 compares the permission bits only and leaves the file type out.
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // errno is cleared first, so the check below sees the value open set and not a leftover.
  errno = 0;
  EXPECT_LT(::open((mount_ + "/a/docs/readme.txt").c_str(), O_WRONLY), 0);
  EXPECT_EQ(errno, EROFS);

  struct statvfs vfs {};
  ASSERT_EQ(::statvfs(mount_.c_str(), &vfs), 0);
  // The mount reports fixed statvfs values: 4096-byte blocks, 255-byte names and zero blocks in
  // total.
  EXPECT_EQ(vfs.f_bsize, 4096u);
  EXPECT_EQ(vfs.f_namemax, 255u);
  EXPECT_EQ(vfs.f_blocks, 0u);

  // SIGTERM must end the run with status 0 and leave nothing mounted. The output is printed only
  // if the check fails.
  run->signal(SIGTERM);
  EXPECT_EQ(run->wait(), 0) << run->output();
  EXPECT_FALSE(mounted_at(mount_));
}

TEST_F(ProgramTest, WritesArriveAtTheHomeAndUmountEndsTheRun) {
  Home home(daemon_->endpoint("tcp"));
  home.put("old.txt", "old");
  auto run = start({"--rw"});

  {
    // The braces close the stream before the check. The data is then flushed and the file
    // released, and it reaches the home before data_at reads it.
    std::ofstream out(mount_ + "/a/new.txt", std::ios::binary);
    out << "written through the mount";
  }
  EXPECT_EQ(home.data_at("//g/a/new.txt"), "written through the mount") << run->output();
  {
    // Append mode keeps the existing "old" and adds to it, so the home holds "old+more".
    std::ofstream out(mount_ + "/a/old.txt", std::ios::binary | std::ios::app);
    out << "+more";
  }
  EXPECT_EQ(home.data_at("//g/a/old.txt"), "old+more") << run->output();
  // A chmod through the mount must be stored at the home as a Stat-Mode header, which get returns
  // among the headers.
  ASSERT_EQ(::chmod((mount_ + "/a/old.txt").c_str(), 0600), 0);
  const std::string headers = home.get("//g/a/old.txt");
  EXPECT_NE(headers.find("Stat-Mode: 0600"), std::string::npos) << headers;

  errno = 0;
  // A rename through the mount is refused with ENOSYS and not carried out.
  EXPECT_NE(::rename((mount_ + "/a/old.txt").c_str(), (mount_ + "/a/moved.txt").c_str()), 0);
  EXPECT_EQ(errno, ENOSYS);

  // An unmount from outside must end the run with status 0 and log no session error.
  ASSERT_EQ(::umount(mount_.c_str()), 0);
  EXPECT_EQ(run->wait(), 0) << run->output();
  EXPECT_EQ(run->output().find("session error"), std::string::npos) << run->output();
}

TEST_F(ProgramTest, AVersionAddedAtTheHomeShowsWithinTwoSeconds) {
  Home home(daemon_->endpoint("tcp"));
  home.put("live.txt", "first");
  auto run = start({});
  EXPECT_EQ(read_file(mount_ + "/a/live.txt"), "first");
  home.put("live.txt", "second version");
  // The mount is read every 50 ms and the loop stops as soon as the new version shows. seen keeps
  // the last read, so a failure shows what the mount still returned.
  const auto until = std::chrono::steady_clock::now() + 2s;
  std::string seen;
  while (std::chrono::steady_clock::now() < until) {
    seen = read_file(mount_ + "/a/live.txt");
    if (seen == "second version") break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(seen, "second version") << run->output();
  // SIGINT ends the run cleanly, just as SIGTERM does.
  run->signal(SIGINT);
  EXPECT_EQ(run->wait(), 0) << run->output();
}

TEST_F(ProgramTest, LookupsAfterAListingSeeNamesAddedSince) {
  Home home(daemon_->endpoint("tcp"));
  for (const char* name : {"d/one", "d/two"}) home.put(name, "data");
  auto run = start({});
  // As `ls -l`: a listing, then every listed name looked up.
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(mount_ + "/a/d")) {
    names.push_back(e.path().filename().string());
    struct stat st {};
    EXPECT_EQ(::stat(e.path().c_str(), &st), 0) << e.path();
    // 4 is the length of "data", which was put for both names.
    EXPECT_EQ(st.st_size, 4);
  }
  // directory_iterator gives no fixed order, so the names are sorted before they are compared.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"one", "two"}));
  // A name the listing did not hold is looked for at the home again.
  home.put("d/three", "new name");
  // d/three was put after the listing, and reading it must still find it.
  EXPECT_EQ(read_file(mount_ + "/a/d/three"), "new name") << run->output();
  run->signal(SIGINT);
  EXPECT_EQ(run->wait(), 0) << run->output();
}

TEST_F(ProgramTest, StartFailuresMountNothing) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string err_prefix;
  };
  const std::string refusing = "tcp+127.0.0.1:1";
  const Case cases[] = {
      {"contextual signer without group",
       {"--home", daemon_->endpoint("tcp"), "--signer", "ring2:/u|pw", "--mount", mount_},
       "error: ring2:/<user>|<pass> requires a root URC with a group\n"},
      {"refusing home",
       {"--home", refusing, "--mount", mount_},
       "error: failed to connect for signer resolution: "},
      {"missing mount point",
       {"--home", daemon_->endpoint("tcp"), "--mount", dir_.path() + "/absent"},
       "error: mount failed: "},
  };
  // Each case must exit 1, end its output with an error line that starts with err_prefix, and
  // leave nothing mounted.
  for (const Case& c : cases) {
    FuseRun run(c.args);
    EXPECT_EQ(run.wait(), 1) << c.name;
    // The error line is the last one; log lines may come before it.
    const std::string out = "\n" + run.output();
    auto at = out.rfind("\nerror: ");
    if (at != std::string::npos) ++at;
    ASSERT_NE(at, std::string::npos) << c.name << out;
    EXPECT_EQ(out.substr(at, c.err_prefix.size()), c.err_prefix) << c.name << out;
    // The first newline at or after the error line must be the last character of the output. The
    // error is then a single line and nothing follows it.
    EXPECT_EQ(out.find('\n', at), out.size() - 1) << c.name << out;
    EXPECT_FALSE(mounted_at(mount_)) << c.name;
  }
}

}  // namespace
}  // namespace vusk::fuse::programtest
