// Fuzzes a QUIB server router with whole datagrams as they come off the
// network. Input: one options byte (bit 0: Retry on; bits 1-2: handshake
// table size 1..4; bits 3-4: sender of each datagram picked from its
// first byte or fixed), then datagrams, each a 2-byte big-endian length and
// its bytes (the last one takes what is left). The clock moves 1 ms per
// datagram. Afterwards every connection's timers are run out: nothing may
// be left behind, and the handshake count must stay within its bound.

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "fuzz_check.hpp"
#include "test_addresses.hpp"
#include "vusk/quib/server_router.hpp"

namespace {

using namespace vusk::quib;

using vusk::quib::testing::key_of;
using vusk::quib::testing::loopback;

class Discard final : public DatagramOut {
 public:
  std::span<std::uint8_t> room() override { return buf_; }
  void commit(std::size_t n, const Address&) override { FUZZ_CHECK(n > 0 && n <= buf_.size()); }
  void flush(const Address&) override {}

 private:
  std::vector<std::uint8_t> buf_ = std::vector<std::uint8_t>(16384);
};

class NoApp final : public ServerApp {
 public:
  void on_stream(Connection& conn, std::int64_t stream) override {
    std::uint8_t buf[4096];
    while (conn.read(stream, buf) > 0) {
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static const auto config = *VuskServerConfig::create("Repo-Name: fuzz\n");
  static const auto token_key = std::make_shared<const VuskHandshakeTokenKey>(key_of(3));
  static const auto reset_key = std::make_shared<const VuskHmacKey>(key_of(7));
  const std::uint8_t mode = data[0];
  ServerOptions options;
  options.retry = (mode & 1) != 0;
  options.max_handshakes = 1 + ((mode >> 1) & 3);
  const bool many_senders = (mode & 0x18) != 0;
  Timestamp now = 1000 * kSecond;
  Discard out;
  NoApp app;
  ServerRouter router(config, token_key, reset_key, options, loopback(4776), app, out,
                      [&now] { return now; });
  std::vector<std::shared_ptr<ServerRouter::Entry>> seen;
  std::span<const std::uint8_t> rest(data + 1, size - 1);
  while (!rest.empty()) {
    std::size_t len = rest.size();
    if (rest.size() >= 2) {
      len = std::min<std::size_t>((std::size_t{rest[0]} << 8) | rest[1], rest.size() - 2);
      rest = rest.subspan(2);
    }
    const auto datagram = rest.first(len);
    rest = rest.subspan(len);
    const std::uint16_t port =
        many_senders && !datagram.empty() ? static_cast<std::uint16_t>(5000 + datagram[0] % 4) : 5000;
    now += kMillisecond;
    if (auto e = router.receive(datagram, loopback(port), now)) {
      router.service(e);
      seen.push_back(std::move(e));
    }
    FUZZ_CHECK(router.handshaking() <= options.max_handshakes);
    FUZZ_CHECK(router.handshaking() <= router.connections());
  }
  // Idle time-out, then the closing period: every connection ends.
  for (int round = 0; round < 3; ++round) {
    now += 120 * kSecond;
    for (const auto& e : seen) router.expire(e, now);
  }
  FUZZ_CHECK(router.connections() == 0);
  FUZZ_CHECK(router.routes() == 0);
  FUZZ_CHECK(router.handshaking() == 0);
  return 0;
}
