#pragma once
// Real sessions for the tests and benchmarks: a server that accepts TCP
// (127.0.0.1, port 0) and Unix connections and runs one Session each over
// a repository, and a blocking client that writes request bytes and reads
// whole reply packets.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "vusk/common/result.hpp"
#include "vusk/vuskd/repository/repository.hpp"
#include "socket/listener_config.hpp"

namespace asio {
class io_context;
}

namespace vusk::vuskd::testing {

// A temporary directory, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

class SessionServer {
 public:
  // `io_threads` run the io_context; `blocking_threads` form the blocking pool.
  SessionServer(std::shared_ptr<repository::Repository> repo,
                std::shared_ptr<const socket::ListenerConfig> config, int io_threads = 2,
                int blocking_threads = 2);
  // Serves on `io`, which the caller owns and which must outlive the
  // server: a repository whose event loops run there may then own
  // connections of this server (WATCH, AUDIT, STREAM_SUB) safely, all of
  // them destroyed together with `io`.
  SessionServer(asio::io_context& io, std::shared_ptr<repository::Repository> repo,
                std::shared_ptr<const socket::ListenerConfig> config, int io_threads = 2,
                int blocking_threads = 2);
  ~SessionServer();
  // Stops serving and joins the threads; the sockets stay valid objects,
  // so connections handed elsewhere can still be destroyed safely.
  void stop();

  unsigned short tcp_port() const { return port_; }
  const std::string& unix_path() const { return unix_path_; }

 private:
  SessionServer(std::unique_ptr<asio::io_context> own, asio::io_context* io,
                std::shared_ptr<repository::Repository> repo,
                std::shared_ptr<const socket::ListenerConfig> config, int io_threads,
                int blocking_threads);

  // The blocking pool and the acceptors, kept out of this header so that
  // the tests that only talk to the server compile without Asio.
  struct Serving;

  TempDir dir_;
  std::unique_ptr<asio::io_context> own_io_;  // none when serving on the caller's
  asio::io_context& io_;
  std::unique_ptr<Serving> serving_;
  unsigned short port_ = 0;
  std::string unix_path_;
  std::vector<std::thread> threads_;
};

// A listener configuration starting now.
std::shared_ptr<socket::ListenerConfig> make_config();

class TestClient {
 public:
  static TestClient tcp(unsigned short port);
  static TestClient unix_socket(const std::string& path);
  TestClient(TestClient&& other) noexcept;
  ~TestClient();

  void send(std::string_view bytes);
  // Ends the write direction.
  void shutdown_write();
  // One whole reply packet; an error at the end of the stream or when a
  // reply does not frame.
  Result<std::string> read_reply();
  // True when the server closed the connection with nothing more to read.
  bool at_eof();
  // Exactly `n` raw bytes; an error when the connection ends first.
  Result<std::string> read_exactly(std::size_t n);
  // Every raw byte up to the end of the connection.
  std::string read_to_eof();
  // Sends one request and reads its reply.
  Result<std::string> roundtrip(std::string_view request) {
    send(request);
    return read_reply();
  }

 private:
  explicit TestClient(int fd) : fd_(fd) {}
  int fd_;
  std::string pending_;  // bytes read past the last reply
};

}  // namespace vusk::vuskd::testing
