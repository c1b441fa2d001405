// QUIB throughput: 64 MiB on one stream over UDP loopback, beside the same
// bytes over TCP loopback and beside ChaCha20-Poly1305 sealing of them in
// packet-sized pieces (the crypto bound); and the handshake time.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio.hpp>
#include <thread>
#include <vector>

#include "vusk/quib/blocking_client.hpp"
#include "vusk/quib/server_endpoint.hpp"

namespace {

namespace quib = vusk::quib;
// The 64 MiB payload (67,108,864 bytes) sets both what each benchmark moves and what it reports as
// processed, so the three throughput figures compare directly.
constexpr std::size_t kPayload = 64 << 20;

// Reads every stream to its end and answers "ok".
class SinkApp : public quib::ServerApp {
 public:
  // Drains the stream in 64 KiB reads until read returns zero or less, then replies only if the
  // peer's end has been reached and the stream can take bytes; if the loop stops before the end,
  // this call writes nothing.
  void on_stream(quib::Connection& conn, std::int64_t stream) override {
    std::uint8_t buf[65536];
    while (conn.read(stream, buf) > 0) {
    }
    if (conn.at_end(stream) && conn.writable(stream) > 0) {
      const std::uint8_t ok[] = {'o', 'k'};
      conn.write(stream, ok);
      conn.finish(stream);
    }
  }
};

struct QuibServer {
  // The work guard keeps io.run() from returning while no work is queued, so the thread started
  // below lives until the destructor releases the guard.
  QuibServer() : guard(asio::make_work_guard(io)) {
    vusk::Bytes32 k{};
    auto config = quib::VuskServerConfig::create("Repo-Name: bench\n");
    // Port 0 lets the system pick a free port; clients read the chosen one back through
    // endpoint->port().
    auto ep = quib::ServerEndpoint::bind(io, "127.0.0.1", 0, *config,
                                         std::make_shared<quib::VuskHandshakeTokenKey>(k),
                                         std::make_shared<quib::VuskHmacKey>(k), {}, app);
    // A constructor has no way to report the failure to a benchmark, so a failed bind ends the
    // process.
    if (!ep) std::abort();
    endpoint = std::move(*ep);
    thread = std::thread([this] { io.run(); });
  }
  // Stops and drops the endpoint while the loop still runs, then releases the guard and stops the
  // loop so that run() returns and join() cannot hang.
  ~QuibServer() {
    endpoint->stop();
    endpoint.reset();
    guard.reset();
    io.stop();
    thread.join();
  }
  // Members are built in declaration order, so io exists before guard is made from it, and thread,
  // which runs io, is started last.
  SinkApp app;
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard;
  std::unique_ptr<quib::ServerEndpoint> endpoint;
  std::thread thread;
};

// One connection serves every iteration; each iteration opens a new stream, sends 64 MiB, finishes
// it and waits for the server's "ok", so the reply's round trip is inside the timed span.
void BM_Quib_64MiB_OneStream(benchmark::State& state) {
  QuibServer server;
  const std::string data(kPayload, 'q');
  auto client = quib::BlockingClient::connect("127.0.0.1", server.endpoint->port());
  if (!client) {
    state.SkipWithError(client.error().full().c_str());
    return;
  }
  for (auto _ : state) {
    // A new stream each time, because the previous one was finished.
    auto stream = (*client)->open_stream();
    if (!stream || !(*client)->write(*stream, vusk::as_bytes(data)) || !(*client)->finish(*stream)) {
      state.SkipWithError("write failed");
      return;
    }
    auto reply = (*client)->read_to_end(*stream);
    if (!reply || *reply != "ok") {
      state.SkipWithError("no reply");
      return;
    }
  }
  state.SetLabel((*client)->connection().stats());
  // Three iterations, for example, report 3 × 67,108,864 = 201,326,592 bytes.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kPayload);
}
BENCHMARK(BM_Quib_64MiB_OneStream)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Tcp_64MiB_Reference(benchmark::State& state) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // Port 0 again: getsockname writes the chosen port back into addr, which every connect below
  // reuses.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener, 4) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    state.SkipWithError("tcp listen failed");
    return;
  }
  // Serves one connection at a time: reads until end of file, answers "ok" and closes.
  std::thread server([listener] {
    std::vector<char> buf(1 << 16);
    for (;;) {
      const int c = ::accept(listener, nullptr, nullptr);
      // accept fails once the listener is shut down after the loop, which ends this thread.
      if (c < 0) return;
      while (::read(c, buf.data(), buf.size()) > 0) {
      }
      (void)::write(c, "ok", 2);
      ::close(c);
    }
  });
  const std::string data(kPayload, 't');
  for (auto _ : state) {
    // Unlike the QUIB case, a new connection is made inside every timed iteration, so TCP
    // connection setup is part of each figure.
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::abort();
    std::size_t off = 0;
    // write may take only part of the buffer, so the offset advances by whatever each call
    // accepted.
    while (off < data.size()) {
      const ssize_t n = ::write(s, data.data() + off, data.size() - off);
      if (n <= 0) std::abort();
      off += static_cast<std::size_t>(n);
    }
    ::shutdown(s, SHUT_WR);
    char reply[2];
    if (::read(s, reply, 2) != 2) std::abort();
    ::close(s);
  }
  ::shutdown(listener, SHUT_RDWR);
  ::close(listener);
  // The join returns only because the listener shutdown above made accept fail.
  server.join();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kPayload);
}
BENCHMARK(BM_Tcp_64MiB_Reference)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ChachaPoly_Seal_64MiB(benchmark::State& state) {
  const quib::VuskPacketKey key(vusk::Bytes32{1}, quib::Iv{});
  // 1,200-byte packets: a short header, payload and tag.
  std::vector<std::uint8_t> packet(1200, 0x5a);
  constexpr std::size_t kHeader = 20;
  // Each packet carries the 1,200 bytes minus the header and the tag as payload.
  const std::size_t per_packet = packet.size() - kHeader - quib::kTagLen;
  for (auto _ : state) {
    std::uint64_t pn = 0;
    // The packet number restarts at 0 in each iteration and rises by one per packet; done advances
    // by the payload per packet until it reaches kPayload, so the last packet may cover more than
    // what is left.
    for (std::size_t done = 0; done < kPayload; done += per_packet) key.encrypt(pn++, packet, kHeader);
    benchmark::DoNotOptimize(packet.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kPayload);
}
// The sealing runs on this thread alone, so CPU time is used here rather than real time.
BENCHMARK(BM_ChachaPoly_Seal_64MiB)->Unit(benchmark::kMillisecond);

// Each iteration makes a fresh connection, and the client goes out of scope inside the loop, so
// its teardown is timed along with the handshake.
void BM_Quib_Handshake(benchmark::State& state) {
  QuibServer server;
  for (auto _ : state) {
    auto client = quib::BlockingClient::connect("127.0.0.1", server.endpoint->port());
    if (!client) {
      state.SkipWithError(client.error().full().c_str());
      return;
    }
    benchmark::DoNotOptimize(client->get());
  }
}
BENCHMARK(BM_Quib_Handshake)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
