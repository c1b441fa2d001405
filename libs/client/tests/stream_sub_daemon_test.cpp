// A stream subscriber against a real vuskd: it keeps draining its
// connection while its owner is busy, and lets go of it when dropped.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "vusk/client/client.hpp"
#include "vusk/client/stream_session.hpp"
#include "vusk/packet/keys.hpp"
#include "vusk/testsupport/daemon.hpp"

namespace vusk::client {
namespace {

using testsupport::Daemon;

constexpr std::size_t kMiB = 1024 * 1024;

Client ring0_client(const std::string& target) {
  auto c = connect(parse_via(target).value(),
                   Signer::parse("ring1:ring0|" + std::string(Daemon::kRing0Token)).value());
  EXPECT_TRUE(c) << c.error().to_string();
  EXPECT_TRUE(c->hello());
  return std::move(c).value();
}

std::string pattern(std::size_t size) {
  std::string data(size, '\0');
  for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 131) >> 3);
  return data;
}

StreamPubOptions segments_of(std::size_t size) {
  StreamPubOptions options(packet::generate_signing_verifying_pair().signing_key);
  options.max_segment_size = size;
  return options;
}

// The daemon drops a subscriber whose queue holds over 2 MiB; this one
// reads the first segment, then nothing until the publisher has sent the
// rest of 32 MiB in segments of 1 MiB and closed, and still gets every
// byte.
TEST(StreamSubDaemon, ASubscriberBusyElsewhereStillGetsEveryByte) {
  Daemon daemon({VUSKD_BINARY, {"tcp+127.0.0.1:0"}, {}, {"_VUSKD_SUBSCRIBER_QUEUE_LIMIT=2097152"}});
  const std::string target = daemon.endpoint("tcp");
  const std::string at = "//u/sub/busy";
  const std::string data = pattern(32 * kMiB);
  auto reader = stream_sub(ring0_client(target), at);
  ASSERT_TRUE(reader) << reader.error().to_string();

  std::promise<void> first_read;
  std::thread publisher([&] {
    auto pub = stream_pub(ring0_client(target), at, segments_of(kMiB));
    ASSERT_TRUE(pub) << pub.error().to_string();
    EXPECT_TRUE(pub->write(std::string_view(data).substr(0, kMiB + kMiB / 2)));
    first_read.get_future().wait();
    EXPECT_TRUE(pub->write(std::string_view(data).substr(kMiB + kMiB / 2)));
    EXPECT_TRUE(std::move(*pub).close());
  });

  std::string got;
  std::vector<std::uint8_t> buf(kMiB);
  auto n = reader->read(buf);
  ASSERT_TRUE(n) << n.error().to_string();
  got.append(reinterpret_cast<const char*>(buf.data()), *n);
  first_read.set_value();
  publisher.join();
  for (;;) {
    n = reader->read(buf);
    ASSERT_TRUE(n) << "after " << got.size() << " bytes: " << n.error().to_string();
    if (*n == 0) break;
    got.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  EXPECT_EQ(got.size(), data.size());
  EXPECT_TRUE(got == data);
}

// A reader dropped while its connection waits for more lets go of it on
// every socket transport rather than waiting for the publisher.
TEST(StreamSubDaemon, DroppingAReaderMidStreamReturns) {
  Daemon daemon({VUSKD_BINARY, {"tcp+127.0.0.1:0", "unix+{dir}/s.sock", "ws+127.0.0.1:0"}, {}, {}});
  for (const char* scheme : {"tcp", "unix", "ws"}) {
    const std::string target = daemon.endpoint(scheme);
    ASSERT_FALSE(target.empty()) << scheme;
    const std::string at = std::string("//u/sub/drop-") + scheme;
    auto reader = stream_sub(ring0_client(target), at);
    ASSERT_TRUE(reader) << scheme << ": " << reader.error().to_string();
    auto pub = stream_pub(ring0_client(target), at, segments_of(64 * 1024));
    ASSERT_TRUE(pub) << scheme << ": " << pub.error().to_string();
    ASSERT_TRUE(pub->write(pattern(3 * 64 * 1024)));
    std::uint8_t byte = 0;
    auto n = reader->read(std::span(&byte, 1));
    ASSERT_TRUE(n) << scheme << ": " << n.error().to_string();
    ASSERT_EQ(*n, 1u) << scheme;

    // The publisher stays open: the reader's connection has nothing more
    // to give. A hang fails the case instead of stalling the suite.
    auto dropped = std::async(std::launch::async, [r = std::move(*reader)]() mutable {
      std::optional<StreamSubReader> held(std::move(r));
      held.reset();
    });
    ASSERT_EQ(dropped.wait_for(std::chrono::seconds(20)), std::future_status::ready) << scheme;
  }
}

}  // namespace
}  // namespace vusk::client
