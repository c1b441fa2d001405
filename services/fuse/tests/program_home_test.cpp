// The built vusk_fuse and its link to the home: a home reached over QUIB
// is followed like any other, a refused WATCH is a logged WATCH error, and
// a stopped home fails the mount's calls at their deadline instead of
// freezing it.

#include <algorithm>
#include <filesystem>
#include <functional>
#include <future>

#include "program_support.hpp"
#include "vusk/testsupport/spawn.hpp"

namespace vusk::fuse::programtest {
namespace {

// Polls `done` until it holds or `limit` passes.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// open, write, close: 0, or the errno of the first step that failed.
int write_through(const std::string& path, std::string_view content) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return errno;
  const ssize_t n = ::write(fd, content.data(), content.size());
  const int write_errno = n < 0 ? errno : 0;
  const int closed = ::close(fd);
  if (write_errno != 0) return write_errno;
  return closed == 0 ? 0 : errno;
}

class HomeLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting directly needs root";
    if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no usable /dev/fuse";
    mount_ = dir_.path() + "/m";
    ASSERT_EQ(::mkdir(mount_.c_str(), 0755), 0);
  }
  void TearDown() override {
    if (daemon_) ::kill(daemon_->pid(), SIGCONT);
    if (!mount_.empty() && mounted_at(mount_)) ::umount2(mount_.c_str(), MNT_DETACH);
  }

  void start_home(std::vector<std::string> args = {}) {
    daemon_ = std::make_unique<testsupport::Daemon>(testsupport::DaemonOptions{
        VUSKD_BINARY, {"tcp+127.0.0.1:0", "quib+127.0.0.1:0"}, std::move(args), {}});
    ASSERT_NE(daemon_->port("quib"), 0) << daemon_->output();
  }

  std::unique_ptr<FuseRun> start(const std::string& home, std::vector<std::string> extra = {},
                                 std::vector<std::string> env = {}) {
    std::vector<std::string> args = {"--home", home, "--signer", kRing0, "--root", "//g", "--mount", mount_};
    args.insert(args.end(), extra.begin(), extra.end());
    auto run = std::make_unique<FuseRun>(std::move(args), std::vector<std::string>{}, std::move(env));
    EXPECT_TRUE(run->wait_for("vusk-fuse mounted on " + mount_ + "\n")) << run->output();
    return run;
  }

  // `vusk add` at the home, over QUIB.
  void vusk_add(const std::string& urc, const std::string& content) {
    testsupport::Spawn spawn;
    spawn.program = VUSK_BINARY;
    spawn.args = {"add", urc};
    spawn.input = content;
    spawn.env = {"PATH=/usr/bin:/bin", "HOME=" + dir_.path(), "VUSK_CONFIG=" + dir_.path(),
                 "VUSK_HOME=" + daemon_->endpoint("quib"), std::string("VUSK_SIGNER=") + kRing0};
    const auto ran = testsupport::run(spawn);
    ASSERT_EQ(ran.status, 0) << ran.err;
  }

  testsupport::TempDir dir_{"vusk-fuse-home"};
  std::unique_ptr<testsupport::Daemon> daemon_;
  std::string mount_;
};

TEST_F(HomeLinkTest, AQuibHomeIsFollowed) {
  start_home();
  Home home(daemon_->endpoint("tcp"));
  home.put("live.txt", "first");
  const std::size_t mark = daemon_->output().size();
  auto run = start(daemon_->endpoint("quib"));
  EXPECT_EQ(read_file(mount_ + "/a/live.txt"), "first");
  // WATCH carries no history: only what is added after the subscription
  // reached the home shows through it.
  ASSERT_TRUE(daemon_->wait_for_output("RX: WATCH //g", mark)) << run->output();

  // Read once already, the file changes in the mount only through the
  // sync task; a new file shows as well.
  vusk_add("//g/a/live.txt", "second version");
  EXPECT_TRUE(eventually([&] { return read_file(mount_ + "/a/live.txt") == "second version"; }))
      << run->output();
  vusk_add("//g/a/added.txt", "added at the home");
  EXPECT_TRUE(eventually([&] { return read_file(mount_ + "/a/added.txt") == "added at the home"; }))
      << run->output();
  EXPECT_EQ(run->output().find("WATCH error"), std::string::npos) << run->output();

  run->signal(SIGTERM);
  EXPECT_EQ(run->wait(), 0) << run->output();
}

TEST_F(HomeLinkTest, ARefusedWatchIsAWatchErrorWithTheHomesReason) {
  start_home({"--disable", "WATCH"});
  auto run = start(daemon_->endpoint("quib"));
  const std::string line =
      "[warning] sync: WATCH error: INVALID: command disabled: \xF0\x9F\x96\xA7WATCH\n";
  EXPECT_TRUE(run->wait_for(line)) << run->output();
  EXPECT_EQ(run->output().find("sync: WATCH stream ended"), std::string::npos) << run->output();
  run->signal(SIGTERM);
  EXPECT_EQ(run->wait(), 0) << run->output();
}

// With the home stopped, a listing still answers from what is held here,
// and a write fails with EIO once the deadline has passed; both come back
// within a bound, and the mount works again once the home goes on.
TEST_F(HomeLinkTest, AStoppedHomeFailsCallsAtTheirDeadline) {
  for (const char* transport : {"tcp", "quib"}) {
    SCOPED_TRACE(transport);
    start_home();
    Home home(daemon_->endpoint("tcp"));
    home.put("held.txt", "held here");
    auto run = start(daemon_->endpoint(transport), {"--rw"}, {"PATH=/usr/bin:/bin", "VUSK_HOME_TIMEOUT=2"});
    // A loaded machine may make these outlast the short deadline; only the
    // calls made while the home is stopped are held to it.
    EXPECT_TRUE(eventually([&] { return read_file(mount_ + "/a/held.txt") == "held here"; })) << run->output();
    ASSERT_TRUE(eventually([&] { return write_through(mount_ + "/a/before.txt", "before") == 0; }))
        << run->output();

    ASSERT_EQ(::kill(daemon_->pid(), SIGSTOP), 0);
    // Each call in a task of its own: should one hang, the home goes on
    // and the test fails instead of hanging with it.
    auto listing = std::async(std::launch::async, [&] {
      std::vector<std::string> names;
      for (const auto& e : std::filesystem::directory_iterator(mount_ + "/a")) {
        names.push_back(e.path().filename().string());
      }
      std::sort(names.begin(), names.end());
      return names;
    });
    const bool listed = listing.wait_for(30s) == std::future_status::ready;
    auto writing = std::async(std::launch::async, [&] { return write_through(mount_ + "/a/during.txt", "x"); });
    const bool wrote = writing.wait_for(30s) == std::future_status::ready;
    ::kill(daemon_->pid(), SIGCONT);
    ASSERT_TRUE(listed);
    EXPECT_EQ(listing.get(), (std::vector<std::string>{"before.txt", "held.txt"}));
    ASSERT_TRUE(wrote);
    EXPECT_EQ(writing.get(), EIO);

    // Calls fail at once until the request given up on is answered.
    EXPECT_TRUE(eventually([&] { return write_through(mount_ + "/a/after.txt", "after") == 0; }))
        << run->output();
    EXPECT_EQ(home.data_at("//g/a/after.txt"), "after");
    run->signal(SIGTERM);
    EXPECT_EQ(run->wait(), 0) << run->output();
    daemon_.reset();
  }
}

// An unmount while the home is stopped and a request to it is still under
// way ends the run: nothing waits for the home.
TEST_F(HomeLinkTest, AStoppedHomeDoesNotHoldTheUnmount) {
  start_home();
  Home home(daemon_->endpoint("tcp"));
  home.put("held.txt", "held here");
  auto run = start(daemon_->endpoint("tcp"), {"--rw"}, {"PATH=/usr/bin:/bin", "VUSK_HOME_TIMEOUT=2"});
  EXPECT_EQ(read_file(mount_ + "/a/held.txt"), "held here");
  ASSERT_EQ(::kill(daemon_->pid(), SIGSTOP), 0);
  auto writing = std::async(std::launch::async, [&] { return write_through(mount_ + "/a/during.txt", "x"); });
  ASSERT_EQ(writing.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(writing.get(), EIO);
  ASSERT_EQ(::umount(mount_.c_str()), 0);
  EXPECT_EQ(run->wait(), 0) << run->output();
}

}  // namespace
}  // namespace vusk::fuse::programtest
