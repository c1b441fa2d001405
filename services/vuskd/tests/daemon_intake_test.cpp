// How a running vuskd takes requests in over its stream transports: the
// bound on a request head, the first-request time-out and the daemon-wide
// budget of request bytes, each seen by real clients.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "quib_reply.hpp"
#include "session_requests.hpp"
#include "session_testing.hpp"
#include "vusk/common/fail.hpp"
#include "vusk/quib/blocking_client.hpp"
#include "vusk/testsupport/daemon.hpp"
#include "vusk/testsupport/loopback.hpp"
#include "vusk/vuskd/request/framing.hpp"
#include "vusk/ws/frame.hpp"

namespace vusk::vuskd::testing {
namespace {

using testsupport::Daemon;

// Raw bytes out and one reply packet in, or the end of the stream, on any
// stream transport.
class Link {
 public:
  virtual ~Link() = default;
  virtual void send(const std::string& bytes) = 0;
  // The next reply; an error at the end of the stream.
  virtual Result<std::string> read_reply() = 0;
};

class SocketLink final : public Link {
 public:
  explicit SocketLink(TestClient client) : client_(std::move(client)) {}
  void send(const std::string& bytes) override { client_.send(bytes); }
  Result<std::string> read_reply() override { return client_.read_reply(); }

 private:
  TestClient client_;
};

int connect_tcp(std::uint16_t port) {
  const int fd = testsupport::connect_loopback(SOCK_STREAM, port, std::chrono::seconds(60));
  if (fd < 0) std::abort();
  return fd;
}

// A WebSocket client: the upgrade, then each send as one masked frame.
class WsLink final : public Link {
 public:
  explicit WsLink(std::uint16_t port, bool upgrade = true) : fd_(connect_tcp(port)) {
    if (!upgrade) return;
    const std::string head =
        "GET / HTTP/1.1\r\nHost: x\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
    ::send(fd_, head.data(), head.size(), MSG_NOSIGNAL);
    while (received_.find("\r\n\r\n") == std::string::npos) {
      if (!receive()) break;
    }
    received_.erase(0, std::min(received_.size(), received_.find("\r\n\r\n") + 4));
  }
  ~WsLink() override { ::close(fd_); }

  void send(const std::string& bytes) override {
    std::string frame = "\x82";
    frame += static_cast<char>(0x80 | 127);
    for (int shift = 56; shift >= 0; shift -= 8) frame += static_cast<char>((bytes.size() >> shift) & 0xFF);
    frame.append("\0\0\0\0", 4);  // a zero mask leaves the payload as it is
    frame += bytes;
    for (std::string_view rest = frame; !rest.empty();) {
      const ssize_t n = ::send(fd_, rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  Result<std::string> read_reply() override {
    request::RequestFramer framer;
    while (true) {
      auto next = vusk::ws::decode_frame(received_);
      if (!next) return fail("frame too large");
      if (*next) {
        received_.erase(0, (*next)->size);
        payload_ += (*next)->payload;
        payload_.erase(0, framer.feed(payload_));
        if (framer.done()) return framer.take();
        continue;
      }
      if (!receive()) return fail("connection closed");
    }
  }

  // True when the daemon closed the connection (nothing more arrives).
  bool closed() {
    while (receive()) {
    }
    return true;
  }

 private:
  bool receive() {
    char buffer[65536];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    received_.append(buffer, static_cast<std::size_t>(n));
    return true;
  }

  int fd_;
  std::string received_;
  std::string payload_;
};

class QuibLink final : public Link {
 public:
  explicit QuibLink(std::uint16_t port) {
    client_ = quib::BlockingClient::connect("127.0.0.1", port).value();
    stream_ = client_->open_stream().value();
  }
  void send(const std::string& bytes) override {
    (void)client_->write(stream_, as_bytes(bytes));
  }
  Result<std::string> read_reply() override { return read_quib_reply(*client_, stream_, pending_); }

 private:
  std::unique_ptr<quib::BlockingClient> client_;
  std::int64_t stream_ = 0;
  std::string pending_;
};

std::unique_ptr<Link> link_to(Daemon& daemon, const std::string& transport) {
  if (transport == "tcp") return std::make_unique<SocketLink>(TestClient::tcp(daemon.port("tcp")));
  if (transport == "unix") {
    return std::make_unique<SocketLink>(TestClient::unix_socket(daemon.dir() + "/repo/s.sock"));
  }
  if (transport == "ws") return std::make_unique<WsLink>(daemon.port("ws"));
  return std::make_unique<QuibLink>(daemon.port("quib"));
}

const std::vector<std::string> kStreamBinds = {"tcp+127.0.0.1:0", "ws+127.0.0.1:0",
                                               "quib+127.0.0.1:0", "unix+{dir}/s.sock"};
const std::vector<std::string> kTransports = {"tcp", "unix", "ws", "quib"};

// A head of header lines, each within its own limit, `size` bytes long
// and not ended.
std::string endless_head(std::size_t size) {
  std::string head = kMark + ": 0.H3\n";
  while (head.size() < size) head += "X-Filler: " + std::string(1000, 'f') + "\n";
  head.resize(size);
  return head;
}

TEST(VuskdIntake, HeadPastItsBoundIsRefusedOnEveryStreamTransport) {
  Daemon daemon({VUSKD_BINARY, kStreamBinds, {}, {}});
  for (const std::string& transport : kTransports) {
    SCOPED_TRACE(transport);
    auto link = link_to(daemon, transport);
    // One byte past the bound: all of it is read before the refusal.
    link->send(endless_head(request::kMaxRequestHead + 1));
    const auto reply = link->read_reply();
    ASSERT_TRUE(reply) << reply.error().message();
    EXPECT_EQ(reply_data(*reply), "FATAL INVALID TOO_LARGE: request head exceeds limit 541200");
    // A head of exactly the bound is a request like any other.
    auto fresh = link_to(daemon, transport);
    std::string head = endless_head(request::kMaxRequestHead - 400);
    head.resize(head.rfind('\n') + 1);
    std::string app = "App: " + kMark + "HELLO\n";
    const std::string tail = "Data-Length: 0\n\n";
    head += "X-Pad: " + std::string(request::kMaxRequestHead - head.size() - app.size() -
                                        tail.size() - 8, 'p') + "\n";
    head += app + tail;
    ASSERT_EQ(head.size(), request::kMaxRequestHead);
    fresh->send(head);
    const auto hello = fresh->read_reply();
    ASSERT_TRUE(hello) << hello.error().message();
    EXPECT_EQ(reply_data(*hello).find("FATAL"), std::string::npos) << reply_data(*hello);
  }
}

TEST(VuskdIntake, FirstRequestMustBeCompleteInTime) {
  Daemon daemon({VUSKD_BINARY, kStreamBinds, {}, {"VUSKD_FIRST_REQUEST_TIMEOUT=1"}});
  // A session past its first request is not timed.
  auto greeted = link_to(daemon, "tcp");
  greeted->send(hello_request());
  ASSERT_TRUE(greeted->read_reply());

  // Part of a first request, then nothing: closed without a reply.
  for (const std::string& transport : kTransports) {
    SCOPED_TRACE(transport);
    auto link = link_to(daemon, transport);
    link->send(kMark + ": 0.H3\nApp: ");
    const auto reply = link->read_reply();
    EXPECT_FALSE(reply);
  }
  // A WebSocket peer that never finishes its upgrade, and a TCP peer that
  // sends nothing at all.
  WsLink silent_ws(daemon.port("ws"), false);
  EXPECT_TRUE(silent_ws.closed());
  auto silent = TestClient::tcp(daemon.port("tcp"));
  EXPECT_TRUE(silent.at_eof());

  // Well past the time-out, the greeted session still answers.
  greeted->send(hello_request());
  const auto again = greeted->read_reply();
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(reply_data(*again).find("ERROR"), std::string::npos);
}

std::uint64_t peak_rss_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6));
  }
  return 0;
}

TEST(VuskdIntake, RequestBytesStayWithinTheBudgetAndEveryClientIsServed) {
  // The smallest budget: one largest request at a time. The clients wait
  // their turn for the whole run, which on a busy machine can outlast the
  // default first-request time-out; that time-out is not what this tests.
  Daemon daemon({VUSKD_BINARY,
                 {"tcp+127.0.0.1:0"},
                 {},
                 {"VUSKD_REQUEST_BUDGET=1", "VUSKD_FIRST_REQUEST_TIMEOUT=600",
                  "ASAN_OPTIONS=quarantine_size_mb=1"}});
  const std::uint64_t start_kib = peak_rss_kib(daemon.pid());
  constexpr std::size_t kClients = 16;
  constexpr std::size_t kData = 30u << 20;
  const std::string request =
      packet::create_null_with_headers({{"App", kMark + "HELLO"}}, std::string(kData, 'd'))
          .value();
  std::atomic<int> served = 0;
  std::vector<std::thread> clients;
  for (std::size_t i = 0; i < kClients; ++i) {
    clients.emplace_back([&] {
      auto client = TestClient::tcp(daemon.port("tcp"));
      const auto reply = client.roundtrip(request);
      if (reply && !reply_header(*reply, "Session-ID").empty()) ++served;
    });
  }
  for (auto& c : clients) c.join();
  EXPECT_EQ(served, static_cast<int>(kClients));
  // 480 MiB were sent at once; the daemon held about one request of them
  // (measured: 67 MiB of growth, 345 MiB with no effective budget).
  const std::uint64_t grown_mib = (peak_rss_kib(daemon.pid()) - start_kib) / 1024;
  RecordProperty("peak_growth_mib", std::to_string(grown_mib));
  std::printf("daemon peak RSS growth: %llu MiB\n", static_cast<unsigned long long>(grown_mib));
  EXPECT_LT(grown_mib, 120u);
}

}  // namespace
}  // namespace vusk::vuskd::testing
