#include "vusk/vuskd/ws/ws_stream.hpp"

#include <algorithm>
#include <cstring>

#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "vusk/common/fail.hpp"
#include "vusk/vuskd/ws/ws_frame.hpp"

namespace vusk::vuskd::ws {
namespace {

constexpr std::size_t kReadChunk = 4096;

// The two ways this carriage itself ends a stream.
enum class WsError { Closed = 1, FrameTooLarge = 2 };

class WsCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "websocket"; }
  std::string message(int code) const override {
    return code == static_cast<int>(WsError::Closed) ? "WebSocket closed"
                                                     : "WebSocket frame too large";
  }
};

std::error_code make_error(WsError e) {
  static const WsCategory category;
  return {static_cast<int>(e), category};
}

}  // namespace

asio::awaitable<Result<WsStream>> WsStream::accept(asio::ip::tcp::socket socket) {
  std::string head;
  head.reserve(4096);
  while (true) {
    char byte = 0;
    std::error_code ec;
    const std::size_t n = co_await socket.async_read_some(
        asio::buffer(&byte, 1), asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::eof || (!ec && n == 0)) co_return fail("unexpected end of file");
    if (ec) co_return fail("{}", ec.message());
    head += byte;
    if (head.size() >= 4 && head.compare(head.size() - 4, 4, "\r\n\r\n") == 0) break;
    if (head.size() > kMaxHeadBytes) co_return fail("HTTP request too large");
  }
  auto key = find_websocket_key(head);
  if (!key) co_return Unexpected(std::move(key).error());
  const std::string response = upgrade_response(*key);
  std::error_code ec;
  co_await asio::async_write(socket, asio::buffer(response),
                             asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return fail("{}", ec.message());
  co_return WsStream(std::move(socket));
}

asio::awaitable<std::size_t> WsStream::read_some(asio::mutable_buffer buffer,
                                                 std::error_code& ec) {
  ec.clear();
  if (buffer.size() == 0) co_return 0;
  while (payload_at_ >= payload_.size()) {
    auto frame = take_frame(received_);
    if (!frame) {
      ec = make_error(WsError::FrameTooLarge);
      co_return 0;
    }
    if (!*frame) {
      char chunk[kReadChunk];
      const std::size_t n = co_await socket_.async_read_some(
          asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return 0;
      received_.append(chunk, n);
      continue;
    }
    Frame& f = **frame;
    switch (static_cast<Opcode>(f.opcode)) {
      case Opcode::Ping: {
        const std::string pong = frame_bytes(Opcode::Pong, f.payload);
        co_await asio::async_write(socket_, asio::buffer(pong),
                                   asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return 0;
        break;
      }
      case Opcode::Close:
        ec = make_error(WsError::Closed);
        co_return 0;
      case Opcode::Binary:
        payload_ = std::move(f.payload);
        payload_at_ = 0;
        // An empty binary frame reads as the end of the stream.
        if (payload_.empty()) {
          ec = asio::error::eof;
          co_return 0;
        }
        break;
      default: break;
    }
  }
  const std::size_t n = std::min(buffer.size(), payload_.size() - payload_at_);
  std::memcpy(buffer.data(), payload_.data() + payload_at_, n);
  payload_at_ += n;
  if (payload_at_ == payload_.size()) {
    payload_.clear();
    payload_at_ = 0;
  }
  co_return n;
}

asio::awaitable<void> WsStream::write_all(std::string_view bytes, std::error_code& ec) {
  const std::string frame = frame_bytes(Opcode::Binary, bytes);
  co_await asio::async_write(socket_, asio::buffer(frame),
                             asio::redirect_error(asio::use_awaitable, ec));
}

void WsStream::shutdown_write() {
  std::error_code ignored;
  socket_.shutdown(asio::socket_base::shutdown_send, ignored);
}

}  // namespace vusk::vuskd::ws
