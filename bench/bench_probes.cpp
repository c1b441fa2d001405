// Probes of this machine's own limits, to read the daemon's load cases
// against: the durable-store figures swing with the disk's flush latency,
// so each load case is compared with the probe run beside it.
//
//   BM_Probe_FsyncRename64   64 threads each writing, fsyncing and renaming
//                            1 KiB files (items per second), beside
//                            BM_Vuskd_Load64/0
//   BM_Probe_Sqlite64PerTxn  64-row transactions on a WAL database at the
//                            SQLite backend's synchronous=NORMAL (rows per
//                            second), beside BM_Vuskd_Load64/1
//   BM_Probe_Sqlite1PerTxn   the same at one row per transaction
//
// Both write under $VUSK_BENCH_DIR (default /tmp), like the load cases.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "scratch_dir.hpp"

namespace {

constexpr int kThreads = 64;

struct ScratchDir {
  std::string path;
  ScratchDir() {
    path = vusk::bench::make_scratch_dir("vusk-probe");
  }
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
};

std::string payload(std::size_t size, int seed) {
  std::string data(size, '\0');
  for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>(i * 131 + seed * 7);
  return data;
}

// What a durable file store does per object: a temporary file written and
// flushed, then renamed into place.
bool write_fsync_rename(const std::string& dir, int thread, int n, const std::string& data) {
  const std::string tmp = fmt::format("{}/t{}-{}.tmp", dir, thread, n);
  const std::string target = fmt::format("{}/t{}-{}", dir, thread, n);
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const bool written = ::write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
  const bool synced = written && ::fsync(fd) == 0;
  ::close(fd);
  return synced && ::rename(tmp.c_str(), target.c_str()) == 0;
}

void BM_Probe_FsyncRename64(benchmark::State& state) {
  constexpr int per_thread = 40;
  ScratchDir scratch;
  const std::string data = payload(1024, 1);
  std::atomic<long> failed{0};
  int round = 0;
  for (auto _ : state) {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < per_thread; ++i) {
          if (!write_fsync_rename(scratch.path, t, round * per_thread + i, data)) ++failed;
        }
      });
    }
    for (auto& t : threads) t.join();
    ++round;
  }
  if (failed.load() != 0) state.SkipWithError("write, fsync or rename failed");
  state.SetItemsProcessed(state.iterations() * kThreads * per_thread);
}
BENCHMARK(BM_Probe_FsyncRename64)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// Rows shaped like a small stored packet: a key and a 1 KiB value.
void sqlite_probe(benchmark::State& state, int threads, int rows_per_txn, int txns_per_thread) {
  ScratchDir scratch;
  const std::string file = scratch.path + "/probe.db";
  {
    sqlite3* db = nullptr;
    if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) std::abort();
    if (sqlite3_exec(db,
                     "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"
                     "CREATE TABLE rows (key TEXT PRIMARY KEY, value BLOB NOT NULL);",
                     nullptr, nullptr, nullptr) != SQLITE_OK) {
      std::abort();
    }
    sqlite3_close(db);
  }
  const std::string data = payload(1024, 2);
  std::atomic<long> failed{0};
  int round = 0;
  for (auto _ : state) {
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
      workers.emplace_back([&, t] {
        sqlite3* db = nullptr;
        if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) {
          ++failed;
          sqlite3_close(db);
          return;
        }
        sqlite3_busy_timeout(db, 60000);
        sqlite3_exec(db, "PRAGMA synchronous=NORMAL;", nullptr, nullptr, nullptr);
        sqlite3_stmt* insert = nullptr;
        sqlite3_prepare_v2(db, "INSERT INTO rows (key, value) VALUES (?, ?)", -1, &insert, nullptr);
        for (int x = 0; x < txns_per_thread; ++x) {
          if (sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) {
            ++failed;
            continue;
          }
          for (int r = 0; r < rows_per_txn; ++r) {
            const std::string key = fmt::format("{}/{}/{}/{}", round, t, x, r);
            sqlite3_bind_text(insert, 1, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
            sqlite3_bind_blob(insert, 2, data.data(), static_cast<int>(data.size()), SQLITE_STATIC);
            if (sqlite3_step(insert) != SQLITE_DONE) ++failed;
            sqlite3_reset(insert);
          }
          if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) ++failed;
        }
        sqlite3_finalize(insert);
        sqlite3_close(db);
      });
    }
    for (auto& w : workers) w.join();
    ++round;
  }
  if (failed.load() != 0) state.SkipWithError("an insert failed");
  state.SetItemsProcessed(state.iterations() * threads * rows_per_txn * txns_per_thread);
}

// 64 writers, each committing 64 rows at a time.
void BM_Probe_Sqlite64PerTxn(benchmark::State& state) { sqlite_probe(state, kThreads, 64, 4); }
BENCHMARK(BM_Probe_Sqlite64PerTxn)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// One writer committing each row alone: the flush cost per transaction.
void BM_Probe_Sqlite1PerTxn(benchmark::State& state) { sqlite_probe(state, 1, 1, 2000); }
BENCHMARK(BM_Probe_Sqlite1PerTxn)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
