// A publisher that streams full 32 MiB segments as fast as it can while
// one subscriber never reads: the daemon keeps no segment once it is
// stored, drops the stalled subscriber at its queue bound, and answers
// another client meanwhile.

#include <algorithm>
#include <cstdint>
#include <iostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "process_watch.hpp"
#include "vusk/client/client.hpp"
#include "vusk/client/stream_session.hpp"
#include "vusk/packet/keys.hpp"
#include "vusk/testsupport/daemon.hpp"

namespace vusk::hostile {
namespace {

const std::string kRing0 = "ring1:ring0|quaz";
constexpr std::size_t kSegment = 32u << 20;
constexpr int kSegments = 8;
constexpr std::size_t kWrite = 1u << 20;
// Measured about 600 MiB at the peak under the sanitizers, whether 4 or 8
// segments are streamed: the start (about 130 MiB), the pending segment
// and its copy being stored (34 MiB each), the normal form being built, the
// relay's buffers of two segments, the stalled subscriber's 16 MiB, and
// freed memory the sanitizer keeps in quarantine. Holding on to every
// segment (256 MiB here) would pass the bound.
constexpr std::uint64_t kRssBoundKib = 768 * 1024;

client::Client ring0_client(const testsupport::Daemon& d) {
  auto c = client::connect(client::parse_via(d.endpoint("tcp")).value(),
                           client::Signer::parse(kRing0).value());
  EXPECT_TRUE(c && c->hello());
  return std::move(c).value();
}

TEST(HostileStreamFlood, StalledSubscriberIsDroppedWhileTheStreamFlowsInBoundedMemory) {
  testsupport::DaemonOptions options;
  options.program = VUSKD_BINARY;
  testsupport::Daemon d(options);
  const std::string at = "//u/flood/s";

  // Subscribed first, never read while the stream flows: once its socket
  // buffers and its queue are full, the daemon lets it go.
  auto stalled = client::stream_sub(ring0_client(d), at);
  ASSERT_TRUE(stalled);

  std::string data(kWrite, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 >> 3);
  const std::string key = packet::generate_signing_verifying_pair().signing_key;
  auto pub = client::stream_pub(ring0_client(d), at, client::StreamPubOptions(key));
  ASSERT_TRUE(pub);
  std::uint64_t peak = 0;
  bool failed = false;
  int served = 0;
  for (std::size_t sent = 0; sent < kSegment * kSegments && !failed; sent += kWrite) {
    failed = !pub->write(data);
    peak = std::max(peak, rss_kib(d.pid()));
    // Halfway through each segment another client is answered.
    if (sent % kSegment == kSegment / 2) served += ring0_client(d).greeting ? 1 : 0;
  }
  EXPECT_FALSE(failed);
  EXPECT_TRUE(std::move(*pub).close());
  EXPECT_EQ(served, kSegments);

  // The stalled subscriber got at most what fitted before it was dropped.
  std::size_t got = 0;
  std::vector<std::uint8_t> buf(256 * 1024);
  for (;;) {
    auto n = stalled->read(buf);
    if (!n || *n == 0) break;
    got += *n;
  }
  EXPECT_LT(got, kSegment * kSegments);

  EXPECT_TRUE(alive(d.pid()));
  peak = std::max(peak, peak_rss_kib(d.pid()));
  std::cout << "daemon peak RSS " << peak / 1024 << " MiB\n";
  EXPECT_LT(peak, kRssBoundKib);
}

}  // namespace
}  // namespace vusk::hostile
