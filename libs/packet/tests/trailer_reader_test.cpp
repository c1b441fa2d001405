/*
 * Tests TrailerReader, which buffers pushed trailer bytes up to a size limit, cuts complete
 * segments out of them, converts each to a normal-form Packet and returns the packets that each
 * push completes. The tests cover arbitrary splits of the input, the limit (a push past it empties
 * the buffer), a failed conversion that leaves the failing packet buffered at the front, Seal
 * signature checks beyond what conversion does, and recycle(), whose returned string becomes the
 * storage of the next packet. Samples pair the writer's trailer output with its normal form, which
 * is what the reader must give back.
 */
#include "vusk/packet/trailer_reader.hpp"

#include <random>

#include <gtest/gtest.h>

#include "trailer_test_support.hpp"

namespace vusk::packet {
namespace {

using namespace trailer_testing;

constexpr std::size_t kLimit = 35651584;

struct Sample {
  // Both fields come from one writer call, so they describe the same packet.
  std::string trailer;
  std::string normal;
};

Sample blob_sample(std::string_view data) {
  const WriterOutput out =
      write_all(TrailerWriter::blob_with_max_size(kDefaultTrailerMaxSize), {data});
  return {out.trailer, out.normal_form};
}

Sample seal_sample(std::string_view data) {
  const WriterOutput out = write_all(TrailerWriter::seal(signing_key(), "g", "a", "l", kTai).value(),
                                     {data}, {{"Previous-Segment", "S.x"}});
  return {out.trailer, out.normal_form};
}

std::vector<std::string> bytes_of(const std::vector<Packet>& packets) {
  std::vector<std::string> out;
  for (const Packet& packet : packets) out.emplace_back(packet.bytes());
  return out;
}

TEST(TrailerReader, TwoPacketsInOnePush) {
  // The data holds the pattern, so the trailer carries an escape that the reader must undo.
  const Sample a = blob_sample("first" + kSM + ":");
  const Sample b = seal_sample("second\n");
  TrailerReader reader(kLimit);
  auto packets = reader.push(a.trailer + b.trailer);
  ASSERT_TRUE(packets.has_value()) << packets.error().message();
  EXPECT_EQ(bytes_of(*packets), (std::vector<std::string>{a.normal, b.normal}));
  // Both packets were consumed, so nothing is left buffered.
  EXPECT_EQ(reader.buffered(), 0u);
}

TEST(TrailerReader, PacketInPiecesComesWithThePieceThatCompletesIt) {
  const Sample a = seal_sample("x" + kSM + ":y");
  TrailerReader reader(kLimit);
  // Every byte except the last arrives alone, and no push before the final one yields a packet.
  for (std::size_t i = 0; i + 1 < a.trailer.size(); ++i) {
    auto none = reader.push(a.trailer.substr(i, 1));
    ASSERT_TRUE(none.has_value()) << i << ": " << none.error().message();
    ASSERT_TRUE(none->empty()) << i;
  }
  // This last byte is the LF that completes the closing line.
  auto last = reader.push(a.trailer.substr(a.trailer.size() - 1));
  ASSERT_TRUE(last.has_value()) << last.error().message();
  EXPECT_EQ(bytes_of(*last), std::vector<std::string>{a.normal});
}

TEST(TrailerReader, RandomSplitsGiveWhatOnePushGives) {
  std::vector<Sample> samples = {blob_sample(""), seal_sample(kEllipsis), blob_sample("\n"),
                                 seal_sample(tricky_inputs()[1]), blob_sample(tricky_inputs()[2])};
  std::string stream;
  std::vector<std::string> expected;
  for (const Sample& s : samples) {
    stream += s.trailer;
    expected.push_back(s.normal);
  }
  std::mt19937 rng(1);
  for (int round = 0; round < 200; ++round) {
    TrailerReader reader(kLimit);
    std::vector<std::string> got;
    for (std::size_t at = 0; at < stream.size();) {
      // Pieces run from 0 to 39 bytes, so zero-length pushes are included.
      const std::size_t n = std::min<std::size_t>(stream.size() - at, rng() % 40);
      auto packets = reader.push(std::string_view(stream).substr(at, n));
      ASSERT_TRUE(packets.has_value()) << packets.error().message();
      for (const std::string& bytes : bytes_of(*packets)) got.push_back(bytes);
      at += n;
    }
    EXPECT_EQ(got, expected);
  }
}

TEST(TrailerReader, LimitEmptiesTheReader) {
  TrailerReader reader(100);
  ASSERT_TRUE(reader.push(std::string(60, 'x')).has_value());
  // 60 + 41 = 101 bytes exceeds 100, so the push fails and the buffer is dropped whole, not only
  // the excess.
  auto over = reader.push(std::string(41, 'x'));
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().message(), "Segment exceeds 100 byte size limit");
  EXPECT_EQ(reader.buffered(), 0u);

  TrailerReader fresh(100);
  EXPECT_EQ(fresh.push(std::string(101, 'x')).error().message(),
            "Segment exceeds 100 byte size limit");
  EXPECT_EQ(fresh.buffered(), 0u);
  // Exactly 100 bytes is accepted, so the limit is inclusive.
  EXPECT_TRUE(TrailerReader(100).push(std::string(100, 'x')).has_value());
}

TEST(TrailerReader, ConversionFailureKeepsTheFailingPacketAtTheFront) {
  const Sample good = blob_sample("ok");
  std::string bad = blob_sample("no").trailer;
  bad[12] = 'X';  // a data byte: the declared hash no longer matches
  TrailerReader reader(kLimit);
  // The good packet converts but the push still returns only the error; the good packet's bytes
  // are gone from the buffer.
  auto result = reader.push(good.trailer + bad + "tail");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message().rfind("Hash mismatch", 0), 0u);
  // What remains is the failing packet plus the four bytes of "tail".
  EXPECT_EQ(reader.buffered(), bad.size() + 4);
}

TEST(TrailerReader, SealWithABadSignatureIsRefused) {
  // Every hash right, the signature of another Plex: the conversion alone
  // would take it.
  const Sample seal = seal_sample("data");
  const Sample other = seal_sample("other data");
  const auto sig_of = [](const std::string& normal) {
    const std::size_t at = normal.find("Seal-Sig: ") + 10;
    return normal.substr(at, 86);
  };
  // Drops the leading hash line; it is rebuilt below over the altered body, so every hash matches
  // again.
  std::string body = seal.normal.substr(55);
  body.replace(body.find("Seal-Sig: ") + 10, 86, sig_of(other.normal));
  const std::string_view pieces[] = {body};
  const std::string forged_normal = kM + ": " + calculate_hash('S', pieces) + "\n" + body;
  std::string forged;
  // packet_to_trailer streams the forged packet's trailer form into the sink, which appends it to
  // forged.
  ASSERT_TRUE(packet_to_trailer(Packet::from_trusted(forged_normal),
                                [&](std::string_view bytes) -> Result<void> {
                                  forged += bytes;
                                  return {};
                                })
                  .has_value());
  // Plain conversion accepts the forgery; only the reader checks the Seal signature.
  ASSERT_TRUE(trailer_to_packet(forged).has_value());

  TrailerReader reader(kLimit);
  auto result = reader.push(forged);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "Seal signature invalid");
  EXPECT_EQ(result.error().code(), ErrorCode::Invalid);
}

TEST(TrailerReader, RecycledBytesHoldTheNextSegment) {
  const Sample first = seal_sample(std::string(100000, 'a'));
  const Sample second = seal_sample(std::string(90000, 'b'));
  TrailerReader reader(kLimit);
  auto got = reader.push(first.trailer);
  ASSERT_TRUE(got.has_value() && got->size() == 1);
  std::string bytes = std::move(got->front()).into_bytes();
  EXPECT_EQ(bytes, first.normal);
  const char* storage = bytes.data();
  // Gives the string back to the reader. The second packet is smaller, and the check below shows
  // its bytes land in the same storage.
  reader.recycle(std::move(bytes));
  got = reader.push(second.trailer);
  ASSERT_TRUE(got.has_value() && got->size() == 1);
  EXPECT_EQ(got->front().bytes(), second.normal);
  EXPECT_EQ(got->front().bytes().data(), storage);
}

// Data of `size` bytes that holds no escape pattern, its bytes set by `seed`.
std::string plain_data(std::size_t size, char seed) {
  std::string data(size, '\0');
  // Each byte is seed plus ((i * 131) >> 3) % 64; for example, i = 1 gives 131 >> 3 = 16, so seed
  // + 16.
  for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>(seed + (i * 131 >> 3) % 64);
  return data;
}

TEST(TrailerReader, LargeSealsTakeTurnsInOneBuffer) {
  // Segments of a stream as a subscriber gets them: each packet's bytes
  // are handed back before the next arrives, in pieces that cut across
  // segment ends. The second segment is smaller, so the buffer it reuses
  // still holds bytes of the first past its end.
  const std::vector<Sample> segments = {seal_sample(plain_data(3 << 20, 'a')),
                                        seal_sample(plain_data(2 << 20, 'b')),
                                        seal_sample(plain_data(5, 'c')),
                                        seal_sample(plain_data(3 << 20, 'd'))};
  std::string stream;
  for (const Sample& s : segments) stream += s.trailer;
  TrailerReader reader(kLimit);
  std::vector<std::string> got;
  std::vector<const char*> storage;
  // 300000-byte pieces, so segment ends fall inside pushes.
  for (std::size_t at = 0; at < stream.size(); at += 300000) {
    auto packets = reader.push(std::string_view(stream).substr(at, 300000));
    ASSERT_TRUE(packets.has_value()) << packets.error().message();
    for (Packet& packet : *packets) {
      std::string bytes = std::move(packet).into_bytes();
      got.push_back(bytes);
      storage.push_back(bytes.data());
      // Each packet's bytes are handed back at once, before more data is pushed.
      reader.recycle(std::move(bytes));
    }
  }
  ASSERT_EQ(got.size(), segments.size());
  for (std::size_t i = 0; i < segments.size(); ++i) EXPECT_EQ(got[i], segments[i].normal) << i;
  // The second and fourth packets reuse the first's storage; the small third is not checked.
  EXPECT_EQ(storage[1], storage[0]);
  EXPECT_EQ(storage[3], storage[0]);
  EXPECT_EQ(reader.buffered(), 0u);
}

TEST(TrailerReader, LargeSealsThatCannotBeBuiltInPlace) {
  // Each is converted by copying instead, with the same packet or failure.
  struct Case {
    const char* name;
    std::string data;
    bool corrupt;
  };
  const std::vector<Case> cases = {
      {"escaped data", plain_data(1 << 20, 'a') + kSM + ":" + plain_data(100, 'b'), false},
      {"hash mismatch", plain_data(2 << 20, 'a'), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Sample sample = seal_sample(c.data);
    std::string trailer = sample.trailer;
    // Flips the low bit of a data byte 1000 bytes past the opening line, so the declared hash no
    // longer matches.
    if (c.corrupt) trailer[trailer.find('\n') + 1000] ^= 1;
    TrailerReader reader(kLimit);
    auto packets = reader.push(trailer + "tail");
    if (!c.corrupt) {
      ASSERT_TRUE(packets.has_value()) << packets.error().message();
      EXPECT_EQ(bytes_of(*packets), std::vector<std::string>{sample.normal});
      // Only "tail" stays buffered after the packet.
      EXPECT_EQ(reader.buffered(), 4u);
    } else {
      ASSERT_FALSE(packets.has_value());
      EXPECT_EQ(packets.error().message().rfind("Hash mismatch", 0), 0u);
      // On failure the whole trailer and the tail stay buffered.
      EXPECT_EQ(reader.buffered(), trailer.size() + 4);
    }
  }
}

}  // namespace
}  // namespace vusk::packet
