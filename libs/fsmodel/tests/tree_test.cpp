// The model over a real in-memory repository and a scripted home:
// listing, reading (plain, chunked, nested, faulty manifests) and write
// buffers.

#include "tree_fixture.hpp"

namespace vusk::fsmodel {
namespace {

using namespace testing;

// ---- listing ------------------------------------------------------------------

TEST_F(TreeTest, ListsGroupsAppsDirectoriesAndFiles) {
  store_plex("x", "1");
  store_plex("d/y", "2");
  Tree& t = tree({});
  const auto root = t.list_dir("//").value();
  const auto g = std::find_if(root.begin(), root.end(), [](const DirEntry& e) { return e.name == "g"; });
  ASSERT_NE(g, root.end());
  EXPECT_EQ(*g, (DirEntry{"g", "//g", true}));
  EXPECT_EQ(t.list_dir("//g").value(), (std::vector<DirEntry>{{"a", "//g/a", true}}));
  EXPECT_EQ(t.list_dir("//g/a/").value(),
            (std::vector<DirEntry>{{"d", "//g/a/d", true}, {"x", "//g/a/x", false}}));
  EXPECT_EQ(t.list_dir("//g/a/d").value(), (std::vector<DirEntry>{{"y", "//g/a/d/y", false}}));
  // Nothing below: an empty list; the program's own children join in.
  const std::vector<DirEntry> known = {{"made", "//g/a/d/none/made", true}};
  EXPECT_EQ(t.list_dir("//g/a/d/none", known).value(), known);
  EXPECT_EQ(t.list_dir("g/a").error().kind(), TreeError::Kind::Invalid);
}

TEST_F(TreeTest, ListingMergesTheHomeAndFetchesItsFiles) {
  store_plex("x", "local");
  const std::string plain = packet::create_plex("g", "a", "plain", kTai, {}, "p").value();
  const std::string remote = packet::create_plex("g", "a", "r", kTai, {}, "remote").value();
  // Stored locations are listed with a trailing "/", on both sides.
  home_.answers["LIST"] = {
      {HomeReply{HomeReply::Kind::Lines, "plain\r\nr/\nsub/\nx/\n", "Lines"}, false}};
  home_.answers["GET"] = {packet_reply(plain),   // an unmarked name: prefetched
                          packet_reply(remote),  // r/: stored at the home
                          error_reply(ErrorCode::NotFound, "NOT_FOUND: Packet not found")};
  TreeSettings s;
  s.read_from_home = true;
  Tree& t = tree(s, true);
  EXPECT_EQ(t.list_dir("//g/a").value(),
            (std::vector<DirEntry>{{"plain", "//g/a/plain", false}, {"r", "//g/a/r", false},
                                   {"sub", "//g/a/sub", true}, {"x", "//g/a/x", false}}));
  ASSERT_EQ(home_.commands(), (std::vector<std::string>{"LIST", "GET", "GET", "GET"}));
  EXPECT_EQ(home_.sent[0].args, "//g/a/");
  EXPECT_EQ(home_.sent[1].args, "//g/a/plain");
  EXPECT_EQ(home_.sent[2].args, "//g/a/r");
  EXPECT_EQ(home_.sent[3].args, "//g/a/sub");
  EXPECT_EQ(local("//g/a/r"), remote);
  EXPECT_EQ(local("//g/a/plain"), plain);

  // A home that cannot be reached leaves the local entries.
  home_.down = true;
  Tree& t2 = tree(s, true);
  EXPECT_EQ(t2.list_dir("//g/a").value().size(), 3u);
  // The same program never asks the home when it does not read there.
  home_.down = false;
  home_.sent.clear();
  Tree& t3 = tree({}, true);
  EXPECT_EQ(t3.list_dir("//g/a").value().size(), 3u);
  EXPECT_TRUE(home_.sent.empty());
}

TEST_F(TreeTest, RecentListingAnswersLookupsForItsNames) {
  store_plex("x", "local");
  store_plex("d/y", "below");
  const std::string remote = packet::create_plex("g", "a", "r", kTai, {}, "remote").value();
  home_.answers["LIST"] = {
      {HomeReply{HomeReply::Kind::Lines, "d/\nr/\nx/\n", "Lines"}, false},
      {HomeReply{HomeReply::Kind::Lines, "x/\n", "Lines"}, false}};
  home_.answers["GET"] = {packet_reply(remote)};
  auto now = std::chrono::steady_clock::time_point{};
  TreeSettings s = rw_settings();
  s.read_from_home = true;
  s.listing_reuse = std::chrono::seconds(1);
  s.clock = [&now] { return now; };
  Tree& t = tree(s, true);
  EXPECT_FALSE(t.recent_entry("//g/a", "x"));  // nothing listed yet
  ASSERT_EQ(t.list_dir("//g/a").value().size(), 3u);
  home_.sent.clear();

  struct Row {
    const char* name;
    std::string dir;
    std::string entry;
    std::optional<DirEntry> want;
  };
  const auto check = [&t](const std::vector<Row>& rows) {
    for (const Row& row : rows) {
      EXPECT_EQ(t.recent_entry(row.dir, row.entry), row.want) << row.name;
    }
  };
  now += std::chrono::milliseconds(999);
  check({
      {"file", "//g/a", "x", DirEntry{"x", "//g/a/x", false}},
      {"same listing text", "//g/a/", "r", DirEntry{"r", "//g/a/r", false}},
      {"directory", "//g/a", "d", DirEntry{"d", "//g/a/d", true}},
      {"name not listed: the caller lists", "//g/a", "new", std::nullopt},
      {"prefix of a name", "//g/a", "", std::nullopt},
      {"other directory", "//g", "a", std::nullopt},
  });
  // Only the kind test of "d" went out: no listing.
  EXPECT_EQ(home_.commands(), (std::vector<std::string>{"GET"}));

  // The kind is tested anew: a version stored at "d" makes it a file.
  store_plex("d", "now a file");
  check({{"kind anew", "//g/a", "d", DirEntry{"d", "//g/a/d", false}}});

  // A removal forgets the listing, as does its age.
  ASSERT_TRUE(t.remove_file("//g/a/r"));
  check({{"after removal", "//g/a", "x", std::nullopt}});
  ASSERT_TRUE(t.list_dir("//g/a"));
  check({{"listed again", "//g/a", "x", DirEntry{"x", "//g/a/x", false}}});
  now += std::chrono::seconds(1);
  check({{"too old", "//g/a", "x", std::nullopt}});

  // Without listing_reuse nothing is kept.
  Tree& plain = tree(rw_settings());
  ASSERT_FALSE(plain.list_dir("//g/a").value().empty());
  EXPECT_FALSE(plain.recent_entry("//g/a", "x"));
}

// ---- reading -------------------------------------------------------------------

// ---- reading -------------------------------------------------------------------

TEST_F(TreeTest, ReadsPlainFilesAndTheirInfo) {
  store_plex("f", "hello world", kTai, {{"Stat-Mode", "0600"}, {"Stat-Uid", "7"}});
  Tree& t = tree({});
  const FileInfo info = t.file_info("//g/a/f").value();
  EXPECT_EQ(info.size, 11u);
  EXPECT_EQ(info.mtime, (UnixTime{1700000000, 1}));
  EXPECT_EQ(info.stat, (StatAttrs{0600, 7, std::nullopt}));
  EXPECT_FALSE(info.manifest);
  EXPECT_EQ(t.read_file_range("//g/a/f", 6, 100).value(), "world");
  EXPECT_EQ(t.read_file_range("//g/a/f", 11, 5).value(), "");
  EXPECT_EQ(t.read_file_range("//g/a/f", 0, 5).value(), "hello");
  EXPECT_EQ(t.extract_tai_string("//g/a/f"), kTai);
  const AttrValues attrs = t.attr_values("//g/a/f", false).value();
  EXPECT_EQ(attrs.mode, 0600u);
  EXPECT_EQ(attrs.uid, 7u);

  const auto missing = t.file_info("//g/a/none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().other_class(), TreeError::OtherClass::NotFound);
  EXPECT_EQ(missing.error().message(), "Packet not found");

  // A TAI before the epoch shows the epoch.
  store_plex("old", "x", "0000000000:000000000");
  EXPECT_EQ(t.file_info("//g/a/old").value().mtime, (UnixTime{0, 0}));
}

TEST_F(TreeTest, MissingFileComesFromTheHomeWhenReadThere) {
  const std::string remote = packet::create_plex("g", "a", "r", kTai, {}, "remote").value();
  home_.answers["GET"] = {packet_reply(remote),
                          {HomeReply{HomeReply::Kind::Lines, "x", "Lines([\"x\"])"}, false}};
  TreeSettings s;
  s.read_from_home = true;
  Tree& t = tree(s, true);
  EXPECT_EQ(t.read_file_range("//g/a/r", 0, 100).value(), "remote");
  EXPECT_EQ(t.file_info("//g/a/q").error().message(), "GET returned non-packet response");
  home_.down = true;
  Tree& t2 = tree(s, true);
  const auto down = t2.file_info("//g/a/other");
  EXPECT_EQ(down.error().other_class(), TreeError::OtherClass::Io);
}

// Content of `n` bytes that shows where each byte came from.
std::string pattern(std::size_t n) {
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
  return out;
}

TEST_F(TreeTest, ChunkedReadsAcrossEdgesAndNestedLevels) {
  TreeSettings s = rw_settings();
  s.chunk_size = 10;
  Tree& t = tree(s);
  const std::string flat = pattern(95);
  ASSERT_TRUE(t.create_file("//g/a", "flat"));
  ASSERT_TRUE(t.write_file("//g/a/flat", 0, flat));
  ASSERT_TRUE(t.commit_file("//g/a/flat"));
  // 600 chunks do not fit one manifest: two levels.
  const std::string nested = pattern(5995);
  ASSERT_TRUE(t.create_file("//g/a", "nested"));
  ASSERT_TRUE(t.write_file("//g/a/nested", 0, nested));
  ASSERT_TRUE(t.commit_file("//g/a/nested"));

  Tree& reader = tree({});
  ASSERT_EQ(reader.file_info("//g/a/flat").value().manifest->chunks.size(), 10u);
  EXPECT_EQ(reader.file_info("//g/a/nested").value().size, 5995u);
  for (const auto& [path, content] : {std::pair{"//g/a/flat", flat}, {"//g/a/nested", nested}}) {
    for (const auto& [offset, size] : std::vector<std::pair<std::uint64_t, std::uint64_t>>{
             {0, 5}, {5, 10}, {9, 2}, {10, 10}, {3, 80}, {90, 100}, {0, 100000}, {5000, 994}}) {
      const std::string want = offset < content.size() ? content.substr(offset, size) : "";
      auto got = reader.read_file_range(path, offset, size);
      ASSERT_TRUE(got) << path << " " << offset << " " << got.error().to_string();
      EXPECT_EQ(*got, want) << path << " " << offset << "+" << size;
    }
  }
}

class ManifestChain : public TreeTest {
 protected:
  // A Blob chunk of 4 bytes and manifests m0 (linking it), m1 (linking
  // m0), ...; returns the hash of each.
  std::vector<std::string> chain(int length) {
    const auto chunk = segment::build_flat_chunk_packet("g", "a", "c", "abcd", 0).value();
    store(chunk.packet);
    std::vector<std::string> hashes;
    std::string link = "0..4 " + chunk.blob_hash;
    for (int i = 0; i < length; ++i) {
      const std::string plex = packet::create_plex(
          "g", "a", "m" + std::to_string(i), "0000000000:000000000",
          {{"Chunk+Link", link}, {"Content-Total-Length", "4"}}, "").value();
      store(plex);
      hashes.emplace_back(packet::Packet::from_trusted_view(plex).pkt_hash());
      link = "0..4 " + hashes.back();
    }
    return hashes;
  }
  void file(std::string_view location, std::vector<packet::HeaderPair> headers) {
    store(packet::create_plex("g", "a", location, kTai, headers, "").value());
  }
};

TEST_F(ManifestChain, EightManifestsReadNineFail) {
  const std::vector<std::string> hashes = chain(8);
  file("eight", {{"Chunk+Link", "0..4 " + hashes[6]}, {"Content-Total-Length", "4"}});
  file("nine", {{"Chunk+Link", "0..4 " + hashes[7]}, {"Content-Total-Length", "4"}});
  Tree& t = tree({});
  EXPECT_EQ(t.read_file_range("//g/a/eight", 1, 2).value(), "bc");
  const auto nine = t.read_file_range("//g/a/nine", 1, 2);
  ASSERT_FALSE(nine);
  EXPECT_EQ(nine.error().kind(), TreeError::Kind::Invalid);
  EXPECT_EQ(nine.error().message(), "chunk nesting too deep");
}

TEST_F(ManifestChain, FaultyManifestsFail) {
  const auto chunk = segment::build_flat_chunk_packet("g", "a", "c", "abcde", 0).value();
  store(chunk.packet);
  const std::string b = chunk.blob_hash;
  const std::string absent = segment::content_blob_hash("not stored");
  file("gap", {{"Chunk+Link", "0..5 " + b}, {"Chunk+Link", "6..11 " + b},
               {"Content-Total-Length", "11"}});
  file("overlap", {{"Chunk+Link", "0..5 " + b}, {"Chunk+Link", "4..9 " + b},
                   {"Content-Total-Length", "9"}});
  file("reversed", {{"Chunk+Link", "5..0 " + b}, {"Content-Total-Length", "5"}});
  file("short", {{"Chunk+Link", "0..10 " + b}, {"Content-Total-Length", "10"}});
  file("missing", {{"Chunk+Link", "0..5 " + b}, {"Chunk+Link", "5..10 " + absent},
                   {"Content-Total-Length", "10"}});
  Tree& t = tree({});
  for (const char* path : {"//g/a/gap", "//g/a/overlap", "//g/a/reversed"}) {
    const auto info = t.file_info(path);
    ASSERT_FALSE(info) << path;
    EXPECT_EQ(info.error().kind(), TreeError::Kind::Invalid) << path;
  }
  // A chunk shorter than its range fails the read; no short read.
  const auto short_read = t.read_file_range("//g/a/short", 0, 10);
  ASSERT_FALSE(short_read);
  EXPECT_EQ(short_read.error().kind(), TreeError::Kind::Other);
  EXPECT_EQ(short_read.error().other_class(), TreeError::OtherClass::Io);
  EXPECT_EQ(short_read.error().message(), "chunk 0 has 5 bytes, expected 10");
  // Only the chunks a read touches are needed.
  EXPECT_EQ(t.read_file_range("//g/a/missing", 1, 3).value(), "bcd");
  const auto missing = t.read_file_range("//g/a/missing", 4, 3);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().other_class(), TreeError::OtherClass::NotFound);
}

// ---- write buffers -------------------------------------------------------------

TEST_F(TreeTest, BuffersLoadWriteAndCommit) {
  store_plex("f", "stored", kTai, {{"Stat-Mode", "0640"}});
  Tree& t = tree(rw_settings());
  // A file without a version starts empty and clean: nothing to commit.
  ASSERT_TRUE(t.ensure_write_buffer("//g/a/new"));
  EXPECT_FALSE(t.buffers().find("//g/a/new")->dirty);
  ASSERT_TRUE(t.commit_file("//g/a/new"));
  EXPECT_EQ(local("//g/a/new"), "");
  EXPECT_EQ(t.commit_file("//g/a/nobuffer").error().kind(), TreeError::Kind::Stale);

  // A stored file is loaded whole, with its TAI and metadata.
  WriteBuffer* loaded = t.ensure_write_buffer("//g/a/f").value();
  EXPECT_EQ(loaded->data, "stored");
  EXPECT_EQ(loaded->tai, kTai);
  EXPECT_EQ(loaded->stat.mode, 0640u);
  ASSERT_TRUE(t.write_file("//g/a/f", 8, "XY"));
  EXPECT_EQ(t.read_file("//g/a/f", 0, 100).value(), std::string("stored\0\0XY", 10));
  EXPECT_EQ(t.attr_values("//g/a/f", false).value().size, 10u);
  ASSERT_TRUE(t.commit_file("//g/a/f"));
  const std::string committed_bytes = local("//g/a/f");
  const packet::Packet committed = packet::read_packet_view(committed_bytes).value();
  EXPECT_EQ(committed.data(), std::string("stored\0\0XY", 10));
  EXPECT_GT(std::string(*committed.unpack().tai), kTai);

  // The stored commit released the buffer; a later read loads the version.
  EXPECT_FALSE(t.buffers().find("//g/a/f"));
  EXPECT_EQ(t.buffers().total_bytes(), 0u);
  EXPECT_EQ(t.read_file("//g/a/f", 0, 100).value(), std::string("stored\0\0XY", 10));
  ASSERT_TRUE(t.commit_file("//g/a/f"));  // nothing left to commit

  // A metadata change of a clean buffer commits at once, one nanosecond on.
  const std::string tai(*committed.unpack().tai);
  ASSERT_TRUE(t.set_attrs("//g/a/f", 0100644, std::nullopt, 5, std::nullopt));
  const std::string meta_bytes = local("//g/a/f");
  const packet::Packet meta = packet::read_packet_view(meta_bytes).value();
  EXPECT_EQ(std::string(*meta.unpack().tai), next_tai_string(tai));
  EXPECT_EQ(meta.header("Stat-Mode"), "0644");
  EXPECT_EQ(meta.header("Stat-Gid"), "5");

  // A size change resizes, zero-filling; it waits for the next commit.
  ASSERT_TRUE(t.resize_file("//g/a/f", 12));
  EXPECT_TRUE(t.buffers().find("//g/a/f")->dirty);
  EXPECT_EQ(t.read_file("//g/a/f", 8, 100).value(), std::string("XY\0\0", 4));
  ASSERT_TRUE(t.resize_file("//g/a/f", 3));
  ASSERT_TRUE(t.commit_file("//g/a/f"));
  EXPECT_EQ(data_at("//g/a/f"), "sto");
}

// `cp -p` over a file: the written content with an older modification
// time still becomes the tip, one nanosecond after the version it replaces.
TEST_F(TreeTest, AnOlderRequestedTimeNeverSortsBelowTheTip) {
  store_plex("f", "old", kTai);
  Tree& t = tree(rw_settings());
  ASSERT_TRUE(t.write_file("//g/a/f", 0, "new"));
  ASSERT_TRUE(t.set_attrs("//g/a/f", std::nullopt, std::nullopt, std::nullopt,
                          std::string("1577836837:000000000")));
  ASSERT_TRUE(t.commit_file("//g/a/f"));
  const std::string bytes = local("//g/a/f");
  const packet::Packet tip = packet::read_packet_view(bytes).value();
  EXPECT_EQ(tip.data(), "new");
  EXPECT_EQ(std::string(*tip.unpack().tai), next_tai_string(kTai));

  // A clean file given an older time alone commits at once, above the tip too.
  ASSERT_TRUE(t.set_attrs("//g/a/f", std::nullopt, std::nullopt, std::nullopt,
                          std::string("1577836837:000000000")));
  const std::string again = local("//g/a/f");
  EXPECT_EQ(std::string(*packet::read_packet_view(again).value().unpack().tai),
            next_tai_string(next_tai_string(kTai)));
  // A replacing CREATE has no loaded version: the stored tip still counts.
  ASSERT_TRUE(t.create_file("//g/a", "f"));
  ASSERT_TRUE(t.set_attrs("//g/a/f", std::nullopt, std::nullopt, std::nullopt,
                          std::string("1577836837:000000000")));
  ASSERT_TRUE(t.commit_file("//g/a/f"));
  EXPECT_EQ(data_at("//g/a/f"), "");
}

TEST_F(TreeTest, BufferRulesAndRemoval) {
  Tree& ro = tree({});
  EXPECT_EQ(ro.create_file("//g/a", "x").error().kind(), TreeError::Kind::ReadOnly);
  EXPECT_EQ(ro.write_file("//g/a/x", 0, "x").error().kind(), TreeError::Kind::ReadOnly);
  EXPECT_EQ(ro.remove_file("//g/a/x").error().kind(), TreeError::Kind::ReadOnly);

  Tree& t = tree(rw_settings());
  for (const char* dir : {"//", "//g", "//g/"}) {
    const auto made = t.create_file(dir, "x");
    ASSERT_FALSE(made) << dir;
    EXPECT_EQ(made.error().message(), "bad coordinate");
  }
  // Names the commit would refuse, or whose "|" would cut the location
  // back to the directory's coordinate, make nothing.
  for (const char* name : {"|", "|x", "x|y", "q|", "..", "a/./b", ""}) {
    const auto made = t.create_file("//g/a/names", name);
    ASSERT_FALSE(made) << name;
    EXPECT_EQ(made.error().kind(), TreeError::Kind::Invalid) << name;
  }
  EXPECT_FALSE(t.buffers().find("//g/a/names/|"));
  EXPECT_FALSE(t.buffers().find("//g/a/names"));
  // A created file is committed even when empty.
  EXPECT_EQ(t.create_file("//g/a", "empty").value(), "//g/a/empty");
  ASSERT_TRUE(t.commit_file("//g/a/empty"));
  EXPECT_EQ(data_at("//g/a/empty"), "");

  // Removing detaches only the tip; the older version is the file again.
  store_plex("two", "old", "1700000037:000000001");
  store_plex("two", "new", "1700000037:000000002");
  ASSERT_TRUE(t.remove_file("//g/a/two"));
  EXPECT_EQ(data_at("//g/a/two"), "old");
  // Removing a file never committed succeeds and drops its buffer.
  ASSERT_TRUE(t.create_file("//g/a", "fresh"));
  ASSERT_TRUE(t.remove_file("//g/a/fresh"));
  EXPECT_FALSE(t.buffers().find("//g/a/fresh"));
}

TEST_F(TreeTest, BufferStartsEmptyOnlyWithoutAVersion) {
  TreeSettings s = rw_settings();
  s.read_from_home = true;
  home_.down = true;
  Tree& t = tree(s, true);
  // The home cannot say whether a version exists: no buffer, no zeros.
  const auto down = t.ensure_write_buffer("//g/a/maybe");
  ASSERT_FALSE(down);
  EXPECT_FALSE(t.buffers().find("//g/a/maybe"));
  home_.down = false;
  home_.answers["GET"] = {error_reply(ErrorCode::NotFound, "NOT_FOUND: Packet not found")};
  ASSERT_TRUE(t.ensure_write_buffer("//g/a/maybe"));
  EXPECT_EQ(t.buffers().find("//g/a/maybe")->data, "");

  // A malformed manifest fails it too.
  store(packet::create_plex("g", "a", "bad", kTai, {{"Chunk+Link", "0..5"}, {"Content-Total-Length", "5"}}, "").value());
  EXPECT_EQ(t.ensure_write_buffer("//g/a/bad").error().kind(), TreeError::Kind::Invalid);

  // Loading past the budget fails instead of growing.
  TreeSettings small = rw_settings();
  small.buffer_budget = 3;
  store_plex("big", "four");
  Tree& t2 = tree(small);
  EXPECT_EQ(t2.ensure_write_buffer("//g/a/big").error().kind(), TreeError::Kind::TooLarge);
  ASSERT_TRUE(t2.create_file("//g/a", "w"));
  EXPECT_EQ(t2.write_file("//g/a/w", 0, "four").error().kind(), TreeError::Kind::TooLarge);
}

}  // namespace
}  // namespace vusk::fsmodel
