// vuskd as a user starts it: options that stop early, the announcement,
// the PID file and the instance lock, stale sockets, daemon mode, the PHC
// check and the bind specs.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "vusk/testsupport/daemon.hpp"
#include "vusk/testsupport/spawn.hpp"
#include "vusk/testsupport/temp_dir.hpp"

namespace vusk::vuskd {
namespace {

namespace fs = std::filesystem;
using testsupport::Daemon;
using testsupport::DaemonOptions;
using testsupport::Ran;
using testsupport::Spawn;
using testsupport::TempDir;

// Reads the whole file as bytes, giving an empty string when the file is missing or cannot be
// opened.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The PID file's text once the daemon has written it: it is written after
// the start-up lines (the process may still be detaching), so a reader that
// saw those lines can still find it empty for a moment.
std::string read_pid_file(const std::string& path) {
  std::string text;
  // Polls up to 400 times, 50 ms apart, so it waits about 20 seconds at most and returns an empty
  // string if the file never gets any text.
  for (int i = 0; i < 400 && text.empty(); ++i) {
    text = read_file(path);
    if (text.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return text;
}

// Throws if the directory does not exist, so this check also fails the test when the directory has
// gone.
bool dir_empty(const std::string& dir) { return fs::is_empty(dir); }

// Held by every test that binds the default ports, so that the test runner's
// parallel processes take them one at a time.
class DefaultPortsLock {
 public:
  // Every test process opens the same fixed path and takes an exclusive flock, which blocks until
  // the previous holder closes its descriptor. O_CLOEXEC keeps the descriptor out of any spawned
  // daemon, so the lock ends with this object and not with a child.
  DefaultPortsLock() : fd_(::open("/tmp/vusk-default-ports.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
    EXPECT_GE(fd_, 0);
    EXPECT_EQ(::flock(fd_, LOCK_EX), 0);
  }
  // Closing the descriptor is what releases the flock. A second process waiting in the constructor
  // goes on from here.
  ~DefaultPortsLock() { ::close(fd_); }
  // Copies are deleted because two objects would close the same descriptor twice.
  DefaultPortsLock(const DefaultPortsLock&) = delete;
  DefaultPortsLock& operator=(const DefaultPortsLock&) = delete;

 private:
  int fd_;
};

// Runs vuskd in `cwd` with `args`; standard input closed.
Ran vuskd(const std::string& cwd, std::vector<std::string> args,
          std::vector<std::string> env = {}) {
  // PATH is appended after the caller's entries, so every run has it whatever else the caller
  // passes.
  env.push_back("PATH=/usr/bin:/bin");
  Spawn spawn{VUSKD_BINARY, std::move(args), "", testsupport::Stdin::Closed,
              testsupport::Stdout::Pipe, std::move(env), cwd};
  // The returned Ran carries the exit status and the text written to stdout (out) and stderr
  // (err).
  return testsupport::run(spawn);
}

// Each run uses the same empty cwd, and the check at the end proves that none of these early exits
// leaves a file behind.
TEST(VuskdEarlyExit, HelpVersionManualAndBadOptionsTouchNothing) {
  TempDir cwd("vuskd-early");
  // --help wins over --manual: status is 0 and the full help text is printed, exactly 1659 bytes.
  const Ran help = vuskd(cwd.path(), {"--help", "--manual", "010"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out.size(), 1659u);
  EXPECT_TRUE(help.out.starts_with("VUSK Socket Repo\nUsage: vuskd [OPTIONS]\n\nOPTIONS:\n"));
  EXPECT_TRUE(help.out.ends_with("(default: info in daemon mode)\n\n"));

  const Ran version = vuskd(cwd.path(), {"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_TRUE(version.out.starts_with("vuskd 0.1.0 (")) << version.out;

  // Manual page names match case-sensitively: "RING2" finds page 060, while "ring2" below lists
  // the pages on stderr and exits 0 with empty stdout.
  const Ran ring2 = vuskd(cwd.path(), {"--manual", "RING2"});
  EXPECT_EQ(ring2.status, 0);
  EXPECT_TRUE(ring2.out.starts_with("=== 060-RING2.md ===\n# VUSK Ring2 Authentication\n"))
      << ring2.out;

  const Ran lower = vuskd(cwd.path(), {"--manual", "ring2"});
  EXPECT_EQ(lower.status, 0);
  EXPECT_EQ(lower.out, "");
  EXPECT_EQ(lower.err,
            "Man page not found: ring2\nAvailable pages:\n"
            "  010 (010-PACKETS.md)\n  020 (020-URC.md)\n  022 (022-FILESYSTEM-STORAGE.md)\n"
            "  030 (030-BASIC-COMMANDS.md)\n  040 (040-ACCESS-CONTROL.md)\n"
            "  050 (050-RING1.md)\n  060 (060-RING2.md)\n  070 (070-CONVENTIONS.md)\n");

  // An unknown option still prints the same help to stdout, so the two outputs must be identical,
  // but exits with status 1 and two error lines on stderr.
  const Ran bogus = vuskd(cwd.path(), {"--bogus", "--help"});
  EXPECT_EQ(bogus.status, 1);
  EXPECT_EQ(bogus.out, help.out);
  EXPECT_EQ(bogus.err, "Error: Unrecognized option: 'bogus'\nError: invalid args\n");
  EXPECT_TRUE(dir_empty(cwd.path()));
}

TEST(VuskdStart, AnnouncesLocksAndCleansUp) {
  // The Unix spec uses {dir}, and the announcement below shows that the socket lands inside the
  // repository directory.
  auto daemon = std::make_unique<Daemon>(
      DaemonOptions{VUSKD_BINARY, {"tcp+127.0.0.1:0", "unix+{dir}/s.sock"}, {}, {}});
  const std::string repo = daemon->dir() + "/repo";
  const std::string out = daemon->output();
  // The announcement gives the real TCP port chosen for ":0", followed by the Unix socket, in bind
  // order and comma-separated.
  EXPECT_NE(out.find("# VUSK Socket Repo starting...\nVUSKD_REPO=" + repo + "\nVUSKD_LISTEN=tcp+127.0.0.1:" +
                     std::to_string(daemon->port("tcp")) + ",unix+" + repo + "/s.sock\n"),
            std::string::npos)
      << out;
  const std::string pid_file = repo + "/vusk-socket.pid";
  // The PID file holds the daemon's PID and its TCP port separated by a space, for example "4242
  // 39001", followed by a newline.
  const std::string holder =
      std::to_string(daemon->pid()) + " " + std::to_string(daemon->port("tcp"));
  EXPECT_EQ(read_pid_file(pid_file), holder + "\n");

  // A second instance on the same repository must refuse to start. Its error quotes the PID file's
  // text without the trailing newline.
  const Ran second = vuskd(daemon->dir(), {"--path", repo, "--bind", "tcp+127.0.0.1:0"});
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.err, "Error: Another instance is already running (PID file: " + pid_file +
                            ", PID: " + holder + ")\n");

  // A clean stop returns 0 and must remove both the PID file and the Unix socket it created.
  EXPECT_EQ(daemon->stop(), 0) << daemon->output();
  EXPECT_NE(daemon->output().find("Socket repo shutting down"), std::string::npos);
  EXPECT_FALSE(fs::exists(pid_file));
  EXPECT_FALSE(fs::exists(repo + "/s.sock"));
}

TEST(VuskdStart, AStaleSocketIsReportedAndReplaced) {
  TempDir dir("vuskd-stale");
  const std::string repo = dir.path() + "/repo";
  const std::string sock = repo + "/s.sock";
  // These arguments are used only later, for the run that finds a regular file at the socket path.
  std::vector<std::string> args{"--path", repo, "--bind", "tcp+127.0.0.1:0", "--bind",
                                "unix+" + sock};
  {
    // The first daemon is killed outright so that it cannot remove its socket, which leaves a
    // stale socket file on disk.
    Daemon first({VUSKD_BINARY, {"tcp+127.0.0.1:0", "unix+{dir}/s.sock"}, {}, {}});
    ::kill(first.pid(), SIGKILL);
    // stop() reports death by signal as 128 plus the signal number, so SIGKILL (9) gives 137.
    EXPECT_EQ(first.stop(), 128 + SIGKILL);
    ASSERT_TRUE(fs::exists(first.dir() + "/repo/s.sock"));
    Daemon again({VUSKD_BINARY, {"tcp+127.0.0.1:0", "unix+" + first.dir() + "/repo/s.sock"},
                  {}, {}});
    // The second daemon has its own directory; point it at the first's socket.
    EXPECT_NE(again.output().find("Removing stale socket: " + first.dir() + "/repo/s.sock\n"),
              std::string::npos)
        << again.output();
    // The second daemon could replace the stale socket, so it still stops cleanly.
    EXPECT_EQ(again.stop(), 0);
  }
  // A regular file in the way is never removed.
  fs::create_directories(repo);
  // The path now holds ordinary data rather than a socket. The daemon must fail to bind and leave
  // the content "keep" untouched.
  std::ofstream(sock) << "keep";
  const Ran refused = vuskd(dir.path(), args);
  EXPECT_EQ(refused.status, 1);
  EXPECT_TRUE(refused.err.starts_with("Error: failed to bind Unix socket " + sock + "\n"))
      << refused.err;
  EXPECT_EQ(read_file(sock), "keep");
}

// With --daemon the launching process exits once the daemon has detached. The repository path
// "rel" is relative to cwd.
TEST(VuskdStart, DaemonModeWithARelativePath) {
  TempDir dir("vuskd-daemon");
  // The Unix socket path is relative too, and it resolves under the same cwd.
  const Ran started = vuskd(dir.path(), {"--daemon", "--path", "rel", "--bind", "tcp+127.0.0.1:0",
                                         "--bind", "unix+rel/d.sock"});
  EXPECT_EQ(started.status, 0) << started.err;
  // The announced repository is the canonical absolute form of cwd/rel, so the expectation
  // canonicalises the temp path before appending "/rel".
  EXPECT_NE(started.out.find("VUSKD_REPO=" + fs::canonical(dir.path()).string() + "/rel\n"),
            std::string::npos)
      << started.out;
  const std::string pid_file = dir.path() + "/rel/vusk-socket.pid";
  const std::string text = read_pid_file(pid_file);
  ASSERT_FALSE(text.empty());
  // std::stol stops at the space, so only the PID is taken from "PID PORT".
  const pid_t pid = static_cast<pid_t>(std::stol(text));
  EXPECT_NE(pid, 0);
  // The daemon logs into log.current, at info level by default.
  const std::string log_file = dir.path() + "/rel/log.current";
  // Waits up to about 20 seconds for the detached daemon to report that it is listening in its log
  // file, since stdout is no longer followed.
  for (int i = 0; i < 400 && read_file(log_file).find("Socket repo listening") == std::string::npos;
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_NE(read_file(log_file).find("VUSK daemon starting with args"), std::string::npos);
  ::kill(pid, SIGTERM);
  // The PID file vanishing is the sign that shutdown has finished, so the checks below run only
  // after that, or after about 20 seconds.
  for (int i = 0; i < 400 && fs::exists(pid_file); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_FALSE(fs::exists(pid_file));
  EXPECT_FALSE(fs::exists(dir.path() + "/rel/d.sock"));
  EXPECT_NE(read_file(log_file).find("Socket repo shutting down"), std::string::npos);
}

TEST(VuskdStart, AStoredPhcCannotChange) {
  // The first run creates the repository with the daemon's default PHC. It is stopped before the
  // second run so that the instance lock is free.
  Daemon first({VUSKD_BINARY, {"tcp+127.0.0.1:0"}, {}, {}});
  ASSERT_EQ(first.stop(), 0);
  const std::string repo = first.dir() + "/repo";
  // A different --phc on an existing repository must be rejected before the daemon takes the
  // instance lock, which is why no PID file remains.
  const Ran other = vuskd(first.dir(), {"--path", repo, "--bind", "tcp+127.0.0.1:0", "--phc",
                                        "$argon2id$v=19$m=65536,t=3,p=4$"});
  EXPECT_EQ(other.status, 1);
  EXPECT_NE(other.err.find("Error: PHC mismatch: --phc '$argon2id$v=19$m=65536,t=3,p=4$' "
                           "differs from stored '$argon2id$v=19$m=12288,t=3,p=1$'. PHC is set at "
                           "repository creation time and cannot be changed.\n"),
            std::string::npos)
      << other.err;
  EXPECT_FALSE(fs::exists(repo + "/vusk-socket.pid"));
}

// A port P whose neighbours look free: TCP P and P + 1, UDP P - 1 and P.
bool bindable(int type, std::uint16_t port) {
  // Binds a throwaway socket to loopback at this port and closes it at once. A true result only
  // means the port was free at that moment.
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// A port p whose neighbours are free too (QUIB takes p - 1, WebSocket
// p + 1). It is drawn below the kernel's ephemeral range, so that the
// outgoing connections of tests running beside this one cannot take it
// between the check and the daemon's bind.
std::uint16_t free_port_run() {
  // Each attempt maps into 20000 to 29999. For example, PID 1000 gives 20000 + 7919000 % 10000 =
  // 29000, and attempt 1 gives 29031.
  for (unsigned attempt = 0; attempt < 200; ++attempt) {
    const auto port =
        static_cast<std::uint16_t>(20000 + (static_cast<unsigned>(::getpid()) * 7919u + attempt * 31u) % 10000u);
    // Checks TCP and UDP on p, UDP on p - 1 and TCP on p + 1, the ports a scheme-less bind will
    // take.
    if (bindable(SOCK_STREAM, port) && bindable(SOCK_DGRAM, port) &&
        bindable(SOCK_DGRAM, static_cast<std::uint16_t>(port - 1)) &&
        bindable(SOCK_STREAM, static_cast<std::uint16_t>(port + 1))) {
      return port;
    }
  }
  // Zero is returned only when all 200 candidates had a busy neighbour.
  return 0;
}

TEST(VuskdBind, SpecTable) {
  TempDir dir("vuskd-bind");
  const std::string repo = dir.path() + "/repo";
  const std::uint16_t p = free_port_run();
  {
    // A bind without a scheme expands into four listeners. For p = 29000 they are tcp 29000, quib
    // 28999, ws 29001 and udp 29000.
    Daemon derived({VUSKD_BINARY, {"127.0.0.1:" + std::to_string(p)}, {}, {}});
    const std::string host = "127.0.0.1:";
    EXPECT_EQ(derived.listen(),
              (std::vector<std::string>{"tcp+" + host + std::to_string(p),
                                        "quib+" + host + std::to_string(p - 1),
                                        "ws+" + host + std::to_string(p + 1),
                                        "udp+" + host + std::to_string(p)}))
        << derived.output();
  }
  struct Case {
    const char* name;
    std::vector<std::string> binds;
    std::string err_start;
  };
  // Each case must fail with status 1, an error starting with err_start, and nothing on stdout, so
  // the failure comes before the start-up announcement.
  const Case cases[] = {
      {"unknown scheme", {"sctp+1.2.3.4"}, "Error: unsupported bind scheme: sctp\n"},
      {"host name", {"localhost:4777"}, "Error: invalid bind address: localhost\n"},
      {"scheme with host name", {"tcp+localhost:4777"}, "Error: invalid bind address: localhost\n"},
      {"bare port", {"4777"}, "Error: invalid bind address: 4777\n"},
      {"upper case", {"TCP"}, "Error: invalid bind address: TCP\n"},
      {"tcp twice", {"tcp", "tcp"}, "Error: failed to bind TCP on 0.0.0.0:4777\n\nCaused by:\n"},
  };
  // Taken only after the derived daemon has gone, and held for every case below.
  const DefaultPortsLock lock;  // "tcp twice" binds the default port
  for (const Case& c : cases) {
    // Every case uses the same repository, which works because each run exits before locking it or
    // fails while binding.
    std::vector<std::string> args{"--path", repo};
    for (const std::string& b : c.binds) {
      args.push_back("--bind");
      args.push_back(b);
    }
    const Ran ran = vuskd(dir.path(), args);
    EXPECT_EQ(ran.status, 1) << c.name;
    EXPECT_TRUE(ran.err.starts_with(c.err_start)) << c.name << ": " << ran.err;
    EXPECT_EQ(ran.out, "") << c.name;
  }
}

TEST(VuskdBind, DefaultBinds) {
  const DefaultPortsLock lock;
  // No binds means the defaults: tcp 4777 with its quib and ws neighbours, udp 4777, and vusk.sock
  // in the repository. The shared lock keeps other test processes off these ports.
  Daemon daemon({VUSKD_BINARY, {}, {}, {}});
  EXPECT_EQ(daemon.listen(),
            (std::vector<std::string>{"tcp+0.0.0.0:4777", "quib+0.0.0.0:4776", "ws+0.0.0.0:4778",
                                      "udp+0.0.0.0:4777",
                                      "unix+" + daemon.dir() + "/repo/vusk.sock"}));
  // The PID file's port field is the default TCP port, 4777.
  EXPECT_EQ(read_pid_file(daemon.dir() + "/repo/vusk-socket.pid"),
            std::to_string(daemon.pid()) + " 4777\n");
}

}  // namespace
}  // namespace vusk::vuskd
