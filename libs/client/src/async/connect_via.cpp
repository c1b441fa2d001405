/*
 * Opens an asynchronous client connection to a parsed target and wraps it in an AnyConnection
 * whose kind matches the transport. connect_via dispatches on the ViaSpec variant: Other schemes
 * are refused, Unix paths get a local stream socket, and network targets branch on their scheme.
 * WebSocket delegates to detail::ws_connect. QUIB and UDP resolve through the UDP resolver, TCP
 * and Auto through the TCP resolver, each taking the first address. QUIB then runs a handshake,
 * checks the greeting and opens a first stream in connect_quib.
 */
#include <asio/io_context.hpp>
#include <fmt/format.h>

#include "transport.hpp"
#include "vusk/client/async/connection.hpp"
#include "vusk/packet/read.hpp"
#include "vusk/quib/client_endpoint.hpp"

namespace vusk::client::async_io {
namespace {

// as_tuple hands errors back as values next to the result, so each failure becomes a ClientResult
// instead of an exception.
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

// Resolves host and port and keeps only the first endpoint. A resolver error becomes a connection
// error; an empty answer becomes a fatal CONNECT error naming host:port.
template <class Protocol>
asio::awaitable<ClientResult<typename Protocol::endpoint>> resolve_first(const std::string& host,
                                                                         std::uint16_t port) {
  auto ex = co_await asio::this_coro::executor;
  typename Protocol::resolver resolver(ex);
  auto [ec, found] = co_await resolver.async_resolve(host, std::to_string(port), kTuple);
  if (ec) co_return client_fail(VuskError::connection(detail::io_error(ec)));
  if (found.empty()) {
    co_return client_fail(VuskError::fatal("CONNECT", fmt::format("no address for {}:{}", host, port)));
  }
  co_return found.begin()->endpoint();
}

// The QUIB endpoint API takes an io_context, so the coroutine's executor must be an io_context
// executor; any other executor type is refused as Unsupported.
asio::awaitable<ClientResult<AnyConnection>> connect_quib(asio::ip::udp::endpoint address, Signer signer) {
  auto ex = co_await asio::this_coro::executor;
  const auto* io_ex = ex.target<asio::io_context::executor_type>();
  asio::io_context* io = io_ex != nullptr ? &io_ex->context() : nullptr;
  if (io == nullptr) {
    co_return client_fail(VuskError::connection(IoKind::Unsupported, "QUIB needs an io_context executor"));
  }
  // Only IPv4 peers are accepted here; an IPv6 result of the resolver is refused with its address
  // text.
  if (!address.address().is_v4()) {
    co_return client_fail(VuskError::connection(
        IoKind::InvalidInput, fmt::format("QUIB reaches IPv4 addresses only: {}", address.address().to_string())));
  }
  const std::string host = address.address().to_string();
  const std::uint16_t port = address.port();
  auto endpoint = co_await detail::callback_op<Result<std::shared_ptr<quib::ClientEndpoint>>>(
      [io, host, port](auto done) { quib::ClientEndpoint::connect(*io, host, port, {}, std::move(done)); });
  if (!endpoint) {
    // These two endpoint failure texts are reported as packet errors with their own wording; every
    // other failure counts as a reset connection.
    if (endpoint.error().message() == "no handshake data") {
      co_return packet_fail("QUIB handshake data not available");
    }
    if (endpoint.error().message() == "session-id derivation failed") {
      co_return packet_fail("QUIB session-id derivation failed");
    }
    co_return client_fail(VuskError::connection(IoKind::ConnectionReset, endpoint.error().message()));
  }
  std::shared_ptr<quib::ClientEndpoint> ep = std::move(*endpoint);
  // The greeting bytes must first read as a packet. Only then are they parsed as a Greeting bound
  // to this session's id.
  auto packet = packet::read_packet_view(ep->greeting());
  if (!packet) co_return packet_fail(packet.error().message());
  auto greeting = Greeting::from_packet_with_session_id(ep->greeting(), ep->session_id());
  if (!greeting) co_return client_fail(std::move(greeting).error());
  // The signer must accept the greeting before any request can be sealed against it.
  auto resolved = signer.resolve(*greeting);
  if (!resolved) co_return client_fail(std::move(resolved).error());
  // The connection's requests travel on one freshly opened stream of the endpoint. WATCH opens
  // streams of its own later, on the same shared endpoint.
  auto stream = co_await detail::callback_op<Result<std::int64_t>>(
      [ep](auto done) { ep->async_open_stream(std::move(done)); });
  if (!stream) co_return client_fail(VuskError::connection(IoKind::ConnectionReset, stream.error().message()));
  co_return AnyConnection(std::make_unique<QuibConnection>(ep, *stream, std::move(signer),
                                                           std::move(*greeting), ex));
}

}  // namespace

// Connects on the caller's executor; the connection returned runs on that executor too.
asio::awaitable<ClientResult<AnyConnection>> connect_via(const ViaSpec& target, Signer signer) {
  auto ex = co_await asio::this_coro::executor;
  if (const auto* other = std::get_if<ViaSpec::Other>(&target.value)) {
    co_return client_fail(VuskError::connection(
        IoKind::Unsupported, fmt::format("unsupported transport scheme: {}", other->scheme)));
  }
  if (const auto* unix_target = std::get_if<ViaSpec::Unix>(&target.value)) {
    asio::local::stream_protocol::socket socket(ex);
    auto [ec] = co_await socket.async_connect(asio::local::stream_protocol::endpoint(unix_target->path), kTuple);
    if (ec) co_return client_fail(VuskError::connection(detail::io_error(ec)));
    co_return AnyConnection(AnyConnection::Kind::Unix,
                            Connection(ConnectionKind{ConnectionKind::Unix{unix_target->path}},
                                       std::move(signer), detail::unix_transport(std::move(socket))));
  }
  // Neither Other nor Unix reached this point, so the variant must hold Network here.
  const auto net = std::get<ViaSpec::Network>(target.value);
  switch (net.scheme) {
    case ViaScheme::Ws: {
      auto ws = co_await detail::ws_connect(net.host, net.port);
      if (!ws) co_return client_fail(VuskError::connection(std::move(ws).error()));
      co_return AnyConnection(AnyConnection::Kind::Ws,
                              Connection(ConnectionKind{ConnectionKind::Ws{net.host, net.port}},
                                         std::move(signer), std::move(*ws)));
    }
    case ViaScheme::Quib:
    case ViaScheme::Udp: {
      auto address = co_await resolve_first<asio::ip::udp>(net.host, net.port);
      if (!address) co_return client_fail(std::move(address).error());
      // QUIB hands off entirely to connect_quib after resolution; only plain UDP continues below.
      if (net.scheme == ViaScheme::Quib) co_return co_await connect_quib(*address, std::move(signer));
      asio::ip::udp::socket socket(ex);
      std::error_code ec;
      // The UDP socket is opened as IPv4 and bound to a system-chosen port. It is then connected
      // to the peer, so receives take only that peer's datagrams.
      socket.open(asio::ip::udp::v4(), ec);
      if (!ec) socket.bind(asio::ip::udp::endpoint(asio::ip::udp::v4(), 0), ec);
      if (!ec) socket.connect(*address, ec);
      if (ec) co_return client_fail(VuskError::connection(detail::io_error(ec)));
      co_return AnyConnection(UdpStatelessConnection(std::move(socket), *address));
    }
    // TCP and Auto share the plain TCP path after the switch.
    case ViaScheme::Tcp:
    case ViaScheme::Auto:
      break;
  }
  auto address = co_await resolve_first<asio::ip::tcp>(net.host, net.port);
  if (!address) co_return client_fail(std::move(address).error());
  asio::ip::tcp::socket socket(ex);
  auto [ec] = co_await socket.async_connect(*address, kTuple);
  if (ec) co_return client_fail(VuskError::connection(detail::io_error(ec)));
  co_return AnyConnection(AnyConnection::Kind::Tcp,
                          tcp_connection_from_stream(std::move(socket), *address, std::move(signer)));
}

}  // namespace vusk::client::async_io
