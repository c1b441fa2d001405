#pragma once
// A QUIB client driven on the caller's thread: its own UDP socket, the
// connection's timers served while a call waits, nothing running between
// calls. Connect, then read and write bidirectional streams.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "vusk/common/result.hpp"
#include "vusk/quib/connection.hpp"

namespace vusk::quib {

namespace detail {
class Sender;
}

struct ClientOptions {
  TransportSettings transport;
  // Sent in the first Initial when not empty.
  std::string token;
};

class BlockingClient {
 public:
  // Connects to numeric `host`:`port` and completes the handshake. Fails
  // with "connection lost: {}" (the transport's reason) when the server
  // refuses or the handshake fails, "no handshake data" when the server
  // hello carried none.
  static Result<std::unique_ptr<BlockingClient>> connect(const std::string& host,
                                                         std::uint16_t port,
                                                         const ClientOptions& options = {});
  ~BlockingClient();

  // The server's greeting from the handshake and the "Q#" session id.
  const std::string& greeting() const { return greeting_; }
  const std::string& session_id() const { return session_id_; }
  Connection& connection() { return *conn_; }

  Result<std::int64_t> open_stream();
  // Writes all of `data`, waiting for buffer space as needed.
  Result<void> write(std::int64_t stream, ByteSpan data);
  Result<void> finish(std::int64_t stream);
  // Reads what is there (waiting for something); 0 at the end of stream.
  Result<std::size_t> read(std::int64_t stream, std::span<std::uint8_t> out);
  Result<std::string> read_to_end(std::int64_t stream);

  // Sends what is ready and serves the socket and timers until `done`
  // holds or the connection is lost; `max_wait` bounds the wait.
  Result<void> drive(const std::function<bool()>& done, Timestamp max_wait = UINT64_MAX);

 private:
  BlockingClient() = default;
  Result<void> flush();
  Result<void> receive_for(Timestamp wait);

  int fd_ = -1;
  std::unique_ptr<detail::Sender> sender_;
  Path path_;
  std::unique_ptr<Connection> conn_;
  std::string greeting_;
  std::string session_id_;
};

Timestamp monotonic_now();

}  // namespace vusk::quib
