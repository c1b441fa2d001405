// The model's pure rules: paths, metadata, TAI times, listing names,
// buffers and their limits, the commit's texts, the home link's policy,
// the option walk and the sync task's line filter.

#include <gtest/gtest.h>
#include <unistd.h>

#include <deque>
#include <string>
#include <vector>

#include "vusk/common/fail.hpp"
#include "vusk/fsmodel/commit.hpp"
#include "vusk/fsmodel/home_link.hpp"
#include "vusk/fsmodel/listing.hpp"
#include "vusk/fsmodel/option_walker.hpp"
#include "vusk/fsmodel/packet_cache.hpp"
#include "vusk/fsmodel/paths.hpp"
#include "vusk/fsmodel/signer_resolution.hpp"
#include "vusk/fsmodel/stat_attrs.hpp"
#include "vusk/fsmodel/sync.hpp"
#include "vusk/fsmodel/tai_time.hpp"
#include "vusk/fsmodel/tree.hpp"
#include "vusk/fsmodel/write_buffers.hpp"

namespace vusk::fsmodel {
namespace {

// One row of the coord_parts table; an empty parts value means the path must be refused.
struct CoordCase {
  const char* name;
  std::string path;
  std::optional<CoordParts> parts;
};

// A "//" path splits into group, app and location; "/|/" cuts the location before the version
// part, so "//g/a/x/|/plex" keeps location "x". A path with no location, or with an empty group or
// app, gives nothing. An empty location before "|" is still returned.
TEST(Paths, CoordParts) {
  const std::vector<CoordCase> cases = {
      {"file", "//g/a/x/y", CoordParts{"g", "a", "x/y"}},
      {"version part cut", "//g/a/x/|/plex", CoordParts{"g", "a", "x"}},
      {"one segment", "//g/a/docs", CoordParts{"g", "a", "docs"}},
      {"app only", "//g/a", std::nullopt},
      {"app with slash", "//g/a/", std::nullopt},
      {"no leading slashes", "g/a/x", std::nullopt},
      {"group only", "//g", std::nullopt},
      {"root", "//", std::nullopt},
      {"empty group", "///a/x", std::nullopt},
      {"empty app", "//g//x", std::nullopt},
      {"version part alone keeps an empty location", "//g/a//|/x", CoordParts{"g", "a", ""}},
  };
  // Optionals are compared whole, so a value where nothing was expected also fails; the row name
  // tells which case broke.
  for (const auto& c : cases) EXPECT_EQ(coord_parts(c.path), c.parts) << c.name;
}

// A "|" anywhere, or a name the packet rules refuse, makes nothing: "|"
// would cut the location back to the parent's coordinate.
TEST(Paths, CheckNewPath) {
  // Each path is paired with whether check_new_path accepts it. Group, app and file levels pass. A
  // trailing slash, "." or ".." segments, braces or a missing "//" are refused.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"//g", true},          {"//g/a", true},          {"//g/a/x", true},
      {"//g/a/x/y.txt", true}, {"//u/work/names/|", false}, {"//g/a/x/|/plex", false},
      {"//g/a/x|y", false},   {"//g/a/q|", false},      {"//g/a/x/..", false},
      {"//g/a/a/./b", false}, {"//g/a/x/", false},      {"//g/a/", false},
      {"//g|", false},        {"//g/a|", false},        {"//g/..", false},
      {"//", false},          {"g/a/x", false},         {"//g/a/x{y}", false},
  };
  // Only success or failure is checked here, not the error text.
  for (const auto& [path, fine] : cases) EXPECT_EQ(check_new_path(path).has_value(), fine) << path;
}

// The parent drops the last segment, and a trailing slash is ignored first: "//g/a/" behaves as
// "//g/a", so its parent is "//g". The root is its own parent.
TEST(Paths, ParentChildAndListing) {
  const std::vector<std::pair<std::string, std::string>> parents = {
      {"//g/a/x", "//g/a"}, {"//g/a/", "//g"}, {"//g", "//"}, {"//", "//"}, {"//g/a/x/y", "//g/a/x"}};
  for (const auto& [path, parent] : parents) EXPECT_EQ(parent_coordinate(path), parent) << path;
  // child_path joins with exactly one slash, whether or not the parent already ends in one.
  EXPECT_EQ(child_path("//", "g"), "//g");
  EXPECT_EQ(child_path("//g/a", "x"), "//g/a/x");
  EXPECT_EQ(child_path("//g/a/", "x"), "//g/a/x");
  // listing_text adds a trailing slash, except to the root, which already ends in one.
  EXPECT_EQ(listing_text("//"), "//");
  EXPECT_EQ(listing_text("//g/a"), "//g/a/");
}

// to_headers emits only the fields that are set, sorted by header name (Gid, Mode, Uid). The mode
// is printed in octal with at least four digits: 07 gives "0007", while 0100644 keeps all six
// digits.
TEST(StatAttrsTest, ToHeaders) {
  using H = segment::HeaderField;
  EXPECT_EQ((StatAttrs{0644, 1000, 100}.to_headers()),
            (std::vector<H>{{"Stat-Gid", "100"}, {"Stat-Mode", "0644"}, {"Stat-Uid", "1000"}}));
  EXPECT_EQ((StatAttrs{07, std::nullopt, std::nullopt}.to_headers()),
            (std::vector<H>{{"Stat-Mode", "0007"}}));
  EXPECT_EQ((StatAttrs{0100644, std::nullopt, std::nullopt}.to_headers()),
            (std::vector<H>{{"Stat-Mode", "100644"}}));
  // A gid of 0 is still emitted: whether a field is set decides, not its value.
  EXPECT_EQ((StatAttrs{0, std::nullopt, 0}.to_headers()),
            (std::vector<H>{{"Stat-Gid", "0"}, {"Stat-Mode", "0000"}}));
  EXPECT_TRUE(StatAttrs{}.to_headers().empty());
}

// One from_headers case: the header list and the StatAttrs it must yield.
struct FromHeadersCase {
  const char* name;
  std::vector<packet::HeaderPair> headers;
  StatAttrs expected;
};

// Uid and gid take unsigned decimal with an optional "+", up to 4294967295. The mode takes octal
// digits with an optional "+". Names are case-sensitive. With repeated headers the last one
// decides even when it is invalid: "0755" then "999" leaves the mode unset, while "x" then "5"
// gives 5.
TEST(StatAttrsTest, FromHeaders) {
  const std::vector<FromHeadersCase> cases = {
      {"plus sign", {{"Stat-Uid", "+42"}}, {std::nullopt, 42, std::nullopt}},
      {"minus", {{"Stat-Uid", "-1"}}, {}},
      {"empty", {{"Stat-Uid", ""}}, {}},
      {"lone plus", {{"Stat-Gid", "+"}}, {}},
      {"2^32", {{"Stat-Uid", "4294967296"}}, {}},
      {"2^32 - 1", {{"Stat-Gid", "4294967295"}}, {std::nullopt, std::nullopt, 4294967295u}},
      {"lower-case name", {{"stat-mode", "0644"}}, {}},
      {"octal mode", {{"Stat-Mode", "+644"}}, {0644, std::nullopt, std::nullopt}},
      {"not octal", {{"Stat-Mode", "0o644"}}, {}},
      {"digit 8", {{"Stat-Mode", "8"}}, {}},
      {"last one decides", {{"Stat-Mode", "0755"}, {"Stat-Mode", "999"}}, {}},
      {"later good one", {{"Stat-Uid", "x"}, {"Stat-Uid", "5"}}, {std::nullopt, 5, std::nullopt}},
      {"blank inside", {{"Stat-Uid", "1 2"}}, {}},
      {"others ignored", {{"Stat-Foo", "1"}, {"Stat-Gid", "7"}}, {std::nullopt, std::nullopt, 7}},
  };
  // The row name is printed with any mismatch.
  for (const auto& c : cases) EXPECT_EQ(StatAttrs::from_headers(c.headers), c.expected) << c.name;
}

// With no stored mode, a file shows 0444 when read-only and 0644 when writable. A stored mode
// supplies the permission bits, but its type bits are masked off, so 040755 still shows a file
// with 0755.
TEST(StatAttrsTest, AttrValues) {
  const UnixTime t{5, 6};
  EXPECT_EQ(file_attr_values(3, t, false, {}).mode, 0444u);
  EXPECT_EQ(file_attr_values(3, t, true, {}).mode, 0644u);
  // Type bits another writer stored do not change the kind of file shown.
  EXPECT_EQ(file_attr_values(3, t, false, {040755, 1, 2}).mode, 0755u);
  EXPECT_EQ(file_attr_values(3, t, false, {0100644, 1, 2}).mode, 0644u);
  // A stored uid and gid pass through, and a file always shows one link.
  const AttrValues file = file_attr_values(513, t, false, {std::nullopt, 9, 8});
  EXPECT_EQ(file.uid, 9u);
  EXPECT_EQ(file.gid, 8u);
  EXPECT_EQ(file.nlink, 1u);
  EXPECT_EQ(file.mtime, t);
  // A directory shows 0755 when writable and 0555 otherwise, two links and size 4096.
  const AttrValues dir = dir_attr_values(t, true);
  EXPECT_TRUE(dir.is_dir);
  EXPECT_EQ(dir.mode, 0755u);
  EXPECT_EQ(dir.nlink, 2u);
  EXPECT_EQ(dir.size, 4096u);
  EXPECT_EQ(dir_attr_values(t, false).mode, 0555u);
}

// TAI text is ten digits, a colon and nine digits, and the Unix time is 37 s earlier:
// "1700000037:000000005" gives {1700000000, 5}. A sign or any other form gives nothing.
TEST(TaiTime, Conversions) {
  EXPECT_EQ(tai_unix_time("0000000037:000000000"), (UnixTime{0, 0}));
  EXPECT_EQ(tai_unix_time("1700000037:000000005"), (UnixTime{1700000000, 5}));
  // Seconds below 37 lie before the epoch: shown as the epoch.
  EXPECT_EQ(tai_unix_time("0000000000:000000000"), (UnixTime{0, 0}));
  // Nanoseconds are dropped along with the seconds when clamping: 36.999999999 s still gives the
  // epoch.
  EXPECT_EQ(tai_unix_time("0000000036:999999999"), (UnixTime{0, 0}));
  EXPECT_EQ(tai_unix_time("+000000037:000000000"), std::nullopt);
  EXPECT_EQ(tai_unix_time("not a tai"), std::nullopt);
}

// The next TAI is one nanosecond later, carrying into the seconds at 999999999.
TEST(TaiTime, NextTaiString) {
  EXPECT_EQ(next_tai_string(std::string("0000001000:000000005")), "0000001000:000000006");
  EXPECT_EQ(next_tai_string(std::string("0000001000:999999999")), "0000001001:000000000");
  // With no previous value, or one that does not parse, a fresh time is produced. The test only
  // checks that it parses and lies after 1600000000.
  for (const std::optional<std::string>& previous :
       {std::optional<std::string>(), std::optional<std::string>("garbage")}) {
    const std::string now = next_tai_string(previous);
    ASSERT_TRUE(tai_unix_time(now));
    EXPECT_GT(tai_unix_time(now)->seconds, 1600000000u);
  }
}

// A commit never sorts below the tip it replaces: an older requested
// time yields to the tip's TAI plus one nanosecond.
TEST(TaiTime, CommitTaiComesAfterTheTip) {
  using Opt = std::optional<std::string>;
  // The requested TAI, the current tip if any, and the TAI commit_tai must return.
  struct Case {
    std::string requested;
    Opt tip;
    std::string want;
  };
  // When the requested time is later than the tip, it is kept. When it is equal or earlier, the
  // result is the tip plus 1 ns, e.g. tip ...37:999999999 gives ...38:000000000. A tip that does
  // not parse is ignored. A requested time that does not parse yields to the tip plus 1 ns.
  const std::vector<Case> cases = {
      {"1600000037:000000000", Opt("1700000037:000000005"), "1700000037:000000006"},
      {"1700000037:000000005", Opt("1700000037:000000005"), "1700000037:000000006"},
      {"1700000037:000000006", Opt("1700000037:000000005"), "1700000037:000000006"},
      {"1800000037:000000000", Opt("1700000037:000000005"), "1800000037:000000000"},
      {"1600000037:000000000", Opt("1700000037:999999999"), "1700000038:000000000"},
      {"1600000037:000000000", Opt(), "1600000037:000000000"},
      {"1600000037:000000000", Opt("garbage"), "1600000037:000000000"},
      {"garbage", Opt("1700000037:000000005"), "1700000037:000000006"},
  };
  for (const Case& c : cases) EXPECT_EQ(commit_tai(c.requested, c.tip), c.want) << c.requested;
  // later_tai returns the later of two times. A value that does not parse loses to one that does,
  // and two empties give empty.
  EXPECT_EQ(later_tai(Opt("1700000037:000000001"), Opt("1700000037:000000002")),
            Opt("1700000037:000000002"));
  EXPECT_EQ(later_tai(Opt("1700000037:000000003"), Opt("garbage")), Opt("1700000037:000000003"));
  EXPECT_EQ(later_tai(Opt(), Opt()), Opt());
}

// One trailing slash is stripped and marks the name. An empty name or a "|" entry gives nothing.
TEST(Listing, ListedNames) {
  EXPECT_EQ(listed_name("x")->name, "x");
  EXPECT_FALSE(listed_name("x")->marked);
  EXPECT_EQ(listed_name("x/")->name, "x");
  EXPECT_TRUE(listed_name("x/")->marked);
  for (const char* none : {"", "/", "|/", "|"}) EXPECT_FALSE(listed_name(none)) << none;
}

// Names are sorted byte-wise, so "B" comes before "a". A local name hides a home name of the same
// text: local {"c","a"} hides home "c" and "a", while "a/" is different text and stays.
TEST(Listing, MergeNames) {
  const std::vector<std::string> home = {"b", "a/", "c", "a"};
  EXPECT_EQ(merge_names({"c", "a"}, home), (std::vector<std::string>{"a", "a/", "b", "c"}));
  EXPECT_EQ(merge_names({"B", "a.txt", "a"}, {}), (std::vector<std::string>{"B", "a", "a.txt"}));
  // Only local names hide home names: a name the home repeats stays twice.
  EXPECT_EQ(merge_names({"a", "a"}, std::vector<std::string>{"b", "a", "b"}),
            (std::vector<std::string>{"a", "a", "b", "b"}));
}

// Known entries are added only under names not already present, and the result is sorted by name.
// The existing "x" keeps its own false flag.
TEST(Listing, KnownEntries) {
  std::vector<DirEntry> entries = {{"x", "//g/a/x", false}};
  const std::vector<DirEntry> known = {{"x", "//g/a/x", true}, {"new", "//g/a/new", true}};
  add_known_entries(entries, known);
  EXPECT_EQ(entries, (std::vector<DirEntry>{{"new", "//g/a/new", true}, {"x", "//g/a/x", false}}));

  // A known name already added hides a later known one of the same name.
  std::vector<DirEntry> twice;
  const std::vector<DirEntry> same = {{"d", "//g/a/d", true}, {"d", "//g/a/d/", false}};
  add_known_entries(twice, same);
  EXPECT_EQ(twice, (std::vector<DirEntry>{{"d", "//g/a/d", true}}));
}

// The budget is 100 bytes. Writing to a path that was never put fails with Stale. A write at
// offset 10 zero-fills the gap and marks the buffer dirty.
TEST(WriteBuffersTest, WriteResizeAndLimits) {
  WriteBuffers buffers(100);
  EXPECT_EQ(buffers.write("//g/a/f", 0, "x").error().kind(), TreeError::Kind::Stale);
  ASSERT_TRUE(buffers.put("//g/a/f", WriteBuffer{}));
  ASSERT_TRUE(buffers.write("//g/a/f", 10, "abc"));
  EXPECT_EQ(buffers.find("//g/a/f")->data, std::string(10, '\0') + "abc");
  EXPECT_TRUE(buffers.find("//g/a/f")->dirty);
  // A write inside the existing data does not grow it: offset 11 plus 1 byte stays at 13.
  ASSERT_TRUE(buffers.write("//g/a/f", 11, "Z"));
  EXPECT_EQ(buffers.find("//g/a/f")->data.size(), 13u);
  // Growing pads with zero bytes. Shrinking to 4 keeps only the first 4 bytes, which are the zero
  // fill.
  ASSERT_TRUE(buffers.resize("//g/a/f", 20));
  EXPECT_EQ(buffers.find("//g/a/f")->data.substr(13), std::string(7, '\0'));
  ASSERT_TRUE(buffers.resize("//g/a/f", 4));
  EXPECT_EQ(buffers.find("//g/a/f")->data, std::string(4, '\0'));
  EXPECT_EQ(buffers.total_bytes(), 4u);

  // The budget counts all buffers; a refused change changes nothing.
  ASSERT_TRUE(buffers.put("//g/a/h", WriteBuffer{}));
  ASSERT_TRUE(buffers.write("//g/a/h", 0, std::string(90, 'h')));
  // f is 4 bytes and h is 90, so total is 94. Rewriting f as 11 bytes would bring the total to
  // 101, over the 100 limit, so the write is refused and f stays at 4.
  const auto over = buffers.write("//g/a/f", 0, std::string(11, 'f'));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind(), TreeError::Kind::TooLarge);
  EXPECT_EQ(buffers.find("//g/a/f")->data.size(), 4u);
  EXPECT_EQ(buffers.total_bytes(), 94u);
  // Removing a buffer gives its bytes back to the budget.
  buffers.remove("//g/a/h");
  EXPECT_EQ(buffers.total_bytes(), 4u);

  // Past 2^40 bytes, whatever the budget; an offset that would wrap too.
  WriteBuffers roomy(~std::uint64_t{0});
  ASSERT_TRUE(roomy.put("p", WriteBuffer{}));
  EXPECT_EQ(roomy.write("p", kMaxFileSize, "x").error().kind(), TreeError::Kind::TooLarge);
  EXPECT_EQ(roomy.write("p", ~std::uint64_t{0}, "x").error().kind(), TreeError::Kind::TooLarge);
  EXPECT_EQ(roomy.resize("p", kMaxFileSize + 1).error().kind(), TreeError::Kind::TooLarge);
  EXPECT_EQ(roomy.total_bytes(), 0u);
}

// One budget for the whole process: the buffers of every model draw on it,
// and what one gives back (shrinking, removal, its end) another may take.
TEST(WriteBuffersTest, ModelsShareOneProcessBudget) {
  // Both models draw on one 100-byte budget. After one takes 60, two's 41 would make 101 and is
  // refused with nothing written, while 40 fills it exactly.
  auto budget = std::make_shared<BufferBudget>(100);
  auto one = std::make_unique<WriteBuffers>(budget);
  WriteBuffers two(budget);
  ASSERT_TRUE(one->put("//g/a/f", WriteBuffer{}));
  ASSERT_TRUE(two.put("//g/a/f", WriteBuffer{}));
  ASSERT_TRUE(one->write("//g/a/f", 0, std::string(60, 'x')));
  EXPECT_EQ(two.write("//g/a/f", 0, std::string(41, 'y')).error().kind(), TreeError::Kind::TooLarge);
  EXPECT_EQ(two.find("//g/a/f")->data.size(), 0u);
  ASSERT_TRUE(two.write("//g/a/f", 0, std::string(40, 'y')));
  EXPECT_EQ(budget->used(), 100u);
  // A sparse write far out fails alone; nothing is taken.
  EXPECT_EQ(two.write("//g/a/f", std::uint64_t{2} << 30, "z").error().kind(), TreeError::Kind::TooLarge);
  EXPECT_EQ(budget->used(), 100u);
  // Shrinking one from 60 to 10 frees 50. Two's 50-byte buffer g then takes it, and removing g
  // gives it back.
  ASSERT_TRUE(one->resize("//g/a/f", 10));
  EXPECT_EQ(budget->used(), 50u);
  ASSERT_TRUE(two.put("//g/a/g", WriteBuffer{}));
  ASSERT_TRUE(two.write("//g/a/g", 0, std::string(50, 'g')));
  two.remove("//g/a/g");
  EXPECT_EQ(budget->used(), 50u);
  // Destroying one returns its last 10 bytes, leaving 40.
  one.reset();
  EXPECT_EQ(budget->used(), 40u);
  // f grows from 40 to 100 bytes, taking the 60 freed, so the budget is full again.
  ASSERT_TRUE(two.write("//g/a/f", 40, std::string(60, 'y')));
  EXPECT_EQ(budget->used(), 100u);
}

// Only plain positive decimal digits parse. Zero, signs, spaces and suffixes are refused, as is
// 18446744073709551615, while 9999999999999999999 is accepted.
TEST(WriteBuffersTest, BudgetSetting) {
  const std::vector<std::pair<std::string, std::optional<std::uint64_t>>> cases = {
      {"1048576", 1048576}, {"1", 1}, {"0", std::nullopt}, {"", std::nullopt},
      {"-5", std::nullopt}, {"+5", std::nullopt}, {" 5", std::nullopt}, {"5k", std::nullopt},
      {"18446744073709551615", std::nullopt}, {"9999999999999999999", 9999999999999999999u},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parse_buffer_budget(text), want) << text;
  // An unset or empty setting gives the default budget. Text that does not parse is an error
  // naming the variable.
  EXPECT_EQ(buffer_budget_from("4096").value(), 4096u);
  EXPECT_EQ(buffer_budget_from(nullptr).value(), default_buffer_budget());
  EXPECT_EQ(buffer_budget_from("").value(), default_buffer_budget());
  ASSERT_FALSE(buffer_budget_from("lots"));
  EXPECT_EQ(buffer_budget_from("lots").error().message(),
            "invalid VUSK_WRITE_BUFFER_BUDGET 'lots': expected a byte count, such as 268435456");
  // A quarter of the machine's memory at most.
  const auto physical = static_cast<std::uint64_t>(::sysconf(_SC_PHYS_PAGES)) *
                        static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  EXPECT_LE(default_buffer_budget(), physical / 4);
}

// The cache holds at most 10 bytes. find refreshes recency, so after reading a, inserting c (4
// more bytes on top of 8) evicts the least recent entry, b.
TEST(PacketCacheTest, BoundedLeastRecentlyUsed) {
  PacketCache cache(10);
  const auto a = cache.insert("a", "aaaa");
  cache.insert("b", "bbbb");
  EXPECT_TRUE(cache.find("a"));  // a is now the most recent
  cache.insert("c", "cccc");     // drops b
  EXPECT_FALSE(cache.find("b"));
  EXPECT_TRUE(cache.find("a"));
  EXPECT_TRUE(cache.find("c"));
  EXPECT_LE(cache.bytes(), 10u);
  // Too large to keep, but handed out; a dropped entry lives on for its holder.
  EXPECT_EQ(*cache.insert("big", std::string(11, 'x')), std::string(11, 'x'));
  EXPECT_FALSE(cache.find("big"));
  EXPECT_EQ(*a, "aaaa");
}

// No seal gives None. Text starting with "&." gives LocalKey. Anything else, even "&" or an empty
// string, gives RemoteKey.
TEST(CommitParts, SealModesAndTexts) {
  EXPECT_EQ(seal_mode_of(std::nullopt), SealMode::None);
  EXPECT_EQ(seal_mode_of(std::string("&.")), SealMode::LocalKey);
  EXPECT_EQ(seal_mode_of(std::string("&.abc")), SealMode::LocalKey);
  EXPECT_EQ(seal_mode_of(std::string("&")), SealMode::RemoteKey);
  EXPECT_EQ(seal_mode_of(std::string("oldest")), SealMode::RemoteKey);
  EXPECT_EQ(seal_mode_of(std::string("")), SealMode::RemoteKey);

  const std::vector<segment::HeaderField> stat = {{"Stat-Mode", "0644"}};
  // Headers come out as "Name: value" lines in the order Group, App, Location, TAI, then the stat
  // headers, each ending in a newline.
  const std::string text = build_add_headers("docs", "files", "notes/a.txt", "T", stat);
  EXPECT_EQ(text, "Group: docs\nApp: files\nLocation: notes/a.txt\nTAI: T\nStat-Mode: 0644\n");
  // The argument text drops the final newline. With a seal, "Seal-By: <seal>" is put first.
  EXPECT_EQ(add_arguments(text, std::nullopt),
            "Group: docs\nApp: files\nLocation: notes/a.txt\nTAI: T\nStat-Mode: 0644");
  EXPECT_EQ(add_arguments("Group: g\n", std::string_view("oldest")), "Seal-By: oldest\nGroup: g");

  // A TooLarge error code maps to the TooLarge kind. Any other error maps to Invalid and keeps its
  // message.
  EXPECT_EQ(map_chunk_write_error(Error(ErrorCode::TooLarge, "file too large for flat chunk manifest"))
                .kind(),
            TreeError::Kind::TooLarge);
  const TreeError invalid = map_chunk_write_error(Error("chunk manifest requires at least one chunk"));
  EXPECT_EQ(invalid.kind(), TreeError::Kind::Invalid);
  EXPECT_EQ(invalid.message(), "chunk manifest requires at least one chunk");
}

// Only the ErrorCode sets the class; an error with no code is Io whatever its text says.
TEST(TreeErrorTest, OtherIsClassifiedByCode) {
  using C = TreeError::OtherClass;
  EXPECT_EQ(TreeError::other(Error(ErrorCode::NotFound, "Packet not found")).other_class(), C::NotFound);
  EXPECT_EQ(TreeError::other(Error(ErrorCode::Forbidden, "FORBIDDEN: no")).other_class(), C::Forbidden);
  // The text alone decides nothing.
  EXPECT_EQ(TreeError::other(Error("NOT_FOUND lookalike")).other_class(), C::Io);
  EXPECT_EQ(TreeError::other(Error("connection error: refused")).other_class(), C::Io);
}

// Replies split on LF, a trailing CR is stripped, and empty lines are dropped.
TEST(HomeLinkTest, RepliesLines) {
  EXPECT_EQ(reply_lines("a\r\nb/\n\nc"), (std::vector<std::string>{"a", "b/", "c"}));
  EXPECT_TRUE(reply_lines("").empty());
}

// A scripted home: each connection answers from one shared script.
struct Script {
  // One queue of outcomes shared by every connection, each send taking the next.
  std::deque<HomeOutcome> outcomes;
  // Each send is recorded as "<COMMAND> <args>".
  std::vector<std::string> sent;
  // Counts connect calls, failed ones included.
  int connects = 0;
  // Queued results for the next connects; once it is empty, connecting succeeds.
  std::deque<Result<void>> connect_results;
};

class ScriptedConnection : public HomeConnection {
 public:
  explicit ScriptedConnection(Script& script) : script_(script) {}
  HomeOutcome send(const HomeRequest& request) override {
    script_.sent.push_back(std::string(request.command_word()) + " " + request.args);
    // Each send takes the next scripted outcome in order, whichever connection sends it.
    HomeOutcome out = std::move(script_.outcomes.front());
    script_.outcomes.pop_front();
    return out;
  }

 private:
  Script& script_;
};

class ScriptedConnector : public HomeConnector {
 public:
  explicit ScriptedConnector(Script& script) : script_(script) {}
  Result<std::unique_ptr<HomeConnection>> connect() override {
    // The count goes up before a scripted failure can return, so refused connects are counted too.
    ++script_.connects;
    if (!script_.connect_results.empty()) {
      auto result = std::move(script_.connect_results.front());
      script_.connect_results.pop_front();
      if (!result) return Unexpected(std::move(result).error());
    }
    return std::unique_ptr<HomeConnection>(std::make_unique<ScriptedConnection>(script_));
  }

 private:
  Script& script_;
};

// The flag after the result is false here and true in lost(); the tests below show that true makes
// the link treat the connection as lost.
HomeOutcome lines_reply() { return {HomeReply{HomeReply::Kind::Lines, "ok", "Lines"}, false}; }
HomeOutcome lost() { return {Unexpected(Error("connection error: reset")), true}; }

// A link with no connector fails with "no remote configured". Otherwise it connects only on the
// first send. The second send's loss triggers the callback once, a reconnect (connects 2) and a
// resend, which the third outcome answers.
TEST(HomeLinkTest, LazyConnectionAndOneReconnect) {
  EXPECT_EQ(HomeLink(nullptr, {}).send({}).error().message(), "no remote configured");

  Script script;
  std::vector<std::string> reconnects;
  HomeLink link(std::make_shared<ScriptedConnector>(script),
                [&](const HomeRequest& request, const Error& error) {
                  reconnects.push_back(std::string(request.command_word()) + ": " + error.message());
                });
  EXPECT_EQ(script.connects, 0);
  script.outcomes = {lines_reply(), lost(), lines_reply()};
  ASSERT_TRUE(link.send({HomeRequest::Command::Store, {}, "p"}));
  EXPECT_EQ(script.connects, 1);
  ASSERT_TRUE(link.send({HomeRequest::Command::Store, {}, "p"}));
  EXPECT_EQ(script.connects, 2);
  EXPECT_EQ(reconnects, (std::vector<std::string>{"STORE: connection error: reset"}));

  // An answered failure is final at once; a second loss too.
  script.outcomes = {{Unexpected(Error(ErrorCode::Forbidden, "FORBIDDEN: no")), false}};
  EXPECT_EQ(link.send({HomeRequest::Command::Store, {}, "p"}).error().code(), ErrorCode::Forbidden);
  EXPECT_EQ(script.sent.size(), 4u);
  // The first loss gets one reconnect and resend. The second loss is final: sent goes from 4 to 6
  // and the link is left disconnected.
  script.outcomes = {lost(), lost()};
  EXPECT_FALSE(link.send({HomeRequest::Command::Add, "h", "d"}));
  EXPECT_EQ(script.sent.size(), 6u);
  EXPECT_FALSE(link.connected());

  // The reconnect's own failure is the result.
  script.outcomes = {lost()};
  // The first connect succeeds but its send is lost. The reconnect then draws the refusal, which
  // is what send returns.
  script.connect_results = {Result<void>(), Unexpected(Error("connection error: refused"))};
  EXPECT_EQ(link.send({HomeRequest::Command::Get, "x", {}}).error().message(),
            "connection error: refused");
}

// argv[0] is skipped. A value option takes the next argument verbatim, even "--rw", and a later
// value replaces an earlier one, so home ends as "--rw". "--home=a" is not split. "-h" anywhere
// asks for help.
TEST(OptionWalker, WalksTheTable) {
  std::string home;
  bool rw = false;
  const std::vector<OptionSpec> options = {
      {"--home", true, [&](std::string_view v) { home = std::string(v); }},
      {"--rw", false, [&](std::string_view) { rw = true; }},
  };
  const std::vector<std::string> ok = {"prog", "--home", "a", "--rw", "--home", "--rw"};
  ASSERT_TRUE(walk_options(ok, options));
  EXPECT_EQ(home, "--rw");
  EXPECT_TRUE(rw);
  const std::vector<std::string> missing = {"prog", "--home"};
  EXPECT_EQ(walk_options(missing, options).error().message(), "--home requires a value");
  const std::vector<std::string> unknown = {"prog", "extra"};
  EXPECT_EQ(walk_options(unknown, options).error().message(), "unknown option: extra");
  const std::vector<std::string> equals = {"prog", "--home=a"};
  EXPECT_EQ(walk_options(equals, options).error().message(), "unknown option: --home=a");
  const std::vector<std::string> help = {"prog", "x", "-h"};
  EXPECT_TRUE(asks_for_help(help));
  EXPECT_FALSE(asks_for_help(ok));
}

// "ring2:/<user>|<pass>" takes its group from the root URC: "//team/app" gives
// "ring2:team/bob|pw", while "//" has no group and is refused. The error for a bad signer must not
// contain the password.
TEST(SignerResolution, ContextualSigner) {
  EXPECT_EQ(resolve_contextual_signer("anyone", "//").value(), "anyone");
  EXPECT_EQ(resolve_contextual_signer("ring2:/bob|pw", "//").error().message(),
            "ring2:/<user>|<pass> requires a root URC with a group");
  EXPECT_EQ(resolve_contextual_signer("ring2:/bob|pw", "//team/app").value(), "ring2:team/bob|pw");
  EXPECT_TRUE(resolve_contextual_signer("ring2:/bob|pw", "no urc")
                  .error()
                  .message()
                  .starts_with("invalid root URC: "));
  const auto bad = resolve_contextual_signer("rng1:me|hunter2", "no urc");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("invalid signer: ")) << bad.error().message();
  EXPECT_FALSE(bad.error().mentions("hunter2")) << bad.error().message();
}

// A greet failure flagged true is reported as a connect failure, and one flagged false as a HELLO
// failure, each with the home's error appended.
TEST(SignerResolution, GreetsTheHome) {
  const GreetHome refused = [](const client::Signer&) -> Result<client::Signer, GreetFailure> {
    return Unexpected(GreetFailure{true, Error("connection error: refused")});
  };
  EXPECT_EQ(resolve_signer_key("anyone", refused).error().message(),
            "failed to connect for signer resolution: connection error: refused");
  const GreetHome no_hello = [](const client::Signer&) -> Result<client::Signer, GreetFailure> {
    return Unexpected(GreetFailure{false, Error("UNAUTHORIZED: no")});
  };
  EXPECT_EQ(resolve_signer_key("anyone", no_hello).error().message(),
            "HELLO failed during signer resolution: UNAUTHORIZED: no");
  const GreetHome greets = [](const client::Signer& s) -> Result<client::Signer, GreetFailure> {
    return s;
  };
  EXPECT_TRUE(resolve_signer_key("anyone", greets));
}

// Only lines starting "+ " count, and the last segment must have the P.<x>.H3 form: "P.abc" and
// lines with a "-" or no space are skipped.
TEST(SyncLines, OnlyAddedHashes) {
  EXPECT_EQ(watch_line_hash("+ //g/a/x/|/plex/0000000001:000000000/P.abc.H3"), "P.abc.H3");
  EXPECT_EQ(watch_line_hash("- //g/a/x/|/plex/0000000001:000000000/P.abc.H3"), std::nullopt);
  EXPECT_EQ(watch_line_hash("+ //g/a/x/|/plex/0000000001:000000000/P.abc"), std::nullopt);
  EXPECT_EQ(watch_line_hash("+P.abc.H3"), std::nullopt);
  EXPECT_EQ(watch_line_hash("hello"), std::nullopt);
}

}  // namespace
}  // namespace vusk::fsmodel
