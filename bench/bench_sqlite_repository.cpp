// The SQLite repository's store and get beside raw SQLite doing the same
// row work: a database with the same schema and pragmas, one transaction
// per packet inserting the same packets, index, reference and tip rows
// through statements prepared once. Both databases live in one directory
// (VUSK_BENCH_DIR, default /tmp).
//
//   BM_SqliteStorePlex1KiB / BM_RawSqliteInsertPlex1KiB   10,000 Plexes of 1 KiB
//   BM_SqliteStoreSeal1MiB / BM_RawSqliteInsertSeal1MiB   100 Seals of 1 MiB
//   BM_SqliteGetTip        / BM_RawSqliteSelectByKey      a 1 KiB tip by coordinate
//                                                         beside one keyed SELECT
//   BM_SqlitePeakMemory32MiB: peak resident growth while storing and getting a
//   32 MiB Plex, as a multiple of the packet (counter "peak_x_packet").

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <asio/io_context.hpp>
#include <fmt/format.h>

#include "scratch_dir.hpp"
#include "vusk/packet/build.hpp"
#include "vusk/packet/packet.hpp"
#include "vusk/packet/thin.hpp"
#include "vusk/packet/urc.hpp"
#include "vusk/vsb3/blake3.hpp"
#include "vusk/vsb3/typed_text.hpp"
#include "vusk/vuskd/repository/loop_executor_asio.hpp"
#include "vusk/vuskd/repository/sqlite_repository.hpp"
#include "vusk/vuskd/repository/store_rules.hpp"

namespace {

namespace packet = vusk::packet;
namespace repo = vusk::vuskd::repository;
using vusk::vuskd::acl::Identity;

// Owns a scratch directory for one benchmark's database files and removes it on destruction.
struct Scratch {
  std::string path;
  Scratch() {
    path = vusk::bench::make_scratch_dir("vusk-sqlite-bench");
  }
  ~Scratch() {
    // Only a path other than /tmp itself is removed, so a scratch path of /tmp is left in place.
    if (path != "/tmp") std::filesystem::remove_all(path);
  }
};

// Deterministic bytes that differ per seed, so every packet gets its own hash. Byte i is i*131 +
// seed*7 + (i>>9), truncated to a char. Example: seed 1, i 0 gives 7; seed 0, i 512 gives 67073,
// which is 1 after truncation.
std::string data_of(std::size_t size, std::size_t seed) {
  std::string data(size, '\0');
  for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>(i * 131 + seed * 7 + (i >> 9));
  return data;
}

// Each packet sits at coordinate b/a/l, one second apart: index 3 gets TAI "1700000003:000000000".
// Seals are signed by a key derived from a fixed text, so runs are repeatable. A creation failure
// is dereferenced unchecked.
std::vector<std::string> make_packets(std::size_t count, std::size_t size, bool seal) {
  const std::string key =
      vusk::vsb3::t_b64a_h3_encode('&', vusk::vsb3::blake3_hash(std::string_view("bench key")));
  std::vector<std::string> out;
  for (std::size_t i = 0; i < count; ++i) {
    const std::string tai = fmt::format("{}:000000000", 1700000000 + i);
    out.push_back(seal ? *packet::create_seal(key, "b", "a", "l", tai, {}, data_of(size, i))
                       : *packet::create_plex("b", "a", "l", tai, {}, data_of(size, i)));
  }
  return out;
}

// Built on first use and shared by the store benchmarks and the tip benchmarks. It is passed in as
// an argument, so building it is never inside a timed loop.
const std::vector<std::string>& plexes_1k() {
  static const auto v = make_packets(10000, 1024, false);
  return v;
}
// One hundred 1 MiB Seals, built once for both Seal store benchmarks.
const std::vector<std::string>& seals_1m() {
  static const auto v = make_packets(100, 1 << 20, true);
  return v;
}

// Every repository shares one io_context for its executor. The PHC text is an Argon2id prefix with
// low cost parameters; a failed open is dereferenced unchecked.
std::shared_ptr<repo::SqliteRepository> open_repo(const std::string& name) {
  static asio::io_context io;
  repo::SqliteOptions options;
  options.phc = "$argon2id$v=19$m=8,t=1,p=1$";
  return *repo::SqliteRepository::new_with_phc(name, options, io.get_executor());
}

// The rows one stored packet writes, worked out ahead of the timing.
struct Rows {
  // One packet row: its hash, its type letter and the bytes stored for it.
  struct Layer {
    std::string hash;
    char type;
    std::string bytes;
  };
  std::vector<Layer> layers;  // innermost first
  // key stays empty for a Plex; insert() uses that to tell Seals from Plexes.
  std::string tai, key;
  // Hash of the outermost packet, which becomes the tip's hash; for a Plex it equals plex_hash.
  std::string top_hash;
  std::string plex_hash;
};

// Peels packets from the outside in. The first packet sets top_hash, a Seal gives the key, a Plex
// gives the TAI and plex_hash, and a Blob ends the walk with its whole bytes. Example: a Seal over
// a Plex over a Blob yields layers B, P, S.
Rows rows_of(const std::string& bytes) {
  Rows rows;
  std::string_view rest = bytes;
  while (true) {
    const packet::Packet p = packet::Packet::from_trusted_view(rest);
    const char type = packet::packet_type_letter(p.packet_type());
    if (type == 'S') rows.key = std::string(p.header("Seal-By").value_or(""));
    if (type == 'P') {
      rows.tai = std::string(p.unpack().tai.value_or(""));
      rows.plex_hash = std::string(p.pkt_hash());
    }
    if (rows.top_hash.empty()) rows.top_hash = std::string(p.pkt_hash());
    if (type == 'B') {
      rows.layers.insert(rows.layers.begin(), {std::string(p.pkt_hash()), type, std::string(rest)});
      return rows;
    }
    // Non-Blob layers store their thin form. The inner packet starts at that thin length minus one
    // mark line, which is where rest moves next.
    const std::string_view thin = *packet::as_thin(rest);
    rows.layers.insert(rows.layers.begin(), {std::string(p.pkt_hash()), type, std::string(thin)});
    rest = rest.substr(thin.size() - packet::kMarkLineSize);
  }
}

// Raw SQLite: the backend's schema and pragmas, statements prepared once.
class RawDb {
 public:
  // Mirrors the backend: WAL journal, NORMAL sync and foreign keys, then the same tables and
  // indexes. Return codes of these calls are not checked.
  explicit RawDb(const std::string& path) {
    sqlite3_open(path.c_str(), &db_);
    exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA foreign_keys=ON;");
    exec("CREATE TABLE packets (hash TEXT PRIMARY KEY, packet_type TEXT NOT NULL,"
         " thin_bytes BLOB NOT NULL, created_at INTEGER NOT NULL);"
         "CREATE TABLE coordinate_index (id INTEGER PRIMARY KEY, hash TEXT NOT NULL UNIQUE"
         " REFERENCES packets(hash), group_name TEXT NOT NULL, app TEXT NOT NULL,"
         " location TEXT NOT NULL, packet_type TEXT NOT NULL, tai TEXT NOT NULL,"
         " verifying_key TEXT);"
         "CREATE TABLE plex_seal_refs (plex_hash TEXT NOT NULL, seal_hash TEXT NOT NULL"
         " REFERENCES packets(hash), verifying_key TEXT NOT NULL, PRIMARY KEY (plex_hash,"
         " seal_hash));"
         "CREATE TABLE blob_plex_refs (blob_hash TEXT NOT NULL, plex_hash TEXT NOT NULL,"
         " PRIMARY KEY (blob_hash, plex_hash));"
         "CREATE TABLE tips (group_name TEXT NOT NULL, app TEXT NOT NULL, location TEXT NOT"
         " NULL, tip_type TEXT NOT NULL, tai TEXT NOT NULL, hash TEXT NOT NULL, verifying_key"
         " TEXT, PRIMARY KEY (group_name, app, location, tip_type));"
         "CREATE INDEX idx_packets_type ON packets(packet_type);"
         "CREATE INDEX idx_coord_lookup ON coordinate_index(group_name, app, location);"
         "CREATE INDEX idx_coord_tai ON coordinate_index(group_name, app, location,"
         " packet_type, tai DESC, hash DESC);"
         "CREATE INDEX idx_refs_plex ON plex_seal_refs(plex_hash);"
         "CREATE INDEX idx_blob_plex_refs_blob ON blob_plex_refs(blob_hash);");
    // INSERT OR IGNORE, so a layer whose hash is already stored adds no row.
    packet_ = prepare("INSERT OR IGNORE INTO packets VALUES (?1, ?2, ?3, ?4)");
    // The coordinate is fixed to b/a/l, matching what make_packets writes.
    index_ = prepare(
        "INSERT OR IGNORE INTO coordinate_index (hash, group_name, app, location, packet_type,"
        " tai, verifying_key) VALUES (?1, 'b', 'a', 'l', ?2, ?3, ?4)");
    blob_ref_ = prepare("INSERT OR IGNORE INTO blob_plex_refs VALUES (?1, ?2)");
    seal_ref_ = prepare("INSERT OR IGNORE INTO plex_seal_refs VALUES (?1, ?2, ?3)");
    // The tips key is (group, app, location, tip_type), so OR REPLACE keeps one row per kind, and
    // the newest insert wins.
    tip_ = prepare("INSERT OR REPLACE INTO tips VALUES ('b', 'a', 'l', ?1, ?2, ?3, ?4)");
    select_ = prepare("SELECT thin_bytes FROM packets WHERE hash = ?1");
  }
  // Statements are finalized before closing, since SQLite will not close a handle with unfinalized
  // statements.
  ~RawDb() {
    for (sqlite3_stmt* s : {packet_, index_, blob_ref_, seal_ref_, tip_, select_}) {
      sqlite3_finalize(s);
    }
    sqlite3_close(db_);
  }

  // One BEGIN IMMEDIATE transaction per packet, which takes the write lock up front. Every layer
  // row comes first, then index, reference and tip rows. Bindings use SQLITE_STATIC, so each bound
  // buffer must live until done() steps it.
  void insert(const Rows& r) {
    exec("BEGIN IMMEDIATE");
    for (const Rows::Layer& l : r.layers) {
      const char type[1] = {l.type};
      text(packet_, 1, l.hash);
      text(packet_, 2, std::string_view(type, 1));
      sqlite3_bind_blob64(packet_, 3, l.bytes.data(), l.bytes.size(), SQLITE_STATIC);
      sqlite3_bind_int64(packet_, 4, static_cast<sqlite3_int64>(time(nullptr)));
      done(packet_);
    }
    // A non-empty key marks a Seal; this decides whether a second index row, a seal reference and
    // a key-specific tip are written.
    const bool seal = !r.key.empty();
    const auto add_index = [&](std::string_view hash, std::string_view type, bool keyed) {
      text(index_, 1, hash);
      text(index_, 2, type);
      text(index_, 3, r.tai);
      if (keyed) text(index_, 4, r.key); else sqlite3_bind_null(index_, 4);
      done(index_);
    };
    add_index(r.plex_hash, "P", false);
    if (seal) add_index(r.top_hash, "S", true);
    // layers[0] is always the Blob, because rows_of inserts each layer at the front and the Blob
    // comes last.
    text(blob_ref_, 1, r.layers[0].hash);
    text(blob_ref_, 2, r.plex_hash);
    done(blob_ref_);
    if (seal) {
      text(seal_ref_, 1, r.plex_hash);
      text(seal_ref_, 2, r.top_hash);
      text(seal_ref_, 3, r.key);
      done(seal_ref_);
    }
    // A Plex writes two tip rows, "any" and "plex". A Seal writes three, "any", "seal" and "seal:"
    // plus its key, all pointing at top_hash.
    std::vector<std::string> kinds{"any", seal ? "seal" : "plex"};
    if (seal) kinds.push_back("seal:" + r.key);
    for (const std::string& kind : kinds) {
      text(tip_, 1, kind);
      text(tip_, 2, r.tai);
      text(tip_, 3, r.top_hash);
      if (seal) text(tip_, 4, r.key); else sqlite3_bind_null(tip_, 4);
      done(tip_);
    }
    exec("COMMIT");
  }

  // Copies the blob into a string so the raw read pays for a copy of the bytes too. Returns the
  // byte count, or 0 when no row matches. The reset lets the next call rebind.
  std::size_t select(const std::string& hash) {
    text(select_, 1, hash);
    std::size_t n = 0;
    if (sqlite3_step(select_) == SQLITE_ROW) {
      const void* p = sqlite3_column_blob(select_, 0);
      n = static_cast<std::size_t>(sqlite3_column_bytes(select_, 0));
      std::string copy(static_cast<const char*>(p), n);
      benchmark::DoNotOptimize(copy);
    }
    sqlite3_reset(select_);
    return n;
  }

 private:
  // Errors are dropped; no caller reads a result.
  void exec(const char* sql) { sqlite3_exec(db_, sql, nullptr, nullptr, nullptr); }
  sqlite3_stmt* prepare(const char* sql) {
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db_, sql, -1, &s, nullptr);
    return s;
  }
  // The binding does not copy, so the caller's view must stay valid until done() steps the
  // statement.
  static void text(sqlite3_stmt* s, int i, std::string_view v) {
    sqlite3_bind_text(s, i, v.data(), static_cast<int>(v.size()), SQLITE_STATIC);
  }
  // The reset readies the statement for reuse, and each caller binds every parameter again before
  // the next step.
  static void done(sqlite3_stmt* s) {
    sqlite3_step(s);
    sqlite3_reset(s);
  }

  sqlite3* db_ = nullptr;
  sqlite3_stmt* packet_ = nullptr;
  sqlite3_stmt* index_ = nullptr;
  sqlite3_stmt* blob_ref_ = nullptr;
  sqlite3_stmt* seal_ref_ = nullptr;
  sqlite3_stmt* tip_ = nullptr;
  sqlite3_stmt* select_ = nullptr;
};

// Raw runs turn every packet into rows before timing starts, while the repository parses inside
// store(). Iteration i handles packet i, so the fixed iteration counts below must not exceed the
// vector sizes.
void store_bench(benchmark::State& state, const std::vector<std::string>& packets, bool raw) {
  Scratch scratch;
  std::shared_ptr<repo::SqliteRepository> r;
  std::unique_ptr<RawDb> db;
  std::vector<Rows> rows;
  if (raw) {
    db = std::make_unique<RawDb>(scratch.path + "/raw.db");
    for (const auto& p : packets) rows.push_back(rows_of(p));
  } else {
    r = open_repo(scratch.path + "/vusk.db");
  }
  std::size_t i = 0, bytes = 0;
  for (auto _ : state) {
    if (raw) {
      db->insert(rows[i]);
    } else if (!r->store(packets[i], Identity())) {
      state.SkipWithError("store failed");
    }
    bytes += packets[i].size();
    ++i;
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

void BM_SqliteStorePlex1KiB(benchmark::State& s) { store_bench(s, plexes_1k(), false); }
void BM_RawSqliteInsertPlex1KiB(benchmark::State& s) { store_bench(s, plexes_1k(), true); }
void BM_SqliteStoreSeal1MiB(benchmark::State& s) { store_bench(s, seals_1m(), false); }
void BM_RawSqliteInsertSeal1MiB(benchmark::State& s) { store_bench(s, seals_1m(), true); }
// Iterations equal the packet counts, 10,000 and 100, so each packet is stored exactly once.
BENCHMARK(BM_SqliteStorePlex1KiB)->Iterations(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RawSqliteInsertPlex1KiB)->Iterations(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SqliteStoreSeal1MiB)->Iterations(100)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawSqliteInsertSeal1MiB)->Iterations(100)->Unit(benchmark::kMillisecond);

// A tip among 1,000 versions at one location, by coordinate.
void BM_SqliteGetTip(benchmark::State& state) {
  Scratch scratch;
  auto r = open_repo(scratch.path + "/vusk.db");
  // The first 1,000 Plexes all land at b/a/l with rising TAIs; store errors are ignored.
  for (std::size_t i = 0; i < 1000; ++i) (void)r->store(plexes_1k()[i], Identity());
  const auto urc = *packet::URC::parse("//b/a/l");
  for (auto _ : state) {
    auto got = r->get(urc, Identity());
    benchmark::DoNotOptimize(got);
  }
}
void BM_RawSqliteSelectByKey(benchmark::State& state) {
  Scratch scratch;
  RawDb db(scratch.path + "/raw.db");
  for (std::size_t i = 0; i < 1000; ++i) db.insert(rows_of(plexes_1k()[i]));
  // For a Plex top_hash is its own hash, so this selects the newest of the 1,000 stored versions
  // by key.
  const std::string hash = rows_of(plexes_1k()[999]).top_hash;
  for (auto _ : state) benchmark::DoNotOptimize(db.select(hash));
}
BENCHMARK(BM_SqliteGetTip)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RawSqliteSelectByKey)->Unit(benchmark::kMicrosecond);

// Returns the number after the first /proc/self/status line starting with name, in kB. Example:
// "VmRSS:   10240 kB" gives 10240. It returns 0 if the file cannot be opened or no line matches.
double status_kib(std::string_view name) {
  FILE* f = fopen("/proc/self/status", "r");
  if (!f) return 0;
  char line[256];
  double value = 0;
  while (fgets(line, sizeof line, f)) {
    if (std::string_view(line).substr(0, name.size()) == name) {
      value = std::strtod(line + name.size(), nullptr);
      break;
    }
  }
  fclose(f);
  return value;
}

// Peak resident growth of one store and one get of a 32 MiB Plex, in a
// child process so that earlier benchmarks do not raise the mark.
void BM_SqlitePeakMemory32MiB(benchmark::State& state) {
  double ratio = 0;
  for (auto _ : state) {
    int fds[2];
    // A pipe failure ends the benchmark with an error.
    if (pipe(fds) != 0) return state.SkipWithError("pipe");
    const pid_t child = fork();
    if (child == 0) {
      Scratch scratch;
      auto r = open_repo(scratch.path + "/vusk.db");
      const std::string plex =
          *packet::create_plex("b", "a", "big", "1700000000:000000000", {}, data_of(32u << 20, 1));
      const auto urc = *packet::URC::parse(
          *repo::versioned_coordinate(packet::Packet::from_trusted_view(plex)));
      // Writing 5 to clear_refs resets the peak resident mark, so VmHWM afterwards counts only
      // what follows, including the Plex built above.
      if (FILE* f = fopen("/proc/self/clear_refs", "w")) {
        fputs("5", f);
        fclose(f);
      }
      const double base = status_kib("VmRSS:");
      const bool ok = r->store(plex, Identity()).has_value() && r->get(urc, Identity()).has_value();
      // Growth in bytes: kB values times 1024.
      const double grown = (status_kib("VmHWM:") - base) * 1024.0;
      // The packet is resident before; the get's answer is one more.
      const double value =
          ok ? (grown + static_cast<double>(plex.size())) / static_cast<double>(plex.size()) : -1;
      // _exit leaves the child without returning into the benchmark loop; only the parent
      // continues.
      if (write(fds[1], &value, sizeof value) != sizeof value) _exit(1);
      _exit(0);
    }
    // The write end is closed in the parent, so a read returns early if the child dies without
    // writing, and the ratio then becomes -1.
    close(fds[1]);
    if (read(fds[0], &ratio, sizeof ratio) != sizeof ratio) ratio = -1;
    close(fds[0]);
    waitpid(child, nullptr, 0);
  }
  state.counters["peak_x_packet"] = ratio;
}
BENCHMARK(BM_SqlitePeakMemory32MiB)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
