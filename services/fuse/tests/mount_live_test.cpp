// The whole client mounted for real over the fake tree: the kernel's own
// requests, seen through ordinary file calls. Needs root and /dev/fuse.
#include <fcntl.h>
#include <sys/mount.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/statvfs.h>
#include <dirent.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "fake_tree.hpp"
#include "vusk/fuse/embedded.hpp"
#include "vusk/testsupport/temp_dir.hpp"

namespace vusk::fuse {
namespace {

using testing::FakeFile;
using testing::FakeTree;

// The error code is swallowed, so a cancellation ends the wait normally and the flag is always
// set.
asio::awaitable<void> sleep_forever(bool* ended) {
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
  asio::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  *ended = true;
}

// The tree starts from files, and every commit is copied into committed for the test to read after
// the run.
class FakeBackend final : public ServiceBackend {
 public:
  std::map<std::string, FakeFile> files;
  std::map<std::string, FakeFile> committed;
  // A stand-in sync task: waits until it is aborted.
  bool sync_started = false;
  bool sync_ended = false;
  bool stop_seen_at_finish = false;
  std::shared_ptr<StopFlag> stop;
  asio::cancellation_signal cancel;

  // The stop flag is kept for finish_sync to read; the task is bound to cancel's slot so
  // finish_sync can end it.
  void start_sync(asio::io_context& io, std::shared_ptr<StopFlag> s) override {
    sync_started = true;
    stop = std::move(s);
    asio::co_spawn(io, sleep_forever(&sync_ended),
                   asio::bind_cancellation_slot(cancel.slot(), asio::detached));
  }
  // Records whether stop was already requested, cancels the task, then runs handlers one at a time
  // until it reports it ended or io has nothing left to run.
  void finish_sync(asio::io_context& io) override {
    stop_seen_at_finish = stop->stop_requested();
    cancel.emit(asio::cancellation_type::terminal);
    while (!sync_ended && io.run_one() > 0) {
    }
  }

  Result<void> prepare(const InProcessRuntimeConfig&, asio::io_context&) override { return {}; }
  // mirror points at committed, which lives in the fixture and so outlives each mount made from
  // it.
  std::unique_ptr<FsTree> make_tree(const InProcessRuntimeConfig& config,
                                    InodeTable inodes) override {
    auto tree = std::make_unique<FakeTree>(config.rw, std::move(inodes));
    tree->files = files;
    tree->mirror = &committed;
    return tree;
  }
};

// Needs the exact point between spaces, unlike the prefix match used in the CLI test.
bool mounted(const std::string& point) {
  std::ifstream in("/proc/self/mounts");
  std::string line;
  while (std::getline(in, line)) {
    if (line.find(" " + point + " ") != std::string::npos) return true;
  }
  return false;
}

// An unopenable file reads as an empty string.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// "." and ".." are included; the result is sorted, or empty if the directory can't be opened.
std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) out.emplace_back(e->d_name);
  ::closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

// One run in a thread of its own, mounted on a fresh directory.
class LiveMount {
 public:
  // The thread starts in the body, after every member is built, and the constructor blocks until
  // the run sends its readiness message. ready_ is true only for an InProcessRuntimeReady one.
  LiveMount(FakeBackend& backend, bool rw, bool signals = false)
      : dir_("vusk-fuse-live"), point_(dir_.path() + "/m") {
    ::mkdir(point_.c_str(), 0755);
    config_.home = "unused";
    config_.mount = point_;
    config_.rw = rw;
    auto channel = make_readiness_channel();
    RunSettings settings;
    settings.announce = true;
    settings.stop_on_signals = signals;
    settings.readiness.emplace(std::move(channel.sender));
    thread_ = std::thread([this, &backend, s = std::move(settings)]() mutable {
      result_ = run_service(config_, stop_, std::move(s), backend, out_);
    });
    auto ready = channel.receiver.receive();
    ready_ = ready && std::holds_alternative<InProcessRuntimeReady>(*ready);
  }
  // A run already joined is not joined again; the lazy unmount clears any mount a failed run left
  // behind.
  ~LiveMount() {
    stop_->request_stop();
    if (thread_.joinable()) thread_.join();
    ::umount2(point_.c_str(), MNT_DETACH);
  }
  bool ready() const { return ready_; }
  const std::string& point() const { return point_; }
  std::shared_ptr<StopFlag> stop() { return stop_; }
  // Waits for the run to end and gives its outcome.
  Result<void> join() {
    thread_.join();
    return std::move(result_);
  }
  std::string announced() const { return out_.text(); }

 private:
  testsupport::TempDir dir_;
  std::string point_;
  InProcessRuntimeConfig config_;
  std::shared_ptr<StopFlag> stop_ = std::make_shared<StopFlag>();
  StringWriter out_;
  Result<void> result_;
  std::thread thread_;
  bool ready_ = false;
};

// The first file has content and an mtime with nanoseconds; the second, one level deeper, has a
// stored mode and an owner.
class FuseLive : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting directly needs root";
    if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no usable /dev/fuse";
    backend_.files["//g/a/file"] = {"hello", {}, {2000, 5}};
    backend_.files["//g/a/sub/deep"] = {"x", {0600, 7, 8}, {}};
  }
  FakeBackend backend_;
};

// Defaults 0555 and 0444 apply, while the stored 0600 and uid 7 show through. Opening for writing
// gives EROFS, and statvfs carries statfs_reply's values plus the read-only flag. Stopping by flag
// must start the sync, show stop to finish_sync and end the task.
TEST_F(FuseLive, ReadOnlyMount) {
  LiveMount m(backend_, false);
  ASSERT_TRUE(m.ready());
  EXPECT_TRUE(mounted(m.point()));
  EXPECT_EQ(m.announced(), "vusk-fuse mounted on " + m.point() + "\n");
  struct stat st {};
  ASSERT_EQ(::stat(m.point().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode, S_IFDIR | 0555u);
  EXPECT_EQ(names_in(m.point() + "/g/a"), (std::vector<std::string>{".", "..", "file", "sub"}));
  EXPECT_EQ(slurp(m.point() + "/g/a/file"), "hello");
  ASSERT_EQ(::stat((m.point() + "/g/a/file").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode, S_IFREG | 0444u);
  EXPECT_EQ(st.st_size, 5);
  EXPECT_EQ(st.st_mtim.tv_sec, 2000);
  EXPECT_EQ(st.st_mtim.tv_nsec, 5);
  ASSERT_EQ(::stat((m.point() + "/g/a/sub/deep").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode, S_IFREG | 0600u);
  EXPECT_EQ(st.st_uid, 7u);
  errno = 0;
  EXPECT_EQ(::open((m.point() + "/g/a/file").c_str(), O_WRONLY), -1);
  EXPECT_EQ(errno, EROFS);
  struct statvfs vfs {};
  ASSERT_EQ(::statvfs(m.point().c_str(), &vfs), 0);
  EXPECT_EQ(vfs.f_bsize, 4096u);
  EXPECT_EQ(vfs.f_namemax, 255u);
  EXPECT_EQ(vfs.f_blocks, 0u);
  EXPECT_TRUE(vfs.f_flag & ST_RDONLY);

  m.stop()->request_stop();
  auto ran = m.join();
  EXPECT_TRUE(ran) << ran.error().message();
  EXPECT_FALSE(mounted(m.point()));
  EXPECT_TRUE(backend_.sync_started);
  EXPECT_TRUE(backend_.stop_seen_at_finish);
  EXPECT_TRUE(backend_.sync_ended);
}

// Files are created, appended to and cut, a mode is changed, and a directory is made and removed.
// rename is not supported (ENOSYS). The checks at the end read the committed copies, so each
// change must have been committed by the time the run ends.
TEST_F(FuseLive, ReadWriteMount) {
  LiveMount m(backend_, true);
  ASSERT_TRUE(m.ready());
  const std::string dir = m.point() + "/g/a";
  {
    std::ofstream out(dir + "/new", std::ios::binary);
    out << "data";
  }
  EXPECT_EQ(slurp(dir + "/new"), "data");
  {
    std::ofstream out(dir + "/file", std::ios::binary | std::ios::app);
    out << " world";
  }
  // As truncate(1) does it: open, cut, close.
  const int fd = ::open((dir + "/new").c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(::ftruncate(fd, 2), 0);
  EXPECT_EQ(::close(fd), 0);
  EXPECT_EQ(::chmod((dir + "/file").c_str(), 0600), 0);
  EXPECT_EQ(::mkdir((dir + "/d").c_str(), 0755), 0);
  struct stat st {};
  ASSERT_EQ(::stat((dir + "/d").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  errno = 0;
  EXPECT_EQ(::rename((dir + "/file").c_str(), (dir + "/moved").c_str()), -1);
  EXPECT_EQ(errno, ENOSYS);
  EXPECT_EQ(::rmdir((dir + "/d").c_str()), 0);
  // Past the buffer limit: refused, and the mount goes on.
  const int big = ::open((dir + "/file").c_str(), O_WRONLY);
  ASSERT_GE(big, 0);
  errno = 0;
  // Offset 2^41 is past FakeTree's default buffer_limit of 2^40, so write returns EFBIG before any
  // buffer is made.
  EXPECT_EQ(::pwrite(big, "x", 1, off_t{1} << 41), -1);
  EXPECT_EQ(errno, EFBIG);
  ::close(big);
  { std::ofstream(dir + "/gone") << "x"; }
  EXPECT_EQ(::unlink((dir + "/gone").c_str()), 0);
  EXPECT_NE(::access((dir + "/gone").c_str(), F_OK), 0);

  // Unmounted from outside: the run ends normally.
  ASSERT_EQ(::umount2(m.point().c_str(), MNT_DETACH), 0);
  auto ran = m.join();
  EXPECT_TRUE(ran) << ran.error().message();
  EXPECT_EQ(backend_.committed["//g/a/file"].data, "hello world");
  EXPECT_EQ(backend_.committed["//g/a/file"].meta.mode, 0600u);
  EXPECT_EQ(backend_.committed["//g/a/new"].data, "da");
}

// With stop_on_signals set, SIGTERM sent to this process must end the run cleanly and unmount.
TEST_F(FuseLive, TerminationSignalUnmounts) {
  LiveMount m(backend_, false, true);
  ASSERT_TRUE(m.ready());
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  auto ran = m.join();
  EXPECT_TRUE(ran) << ran.error().message();
  EXPECT_FALSE(mounted(m.point()));
}

// Runs `body` in a child process as uid and gid 65534; true when it exits 0.
template <class Body>
bool as_nobody(Body body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
        ::setresuid(65534, 65534, 65534) != 0) {
      ::_exit(2);
    }
    ::_exit(body() ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child killed by a signal counts as failure, as does any nonzero exit.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string mount_type(const std::string& point) {
  std::ifstream in("/proc/self/mounts");
  std::string source, target, type;
  std::string rest;
  // Reads the first three fields of each line and throws away the rest; "" means nothing is
  // mounted there.
  while (in >> source >> target >> type && std::getline(in, rest)) {
    if (target == point) return type;
  }
  return "";
}

// The base directory is opened to 0755 so nobody can reach the mount point, which nobody owns.
// Without root, the mount must go through fusermount3, which the run's mount type shows.
// Unmounting with fusermount3 -u must end the run successfully and leave nothing mounted.
TEST_F(FuseLive, UnprivilegedMountGoesThroughFusermount3) {
  if (::access("/usr/bin/fusermount3", X_OK) != 0) GTEST_SKIP() << "no fusermount3";
  // A place the unprivileged user may mount on.
  char base_template[] = "/tmp/vusk-fuse-nobody-XXXXXX";
  ASSERT_NE(::mkdtemp(base_template), nullptr);
  const std::string base = base_template;
  ::chmod(base.c_str(), 0755);
  const std::string point = base + "/m";
  ASSERT_EQ(::mkdir(point.c_str(), 0755), 0);
  ASSERT_EQ(::chown(point.c_str(), 65534, 65534), 0);

  const bool ok = as_nobody([&] {
    InProcessRuntimeConfig config;
    config.home = "unused";
    config.mount = point;
    auto channel = make_readiness_channel();
    RunSettings settings;
    settings.announce = false;
    settings.readiness.emplace(std::move(channel.sender));
    Result<void> result;
    std::thread run([&] {
      StringWriter out;
      result = run_service(config, std::make_shared<StopFlag>(), std::move(settings), backend_, out);
    });
    auto ready = channel.receiver.receive();
    bool good = ready && std::holds_alternative<InProcessRuntimeReady>(*ready);
    good = good && mount_type(point) == "fuse.vusk-fuse";
    good = good && slurp(point + "/g/a/file") == "hello";
    // Ended from outside by the mount program itself.
    good = good && std::system(("fusermount3 -u " + point).c_str()) == 0;
    run.join();
    // The mount must be gone in the child too, not only as the parent sees it afterwards.
    return good && result.has_value() && mount_type(point).empty();
  });
  EXPECT_TRUE(ok);
  EXPECT_EQ(mount_type(point), "");
  ::umount2(point.c_str(), MNT_DETACH);
  ::rmdir(point.c_str());
  ::rmdir(base.c_str());
}

}  // namespace
}  // namespace vusk::fuse
