// NFS server: READ replies built by the dispatcher beside copying the same
// bytes, and READ / WRITE / NULL calls through the service over TCP
// loopback beside a plain loopback echo of the same sizes.
//
// The program's allocator setting (keep_large_buffers) is not applied here:
// it holds for the whole process and would change every later benchmark of
// this binary.
//
// Ratios: BM_Nfs_RecordReader1M/recycle:1 / .../recycle:0 (a WRITE record
// collected in 64 KiB reads, in storage handed back or grown anew);
// BM_Nfs_Dispatch_Read128K / BM_Nfs_Anchor_Memcpy128K;
// BM_Nfs_Loopback_Read1M / BM_Nfs_Anchor_Loopback1M;
// BM_Nfs_Loopback_Write1M / BM_Nfs_Anchor_LoopbackIn1M;
// BM_Nfs_Loopback_Null / BM_Nfs_Anchor_LoopbackPingPong.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "../services/nfs/tests/memory_tree.hpp"
#include "vusk/nfs/embedded.hpp"
#include "vusk/nfs/nfs.hpp"
#include "vusk/nfs/rpc.hpp"

namespace {

using namespace vusk::nfs;
using namespace std::chrono_literals;

// Every offset below wraps modulo this size, so 1 MiB reads cycle through 32 positions and 128 KiB
// reads through 256, always inside the file.
constexpr std::size_t kFileSize = 32u << 20;

std::string read_call(std::uint32_t xid, const Handle& h, std::uint64_t offset, std::uint32_t count) {
  XdrWriter w;
  // The ten words of an ONC RPC call header: xid, message type 0 (call), RPC version 2, program,
  // NFS version 3, procedure 6 (READ), then an empty credential and an empty verifier (flavor 0,
  // length 0 each).
  for (std::uint32_t v : {xid, 0u, 2u, kNfsProgram, 3u, 6u, 0u, 0u, 0u, 0u}) w.put_u32(v);
  w.put_opaque(handle_bytes(h));
  w.put_u64(offset);
  w.put_u32(count);
  return w.take();
}

std::string write_call(std::uint32_t xid, const Handle& h, std::uint64_t offset, std::string_view data) {
  XdrWriter w;
  // The same header as read_call except for procedure 7 (WRITE).
  for (std::uint32_t v : {xid, 0u, 2u, kNfsProgram, 3u, 7u, 0u, 0u, 0u, 0u}) w.put_u32(v);
  w.put_opaque(handle_bytes(h));
  w.put_u64(offset);
  w.put_u32(static_cast<std::uint32_t>(data.size()));
  w.put_u32(0);  // UNSTABLE
  w.put_opaque(data);
  return w.take();
}

std::string null_call(std::uint32_t xid) {
  XdrWriter w;
  // Procedure 0 (NULL) carries no arguments, so the call is the ten-word header alone.
  for (std::uint32_t v : {xid, 0u, 2u, kNfsProgram, 3u, 0u, 0u, 0u, 0u, 0u}) w.put_u32(v);
  return w.take();
}

std::shared_ptr<testing::MemoryTree::Store> make_store() {
  auto store = std::make_shared<testing::MemoryTree::Store>();
  (*store)["//g/a/l/big"] = testing::MemoryFile{std::string(kFileSize, 'x'), {}, {}, {}, {}};
  return store;
}

// The stream is one record of 1 MiB plus 200 bytes behind its 4-byte mark, fed in 64 KiB slices:
// 1048780 bytes make 16 full slices and a last one of 204 bytes.
void BM_Nfs_RecordReader1M(benchmark::State& state) {
  const bool recycle = state.range(0) != 0;
  const std::string record((1 << 20) + 200, 'w');
  const std::string stream = record_mark(record.size()) + record;
  RecordReader reader;
  for (auto _ : state) {
    std::string_view in = stream;
    while (!in.empty()) {
      std::string_view piece = in.substr(0, 64 * 1024);
      in.remove_prefix(piece.size());
      // Slices that do not finish a record only accumulate, so the loop moves on to the next
      // slice.
      if (reader.feed(piece) != RecordReader::Status::Record) continue;
      std::string taken = reader.take_record();
      benchmark::DoNotOptimize(taken.data());
      // With recycle set, the taken string's storage goes back to the reader and the next
      // iteration's record can land in it; without it, every record is collected into storage
      // grown anew.
      if (recycle) reader.recycle(std::move(taken));
    }
  }
  // Counts 1 MiB per iteration, leaving out the extra 200 bytes and the mark.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) << 20);
}
BENCHMARK(BM_Nfs_RecordReader1M)->ArgName("recycle")->Arg(0)->Arg(1);

void BM_Nfs_Dispatch_Read128K(benchmark::State& state) {
  testing::MemoryTree tree("//", false, make_store());
  const Handle h = tree.handles().insert("//g/a/l/big", false);
  std::uint64_t offset = 0;
  for (auto _ : state) {
    // The call is rebuilt and parsed inside the loop, so encoding, parsing and dispatch are all
    // timed, not only the reply.
    const std::string call = read_call(1, h, offset, 128 * 1024);
    const ParsedCall parsed = parse_call(call);
    std::string reply = dispatch_rpc(*parsed.call, tree);
    benchmark::DoNotOptimize(reply.data());
    offset = (offset + 128 * 1024) % kFileSize;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 128 * 1024);
}
BENCHMARK(BM_Nfs_Dispatch_Read128K);

void BM_Nfs_Anchor_Memcpy128K(benchmark::State& state) {
  const std::string source(kFileSize, 'x');
  std::string target(128 * 1024, '\0');
  std::size_t offset = 0;
  for (auto _ : state) {
    std::memcpy(target.data(), source.data() + offset, target.size());
    benchmark::DoNotOptimize(target.data());
    offset = (offset + target.size()) % kFileSize;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 128 * 1024);
}
BENCHMARK(BM_Nfs_Anchor_Memcpy128K);

// Returns -1 when the connection fails. TCP_NODELAY stops small calls such as NULL from waiting
// behind Nagle's algorithm.
int connect_to(std::uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return -1;
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// recv on a stream socket can return fewer bytes than asked, so it loops; false on end of stream
// or error.
bool read_exact(int fd, char* out, std::size_t n) {
  while (n > 0) {
    const ssize_t got = ::recv(fd, out, n, 0);
    if (got <= 0) return false;
    out += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

// MSG_NOSIGNAL makes a send to a closed peer fail with an error instead of raising SIGPIPE.
bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// One reply record into `buf`; its size.
std::size_t read_reply(int fd, std::string& buf) {
  // Reads a single fragment only: the 4-byte mark is big-endian and its top bit marks the last
  // fragment, so for example 0x80000034 means a 52-byte record. Returns 0 on any short read, and
  // the buffer only ever grows.
  char mark[4];
  if (!read_exact(fd, mark, 4)) return 0;
  std::uint32_t word = 0;
  std::memcpy(&word, mark, 4);
  const std::size_t n = ntohl(word) & ~kLastFragment;
  if (buf.size() < n) buf.resize(n);
  return read_exact(fd, buf.data(), n) ? n : 0;
}

// The service in-process on a loopback port, for the life of the benchmark.
class Server {
 public:
  // The service thread signals through the channel once it listens. The constructor waits up to 60
  // s and takes the port after the last ':' of the reported address; if no signal comes, port_
  // stays 0.
  explicit Server(bool rw = false) {
    auto [sender, receiver] = ReadyChannel::make();
    ServiceHooks hooks;
    // Each connection gets its own tree, but every tree shares store_, so all connections see the
    // same 32 MiB file; the path is registered in each new tree before it is returned.
    hooks.make_tree = [store = store_](const ConnectionConfig& s) -> std::unique_ptr<VuskTree> {
      auto tree = std::make_unique<testing::MemoryTree>(s.root, s.rw, store);
      tree->handles().insert("//g/a/l/big", false);
      return tree;
    };
    InProcessRuntimeConfig config;
    config.bind = "127.0.0.1:0";
    config.rw = rw;
    // config and hooks are copied into the thread, and the sender is moved in, so nothing the
    // thread uses is owned by the constructor's stack.
    thread_ = std::thread([this, config, hooks, s = std::move(sender)]() mutable {
      (void)run_service(config, stop_, false, std::move(s), hooks);
    });
    if (auto ready = receiver.wait(60s))
      port_ = static_cast<std::uint16_t>(std::stoi(ready->addr.substr(ready->addr.rfind(':') + 1)));
  }
  // Setting the shared flag is what lets run_service return; without it the join would block
  // forever.
  ~Server() {
    stop_->store(true);
    thread_.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  // The default initializer runs before the constructor body, so the make_tree hook captures a
  // store that already exists.
  std::shared_ptr<testing::MemoryTree::Store> store_ = make_store();
  std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
  std::thread thread_;
  std::uint16_t port_ = 0;
};

std::string framed(const std::string& record) { return record_mark(record.size()) + record; }

void BM_Nfs_Loopback_Read1M(benchmark::State& state) {
  Server server;
  const int fd = connect_to(server.port());
  // The handle is built from the root and path on the client side, not fetched from the server.
  const Handle h = make_handle("//", "//g/a/l/big", false);
  std::string buf;
  std::uint64_t offset = 0;
  for (auto _ : state) {
    send_all(fd, framed(read_call(2, h, offset, 1 << 20)));
    // A READ reply carries the 1 MiB of data plus RPC and NFS headers, so anything under 1 MiB
    // cannot hold the whole read.
    if (read_reply(fd, buf) < (1 << 20)) state.SkipWithError("short reply");
    offset = (offset + (1 << 20)) % kFileSize;
  }
  ::close(fd);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) << 20);
}
BENCHMARK(BM_Nfs_Loopback_Read1M)->UseRealTime();

// 1 MiB UNSTABLE writes over the same range, as nfs-cp sends them.
void BM_Nfs_Loopback_Write1M(benchmark::State& state) {
  // The service is started read-write here; the other loopback cases use the default read-only
  // one.
  Server server(true);
  const int fd = connect_to(server.port());
  const Handle h = make_handle("//", "//g/a/l/big", false);
  const std::string data(1 << 20, 'w');
  std::string buf;
  std::uint64_t offset = 0;
  for (auto _ : state) {
    send_all(fd, framed(write_call(4, h, offset, data)));
    if (read_reply(fd, buf) == 0) state.SkipWithError("no reply");
    offset = (offset + (1 << 20)) % kFileSize;
  }
  ::close(fd);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) << 20);
}
BENCHMARK(BM_Nfs_Loopback_Write1M)->UseRealTime();

void BM_Nfs_Loopback_Null(benchmark::State& state) {
  Server server;
  const int fd = connect_to(server.port());
  const std::string call = framed(null_call(3));
  std::string buf;
  for (auto _ : state) {
    send_all(fd, call);
    if (read_reply(fd, buf) == 0) state.SkipWithError("no reply");
  }
  ::close(fd);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_Nfs_Loopback_Null)->UseRealTime();

// A plain loopback peer: for each request of `in` bytes it answers `out`
// bytes behind a record mark.
class EchoPeer {
 public:
  // Binding to port 0 lets the kernel pick a free port, read back with getsockname. The peer
  // serves one connection and ignores the content of requests, reading exactly `in` bytes per
  // request.
  EchoPeer(std::size_t in, std::size_t out) {
    listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
    ::bind(listen_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::listen(listen_, 1);
    socklen_t len = sizeof sa;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    thread_ = std::thread([this, in, out] {
      const int fd = ::accept(listen_, nullptr, nullptr);
      const int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      std::string request(in, '\0');
      // The reply is built once, so the peer does no work per request beyond socket I/O.
      const std::string reply = record_mark(out) + std::string(out, 'x');
      // The loop ends when the client closes its socket and read_exact fails; the destructor's
      // join waits for that, so each benchmark must close its fd before the peer goes out of
      // scope, as all three do.
      while (read_exact(fd, request.data(), in) && send_all(fd, reply)) {
      }
      ::close(fd);
    });
  }
  ~EchoPeer() {
    thread_.join();
    ::close(listen_);
  }
  std::uint16_t port() const { return port_; }

 private:
  int listen_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

void BM_Nfs_Anchor_Loopback1M(benchmark::State& state) {
  // The handle's path is never looked up; only the request's size matters. The reply is 1 MiB plus
  // 120 bytes, so the reader moves about as many bytes as BM_Nfs_Loopback_Read1M does.
  const std::string request = framed(read_call(2, make_handle("//", "//x", false), 0, 1 << 20));
  EchoPeer peer(request.size(), (1 << 20) + 120);
  const int fd = connect_to(peer.port());
  std::string buf;
  for (auto _ : state) {
    send_all(fd, request);
    // Replies are not checked here; the peer's answer is fixed in size.
    read_reply(fd, buf);
  }
  ::close(fd);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) << 20);
}
BENCHMARK(BM_Nfs_Anchor_Loopback1M)->UseRealTime();

void BM_Nfs_Anchor_LoopbackIn1M(benchmark::State& state) {
  const std::string request =
      framed(write_call(4, make_handle("//", "//x", false), 0, std::string(1 << 20, 'w')));
  EchoPeer peer(request.size(), 52);  // the WRITE reply's size
  const int fd = connect_to(peer.port());
  std::string buf;
  for (auto _ : state) {
    send_all(fd, request);
    read_reply(fd, buf);
  }
  ::close(fd);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) << 20);
}
BENCHMARK(BM_Nfs_Anchor_LoopbackIn1M)->UseRealTime();

void BM_Nfs_Anchor_LoopbackPingPong(benchmark::State& state) {
  const std::string request = framed(null_call(3));
  // A 24-byte reply, matching the size this benchmark gives for a NULL reply, so both sides of the
  // round trip match BM_Nfs_Loopback_Null.
  EchoPeer peer(request.size(), 24);
  const int fd = connect_to(peer.port());
  std::string buf;
  for (auto _ : state) {
    send_all(fd, request);
    read_reply(fd, buf);
  }
  ::close(fd);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_Nfs_Anchor_LoopbackPingPong)->UseRealTime();

}  // namespace
