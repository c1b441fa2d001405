#pragma once
// The QUIB client endpoint on Asio: one connection on its own UDP socket,
// driven on one strand of the caller's io_context. Operations complete
// through handlers called on that strand. The endpoint lives as long as a
// handle to it (or an unfinished connect) does, and closes without telling
// the peer when the last one goes.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "vusk/common/result.hpp"
#include "vusk/quib/blocking_client.hpp"
#include "vusk/quib/connection.hpp"

namespace asio {
class io_context;
}

namespace vusk::quib {

class ClientEndpoint {
 public:
  using ConnectHandler = std::function<void(Result<std::shared_ptr<ClientEndpoint>>)>;
  using StreamHandler = std::function<void(Result<std::int64_t>)>;
  using DoneHandler = std::function<void(Result<void>)>;
  using ReadHandler = std::function<void(Result<std::string>)>;

  // Connects to numeric IPv4 `host`:`port` and completes the handshake;
  // fails as BlockingClient::connect does.
  static void connect(asio::io_context& io, const std::string& host, std::uint16_t port,
                      const ClientOptions& options, ConnectHandler handler);
  ~ClientEndpoint();

  const std::string& greeting() const;
  const std::string& session_id() const;

  // Opens a bidirectional stream, waiting for the server's credit.
  void async_open_stream(StreamHandler handler);
  // Sends all of `data` (kept by the endpoint until acknowledged), then
  // ends the stream when `fin` is set.
  void async_write(std::int64_t stream, std::string data, bool fin, DoneHandler handler);
  // Up to `max` bytes once some are there; an empty text at the end of
  // the stream.
  void async_read(std::int64_t stream, std::size_t max, ReadHandler handler);
  // Ends the connection without telling the peer: operations waiting and
  // any later ones fail ("connection lost: closed"), so nothing is left
  // holding a handler.
  void close();

  struct Impl;

 private:
  explicit ClientEndpoint(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace vusk::quib
