/*
 * Runs the built vusk_fuse as a child process and collects its merged stdout and stderr on a
 * reader thread, so tests can wait for a line, send signals and read the exit status. A blocking
 * client signed as kRing0 stores, puts and fetches packets at the home so tests can arrange
 * content and check what arrived. The fixture skips unless run as root with a usable /dev/fuse,
 * starts a vuskd, makes a mount point and detaches any mount left behind. start() builds the
 * standard arguments against the daemon's TCP endpoint and returns only once the program has
 * announced its mount, or that wait has failed.
 */
#pragma once
// The built vusk_fuse run against the harness's vuskd: a run of the
// program with its output, requests to the home as ring0, and a fixture
// with a mount point and a started home.

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "vusk/client/client.hpp"
#include "vusk/client/reply_reader.hpp"
#include "vusk/packet/build.hpp"
#include "vusk/packet/read.hpp"
#include "vusk/packet/tai.hpp"
#include "vusk/testsupport/daemon.hpp"
#include "vusk/testsupport/temp_dir.hpp"

namespace vusk::fuse::programtest {

using namespace std::chrono_literals;

// The signer used for the program, the client and the CLI helpers alike, so all of them act as the
// same identity at the home.
inline constexpr const char* kRing0 = "ring1:ring0|quaz";
// Put in front of each command name sent to the home, as in STORE and GET below.
inline constexpr std::string_view kCommandMark = "\xF0\x9F\x96\xA7";

// A match needs the directory with a space on each side, which is how the mount-point field sits
// within a line.
inline bool mounted_at(const std::string& dir) {
  std::ifstream in("/proc/self/mounts");
  std::string line;
  while (std::getline(in, line)) {
    if (line.find(" " + dir + " ") != std::string::npos) return true;
  }
  return false;
}

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// One run of the program, its standard output and error collected
// together. `prefix` runs before it (setpriv); `env` non-empty replaces the
// environment.
class FuseRun {
 public:
  explicit FuseRun(std::vector<std::string> args, std::vector<std::string> prefix = {},
                   std::vector<std::string> env = {}) {
    int fds[2];
    // O_CLOEXEC keeps both pipe ends out of the program; dup2 onto fds 1 and 2 clears that flag on
    // the copies, so only stdout and stderr reach it.
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    // The prefix comes first, so argv[0] is the prefix program when one is given; execv does no
    // PATH search, so it must be a path.
    std::vector<std::string> all = std::move(prefix);
    all.push_back(VUSK_FUSE_BINARY);
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // argv and envp point into `all` and `env`, which stay alive until the child has called exec.
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(fds[1], 1);
      ::dup2(fds[1], 2);
      // An empty env makes the child inherit this process's environment through execv.
      if (env.empty()) {
        ::execv(argv[0], argv.data());
      } else {
        ::execve(argv[0], argv.data(), envp.data());
      }
      ::_exit(127);
    }
    ::close(fds[1]);
    // The reader ends only at end of file, which comes once every holder of the write end, the
    // program and any child it started, has closed it.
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
  // A run not yet reaped is killed and given 5 s to be collected; the join then waits for the
  // reader to reach end of file.
  ~FuseRun() {
    if (status_ < 0) {
      ::kill(pid_, SIGKILL);
      wait(5s);
    }
    if (reader_.joinable()) reader_.join();
  }

  // Returns true as soon as the text appears anywhere in the output gathered so far, or false once
  // the limit passes.
  bool wait_for(std::string_view needle, std::chrono::milliseconds limit = 20s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return output_.find(needle) != std::string::npos; });
  }
  std::string output() {
    std::lock_guard lock(mutex_);
    return output_;
  }
  pid_t pid() const { return pid_; }
  void signal(int sig) { ::kill(pid_, sig); }
  // The exit status, 128 + n after signal n, -1 when still running.
  int wait(std::chrono::milliseconds limit = 20s) {
    // Polls every 10 ms; once the status has been collected it is kept, so later calls return it
    // at once without calling waitpid.
    const auto until = std::chrono::steady_clock::now() + limit;
    while (status_ < 0 && std::chrono::steady_clock::now() < until) {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        // A process not ended by exit is taken to be ended by a signal, and the status becomes 128
        // plus that signal.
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
  // Each step of parsing and connecting is unwrapped with value(), so a bad endpoint or signer
  // throws here, in construction.
  explicit Home(const std::string& endpoint)
      : client_(client::connect(client::parse_via(endpoint).value(),
                                client::Signer::parse(kRing0).value())
                    .value()) {
    EXPECT_TRUE(client_.hello());
  }

  void store(std::string_view packet_bytes) {
    // Each ASSERT only returns from store, not from the calling test, which still fails but goes
    // on running.
    auto sent = client_.send(std::string(kCommandMark) + "STORE", packet_bytes);
    ASSERT_TRUE(sent) << sent.error().to_string();
    auto reply = client_.read_packet_bytes();
    ASSERT_TRUE(reply) << reply.error().to_string();
    ASSERT_TRUE(client::internal::accept_packet(std::move(*reply), std::nullopt));
  }

  void put(std::string_view location, std::string_view data,
           std::initializer_list<packet::HeaderPair> headers = {}) {
    // The packet sits in group g and area a at `location`, stamped with the current time and
    // carrying `data`.
    store(packet::create_plex("g", "a", location, packet::Tai::now().text(), headers, data).value());
  }

  // The stored packet at `urc`, or the error text.
  std::string get(std::string_view urc) {
    // Failures come back as text, not as test failures, so callers can compare the result or print
    // it.
    if (!client_.send(std::string(kCommandMark) + "GET", urc)) return "send failed";
    auto reply = client_.read_packet_bytes();
    if (!reply) return reply.error().to_string();
    auto p = client::internal::accept_packet(std::move(*reply), std::nullopt);
    if (!p) return p.error().to_string();
    return std::move(*p).into_bytes();
  }

  std::string data_at(std::string_view urc) {
    const std::string bytes = get(urc);
    // Text that does not parse as a packet, including an error from get, comes back prefixed with
    // "not a packet: ".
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
    // A port of 0 means the daemon never started listening on TCP; the daemon's output is shown to
    // explain why.
    ASSERT_NE(daemon_->port("tcp"), 0) << daemon_->output();
    mount_ = dir_.path() + "/m";
    ASSERT_EQ(::mkdir(mount_.c_str(), 0755), 0);
  }
  void TearDown() override {
    // The lazy detach also clears a mount whose program was killed and can no longer unmount it.
    if (!mount_.empty() && mounted_at(mount_)) ::umount2(mount_.c_str(), MNT_DETACH);
  }

  // The extra arguments go after the standard ones; the mount wait uses EXPECT, so the run is
  // returned even when the message never comes.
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

}  // namespace vusk::fuse::programtest
