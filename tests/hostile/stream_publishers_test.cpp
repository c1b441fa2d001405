// Many publishers each keep a segment of a few MiB open at once: the
// daemon hashes their data ahead on its blocking pool rather than on a
// thread per publisher, holds bounded memory, and answers another client
// meanwhile.

#include <cstdint>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client_hello.hpp"
#include "process_watch.hpp"
#include "vusk/client/client.hpp"
#include "vusk/client/stream_session.hpp"
#include "vusk/packet/keys.hpp"
#include "vusk/testsupport/daemon.hpp"

namespace vusk::hostile {
namespace {

const std::string kRing0 = "ring1:ring0|quaz";
constexpr int kPublishers = 24;
constexpr std::size_t kWrite = 1u << 20;
constexpr int kWrites = 3;  // a few hashing batches, far short of a segment's end
// Measured 440 to 455 MiB at the peak under the sanitizers: the start and,
// per publisher, its open segment (3 MiB, in a buffer of 4) and the
// relayed copies of it, with freed memory the sanitizer keeps in
// quarantine. A thread of its own per publisher shows in the thread count,
// not here.
constexpr std::uint64_t kRssBoundKib = 640 * 1024;
// Hashing a batch briefly adds two threads; a thread per publisher would
// add one for each of the publishers after the first.
constexpr int kThreadSlack = 12;

int threads_of(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

client::Client ring0_client(const testsupport::Daemon& d) {
  auto c = client::connect(client::parse_via(d.endpoint("tcp")).value(),
                           client::Signer::parse(kRing0).value());
  EXPECT_TRUE(c && c->hello());
  return std::move(c).value();
}

// A subscriber that reads the relayed bytes as they come, unconverted.
client::Client raw_subscriber(const testsupport::Daemon& d, const std::string& at) {
  client::Client c = ring0_client(d);
  const std::string request = c.build_request_bytes(client::kStreamSubWord, at).value();
  EXPECT_TRUE(c.stream.write_all(request));
  return c;
}

std::size_t read_at_least(client::Client& c, std::size_t want) {
  std::vector<std::uint8_t> buf(256 * 1024);
  std::size_t got = 0;
  while (got < want) {
    auto n = c.stream.read(buf);
    if (!n || *n == 0) break;
    got += *n;
  }
  return got;
}

TEST(HostileStreamPublishers, ManyOpenSegmentsTakeNoThreadEachAndBoundedMemory) {
  testsupport::DaemonOptions options;
  options.program = VUSKD_BINARY;
  testsupport::Daemon d(options);
  // Counted once the first publisher is served: the daemon starts its
  // pools' threads on first use.
  int threads_before = 0;

  std::string data(kWrite, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 >> 3);
  const std::string key = packet::generate_signing_verifying_pair().signing_key;
  std::vector<client::StreamPubSession> publishers;
  std::vector<client::Client> subscribers;
  std::uint64_t peak = 0;
  int most_threads = 0;
  for (int i = 0; i < kPublishers; ++i) {
    const std::string at = "//u/many/s" + std::to_string(i);
    subscribers.push_back(raw_subscriber(d, at));
    auto pub = client::stream_pub(ring0_client(d), at, client::StreamPubOptions(key));
    ASSERT_TRUE(pub);
    for (int w = 0; w < kWrites; ++w) ASSERT_TRUE(pub->write(data));
    publishers.push_back(std::move(*pub));
    // Relayed, so read by the daemon: every batch of it was offered for
    // hashing.
    EXPECT_GE(read_at_least(subscribers.back(), kWrites * kWrite), kWrites * kWrite) << at;
    peak = std::max(peak, rss_kib(d.pid()));
    if (i == 0) threads_before = threads_of(d.pid());
    most_threads = std::max(most_threads, threads_of(d.pid()));
  }
  EXPECT_TRUE(hello_over(d, "tcp"));
  EXPECT_TRUE(alive(d.pid()));
  peak = std::max(peak, peak_rss_kib(d.pid()));
  std::cout << "daemon peak RSS " << peak / 1024 << " MiB, threads " << threads_before << " -> "
            << most_threads << "\n";
  EXPECT_LT(peak, kRssBoundKib);
  EXPECT_LE(most_threads, threads_before + kThreadSlack);
}

}  // namespace
}  // namespace vusk::hostile
