// vusk_nfs under writers that never commit: eight connections each fill
// write buffers past the process's budget and write single bytes far out
// in new files. Every call is answered (NFS3ERR_FBIG past the budget), the
// process lives, its memory stays near the budget, and another client is
// served throughout.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "process_watch.hpp"
#include "vusk/testsupport/background.hpp"
#include "vusk/testsupport/daemon.hpp"
#include "vusk/testsupport/loopback.hpp"

namespace vusk::hostile {
namespace {

constexpr std::uint32_t kNfsOk = 0;
constexpr std::uint32_t kNfsFbig = 27;
constexpr std::uint64_t kBudget = 32u << 20;
// The budget, the ASan-built program's own footprint and its per-call
// buffers; one 2 GiB sparse write admitted would pass it at once.
constexpr std::uint64_t kRssBoundKib = 400u << 10;

std::string be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}
std::string be64(std::uint64_t v) { return be32(static_cast<std::uint32_t>(v >> 32)) + be32(static_cast<std::uint32_t>(v)); }
std::string opaque(std::string_view bytes) {
  std::string out = be32(static_cast<std::uint32_t>(bytes.size())) + std::string(bytes);
  out.append((4 - bytes.size() % 4) % 4, '\0');
  return out;
}
std::uint32_t word_at(std::string_view bytes, std::size_t at) {
  if (bytes.size() < at + 4) return ~0u;
  const auto* b = reinterpret_cast<const unsigned char*>(bytes.data() + at);
  return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
}

// One TCP connection speaking ONC RPC with AUTH_NONE.
class Rpc {
 public:
  explicit Rpc(std::uint16_t port)
      : fd_(testsupport::connect_loopback(SOCK_STREAM, port)), connected_(fd_ >= 0) {}
  ~Rpc() { ::close(fd_); }
  Rpc(const Rpc&) = delete;
  Rpc& operator=(const Rpc&) = delete;

  bool connected() const { return connected_; }

  // The reply's result body (after the accepted head), or none when no
  // whole reply arrives within 20 s.
  std::optional<std::string> call(std::uint32_t prog, std::uint32_t proc, std::string_view args) {
    std::string body = be32(++xid_) + be32(0) + be32(2) + be32(prog) + be32(3) + be32(proc) +
                       be32(0) + be32(0) + be32(0) + be32(0) + std::string(args);
    const std::string record = be32(0x80000000u | static_cast<std::uint32_t>(body.size())) + body;
    std::string_view left = record;
    while (!left.empty()) {
      const ssize_t n = ::send(fd_, left.data(), left.size(), MSG_NOSIGNAL);
      if (n <= 0) return std::nullopt;
      left.remove_prefix(static_cast<std::size_t>(n));
    }
    const auto mark = read_exact(4);
    if (!mark) return std::nullopt;
    const auto reply = read_exact(word_at(*mark, 0) & 0x7fffffffu);
    if (!reply || reply->size() < 24) return std::nullopt;
    return reply->substr(24);
  }

 private:
  std::optional<std::string> read_exact(std::size_t n) {
    std::string out;
    char buf[65536];
    while (out.size() < n) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20000) <= 0) return std::nullopt;
      const ssize_t got = ::recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
      if (got <= 0) return std::nullopt;
      out.append(buf, static_cast<std::size_t>(got));
    }
    return out;
  }

  int fd_ = -1;
  bool connected_ = false;
  std::uint32_t xid_ = 0;
};

// The root handle by MOUNT of "/".
std::string mount_root(Rpc& rpc) {
  const auto reply = rpc.call(100005, 1, opaque("/"));
  if (!reply || word_at(*reply, 0) != 0) return {};
  return reply->substr(8, word_at(*reply, 4));
}

// CREATE `name` in `dir`: the new file's handle, empty on failure.
std::string create(Rpc& rpc, const std::string& dir, const std::string& name) {
  std::string args = opaque(dir) + opaque(name) + be32(0);
  for (int i = 0; i < 6; ++i) args += be32(0);
  const auto reply = rpc.call(100003, 8, args);
  if (!reply || word_at(*reply, 0) != kNfsOk || word_at(*reply, 4) != 1) return {};
  return reply->substr(12, word_at(*reply, 8));
}

std::uint32_t write_at(Rpc& rpc, const std::string& fh, std::uint64_t offset, std::string_view data) {
  const auto reply = rpc.call(100003, 7, opaque(fh) + be64(offset) +
                                             be32(static_cast<std::uint32_t>(data.size())) + be32(0) +
                                             opaque(data));
  return reply ? word_at(*reply, 0) : ~0u;
}

class NfsProcess {
 public:
  explicit NfsProcess(const std::string& home)
      : process_({{VUSK_NFS_BINARY, "--bind", "127.0.0.1:0", "--rw", "--root", "//g/a/l", "--home", home,
                   "--signer", "ring1:ring0|" + std::string(testsupport::Daemon::kRing0Token)},
                  {"PATH=/usr/bin:/bin", "VUSK_WRITE_BUFFER_BUDGET=" + std::to_string(kBudget)},
                  "/dev/null",
                  std::nullopt,
                  std::chrono::seconds(30)}) {
    const std::string lead = "vusk-nfs listening on 127.0.0.1:";
    const std::string& line = process_.first_line();
    if (line.starts_with(lead)) port_ = static_cast<std::uint16_t>(std::stoi(line.substr(lead.size())));
  }
  pid_t pid() const { return process_.pid(); }
  std::uint16_t port() const { return port_; }

 private:
  testsupport::Background process_;
  std::uint16_t port_ = 0;
};

TEST(HostileNfsWriteBudget, WritersPastTheBudgetGetFbigAndOthersAreServed) {
  testsupport::Daemon home({VUSKD_BINARY, {"tcp+127.0.0.1:0"}, {}, {}});
  NfsProcess nfs(home.endpoint("tcp"));
  ASSERT_NE(nfs.port(), 0);
  const std::string chunk(1 << 20, 'w');
  std::vector<std::unique_ptr<Rpc>> writers;
  int fbig = 0;
  for (int c = 0; c < 8; ++c) {
    auto rpc = std::make_unique<Rpc>(nfs.port());
    ASSERT_TRUE(rpc->connected());
    const std::string root = mount_root(*rpc);
    ASSERT_FALSE(root.empty());
    // Far out in a new file: each alone would need gigabytes.
    const std::string sparse = create(*rpc, root, "sparse" + std::to_string(c));
    ASSERT_FALSE(sparse.empty());
    for (const std::uint64_t at : {std::uint64_t{2} << 30, (std::uint64_t{1} << 40) - 1}) {
      EXPECT_EQ(write_at(*rpc, sparse, at, "x"), kNfsFbig) << c;
    }
    // 8 MiB per connection, never committed: 64 MiB asked of 32.
    const std::string file = create(*rpc, root, "fill" + std::to_string(c));
    ASSERT_FALSE(file.empty());
    for (std::uint64_t i = 0; i < 8; ++i) {
      const std::uint32_t status = write_at(*rpc, file, i * chunk.size(), chunk);
      ASSERT_TRUE(status == kNfsOk || status == kNfsFbig) << status;
      if (status == kNfsFbig) ++fbig;
    }
    writers.push_back(std::move(rpc));

    // Another client is answered meanwhile.
    Rpc other(nfs.port());
    ASSERT_TRUE(other.connected());
    EXPECT_FALSE(mount_root(other).empty()) << c;
    ASSERT_TRUE(alive(nfs.pid()));
  }
  EXPECT_GE(fbig, 32);  // at least the half past the budget
  const std::uint64_t peak = peak_rss_kib(nfs.pid());
  RecordProperty("peak_rss_kib", std::to_string(peak));
  EXPECT_LT(peak, kRssBoundKib) << "peak RSS " << peak << " KiB";

  // Connections that end give their buffers back to the next writer.
  writers.clear();
  Rpc late(nfs.port());
  const std::string root = mount_root(late);
  ASSERT_FALSE(root.empty());
  const std::string file = create(late, root, "late");
  ASSERT_FALSE(file.empty());
  // 16 MiB: more than was left while the writers held their buffers.
  std::uint64_t done = 0;
  for (int tries = 0; tries < 200 && done < 16; ++tries) {
    const std::uint32_t status = write_at(late, file, done * chunk.size(), chunk);
    ASSERT_TRUE(status == kNfsOk || status == kNfsFbig) << status;
    if (status == kNfsOk) {
      ++done;
    } else {
      ::usleep(50000);  // the server has yet to see every closed socket
    }
  }
  EXPECT_EQ(done, 16u);
  EXPECT_TRUE(alive(nfs.pid()));
}

}  // namespace
}  // namespace vusk::hostile
