// The built vusk_fuse mounted as root against a running vuskd: content put
// at the home shows through the mount, files written through the mount
// arrive at the home, and the run ends cleanly on unmount and on SIGTERM.

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "vusk/client/client.hpp"
#include "vusk/client/reply_reader.hpp"
#include "vusk/packet/build.hpp"
#include "vusk/packet/read.hpp"
#include "vusk/packet/tai.hpp"
#include "vusk/testsupport/daemon.hpp"
#include "vusk/testsupport/spawn.hpp"
#include "vusk/testsupport/temp_dir.hpp"

namespace vusk::fuse {
namespace {

using namespace std::chrono_literals;

constexpr const char* kRing0 = "ring1:ring0|quaz";
constexpr std::string_view kCommandMark = "\xF0\x9F\x96\xA7";

bool mounted_at(const std::string& dir) {
  std::ifstream in("/proc/self/mounts");
  std::string line;
  while (std::getline(in, line)) {
    if (line.find(" " + dir + " ") != std::string::npos) return true;
  }
  return false;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// One run of the program, its standard output and error collected together.
class FuseRun {
 public:
  explicit FuseRun(std::vector<std::string> args) {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(fds[1], 1);
      ::dup2(fds[1], 2);
      std::vector<char*> argv;
      std::string program = VUSK_FUSE_BINARY;
      argv.push_back(program.data());
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(program.c_str(), argv.data());
      ::_exit(127);
    }
    ::close(fds[1]);
    reader_ = std::thread([this, fd = fds[0]] {
      char buf[4096];
      for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        std::lock_guard lock(mutex_);
        output_.append(buf, static_cast<std::size_t>(n));
        changed_.notify_all();
      }
      ::close(fd);
    });
  }
  ~FuseRun() {
    if (status_ < 0) {
      ::kill(pid_, SIGKILL);
      wait(5s);
    }
    if (reader_.joinable()) reader_.join();
  }

  bool wait_for(std::string_view needle, std::chrono::milliseconds limit = 20s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return output_.find(needle) != std::string::npos; });
  }
  std::string output() {
    std::lock_guard lock(mutex_);
    return output_;
  }
  void signal(int sig) { ::kill(pid_, sig); }
  // The exit status, 128 + n after signal n, -1 when still running.
  int wait(std::chrono::milliseconds limit = 20s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (status_ < 0 && std::chrono::steady_clock::now() < until) {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
    return status_;
  }

 private:
  pid_t pid_ = -1;
  int status_ = -1;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string output_;
};

// Requests to the home as ring0, through the blocking client.
class Home {
 public:
  explicit Home(const std::string& endpoint)
      : client_(client::connect(client::parse_via(endpoint).value(),
                                client::Signer::parse(kRing0).value())
                    .value()) {
    EXPECT_TRUE(client_.hello());
  }

  void store(std::string_view packet_bytes) {
    ASSERT_TRUE(client_.send(std::string(kCommandMark) + "STORE", packet_bytes));
    auto reply = client_.read_packet_bytes();
    ASSERT_TRUE(reply);
    ASSERT_TRUE(client::internal::accept_packet(std::move(*reply), std::nullopt));
  }

  void put(std::string_view location, std::string_view data,
           std::initializer_list<packet::HeaderPair> headers = {}) {
    store(packet::create_plex("g", "a", location, packet::Tai::now().text(), headers, data).value());
  }

  // The stored packet at `urc`, or the error text.
  std::string get(std::string_view urc) {
    if (!client_.send(std::string(kCommandMark) + "GET", urc)) return "send failed";
    auto reply = client_.read_packet_bytes();
    if (!reply) return reply.error().to_string();
    auto p = client::internal::accept_packet(std::move(*reply), std::nullopt);
    if (!p) return p.error().to_string();
    return std::move(*p).into_bytes();
  }

  std::string data_at(std::string_view urc) {
    const std::string bytes = get(urc);
    auto p = packet::read_packet_view(bytes);
    if (!p) return "not a packet: " + bytes;
    return std::string(p->data());
  }

 private:
  client::Client client_;
};

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting directly needs root";
    if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no usable /dev/fuse";
    testsupport::DaemonOptions options;
    options.program = VUSKD_BINARY;
    daemon_ = std::make_unique<testsupport::Daemon>(std::move(options));
    ASSERT_NE(daemon_->port("tcp"), 0) << daemon_->output();
    mount_ = dir_.path() + "/m";
    ASSERT_EQ(::mkdir(mount_.c_str(), 0755), 0);
  }
  void TearDown() override {
    if (!mount_.empty() && mounted_at(mount_)) ::umount2(mount_.c_str(), MNT_DETACH);
  }

  std::unique_ptr<FuseRun> start(std::vector<std::string> extra) {
    std::vector<std::string> args = {"--home", daemon_->endpoint("tcp"), "--signer", kRing0,
                                     "--root", "//g", "--mount", mount_};
    args.insert(args.end(), extra.begin(), extra.end());
    auto run = std::make_unique<FuseRun>(std::move(args));
    EXPECT_TRUE(run->wait_for("vusk-fuse mounted on " + mount_ + "\n")) << run->output();
    return run;
  }

  testsupport::TempDir dir_{"vusk-fuse-program"};
  std::unique_ptr<testsupport::Daemon> daemon_;
  std::string mount_;
};

TEST_F(ProgramTest, ReadOnlyShowsHomeContentAndEndsOnSigterm) {
  Home home(daemon_->endpoint("tcp"));
  home.put("docs/readme.txt", "hello from the home\n");
  home.put("docs/private.txt", "secret", {{"Stat-Mode", "0600"}});
  auto run = start({});

  EXPECT_EQ(read_file(mount_ + "/a/docs/readme.txt"), "hello from the home\n");
  struct stat st {};
  ASSERT_EQ(::stat((mount_ + "/a/docs/readme.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode, static_cast<mode_t>(S_IFREG | 0444));
  EXPECT_EQ(st.st_size, 20);
  ASSERT_EQ(::stat((mount_ + "/a/docs").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode, static_cast<mode_t>(S_IFDIR | 0555));
  ASSERT_EQ(::stat((mount_ + "/a/docs/private.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  errno = 0;
  EXPECT_LT(::open((mount_ + "/a/docs/readme.txt").c_str(), O_WRONLY), 0);
  EXPECT_EQ(errno, EROFS);

  struct statvfs vfs {};
  ASSERT_EQ(::statvfs(mount_.c_str(), &vfs), 0);
  EXPECT_EQ(vfs.f_bsize, 4096u);
  EXPECT_EQ(vfs.f_namemax, 255u);
  EXPECT_EQ(vfs.f_blocks, 0u);

  run->signal(SIGTERM);
  EXPECT_EQ(run->wait(), 0) << run->output();
  EXPECT_FALSE(mounted_at(mount_));
}

TEST_F(ProgramTest, WritesArriveAtTheHomeAndUmountEndsTheRun) {
  Home home(daemon_->endpoint("tcp"));
  home.put("old.txt", "old");
  auto run = start({"--rw"});

  {
    std::ofstream out(mount_ + "/a/new.txt", std::ios::binary);
    out << "written through the mount";
  }
  EXPECT_EQ(home.data_at("//g/a/new.txt"), "written through the mount") << run->output();
  {
    std::ofstream out(mount_ + "/a/old.txt", std::ios::binary | std::ios::app);
    out << "+more";
  }
  EXPECT_EQ(home.data_at("//g/a/old.txt"), "old+more") << run->output();
  ASSERT_EQ(::chmod((mount_ + "/a/old.txt").c_str(), 0600), 0);
  const std::string headers = home.get("//g/a/old.txt");
  EXPECT_NE(headers.find("Stat-Mode: 0600"), std::string::npos) << headers;

  errno = 0;
  EXPECT_NE(::rename((mount_ + "/a/old.txt").c_str(), (mount_ + "/a/moved.txt").c_str()), 0);
  EXPECT_EQ(errno, ENOSYS);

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
  const auto until = std::chrono::steady_clock::now() + 2s;
  std::string seen;
  while (std::chrono::steady_clock::now() < until) {
    seen = read_file(mount_ + "/a/live.txt");
    if (seen == "second version") break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(seen, "second version") << run->output();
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
  for (const Case& c : cases) {
    FuseRun run(c.args);
    EXPECT_EQ(run.wait(), 1) << c.name;
    // The error line is the last one; log lines may come before it.
    const std::string out = "\n" + run.output();
    auto at = out.rfind("\nerror: ");
    if (at != std::string::npos) ++at;
    ASSERT_NE(at, std::string::npos) << c.name << out;
    EXPECT_EQ(out.substr(at, c.err_prefix.size()), c.err_prefix) << c.name << out;
    EXPECT_EQ(out.find('\n', at), out.size() - 1) << c.name << out;
    EXPECT_FALSE(mounted_at(mount_)) << c.name;
  }
}

}  // namespace
}  // namespace vusk::fuse
