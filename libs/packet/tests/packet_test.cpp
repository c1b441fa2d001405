/*
 * Reads back packets made by the builders and checks what a Packet reports: type, data, its own
 * hash, the chain of layer hashes, header lookup across nested layers, and unpacking into named
 * fields. A fixture builds one packet of each type around data that imitates headers and mark
 * lines. That shows the reader splits only at the first blank line. Other tests cover owned and
 * borrowed Packets under moves, the Headers iterator, the headers/data split, type names, the log
 * records of building and reading, and bounds on unvalidated bytes.
 */
#include "vusk/packet/packet.hpp"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/ostream_sink.h>

#include <sstream>

#include "packet_test_support.hpp"
#include "vusk/common/log.hpp"
#include "vusk/packet/headers.hpp"
#include "vusk/packet/packet_type.hpp"
#include "vusk/packet/read.hpp"

namespace vusk::packet {
namespace {

using namespace vusk::packet::testing;

// Takes Headers by value, so walking consumes a copy. It stops at the first next() that yields
// nothing: a blank line, a line without ": ", or a last piece without LF.
std::vector<HeaderPair> all_pairs(Headers walk) {
  std::vector<HeaderPair> out;
  while (auto pair = walk.next()) out.push_back(*pair);
  return out;
}

// Data that looks like more headers and more packets.
const std::string kTrickyData = "Group: fake\n\n" + kM + ": B.fake\nData-Length: 1\n\n";

// The plex and seal get their custom headers as Zed then Alpha, and the null packet gets a
// duplicate Reply, to show ordering and duplicates on the way back.
class BuiltPackets : public ::testing::Test {
 protected:
  std::string blob_ = blob(kTrickyData);
  std::string plex_ =
      create_plex("g", "a", "l/m#n", kTai, std::vector<HeaderPair>{{"Zed", "a: b"}, {"Alpha", "1"}},
                  kTrickyData)
          .value();
  std::string seal_ = seal(kTrickyData, {{"Zed", "a: b"}, {"Alpha", "1"}});
  std::string null_ =
      create_null_with_headers({{"Reply", "ok"}, {"Reply", "again"}}, kTrickyData).value();
};

TEST_F(BuiltPackets, RoundTripKeepsTypeHashAndData) {
  struct Expect {
    const std::string* bytes;
    PacketType type;
  };
  for (const Expect& e : {Expect{&blob_, PacketType::Blob}, Expect{&plex_, PacketType::Plex},
                          Expect{&seal_, PacketType::Seal}, Expect{&null_, PacketType::Null}}) {
    SCOPED_TRACE(fmt::format("{}", e.type));
    const Packet packet = read_packet_view(*e.bytes).value();
    EXPECT_EQ(packet.packet_type(), e.type);
    EXPECT_EQ(markline_packet_type(*e.bytes).value(), e.type);
    EXPECT_EQ(packet.data(), kTrickyData);
    // Header bytes, one LF for the blank line, and the data add up to the whole packet. The data
    // begins right after the first blank line, so its own fake headers are never parsed.
    EXPECT_EQ(packet.header_bytes().size() + 1 + kTrickyData.size(), e.bytes->size());
    if (e.type == PacketType::Null) {
      EXPECT_EQ(packet.pkt_hash(), "0.H3");
    } else {
      // Rebuilding a mark line with the same letter over everything after the first 55 bytes must
      // give the same 48-character hash, which sits 6 bytes into the line.
      EXPECT_EQ(packet.pkt_hash(),
                with_mark(packet_type_letter(e.type), e.bytes->substr(55)).substr(6, 48));
    }
  }
}

TEST_F(BuiltPackets, HashesListMarkLinesOutermostFirst) {
  const Packet seal = read_packet_view(seal_).value();
  // The seal's header text is its first 209 bytes, and byte 209 ends the blank line, as the log
  // test shows. So the wrapped plex starts at 210, with its hash 6 bytes in.
  const std::string plex_hash = seal_.substr(210 + 6, 48);
  const std::string blob_hash = blob_.substr(6, 48);
  // hashes() lists each layer's hash, outermost first, each ended by LF.
  EXPECT_EQ(seal.hashes(),
            std::string(seal.pkt_hash()) + "\n" + plex_hash + "\n" + blob_hash + "\n");
  EXPECT_EQ(read_packet_view(plex_).value().hashes(),
            plex_.substr(6, 48) + "\n" + blob_hash + "\n");
  EXPECT_EQ(read_packet_view(blob_).value().hashes(), blob_hash + "\n");
  EXPECT_EQ(read_packet_view(null_).value().hashes(), "0.H3\n");
}

TEST_F(BuiltPackets, HeaderLooksThroughLayersOutermostFirst) {
  const Packet seal = read_packet_view(seal_).value();
  EXPECT_EQ(seal.header(kM), seal.pkt_hash());
  EXPECT_EQ(seal.header("Group"), "g");
  // Lookup returns the first match from the outside in, so the seal's own Location shadows any
  // inner one.
  EXPECT_EQ(seal.header("Location"), "l");
  EXPECT_EQ(read_packet_view(plex_).value().header("Location"), "l/m#n");
  EXPECT_EQ(seal.header("Data-Length"), std::to_string(kTrickyData.size()));
  EXPECT_EQ(seal.header("Zed"), "a: b");  // split at the first ": " only
  // The Seal-By value follows the 55-byte mark line and the 9 bytes of "Seal-By: ", and is 48
  // characters long.
  EXPECT_EQ(seal.header("Seal-By"), seal_.substr(55 + 9, 48));
  EXPECT_EQ(seal.header("Missing"), std::nullopt);
  EXPECT_EQ(seal.header("group"), std::nullopt);
  const Packet null = read_packet_view(null_).value();
  EXPECT_EQ(null.header("Reply"), "ok");  // the first of two
  EXPECT_EQ(null.header(kM), "0.H3");
}

TEST_F(BuiltPackets, UnpackSeal) {
  const Packet seal = read_packet_view(seal_).value();
  // Named fields are taken out. rest keeps the remaining headers in order, including the inner
  // blob's mark and Data-Length, and custom_headers drops those two.
  const Unpacked u = seal.unpack();
  EXPECT_EQ(u.seal_by, seal_.substr(55 + 9, 48));
  EXPECT_EQ(u.seal_sig->size(), 86u);
  EXPECT_EQ(u.group, "g");
  EXPECT_EQ(u.app, "a");
  EXPECT_EQ(u.location, "l");
  EXPECT_EQ(u.tai, kTai);
  EXPECT_EQ(u.data, kTrickyData);
  const std::string size = std::to_string(kTrickyData.size());
  EXPECT_EQ(
      all_pairs(u.rest),
      (std::vector<HeaderPair>{
          {"Alpha", "1"}, {"Zed", "a: b"}, {kM, blob_.substr(6, 48)}, {"Data-Length", size}}));
  EXPECT_EQ(u.custom_headers(), (std::vector<HeaderPair>{{"Alpha", "1"}, {"Zed", "a: b"}}));
  // The texts are views into the packet's bytes.
  EXPECT_GE(u.group->data(), seal.bytes().data());
  EXPECT_LT(u.group->data(), seal.bytes().data() + seal.size());
}

TEST_F(BuiltPackets, UnpackOtherTypes) {
  const Unpacked plex = read_packet_view(plex_).value().unpack();
  EXPECT_FALSE(plex.seal_by || plex.seal_sig);
  EXPECT_EQ(plex.group, "g");
  EXPECT_EQ(plex.location, "l/m#n");
  EXPECT_EQ(plex.tai, kTai);
  EXPECT_EQ(plex.custom_headers(), (std::vector<HeaderPair>{{"Alpha", "1"}, {"Zed", "a: b"}}));

  const Unpacked blob = read_packet_view(blob_).value().unpack();
  // A blob yields no named fields and an empty rest, yet its data is still found.
  EXPECT_FALSE(blob.group || blob.app || blob.location || blob.tai || blob.seal_by);
  EXPECT_TRUE(all_pairs(blob.rest).empty());
  EXPECT_EQ(blob.data, kTrickyData);

  const Unpacked null = read_packet_view(null_).value().unpack();
  EXPECT_FALSE(null.group || null.seal_by);
  EXPECT_EQ(all_pairs(null.rest),
            (std::vector<HeaderPair>{{"Reply", "ok"},
                                     {"Reply", "again"},
                                     {"Data-Length", std::to_string(kTrickyData.size())}}));
}

// Moving an owning Packet must not leave views into a moved-from string,
// whatever the string's storage; a borrowing one keeps viewing the caller's buffer.
TEST_F(BuiltPackets, OwnedAndBorrowedSurviveMoves) {
  Packet owned = read_packet(std::string(seal_)).value();
  EXPECT_TRUE(owned.is_owned());
  Packet moved = std::move(owned);
  std::vector<Packet> many;
  // Twenty further pushes make the vector reallocate, moving the sealed Packet again.
  for (int i = 0; i < 20; ++i) many.push_back(read_packet(std::string(blob("x"))).value());
  many.push_back(std::move(moved));  // and reallocations after it
  const Packet& last = many.back();
  EXPECT_EQ(last.bytes(), seal_);
  EXPECT_EQ(last.header("Group"), "g");
  EXPECT_EQ(last.data(), kTrickyData);
  EXPECT_EQ(std::move(many.back()).into_bytes(), seal_);

  const Packet borrowed = read_packet_view(seal_).value();
  // A copy of a borrowed Packet still views seal_ itself, so its data pointer is seal_'s tail.
  Packet borrowed_moved = borrowed;
  EXPECT_FALSE(borrowed_moved.is_owned());
  EXPECT_EQ(borrowed_moved.data().data(), seal_.data() + seal_.size() - kTrickyData.size());
  EXPECT_EQ(std::move(borrowed_moved).into_bytes(), seal_);
}

TEST(Headers, NextSplitsAtTheFirstSeparatorAndStopsForGood) {
  EXPECT_EQ(all_pairs(Headers("A: 1\nB: x: y\n\nC: 3\n")),
            (std::vector<HeaderPair>{{"A", "1"}, {"B", "x: y"}}));
  EXPECT_EQ(all_pairs(Headers("A: 1\nlast piece: no LF")), (std::vector<HeaderPair>{{"A", "1"}}));
  EXPECT_EQ(all_pairs(Headers("")), (std::vector<HeaderPair>{}));

  Headers broken("A: 1\nno separator\nB: 2\n");
  EXPECT_EQ(broken.next(), (HeaderPair{"A", "1"}));
  // A malformed line ends iteration for good, although "B: 2" follows.
  EXPECT_EQ(broken.next(), std::nullopt);  // the line without ": " is consumed
  EXPECT_EQ(broken.remaining(), "B: 2\n");
  EXPECT_EQ(broken.next(), std::nullopt);

  Headers blank("\nA: 1\n");
  EXPECT_EQ(blank.next(), std::nullopt);
  EXPECT_EQ(blank.remaining(), "\nA: 1\n");  // left unchanged at a blank line
}

TEST(TryHeadersData, SplitsAtTheFirstPair) {
  // The split is at the first "\n\n". Headers keep their final LF and the data is everything after
  // the pair; without a pair the result is nullopt.
  const auto split = try_headers_data("a\nb\n\nc\n\nd").value();
  EXPECT_EQ(split.headers, "a\nb\n");
  EXPECT_EQ(split.data, "c\n\nd");
  EXPECT_EQ(try_headers_data("\n\n")->headers, "\n");
  EXPECT_EQ(try_headers_data("\n"), std::nullopt);
  EXPECT_EQ(try_headers_data("a\nb\n"), std::nullopt);
}

TEST(PacketType, NamesAndLetters) {
  EXPECT_EQ(fmt::format("{} {} {} {}", PacketType::Blob, PacketType::Plex, PacketType::Seal,
                        PacketType::Null),
            "Blob Plex Seal Null");
  // The letter '0' matches the leading '0' of the fixed null hash "0.H3".
  EXPECT_EQ(packet_type_letter(PacketType::Null), '0');
  EXPECT_EQ(markline_packet_type(kM + ": 0").value(), PacketType::Null);
}

// Captures the library's records at trace level while it lives.
class CapturedLog {
 public:
  // The current level is saved so that the destructor can restore it.
  CapturedLog() : log_(vusk::log::get("vusk_packet")), level_(log_->level()) {
    sink_ = std::make_shared<spdlog::sinks::ostream_sink_mt>(out_);
    // "%l %v" gives "level message", the form the expected records are matched in.
    sink_->set_pattern("%l %v");
    log_->sinks().push_back(sink_);
    log_->set_level(spdlog::level::trace);
  }
  ~CapturedLog() {
    // pop_back removes this sink only if nothing else appended a sink while the capture lived.
    log_->sinks().pop_back();
    log_->set_level(level_);
  }
  std::string text() const { return out_.str(); }

 private:
  std::ostringstream out_;
  std::shared_ptr<spdlog::logger> log_;
  spdlog::level::level_enum level_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

TEST(PacketLog, BuildersAndReadersLeaveTheirRecords) {
  CapturedLog log;
  const std::string b = blob("");
  const std::string s = seal("d");
  const std::string n = create_null_with_headers({{"A", "1"}}, "xy").value();
  ASSERT_TRUE(read_packet_view(s));
  const std::string text = log.text();
  // The hash of the empty blob, pinned as a literal.
  const std::string blob_hash = "B.svyLzSM7ffc91i~XDbkMnuOsdjsw_6GrXpTSckqHlpO.H3";
  const std::string plex_hash = s.substr(210 + 6, 48);
  for (const std::string& record : {
           "debug Created blob packet with 0 bytes with hash: " + blob_hash + "\n",
           "debug Created plex packet: hash=" + plex_hash +
               " group=g, app=a, location=l, tai=" + kTai + "\n",
           "trace Wrapped plex " + plex_hash + " in seal packet with hash: " + s.substr(6, 48) +
               "\n",
           std::string("debug Created null packet with 2 bytes and 1 headers\n"),
           "debug Reading and validating packet of " + std::to_string(s.size()) + " bytes\n",
           "trace Packet first bytes: " + s.substr(0, 55),
           std::string("debug Validating Seal packet\n"),
           "trace Seal header text: " + s.substr(0, 209) + "\n",
           std::string("debug Validating Plex packet\n"),
           "trace Plex packet content: '" + s.substr(210) + "'\n",
       }) {
    // Records are found by substring anywhere in the text, so their order is not checked.
    EXPECT_NE(text.find(record), std::string::npos) << record;
  }
}

TEST(PacketFromTrusted, NeverReadsOutsideItsBytes) {
  // Not packets at all: answers are meaningless, but must stay in bounds.
  for (const std::string& bytes : {std::string(), std::string("x"), kM + ": ", kM + ": B.short",
                                   kM + ": S\n\n", std::string("\n\n")}) {
    // from_trusted skips validation, so on junk bytes every accessor must stay in bounds. Their
    // answers are discarded.
    const Packet p = Packet::from_trusted(bytes);
    (void)p.pkt_hash();
    (void)p.header_bytes();
    (void)p.data();
    (void)p.hashes();
    (void)p.header("Group");
    Unpacked u = p.unpack();
    all_pairs(u.rest);
  }
}

}  // namespace
}  // namespace vusk::packet
