#include "vusk/packet/trailer_escape.hpp"

#include <random>

#include <gtest/gtest.h>

#include "trailer_test_support.hpp"

namespace vusk::packet {
namespace {

using namespace trailer_testing;

const std::string kPattern = kSM + ":";

TEST(TrailerEscape, PatternGainsOneEllipsisAndUnescapesBack) {
  struct Case {
    std::string data;
    std::string escaped;
  };
  const Case cases[] = {
      {kPattern, kEllipsis + kPattern},
      {kEllipsis + kPattern, kEllipsis + kEllipsis + kPattern},
      {kPattern + kPattern, kEllipsis + kPattern + kEllipsis + kPattern},
      {"x" + kPattern + "\n", "x" + kEllipsis + kPattern + "\n"},
      {"", ""},
      {"plain", "plain"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(escape_stream_mark(c.data), c.escaped);
    EXPECT_EQ(unescape_stream_mark(c.escaped), c.data);
    EXPECT_EQ(holds_escaped_pattern(c.escaped), c.escaped != c.data) << c.escaped;
  }
  // The pattern itself, unescaped, or cut short, is no escaped pattern.
  EXPECT_FALSE(holds_escaped_pattern(kPattern));
  EXPECT_FALSE(holds_escaped_pattern((kEllipsis + kPattern).substr(0, 10)));
}

TEST(TrailerEscape, CutPatternAtTheEndIsUnchanged) {
  for (std::size_t n = 0; n < kPattern.size(); ++n) {
    const std::string data = "ab" + kPattern.substr(0, n);
    EXPECT_EQ(escape_stream_mark(data), data) << n;
  }
  EXPECT_EQ(escape_stream_mark(kSM), kSM);
  EXPECT_EQ(escape_stream_mark(kSM + " :"), kSM + " :");
}

TEST(TrailerEscape, UnescapeTakesOnlyTheLastElevenBytes) {
  const std::string four = kEllipsis + kEllipsis + kEllipsis + kEllipsis + kM + ":";
  EXPECT_EQ(unescape_stream_mark(four), kEllipsis + kEllipsis + kEllipsis + kM + ":");
}

// Bytes drawn mostly from the pattern itself, so that patterns, cut
// patterns and near misses are frequent.
std::string patterned_bytes(std::mt19937& rng, std::size_t size) {
  static const std::string kAlphabet = kPattern + "\n";
  std::string out;
  std::uniform_int_distribution<std::size_t> pick(0, kAlphabet.size() + 1);
  while (out.size() < size) {
    const std::size_t i = pick(rng);
    if (i < kAlphabet.size()) {
      out.push_back(kAlphabet[i]);
    } else if (i == kAlphabet.size()) {
      out += kPattern.substr(0, rng() % (kPattern.size() + 1));
    } else {
      out.push_back('a');
    }
  }
  return out;
}

TEST(TrailerEscape, RoundTripOfRandomPatternedBytes) {
  std::mt19937 rng(7);
  for (int i = 0; i < 2000; ++i) {
    const std::string data = patterned_bytes(rng, rng() % 64);
    const std::string escaped = escape_stream_mark(data);
    EXPECT_EQ(unescape_stream_mark(escaped), data);
    // Escaped data never holds LF followed by the pattern.
    EXPECT_EQ(escaped.find("\n" + kPattern), std::string::npos);
  }
}

std::string escape_in_pieces(std::string_view data, const std::vector<std::size_t>& cuts) {
  StreamEscaper escaper;
  std::string out;
  std::size_t from = 0;
  for (const std::size_t cut : cuts) {
    escaper.write(data.substr(from, cut - from), out);
    EXPECT_LE(escaper.held(), 7u);
    from = cut;
  }
  escaper.write(data.substr(from), out);
  escaper.finish(out);
  return out;
}

// Escaping by looking at every byte; what the fast scan must give.
std::string escape_bytewise(std::string_view data) {
  std::string out;
  for (std::size_t i = 0; i < data.size();) {
    if (data.substr(i, kPattern.size()) == kPattern) {
      out += kEllipsis + kPattern;
      i += kPattern.size();
    } else {
      out += data[i++];
    }
  }
  return out;
}

TEST(TrailerEscape, PatternsAndNearMissesAtEveryOffsetOfLongData) {
  // Filler full of the pattern's first byte and first two bytes, so that
  // the scan stops often; a pattern (or its start at the end) at each
  // offset across several scan blocks.
  std::string filler;
  while (filler.size() < 160) filler += "\xE2x\xE2\x8B\xAFy" + kEllipsis + kM;
  for (std::size_t at = 0; at + kPattern.size() <= filler.size(); ++at) {
    for (const std::size_t keep : {kPattern.size(), std::size_t{2}}) {
      std::string data = filler;
      data.replace(at, kPattern.size(), kPattern);
      // A whole pattern with a little filler after it, or a cut one ending the data.
      data.resize(keep == kPattern.size() ? std::min(data.size(), at + keep + at % 7) : at + keep);
      const std::string escaped = escape_stream_mark(data);
      ASSERT_EQ(escaped, escape_bytewise(data)) << at << " " << keep;
      ASSERT_EQ(unescape_stream_mark(escaped), data) << at;
      ASSERT_EQ(escape_in_pieces(data, {at / 2, at + 1}), escaped) << at;
    }
  }
}

TEST(StreamEscaper, EveryOneAndTwoCutSplitEscapesLikeOnePiece) {
  for (const std::string& data : tricky_inputs()) {
    const std::string whole = escape_stream_mark(data);
    for (std::size_t a = 0; a <= data.size(); ++a) {
      EXPECT_EQ(escape_in_pieces(data, {a}), whole) << a;
      for (std::size_t b = a; b <= data.size(); ++b) {
        EXPECT_EQ(escape_in_pieces(data, {a, b}), whole) << a << " " << b;
      }
    }
    std::vector<std::size_t> every;
    for (std::size_t i = 0; i <= data.size(); ++i) every.push_back(i);
    EXPECT_EQ(escape_in_pieces(data, every), whole);
  }
}

TEST(StreamEscaper, EllipsisPieceAfterEllipsisPiece) {
  // A piece ending in U+22EF, then a piece that is U+22EF alone, then the rest.
  const std::string data = "a" + kEllipsis + kEllipsis + kM + ":";
  EXPECT_EQ(escape_in_pieces(data, {4, 7}), escape_stream_mark(data));
  EXPECT_EQ(escape_in_pieces(data, {4, 7}), "a" + kEllipsis + kEllipsis + kEllipsis + kM + ":");
}

TEST(StreamEscaper, RandomSplitsOfRandomBytes) {
  std::mt19937 rng(11);
  for (int i = 0; i < 2000; ++i) {
    const std::string data = patterned_bytes(rng, rng() % 96);
    std::vector<std::size_t> cuts;
    for (std::size_t at = 0; at < data.size(); at += 1 + rng() % 9) cuts.push_back(at);
    EXPECT_EQ(escape_in_pieces(data, cuts), escape_stream_mark(data));
  }
}

// A Blob, a Plex and a Seal in trailer form, as a stream reader sees them.
const std::string kBlobTrailer = kSM + ": B\n" + "data\n" + kSM + ": B.abc.H3\n";
const std::string kSealTrailer = kSM + ": S\n" + "d\n" + kSM + ": B.one.H3\n" + "Group: g\n" +
                                 kSM + ": P.two.H3\n" + "Seal-By: v\n" + kSM + ": S.three.H3\n";

// Its first closing-prefix line lacks ".H3"; the search goes on after it.
const std::string kPassedOver =
    kSM + ": B\n" + kSM + "x\n" + kSM + ": B.no\nz\n" + kSM + ": B.yes.H3\n";

TEST(FindSegmentEnd, Cases) {
  struct Case {
    std::string name;
    std::string buffer;
    std::optional<std::size_t> end;
  };
  const std::string head = kSM + ": ";
  const Case cases[] = {
      {"blob followed by the next packet", kBlobTrailer + kSM + ": B\nmore",
       kBlobTrailer.size()},
      {"seal passes its blob and plex closing lines", kSealTrailer + "x", kSealTrailer.size()},
      {"closing line without its LF", kBlobTrailer.substr(0, kBlobTrailer.size() - 1), {}},
      {"ends right after the closing prefix", kSM + ": B\ndata\n" + kSM + ": B.", {}},
      {"closing line not ending in .H3 is passed over", kPassedOver + "tail", kPassedOver.size()},
      {"too short a hash: .H3 must follow the prefix", kSM + ": B\n\n" + kSM + ": B.H3\n", {}},
      {"nine bytes only", head, {}},
      {"unknown type letter", head + "X\n\n" + kSM + ": X.a.H3\n", {}},
      {"no stream mark", "🖧: B\n\n" + kSM + ": B.a.H3\n", {}},
      {"empty", "", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(find_segment_end(c.buffer), c.end) << c.name;
}

TEST(FindSegmentEnd, HashLineCountsFromThePrefix) {
  // The hash text must be at least three bytes after the prefix: "B.x.H3".
  const std::string packet = kSM + ": B\n\n" + kSM + ": B..H3\n";
  EXPECT_EQ(find_segment_end(packet), packet.size());
}

// The incremental finder must give what the plain one gives at every
// length of a growing buffer, however it grows.
TEST(SegmentEndFinder, MatchesThePlainSearchAsTheBufferGrows) {
  std::mt19937 rng(5);
  const std::string sources[] = {kBlobTrailer, kSealTrailer,
                                 kSM + ": P\nx\n" + kSM + ": B.1.H3\n" + kSM + ": P.\n" + kSM +
                                     ": P.zz.H3\n"};
  for (int round = 0; round < 500; ++round) {
    std::string stream;
    while (stream.size() < 200) {
      switch (rng() % 4) {
        case 0:
          stream += sources[rng() % 3];
          break;
        case 1:
          stream += patterned_bytes(rng, rng() % 16);
          break;
        case 2:
          stream += ".H3\n";
          break;
        default:
          stream += "\n" + kSM + ": " + "BPS"[rng() % 3] + ".";
      }
    }
    if (rng() % 2) stream = sources[rng() % 3].substr(0, 10) + stream;
    SegmentEndFinder finder;
    for (std::size_t size = 0; size <= stream.size(); size += rng() % 6) {
      const std::string_view buffer = std::string_view(stream).substr(0, size);
      ASSERT_EQ(finder.find(buffer), find_segment_end(buffer)) << round << " " << size;
    }
    finder.reset();
    EXPECT_EQ(finder.find(stream), find_segment_end(stream));
  }
}

}  // namespace
}  // namespace vusk::packet
