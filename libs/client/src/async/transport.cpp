/*
 * Implements the Transport byte streams. A template covers stream sockets (TCP and Unix). A
 * WebSocket client frames written bytes and unwraps received frames. A QUIB stream bridges
 * callback-style endpoint calls into coroutines through callback_op. The free functions on top
 * share each transport's rbuf: read_more appends one read to it, read_packet_with_carry and
 * read_line cut one packet or line off its front and leave the rest for the next call, and
 * send_bytes writes and then flushes. ws_connect and reopen create transports, reopen choosing by
 * the recorded connection kind.
 */
#include "transport.hpp"

#include <cstring>

#include <asio/connect.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>

#include "vusk/client/reply_reader.hpp"
#include "vusk/client/ws_frame.hpp"
#include "vusk/ws/inbox.hpp"
#include "vusk/ws/socket_writer.hpp"
#include "vusk/common/os_error.hpp"
#include "vusk/packet/marks.hpp"
#include "vusk/quib/client_endpoint.hpp"

namespace vusk::client::async_io::detail {
namespace {

using asio::use_awaitable;
// With as_tuple, errors come back as values, so each await tests its error code instead of
// catching an exception.
constexpr auto kTuple = asio::experimental::as_tuple(use_awaitable);

template <class Socket>
class SocketTransport final : public Transport {
 public:
  explicit SocketTransport(Socket socket) : socket_(std::move(socket)) { executor = socket_.get_executor(); }

  asio::awaitable<IoResult<std::size_t>> read_some(std::span<std::uint8_t> out) override {
    // The end stays the end: the reactor may not report it a second time.
    if (eof_) co_return std::size_t{0};
    auto [ec, n] = co_await socket_.async_read_some(asio::buffer(out.data(), out.size()), kTuple);
    // A successful read of zero bytes is also taken as the end of the stream.
    if (ec == asio::error::eof || (!ec && n == 0)) {
      eof_ = true;
      co_return std::size_t{0};
    }
    if (ec) co_return Unexpected(io_error(ec));
    co_return n;
  }
  asio::awaitable<IoResult<void>> write_all(std::string_view bytes) override {
    // async_write completes only when every byte is written or an error occurs.
    auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(bytes.data(), bytes.size()), kTuple);
    (void)n;
    if (ec) co_return Unexpected(io_error(ec));
    co_return IoResult<void>();
  }
  // Socket writes go straight to the wire, so there is nothing to flush.
  asio::awaitable<IoResult<void>> flush() override { co_return IoResult<void>(); }
  void close() override {
    std::error_code ignored;
    socket_.close(ignored);
  }

 private:
  Socket socket_;
  bool eof_ = false;
};

// The client side of a WebSocket: writes gather until a flush sends them as
// one binary frame; reads deliver binary payloads, answer pings at once,
// skip other frames and fail on a close frame. A pong queued while a frame
// is being flushed follows that frame.
class WsTransport final : public Transport {
 public:
  explicit WsTransport(asio::ip::tcp::socket tcp) : tcp_(std::move(tcp)), writer_(tcp_.get_executor()) {
    executor = tcp_.get_executor();
  }

  asio::awaitable<IoResult<std::size_t>> read_some(std::span<std::uint8_t> out) override {
    using Kind = vusk::ws::InboxEvent::Kind;
    // An empty output buffer returns 0 without touching the inbox.
    if (out.empty()) co_return std::size_t{0};
    for (;;) {
      // The inbox hands out bytes from frames already fed to it, or reports what kind of frame
      // came or that it needs more input; an error means a frame too large for it.
      auto event = inbox_.next(out);
      if (!event) co_return Unexpected(ws::frame_too_large(event.error()));
      switch (event->kind) {
        case Kind::Data: co_return event->count;
        case Kind::Empty: co_return std::size_t{0};
        case Kind::Close: co_return Unexpected(ws::closed());
        case Kind::Ping: {
          std::error_code ec;
          // The pong echoes the ping's payload, masked as a client frame must be, and the loop
          // then goes on looking for data.
          co_await writer_.write_control(tcp_, ws::frame_bytes_masked(ws::kOpPong, event->payload), ec);
          if (ec) co_return Unexpected(io_error(ec));
          break;
        }
        case Kind::NeedInput: {
          if (eof_) co_return std::size_t{0};
          std::uint8_t buf[4096];
          // Raw TCP bytes go to the inbox, which decodes frames from them on the next loop pass.
          auto [ec, n] = co_await tcp_.async_read_some(asio::buffer(buf), kTuple);
          if (ec == asio::error::eof || (!ec && n == 0)) {
            eof_ = true;
            co_return std::size_t{0};
          }
          if (ec) co_return Unexpected(io_error(ec));
          inbox_.feed(std::string_view(reinterpret_cast<const char*>(buf), n));
          break;
        }
      }
    }
  }
  asio::awaitable<IoResult<void>> write_all(std::string_view bytes) override {
    // Bytes only gather here; flush sends them.
    out_.append(bytes);
    co_return IoResult<void>();
  }
  asio::awaitable<IoResult<void>> flush() override {
    // Nothing gathered means no frame, so empty frames are never sent.
    if (out_.empty()) co_return IoResult<void>();
    std::string frame = ws::frame_bytes_masked(ws::kOpBinary, out_);
    out_.clear();
    std::error_code ec;
    co_await writer_.write_data(tcp_, std::move(frame), ec);
    if (ec) co_return Unexpected(io_error(ec));
    co_return IoResult<void>();
  }
  void close() override {
    std::error_code ignored;
    tcp_.close(ignored);
  }

 private:
  asio::ip::tcp::socket tcp_;
  vusk::ws::Inbox inbox_;
  vusk::ws::SocketWriter writer_;
  std::string out_;
  bool eof_ = false;
};

class QuibTransport final : public Transport {
 public:
  QuibTransport(std::shared_ptr<quib::ClientEndpoint> endpoint, std::int64_t stream)
      : endpoint_(std::move(endpoint)), stream_(stream) {}

  asio::awaitable<IoResult<std::size_t>> read_some(std::span<std::uint8_t> out) override {
    // The lambda gets its own copies of the endpoint and stream, so the callback does not reach
    // through this object.
    auto endpoint = endpoint_;
    const std::int64_t stream = stream_;
    const std::size_t max = out.size();
    auto read = [endpoint, stream, max](auto done) {
      endpoint->async_read(stream, max, std::move(done));
    };
    // callback_op resumes this coroutine on its own executor once the endpoint's callback fires.
    auto got = co_await callback_op<Result<std::string>>(std::move(read));
    if (!got) co_return Unexpected(IoError::make(IoKind::BrokenPipe, got.error().message()));
    // The count returned is the size of what the endpoint handed back; max was passed to it as the
    // read limit.
    std::memcpy(out.data(), got->data(), got->size());
    co_return got->size();
  }
  asio::awaitable<IoResult<void>> write_all(std::string_view bytes) override {
    auto endpoint = endpoint_;
    const std::int64_t stream = stream_;
    // The bytes are copied into an owned string, because the view may not outlive the asynchronous
    // write.
    auto write = [endpoint, stream, data = std::string(bytes)](auto finished) mutable {
      endpoint->async_write(stream, std::move(data), false, std::move(finished));
    };
    auto done = co_await callback_op<Result<void>>(std::move(write));
    if (!done) co_return Unexpected(IoError::make(IoKind::BrokenPipe, done.error().message()));
    co_return IoResult<void>();
  }
  asio::awaitable<IoResult<void>> flush() override { co_return IoResult<void>(); }
  // This closes the whole endpoint, not just this stream.
  void close() override { endpoint_->close(); }

 private:
  std::shared_ptr<quib::ClientEndpoint> endpoint_;
  std::int64_t stream_;
};

asio::awaitable<ClientResult<std::size_t>> read_more(Transport& t) {
  std::uint8_t buf[internal::kReadStep];
  auto n = co_await t.read_some(buf);
  if (!n) co_return client_fail(VuskError::connection(std::move(n).error()));
  // A zero count appends nothing and goes back to the caller, which treats it as the end of the
  // stream.
  t.rbuf.append(reinterpret_cast<const char*>(buf), *n);
  co_return *n;
}

}  // namespace

IoError io_error(const std::error_code& ec) {
  // System errors carry the OS text and numeric code; any other category keeps only its message.
  if (ec.category() == asio::system_category() || ec.category() == std::system_category()) {
    return IoError{IoKind::Os, os_error_text(ec.value()), ec.value()};
  }
  return IoError::make(IoKind::Other, ec.message());
}

std::unique_ptr<Transport> tcp_transport(asio::ip::tcp::socket socket) {
  std::error_code ignored;
  // Disabling Nagle's delay sends small request packets at once; a failure to set it is ignored.
  socket.set_option(asio::ip::tcp::no_delay(true), ignored);
  return std::make_unique<SocketTransport<asio::ip::tcp::socket>>(std::move(socket));
}

std::unique_ptr<Transport> unix_transport(asio::local::stream_protocol::socket socket) {
  return std::make_unique<SocketTransport<asio::local::stream_protocol::socket>>(std::move(socket));
}

std::unique_ptr<Transport> quib_transport(std::shared_ptr<quib::ClientEndpoint> endpoint,
                                          std::int64_t stream, asio::any_io_executor executor) {
  auto t = std::make_unique<QuibTransport>(std::move(endpoint), stream);
  t->executor = std::move(executor);
  return t;
}

asio::awaitable<IoResult<std::unique_ptr<Transport>>> ws_connect(std::string host,
                                                                 std::uint16_t port) {
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::resolver resolver(ex);
  auto [rec, found] = co_await resolver.async_resolve(host, std::to_string(port), kTuple);
  if (rec) co_return Unexpected(io_error(rec));
  if (found.empty()) {
    co_return Unexpected(IoError::make(IoKind::InvalidInput, "could not resolve to any address"));
  }
  asio::ip::tcp::socket tcp(ex);
  // async_connect tries each resolved endpoint in turn and stops at the first that connects.
  auto [cec, ep] = co_await asio::async_connect(tcp, found, kTuple);
  (void)ep;
  if (cec) co_return Unexpected(io_error(cec));
  std::error_code ignored;
  tcp.set_option(asio::ip::tcp::no_delay(true), ignored);
  // The key goes into the upgrade request, and the server's response is checked against it.
  const std::string key = ws::make_key();
  const std::string request = vusk::ws::upgrade_request(host, port, key);
  auto [wec, wn] = co_await asio::async_write(tcp, asio::buffer(request), kTuple);
  if (wec) co_return Unexpected(io_error(wec));
  if (wn == 0) co_return Unexpected(IoError::make(IoKind::WriteZero, "failed to write whole buffer"));
  std::string head;
  head.reserve(1024);
  // The response head is read one byte at a time, so no byte of a frame that follows it is
  // consumed here; those bytes stay in the socket for WsTransport.
  for (;;) {
    char byte = 0;
    auto [ec, n] = co_await asio::async_read(tcp, asio::buffer(&byte, 1), kTuple);
    if (ec == asio::error::eof) co_return Unexpected(IoError::make(IoKind::UnexpectedEof, "early eof"));
    if (ec) co_return Unexpected(io_error(ec));
    (void)n;
    head.push_back(byte);
    if (vusk::ws::head_complete(head)) break;
    // Bounds the head when the server never sends its end.
    if (head.size() >= vusk::ws::kMaxResponseHead) {
      co_return Unexpected(IoError::make(IoKind::InvalidData, "HTTP response too large"));
    }
  }
  auto checked = ws::check_upgrade_response(head, key);
  if (!checked) co_return Unexpected(std::move(checked).error());
  co_return std::unique_ptr<Transport>(std::make_unique<WsTransport>(std::move(tcp)));
}

asio::awaitable<ClientResult<std::unique_ptr<Transport>>> reopen(const ConnectionKind& kind) {
  auto ex = co_await asio::this_coro::executor;
  // Tcp and Unix are tested first; any other alternative is taken as Ws by std::get.
  if (const auto* tcp = std::get_if<ConnectionKind::Tcp>(&kind.value)) {
    asio::ip::tcp::socket socket(ex);
    auto [ec] = co_await socket.async_connect(tcp->address, kTuple);
    if (ec) co_return client_fail(VuskError::connection(io_error(ec)));
    co_return tcp_transport(std::move(socket));
  }
  if (const auto* unix_kind = std::get_if<ConnectionKind::Unix>(&kind.value)) {
    asio::local::stream_protocol::socket socket(ex);
    auto [ec] = co_await socket.async_connect(
        asio::local::stream_protocol::endpoint(unix_kind->path), kTuple);
    if (ec) co_return client_fail(VuskError::connection(io_error(ec)));
    co_return unix_transport(std::move(socket));
  }
  const auto& ws_kind = std::get<ConnectionKind::Ws>(kind.value);
  auto ws = co_await ws_connect(ws_kind.host, ws_kind.port);
  if (!ws) co_return client_fail(VuskError::connection(std::move(ws).error()));
  co_return std::move(*ws);
}

asio::awaitable<ClientResult<std::string>> read_packet_with_carry(Transport& t) {
  // Asks only for the bytes still missing from the mark, so nothing past it is read before the
  // mark is checked.
  while (t.rbuf.size() < packet::kMark.size()) {
    std::uint8_t buf[4];
    auto n = co_await t.read_some(std::span(buf, packet::kMark.size() - t.rbuf.size()));
    if (!n) co_return client_fail(internal::map_connection_error(std::move(n).error()));
    if (*n == 0) co_return client_fail(internal::connection_closed_error());
    t.rbuf.append(reinterpret_cast<const char*>(buf), *n);
  }
  if (t.rbuf.compare(0, packet::kMark.size(), packet::kMark) != 0) {
    // The error text shows the first four bytes of rbuf.
    co_return packet_fail(internal::mark_error_text(std::string_view(t.rbuf).substr(0, 4)));
  }
  for (;;) {
    // packet_end yields an error, an empty value while the packet is incomplete, or its length;
    // e.g. rbuf holding one whole packet plus the start of the next returns the first and keeps
    // the rest.
    auto end = internal::packet_end(t.rbuf);
    if (!end) co_return client_fail(std::move(end).error());
    if (*end) {
      std::string packet = t.rbuf.substr(0, **end);
      t.rbuf.erase(0, **end);
      co_return packet;
    }
    auto n = co_await read_more(t);
    if (!n) co_return client_fail(std::move(n).error());
    // The stream ended part-way through a packet.
    if (*n == 0) {
      co_return client_fail(VuskError::connection(IoKind::UnexpectedEof,
                                                  "connection closed while reading packet"));
    }
  }
}

asio::awaitable<ClientResult<std::string>> read_line(Transport& t) {
  for (;;) {
    const auto lf = t.rbuf.find('\n');
    if (lf != std::string::npos) {
      // The returned line keeps its LF.
      std::string line = t.rbuf.substr(0, lf + 1);
      t.rbuf.erase(0, lf + 1);
      co_return line;
    }
    // The limit applies only to buffered bytes with no LF, checked before each read, so one read
    // can carry the buffer past kMaxLine before it fails.
    if (t.rbuf.size() > kMaxLine) {
      co_return packet_fail(fmt::format("watch line exceeds {} bytes", kMaxLine));
    }
    auto n = co_await read_more(t);
    if (!n) co_return client_fail(std::move(n).error());
    if (*n == 0) {
      // At the end, whatever is left comes back without an LF, and an empty string marks the end
      // itself.
      std::string rest = std::move(t.rbuf);
      t.rbuf.clear();
      co_return rest;
    }
  }
}

asio::awaitable<ClientResult<void>> send_bytes(Transport& t, std::string_view bytes) {
  auto w = co_await t.write_all(bytes);
  if (!w) co_return client_fail(VuskError::connection(std::move(w).error()));
  // The flush is needed for the WebSocket transport, which sends nothing until then.
  auto f = co_await t.flush();
  if (!f) co_return client_fail(VuskError::connection(std::move(f).error()));
  co_return ClientResult<void>();
}

}  // namespace vusk::client::async_io::detail
