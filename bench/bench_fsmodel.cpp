// The filesystem model: 128 KiB range reads of a 100 MiB chunked file
// against copying the same bytes from memory, and the commit of 100 MiB
// without a home against building its chunk packets plus raw SQLite
// inserts. The commit also reports its peak resident memory over the
// content ("peak_x"), measured from the kernel's high-water mark reset
// just before the commit.

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdint>
#include <fstream>
#include <memory>
#include <string>

#include "vusk/fsmodel/private_repository.hpp"
#include "vusk/fsmodel/tree.hpp"
#include "vusk/packet/urc.hpp"
#include "vusk/segment/chunk_build.hpp"
#include "vusk/vuskd/acl/identity.hpp"
#include "vusk/vuskd/repository/repository.hpp"

namespace {

using namespace vusk;
using namespace vusk::fsmodel;

constexpr std::uint64_t kContent = 100ull << 20;
constexpr std::uint64_t kRead = 128 << 10;

std::string content_bytes() {
  std::string out(kContent, '\0');
  std::uint64_t x = 88172645463325252ull;
  for (std::size_t i = 0; i < out.size(); i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    out[i] = static_cast<char>(x);
  }
  return out;
}

// The process's resident and peak resident memory in bytes.
std::uint64_t status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::stoull(line.substr(std::string(field).size())) * 1024;
  }
  return 0;
}
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

struct Model {
  IdleLoop loop;
  std::shared_ptr<vuskd::repository::Repository> repo =
      open_private_repository(loop.io()).value();
  std::unique_ptr<Tree> tree;

  explicit Model(bool rw, std::uint64_t cache_bytes = kDefaultCacheBytes) {
    TreeSettings s;
    s.rw = rw;
    s.cache_bytes = cache_bytes;
    tree = std::make_unique<Tree>(repo, s, nullptr, nullptr);
  }
};

// A private repository holding one committed 100 MiB file, shared by the
// read benchmarks.
Model& committed_model() {
  static Model* model = [] {
    auto* m = new Model(true);  // lives for the whole run
    const std::string content = content_bytes();
    (void)m->tree->create_file("//bench/fs", "big");
    (void)m->tree->write_file("//bench/fs/big", 0, content);
    (void)m->tree->commit_file("//bench/fs/big");
    m->tree->buffers().remove("//bench/fs/big");
    return m;
  }();
  return *model;
}

Tree read_tree(std::uint64_t cache_bytes) {
  TreeSettings s;
  s.cache_bytes = cache_bytes;
  return Tree(committed_model().repo, s, nullptr, nullptr);
}

// Sequential 128 KiB reads, wrapping at the end, after one warming pass,
// with a cache that keeps the whole file: the cost of a read itself.
void BM_FsRangeRead128K(benchmark::State& state) {
  Tree tree = read_tree(static_cast<std::uint64_t>(state.range(0)));
  for (std::uint64_t offset = 0; offset < kContent; offset += kRead) {
    (void)tree.read_file_range("//bench/fs/big", offset, kRead);
  }
  std::uint64_t offset = 0;
  for (auto _ : state) {
    auto bytes = tree.read_file_range("//bench/fs/big", offset, kRead);
    if (!bytes || bytes->size() != kRead) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(bytes);
    offset = (offset + kRead) % kContent;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kRead));
}
BENCHMARK(BM_FsRangeRead128K)->Arg(160 << 20);

// One cold pass over the file in 128 KiB reads (what `cat` does): each
// chunk is loaded from the repository once.
void BM_FsColdPass100M(benchmark::State& state) {
  for (auto _ : state) {
    Tree tree = read_tree(kDefaultCacheBytes);
    for (std::uint64_t offset = 0; offset < kContent; offset += kRead) {
      auto bytes = tree.read_file_range("//bench/fs/big", offset, kRead);
      if (!bytes || bytes->size() != kRead) state.SkipWithError("read failed");
      benchmark::DoNotOptimize(bytes);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kContent));
}
BENCHMARK(BM_FsColdPass100M)->Unit(benchmark::kMillisecond)->Iterations(3);

// The repository alone: one 32 MiB chunk read by hash.
void BM_FsRepoGetChunk32M(benchmark::State& state) {
  Model& model = committed_model();
  const auto info = model.tree->file_info("//bench/fs/big");
  const auto urc = packet::URC::parse("////" + info->manifest->chunks[0].hash).value();
  for (auto _ : state) {
    auto bytes = model.repo->get(urc, vuskd::acl::Identity(vuskd::acl::Internal{}));
    benchmark::DoNotOptimize(bytes);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kChunkSize));
}
BENCHMARK(BM_FsRepoGetChunk32M)->Unit(benchmark::kMillisecond)->Iterations(5);

// Reference: the same bytes copied out of memory into a new string.
void BM_FsMemcpy128K(benchmark::State& state) {
  const std::string content = content_bytes();
  std::uint64_t offset = 0;
  for (auto _ : state) {
    std::string bytes = content.substr(offset, kRead);
    benchmark::DoNotOptimize(bytes);
    offset = (offset + kRead) % kContent;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kRead));
}
BENCHMARK(BM_FsMemcpy128K);

void BM_FsCommit100M(benchmark::State& state) {
  const std::string content = content_bytes();
  double peak_x = 0;
  for (auto _ : state) {
    state.PauseTiming();
    {
      auto model = std::make_unique<Model>(true);
      (void)model->tree->create_file("//bench/fs", "big");
      (void)model->tree->write_file("//bench/fs/big", 0, content);
      const std::uint64_t before = status_kib("VmRSS:");
      reset_peak();
      state.ResumeTiming();
      if (!model->tree->commit_file("//bench/fs/big")) state.SkipWithError("commit failed");
      state.PauseTiming();
      peak_x = static_cast<double>(status_kib("VmHWM:") - before) / kContent;
      model.reset();
    }
    state.ResumeTiming();
  }
  state.counters["peak_x"] = peak_x;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kContent));
}
BENCHMARK(BM_FsCommit100M)->Unit(benchmark::kMillisecond)->Iterations(3);

// Reference: the chunk packets built one at a time and inserted into a
// plain SQLite table in memory.
void BM_FsChunkPacketsPlusSqlite(benchmark::State& state) {
  const std::string content = content_bytes();
  for (auto _ : state) {
    sqlite3* db = nullptr;
    sqlite3_open(":memory:", &db);
    sqlite3_exec(db, "CREATE TABLE p (hash TEXT PRIMARY KEY, bytes BLOB)", nullptr, nullptr,
                 nullptr);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO p VALUES (?1, ?2)", -1, &st, nullptr);
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    for (std::uint64_t start = 0; start < content.size(); start += kChunkSize) {
      const auto chunk = segment::build_flat_chunk_packet(
          "bench", "fs", "big", std::string_view(content).substr(start, kChunkSize), start);
      sqlite3_bind_text(st, 1, chunk->blob_hash.data(), static_cast<int>(chunk->blob_hash.size()),
                        SQLITE_STATIC);
      sqlite3_bind_blob(st, 2, chunk->packet.data(), static_cast<int>(chunk->packet.size()),
                        SQLITE_STATIC);
      sqlite3_step(st);
      sqlite3_reset(st);
    }
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_finalize(st);
    sqlite3_close(db);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kContent));
}
BENCHMARK(BM_FsChunkPacketsPlusSqlite)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
