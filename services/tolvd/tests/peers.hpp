#pragma once
// Processes the bridge's program tests run beside it: the scripted HTTP
// server, python's own http.server and tolvd itself in serve mode; and a
// blocking peer of the serve protocol.
#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "vusk/testsupport/temp_dir.hpp"
#include "vusk/tolvd/frame_reader.hpp"

namespace vusk::tolvd::testing {

std::string tolvd_path();
std::string pktcheck_path();

// A child process with its standard output on a pipe; ended (SIGKILL to
// its own id) and reaped when it goes.
class Child {
 public:
  explicit Child(const std::vector<std::string>& argv, const std::string& cwd = "");
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();
  // The next line of standard output without its LF; "" at its end or
  // after 60 s.
  std::string read_line();

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string pending_;
};

// Runs http_peer.py with `script` (its JSON); logs every request head.
class HttpPeer {
 public:
  explicit HttpPeer(const std::string& script_json);
  int port() const { return port_; }
  std::string url(const std::string& path = "/") const;
  // The request heads received so far, in order.
  std::vector<std::string> requests() const;

 private:
  testsupport::TempDir dir_{"vusk-tolvd-peer"};
  std::string log_;
  std::unique_ptr<Child> owned_;
  int port_ = 0;
};

// Runs `python3 -m http.server` on 127.0.0.1 port 0 over `root`.
class StaticServer {
 public:
  explicit StaticServer(const std::string& root);
  int port() const { return port_; }

 private:
  std::unique_ptr<Child> child_;
  int port_ = 0;
};

// tolvd serve on 127.0.0.1 port 0 with `extra` options.
class ServeProcess {
 public:
  ServeProcess(const std::string& key, const std::vector<std::string>& extra = {});
  int port() const { return port_; }
  const std::string& bind_line() const { return bind_line_; }

 private:
  std::unique_ptr<Child> child_;
  int port_ = 0;
  std::string bind_line_;
};

// A blocking client socket to 127.0.0.1:port with 90 s read limits.
class Peer {
 public:
  explicit Peer(int port);
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;
  ~Peer();
  void send(const std::string& bytes);
  // The next framed packet; "" when the server closed first or went silent.
  std::string receive();
  // True when the server has closed the connection (nothing more arrives).
  bool closed();

 private:
  int fd_ = -1;
  FrameReader reader_;
  bool eof_ = false;
};

// The result of one tolvd run, with its peak resident memory.
struct ProgramRun {
  int status = -1;
  std::string out;
  std::string err;
  long max_rss_kib = 0;
};
ProgramRun run_tolvd(const std::vector<std::string>& args, const std::vector<std::string>& env = {});

// Pipes `packet` into pktcheck with `option`; gives its output.
ProgramRun pktcheck(const std::string& option, const std::string& packet);

}  // namespace vusk::tolvd::testing
