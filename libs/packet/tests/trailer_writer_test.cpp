/*
 * Tests TrailerWriter for Blob, Plex and Seal. Its trailer bytes and normal form must match the
 * create_blob, create_plex and create_seal builders and packet_to_trailer, however the data is
 * split, announced, fixed in length or spooled to memory or a temp file. The writer is used in
 * this order: construct it, optionally announce or fix the data length, call write_data per piece
 * (the first call returns the opening line), write headers (before any data when the length is
 * fixed), then finish, or finish_packet(true) for the normal form. Further tests check header and
 * constructor validation, refusals after finish and the DataSpool implementations. Seals are
 * written in fresh threads so that their signatures are comparable.
 */
#include "vusk/packet/trailer_writer.hpp"

#include <random>

#include <gtest/gtest.h>

#include "trailer_test_support.hpp"
#include "vusk/packet/spilling_spool.hpp"
#include "vusk/packet/temp_file_spool.hpp"

namespace vusk::packet {
namespace {

using namespace trailer_testing;

enum class Kind { Blob, Plex, Seal };

// Seal falls out of the switch to the return below. value() expects the fixed test arguments to be
// accepted.
TrailerWriter make_writer(Kind kind, std::unique_ptr<DataSpool> spool = nullptr,
                          std::uint64_t max_size = kDefaultTrailerMaxSize) {
  switch (kind) {
    case Kind::Blob:
      return TrailerWriter::blob_with_max_size(max_size, std::move(spool));
    case Kind::Plex:
      return TrailerWriter::plex_with_max_size("g", "a", "l/m", kTai, max_size, std::move(spool))
          .value();
    case Kind::Seal:
      break;
  }
  return TrailerWriter::seal_with_max_size(signing_key(), "g", "a", "l/m", kTai, max_size,
                                           std::move(spool))
      .value();
}

// Names are sorted. The two "A" lines keep their written order, not their value order, and a value
// may hold ": ".
const std::vector<HeaderPair> kHeaders = {{"A", "1"}, {"A", "0"}, {"Zed", "z: v"}};

// The same packet built in normal form by the packet builders.
std::string built(Kind kind, std::string_view data) {
  switch (kind) {
    case Kind::Blob:
      return create_blob(data).value();
    case Kind::Plex:
      return create_plex("g", "a", "l/m", kTai, kHeaders, data).value();
    case Kind::Seal:
      break;
  }
  return create_seal(signing_key(), "g", "a", "l/m", kTai, kHeaders, data).value();
}

std::vector<HeaderPair> headers_for(Kind kind) {
  // Blob writers refuse custom headers, so Blob gets none.
  return kind == Kind::Blob ? std::vector<HeaderPair>{} : kHeaders;
}

WriterOutput write_pieces(Kind kind, const std::vector<std::string_view>& pieces,
                          std::unique_ptr<DataSpool> spool = nullptr) {
  // One fresh thread per call, so each Seal starts the deterministic signing chain from the same
  // point.
  return in_fresh_thread(
      [&] { return write_all(make_writer(kind, std::move(spool)), pieces, headers_for(kind)); });
}

// Cuts must be non-decreasing and within size. For example, {3, 9} gives pieces [0,3), [3,9) and
// [9,end), and a repeated cut gives an empty piece.
std::vector<std::string_view> split(std::string_view data, const std::vector<std::size_t>& cuts) {
  std::vector<std::string_view> pieces;
  std::size_t from = 0;
  for (const std::size_t cut : cuts) {
    pieces.push_back(data.substr(from, cut - from));
    from = cut;
  }
  pieces.push_back(data.substr(from));
  return pieces;
}

std::string kind_name(const ::testing::TestParamInfo<Kind>& info) {
  switch (info.param) {
    case Kind::Blob:
      return "Blob";
    case Kind::Plex:
      return "Plex";
    case Kind::Seal:
      break;
  }
  return "Seal";
}

class TrailerWriterKinds : public ::testing::TestWithParam<Kind> {};

// The writer, its normal form, the builders and packet_to_trailer agree
// byte for byte.
TEST_P(TrailerWriterKinds, AgreesWithTheNormalFormBuilders) {
  const Kind kind = GetParam();
  for (const std::string& data : tricky_inputs()) {
    const WriterOutput out = write_pieces(kind, {data});
    const std::string normal = in_fresh_thread([&] { return built(kind, data); });
    EXPECT_EQ(out.normal_form, normal);
    // The writer's trailer equals packet_to_trailer applied to the builder's normal form.
    EXPECT_EQ(out.trailer, to_trailer(normal));
    auto packet = read_packet_view(out.normal_form);
    ASSERT_TRUE(packet.has_value()) << packet.error().message();
    EXPECT_EQ(out.hash, packet->pkt_hash());
    // trailer -> normal gives the original bytes back.
    auto back = trailer_to_packet(out.trailer);
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_EQ(back->bytes(), normal);
  }
}

TEST_P(TrailerWriterKinds, EverySplitGivesTheSameBytes) {
  const Kind kind = GetParam();
  for (const std::string& data : tricky_inputs()) {
    const std::string whole = write_pieces(kind, {data}).trailer;
    // Every one-cut and two-cut position is tried, including empty pieces at either end, and then
    // a final pass cuts after every byte.
    for (std::size_t a = 0; a <= data.size(); ++a) {
      ASSERT_EQ(write_pieces(kind, split(data, {a})).trailer, whole) << a;
      for (std::size_t b = a; b <= data.size(); ++b) {
        ASSERT_EQ(write_pieces(kind, split(data, {a, b})).trailer, whole) << a << " " << b;
      }
    }
    std::vector<std::size_t> every;
    for (std::size_t i = 0; i <= data.size(); ++i) every.push_back(i);
    EXPECT_EQ(write_pieces(kind, split(data, every)).trailer, whole);
  }
}

// An announced length saves a pass when right and changes nothing when wrong.
TEST_P(TrailerWriterKinds, AnnouncedLengthNeverChangesTheResult) {
  const Kind kind = GetParam();
  const std::string data = tricky_inputs()[0];
  const WriterOutput plain = write_pieces(kind, {data});
  // The announced length is exact, one short, one long and zero; data.size() - 1 stays valid
  // because the input is not empty.
  for (const std::uint64_t announced : {data.size(), data.size() - 1, data.size() + 1,
                                        std::size_t{0}}) {
    const WriterOutput out = in_fresh_thread([&] {
      TrailerWriter writer = make_writer(kind);
      writer.announce_data_length(announced);
      return write_all(std::move(writer), split(data, {3, 9}), headers_for(kind));
    });
    EXPECT_EQ(out.trailer, plain.trailer) << announced;
    EXPECT_EQ(out.normal_form, plain.normal_form) << announced;
  }
}

TEST_P(TrailerWriterKinds, TempFileSpoolGivesWhatMemoryGivesForMebibytes) {
  const Kind kind = GetParam();
  std::mt19937 rng(3);
  std::string data(5 * 1024 * 1024 + 77, '\0');
  for (char& c : data) c = static_cast<char>(rng());
  // Patterns, also across the writer's 16 KiB pieces and the spool's blocks.
  for (const std::size_t at : {std::size_t{100}, std::size_t{16384 - 3}, std::size_t{262144 - 5},
                               std::size_t{1048576 - 1}, data.size() - 4}) {
    // Writes the escaped-pattern sequence as its first 4 bytes and then up to 7 more. At
    // data.size() - 4 the second write has 0 bytes, so the data ends in a cut pattern.
    data.replace(at, 4, (kEllipsis + kSM + ":").substr(0, 4));
    data.replace(at + 4, std::min<std::size_t>(7, data.size() - at - 4),
                 (kEllipsis + kSM + ":").substr(4, std::min<std::size_t>(7, data.size() - at - 4)));
  }
  std::vector<std::size_t> cuts;
  // Pieces of 16384 bytes each, so some patterns straddle piece ends.
  for (std::size_t at = 16384; at < data.size(); at += 16384) cuts.push_back(at);
  const std::vector<std::string_view> pieces = split(data, cuts);

  const WriterOutput memory = write_pieces(kind, pieces);
  auto spool = TempFileSpool::create();
  ASSERT_TRUE(spool.has_value()) << spool.error().message();
  const WriterOutput file = write_pieces(kind, pieces, std::move(*spool));
  EXPECT_EQ(file.trailer, memory.trailer);
  EXPECT_EQ(file.normal_form, memory.normal_form);
  // The memory result also matches the normal-form builder over the whole data.
  EXPECT_EQ(memory.normal_form, in_fresh_thread([&] { return built(kind, data); }));
}

// A fixed length hashes as the data arrives: the same bytes as a spool, for
// sizes on both sides of the hash's 1 KiB chunks and of its batches.
TEST_P(TrailerWriterKinds, FixedLengthGivesWhatTheSpoolGives) {
  const Kind kind = GetParam();
  std::mt19937 rng(5);
  std::string all(3 * 1024 * 1024 + 5, '\0');
  for (char& c : all) c = static_cast<char>(rng());
  // The pattern fills bytes 1020 to 1027. Sizes 1023 to 1025 end inside it, and the cut at 1021
  // splits it between pieces.
  all.replace(1020, 8, kSM + ":");
  for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{1023},
                                 std::size_t{1024}, std::size_t{1025}, all.size()}) {
    const std::string_view data(all.data(), size);
    const std::vector<std::string_view> pieces = split(data, {std::min<std::size_t>(size, 1021)});
    const WriterOutput spooled = write_pieces(kind, pieces);
    const std::string fixed = in_fresh_thread([&] {
      TrailerWriter writer = make_writer(kind);
      // The length is fixed before any data, and the headers below are written before data, as
      // fixed-length writing requires.
      EXPECT_TRUE(writer.fix_data_length(size).has_value());
      std::string out;
      for (const HeaderPair& header : headers_for(kind)) {
        EXPECT_TRUE(writer.write_header(header.name, header.value).has_value());
      }
      for (const std::string_view piece : pieces) out += writer.write_data(piece).value();
      // finish rather than finish_packet(true), because a fixed length keeps no spool for the
      // normal form.
      return out + writer.finish().value().bytes;
    });
    EXPECT_EQ(fixed, spooled.trailer) << size;
  }
}

TEST(TrailerWriter, FixedLengthRefusesOtherSizesAndLateHeaders) {
  const auto writer = [](std::uint64_t length) {
    TrailerWriter plex =
        TrailerWriter::plex_with_max_size("g", "a", "l", kTai, kDefaultTrailerMaxSize).value();
    EXPECT_TRUE(plex.fix_data_length(length).has_value());
    return plex;
  };
  TrailerWriter grown = writer(3);
  // With a fixed length of 3, "ab" is taken; "cd" would make 4 bytes, so it is refused and 2 of 3
  // bytes stay written.
  EXPECT_TRUE(grown.write_data("ab").has_value());
  EXPECT_EQ(grown.write_data("cd").error().message(),
            "Data changed size while read: more than 3 bytes");
  EXPECT_EQ(grown.write_header("X", "y").error().message(),
            "Headers must come before data when the data length is fixed");
  EXPECT_EQ(grown.finish().error().message(), "Data changed size while read: 2 of 3 bytes");

  TrailerWriter whole = writer(2);
  EXPECT_TRUE(whole.write_data("ab").has_value());
  // Even an exact length cannot give the normal form, because the data was not spooled.
  EXPECT_EQ(whole.finish_packet(true).error().message(), "The normal form needs the data spooled");

  TrailerWriter started = TrailerWriter::blob_with_max_size(10);
  // Fixing a length above the writer's maximum is refused, and once data has been written no
  // length can be fixed.
  EXPECT_EQ(started.fix_data_length(11).error().message(), "Data size exceeds 10 byte limit");
  EXPECT_TRUE(started.write_data("a").has_value());
  EXPECT_EQ(started.fix_data_length(1).error().message(),
            "Data length must be fixed before any data");
}

TEST_P(TrailerWriterKinds, EmptyFirstPieceGivesTheOpeningLineAlone) {
  TrailerWriter writer = make_writer(GetParam());
  // An empty first write still yields the opening line ending in its one LF; a later empty write
  // yields nothing.
  const std::string opening = writer.write_data("").value();
  EXPECT_EQ(opening.substr(0, kSM.size() + 2), kSM + ": ");
  EXPECT_EQ(opening.find('\n'), opening.size() - 1);
  EXPECT_EQ(writer.write_data("").value(), "");
}

TEST_P(TrailerWriterKinds, FinishedWriterRefusesEverything) {
  TrailerWriter writer = make_writer(GetParam());
  // After a finish, further writes and a second finish are both refused.
  ASSERT_TRUE(writer.finish().has_value());
  EXPECT_EQ(writer.write_data("x").error().message(), "Trailer writer already finished");
  EXPECT_EQ(writer.finish().error().message(), "Trailer writer already finished");
}

INSTANTIATE_TEST_SUITE_P(Kinds, TrailerWriterKinds,
                         ::testing::Values(Kind::Blob, Kind::Plex, Kind::Seal),
                         kind_name);

TEST(TrailerWriter, EmptyBlob) {
  TrailerWriter writer = TrailerWriter::blob_with_max_size(kDefaultTrailerMaxSize);
  auto end = writer.finish().value();
  // BLAKE3 of "Data-Length: 0\n\n" (b3sum), in the text alphabet.
  const std::string empty_hash = "B.svyLzSM7ffc91i~XDbkMnuOsdjsw_6GrXpTSckqHlpO.H3";
  EXPECT_EQ(end.hash, empty_hash);
  EXPECT_EQ(end.bytes, kSM + ": B\n\n" + kSM + ": " + empty_hash + "\n");
}

TEST(TrailerWriter, OpeningLines) {
  TrailerWriter plex =
      TrailerWriter::plex_with_max_size("g", "a", "l/m", kTai, kDefaultTrailerMaxSize).value();
  // A Plex's opening line carries the group, app and location path; a Seal's line adds the
  // verifying key from seal_vkey.
  EXPECT_EQ(plex.write_data("").value(), kSM + ": P //g/a/l/m/|/plex\n");
  TrailerWriter seal = TrailerWriter::seal(signing_key(), "g", "a", "l/m", kTai).value();
  const std::string vkey = TrailerWriter::seal_vkey(signing_key()).value();
  EXPECT_EQ(seal.write_data("").value(), kSM + ": S //g/a/l/m/|/seal/" + vkey + "\n");
  // The opening line and the Seal-By line carry the same key.
  const std::string rest = seal.finish().value().bytes;
  EXPECT_NE(rest.find("\nSeal-By: " + vkey + "\n"), std::string::npos);
}

TEST(TrailerWriter, DataEndingInLfGivesTwoLfBeforeTheClosingLine) {
  TrailerWriter writer = TrailerWriter::blob_with_max_size(kDefaultTrailerMaxSize);
  const std::string bytes = writer.write_data("x\n").value();
  const std::string rest = writer.finish().value().bytes;
  // Data ending in LF gets a second LF before the closing line's stream mark.
  EXPECT_EQ(bytes + rest.substr(0, 1 + kSM.size()), kSM + ": B\nx\n\n" + kSM);
}

TEST(TrailerWriter, CutPatternIsHeldBackAndReleasedUnescaped) {
  TrailerWriter writer = TrailerWriter::blob_with_max_size(kDefaultTrailerMaxSize);
  // The trailing stream mark may begin a pattern that only ":" would complete, so its bytes are
  // held back and retained_bytes reports them.
  EXPECT_EQ(writer.write_data("a" + kSM).value(), kSM + ": B\na");
  EXPECT_EQ(writer.retained_bytes(), 7u);
  // At finish the held bytes come out unescaped, followed by LF, since no ":" ever arrived.
  EXPECT_EQ(writer.finish().value().bytes.substr(0, 8), kSM + "\n");
}

TEST(TrailerWriter, DataLimit) {
  TrailerWriter writer = TrailerWriter::blob_with_max_size(10);
  EXPECT_TRUE(writer.write_data("123456").has_value());
  EXPECT_TRUE(writer.write_data("7890").has_value());
  // 6 + 4 bytes reach the 10-byte limit exactly, so one more byte is refused.
  auto over = writer.write_data("x");
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().message(), "Data size exceeds 10 byte limit");
  // The refused byte was not taken.
  EXPECT_EQ(writer.data_len(), 10u);
  // The hash equals the one the builder gives for the same ten bytes, so the refused byte left no
  // trace.
  EXPECT_EQ(writer.finish().value().hash, create_blob("1234567890").value().substr(6, 48));
}

TEST(TrailerWriter, HeaderChecks) {
  const std::string long_value(1024 - 3, 'v');  // "N: " + value = 1024 bytes
  struct Case {
    std::string name;
    std::string value;
    std::string message;  // empty: accepted
  };
  // Reserved names are matched exactly, so lowercase "group" is accepted. Names and values must be
  // NFC, values must hold no control characters, and a whole line may be at most 1024 bytes.
  const Case cases[] = {
      {"", "v", "Invalid header name"},
      {"Group", "v", "Reserved header name: Group"},
      {"Data-Length", "v", "Reserved header name: Data-Length"},
      {kM, "v", "Reserved header name: " + kM},
      {kSM, "v", "Reserved header name: " + kSM},
      {"a b", "v", "Invalid header name"},
      {"a:b", "v", "Invalid header name"},
      {"a\tb", "v", "Invalid header name"},
      {"N", "", "Invalid header value"},
      {"N", "v\n", "Invalid header value"},
      {"e\xCC\x81", "v", "Header name not NFC: e\xCC\x81"},
      {"N", "e\xCC\x81", "Header value not NFC: e\xCC\x81"},
      {"N", "a\tb", "Header value contains control character"},
      {"N", "a\x7f", "Header value contains control character"},
      {"N", long_value, ""},
      {"N", long_value + "v", "Header line too large (max 1024 bytes)"},
      {"group", "v", ""},
  };
  for (const Case& c : cases) {
    TrailerWriter writer =
        TrailerWriter::plex_with_max_size("g", "a", "l", kTai, kDefaultTrailerMaxSize).value();
    auto line = writer.write_header(c.name, c.value);
    if (c.message.empty()) {
      ASSERT_TRUE(line.has_value()) << c.name << ": " << line.error().message();
      EXPECT_EQ(*line, c.name + ": " + c.value + "\n");
    } else {
      ASSERT_FALSE(line.has_value()) << c.name;
      EXPECT_EQ(line.error().message(), c.message) << c.name;
    }
  }
}

TEST(TrailerWriter, HeaderOrder) {
  TrailerWriter writer =
      TrailerWriter::plex_with_max_size("g", "a", "l", kTai, kDefaultTrailerMaxSize).value();
  EXPECT_TRUE(writer.write_header("A", "1").has_value());
  EXPECT_TRUE(writer.write_header("A", "2").has_value());
  EXPECT_TRUE(writer.write_header("B", "3").has_value());
  EXPECT_EQ(writer.write_header("A", "4").error().message(),
            "Headers must be sorted: 'A' must come after 'B'");
  // A proper prefix sorts first.
  EXPECT_EQ(writer.write_header("", "x").error().message(), "Invalid header name");
  // "BB" sorts after "B", so it is accepted; "B" after "BB" is then refused.
  EXPECT_TRUE(writer.write_header("BB", "5").has_value());
  EXPECT_EQ(writer.write_header("B", "6").error().message(),
            "Headers must be sorted: 'B' must come after 'BB'");
  // Refused headers were not kept.
  const std::string rest = writer.finish().value().bytes;
  // The accepted headers follow the TAI line in the order written, and the closing line comes
  // straight after them.
  EXPECT_NE(rest.find("TAI: " + kTai + "\nA: 1\nA: 2\nB: 3\nBB: 5\n" + kSM + ": P."),
            std::string::npos);
}

TEST(TrailerWriter, HeaderCountAndBlob) {
  TrailerWriter writer =
      TrailerWriter::plex_with_max_size("g", "a", "l", kTai, kDefaultTrailerMaxSize).value();
  // 512 headers with the same name are accepted.
  for (int i = 0; i < 512; ++i) ASSERT_TRUE(writer.write_header("H", "v").has_value());
  // The 513th fails before its name is looked at.
  EXPECT_EQ(writer.write_header("Group", "v").error().message(),
            "Too many extra headers (max 512)");
  TrailerWriter blob = TrailerWriter::blob_with_max_size(kDefaultTrailerMaxSize);
  EXPECT_EQ(blob.write_header("A", "1").error().message(),
            "Blob packets do not support custom headers");
}

TEST(TrailerWriter, ConstructorChecks) {
  struct Case {
    std::string key;
    std::string group, app, location, tai;
    std::string message;
  };
  const std::string key = signing_key();
  const std::string vkey = vsb3::t_b64a_h3_encode('V', vsb3::blake3_hash(std::string_view("v")));
  const std::string zero_key = vsb3::t_b64a_h3_encode('&', Bytes32{});
  const Case cases[] = {
      {key, "", "a", "l", kTai, "<group>"},
      {key, "g", "a|b", "l", kTai, "<app>"},
      {key, "g", "a", "/l", kTai, "<location>"},
      {key, "g", "a", "l", "1700000037", "<tai>"},
      {vkey, "", "a", "l", kTai, "<key>"},
      {zero_key, "g", "a", "l", kTai, "Invalid secret key"},
      {"nonsense", "g", "a", "l", kTai, "<key>"},
  };
  for (const Case& c : cases) {
    auto seal = TrailerWriter::seal(c.key, c.group, c.app, c.location, c.tai);
    ASSERT_FALSE(seal.has_value()) << c.message;
    // Messages starting with '<' only mark an expected failure; their text is not compared.
    if (c.message[0] != '<') {
      EXPECT_EQ(seal.error().message(), c.message);
    }
    // For bad group, app, location or TAI, a Plex with the same arguments fails too, and the Seal
    // reports the Plex's message.
    if (c.message == "<group>" || c.message == "<app>" || c.message == "<location>" ||
        c.message == "<tai>") {
      auto plex =
          TrailerWriter::plex_with_max_size(c.group, c.app, c.location, c.tai, 10);
      ASSERT_FALSE(plex.has_value());
      // The Seal fails with the Plex's message.
      EXPECT_EQ(seal.error().message(), plex.error().message());
    }
  }
  // The key is checked first.
  EXPECT_EQ(TrailerWriter::seal(zero_key, "", "a", "l", kTai).error().message(),
            "Invalid secret key");
  EXPECT_EQ(TrailerWriter::seal_vkey(zero_key).error().message(), "Invalid secret key");
}

TEST(DataSpools, ReplayWhatWasAppended) {
  auto file = TempFileSpool::create();
  ASSERT_TRUE(file.has_value()) << file.error().message();
  struct Case {
    std::string name;
    std::unique_ptr<DataSpool> spool;
    std::size_t largest_piece;
  };
  // Each spool's replay may hand out pieces no larger than its own block constant.
  Case cases[] = {{"memory", make_memory_spool(), MemorySpool::kLargestBlock},
                  {"file", std::move(*file), TempFileSpool::kReadBlock}};
  for (Case& c : cases) {
    std::mt19937 rng(9);
    std::string expected;
    // Sizes lie on both sides of the spools' buffer and block constants, with small appends before
    // and after.
    for (const std::size_t size :
         {std::size_t{0}, std::size_t{1}, std::size_t{5000}, std::size_t{200000},
          TempFileSpool::kWriteBuffer, MemorySpool::kLargestBlock + 3, std::size_t{5}}) {
      std::string piece(size, '\0');
      for (char& byte : piece) byte = static_cast<char>(rng());
      ASSERT_TRUE(c.spool->append(piece).has_value()) << c.name;
      expected += piece;
      // Two passes show that replay can be repeated and does not consume the spool.
      for (int pass = 0; pass < 2; ++pass) {
        std::string replayed;
        std::size_t largest = 0;
        ASSERT_TRUE(c.spool
                        ->replay([&](std::string_view bytes) {
                          replayed += bytes;
                          largest = std::max(largest, bytes.size());
                        })
                        .has_value());
        EXPECT_EQ(replayed, expected) << c.name;
        EXPECT_LE(largest, c.largest_piece) << c.name;
        EXPECT_EQ(c.spool->size(), expected.size()) << c.name;
      }
    }
  }
}

// Below its limit the spool needs no directory at all; past it, the bytes
// move to a file, or the append fails and nothing is lost.
TEST(SpillingSpool, StaysInMemoryUntilItsLimit) {
  const auto contents = [](DataSpool& spool) {
    std::string all;
    EXPECT_TRUE(spool.replay([&](std::string_view piece) { all += piece; }).has_value());
    return all;
  };
  SpillingSpool nowhere(10, "/nonexistent/vusk-trailer-test");
  // Ten bytes fit under the limit, so nothing touches the missing directory.
  ASSERT_TRUE(nowhere.append("0123456789").has_value());
  EXPECT_FALSE(nowhere.spilled());
  // The eleventh byte would spill into the missing directory, so the append fails and the ten
  // bytes already appended remain.
  auto refused = nowhere.append("x");
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().message().find("Cannot create temporary spool file in"),
            std::string::npos);
  EXPECT_EQ(nowhere.size(), 10u);
  EXPECT_EQ(contents(nowhere), "0123456789");

  SpillingSpool spool(10);
  ASSERT_TRUE(spool.append("01234").has_value());
  // 5 + 6 = 11 bytes passes the limit of 10, so the spool moves to a file and keeps taking
  // appends.
  ASSERT_TRUE(spool.append("56789a").has_value());
  EXPECT_TRUE(spool.spilled());
  ASSERT_TRUE(spool.append("bc").has_value());
  EXPECT_EQ(spool.size(), 13u);
  EXPECT_EQ(contents(spool), "0123456789abc");
}

TEST(TempFileSpool, MissingDirectoryIsAnError) {
  auto spool = TempFileSpool::create_in("/nonexistent/vusk-trailer-test");
  ASSERT_FALSE(spool.has_value());
  EXPECT_NE(spool.error().message().find("Cannot create temporary spool file in"),
            std::string::npos);
}

}  // namespace
}  // namespace vusk::packet
