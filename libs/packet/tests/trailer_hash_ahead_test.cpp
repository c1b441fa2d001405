/*
 * Checks that TrailerHashAhead, fed a Seal's trailer bytes as they arrive, hashes most of the data
 * before trailer_to_packet runs, and that converting with it gives exactly the outcome of
 * converting without it. Each test follows the same call order: feed one Seal, convert it so the
 * hasher learns its layout, optionally announce an expected header, call next_segment, feed the
 * next bytes and convert again. The tests expect taken() to be true when the learned layout fits
 * the new segment and false when it does not.
 */
#include "vusk/packet/trailer_hash_ahead.hpp"

#include <gtest/gtest.h>

#include "trailer_test_support.hpp"

namespace vusk::packet {
namespace {

using namespace trailer_testing;

// Data of a few hashing batches, without anything to escape.
std::string big_data(std::size_t size) {
  std::string data(size, '\0');
  // Every 97th byte is LF and the rest cycle through a to z; for example, i = 96 gives LF and i =
  // 27 gives 'b'. No byte of the stream mark appears, so nothing is escaped.
  for (std::size_t i = 0; i < size; ++i) {
    data[i] = i % 97 == 96 ? '\n' : static_cast<char>('a' + i % 26);
  }
  return data;
}

// Three full batches plus 12345 bytes, so the data ends partway into a fourth batch.
constexpr std::size_t kSize = 3 * TrailerHashAhead::kBatch + 12345;

std::string seal_of(std::string_view data, std::string_view tai = kTai,
                    const std::vector<HeaderPair>& headers = {}) {
  std::vector<std::string_view> pieces;
  for (std::size_t at = 0; at < data.size(); at += 100000) pieces.push_back(data.substr(at, 100000));
  return in_fresh_thread([&] {
    return write_all(TrailerWriter::seal(signing_key(), "g", "a", "l/m", tai).value(), pieces,
                     headers)
        .trailer;
  });
}

// Feeds `bytes` as a publisher's reads would bring them.
void feed(TrailerHashAhead& ahead, std::string_view bytes) {
  for (std::size_t end = 0; end < bytes.size();) {
    // Each call passes the whole prefix seen so far, growing by 262144 bytes, so update always
    // sees one buffer that only grows; the last call has all of the bytes.
    end = std::min(bytes.size(), end + 262144);
    ahead.update(bytes.substr(0, end));
  }
}

// Turns success and failure alike into one string, so a single EXPECT_EQ compares both the packet
// and the error text.
std::string outcome(const Result<Packet>& converted) {
  // A packet by its own hash, which covers every byte of it.
  return converted ? "packet " + std::string(converted->pkt_hash()) + " of " +
                         std::to_string(converted->bytes().size()) + " bytes"
                   : "error " + converted.error().message();
}

std::string replace_at(std::string text, std::size_t at, std::string_view with) {
  // Overwrites with.size() bytes in place, so the trailer keeps its length and the offsets found
  // in it stay valid.
  return text.replace(at, with.size(), with);
}

TEST(TrailerHashAhead, HashesMostOfASealOfTheLayoutItLearned) {
  const std::string data = big_data(kSize);
  const std::string first = seal_of(data);
  const std::string second = seal_of(data, "1700000037:000000002");
  TrailerHashAhead ahead;
  feed(ahead, first);
  // This first conversion is what teaches the layout, so it must succeed.
  ASSERT_TRUE(trailer_to_packet(first, {}, ahead));
  ahead.next_segment();
  feed(ahead, second);
  // All but the bytes of the last batch, which the conversion hashes.
  EXPECT_GE(ahead.hashed(), kSize - TrailerHashAhead::kBatch);
  EXPECT_EQ(outcome(trailer_to_packet(second, {}, ahead)), outcome(trailer_to_packet(second)));
  EXPECT_TRUE(ahead.taken());
}

TEST(TrailerHashAhead, ExpectsAHeaderTheLastSealLacked) {
  const std::string data = big_data(kSize);
  const std::string first = seal_of(data);
  const std::string second = seal_of(data, kTai, {{"Zed", "z"}});
  TrailerHashAhead ahead;
  feed(ahead, first);
  ASSERT_TRUE(trailer_to_packet(first, {}, ahead));
  // Announced before next_segment, so the expected layout of the next Seal includes the extra
  // header line.
  ahead.expect_header("Zed", "z");
  ahead.next_segment();
  feed(ahead, second);
  EXPECT_GE(ahead.hashed(), kSize - TrailerHashAhead::kBatch);
  EXPECT_EQ(outcome(trailer_to_packet(second, {}, ahead)), outcome(trailer_to_packet(second)));
  EXPECT_TRUE(ahead.taken());
}

TEST(TrailerHashAhead, GivesTheSameOutcomeAsConvertingWhole) {
  const std::string data = big_data(kSize);
  const std::string seal = seal_of(data);
  const std::size_t data_at = seal.find('\n') + 1;
  // big_data holds no stream mark, so the first LF followed by a blob closing prefix is the real
  // closing line of the data.
  const std::size_t closing = seal.find("\n" + kSM + ": B.");
  const std::string escaped = kEllipsis + kSM + ":";  // as the trailer carries the pattern
  const std::string fake_closing = "\n" + kSM + ": B.";
  struct Case {
    const char* name;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {"intact", seal},
      {"early data byte", replace_at(seal, data_at + 10, "#")},
      {"late data byte", replace_at(seal, closing - 3, "#")},
      {"escaped mark early", replace_at(seal, data_at + 100, escaped)},
      {"escaped mark across a batch's end",
       replace_at(seal, data_at + TrailerHashAhead::kBatch - 5, escaped)},
      {"escaped mark late", replace_at(seal, closing - 50, escaped)},
      {"blob closing inside the data", replace_at(seal, data_at + 2 * TrailerHashAhead::kBatch,
                                                  fake_closing)},
      {"other TAI", seal_of(data, "1700000037:000000009")},
      {"extra header", seal_of(data, kTai, {{"Zed", "z"}})},
      {"shorter data", seal_of(std::string_view(data).substr(0, kSize - 999))},
      {"damaged signature", replace_at(seal, seal.find("Seal-Sig: ") + 12, "#")},
      {"damaged declared hash", replace_at(seal, seal.size() - 6, "#")},
      {"opening without coordinate",
       seal.substr(0, kSM.size() + 3) + "\n" + seal.substr(data_at)},
      {"opening of a Plex", replace_at(seal, kSM.size() + 2, "P")},
      {"cut before the seal closing", seal.substr(0, seal.rfind("\n" + kSM + ": S.") + 1)},
      {"cut in the data", seal.substr(0, closing - 1000)},
  };
  for (const Case& c : cases) {
    TrailerHashAhead ahead;
    // Learned from an intact Seal, as from a stream's earlier segment.
    feed(ahead, seal);
    ASSERT_TRUE(trailer_to_packet(seal, {}, ahead)) << c.name;
    ahead.next_segment();
    // What follows a segment on the connection is fed too.
    feed(ahead, c.bytes + seal.substr(0, 5000));
    EXPECT_EQ(outcome(trailer_to_packet(c.bytes, {}, ahead)), outcome(trailer_to_packet(c.bytes)))
        << c.name;
  }
}

TEST(TrailerHashAhead, FirstGuessComesFromTheOpeningLine) {
  // Without a learned layout the guess is a Seal of 32 MiB: a Seal of
  // another size is converted whole, with the same outcome.
  const std::string seal = seal_of(big_data(kSize));
  TrailerHashAhead ahead;
  feed(ahead, seal);
  // Hashing began from the opening line alone, even though the guessed size turns out wrong.
  EXPECT_GT(ahead.hashed(), 0u);
  EXPECT_EQ(outcome(trailer_to_packet(seal, {}, ahead)), outcome(trailer_to_packet(seal)));
  EXPECT_FALSE(ahead.taken());
}

}  // namespace
}  // namespace vusk::packet
