/*
 * Starts and drives the processes the program tests need. Each is spawned with posix_spawnp; for
 * the servers its stdout is a pipe that Child reads line by line, so HttpPeer, StaticServer and
 * ServeProcess learn their port from the first line the child prints. Peer is a blocking loopback
 * client that feeds received bytes to a FrameReader until a whole packet is framed. run_tolvd and
 * pktcheck run a program to its end, capturing its output, exit status and, for tolvd, peak
 * memory.
 */
#include "peers.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>

#include <gtest/gtest.h>

extern char** environ;

namespace vusk::tolvd::testing {
namespace {

// Runs at static initialisation, so writing to a pipe or socket whose reader has gone gives an
// EPIPE error instead of killing the test process.
const bool kIgnoreSigpipe = [] {
  ::signal(SIGPIPE, SIG_IGN);
  return true;
}();

// Reads until end of file or a read error, retrying reads interrupted by a signal.
std::string read_all(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

std::string file_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// in, out and err of -1 leave that standard stream inherited; an empty cwd keeps the current
// directory. A given env is appended to the current environment rather than replacing it, and
// env_copy must outlive posix_spawnp because envp points into it. posix_spawnp searches PATH, so a
// bare "python3" resolves. Returns -1 and records a failure when posix_spawnp reports an error.
pid_t spawn(const std::vector<std::string>& argv, int in, int out, int err,
            const std::vector<std::string>* env, const std::string& cwd) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (in >= 0) posix_spawn_file_actions_adddup2(&actions, in, 0);
  if (out >= 0) posix_spawn_file_actions_adddup2(&actions, out, 1);
  if (err >= 0) posix_spawn_file_actions_adddup2(&actions, err, 2);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> env_copy;
  std::vector<char*> envp;
  if (env) {
    for (char** e = environ; *e; ++e) env_copy.emplace_back(*e);
    for (const auto& e : *env) env_copy.push_back(e);
    for (auto& e : env_copy) envp.push_back(e.data());
    envp.push_back(nullptr);
  }
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(),
                              env ? envp.data() : environ);
  posix_spawn_file_actions_destroy(&actions);
  EXPECT_EQ(rc, 0) << "spawn " << argv[0];
  return rc == 0 ? pid : -1;
}

}  // namespace

std::string tolvd_path() { return VUSK_TOLVD_PATH; }

// Debian's interpreter when present: it starts faster than a wrapper found
// first on the PATH.
static std::string python() { return ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3"; }
std::string pktcheck_path() { return VUSK_PKTCHECK_PATH; }

// The pipe is close-on-exec, so the child keeps only the copy dup2 places on its stdout. The
// parent must close its write end right after spawning, or read_line would never see end of file
// once the child exits.
Child::Child(const std::vector<std::string>& argv, const std::string& cwd) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe";
    return;
  }
  // The servers' own request logs would only clutter the test's output.
  const int quiet = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  pid_ = spawn(argv, -1, fds[1], quiet, nullptr, cwd);
  ::close(quiet);
  ::close(fds[1]);
  out_ = fds[0];
}

// SIGKILL, then waitpid so the child does not linger as a zombie; pid_ stays -1 after a failed
// spawn, which skips both.
Child::~Child() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (out_ >= 0) ::close(out_);
}

// Bytes past the returned line stay in pending_ for the next call, and a final line without LF is
// never returned. A poll timeout, end of file or read error gives "".
std::string Child::read_line() {
  for (;;) {
    if (const auto lf = pending_.find('\n'); lf != std::string::npos) {
      std::string line = pending_.substr(0, lf);
      pending_.erase(0, lf + 1);
      return line;
    }
    pollfd p{out_, POLLIN, 0};
    if (::poll(&p, 1, 60000) <= 0) return "";
    char buf[4096];
    const ssize_t n = ::read(out_, buf, sizeof buf);
    if (n <= 0) return "";
    pending_.append(buf, static_cast<std::size_t>(n));
  }
}

// http_peer.py gets the script file and the log path, and its first stdout line must be "PORT n".
// If that line is short or missing, port_ stays 0 and the EXPECT fails.
HttpPeer::HttpPeer(const std::string& script_json) {
  const std::string script = dir_.write_file("script.json", script_json);
  log_ = dir_.path() + "/requests.log";
  owned_ = std::make_unique<Child>(std::vector<std::string>{
      python(), std::string(VUSK_TOLVD_TEST_DIR) + "/http_peer.py", script, log_});
  const std::string line = owned_->read_line();
  EXPECT_EQ(line.substr(0, 5), "PORT ") << line;
  if (line.size() > 5) port_ = std::atoi(line.c_str() + 5);
}

std::string HttpPeer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

// The log holds one hex line per request; each pair of digits becomes one byte, so "4745" reads as
// "GE", and an odd final digit is dropped. The whole file is read on each call, giving every
// request so far.
std::vector<std::string> HttpPeer::requests() const {
  std::vector<std::string> out;
  std::istringstream lines(file_text(log_));
  std::string hex;
  while (std::getline(lines, hex)) {
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
      bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    out.push_back(bytes);
  }
  return out;
}

// "-u" keeps python's output unbuffered, so the startup line reaches the pipe at once; the port
// number starts six characters after " port ".
StaticServer::StaticServer(const std::string& root) {
  child_ = std::make_unique<Child>(
      std::vector<std::string>{python(), "-u", "-m", "http.server", "0", "--bind", "127.0.0.1"},
      root);
  const std::string line = child_->read_line();  // "Serving HTTP on 127.0.0.1 port N (...) ..."
  const auto at = line.find(" port ");
  EXPECT_NE(at, std::string::npos) << line;
  if (at != std::string::npos) port_ = std::atoi(line.c_str() + at + 6);
}

ServeProcess::ServeProcess(const std::string& key, const std::vector<std::string>& extra) {
  std::vector<std::string> argv = {tolvd_path(), "serve", "--bind", "0", "--key", key};
  argv.insert(argv.end(), extra.begin(), extra.end());
  child_ = std::make_unique<Child>(argv);
  bind_line_ = child_->read_line();
  const auto colon = bind_line_.rfind(':');
  EXPECT_EQ(bind_line_.substr(0, 10), "VUSK_BIND=") << bind_line_;
  if (colon != std::string::npos) port_ = std::atoi(bind_line_.c_str() + colon + 1);
}

// The receive timeout makes recv fail after 90 s of silence, which receive reports as "".
Peer::Peer(int port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  timeval tv{90, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

Peer::~Peer() {
  if (fd_ >= 0) ::close(fd_);
}

// MSG_NOSIGNAL keeps a closed connection from raising SIGPIPE, and each partial send continues
// from where the last one stopped.
void Peer::send(const std::string& bytes) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    const ssize_t n = ::send(fd_, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
    if (n <= 0) return;  // the server may close early; the test looks at replies
    at += static_cast<std::size_t>(n);
  }
}

// The FrameReader is asked first, so packets already buffered come out without another recv. When
// the server closes, eof_ is set and the loop runs once more, letting the reader judge the
// remaining bytes with end of file known; any answer other than Packet or NeedMore ends with "".
std::string Peer::receive() {
  for (;;) {
    auto next = reader_.next(eof_);
    if (next.kind == FrameReader::Kind::Packet) return next.bytes;
    if (next.kind != FrameReader::Kind::NeedMore) return "";
    char buf[65536];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0) return "";  // silent past the limit
    if (n == 0) {
      eof_ = true;
    } else {
      reader_.append(std::string_view(buf, static_cast<std::size_t>(n)));
    }
  }
}

// Reads and consumes at most one byte; waiting data counts as open, and so does the error after 90
// s of silence.
bool Peer::closed() {
  char c;
  const ssize_t n = ::recv(fd_, &c, 1, 0);
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

// stdout and stderr go to files in a temporary directory, stdin to /dev/null. The child is polled
// with wait4 and WNOHANG every 5 ms; after 60000 polls it gets SIGKILL and the loop keeps waiting
// to reap it. A death by signal is reported as 128 plus the signal number, and ru_maxrss gives the
// peak memory in KiB.
ProgramRun run_tolvd(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  testsupport::TempDir dir("vusk-tolvd-run");
  const std::string out_path = dir.path() + "/out";
  const std::string err_path = dir.path() + "/err";
  const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  std::vector<std::string> argv = {tolvd_path()};
  argv.insert(argv.end(), args.begin(), args.end());
  const pid_t pid = spawn(argv, in, out, err, &env, "");
  ::close(out);
  ::close(err);
  ::close(in);
  ProgramRun run;
  int status = 0;
  rusage usage{};
  // Bounded: a run that outlives five minutes is ended and fails the test.
  for (int waited = 0; pid > 0; ++waited) {
    const pid_t r = ::wait4(pid, &status, WNOHANG, &usage);
    if (r == pid) break;
    if (r < 0) break;
    if (waited == 60000) {
      ::kill(pid, SIGKILL);
      ADD_FAILURE() << "tolvd did not end";
    }
    ::usleep(5000);
  }
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  run.max_rss_kib = usage.ru_maxrss;
  run.out = file_text(out_path);
  run.err = file_text(err_path);
  return run;
}

// The packet is written to a file that becomes pktcheck's stdin, and stdout and stderr share one
// pipe. The pipe is read to end of file before waitpid, so output larger than the pipe buffer
// cannot leave the child blocked. An abnormal end gives status -1.
ProgramRun pktcheck(const std::string& option, const std::string& packet) {
  testsupport::TempDir dir("vusk-tolvd-pktcheck");
  const std::string in_path = dir.write_file("in", packet);
  const int in = ::open(in_path.c_str(), O_RDONLY | O_CLOEXEC);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {};
  const pid_t pid = spawn({pktcheck_path(), option}, in, fds[1], fds[1], nullptr, "");
  ::close(fds[1]);
  ::close(in);
  ProgramRun run;
  run.out = read_all(fds[0]);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

}  // namespace vusk::tolvd::testing
