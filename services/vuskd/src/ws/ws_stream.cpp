/*
 * Turns an accepted TCP socket into a WebSocket byte stream. accept performs the HTTP upgrade.
 * read_some then feeds socket bytes into the Inbox until it yields data, answering pings along the
 * way, and write_all wraps each buffer in one binary frame. Pongs and data frames share one
 * SocketWriter, and a private error category names the two ways the stream ends itself.
 */
#include "ws/ws_stream.hpp"

#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "vusk/common/fail.hpp"
#include "vusk/ws/frame.hpp"
#include "vusk/ws/handshake.hpp"

namespace vusk::vuskd::ws {
namespace {

constexpr std::size_t kReadChunk = 4096;

// The two ways this carriage itself ends a stream.
enum class WsError { Closed = 1, FrameTooLarge = 2 };

class WsCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "websocket"; }
  // Any code other than Closed reads as the frame-size message.
  std::string message(int code) const override {
    return code == static_cast<int>(WsError::Closed) ? "WebSocket closed"
                                                     : "WebSocket frame too large";
  }
};

std::error_code make_error(WsError e) {
  // A single category object serves every error, because error_code keeps a pointer to its
  // category and compares categories by address.
  static const WsCategory category;
  return {static_cast<int>(e), category};
}

}  // namespace

WsStream::WsStream(asio::ip::tcp::socket socket)
    : socket_(std::move(socket)),
      writer_(std::make_unique<vusk::ws::SocketWriter>(socket_.get_executor())) {}

asio::awaitable<Result<WsStream>> WsStream::accept(asio::ip::tcp::socket socket) {
  std::string head;
  head.reserve(4096);
  while (true) {
    char byte = 0;
    std::error_code ec;
    const std::size_t n = co_await socket.async_read_some(
        asio::buffer(&byte, 1), asio::redirect_error(asio::use_awaitable, ec));
    // A zero-length read without an error counts as end of file, so the loop cannot spin on a peer
    // that closed before the head was complete.
    if (ec == asio::error::eof || (!ec && n == 0)) co_return fail("unexpected end of file");
    if (ec) co_return fail("{}", ec.message());
    head += byte;
    // Completion is tested before the size limit, so a head whose final byte is the one that
    // crosses the limit is still accepted.
    if (vusk::ws::head_complete(head)) break;
    if (head.size() > vusk::ws::kMaxRequestHead) co_return fail("HTTP request too large");
  }
  auto key = vusk::ws::request_key(head);
  if (!key) co_return fail("{}", vusk::ws::handshake_error_text(key.error()));
  const std::string response = vusk::ws::upgrade_response(*key);
  std::error_code ec;
  co_await asio::async_write(socket, asio::buffer(response),
                             asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return fail("{}", ec.message());
  co_return WsStream(std::move(socket));
}

asio::awaitable<std::size_t> WsStream::read_some(asio::mutable_buffer buffer,
                                                 std::error_code& ec) {
  using Kind = vusk::ws::InboxEvent::Kind;
  ec.clear();
  if (buffer.size() == 0) co_return 0;
  const std::span out(static_cast<std::uint8_t*>(buffer.data()), buffer.size());
  while (true) {
    // next either fills out or reports what it needs; a failed result means a frame is larger than
    // the inbox accepts.
    auto event = inbox_.next(out);
    if (!event) {
      ec = make_error(WsError::FrameTooLarge);
      co_return 0;
    }
    switch (event->kind) {
      case Kind::Data: co_return event->count;
      // An empty binary frame reads as the end of the stream.
      case Kind::Empty: ec = asio::error::eof; co_return 0;
      case Kind::Close: ec = make_error(WsError::Closed); co_return 0;
      case Kind::Ping:
        // The pong echoes the ping's payload, and after it is sent the loop asks the inbox again,
        // so a ping never ends the read.
        co_await writer_->write_control(
            socket_, vusk::ws::encode_frame(vusk::ws::kOpPong, event->payload), ec);
        if (ec) co_return 0;
        break;
      case Kind::NeedInput: {
        char chunk[kReadChunk];
        const std::size_t n = co_await socket_.async_read_some(
            asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return 0;
        // Only the n bytes actually received are fed, and the next pass retries next on the longer
        // input.
        inbox_.feed(std::string_view(chunk, n));
        break;
      }
    }
  }
}

asio::awaitable<void> WsStream::write_all(std::string_view bytes, std::error_code& ec) {
  co_await writer_->write_data(socket_, vusk::ws::encode_frame(vusk::ws::kOpBinary, bytes), ec);
}

void WsStream::cancel() {
  std::error_code ignored;
  socket_.cancel(ignored);
  writer_->cancel();
}

void WsStream::shutdown_write() {
  std::error_code ignored;
  socket_.shutdown(asio::socket_base::shutdown_send, ignored);
}

}  // namespace vusk::vuskd::ws
