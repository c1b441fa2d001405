// Pings against a WebSocket session whose reply frame is stuck: the daemon
// is inside a 24 MiB frame of EXCHANGE phase 2 that the attacker does not
// read, while the attacker floods it with pings. The daemon must live,
// serve another client meanwhile, hold its memory under the bound, and
// once read, every pong must come whole and outside the data frame.
#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "process_watch.hpp"
#include "vusk/client/calls.hpp"
#include "vusk/client/client.hpp"
#include "vusk/client/reply_reader.hpp"
#include "vusk/packet/build.hpp"
#include "vusk/packet/read.hpp"
#include "vusk/packet/tai.hpp"
#include "vusk/testsupport/daemon.hpp"
#include "vusk/ws/frame.hpp"

namespace vusk::hostile {
namespace {

using testsupport::Daemon;

constexpr std::uint64_t kRssBoundKib = 768 * 1024;
constexpr int kPings = 2000;
const std::string kMark = "\xF0\x9F\x96\xA7";

void send_frame(int fd, std::uint8_t opcode, const std::string& payload) {
  const std::string frame = ws::encode_frame(opcode, payload, ws::Mask{7, 7, 7, 7});
  ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
}

// What the attacker reads: whole frames, pongs apart, packets cut from
// the binary payloads. `broken` once anything fails to parse.
struct Received {
  std::string raw;
  std::string stream;
  std::vector<std::string> packets;
  std::vector<std::string> pongs;
  bool broken = false;

  void read_from(int fd) {
    char buffer[65536];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    broken = broken || n <= 0;
    if (n > 0) raw.append(buffer, static_cast<std::size_t>(n));
    while (!broken) {
      auto frame = ws::decode_frame(raw);
      broken = !frame || (*frame && (*frame)->opcode != ws::kOpBinary && (*frame)->opcode != ws::kOpPong);
      if (broken || !*frame) return;
      raw.erase(0, (*frame)->size);
      if ((*frame)->opcode == ws::kOpPong) {
        pongs.push_back((*frame)->payload);
        continue;
      }
      stream += (*frame)->payload;
      while (!broken) {
        auto end = client::internal::packet_end(stream);
        broken = !end;
        if (broken || !*end) break;
        packets.push_back(stream.substr(0, **end));
        stream.erase(0, **end);
      }
    }
  }
};

std::string reply_data(const std::string& packet) {
  auto view = packet::read_packet_view(packet);
  return view ? std::string(view->data()) : std::string("(not a packet)");
}

TEST(HostileWsControlFrames, PingFloodInsideALargeReplyFrame) {
  Daemon daemon({VUSKD_BINARY, {"ws+127.0.0.1:0"}, {}, {}});
  const std::uint16_t port = daemon.port("ws");
  const client::ViaSpec via = client::parse_via("ws+127.0.0.1:" + std::to_string(port)).value();
  const auto ring0 = [] { return client::Signer::ring1_adhoc("ring0", Daemon::kRing0Token); };

  const std::string tai(packet::Tai::now().text());
  const std::string big = packet::create_plex("g", "a", "big", tai, {}, std::string(24 << 20, 'b')).value();
  client::Client setup = client::connect(via, ring0()).value();
  ASSERT_TRUE(client::send_command(setup, kMark + "STORE", big));
  const std::string offered = packet::create_plex("g", "a", "o", tai, {}, "offered").value();
  const std::string offered_at =
      "//g/a/o/|/plex/" + tai + "/" + std::string(packet::read_packet_view(offered).value().pkt_hash());

  client::WsSyncStream ws = client::WsSyncStream::connect("127.0.0.1", port).value();
  const int fd = ws.fd();
  timeval limit{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  client::Client attacker(ring0(), std::nullopt, client::SyncStream::ws(std::move(ws)));
  ASSERT_TRUE(attacker.hello());
  const std::string exchange =
      attacker.build_request_bytes(kMark + "EXCHANGE", "NEED //g/a/big\nHAVE " + offered_at).value();
  send_frame(fd, ws::kOpBinary, exchange);

  // The status, then the first bytes of the large frame: the daemon is now
  // inside that frame, and stays there while nothing more is read.
  Received got;
  while (!got.broken && (got.packets.empty() || got.raw.empty())) got.read_from(fd);
  ASSERT_FALSE(got.broken);
  std::vector<std::string> pings;
  for (int i = 0; i < kPings; ++i) pings.push_back(std::to_string(i) + std::string(1000, 'p'));
  std::thread flood([&] {
    for (const std::string& ping : pings) send_frame(fd, ws::kOpPing, ping);
    send_frame(fd, ws::kOpBinary, offered);
  });
  client::Client other = client::connect(via, client::Signer::anyone()).value();
  EXPECT_TRUE(other.hello());
  EXPECT_TRUE(alive(daemon.pid()));

  while (!got.broken && got.packets.size() < 3) got.read_from(fd);
  flood.join();
  ASSERT_FALSE(got.broken) << daemon.output();
  ASSERT_EQ(got.packets.size(), 3u);
  EXPECT_TRUE(got.packets[1] == big);
  EXPECT_EQ(reply_data(got.packets[2]), "FIN\nSEND //g/a/big\nRECV " + offered_at);
  EXPECT_TRUE(got.pongs == pings) << got.pongs.size() << " pongs";
  EXPECT_TRUE(alive(daemon.pid()));
  const std::uint64_t peak = peak_rss_kib(daemon.pid());
  ::testing::Test::RecordProperty("peak_rss_kib", std::to_string(peak));
  EXPECT_LT(peak, kRssBoundKib);
}

}  // namespace
}  // namespace vusk::hostile
