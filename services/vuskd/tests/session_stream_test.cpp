// SessionStream::write_each over real socket pairs: the peer reads the
// pieces back to back, nothing lost or reordered, however large.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/local/connect_pair.hpp>
#include <asio/read.hpp>

#include "socket/session_stream.hpp"

namespace vusk::vuskd::socket {
namespace {

// Writes `pieces` through the stream, ends its write side, and returns
// what `peer` read until the end.
template <class Socket>
std::string written_and_read(asio::io_context& io, SessionStream stream, Socket& peer,
                             const std::vector<std::string>& pieces, std::error_code& ec) {
  // Filled only by the reader thread; the caller reads it only after the join below, so the two
  // threads never touch it at once.
  std::string got;
  // The read runs on its own thread because asio::read blocks: a multi-megabyte piece fills the
  // socket buffers, and write_each can only finish once the peer drains them concurrently.
  std::thread reader([&] {
    std::error_code read_ec;
    // Reading into a dynamic buffer goes on until an error. The end of stream caused by
    // shutdown_write is the expected stop, so read_ec is not checked and the test judges only the
    // bytes.
    asio::read(peer, asio::dynamic_buffer(got), read_ec);
  });
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // Any failure is left in the caller's ec rather than thrown, so the test can report it
        // after io.run returns.
        co_await stream.write_each(pieces, ec);
        // Without this the peer never sees the end, the reader never returns and the join below
        // blocks forever.
        stream.shutdown_write();
      },
      asio::detached);
  // The coroutine is the only work on io, so run returns once it has written and shut down.
  io.run();
  reader.join();
  return got;
}

// Each case gets a fresh io_context and socket pair, so one case's end of stream cannot reach the
// next.
TEST(SessionStream, WriteEachSendsThePiecesBackToBack) {
  struct Case {
    const char* name;
    bool unix_socket;
    std::vector<std::string> pieces;
  };
  // 3 << 20 is 3,145,728 bytes of 'b'.
  const std::string big(3 << 20, 'b');  // more than a socket buffer takes at once
  const Case cases[] = {
      {"tcp, nothing", false, {}},
      {"tcp, several with an empty one", false, {"one", "", "two", "three"}},
      {"tcp, larger than the socket buffer", false, {"head", big, "tail"}},
      {"unix, several", true, {"a", "bc", "", "def"}},
      {"unix, larger than the socket buffer", true, {big, "x", big}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string want;
    for (const std::string& piece : c.pieces) want += piece;
    asio::io_context io;
    std::error_code ec;
    std::string got;
    if (c.unix_socket) {
      asio::local::stream_protocol::socket ours(io), peer(io);
      // connect_pair yields two already connected local sockets with no path on disk.
      asio::local::connect_pair(ours, peer);
      got = written_and_read(io, SessionStream(std::move(ours)), peer, c.pieces, ec);
    } else {
      // Port 0 lets the system pick a free loopback port.
      asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
      asio::ip::tcp::socket peer(io);
      // The blocking connect completes against the listening acceptor before accept is called, so
      // one thread can set up both ends.
      peer.connect(acceptor.local_endpoint());
      asio::ip::tcp::socket ours = acceptor.accept();
      got = written_and_read(io, SessionStream(std::move(ours)), peer, c.pieces, ec);
    }
    EXPECT_FALSE(ec) << ec.message();
    // Sizes are compared first so a mismatch prints two numbers; the plain boolean check below
    // avoids printing megabytes of string.
    EXPECT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want);
  }
}

}  // namespace
}  // namespace vusk::vuskd::socket
