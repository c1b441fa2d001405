#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "segment_test_support.hpp"
#include "vusk/packet/build.hpp"
#include "vusk/packet/limits.hpp"
#include "vusk/packet/read.hpp"
#include "vusk/segment/exchange_recv.hpp"

namespace vusk::segment {
namespace {

const std::string kMark = "\xF0\x9F\x96\xA7";

std::string seal(std::string_view data) {
  return packet::create_seal(testing::signing_key(), "g", "a", "l", testing::kTai, {}, data)
      .value();
}

// Polls until nothing comes; fails the test on an error.
std::vector<std::string> drain(ExchangeRecv& recv) {
  std::vector<std::string> packets;
  for (;;) {
    auto next = recv.poll_received();
    EXPECT_TRUE(next) << next.error().full();
    if (!next || !*next) return packets;
    packets.push_back(std::move(**next));
  }
}

TEST(ExchangeRecv, HandsOutWholePacketsOnly) {
  const std::string first = seal("first");
  const std::string second = packet::create_blob("second\n\nwith a blank line").value();
  ExchangeRecv recv;
  EXPECT_TRUE(drain(recv).empty());

  ASSERT_TRUE(recv.handle_input(first + second.substr(0, second.size() / 2)));
  EXPECT_EQ(drain(recv), std::vector<std::string>{first});
  EXPECT_EQ(recv.buffered(), second.size() / 2);
  ASSERT_TRUE(recv.handle_input(second.substr(second.size() / 2)));
  EXPECT_EQ(drain(recv), std::vector<std::string>{second});
  EXPECT_EQ(recv.received(), 2u);
  EXPECT_EQ(recv.buffered(), 0u);
}

// Fed one byte at a time, every prefix of a packet waits quietly.
TEST(ExchangeRecv, EveryPrefixWaits) {
  const std::string packet = seal("data");
  ExchangeRecv recv;
  for (std::size_t i = 0; i + 1 < packet.size(); ++i) {
    ASSERT_TRUE(recv.handle_input(packet.substr(i, 1)));
    auto next = recv.poll_received();
    ASSERT_TRUE(next) << "after " << i + 1 << " bytes: " << next.error().full();
    ASSERT_FALSE(*next) << "after " << i + 1 << " bytes";
  }
  ASSERT_TRUE(recv.handle_input(packet.substr(packet.size() - 1)));
  EXPECT_EQ(drain(recv), std::vector<std::string>{packet});
}

struct BadFront {
  const char* what;
  std::string bytes;
  std::string message;  // empty: the packet reader's own message
};

// Shown by its description, in test names too.
void PrintTo(const BadFront& c, std::ostream* os) { *os << c.what; }

class InvalidFront : public ::testing::TestWithParam<BadFront> {};

// A packet that can no longer become valid is reported, not waited for;
// the buffer stays as it was and every poll says the same.
TEST_P(InvalidFront, IsReported) {
  const BadFront& c = GetParam();
  ExchangeRecv recv;
  ASSERT_TRUE(recv.handle_input(c.bytes));
  for (int poll = 0; poll < 2; ++poll) {
    auto next = recv.poll_received();
    ASSERT_FALSE(next) << c.what;
    const std::string expected =
        c.message.empty() ? packet::take_packet_from_stream(c.bytes).error().message() : c.message;
    EXPECT_EQ(next.error().message(), expected) << c.what;
    if (!c.message.empty()) {
      EXPECT_EQ(next.error().code(), ErrorCode::TooLarge) << c.what;
    }
  }
  EXPECT_EQ(recv.buffered(), c.bytes.size());
  EXPECT_EQ(recv.received(), 0u);
}

std::string broken_signature() {
  std::string bytes = seal("signed");
  const std::size_t sig = bytes.find("Seal-Sig: ") + 10;
  bytes[sig] = bytes[sig] == 'A' ? 'B' : 'A';
  return bytes;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InvalidFront,
    ::testing::Values(
        BadFront{"no mark", "hello", ""},
        BadFront{"short non-mark", "\xF0\x9E", ""},
        BadFront{"no length line", kMark + ": B.x\nOther: 1\n\ndata", ""},
        BadFront{"bad length", kMark + ": B.x\nData-Length: 1x\n\n", ""},
        BadFront{"bad hash, whole", kMark + ": B.x\nData-Length: 1\n\nz", ""},
        BadFront{"bad signature", broken_signature(), ""},
        BadFront{"length past the limit", kMark + ": B.x\nData-Length: 1152921504606846976\n\n",
                 "TOO_LARGE packet Data-Length 1152921504606846976 exceeds 35651584 bytes"},
        BadFront{"length past 64 bits", kMark + ": B.x\nData-Length: 99999999999999999999999\n\n",
                 "TOO_LARGE packet Data-Length 99999999999999999999999 exceeds 35651584 bytes"},
        BadFront{"endless header part", kMark + ": B.x\n" + std::string(kMaxHeaderPart, 'h'),
                 "TOO_LARGE packet header part exceeds 541200 bytes"}));

// Draining many small packets is linear in the bytes received, however
// they are cut: each header part is searched once across polls (one byte
// of overlap per poll) and each handed-out byte is moved at most once.
TEST(ExchangeRecv, DrainWorkIsLinear) {
  std::vector<std::string> packets;
  std::string stream;
  for (int i = 0; i < 3000; ++i) {
    packets.push_back(packet::create_blob("packet " + std::to_string(i)).value());
    stream += packets.back();
  }
  for (const std::size_t piece : {stream.size(), std::size_t{4096}, std::size_t{7}}) {
    ExchangeRecv recv;
    std::vector<std::string> out;
    std::size_t polls = 0;
    for (std::size_t at = 0; at < stream.size(); at += piece) {
      ASSERT_TRUE(recv.handle_input(std::string_view(stream).substr(at, piece)));
      std::vector<std::string> got = drain(recv);
      polls += got.size() + 1;
      for (std::string& packet : got) out.push_back(std::move(packet));
    }
    EXPECT_EQ(out, packets) << "pieces of " << piece;
    EXPECT_LE(recv.bytes_scanned(), stream.size() + polls) << "pieces of " << piece;
    EXPECT_LE(recv.bytes_moved(), stream.size()) << "pieces of " << piece;
    EXPECT_EQ(recv.buffered(), 0u);
  }
}

// A caller that feeds without polling cannot grow the buffer past one
// largest packet.
TEST(ExchangeRecv, BufferStaysWithinOnePacket) {
  ExchangeRecv recv;
  ASSERT_TRUE(recv.handle_input(std::string(kMaxExchangeBuffer - 1, 'x')));
  auto refused = recv.handle_input("de");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "TOO_LARGE exchange buffer would exceed 36192784 bytes");
  EXPECT_EQ(refused.error().code(), ErrorCode::TooLarge);
  EXPECT_EQ(recv.buffered(), kMaxExchangeBuffer - 1);
  ASSERT_TRUE(recv.handle_input("d"));
  EXPECT_FALSE(recv.poll_received());
}

// The largest packets the limits allow still pass through.
TEST(ExchangeRecv, LargestDataArrivesInPieces) {
  const std::string data(packet::kMaxData, 'd');
  const std::string packet = seal(data);
  ExchangeRecv recv;
  for (std::size_t at = 0; at < packet.size(); at += 1 << 20) {
    ASSERT_TRUE(recv.handle_input(std::string_view(packet).substr(at, 1 << 20)));
    auto next = recv.poll_received();
    ASSERT_TRUE(next) << next.error().full();
    if (*next) {
      EXPECT_TRUE(**next == packet);
      EXPECT_GE(at + (1 << 20), packet.size());
    }
  }
  EXPECT_EQ(recv.received(), 1u);
}

}  // namespace
}  // namespace vusk::segment
