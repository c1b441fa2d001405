// Serve mode under load: 16 peers, each on its own connection, each asking
// for a 64 KiB page 50 times. tolvd fetches every one of them from a local
// origin and seals it. The reference is the same 800 fetches made straight
// from the origin over plain HTTP, so the ratio shows what the bridge adds.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <benchmark/benchmark.h>

#include "vusk/packet/build.hpp"
#include "vusk/packet/tai.hpp"
#include "vusk/tolvd/frame_reader.hpp"
#include "vusk/tolvd/serve.hpp"
#include "vusk/tolvd/serve_protocol.hpp"

namespace {

// Each iteration runs 16 peers times 50 GETs, so 800 requests, which is the count given to
// SetItemsProcessed in both benchmarks.
constexpr int kPeers = 16;
constexpr int kGetsPerPeer = 50;
constexpr std::size_t kPage = 64 * 1024;
// A fixed signing key (hash of a fixed text); used only to measure.
constexpr const char* kKey = "&.MumjAdZSYiWKuY6k3Cm458oa_vUNjj5b8~4WrC1q1u4.H3";

// Binding to port 0 on loopback lets the kernel choose a free port, and getsockname reads that
// port back into `port`; the backlog of 256 is well above the 16 peers that connect at once.
int listen_loopback(std::uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(fd, 256);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

// Returns a connected socket, or -1 after closing the socket when connect fails.
int connect_loopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Loops because send may take fewer bytes than offered; MSG_NOSIGNAL turns a closed peer into an
// error return instead of SIGPIPE, and any error or zero return ends the loop silently.
void send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// The origin: a few threads answering every request with the same page,
// Connection: close.
class Origin {
 public:
  Origin() {
    fd_ = listen_loopback(port_);
    // Built once: the header's Content-Length is 65536, matching the 65536 'p' bytes that follow.
    response_ = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
                std::to_string(kPage) + "\r\n\r\n" + std::string(kPage, 'p');
    // Four threads block in accept4 on the same listening socket, so up to four origin requests
    // are served at once.
    for (int i = 0; i < 4; ++i) threads_.emplace_back([this] { serve(); });
  }
  // stop_ is set before the shutdown, so a serve loop that wakes from the shut-down socket either
  // fails accept4 or sees stop_ and returns; the joins wait for all four.
  ~Origin() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    for (auto& t : threads_) t.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }

 private:
  void serve() {
    while (!stop_) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::string head;
      char buf[4096];
      // Reads only up to the blank line that ends the request head; path and headers are never
      // parsed, and every request gets the same response.
      while (head.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        head.append(buf, static_cast<std::size_t>(n));
      }
      // Closing after the send marks the end of the response for a reader that reads until recv
      // returns 0, as BM_OriginDirectGets does.
      send_all(c, response_);
      ::close(c);
    }
  }
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::string response_;
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

// tolvd serve in this process, on its own single-threaded io_context.
class Bridge {
 public:
  // Blocks until the server reports its bound port: the start callback runs on the io thread and
  // fulfils the promise, while port.get() waits here.
  Bridge() {
    std::promise<std::uint16_t> ready;
    auto port = ready.get_future();
    vusk::tolvd::ServeArgs args;
    args.bind = "127.0.0.1:0";
    args.key = kKey;
    vusk::tolvd::ServeStart start{false, [&ready](std::uint16_t p) { ready.set_value(p); }};
    asio::co_spawn(io_, vusk::tolvd::run_serve_with(args, start), [](std::exception_ptr, auto) {});
    thread_ = std::thread([this] { io_.run(); });
    port_ = port.get();
  }
  // stop() makes io_.run() return so the join can finish.
  ~Bridge() {
    io_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  // Concurrency hint 1 and a single thread calling run(): all 16 peer connections and their origin
  // fetches share this one thread.
  asio::io_context io_{1};
  std::thread thread_;
  std::uint16_t port_ = 0;
};

// Reads one framed packet; false when the connection ended first.
bool read_packet(int fd, vusk::tolvd::FrameReader& reader) {
  // next() is tried before any recv, so a packet already buffered by an earlier read is returned
  // without blocking; any kind other than Packet or NeedMore counts as failure.
  char buf[65536];
  for (;;) {
    auto next = reader.next(false);
    if (next.kind == vusk::tolvd::FrameReader::Kind::Packet) return true;
    if (next.kind != vusk::tolvd::FrameReader::Kind::NeedMore) return false;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    reader.append(std::string_view(buf, static_cast<std::size_t>(n)));
  }
}

// Every thread runs the same callable; the call returns only after all kPeers threads have
// finished.
void run_peers(const std::function<void()>& peer) {
  std::vector<std::thread> peers;
  for (int i = 0; i < kPeers; ++i) peers.emplace_back(peer);
  for (auto& p : peers) p.join();
}

void BM_TolvdServeGets(benchmark::State& state) {
  Origin origin;
  Bridge bridge;
  const std::string target =
      "//u/http+insecure/127.0.0.1:" + std::to_string(origin.port()) + "/page.html";
  const std::string hello = *vusk::packet::create_null_with_headers({}, "HELLO");
  // Built and signed once before timing, so the same bytes, with the timestamp taken at setup, are
  // sent for every GET.
  const std::string get =
      *vusk::packet::create_seal(kKey, "repo", vusk::tolvd::kGetCommand, "tolv-bridged/anyone/s",
                                 vusk::packet::Tai::now().text(), {}, target);
  // Atomic because all 16 peer threads may increment it.
  std::atomic<int> failures{0};
  for (auto _ : state) {
    run_peers([&] {
      const int fd = connect_loopback(bridge.port());
      vusk::tolvd::FrameReader reader;
      send_all(fd, hello);
      // The reply to HELLO is read before the first GET; a failed read skips that peer's GETs and
      // counts one failure.
      bool ok = read_packet(fd, reader);
      for (int i = 0; ok && i < kGetsPerPeer; ++i) {
        send_all(fd, get);
        ok = read_packet(fd, reader);
      }
      if (!ok) ++failures;
      ::close(fd);
    });
  }
  // A single unanswered peer in any iteration marks the whole run as an error.
  if (failures > 0) state.SkipWithError("a peer was not answered");
  state.SetItemsProcessed(state.iterations() * kPeers * kGetsPerPeer);
}
// Real time is used because the work runs on peer threads and the io thread, while the benchmark
// thread only waits in join.
BENCHMARK(BM_TolvdServeGets)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_OriginDirectGets(benchmark::State& state) {
  Origin origin;
  // Unlike the bridge peers, each direct request opens a new connection, since the origin closes
  // after every response; the recv loop ends at that close.
  const std::string request = "GET /page.html HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  for (auto _ : state) {
    run_peers([&] {
      char buf[65536];
      for (int i = 0; i < kGetsPerPeer; ++i) {
        const int fd = connect_loopback(origin.port());
        send_all(fd, request);
        while (::recv(fd, buf, sizeof buf, 0) > 0) {
        }
        ::close(fd);
      }
    });
  }
  state.SetItemsProcessed(state.iterations() * kPeers * kGetsPerPeer);
}
BENCHMARK(BM_OriginDirectGets)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
