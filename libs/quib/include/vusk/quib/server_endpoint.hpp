#pragma once
// The QUIB server endpoint on one bound UDP socket, driven by Asio on one
// strand: a ServerRouter fed from the socket, with a timer per connection.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "vusk/common/result.hpp"
#include "vusk/quib/connection.hpp"
#include "vusk/quib/keys.hpp"
#include "vusk/quib/server_router.hpp"
#include "vusk/quib/session.hpp"

namespace asio {
class io_context;
}

namespace vusk::quib {

class ServerEndpoint {
 public:
  // Binds 127.0.0.1-style numeric `host` and `port` (0: any free port).
  static Result<std::unique_ptr<ServerEndpoint>> bind(
      asio::io_context& io, const std::string& host, std::uint16_t port,
      std::shared_ptr<const VuskServerConfig> config,
      std::shared_ptr<const VuskHandshakeTokenKey> token_key,
      std::shared_ptr<const VuskHmacKey> reset_key, ServerOptions options, ServerApp& app);
  // The same on a UDP socket bound beforehand (`fd`, owned from now on).
  static Result<std::unique_ptr<ServerEndpoint>> adopt(
      asio::io_context& io, int fd, std::shared_ptr<const VuskServerConfig> config,
      std::shared_ptr<const VuskHandshakeTokenKey> token_key,
      std::shared_ptr<const VuskHmacKey> reset_key, ServerOptions options, ServerApp& app);
  ~ServerEndpoint();

  // Runs `fn` on the endpoint's strand with the connection `conn` (as the
  // app saw it), then sends what it wrote; with nullptr when that
  // connection is gone or the endpoint stopped. For writes and reads that
  // start outside the app's callbacks.
  void run_on(const Connection* conn, std::function<void(Connection*)> fn);

  std::uint16_t port() const;
  // Stops receiving and forgets every connection (without telling the
  // peers). Blocks until the strand has done so (while the io_context
  // runs); not to be called from the strand.
  void stop();

  struct Impl;

 private:
  explicit ServerEndpoint(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace vusk::quib
