// Two coroutines writing one socket: a data frame the peer is slow to take
// and pongs queued meanwhile. The peer must read whole frames in order.
#include <gtest/gtest.h>

#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>

#include "vusk/ws/frame.hpp"
#include "vusk/ws/socket_writer.hpp"

namespace vusk::ws {
namespace {

using asio::ip::tcp;

// One coroutine's outcome: done is set only after its write returns, and ec receives that write's
// error.
struct Done {
  bool done = false;
  std::error_code ec;
};

TEST(WsSocketWriter, PongsWaitForTheDataFrameBeingWritten) {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  tcp::socket writer_side(io);
  writer_side.connect(acceptor.local_endpoint());
  tcp::socket reader_side = acceptor.accept();
  // A small send buffer, with no reader yet, keeps the 2 MiB data frame from being written at
  // once, so write_data stays suspended mid-frame.
  writer_side.set_option(asio::socket_base::send_buffer_size(4096));

  SocketWriter writer(io.get_executor());
  const std::string data = encode_frame(kOpBinary, std::string(2 << 20, 'd'));
  const std::string pong1 = encode_frame(kOpPong, std::string(40000, '1'));
  const std::string pong2 = encode_frame(kOpPong, std::string(40000, '2'));
  // Spawns one write and polls once, running it until it first suspends; state and frame are
  // captured by reference and outlive io.run.
  auto run = [&](Done& state, bool control, const std::string& frame) {
    asio::co_spawn(io, [&, control]() -> asio::awaitable<void> {
      if (control) {
        co_await writer.write_control(writer_side, frame, state.ec);
      } else {
        co_await writer.write_data(writer_side, frame, state.ec);
      }
      state.done = true;
    }, asio::detached);
    io.poll();
  };

  Done data_write, first_pong, second_pong;
  run(data_write, false, data);
  ASSERT_FALSE(data_write.done);  // the peer reads nothing yet
  run(first_pong, true, pong1);
  // The first pong is accepted without waiting while the data frame is still unfinished.
  EXPECT_TRUE(first_pong.done);   // queued behind the data frame
  run(second_pong, true, pong2);
  // The second pong exceeds what the writer takes ahead, so its write stays pending.
  EXPECT_FALSE(second_pong.done); // past the backlog: waits its turn

  const std::size_t total = data.size() + pong1.size() + pong2.size();
  std::string wire(total, '\0');
  // Reading exactly all three frames drains the socket; io.run returns once every coroutine has
  // finished.
  std::thread reader([&] { asio::read(reader_side, asio::buffer(wire)); });
  io.run();
  reader.join();
  EXPECT_TRUE(data_write.done && first_pong.done && second_pong.done);
  EXPECT_FALSE(data_write.ec || first_pong.ec || second_pong.ec);

  // Decoding frame after frame and comparing each with its encoding proves the frames arrived
  // whole and in order, data, pong1, pong2, with no bytes interleaved.
  std::string_view rest = wire;
  for (const std::string* want : {&data, &pong1, &pong2}) {
    auto frame = decode_frame(rest);
    ASSERT_TRUE(frame && *frame);
    EXPECT_EQ((*frame)->size, want->size());
    EXPECT_EQ(rest.substr(0, (*frame)->size), *want);
    rest.remove_prefix((*frame)->size);
  }
}

}  // namespace
}  // namespace vusk::ws
