/*
 * Implements the asynchronous client connections: Connection over byte transports (TCP, Unix,
 * WebSocket), QuibConnection over a QUIB endpoint, and UdpStatelessConnection sending one datagram
 * per request. AnyConnection dispatches send, close and watch to whichever one it holds. A
 * Connection says HELLO on first use and caches the greeting; requests are sealed by the Signer
 * against that greeting, and reply packets are checked against the repository key where the reply
 * is the daemon's own. WATCH runs as a detached coroutine on a separate transport or QUIB stream,
 * pushing lines into a LineSender and closing it with any error. UDP waits for replies with a
 * timer and replaces its socket after a timeout.
 */
#include "vusk/client/async/connection.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <fmt/format.h>

#include "transport.hpp"
#include "vusk/client/auth.hpp"
#include "vusk/client/reply_reader.hpp"
#include "vusk/common/debug_text.hpp"
#include "vusk/common/log.hpp"
#include "vusk/common/utf8.hpp"
#include "vusk/common/wire_words.hpp"
#include "vusk/packet/build.hpp"
#include "vusk/packet/marks.hpp"
#include "vusk/packet/read.hpp"
#include "vusk/packet/trailer_escape.hpp"
#include "vusk/quib/client_endpoint.hpp"
#include "vusk/segment/exchange_reply.hpp"

namespace vusk::client::async_io {
namespace {

using detail::Transport;
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

constexpr std::string_view kHello = wire::command::kHello;
// The trailer form's opening line, its closing prefix and the error prefix.
constexpr std::string_view kOpenLine = "\xE2\x8B\xAF\xF0\x9F\x96\xA7: B\n";
constexpr std::string_view kClosePrefix = "\xE2\x8B\xAF\xF0\x9F\x96\xA7: B.";
constexpr std::string_view kFatalPrefix = wire::reply::kFatalPrefix;

spdlog::logger& connection_log() {
  static const auto log = vusk::log::get("vusk_client::async_io::connection");
  return *log;
}
spdlog::logger& quib_log() {
  static const auto log = vusk::log::get("vusk_client::async_io::quib");
  return *log;
}

// Strips ASCII white space at both ends. For "  ab\n", first is 2 and the last non-blank is 3,
// giving substr(2, 2) = "ab". An all-blank or empty input gives an empty view.
std::string_view trim(std::string_view text) {
  constexpr std::string_view kBlanks = " \t\r\n\f\v";
  const auto first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

// One packet, checked as a reply: its error line, and the repository key
// of a reply Seal when given.
asio::awaitable<ClientResult<packet::Packet>> read_reply(Transport& t,
                                                         std::optional<std::string_view> repo_key) {
  // Bytes left over from an earlier read are used first; the transport buffer keeps whatever
  // follows this packet.
  auto bytes = co_await detail::read_packet_with_carry(t);
  if (!bytes) co_return client_fail(std::move(bytes).error());
  co_return internal::accept_packet(std::move(*bytes), repo_key);
}

// A reply checked against the repository key whose data must be valid UTF-8. It is returned as an
// owned string.
asio::awaitable<ClientResult<std::string>> read_response_text(Transport& t, std::string_view repo_key) {
  auto reply = co_await read_reply(t, repo_key);
  if (!reply) co_return client_fail(std::move(reply).error());
  auto data = internal::reply_data(*reply);
  if (!data) co_return client_fail(std::move(data).error());
  if (!is_valid_utf8(*data)) {
    co_return packet_fail(fmt::format("invalid UTF-8 in response: {}", utf8_error(*data)));
  }
  co_return std::string(*data);
}

asio::awaitable<ClientResult<Greeting>> say_hello(Transport& t) {
  // HELLO goes unsealed as a null packet with an App header. Its reply is not checked against any
  // key, since the key comes from the greeting itself.
  auto request = packet::create_null_with_headers({{"App", kHello}}, "");
  if (!request) co_return packet_fail(request.error().message());
  auto sent = co_await detail::send_bytes(t, *request);
  if (!sent) co_return client_fail(std::move(sent).error());
  auto reply = co_await read_reply(t, std::nullopt);
  if (!reply) co_return client_fail(std::move(reply).error());
  co_return Greeting::from_packet(reply->bytes());
}

asio::awaitable<ClientResult<VuskResponse>> handle_request(Transport& t, const Signer& signer,
                                                           const Greeting& greeting,
                                                           VuskRequest request) {
  // The variant is checked before request_to_parts consumes the request.
  const bool is_get = std::holds_alternative<VuskRequest::Get>(request.value);
  auto [command, data] = request_to_parts(std::move(request));
  auto sealed = signer.build_request(command, data, greeting);
  if (!sealed) co_return client_fail(std::move(sealed).error());
  auto sent = co_await detail::send_bytes(t, *sealed);
  if (!sent) co_return client_fail(std::move(sent).error());
  if (is_get) {
    // The stored packet itself, sealed by whoever stored it.
    auto reply = co_await read_reply(t, std::nullopt);
    if (!reply) co_return client_fail(std::move(reply).error());
    co_return VuskResponse{VuskResponse::Packet{std::move(*reply).into_bytes()}};
  }
  // Every reply other than GET's is the daemon's own, so it is checked against the repository key
  // and returned as text lines.
  auto text = co_await read_response_text(t, greeting.repo_verifying_key);
  if (!text) co_return client_fail(std::move(text).error());
  co_return VuskResponse{VuskResponse::Lines{std::move(*text)}};
}

asio::awaitable<ClientResult<VuskResponse>> handle_exchange(Transport& t, const Signer& signer,
                                                            const Greeting& greeting,
                                                            std::vector<segment::ExchangeItem> items) {
  // EXCHANGE runs in phases: a sealed request, a first reply listing each item's status, one
  // stored packet per SEND item, then a closing reply.
  const std::string args = segment::build_exchange_args(items);
  auto sealed = signer.build_request(wire::command::kExchange, args, greeting);
  if (!sealed) co_return client_fail(std::move(sealed).error());
  auto sent = co_await detail::send_bytes(t, *sealed);
  if (!sent) co_return client_fail(std::move(sent).error());

  auto first = co_await read_reply(t, greeting.repo_verifying_key);
  if (!first) co_return client_fail(std::move(first).error());
  auto data = internal::reply_data(*first);
  if (!data) co_return client_fail(std::move(data).error());
  if (!is_valid_utf8(*data)) co_return packet_fail("phase 1 response is not valid UTF-8");
  auto phase1 = segment::ExchangePhase1::parse(*data);
  if (!phase1) co_return packet_fail(phase1.error().message());
  // No pending work means the first reply is the whole answer, and no packets follow.
  if (!phase1->pending) co_return VuskResponse{VuskResponse::Exchange{}};
  std::size_t sends = 0;
  // A RECV item anywhere refuses the whole exchange before any packet is read. SEND items are
  // counted to know how many packets follow; for three SEND items, three packets are read.
  for (const auto& item : phase1->items) {
    if (item.status == segment::ExchangeStatus::Recv) {
      co_return packet_fail("async EXCHANGE does not support RECV (HAVE items)");
    }
    if (item.status == segment::ExchangeStatus::Send) ++sends;
  }
  VuskResponse::Exchange out;
  for (std::size_t i = 0; i < sends; ++i) {
    // Stored content keeps its own signer: no reply-key check.
    auto packet = co_await read_reply(t, std::nullopt);
    if (!packet) co_return client_fail(std::move(packet).error());
    out.packets.push_back(std::move(*packet).into_bytes());
  }
  auto closing = co_await read_reply(t, greeting.repo_verifying_key);
  if (!closing) co_return client_fail(std::move(closing).error());
  // The closing reply's data is read only so that an error it carries fails the exchange.
  auto status = internal::reply_data(*closing);
  if (!status) co_return client_fail(std::move(status).error());
  co_return VuskResponse{std::move(out)};
}

// The reply stream of a WATCH: the opening line, then one text per line
// into the channel until the stream ends, closes or fails.
asio::awaitable<ClientResult<void>> stream_lines(Transport& t, LineSender& sender) {
  auto open = co_await detail::read_line(t);
  if (!open) co_return client_fail(std::move(open).error());
  // The line is put back at the front of the read buffer so read_reply sees the whole packet. If
  // that packet carries no error, the same "expected" failure as for any other wrong first line
  // follows.
  if (open->starts_with(packet::kMark)) {
    // A refusal before the command ran comes as an error reply packet: its
    // error, not the packet's first line, tells the caller why.
    t.rbuf.insert(0, *open);
    auto refusal = co_await read_reply(t, std::nullopt);
    if (!refusal) co_return client_fail(std::move(refusal).error());
    co_return packet_fail(fmt::format("expected '{}', got: {}", kOpenLine.substr(0, kOpenLine.size() - 1),
                                      debug_quoted(trim(*open))));
  }
  if (*open != kOpenLine) {
    co_return packet_fail(fmt::format("expected '{}', got: {}", kOpenLine.substr(0, kOpenLine.size() - 1),
                                      debug_quoted(trim(*open))));
  }
  for (;;) {
    auto line = co_await detail::read_line(t);
    if (!line) co_return client_fail(std::move(line).error());
    // An empty read ends the stream without error, as the closing line does.
    if (line->empty()) co_return ClientResult<void>();
    if (!is_valid_utf8(*line)) {
      co_return client_fail(VuskError::connection(IoKind::InvalidData, "stream did not contain valid UTF-8"));
    }
    if (line->size() >= kClosePrefix.size() && line->starts_with(kClosePrefix)) {
      co_return ClientResult<void>();
    }
    // The six bytes skipped precede the code and message, which are trimmed and split into a fatal
    // error.
    if (line->size() >= kFatalPrefix.size() && line->starts_with(kFatalPrefix)) {
      internal::ErrorParts parts = internal::split_error_parts(trim(std::string_view(*line).substr(6)));
      co_return client_fail(VuskError::fatal(std::move(parts.code), std::move(parts.message)));
    }
    std::string_view text = *line;
    if (text.ends_with('\n')) text.remove_suffix(1);
    // A false send means the receiving side is gone, so the task ends quietly with success.
    if (!co_await sender.send(packet::unescape_stream_mark(text))) co_return ClientResult<void>();
  }
}

asio::awaitable<ClientResult<void>> stream_watch_body(ConnectionKind kind, Signer signer,
                                                      std::string prefix, LineSender& sender) {
  // WATCH runs on a transport reopened from the connection's kind, so the original connection
  // stays free for requests. The new transport needs its own HELLO and signer check.
  auto transport = co_await detail::reopen(kind);
  if (!transport) co_return client_fail(std::move(transport).error());
  Transport& t = **transport;
  auto greeting = co_await say_hello(t);
  if (!greeting) co_return client_fail(std::move(greeting).error());
  auto resolved = signer.resolve(*greeting);
  if (!resolved) co_return client_fail(std::move(resolved).error());
  auto [command, data] = streaming_cmd_parts(prefix);
  auto request = signer.build_request(command, data, *greeting);
  if (!request) co_return client_fail(std::move(request).error());
  auto sent = co_await detail::send_bytes(t, *request);
  if (!sent) co_return client_fail(std::move(sent).error());
  co_return co_await stream_lines(t, sender);
}

asio::awaitable<void> stream_watch_task(ConnectionKind kind, Signer signer, std::string prefix,
                                        LineSender sender) {
  // The sender is passed by reference so that it is still available here to carry a failure to the
  // reader.
  auto result = co_await stream_watch_body(std::move(kind), std::move(signer), std::move(prefix), sender);
  if (!result) {
    vusk::log::error(connection_log(), "streaming task error: {}", result.error().to_string());
    sender.close_with(std::move(result).error());
  }
}

asio::awaitable<ClientResult<void>> quib_watch_body(std::shared_ptr<quib::ClientEndpoint> endpoint,
                                                    Signer signer, Greeting greeting,
                                                    std::string prefix, LineSender& sender) {
  // On QUIB, WATCH takes a new stream of the shared endpoint. The greeting from the handshake is
  // reused, with no HELLO.
  auto open = [endpoint](auto done) { endpoint->async_open_stream(std::move(done)); };
  auto stream = co_await detail::callback_op<Result<std::int64_t>>(std::move(open));
  if (!stream) {
    co_return client_fail(VuskError::connection(IoKind::ConnectionReset, stream.error().message()));
  }
  auto t = detail::quib_transport(endpoint, *stream, co_await asio::this_coro::executor);
  auto [command, data] = streaming_cmd_parts(prefix);
  auto request = signer.build_request(command, data, greeting);
  if (!request) co_return client_fail(std::move(request).error());
  auto sent = co_await detail::send_bytes(*t, *request);
  if (!sent) co_return client_fail(std::move(sent).error());
  co_return co_await stream_lines(*t, sender);
}

asio::awaitable<void> quib_watch_task(std::shared_ptr<quib::ClientEndpoint> endpoint, Signer signer,
                                      Greeting greeting, std::string prefix, LineSender sender) {
  auto result = co_await quib_watch_body(std::move(endpoint), std::move(signer), std::move(greeting),
                                         std::move(prefix), sender);
  if (!result) {
    vusk::log::error(quib_log(), "quib streaming task error: {}", result.error().to_string());
    sender.close_with(std::move(result).error());
  }
}

std::string udp_name(const asio::ip::udp::endpoint& peer) {
  if (peer.address().is_v6()) return fmt::format("udp+[{}]:{}", peer.address().to_string(), peer.port());
  return fmt::format("udp+{}:{}", peer.address().to_string(), peer.port());
}

// Opens the same way as connect_via's UDP socket: IPv4, a system-chosen port, connected to the
// peer.
ClientResult<asio::ip::udp::socket> open_udp(const asio::any_io_executor& ex,
                                             const asio::ip::udp::endpoint& peer) {
  asio::ip::udp::socket socket(ex);
  std::error_code ec;
  socket.open(asio::ip::udp::v4(), ec);
  if (!ec) socket.bind(asio::ip::udp::endpoint(asio::ip::udp::v4(), 0), ec);
  if (!ec) socket.connect(peer, ec);
  if (ec) return client_fail(VuskError::connection(detail::io_error(ec)));
  return socket;
}

}  // namespace

Connection::Connection(ConnectionKind kind, Signer signer, std::unique_ptr<Transport> transport)
    : signer_(std::move(signer)), kind_(std::move(kind)), transport_(std::move(transport)) {}
Connection::Connection(Connection&&) noexcept = default;
Connection& Connection::operator=(Connection&&) noexcept = default;
Connection::~Connection() = default;

// The greeting is cached only after the signer accepts it, so a refused greeting leaves the
// connection to try HELLO again.
asio::awaitable<ClientResult<Greeting>> Connection::hello() {
  auto greeting = co_await say_hello(*transport_);
  if (!greeting) co_return client_fail(std::move(greeting).error());
  auto resolved = signer_.resolve(*greeting);
  if (!resolved) co_return client_fail(std::move(resolved).error());
  greeting_ = *greeting;
  co_return std::move(*greeting);
}

// Lazy HELLO: the first request other than HELLO triggers it, and later ones reuse the cached
// greeting.
asio::awaitable<ClientResult<void>> Connection::ensure_hello() {
  if (greeting_) co_return ClientResult<void>();
  auto greeting = co_await hello();
  if (!greeting) co_return client_fail(std::move(greeting).error());
  co_return ClientResult<void>();
}

asio::awaitable<ClientResult<VuskResponse>> Connection::send(VuskRequest request) {
  // An explicit HELLO always makes a new round trip and replaces the cached greeting.
  if (std::holds_alternative<VuskRequest::Hello>(request.value)) {
    auto greeting = co_await hello();
    if (!greeting) co_return client_fail(std::move(greeting).error());
    co_return VuskResponse::greeting(std::move(*greeting));
  }
  auto ready = co_await ensure_hello();
  if (!ready) co_return client_fail(std::move(ready).error());
  if (auto* exchange = std::get_if<VuskRequest::Exchange>(&request.value)) {
    co_return co_await handle_exchange(*transport_, signer_, *greeting_, std::move(exchange->items));
  }
  co_return co_await handle_request(*transport_, signer_, *greeting_, std::move(request));
}

// A moved-from Connection has no transport, so the null check keeps close harmless there.
void Connection::close() {
  if (transport_) transport_->close();
}

// Returns at once; the task copies the kind and signer, so it does not depend on this Connection
// staying alive.
void Connection::watch(std::string prefix, LineSender sender) {
  asio::co_spawn(transport_->executor, stream_watch_task(kind_, signer_, std::move(prefix), std::move(sender)),
                 asio::detached);
}

QuibConnection::QuibConnection(std::shared_ptr<quib::ClientEndpoint> endpoint, std::int64_t stream,
                               Signer signer, Greeting greeting, asio::any_io_executor executor)
    : endpoint_(std::move(endpoint)),
      signer_(std::move(signer)),
      greeting_(std::move(greeting)),
      transport_(detail::quib_transport(endpoint_, stream, std::move(executor))) {}
QuibConnection::~QuibConnection() = default;

// HELLO costs no round trip on QUIB: the greeting from the handshake is returned as is.
asio::awaitable<ClientResult<VuskResponse>> QuibConnection::send(VuskRequest request) {
  if (std::holds_alternative<VuskRequest::Hello>(request.value)) {
    co_return VuskResponse::greeting(greeting_);
  }
  if (auto* exchange = std::get_if<VuskRequest::Exchange>(&request.value)) {
    co_return co_await handle_exchange(*transport_, signer_, greeting_, std::move(exchange->items));
  }
  co_return co_await handle_request(*transport_, signer_, greeting_, std::move(request));
}

void QuibConnection::close() { transport_->close(); }

void QuibConnection::watch(std::string prefix, LineSender sender) {
  asio::co_spawn(transport_->executor,
                 quib_watch_task(endpoint_, signer_, greeting_, std::move(prefix), std::move(sender)),
                 asio::detached);
}

UdpStatelessConnection::UdpStatelessConnection(asio::ip::udp::socket socket,
                                               asio::ip::udp::endpoint peer)
    : socket_(std::move(socket)), peer_(std::move(peer)), name_(udp_name(peer_)) {}

asio::awaitable<ClientResult<std::string>> UdpStatelessConnection::exchange(std::string_view command,
                                                                            std::string_view data) {
  auto request = auth::build_stateless_request(command, data, name_);
  if (!request) co_return client_fail(std::move(request).error());
  // Sends the whole request as one datagram; the byte count is not needed beyond the error check.
  auto [sec, sent] = co_await socket_.async_send(asio::buffer(*request), kTuple);
  (void)sent;
  if (sec) co_return client_fail(VuskError::connection(detail::io_error(sec)));

  // The reply wait is bounded; the flag outlives this frame should the
  // timer fire while the receive completes.
  auto ex = co_await asio::this_coro::executor;
  auto timed_out = std::make_shared<bool>(false);
  // The timer cancels the socket when it fires, which ends the pending receive with an abort
  // error. The shared flag tells that abort apart from a real receive failure.
  asio::steady_timer timer(ex, kUdpReplyWait);
  timer.async_wait([timed_out, socket = &socket_](std::error_code ec) {
    if (!ec) {
      *timed_out = true;
      std::error_code ignored;
      socket->cancel(ignored);
    }
  });
  // The buffer holds the largest UDP payload and is cut to the received size below.
  std::string reply(65535, '\0');
  auto [rec, n] = co_await socket_.async_receive(asio::buffer(reply), kTuple);
  timer.cancel();
  // The flag is checked before the receive error, so a timeout is reported as TimedOut and not as
  // the abort it caused.
  if (*timed_out) {
    // A late reply must never pass for the next request's: new socket.
    auto fresh = open_udp(ex, peer_);
    // If the new socket cannot be opened, the old one is kept and only the timeout is reported.
    if (fresh) socket_ = std::move(*fresh);
    co_return client_fail(VuskError::connection(IoKind::TimedOut, "timed out waiting for UDP reply"));
  }
  if (rec) co_return client_fail(VuskError::connection(detail::io_error(rec)));
  reply.resize(n);
  co_return reply;
}

void UdpStatelessConnection::close() {
  std::error_code ignored;
  socket_.close(ignored);
}

asio::awaitable<ClientResult<VuskResponse>> UdpStatelessConnection::send(VuskRequest request) {
  const bool is_get = std::holds_alternative<VuskRequest::Get>(request.value);
  // Only GET, HEADERS and LIST fit a single stateless datagram exchange; anything else is refused
  // before sending.
  if (!is_get && !std::holds_alternative<VuskRequest::Headers>(request.value) &&
      !std::holds_alternative<VuskRequest::List>(request.value)) {
    co_return packet_fail("UDP only supports GET, HEADERS, and LIST");
  }
  auto [command, data] = request_to_parts(std::move(request));
  auto reply = co_await exchange(command, data);
  if (!reply) co_return client_fail(std::move(reply).error());
  // A UDP reply is not checked against any repository key, since no greeting is exchanged.
  auto packet = internal::accept_packet(std::move(*reply), std::nullopt);
  if (!packet) co_return client_fail(std::move(packet).error());
  if (is_get) co_return VuskResponse{VuskResponse::Packet{std::move(*packet).into_bytes()}};
  auto text = internal::reply_data(*packet);
  if (!text) co_return client_fail(std::move(text).error());
  if (!is_valid_utf8(*text)) {
    co_return packet_fail(fmt::format("invalid UTF-8 in response: {}", utf8_error(*text)));
  }
  co_return VuskResponse{VuskResponse::Lines{std::string(*text)}};
}

AnyConnection::AnyConnection(Kind kind, Connection connection) : kind_(kind), v_(std::move(connection)) {}
AnyConnection::AnyConnection(std::unique_ptr<QuibConnection> connection)
    : kind_(Kind::Quib), v_(std::move(connection)) {}
AnyConnection::AnyConnection(UdpStatelessConnection connection)
    : kind_(Kind::Udp), v_(std::move(connection)) {}

// Dispatch order: stream connection, then QUIB, and otherwise the UDP variant.
asio::awaitable<ClientResult<VuskResponse>> AnyConnection::send(VuskRequest request) {
  if (auto* c = stream_connection()) co_return co_await c->send(std::move(request));
  if (auto* q = quib()) co_return co_await q->send(std::move(request));
  co_return co_await udp()->send(std::move(request));
}

void AnyConnection::close() {
  if (auto* c = stream_connection()) return c->close();
  if (auto* q = quib()) return q->close();
  udp()->close();
}

// Success means only that the task was started. Later failures reach the reader through the
// sender, and UDP is refused at once.
ClientResult<void> AnyConnection::watch(std::string prefix, LineSender sender) {
  if (auto* c = stream_connection()) {
    c->watch(std::move(prefix), std::move(sender));
    return {};
  }
  if (auto* q = quib()) {
    q->watch(std::move(prefix), std::move(sender));
    return {};
  }
  return packet_fail("UDP does not support WATCH");
}

// Builds a stream Connection over TCP that remembers its peer address, so WATCH can reopen a
// transport to the same endpoint.
Connection tcp_connection_from_stream(asio::ip::tcp::socket socket, asio::ip::tcp::endpoint address,
                                      Signer signer) {
  return Connection(ConnectionKind{ConnectionKind::Tcp{address}}, std::move(signer),
                    detail::tcp_transport(std::move(socket)));
}

}  // namespace vusk::client::async_io
