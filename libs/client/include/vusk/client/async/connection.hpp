#pragma once
// Asynchronous connections to a daemon on the caller's Asio executor, over
// TCP, a Unix socket, WebSocket, QUIB or stateless UDP. Every operation
// runs in the calling coroutine; a connection carries one operation at a
// time (callers must not overlap them). Watch subscriptions run as
// detached tasks beside it. The executor must belong to an io_context.
//
// A stream connection says HELLO when its first request needs the
// greeting, and not again unless asked; a QUIB connection has its greeting
// from the handshake and never says HELLO; a UDP connection has none and
// seals each request with a fresh key.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>

#include "vusk/client/async/line_channel.hpp"
#include "vusk/client/async/message.hpp"
#include "vusk/client/error.hpp"
#include "vusk/client/greeting.hpp"
#include "vusk/client/signer.hpp"
#include "vusk/client/target_spec.hpp"

namespace vusk::quib {
class ClientEndpoint;
}

namespace vusk::client::async_io {

namespace detail {
struct Transport;
}

// Which endpoint a stream connection uses, so that a watch can open a
// connection of its own to it.
struct ConnectionKind {
  struct Tcp { asio::ip::tcp::endpoint address; };
  struct Unix { std::string path; };
  struct Ws {
    std::string host;
    std::uint16_t port = 0;
  };
  std::variant<Tcp, Unix, Ws> value;
};

// A stream connection: TCP, Unix socket or WebSocket.
class Connection {
 public:
  Connection(ConnectionKind kind, Signer signer, std::unique_ptr<detail::Transport> transport);
  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;
  ~Connection();

  // Writes HELLO (every time), reads the greeting, resolves the signer and
  // keeps the greeting. On failure the connection stays ungreeted.
  asio::awaitable<ClientResult<Greeting>> hello();
  // HELLO once, when no greeting is held yet.
  asio::awaitable<ClientResult<void>> ensure_hello();
  asio::awaitable<ClientResult<VuskResponse>> send(VuskRequest request);
  // Starts a watch task on a new connection to the same endpoint; it
  // cannot fail here (its failures go to the log, and are the reason the
  // channel gives when it closes).
  void watch(std::string prefix, LineSender sender);
  // Closes the socket: an operation waiting on it fails at once.
  void close();

  const std::optional<Greeting>& greeting() const { return greeting_; }
  const Signer& signer() const { return signer_; }
  const ConnectionKind& kind() const { return kind_; }

 private:
  Signer signer_;
  std::optional<Greeting> greeting_;
  ConnectionKind kind_;
  std::unique_ptr<detail::Transport> transport_;
};

// A QUIB connection: one bidirectional stream carries every request.
class QuibConnection {
 public:
  QuibConnection(std::shared_ptr<quib::ClientEndpoint> endpoint, std::int64_t stream,
                 Signer signer, Greeting greeting, asio::any_io_executor executor);
  ~QuibConnection();

  asio::awaitable<ClientResult<VuskResponse>> send(VuskRequest request);
  // Starts a watch task on a new stream of this QUIC connection.
  void watch(std::string prefix, LineSender sender);
  // Closes the QUIC connection: its requests and its watch streams fail.
  void close();

  const Greeting& greeting() const { return greeting_; }
  const std::shared_ptr<quib::ClientEndpoint>& endpoint() const { return endpoint_; }

 private:
  std::shared_ptr<quib::ClientEndpoint> endpoint_;
  Signer signer_;
  Greeting greeting_;
  std::unique_ptr<detail::Transport> transport_;
};

// Stateless UDP: GET, HEADERS and LIST only, one datagram each way. The
// reply wait is bounded (kUdpReplyWait); after a wait runs out the socket
// is replaced, so a late reply is never taken for the next request's.
class UdpStatelessConnection {
 public:
  UdpStatelessConnection(asio::ip::udp::socket socket, asio::ip::udp::endpoint peer);

  asio::awaitable<ClientResult<VuskResponse>> send(VuskRequest request);
  // One request datagram and the reply datagram's bytes.
  asio::awaitable<ClientResult<std::string>> exchange(std::string_view command,
                                                      std::string_view data);
  // "udp+a.b.c.d:port"
  const std::string& name() const { return name_; }
  void close();

 private:
  asio::ip::udp::socket socket_;
  asio::ip::udp::endpoint peer_;
  std::string name_;
};

inline constexpr std::chrono::seconds kUdpReplyWait{2};

class AnyConnection {
 public:
  enum class Kind { Tcp, Ws, Unix, Quib, Udp };

  AnyConnection(Kind kind, Connection connection);
  explicit AnyConnection(std::unique_ptr<QuibConnection> connection);
  explicit AnyConnection(UdpStatelessConnection connection);

  Kind kind() const { return kind_; }
  Connection* stream_connection() { return std::get_if<Connection>(&v_); }
  QuibConnection* quib() {
    auto* p = std::get_if<std::unique_ptr<QuibConnection>>(&v_);
    return p ? p->get() : nullptr;
  }
  UdpStatelessConnection* udp() { return std::get_if<UdpStatelessConnection>(&v_); }

  asio::awaitable<ClientResult<VuskResponse>> send(VuskRequest request);
  // Starts a watch subscription; fails at once on UDP with "UDP does not
  // support WATCH" (the sending end is released, closing the channel).
  ClientResult<void> watch(std::string prefix, LineSender sender);
  // Ends the connection: a request waiting on it fails at once. Watch
  // subscriptions of a stream connection have connections of their own
  // and go on; those of a QUIB connection end with it.
  void close();

 private:
  Kind kind_;
  std::variant<Connection, std::unique_ptr<QuibConnection>, UdpStatelessConnection> v_;
};

// Opens a connection to `target` (nothing is sent, except the QUIB
// handshake). Failures: Connection "unsupported transport scheme: {}"; the
// resolver's error; Fatal CONNECT "no address for {}:{}"; the connect,
// WebSocket handshake and QUIB failures as Connection or Packet errors; the
// greeting and resolve errors of the QUIB handshake.
asio::awaitable<ClientResult<AnyConnection>> connect_via(const ViaSpec& target, Signer signer);

// A Connection over an already connected TCP socket.
Connection tcp_connection_from_stream(asio::ip::tcp::socket socket,
                                      asio::ip::tcp::endpoint address, Signer signer);

}  // namespace vusk::client::async_io
