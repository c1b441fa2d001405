// The stream relay carrying 64 MiB to 8 subscribers over TCP loopback,
// beside writing the same bytes straight to 8 TCP loopback connections
// (the same 64 KiB pieces, each written to every connection in turn, as the
// relay does). Only the transfer is timed; readers run on their own threads.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "vusk/segment/socket_output.hpp"
#include "vusk/segment/stream_relay.hpp"

namespace {

using vusk::segment::SocketOutput;
using vusk::segment::StreamRelay;

// 64 MiB in 64 KiB pieces is 1,024 pieces per subscriber, 512 MiB over all eight.
constexpr std::size_t kTotal = 64 * 1024 * 1024;
constexpr std::size_t kPiece = 64 * 1024;
constexpr int kSubscribers = 8;

// A connected loopback TCP pair: the server side (sent to) and the client side (read).
struct TcpPair {
  int server = -1;
  int client = -1;
};

// Connecting before accepting works because the listen backlog queues the connection; closing the
// listener afterwards leaves the accepted pair open.
TcpPair tcp_pair() {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(listener, 1);
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  TcpPair pair;
  pair.client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ::connect(pair.client, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  pair.server = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ::close(listener);
  return pair;
}

// Reads until n bytes have arrived or read returns zero or less; progress is raised after every
// read so the publisher can see how far this reader has got.
void read_exactly(int fd, std::size_t n, std::atomic<std::size_t>* progress = nullptr) {
  std::vector<char> buf(256 * 1024);
  while (n > 0) {
    const ssize_t got = ::read(fd, buf.data(), std::min(buf.size(), n));
    if (got <= 0) return;
    n -= static_cast<std::size_t>(got);
    if (progress) *progress += static_cast<std::size_t>(got);
  }
}

// How far the publisher may run ahead of the slowest reader: well inside a
// subscriber's queue bound, which a live publisher's pace respects too.
constexpr std::size_t kMaxLead = 8 * 1024 * 1024;

// Built once, on first use, and shared by both benchmarks; byte i is (i × 131) >> 7 truncated to
// char, so bytes 1 and 2 are 131 >> 7 = 1 and 262 >> 7 = 2.
const std::string& payload() {
  static const std::string bytes = [] {
    std::string s(kTotal, '\0');
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>((i * 131) >> 7);
    return s;
  }();
  return bytes;
}

void BM_Relay64MiBTo8Subscribers(benchmark::State& state) {
  asio::io_context context;
  auto guard = asio::make_work_guard(context);
  // The guard keeps this loop running between iterations until it is released after the relay is
  // gone.
  std::thread io([&] { context.run(); });
  {
    // The relay lives in the inner block, so it is destroyed before the guard is released and the
    // loop thread is joined.
    StreamRelay relay = StreamRelay::spawn(context.get_executor());
    const std::string& data = payload();
    int round = 0;
    for (auto _ : state) {
      // Each round uses a new coordinate, for example "//bench/relay/1", so every round registers
      // its own stream.
      const std::string coordinate = "//bench/relay/" + std::to_string(++round);
      relay.register_stream(coordinate);
      std::vector<int> clients;
      for (int i = 0; i < kSubscribers; ++i) {
        TcpPair pair = tcp_pair();
        asio::generic::stream_protocol::socket socket(context);
        // The asio socket takes the server-side descriptor; the client side stays a plain
        // descriptor for the reader threads.
        socket.assign(asio::generic::stream_protocol(AF_INET, IPPROTO_TCP), pair.server);
        relay.subscribe(coordinate, std::make_unique<SocketOutput>(std::move(socket)));
        clients.push_back(pair.client);
      }
      // Every subscriber has joined once it has read the marker.
      relay.send_data(coordinate, "!");
      relay.segment_complete(coordinate);
      // One byte read from each client before the clock starts keeps subscription setup out of the
      // timed span.
      for (int fd : clients) read_exactly(fd, 1);

      const auto start = std::chrono::steady_clock::now();
      std::vector<std::thread> readers;
      // Sized once and never resized: atomics cannot move, and the readers keep pointers into this
      // vector.
      std::vector<std::atomic<std::size_t>> progress(clients.size());
      for (std::size_t i = 0; i < clients.size(); ++i) {
        readers.emplace_back([fd = clients[i], p = &progress[i]] { read_exactly(fd, kTotal, p); });
      }
      // The least byte count any reader has reached, starting from kTotal so that the minimum can
      // only fall.
      auto slowest = [&] {
        std::size_t least = kTotal;
        for (const auto& p : progress) least = std::min(least, p.load());
        return least;
      };
      // The publisher sleeps while it is more than kMaxLead ahead of the slowest reader; with no
      // bytes read yet, the piece at 8 MiB may go but the one at 8 MiB + 64 KiB waits.
      for (std::size_t at = 0; at < kTotal; at += kPiece) {
        while (at > slowest() + kMaxLead) std::this_thread::sleep_for(std::chrono::microseconds(50));
        relay.send_data(coordinate, std::string_view(data).substr(at, kPiece));
        // A segment is completed after every 16 pieces: at = 983,040 gives 983,040 + 65,536 =
        // 1,048,576, a multiple of 1 MiB.
        if ((at + kPiece) % (1 << 20) == 0) relay.segment_complete(coordinate);
      }
      // The clock stops only once every reader has received all 64 MiB, not when the publisher has
      // handed the last piece to the relay.
      for (auto& r : readers) r.join();
      state.SetIterationTime(
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
      // The stream end and closing the descriptors come after the timing, so teardown is not
      // counted.
      relay.stream_end(coordinate);
      for (int fd : clients) ::close(fd);
    }
  }
  guard.reset();
  io.join();
  // Counts each byte once per subscriber: iterations × 64 MiB × 8.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kTotal * kSubscribers);
}
BENCHMARK(BM_Relay64MiBTo8Subscribers)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_RawTcpLoopback64MiBTo8Connections(benchmark::State& state) {
  const std::string& data = payload();
  for (auto _ : state) {
    std::vector<TcpPair> pairs;
    for (int i = 0; i < kSubscribers; ++i) pairs.push_back(tcp_pair());
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> readers;
    // The readers start after the clock, as in the relay case.
    for (const auto& p : pairs) readers.emplace_back([fd = p.client] { read_exactly(fd, kTotal); });
    for (std::size_t at = 0; at < kTotal; at += kPiece) {
      // The same order as the relay: each piece goes to every connection before the next piece,
      // and a blocking write waits whenever a reader lags, so the kernel's socket buffers pace
      // this loop.
      for (const auto& p : pairs) {
        std::string_view piece = std::string_view(data).substr(at, kPiece);
        while (!piece.empty()) {
          const ssize_t put = ::write(p.server, piece.data(), piece.size());
          if (put <= 0) break;
          piece.remove_prefix(static_cast<std::size_t>(put));
        }
      }
    }
    for (auto& r : readers) r.join();
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    for (const auto& p : pairs) {
      ::close(p.server);
      ::close(p.client);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kTotal * kSubscribers);
}
BENCHMARK(BM_RawTcpLoopback64MiBTo8Connections)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
