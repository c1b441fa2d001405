// What the SQLite backend keeps in its tables: the rows of a fresh
// database, the rows one stored Seal adds and moves, bytewise location
// matching, transactions under injected statement failures, and a writer
// killed with SIGKILL.

#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <iostream>
#include <map>
#include <sstream>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include "recording_events.hpp"
#include "vusk/testsupport/temp_dir.hpp"
#include "test_keys.hpp"
#include "test_loops.hpp"
#include "vusk/common/log.hpp"
#include "vusk/packet/build.hpp"
#include "vusk/packet/packet.hpp"
#include "vusk/packet/thin.hpp"
#include "vusk/packet/urc.hpp"
#include "vusk/vuskd/repository/sqlite_repository.hpp"
#include "vusk/vuskd/repository/store_rules.hpp"

namespace vusk::vuskd::repository {
namespace {

using testing::RecordingEvents;
using vusk::testsupport::TempDir;

// Fixed TAI second count that the repository's clock returns through now_tai_seconds; test packets
// are stamped relative to it, such as kNow - 20, so each one lies in the repository's past.
constexpr std::uint64_t kNow = 1800000000;

// Formats whole seconds as a TAI string with nine zero digits of fraction after the colon, so
// tai_at(5) gives "5:000000000".
std::string tai_at(std::uint64_t seconds) { return fmt::format("{}:000000000", seconds); }

// Holds one repository together with the event recorder and loops it was opened with. Members are
// destroyed in reverse order, so repo goes before loops and events.
struct Opened {
  std::shared_ptr<RecordingEvents> events = std::make_shared<RecordingEvents>();
  testing::TestLoops loops;  // never run
  std::shared_ptr<SqliteRepository> repo;
};

// Opens or creates the database at name with the fixed clock and the recorder. On failure it
// records a gtest failure and returns null, so callers ASSERT on the result.
std::unique_ptr<Opened> open(const std::string& name) {
  auto o = std::make_unique<Opened>();
  SqliteOptions options;
  // A PHC parameter string with the smallest Argon2id costs, passed straight to new_with_phc.
  options.phc = "$argon2id$v=19$m=8,t=1,p=1$";
  options.events = o->events;
  options.now_tai_seconds = [] { return kNow; };
  // The repository gets the executor of loops that are never run, so any work it posts there stays
  // queued.
  auto repo = SqliteRepository::new_with_phc(name, options, o->loops.executor());
  EXPECT_TRUE(repo) << repo.error().full();
  if (!repo) return nullptr;
  o->repo = *repo;
  // Drains the events posted while the database was opened, so each test sees only the events of
  // its own operations.
  o->events->take();
  return o;
}

// A second, plain connection to the same file, as an outside reader.
class RawDb {
 public:
  // Opened with default flags on the same path, so it reads whatever the repository has committed
  // to the file or its WAL.
  explicit RawDb(const std::string& path) { sqlite3_open(path.c_str(), &db_); }
  ~RawDb() { sqlite3_close(db_); }
  RawDb(const RawDb&) = delete;
  RawDb& operator=(const RawDb&) = delete;

  // The first column of every row, as text ("NULL" for NULL).
  std::vector<std::string> column(const std::string& sql) {
    // Collects every row; stepping stops at the first result that is not a row, including an
    // error.
    std::vector<std::string> out;
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr), SQLITE_OK)
        << sqlite3_errmsg(db_);
    // st is null when prepare failed, which skips the loop; the EXPECT above has already reported
    // that failure.
    while (st && sqlite3_step(st) == SQLITE_ROW) {
      const auto* text = sqlite3_column_text(st, 0);
      out.push_back(text ? reinterpret_cast<const char*>(text) : "NULL");
    }
    sqlite3_finalize(st);
    return out;
  }
  // The first row's columns, joined by spaces.
  std::string row(const std::string& sql) {
    // Stays empty when prepare fails or the query yields no row.
    std::string out;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW) {
      for (int i = 0; i < sqlite3_column_count(st); ++i) {
        const auto* text = sqlite3_column_text(st, i);
        out += (i > 0 ? " " : "") + std::string(text ? reinterpret_cast<const char*>(text) : "NULL");
      }
    }
    sqlite3_finalize(st);
    return out;
  }
  std::string one(const std::string& sql) {
    auto rows = column(sql);
    // Returns an empty string for no rows, and "NULL" for a NULL first value, because column maps
    // NULL to that text.
    return rows.empty() ? "" : rows[0];
  }
  // The frames the WAL holds now, as a checkpoint reports them; -1 while
  // another checkpoint keeps this one from running, asked again a while.
  int wal_frames() {
    // Starts at -1 and stays there until a checkpoint step returns a row. It retries every 10 ms,
    // up to 1000 times (about ten seconds).
    int frames = -1;
    for (int attempt = 0; attempt < 1000 && frames < 0; ++attempt) {
      if (attempt > 0) usleep(10000);
      sqlite3_stmt* st = nullptr;
      if (sqlite3_prepare_v2(db_, "PRAGMA wal_checkpoint(PASSIVE)", -1, &st, nullptr) ==
              SQLITE_OK &&
          sqlite3_step(st) == SQLITE_ROW) {
        // Column 1 of the wal_checkpoint row is the number of frames in the log.
        frames = sqlite3_column_int(st, 1);
      }
      sqlite3_finalize(st);
    }
    return frames;
  }
  // std::stoi throws when one returns an empty string, for example when the table does not exist.
  int count(const std::string& table) { return std::stoi(one("SELECT count(*) FROM " + table)); }
  void exec(const std::string& sql) {
    // SQLite allocates the error message; sqlite3_free releases it, and freeing null is allowed.
    char* message = nullptr;
    EXPECT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message), SQLITE_OK)
        << (message ? message : "");
    sqlite3_free(message);
  }
  // Row counts of the six tables the tests compare before and after an operation.
  std::map<std::string, int> counts() {
    std::map<std::string, int> out;
    for (const char* t : {"packets", "coordinate_index", "tips", "plex_seal_refs",
                          "blob_plex_refs", "detached"}) {
      out[t] = count(t);
    }
    return out;
  }

 private:
  sqlite3* db_ = nullptr;
};

// The packet hash of bytes, copied into an owned string.
std::string hash_of(const std::string& bytes) {
  return std::string(packet::Packet::from_trusted(bytes).pkt_hash());
}

// Checks the schema, the rows a fresh database is bootstrapped with, and that opening it again
// adds or changes no row.
TEST(SqliteRepository, FreshDatabaseRowsAndReopening) {
  TempDir dir;
  const std::string path = dir.path() + "/vusk.db";
  auto first = open(path);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->repo->backend_name(), "sqlite");
  RawDb raw(path);
  // Ordering by rowid lists objects in creation order. The condition sql IS NOT NULL leaves out
  // SQLite's automatic indexes, whose sql is NULL.
  EXPECT_EQ(raw.column("SELECT type || ' ' || name FROM sqlite_master WHERE sql IS NOT NULL "
                       "ORDER BY rowid"),
            (std::vector<std::string>{
                "table packets", "table coordinate_index", "table plex_seal_refs",
                "table blob_plex_refs", "table detached", "table tips",
                "index idx_packets_type", "index idx_coord_lookup", "index idx_coord_tai",
                "index idx_refs_plex", "index idx_blob_plex_refs_blob"}));
  // Row counts of a freshly bootstrapped database; the second open must leave them unchanged.
  const std::map<std::string, int> want{{"packets", 11},       {"coordinate_index", 10},
                                        {"tips", 15},          {"plex_seal_refs", 5},
                                        {"blob_plex_refs", 0}, {"detached", 0}};
  EXPECT_EQ(raw.counts(), want);
  // The empty Blob's packet row must hold thin bytes of exactly this length.
  EXPECT_EQ(raw.one("SELECT length(thin_bytes) FROM packets WHERE hash = '" +
                    std::string(packet::kEmptyBlobHash) + "'"),
            "71");
  // Taking the first four characters folds "seal" and every "seal:<key>" kind into "seal", so the
  // bootstrap tips are only of the any and seal kinds.
  EXPECT_EQ(raw.column("SELECT DISTINCT substr(tip_type, 1, 4) FROM tips ORDER BY 1"),
            (std::vector<std::string>{"any", "seal"}));
  EXPECT_EQ(raw.one("SELECT count(*) FROM tips WHERE tip_type = 'plex'"), "0");
  EXPECT_EQ(raw.one("PRAGMA journal_mode"), "wal");
  // Hash and created_at joined into one string. Equal lists after reopening show that no bootstrap
  // row was written again with a new timestamp.
  const auto before = raw.column("SELECT hash || created_at FROM packets ORDER BY hash");
  // The first repository is closed before the second opens; raw keeps its own connection
  // throughout.
  first.reset();
  auto second = open(path);
  ASSERT_TRUE(second);
  EXPECT_EQ(raw.counts(), want);
  EXPECT_EQ(raw.column("SELECT hash || created_at FROM packets ORDER BY hash"), before);
}

// Each ":memory:" open is a new empty database, so the bootstrap must run again each time, and the
// root listing "//" must give "repo/".
TEST(SqliteRepository, MemoryDatabaseBootstrapsOnEveryStart) {
  for (int i = 0; i < 2; ++i) {
    auto o = open(":memory:");
    ASSERT_TRUE(o);
    auto listed = o->repo->list(*packet::URC::parse("//"), acl::Identity());
    ASSERT_TRUE(listed);
    EXPECT_EQ(*listed, std::vector<std::string>{"repo/"});
  }
}

TEST(SqliteRepository, StoredSealAddsItsRowsAndMovesItsTips) {
  TempDir dir;
  const std::string path = dir.path() + "/vusk.db";
  auto o = open(path);
  ASSERT_TRUE(o);
  const auto k = testing::signer(1);
  // The Plex is older than the Seal at the same coordinate (kNow - 20 against kNow - 10), so the
  // Seal becomes the newest version.
  const std::string plex = *packet::create_plex("u", "a", "l", tai_at(kNow - 20), {}, "older");
  const std::string seal =
      *packet::create_seal(k.signing_key, "u", "a", "l", tai_at(kNow - 10), {}, "newer");
  ASSERT_TRUE(o->repo->store(plex, acl::Identity()));
  RawDb raw(path);
  auto before = raw.counts();
  ASSERT_TRUE(o->repo->store(seal, acl::Identity()));
  auto after = raw.counts();
  // Only the Seal's deltas are counted, because the Plex was stored before the first snapshot.
  EXPECT_EQ(after["coordinate_index"] - before["coordinate_index"], 2);
  EXPECT_EQ(after["plex_seal_refs"] - before["plex_seal_refs"], 1);
  EXPECT_EQ(after["packets"] - before["packets"], 3);
  const std::string s = hash_of(seal), p = hash_of(plex);
  // Sorted by tip_type, the Seal holds the any, seal and per-key seal tips, while the plex tip
  // stays on the stored Plex.
  EXPECT_EQ(raw.column("SELECT tip_type || ' ' || hash FROM tips WHERE group_name = 'u' "
                       "ORDER BY tip_type"),
            (std::vector<std::string>{"any " + s, "plex " + p, "seal " + s,
                                      "seal:" + k.verification_key + " " + s}));

  // Detaching the Plex records it and its Blob, which no indexed Plex
  // carries any more; a second detach after storing it again keeps them.
  const std::string blob = hash_of(plex.substr(plex.rfind("\xF0\x9F\x96\xA7: B.")));
  ASSERT_TRUE(o->repo->detach(p, acl::Identity()));
  // Snapshot with detached_at. If it is unchanged after the second detach, that detach kept the
  // earlier rows and did not rewrite their timestamps.
  const auto detached = raw.column("SELECT hash || detached_at FROM detached ORDER BY hash");
  EXPECT_EQ(raw.column("SELECT hash FROM detached ORDER BY hash"),
            (std::vector<std::string>{blob, p}));
  // Detaching removed the Plex's Blob reference, and storing the Plex again restores it.
  EXPECT_EQ(raw.one("SELECT count(*) FROM blob_plex_refs WHERE plex_hash = '" + p + "'"), "0");
  ASSERT_TRUE(o->repo->store(plex, acl::Identity()));
  EXPECT_EQ(raw.one("SELECT count(*) FROM blob_plex_refs WHERE plex_hash = '" + p + "'"), "1");
  ASSERT_TRUE(o->repo->detach(p, acl::Identity()));
  EXPECT_EQ(raw.column("SELECT hash || detached_at FROM detached ORDER BY hash"), detached);
}

// Locations contain LIKE's wildcards "_" and "%" and differ in case. The expected listings match
// none of them as patterns: "//u/a/a/" finds only "a/x".
TEST(SqliteRepository, LocationsMatchBytewiseWithoutPatterns) {
  auto o = open(":memory:");
  ASSERT_TRUE(o);
  for (const char* l : {"a_b", "axb/c", "A", "a/x", "a%"}) {
    ASSERT_TRUE(o->repo->store(*packet::create_plex("u", "a", l, tai_at(kNow - 5), {}, l),
                               acl::Identity()));
  }
  struct Case {
    const char* urc;
    std::vector<std::string> want;
  };
  // The root listing is in byte order: "A" (0x41) first, then "a%/" before "a/" ('%' is 0x25, '/'
  // is 0x2F), then "a_b/" ('_' is 0x5F) and "axb/" ('x' is 0x78). A leaf location lists "|/".
  const std::vector<Case> cases = {
      {"//u/a/a_b/", {"|/"}},
      {"//u/a/A/", {"|/"}},
      {"//u/a/a/", {"x/"}},
      {"//u/a/a%/", {"|/"}},
      {"//u/a/", {"A/", "a%/", "a/", "a_b/", "axb/"}},
  };
  for (const Case& c : cases) {
    auto listed = o->repo->list(*packet::URC::parse(c.urc), acl::Identity());
    ASSERT_TRUE(listed) << c.urc;
    EXPECT_EQ(*listed, c.want) << c.urc;
  }
}

// A tip moves only to a newer version: by TAI, then by hash, bytewise,
// whatever order the versions are stored in.
TEST(SqliteRepository, TipsMoveOnlyToNewerVersionsWhateverTheStoreOrder) {
  const auto k = testing::signer(1);
  const std::string older = *packet::create_plex("u", "a", "l", tai_at(kNow - 20), {}, "older");
  const std::string newer = *packet::create_plex("u", "a", "l", tai_at(kNow - 10), {}, "newer");
  const std::string twin = *packet::create_plex("u", "a", "l", tai_at(kNow - 10), {}, "twin");
  // newer and twin share one TAI, so the tie goes to the higher hash; both store orders must end
  // on that same version.
  const std::string high = std::max(hash_of(newer), hash_of(twin));
  const std::string seal_old =
      *packet::create_seal(k.signing_key, "u", "a", "l", tai_at(kNow - 30), {}, "old seal");
  struct Case {
    std::vector<std::string> stores;
    std::string plex_tip, any_tip, key_tip;
  };
  // In the last case the Seal is older than the Plex, so it moves only its key's tip, and the plex
  // and any tips stay on newer.
  const std::vector<Case> cases{
      {{newer, older}, hash_of(newer), hash_of(newer), ""},
      {{older, newer}, hash_of(newer), hash_of(newer), ""},
      {{newer, twin}, high, high, ""},
      {{twin, newer}, high, high, ""},
      {{newer, seal_old}, hash_of(newer), hash_of(newer), hash_of(seal_old)},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    // Each case gets its own directory, so store orders never share a database.
    TempDir dir;
    const std::string path = dir.path() + "/vusk.db";
    auto o = open(path);
    ASSERT_TRUE(o);
    for (const std::string& bytes : cases[i].stores) ASSERT_TRUE(o->repo->store(bytes, acl::Identity()));
    RawDb raw(path);
    // Returns an empty string when the kind has no tip row, which is what key_tip expects for
    // cases without a Seal.
    auto tip = [&](const std::string& kind) {
      return raw.one("SELECT hash FROM tips WHERE group_name = 'u' AND tip_type = '" + kind + "'");
    };
    EXPECT_EQ(tip("plex"), cases[i].plex_tip);
    EXPECT_EQ(tip("any"), cases[i].any_tip);
    EXPECT_EQ(tip("seal:" + k.verification_key), cases[i].key_tip);
  }
}

// Stores from many threads while others read: every read that starts after
// a store returned sees it, by hash, at its coordinate and in the listing;
// the WAL is copied back as it fills instead of growing with every store.
TEST(SqliteRepository, ReadsSeeEveryReturnedStoreUnderConcurrentWrites) {
  TempDir dir;
  const std::string path = dir.path() + "/vusk.db";
  auto o = open(path);
  ASSERT_TRUE(o);
  constexpr int kThreads = 8;
  constexpr int kEach = 150;  // about 10 WAL frames per store
  // Built before the threads start, so the threads only store and read.
  std::vector<std::vector<std::string>> packets(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kEach; ++i) {
      // The thread and index make each payload unique; the 512 'x' bytes add size.
      const std::string data = fmt::format("{} {} {}", t, i, std::string(512, 'x'));
      packets[t].push_back(
          *packet::create_plex("u", "k", fmt::format("t{}", t), tai_at(kNow - 1000 + i), {}, data));
    }
  }
  // Threads report problems into a shared list under this mutex; the list is checked after every
  // thread has joined.
  std::mutex fault_mutex;
  std::vector<std::string> faults;
  auto fault = [&](std::string what) {
    std::lock_guard<std::mutex> guard(fault_mutex);
    faults.push_back(std::move(what));
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value, so each thread keeps its own index; everything else is shared by
    // reference.
    threads.emplace_back([&, t] {
      const auto at = *packet::URC::parse(fmt::format("//u/k/t{}/", t));
      const auto listing = *packet::URC::parse(fmt::format("//u/k/t{}/|/plex/", t));
      for (const std::string& bytes : packets[t]) {
        if (auto stored = o->repo->store(bytes, acl::Identity()); !stored) {
          fault("store: " + stored.error().full());
        }
        // A URC of "////" followed by a hash addresses a packet by hash alone.
        auto by_hash = o->repo->get(*packet::URC::parse("////" + hash_of(bytes)), acl::Identity());
        if (!by_hash || *by_hash != bytes) {
          fault("by hash: " + (by_hash ? std::string("other bytes") : by_hash.error().full()));
        }
        // The thread is the only writer to its location and stores in TAI order, so the tip must
        // be exactly the bytes it just stored.
        auto tip = o->repo->get(at, acl::Identity());
        if (!tip || *tip != bytes) {
          fault("tip: " + (tip ? std::string("other bytes") : tip.error().full()));
        }
        // The expectation requires the newest version to come last in the plex listing, as its TAI
        // followed by "/".
        auto listed = o->repo->list(listing, acl::Identity());
        const std::string tai(packet::Packet::from_trusted(bytes).unpack().tai.value_or(""));
        if (!listed || listed->empty() || listed->back() != tai + "/") {
          fault("listing: " + (listed ? fmt::format("{}", fmt::join(*listed, " "))
                                      : listed.error().full()));
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(faults, std::vector<std::string>());
  RawDb raw(path);
  // 8 threads times 150 stores gives 1200 coordinate rows.
  EXPECT_EQ(raw.one("SELECT count(*) FROM coordinate_index WHERE group_name = 'u'"),
            std::to_string(kThreads * kEach));

  // Steady writes with no reader in the way: the WAL starts over before it
  // holds much more than 3,000 frames; unchecked it would keep all 4,000.
  for (int i = 0; i < 400; ++i) {
    const std::string data = fmt::format("steady {} {}", i, std::string(512, 'y'));
    ASSERT_TRUE(o->repo->store(
        *packet::create_plex("u", "s", "l", tai_at(kNow - 1000 + i), {}, data), acl::Identity()));
  }
  // A passive checkpoint from the outside connection reports how many frames the WAL holds after
  // the steady writes.
  const int frames = raw.wal_frames();
  // -1 would mean the checkpoint never got to run within its retries.
  EXPECT_GE(frames, 0);
  EXPECT_LT(frames, 3600);
}

// A tip kind without its row, read from a reader connection, is still
// recorded as the writer would record it.
TEST(SqliteRepository, ReadingAnUnrecordedTipRecordsIt) {
  TempDir dir;
  const std::string path = dir.path() + "/vusk.db";
  auto o = open(path);
  ASSERT_TRUE(o);
  const auto k = testing::signer(4);
  const std::string seal =
      *packet::create_seal(k.signing_key, "u", "a", "l", tai_at(kNow - 10), {}, "only a Seal");
  ASSERT_TRUE(o->repo->store(seal, acl::Identity()));
  RawDb raw(path);
  // Storing only a Seal leaves no plex tip row for the group.
  EXPECT_EQ(raw.one("SELECT count(*) FROM tips WHERE tip_type = 'plex' AND group_name = 'u'"), "0");
  auto plex = o->repo->get(*packet::URC::parse("//u/a/l/|/plex/"), acl::Identity());
  ASSERT_TRUE(plex) << plex.error().full();
  // The expected Plex is the Seal's bytes from the first occurrence of that byte sequence to the
  // end.
  const std::string nested = seal.substr(seal.find("\xF0\x9F\x96\xA7: P."));
  EXPECT_EQ(*plex, nested);
  // The read wrote the missing tip row, with the nested Plex's hash.
  EXPECT_EQ(raw.one("SELECT hash FROM tips WHERE tip_type = 'plex' AND group_name = 'u'"),
            hash_of(nested));
}

// Each GET reads in one transaction on its reader; found, missing or
// failing halfway, it ends that transaction, so no reader keeps the WAL
// from being copied back whole and started over.
TEST(SqliteRepository, GetsOfEveryOutcomeLeaveNoReaderOnTheWal) {
  TempDir dir;
  const std::string path = dir.path() + "/vusk.db";
  auto o = open(path);
  ASSERT_TRUE(o);
  const std::string kept = *packet::create_plex("u", "a", "kept", tai_at(kNow - 10), {}, "kept");
  const std::string broken =
      *packet::create_plex("u", "a", "broken", tai_at(kNow - 10), {}, "its Blob goes missing");
  ASSERT_TRUE(o->repo->store(kept, acl::Identity()));
  ASSERT_TRUE(o->repo->store(broken, acl::Identity()));
  RawDb raw(path);
  // Finds the broken Plex's Blob through blob_plex_refs and deletes its packet row behind the
  // repository's back, so reads of that Plex fail partway through.
  const std::string blob_hash = raw.one(
      "SELECT blob_hash FROM blob_plex_refs WHERE plex_hash = '" + hash_of(broken) + "'");
  ASSERT_FALSE(blob_hash.empty());
  raw.exec("DELETE FROM packets WHERE hash = '" + blob_hash + "'");

  auto get = [&](const std::string& urc) {
    return o->repo->get(*packet::URC::parse(urc), acl::Identity());
  };
  // Covers reads by hash, by location and by full versioned path that find their packet, one that
  // finds nothing, and two that fail after finding the Plex.
  const struct {
    std::string urc;
    std::string outcome;  // the bytes, or the error's message
  } cases[] = {
      {"////" + hash_of(kept), kept},
      {"//u/a/kept/", kept},
      {"//u/a/kept/|/plex/" + tai_at(kNow - 10) + "/" + hash_of(kept), kept},
      {"//u/a/nothing/", "Packet not found"},
      {"////" + hash_of(broken), "Blob not found"},
      {"//u/a/broken/", "Blob not found"},
  };
  for (const auto& c : cases) {
    auto got = get(c.urc);
    // The result and the error message are folded into one string, so one comparison covers
    // success and failure.
    EXPECT_EQ(got ? *got : got.error().message(), c.outcome) << c.urc;
  }

  // Asked again while the daemon's own checkpoint runs; a reader left in
  // a transaction would keep it busy every time.
  std::string result;
  // A TRUNCATE checkpoint's row is busy flag, log frames and checkpointed frames. "0 0 0" means it
  // was not blocked and the WAL was emptied. It retries every 10 ms for about one second.
  for (int attempt = 0; attempt < 100 && result != "0 0 0"; ++attempt) {
    if (attempt > 0) usleep(10000);
    result = raw.row("PRAGMA wal_checkpoint(TRUNCATE)");
  }
  EXPECT_EQ(result, "0 0 0");
}

// A statement failing midway leaves none of the operation's rows; the
// store given again completes and posts its line once.
TEST(SqliteRepository, FailingStatementRollsBackTheWholeOperation) {
  const auto k = testing::signer(2);
  const std::string plex = *packet::create_plex("u", "a", "f", tai_at(kNow - 30), {}, "data");
  const std::string seal =
      *packet::create_seal(k.signing_key, "u", "a", "f", tai_at(kNow - 20), {}, "sealed");
  struct Case {
    const char* name;
    std::vector<std::string> setup;  // stored first
    const char* fault;               // trigger body target
    bool detach;                     // detach the packet instead of storing it
    std::string packet;
  };
  // Each trigger aborts at one step of a store or detach; setup stores the packets that the step
  // needs to exist first.
  const std::vector<Case> cases = {
      {"StorePlexFailsAtTips", {}, "BEFORE INSERT ON tips", false, plex},
      {"StorePlexFailsAtBlobRef", {}, "BEFORE INSERT ON blob_plex_refs", false, plex},
      {"StoreSealFailsAtSealRef", {}, "BEFORE INSERT ON plex_seal_refs", false, seal},
      {"StoreSealFailsAtTips", {plex}, "BEFORE INSERT ON tips", false, seal},
      {"DetachFailsAtTipRecomputation", {plex, seal}, "BEFORE DELETE ON tips", true, seal},
      {"DetachFailsAtDetachedRow", {plex, seal}, "BEFORE INSERT ON detached", true, plex},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.path() + "/vusk.db";
    auto o = open(path);
    ASSERT_TRUE(o);
    for (const std::string& p : c.setup) ASSERT_TRUE(o->repo->store(p, acl::Identity()));
    // Drops the events of the setup stores, so later takes show only what the tested operation
    // posted.
    o->events->take();
    RawDb raw(path);
    // Rows of all six tables, each table closed by "|", so a row that moved from one table to
    // another still changes the dump.
    const auto dump = [&] {
      std::vector<std::string> rows;
      for (const char* sql :
           {"SELECT hash FROM packets ORDER BY hash", "SELECT hash FROM coordinate_index ORDER BY hash",
            "SELECT tip_type || hash FROM tips ORDER BY 1",
            "SELECT plex_hash || seal_hash FROM plex_seal_refs ORDER BY 1",
            "SELECT blob_hash || plex_hash FROM blob_plex_refs ORDER BY 1",
            "SELECT hash FROM detached ORDER BY 1"}) {
        for (std::string& r : raw.column(sql)) rows.push_back(std::move(r));
        rows.emplace_back("|");
      }
      return rows;
    };
    const auto before = dump();
    // RAISE(ABORT, ...) fails the statement that fires the trigger with the message "injected",
    // which the error must carry.
    raw.exec(fmt::format("CREATE TRIGGER fault {} BEGIN SELECT RAISE(ABORT, 'injected'); END",
                         c.fault));
    const std::string hash = hash_of(c.packet);
    auto run = [&]() -> Result<void> {
      return c.detach ? o->repo->detach(hash, acl::Identity())
                      : o->repo->store(c.packet, acl::Identity());
    };
    auto failed = run();
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().full().find("injected"), std::string::npos) << failed.error().full();
    // An unchanged dump shows that the whole operation was rolled back, not only the statement
    // that failed.
    EXPECT_EQ(dump(), before);
    // A failed operation posts no event.
    EXPECT_EQ(o->events->take(), std::vector<std::string>());
    // Without the trigger, the same call must succeed and post exactly one watch line: "+ " for a
    // store or "- " for a detach, then the versioned coordinate.
    raw.exec("DROP TRIGGER fault");
    ASSERT_TRUE(run());
    const auto vc = versioned_coordinate(packet::Packet::from_trusted(c.packet));
    ASSERT_TRUE(vc);
    EXPECT_EQ(o->events->take("watch"),
              std::vector<std::string>{(c.detach ? "- " : "+ ") + *vc});
  }
}

// ---- a writer killed with SIGKILL -------------------------------------------

// The i-th packet of the crash run: mostly Plexes, every fifth a Seal.
std::string crash_packet(std::size_t i) {
  // One static signer serves every call. Indexes 4, 9, 14 and so on give Seals; locations cycle
  // through l0 to l6, and the TAI rises with i.
  static const auto signer = testing::signer(3);
  const std::string data = fmt::format("{} {}", i, std::string(2048, 'x'));
  const std::string tai = tai_at(1700000000 + i);
  const std::string location = fmt::format("l{}", i % 7);
  return i % 5 == 4 ? *packet::create_seal(signer.signing_key, "u", "k", location, tai, {}, data)
                    : *packet::create_plex("u", "k", location, tai, {}, data);
}

// Fifty times, a forked child stores and detaches packets until it is killed. The parent then
// checks the file's integrity and that every acknowledged store can still be read.
TEST(SqliteCrash, KilledWriterLeavesAConsistentDatabase) {
  TempDir dir;
  const std::string path = dir.path() + "/vusk.db";
  { ASSERT_TRUE(open(path)); }  // bootstrapped once, before any child
  // Made once: a Seal's signature differs each time it is made.
  std::vector<std::string> packets;
  // Built once in the parent, so the parent's checks and each child use the same bytes.
  for (std::size_t i = 0; i < 1000; ++i) packets.push_back(crash_packet(i));
  // The fixed seed makes the sequence of kill delays the same on every run of the test.
  std::mt19937 rng(11);
  std::size_t first = 0;
  for (int run = 0; run < 50 && first < packets.size(); ++run) {
    int fds[2];
    // Through the pipe the child reports, as a 32-bit index, each packet whose store (and detach,
    // if any) has returned.
    ASSERT_EQ(pipe(fds), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    // Exit codes 2 to 5 tell the failures apart; _exit skips destructors and atexit handlers in
    // the forked copy.
    if (child == 0) {
      close(fds[0]);
      auto o = open(path);
      if (!o) _exit(2);
      for (std::size_t i = first; i < packets.size(); ++i) {
        const std::string& bytes = packets[i];
        if (!o->repo->store(bytes, acl::Identity())) _exit(3);
        // Every third packet is detached again at once.
        if (i % 3 == 2 && !o->repo->detach(hash_of(bytes), acl::Identity())) _exit(4);
        // Written only after the store and the optional detach have both returned, so an index on
        // the pipe means that work is committed.
        const auto done = static_cast<std::uint32_t>(i);
        if (write(fds[1], &done, sizeof done) != sizeof done) _exit(5);
      }
      _exit(0);
    }
    close(fds[1]);
    // Killed at a random moment once the writer is under way.
    std::optional<std::uint32_t> last;
    // This read blocks until the first acknowledgement, so the kill comes only after writing is
    // under way. If the child dies first, the read returns 0 and last stays empty.
    if (std::uint32_t done; read(fds[0], &done, sizeof done) == sizeof done) last = done;
    // Random delay below 20 ms.
    usleep(rng() % 20000);
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    // A child that exited instead of being killed either failed an operation or ran out of
    // packets.
    ASSERT_TRUE(WIFSIGNALED(status)) << "child ended early with " << WEXITSTATUS(status);
    // Drains the acknowledgements still buffered in the pipe, leaving last at the highest index
    // the child reported.
    for (std::uint32_t done; read(fds[0], &done, sizeof done) == sizeof done;) last = done;
    close(fds[0]);

    {
      // The checks run in their own scope, so this connection is closed before the repository
      // reopens the file.
      RawDb raw(path);
      EXPECT_EQ(raw.one("PRAGMA integrity_check"), "ok");
      EXPECT_EQ(raw.column("PRAGMA foreign_key_check"), std::vector<std::string>());
      // No tip may point at a hash that has no coordinate row.
      EXPECT_EQ(raw.one("SELECT count(*) FROM tips WHERE hash NOT IN "
                        "(SELECT hash FROM coordinate_index)"),
                "0");
    }
    auto o = open(path);
    ASSERT_TRUE(o);
    // One past the last acknowledged index; with no acknowledgement nothing is checked. For
    // example, first = 0 and last = 41 checks 0 to 41.
    const std::size_t end = last ? *last + 1 : first;
    // Every acknowledged packet must be readable by hash, including those detached right after
    // storing.
    for (std::size_t i = first; i < end; ++i) {
      const std::string& bytes = packets[i];
      auto got = o->repo->get(*packet::URC::parse("////" + hash_of(bytes)), acl::Identity());
      ASSERT_TRUE(got) << i << ": " << got.error().full();
      EXPECT_EQ(*got, bytes);
    }
    // Skips the index right after the last acknowledgement, whose store the kill may have cut
    // short; in the example above the next run starts at 43.
    first = end + 1;
  }
  // More than 100 means the runs advanced through at least that many packets.
  EXPECT_GT(first, 100u);  // the writers got somewhere before being killed
  fmt::print("stores returned across the runs: about {}\n", first);
}

TEST(SqliteLoops, TheWatchAndAuditTasksLogTheirStartAndEnd) {
  std::ostringstream text;
  // Turns every logger off except this one, at debug level, and sends its output to text.
  vusk::log::install(std::make_shared<spdlog::sinks::ostream_sink_mt>(text),
                     "off,vuskd::repository::sqlite::repo=debug");
  auto loops = std::make_unique<testing::TestLoops>();
  auto repo = SqliteRepository::new_with_phc(":memory:", {}, loops->executor());
  ASSERT_TRUE(repo) << repo.error().full();
  // Runs the loops' ready work until `line` is logged (bounded).
  auto logged = [&](const std::string& line) {
    for (int i = 0; i < 2000 && text.str().find(line) == std::string::npos; ++i) {
      loops->run_for(std::chrono::milliseconds(1));
    }
    return text.str().find(line) != std::string::npos;
  };
  EXPECT_TRUE(logged("WATCH broadcaster task started (SQLite)")) << text.str();
  EXPECT_TRUE(logged("AUDIT broadcaster task started (SQLite)")) << text.str();
  // The exiting lines are logged by tasks on the loops, so the loops must still run after the
  // repository is gone.
  repo->reset();  // the queues close with the repository
  EXPECT_TRUE(logged("WATCH broadcaster task exiting (SQLite)")) << text.str();
  EXPECT_TRUE(logged("AUDIT broadcaster task exiting (SQLite)")) << text.str();
  // Loops are destroyed only after both exit lines were seen.
  loops.reset();
  // Replaces the sink that writes into text, a local stream, with an stderr sink that has
  // everything off.
  vusk::log::install(std::make_shared<spdlog::sinks::ostream_sink_mt>(std::cerr), "off");
}

}  // namespace
}  // namespace vusk::vuskd::repository
