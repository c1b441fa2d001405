#include "vusk/vuskd/socket/session_stream.hpp"

#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>

namespace vusk::vuskd::socket {

SessionStream::SessionStream(Tcp socket) : stream_(std::move(socket)) {
  std::error_code ignored;
  std::get<Tcp>(stream_).set_option(asio::ip::tcp::no_delay(true), ignored);
}

asio::awaitable<std::size_t> SessionStream::read_some(asio::mutable_buffer buffer,
                                                      std::error_code& ec) {
  co_return co_await std::visit(
      [&](auto& s) {
        return s.async_read_some(buffer, asio::redirect_error(asio::use_awaitable, ec));
      },
      stream_);
}

asio::awaitable<void> SessionStream::write_all(std::string_view bytes, std::error_code& ec) {
  co_await std::visit(
      [&](auto& s) {
        return asio::async_write(s, asio::buffer(bytes.data(), bytes.size()),
                                 asio::redirect_error(asio::use_awaitable, ec));
      },
      stream_);
}

asio::awaitable<std::size_t> SessionStream::write_some(asio::const_buffer buffer,
                                                       std::error_code& ec) {
  co_return co_await std::visit(
      [&](auto& s) {
        return s.async_write_some(buffer, asio::redirect_error(asio::use_awaitable, ec));
      },
      stream_);
}

void SessionStream::cancel() {
  std::visit(
      [](auto& s) {
        std::error_code ignored;
        s.cancel(ignored);
      },
      stream_);
}

void SessionStream::shutdown_write() {
  std::visit(
      [](auto& s) {
        std::error_code ignored;
        s.shutdown(asio::socket_base::shutdown_send, ignored);
      },
      stream_);
}

std::string SessionStream::peer_addr_string() const {
  if (const Tcp* tcp = std::get_if<Tcp>(&stream_)) {
    std::error_code ec;
    const auto peer = tcp->remote_endpoint(ec);
    if (ec) return "unknown";
    if (peer.address().is_v6()) return fmt::format("[{}]:{}", peer.address().to_string(), peer.port());
    return fmt::format("{}:{}", peer.address().to_string(), peer.port());
  }
  return "unix";
}

}  // namespace vusk::vuskd::socket
