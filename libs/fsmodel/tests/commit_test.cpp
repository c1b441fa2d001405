// Every row of the seal-mode and home table, flat and chunked: what is
// stored locally and what the home receives, byte for byte; the size
// boundaries; and failures half-way through.

#include "tree_fixture.hpp"

namespace vusk::fsmodel {
namespace {

using namespace testing;

// The three seal settings a commit can run under: none, the fixture's signing key, or a seal name
// other than that key.
enum class Seal { None, Key, Other };

std::optional<std::string> seal_text(Seal seal) {
  switch (seal) {
    case Seal::None:
      return std::nullopt;
    case Seal::Key:
      return signing_key();
    case Seal::Other:
      return "oldest";
  }
  // Reached only for a value outside the three enumerators.
  return std::nullopt;
}

// Each case builds a tree over the fixture's local repository and fake home_, then inspects what
// was stored locally and what the home received.
class CommitTest : public TreeTest {
 protected:
  // A new file //g/a/d/f holding `content` at TAI kTai with mode 0644.
  Tree& written(Seal seal, bool with_home, std::string_view content,
                std::uint64_t chunk_size = kChunkSize, bool nested = true) {
    TreeSettings s = rw_settings(seal_text(seal));
    s.chunk_size = chunk_size;
    s.allow_nested_manifests = nested;
    Tree& t = tree(s, with_home);
    EXPECT_TRUE(t.create_file("//g/a/d", "f"));
    EXPECT_TRUE(t.write_file("//g/a/d/f", 0, content));
    // A fixed mode and TAI make the ADD headers equal kHead byte for byte.
    EXPECT_TRUE(t.set_attrs("//g/a/d/f", 0644, std::nullopt, std::nullopt, kTai));
    return t;
  }

  // The packet type letter of the local tip at //g/a/d/f, or '-'.
  char local_kind() {
    const std::string bytes = local("//g/a/d/f");
    if (bytes.empty()) return '-';
    // The tables expect 'P' for an unsealed local tip and 'S' for one sealed with the key.
    return packet::Packet::from_trusted_view(bytes).pkt_hash()[0];
  }
};

// The headers an ADD carries for the file written above; a row sealed by another name expects a
// Seal-By line in front of them.
const std::string kHead = "Group: g\nApp: a\nLocation: d/f\nTAI: " + kTai + "\nStat-Mode: 0644";

// One row per seal and home combination; commands lists the home commands in the order they were
// sent.
struct FlatRow {
  const char* name;
  Seal seal;
  bool home;
  std::vector<std::string> commands;
  std::string add_args;  // of the ADD, when one is sent
  char local;            // the local tip's type, '-' for none
  std::optional<TreeError::Kind> error;
};

// With no seal and a home, the content goes only to the home as an ADD; with the key, it is sealed
// locally and the stored seal is sent as a STORE; another seal name needs a home and otherwise
// fails.
TEST_F(CommitTest, FlatTable) {
  const std::vector<FlatRow> rows = {
      {"none, no home", Seal::None, false, {}, "", 'P', std::nullopt},
      {"none, home", Seal::None, true, {"ADD"}, kHead, '-', std::nullopt},
      {"key, no home", Seal::Key, false, {}, "", 'S', std::nullopt},
      {"key, home", Seal::Key, true, {"STORE"}, "", 'S', std::nullopt},
      {"other, home", Seal::Other, true, {"ADD"}, "Seal-By: oldest\n" + kHead, '-', std::nullopt},
      {"other, no home", Seal::Other, false, {}, "", '-', TreeError::Kind::Other},
  };
  // Each row starts from a fresh fixture and an empty home_, so trees and sent requests from
  // earlier rows cannot leak into it.
  for (const FlatRow& row : rows) {
    SetUp();
    home_ = Home{};
    Tree& t = written(row.seal, row.home, "hello");
    const auto committed = t.commit_file("//g/a/d/f");
    EXPECT_EQ(home_.commands(), row.commands) << row.name;
    EXPECT_EQ(local_kind(), row.local) << row.name;
    if (row.error) {
      ASSERT_FALSE(committed) << row.name;
      EXPECT_EQ(committed.error().kind(), *row.error) << row.name;
      EXPECT_EQ(committed.error().message(), "no remote configured") << row.name;
      EXPECT_EQ(committed.error().other_class(), TreeError::OtherClass::Io) << row.name;
      // A failed commit keeps the buffer dirty, so nothing written is lost and a later commit can
      // retry.
      EXPECT_TRUE(t.buffers().find("//g/a/d/f")->dirty) << row.name;
      continue;
    }
    ASSERT_TRUE(committed) << row.name << ": " << committed.error().to_string();
    // A successful commit releases the buffer.
    EXPECT_FALSE(t.buffers().find("//g/a/d/f")) << row.name;  // stored: released
    for (const Home::Sent& sent : home_.sent) {
      if (sent.command == "ADD") {
        EXPECT_EQ(sent.args, row.add_args) << row.name;
        EXPECT_EQ(sent.data, "hello") << row.name;
      } else {
        // A STORE carries exactly the sealed packet that was stored locally.
        EXPECT_EQ(sent.data, local("//g/a/d/f")) << row.name;  // the Seal, as stored
      }
    }
    // Rows with no local tip leave nothing to read locally.
    if (row.local != '-') {
      EXPECT_EQ(data_at("//g/a/d/f"), "hello") << row.name;
    }
  }
}

// The wrapper Plexes a chunked commit of `content` makes, cut at 4 bytes.
std::vector<segment::FlatChunkPacket> chunks_of(std::string_view content) {
  // The chunk size of 4 matches written(..., 4) in ChunkedTable, so these packets and hashes equal
  // the ones the commit makes.
  return segment::build_flat_chunk_packets("g", "a", "d/f", content, 4).value();
}

struct ChunkedRow {
  const char* name;
  Seal seal;
  bool home;
  std::vector<std::string> commands;
  bool add_with_seal_by;
  char local;
  bool chunks_local;
  std::string error;  // empty: success
};

TEST_F(CommitTest, ChunkedTable) {
  // At 4 bytes the 10 bytes split into the ranges 0..4, 4..8 and 8..10.
  const std::string content = "0123456789";  // three chunks of at most 4 bytes
  const auto chunks = chunks_of(content);
  // The manifest headers expected after kHead: the total length, then one Chunk+Link per chunk
  // with its range and blob hash.
  std::string links = "\nContent-Total-Length: 10";
  for (const auto& chunk : chunks) {
    links += fmt::format("\nChunk+Link: {}..{} {}", chunk.start, chunk.end, chunk.blob_hash);
  }
  // With a home, the chunk packets always go first as one STORE each, then the manifest as an ADD
  // or, when sealed with the key, as a STORE. Only the failing row leaves no chunk stored locally.
  const std::vector<ChunkedRow> rows = {
      {"none, no home", Seal::None, false, {}, false, 'P', true, ""},
      {"none, home", Seal::None, true, {"STORE", "STORE", "STORE", "ADD"}, false, '-', true, ""},
      {"key, no home", Seal::Key, false, {}, false, 'S', true, ""},
      {"key, home", Seal::Key, true, {"STORE", "STORE", "STORE", "STORE"}, false, 'S', true, ""},
      {"other, home", Seal::Other, true, {"STORE", "STORE", "STORE", "ADD"}, true, '-', true, ""},
      {"other, no home", Seal::Other, false, {}, false, '-', false,
       "remote sealing requires a configured remote repo"},
  };
  for (const ChunkedRow& row : rows) {
    SetUp();
    home_ = Home{};
    Tree& t = written(row.seal, row.home, content, 4);
    const auto committed = t.commit_file("//g/a/d/f");
    EXPECT_EQ(home_.commands(), row.commands) << row.name;
    EXPECT_EQ(local_kind(), row.local) << row.name;
    for (const auto& chunk : chunks) {
      // Chunks are stored locally beside the file, under .chunk. followed by their blob hash.
      const std::string at = "//g/a/d/.chunk." + chunk.blob_hash;
      EXPECT_EQ(local(at) == chunk.packet, row.chunks_local) << row.name;
    }
    if (!row.error.empty()) {
      ASSERT_FALSE(committed) << row.name;
      EXPECT_EQ(committed.error().kind(), TreeError::Kind::Invalid) << row.name;
      EXPECT_EQ(committed.error().message(), row.error) << row.name;
      EXPECT_TRUE(t.buffers().find("//g/a/d/f")->dirty) << row.name;
      continue;
    }
    ASSERT_TRUE(committed) << row.name << ": " << committed.error().to_string();
    for (std::size_t i = 0; i < home_.sent.size(); ++i) {
      const Home::Sent& sent = home_.sent[i];
      // The first three requests are the chunk packets, in order.
      if (i < chunks.size()) {
        EXPECT_EQ(sent.data, chunks[i].packet) << row.name << " chunk " << i;
      } else if (sent.command == "ADD") {
        EXPECT_EQ(sent.args, (row.add_with_seal_by ? "Seal-By: oldest\n" : "") + kHead + links)
            << row.name;
        // A manifest ADD carries no data: the content is reached through its Chunk+Link headers.
        EXPECT_EQ(sent.data, "") << row.name;
      } else {
        EXPECT_EQ(sent.data, local("//g/a/d/f")) << row.name;
      }
    }
    if (row.local != '-') {
      // A fresh tree with default settings reads back through the manifest, checking both the
      // content and the mode.
      Tree& reader = tree({});
      EXPECT_EQ(reader.read_file_range("//g/a/d/f", 0, 100).value(), content) << row.name;
      EXPECT_EQ(reader.file_info("//g/a/d/f").value().stat.mode, 0644u) << row.name;
    }
  }
}

// Content of exactly the chunk size stays one flat packet; one byte more splits into the chunks
// 0..kChunkSize and kChunkSize..kChunkSize+1.
TEST_F(CommitTest, ChunkSizeBoundary) {
  const std::string exact(kChunkSize, 'x');
  Tree& one = written(Seal::None, false, exact);
  ASSERT_TRUE(one.commit_file("//g/a/d/f"));
  const FileInfo plain = tree({}).file_info("//g/a/d/f").value();
  EXPECT_FALSE(plain.manifest);
  EXPECT_EQ(plain.size, kChunkSize);

  SetUp();
  Tree& two = written(Seal::None, false, exact + "y");
  ASSERT_TRUE(two.commit_file("//g/a/d/f"));
  Tree& reader = tree({});
  const FileInfo chunked = reader.file_info("//g/a/d/f").value();
  ASSERT_TRUE(chunked.manifest);
  ASSERT_EQ(chunked.manifest->chunks.size(), 2u);
  EXPECT_EQ(chunked.manifest->chunks[0].start, 0u);
  EXPECT_EQ(chunked.manifest->chunks[0].end, kChunkSize);
  EXPECT_EQ(chunked.manifest->chunks[1].end, kChunkSize + 1);
  // Starting 2 bytes before the boundary, 10 bytes are asked for but only 3 remain: "xx" from the
  // first chunk and "y" from the second.
  EXPECT_EQ(reader.read_file_range("//g/a/d/f", kChunkSize - 2, 10).value(), "xxy");
}

// A chunk size of 1 gives one chunk per byte, so the byte count sets the number of links; each
// call starts from a fresh fixture.
TEST_F(CommitTest, ManifestRoom) {
  const auto commit_with = [&](std::size_t chunks, bool nested) {
    SetUp();
    TreeSettings s = rw_settings();
    s.chunk_size = 1;
    s.allow_nested_manifests = nested;
    Tree& t = tree(s);
    EXPECT_TRUE(t.create_file("//g/a/d", "f"));
    EXPECT_TRUE(t.write_file("//g/a/d/f", 0, std::string(chunks, 'z')));
    EXPECT_TRUE(t.set_attrs("//g/a/d/f", 0644, 1, 2, kTai));  // all three Stat headers
    return t.commit_file("//g/a/d/f");
  };
  // 508 links and three Stat headers fill a flat manifest.
  ASSERT_TRUE(commit_with(508, false));
  EXPECT_EQ(tree({}).file_info("//g/a/d/f").value().manifest->chunks.size(), 508u);
  // One more needs a nested manifest, or is too large without nesting.
  ASSERT_TRUE(commit_with(509, true));
  Tree& reader = tree({});
  const FileInfo nested = reader.file_info("//g/a/d/f").value();
  // The nested manifest's top level holds at most 508 entries, and its last entry links to a
  // nested manifest.
  EXPECT_LE(nested.manifest->chunks.size(), 508u);
  EXPECT_EQ(nested.manifest->chunks.back().kind, segment::ChunkKind::NestedManifest);
  EXPECT_EQ(reader.read_file_range("//g/a/d/f", 0, 1000).value(), std::string(509, 'z'));
  const auto refused = commit_with(509, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), TreeError::Kind::TooLarge);
  EXPECT_EQ(refused.error().message(), "file too large for flat chunk manifest");
  // The refusal comes before anything is stored: there is no tip and no chunk packet under //g/a/.
  EXPECT_EQ(local("//g/a/d/f"), "");
  EXPECT_TRUE(local_list("//g/a/").empty());
}

// Without a seal, the first commit reaches only the home, so the next write has to load the file
// with a GET. Its queued answers make the second ADD lose the connection: the tree reconnects
// once, resends, and the callback records that one failure.
TEST_F(CommitTest, HomeRestartedBetweenCommits) {
  Tree& t = written(Seal::None, true, "one");
  ASSERT_TRUE(t.commit_file("//g/a/d/f"));
  // The commit went only to the home: the next write fetches it from there.
  home_.answers["GET"] = {packet_reply(packet::create_plex("g", "a", "d/f", kTai, {}, "one").value())};
  home_.answers["ADD"] = {lost_reply()};
  ASSERT_TRUE(t.write_file("//g/a/d/f", 0, "two"));
  ASSERT_TRUE(t.commit_file("//g/a/d/f"));
  EXPECT_EQ(home_.connects, 2);
  EXPECT_EQ(home_.commands(), (std::vector<std::string>{"ADD", "GET", "ADD", "ADD"}));
  EXPECT_EQ(reconnects_, (std::vector<std::string>{"ADD: connection error: reset by peer"}));
  // The resent ADD still carries the new content.
  EXPECT_EQ(home_.sent[3].data, "two");
}

// A commit that went only to the home releases its buffer; the next read
// fetches the new version from there, even when an older one is here.
TEST_F(CommitTest, ReleasedBufferIsReadBackFromTheHome) {
  // An older version is stored locally first; a budget of 12 bytes leaves room for little else.
  store(packet::create_plex("g", "a", "d/f", kTai, {}, "older local").value());
  TreeSettings s = rw_settings();
  s.buffer_budget = 12;
  Tree& t = tree(s, true);
  ASSERT_TRUE(t.write_file("//g/a/d/f", 0, "new one"));
  ASSERT_TRUE(t.commit_file("//g/a/d/f"));
  // The commit went only to the home, so the buffer and its 7 bytes of budget are released.
  EXPECT_FALSE(t.buffers().find("//g/a/d/f"));
  EXPECT_EQ(t.buffers().total_bytes(), 0u);
  ASSERT_TRUE(t.commit_file("//g/a/d/f"));  // nothing left: no second ADD
  const std::string at_home =
      packet::create_plex("g", "a", "d/f", next_tai_string(kTai), {}, "new one xx").value();
  // The first GET fails with Internal, so the read fails instead of returning the older local
  // bytes; the second GET delivers the home's later version.
  home_.answers["GET"].push_back(error_reply(ErrorCode::Internal, "INTERNAL: busy"));
  home_.answers["GET"].push_back(packet_reply(at_home));
  // The home cannot be asked: no older bytes instead.
  EXPECT_FALSE(t.read_file("//g/a/d/f", 0, 100));
  EXPECT_EQ(t.read_file("//g/a/d/f", 0, 100).value(), "new one xx");
  // The version is kept after the first successful GET: only two GETs appear.
  EXPECT_EQ(t.read_file("//g/a/d/f", 0, 100).value(), "new one xx");  // fetched once
  EXPECT_EQ(home_.commands(), (std::vector<std::string>{"ADD", "GET", "GET"}));
  // The budget was given back: another file of its size fits.
  ASSERT_TRUE(t.write_file("//g/a/d/g", 0, "twelve bytes"));

  // The write to //g/a/d/g fit only because the 7 bytes were given back; removing it frees the
  // whole 12-byte budget again.
  t.buffers().remove("//g/a/d/g");

  // A home that no longer holds the version leaves the local one to answer.
  store(packet::create_plex("g", "a", "d/h", kTai, {}, "kept here").value());
  ASSERT_TRUE(t.write_file("//g/a/d/h", 0, "X"));
  ASSERT_TRUE(t.commit_file("//g/a/d/h"));
  // Unlike the Internal failure above, NotFound at the home lets the local version answer.
  home_.answers["GET"].push_back(error_reply(ErrorCode::NotFound, "NOT_FOUND: Packet not found"));
  EXPECT_EQ(t.read_file("//g/a/d/h", 0, 100).value(), "kept here");
}

// A Forbidden STORE fails at once with class Forbidden: it is sent once, causes no reconnect, and
// keeps the buffer dirty.
TEST_F(CommitTest, ForbiddenStoreIsNotRetried) {
  Tree& t = written(Seal::Key, true, "secret");
  home_.answers["STORE"] = {error_reply(ErrorCode::Forbidden, "FORBIDDEN: no write permission")};
  const auto committed = t.commit_file("//g/a/d/f");
  ASSERT_FALSE(committed);
  EXPECT_EQ(committed.error().other_class(), TreeError::OtherClass::Forbidden);
  EXPECT_EQ(home_.commands(), (std::vector<std::string>{"STORE"}));
  EXPECT_TRUE(reconnects_.empty());
  EXPECT_TRUE(t.buffers().find("//g/a/d/f")->dirty);
  // The key went into no request and no message.
  EXPECT_EQ(home_.sent[0].data.find(signing_key()), std::string::npos);
  EXPECT_FALSE(committed.error().error().mentions(signing_key()));
}

TEST_F(CommitTest, ThirdOfFiveChunkStoresFails) {
  Tree& t = written(Seal::None, true, "0123456789", 2);
  // The first two chunk STOREs are answered with Lines and the third is refused, so the commit
  // stops there.
  home_.answers["STORE"] = {{HomeReply{HomeReply::Kind::Lines, "", "Lines"}, false},
                            {HomeReply{HomeReply::Kind::Lines, "", "Lines"}, false},
                            error_reply(ErrorCode::Invalid, "INVALID: refused")};
  ASSERT_FALSE(t.commit_file("//g/a/d/f"));
  EXPECT_EQ(home_.commands(), (std::vector<std::string>{"STORE", "STORE", "STORE"}));
  EXPECT_TRUE(t.buffers().find("//g/a/d/f")->dirty);
  // The next commit sends everything again.
  home_.sent.clear();
  ASSERT_TRUE(t.commit_file("//g/a/d/f"));
  // Ten bytes at chunk size 2 make five chunk STOREs plus the ADD, all sent again; none is skipped
  // because it reached the home before.
  EXPECT_EQ(home_.commands().size(), 6u);
}

TEST_F(CommitTest, ProgramJudgesWriteReplies) {
  TreeSettings s = rw_settings();
  // The settings judge every write reply: here any reply that is not Lines fails the commit with
  // this message.
  s.check_write_reply = [](const HomeRequest& request, const HomeReply& reply) -> Result<void> {
    if (reply.kind == HomeReply::Kind::Lines) return {};
    return fail("expected {} lines response, got {}", request.command_word(), reply.debug);
  };
  Tree& t = tree(s, true);
  ASSERT_TRUE(t.create_file("//g/a/d", "f"));
  home_.answers["ADD"] = {packet_reply("x")};
  const auto committed = t.commit_file("//g/a/d/f");
  ASSERT_FALSE(committed);
  EXPECT_EQ(committed.error().message(), "expected ADD lines response, got Packet");
  // The rejected reply leaves the buffer dirty, so the next commit sends it again.
  EXPECT_TRUE(t.buffers().find("//g/a/d/f")->dirty);
  ASSERT_TRUE(t.commit_file("//g/a/d/f"));
}

// A key text that does not parse fails with Invalid, keeps the text out of the message and stores
// nothing locally.
TEST_F(CommitTest, BadKeyStoresNothingForAFlatFile) {
  TreeSettings s = rw_settings("&.not-a-key");
  Tree& t = tree(s);
  ASSERT_TRUE(t.create_file("//g/a/d", "f"));
  const auto committed = t.commit_file("//g/a/d/f");
  ASSERT_FALSE(committed);
  EXPECT_EQ(committed.error().kind(), TreeError::Kind::Invalid);
  EXPECT_FALSE(committed.error().error().mentions("not-a-key"));
  EXPECT_EQ(local("//g/a/d/f"), "");
}

}  // namespace
}  // namespace vusk::fsmodel
