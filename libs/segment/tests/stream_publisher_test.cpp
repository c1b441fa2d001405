/*
 * Checks that StreamPublisher cuts written data into signed segments and returns their
 * trailer-form bytes together with the segments it finished. It cuts at a maximum size, at a flush
 * pattern, or on demand. The Stream helper collects each write/finish/close output the way a
 * subscriber would receive it. It then parses the bytes back with TrailerReader and matches each
 * packet, by position, against the reported segments. The tests cover links through
 * Previous-Segment, TAIs drawn from the clock that is passed in, header order, and errors at
 * creation and at the first finish.
 */
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "segment_test_support.hpp"
#include "vusk/packet/trailer_reader.hpp"
#include "vusk/segment/stream_publisher.hpp"

namespace vusk::segment {
namespace {

// Bytes placed in segment data to show they reach the subscriber unchanged.
const std::string kEscapePattern = "\xE2\x8B\xAF\xF0\x9F\x96\xA7:";

// Shared by publisher() and RefusedAtCreation.
packet::SystemClock clock;

// Builds a publisher for group "g", app "live", location "cam/1" with the test signing key; `max`
// and `pattern` are passed through unchanged.
StreamPublisher publisher(std::optional<std::uint64_t> max, std::optional<std::string> pattern,
                          std::vector<HeaderField> headers = {}) {
  auto created = StreamPublisher::create(testing::signing_key(), "g", "live", "cam/1",
                                         std::move(headers), max, std::move(pattern), clock);
  EXPECT_TRUE(created) << created.error().full();
  return std::move(created).value();
}

// Collects every output of one stream, as a subscriber would receive it.
struct Stream {
  std::string bytes;
  std::vector<CompletedSegment> segments;

  // Adds an output; gives the number of segments it finished.
  std::size_t add(Result<PublisherOutput> output) {
    EXPECT_TRUE(output) << output.error().full();
    // A failed output adds nothing, so later counts and read-backs show the loss.
    if (!output) return 0;
    bytes += output->bytes;
    // Segments are kept in the order they finished, which read_back relies on to pair them with
    // parsed packets.
    for (CompletedSegment& segment : output->segments) segments.push_back(std::move(segment));
    return output->segments.size();
  }

  // The segments read back from the bytes alone, checked against what the
  // publisher reported, with their data.
  std::vector<std::string> read_back() const {
    packet::TrailerReader reader(36u << 20);
    auto packets = reader.push(bytes);
    EXPECT_TRUE(packets) << packets.error().full();
    // Nothing buffered means the bytes ended exactly on a packet boundary.
    EXPECT_EQ(reader.buffered(), 0u);
    std::vector<std::string> data;
    if (!packets) return data;
    EXPECT_EQ(packets->size(), segments.size());
    // The bound on both sizes still compares the shared prefix when the counts differ.
    for (std::size_t i = 0; i < packets->size() && i < segments.size(); ++i) {
      EXPECT_EQ((*packets)[i].bytes(), segments[i].packet);
      EXPECT_EQ((*packets)[i].pkt_hash(), segments[i].hash);
      data.emplace_back((*packets)[i].data());
    }
    return data;
  }
};

// The whole chain read back in order: each segment a valid Seal at the
// stream's coordinate, linked to the one before, with increasing TAIs.
TEST(StreamPublisher, ChainOfFullSegments) {
  StreamPublisher pub = publisher(4, std::nullopt);
  Stream stream;
  // The escape pattern in the data is carried through the trailer form.
  const std::string data = "ab" + kEscapePattern;  // 10 bytes
  // With max 4, 10 bytes fill two segments (0–4, 4–8); the last 2 bytes stay open, and close
  // finishes them as the third.
  EXPECT_EQ(stream.add(pub.write(data)), 2u);
  EXPECT_EQ(stream.add(pub.close()), 1u);
  EXPECT_EQ(stream.read_back(),
            (std::vector<std::string>{data.substr(0, 4), data.substr(4, 4), data.substr(8)}));

  std::optional<std::string> previous;
  std::string last_tai;
  for (const CompletedSegment& segment : stream.segments) {
    const packet::Packet seal = packet::Packet::from_trusted_view(segment.packet);
    const packet::Unpacked parts = seal.unpack();
    EXPECT_EQ(seal.packet_type(), packet::PacketType::Seal);
    EXPECT_EQ(parts.group, "g");
    EXPECT_EQ(parts.app, "live");
    EXPECT_EQ(parts.location, "cam/1");
    // An empty string sorts before any TAI, so the first segment passes.
    EXPECT_GT(*parts.tai, last_tai);
    last_tai = std::string(*parts.tai);
    const auto link = seal.header("Previous-Segment");
    // The first seal carries no link, matching the initial nullopt; each later one must name the
    // hash of the one before.
    EXPECT_EQ(link ? std::optional<std::string>(*link) : std::nullopt, previous);
    previous = segment.hash;
  }
  EXPECT_EQ(pub.previous_segment(), previous);
}

// A clock that counts whole seconds from a fixed start.
class CountingClock final : public packet::Clock {
 public:
  packet::Tai now() override {
    // calls_++ post-increments, so call n gives the start plus n seconds, zero-padded to 10
    // digits.
    return packet::Tai::parse(fmt::format("{:010}:000000000", 1700000000 + calls_++)).value();
  }

 private:
  int calls_ = 0;
};

TEST(StreamPublisher, WithoutNormalFormTheSegmentsAreSentTheSame) {
  // Max 3000 over 7000 bytes gives segments of 3000, 3000 and 1000: two finished by write, one by
  // close.
  StreamPublisher pub = publisher(3000, std::nullopt);
  pub.set_normal_form(false);
  std::string data(7000, 'd');
  data.replace(2990, kEscapePattern.size(), kEscapePattern);
  Stream stream;
  EXPECT_EQ(stream.add(pub.write(data)), 2u);
  EXPECT_EQ(stream.add(pub.close()), 1u);
  packet::TrailerReader reader(36u << 20);
  auto packets = reader.push(stream.bytes);
  ASSERT_TRUE(packets) << packets.error().full();
  ASSERT_EQ(packets->size(), 3u);
  std::string received;
  for (std::size_t i = 0; i < 3; ++i) {
    // With normal form off, no packet bytes are reported, so only the hash and the parsed data are
    // compared.
    EXPECT_TRUE(stream.segments[i].packet.empty());
    EXPECT_EQ((*packets)[i].pkt_hash(), stream.segments[i].hash);
    received += (*packets)[i].data();
  }
  EXPECT_EQ(received, data);
  EXPECT_EQ(pub.previous_segment(), stream.segments.back().hash);
}

TEST(StreamPublisher, SegmentsTakeTheirTaiFromTheHandedClock) {
  CountingClock counting;
  auto created = StreamPublisher::create(testing::signing_key(), "g", "live", "cam/1", {}, 2,
                                         std::nullopt, counting);
  ASSERT_TRUE(created) << created.error().full();
  Stream stream;
  // Max 2 over "abcde" makes segments "ab", "cd" and "e", one clock reading each.
  stream.add(created->write("abcde"));
  stream.add(created->close());
  std::vector<std::string> tais;
  for (const CompletedSegment& segment : stream.segments) {
    tais.emplace_back(*packet::Packet::from_trusted_view(segment.packet).unpack().tai);
  }
  // The first reading checked the coordinate and key at creation.
  EXPECT_EQ(tais, (std::vector<std::string>{"1700000001:000000000", "1700000002:000000000",
                                            "1700000003:000000000"}));
}

TEST(StreamPublisher, AFullSegmentStaysOpenUntilMoreData) {
  StreamPublisher pub = publisher(4, std::nullopt);
  Stream stream;
  // Filling a segment to exactly max finishes nothing; only the next byte does.
  EXPECT_EQ(stream.add(pub.write("abcd")), 0u);
  EXPECT_EQ(stream.add(pub.write("e")), 1u);
  // The segment's data sits at the end of its packet bytes.
  EXPECT_EQ(stream.segments.back().packet.substr(stream.segments.back().packet.size() - 4), "abcd");
  EXPECT_EQ(stream.add(pub.finish_segment()), 1u);
  // With no segment open, finish_segment gives an empty, successful output, and close afterwards
  // finishes nothing.
  auto nothing_open = pub.finish_segment();
  ASSERT_TRUE(nothing_open);
  EXPECT_TRUE(nothing_open->bytes.empty());
  EXPECT_TRUE(nothing_open->segments.empty());
  EXPECT_EQ(stream.add(pub.close()), 0u);
  EXPECT_EQ(stream.read_back(), (std::vector<std::string>{"abcd", "e"}));
}

struct FlushCase {
  const char* what;
  std::vector<std::string> writes;
  std::vector<std::string> segments;  // the data of every segment, after close
};

// Shown by its description, in test names too.
void PrintTo(const FlushCase& c, std::ostream* os) { *os << c.what; }

class Flush : public ::testing::TestWithParam<FlushCase> {};

// The pattern ff ff cuts the stream and is published nowhere.
TEST_P(Flush, CutsSegments) {
  const FlushCase& c = GetParam();
  // With no size limit, only the pattern cuts segments.
  StreamPublisher pub = publisher(std::nullopt, "\xff\xff");
  Stream stream;
  for (const std::string& bytes : c.writes) stream.add(pub.write(bytes));
  stream.add(pub.close());
  EXPECT_EQ(stream.read_back(), c.segments) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Flush,
    ::testing::Values(
        FlushCase{"pattern inside", {"a\xff\xff" "b"}, {"a", "b"}},
        FlushCase{"pattern split over writes", {"a\xff", "\xff" "b"}, {"a", "b"}},
        FlushCase{"no empty segments", {"\xff\xff\xff\xff" "a\xff\xff\xff\xff"}, {"a"}},
        FlushCase{"held bytes are data at close", {"a\xff"}, {"a\xff"}},
        FlushCase{"held bytes that are data", {"a\xff", "b"}, {"a\xff" "b"}},
        FlushCase{"nothing written", {}, {}}));

TEST(StreamPublisher, FlushFinishesTheSegmentAtOnce) {
  StreamPublisher pub = publisher(std::nullopt, "\xff\xff");
  Stream stream;
  // The pattern inside finishes "a" at once; "b" stays open until close.
  EXPECT_EQ(stream.add(pub.write("a\xff\xff" "b")), 1u);
  EXPECT_EQ(stream.add(pub.close()), 1u);
  // A second close has nothing left to finish.
  auto empty = pub.close();
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->bytes.empty());
  EXPECT_TRUE(empty->segments.empty());
}

TEST(StreamPublisher, HeadersSortedWithTheLink) {
  // Max 1 on "xy" gives two segments; only the second gets Previous-Segment, sorted by name
  // between the two custom headers.
  StreamPublisher pub = publisher(1, std::nullopt, {{"Z-Note", "z"}, {"A-Note", "a"}});
  Stream stream;
  stream.add(pub.write("xy"));
  stream.add(pub.close());
  ASSERT_EQ(stream.read_back().size(), 2u);
  auto names = [](const CompletedSegment& segment) {
    std::vector<std::string> out;
    for (const auto& header :
         packet::Packet::from_trusted_view(segment.packet).unpack().custom_headers()) {
      out.emplace_back(header.name);
    }
    return out;
  };
  EXPECT_EQ(names(stream.segments[0]), (std::vector<std::string>{"A-Note", "Z-Note"}));
  EXPECT_EQ(names(stream.segments[1]),
            (std::vector<std::string>{"A-Note", "Previous-Segment", "Z-Note"}));
}

TEST(StreamPublisher, RefusedAtCreation) {
  struct Case {
    const char* what;
    std::string key, group;
    std::optional<std::uint64_t> max;
    std::optional<std::string> pattern;
    std::string message;  // empty: any message
  };
  const std::string key = testing::signing_key();
  const Case cases[] = {
      {"verification key", "V" + key.substr(1), "g", std::nullopt, std::nullopt, ""},
      {"bad group", key, "g/h", std::nullopt, std::nullopt, ""},
      {"empty pattern", key, "g", std::nullopt, "", "flush pattern must not be empty"},
      {"no room", key, "g", 0, std::nullopt, "max segment size must be greater than 0"},
  };
  for (const Case& c : cases) {
    auto created =
        StreamPublisher::create(c.key, c.group, "live", "cam", {}, c.max, c.pattern, clock);
    // The ASSERT stops the loop at the first case that is wrongly accepted.
    ASSERT_FALSE(created) << c.what;
    if (!c.message.empty()) {
      EXPECT_EQ(created.error().message(), c.message) << c.what;
    }
  }
}

// Extra headers reach a writer only when a segment finishes.
TEST(StreamPublisher, BadHeaderFailsTheFirstFinish) {
  // Create and write both succeed with the reserved "Group" header; the failure first appears at
  // close, when the segment finishes.
  StreamPublisher pub = publisher(std::nullopt, std::nullopt, {{"Group", "other"}});
  auto written = pub.write("data");
  ASSERT_TRUE(written) << written.error().full();
  auto closed = pub.close();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message(), "Reserved header name: Group");
}

}  // namespace
}  // namespace vusk::segment
