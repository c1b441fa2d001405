// The filesystem repository's store and get beside the raw file work they
// cannot avoid: the same thin bytes written as files through the same
// temporary-file, fsync and rename path, and read back whole. Both sides run
// in one directory on one filesystem (VUSK_BENCH_DIR, default /tmp).
//
//   BM_FsStorePlex1KiB / BM_RawWritePlex1KiB     10,000 Plexes of 1 KiB
//   BM_FsGetPlex1KiB   / BM_RawReadPlex1KiB
//   BM_FsStoreSeal1MiB / BM_RawWriteSeal1MiB     100 Seals of 1 MiB
//   BM_FsGetSeal1MiB   / BM_RawReadSeal1MiB
//   BM_FsPeakMemory32MiB: peak resident growth while storing and getting a
//   32 MiB Plex, as a multiple of the packet (counter "peak_x_packet").

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <filesystem>
#include <map>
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
#include "vusk/vuskd/repository/filesystem_repository.hpp"
#include "vusk/vuskd/repository/loop_executor_asio.hpp"
#include "vusk/vuskd/repository/store_rules.hpp"

namespace {

namespace packet = vusk::packet;
namespace repo = vusk::vuskd::repository;

std::string bench_root() { return vusk::bench::make_scratch_dir("vusk-bench"); }

struct Scratch {
  std::string path = bench_root();
  ~Scratch() { std::filesystem::remove_all(path); }
};

std::string data_of(std::size_t size, std::size_t seed) {
  std::string data(size, '\0');
  for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>(i * 131 + seed * 7 + (i >> 9));
  return data;
}

std::string signing_key() {
  return vusk::vsb3::t_b64a_h3_encode('&', vusk::vsb3::blake3_hash(std::string_view("bench key")));
}

std::vector<std::string> make_packets(std::size_t count, std::size_t size, bool seal) {
  std::vector<std::string> out;
  const std::string key = signing_key();
  for (std::size_t i = 0; i < count; ++i) {
    const std::string tai = fmt::format("{}:000000000", 1700000000 + i);
    const std::string data = data_of(size, i);
    out.push_back(seal ? *packet::create_seal(key, "b", "a", "l", tai, {}, data)
                       : *packet::create_plex("b", "a", "l", tai, {}, data));
  }
  return out;
}

const std::vector<std::string>& plexes_1k() {
  static const auto v = make_packets(10000, 1024, false);
  return v;
}
const std::vector<std::string>& seals_1m() {
  static const auto v = make_packets(100, 1 << 20, true);
  return v;
}

std::shared_ptr<repo::FilesystemRepository> open_repo(const std::string& root) {
  static asio::io_context io;
  repo::FilesystemOptions options;
  options.phc = "$argon2id$v=19$m=8,t=1,p=1$";
  return *repo::FilesystemRepository::new_with_phc(root, options, io.get_executor());
}

// The raw baseline: one file per layer under a hash-like path, written as
// the repository writes its thin files.
std::atomic<std::uint64_t> g_counter{0};
void raw_write(const std::string& root, std::string_view name, std::string_view bytes) {
  const std::string dir = fmt::format("{}/raw/{}", root, name.substr(0, 4));
  mkdir(fmt::format("{}/raw", root).c_str(), 0700);
  mkdir(dir.c_str(), 0700);
  const std::string tmp = fmt::format("{}/raw/{}.{}", root, getpid(), g_counter.fetch_add(1));
  const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  fsync(fd);
  close(fd);
  rename(tmp.c_str(), fmt::format("{}/{}", dir, name.substr(4)).c_str());
}

std::string raw_read(const std::string& root, std::string_view name) {
  const std::string path = fmt::format("{}/raw/{}/{}", root, name.substr(0, 4), name.substr(4));
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  fstat(fd, &st);
  std::string out(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = read(fd, out.data() + got, out.size() - got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  close(fd);
  return out;
}

// The layers a store writes: each thin part under its own hash, the Blob as
// its data alone.
struct Layer {
  std::string name;
  std::string bytes;
};
std::vector<Layer> layers_of(const std::string& bytes) {
  std::vector<Layer> out;
  std::string_view rest = bytes;
  while (true) {
    const packet::Packet p = packet::Packet::from_trusted_view(rest);
    if (p.packet_type() == packet::PacketType::Blob) {
      out.push_back({std::string(p.pkt_hash()), std::string(p.data())});
      return out;
    }
    const std::string_view thin = *packet::as_thin(rest);
    out.push_back({std::string(p.pkt_hash()), std::string(thin)});
    rest = rest.substr(thin.size() - 55);
  }
}

// One repository and one raw directory per packet set: the store
// benchmarks fill them, the get benchmarks read what they hold (storing
// first when run alone).
struct Fixture {
  Scratch scratch;
  std::shared_ptr<repo::FilesystemRepository> repository = open_repo(scratch.path);
  std::vector<std::vector<Layer>> layers;
  std::vector<packet::URC> urcs;
  bool stored = false;
  bool written = false;
};

Fixture& fixture_of(const std::vector<std::string>& packets) {
  static std::map<const void*, std::unique_ptr<Fixture>> fixtures;
  auto& f = fixtures[&packets];
  if (!f) {
    f = std::make_unique<Fixture>();
    for (const auto& p : packets) {
      f->layers.push_back(layers_of(p));
      f->urcs.push_back(*packet::URC::parse(
          *repo::versioned_coordinate(packet::Packet::from_trusted_view(p))));
    }
  }
  return *f;
}

void store_bench(benchmark::State& state, const std::vector<std::string>& packets, bool raw) {
  Fixture& f = fixture_of(packets);
  std::size_t i = 0, bytes = 0;
  for (auto _ : state) {
    if (raw) {
      for (const Layer& l : f.layers[i]) raw_write(f.scratch.path, l.name, l.bytes);
    } else if (!f.repository->store(packets[i], vusk::vuskd::acl::Identity())) {
      state.SkipWithError("store failed");
    }
    bytes += packets[i].size();
    ++i;
  }
  (raw ? f.written : f.stored) = i == packets.size();
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

void get_bench(benchmark::State& state, const std::vector<std::string>& packets, bool raw) {
  Fixture& f = fixture_of(packets);
  for (std::size_t i = 0; i < packets.size() && !(raw ? f.written : f.stored); ++i) {
    if (raw) {
      for (const Layer& l : f.layers[i]) raw_write(f.scratch.path, l.name, l.bytes);
    } else {
      (void)f.repository->store(packets[i], vusk::vuskd::acl::Identity());
    }
  }
  (raw ? f.written : f.stored) = true;
  std::size_t i = 0, bytes = 0;
  for (auto _ : state) {
    const std::size_t at = i++ % packets.size();
    if (raw) {
      std::size_t total = 0;
      for (const Layer& l : f.layers[at]) total += raw_read(f.scratch.path, l.name).size();
      benchmark::DoNotOptimize(total);
    } else {
      auto got = f.repository->get(f.urcs[at], vusk::vuskd::acl::Identity());
      benchmark::DoNotOptimize(got);
    }
    bytes += packets[at].size();
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

void BM_FsStorePlex1KiB(benchmark::State& s) { store_bench(s, plexes_1k(), false); }
void BM_RawWritePlex1KiB(benchmark::State& s) { store_bench(s, plexes_1k(), true); }
void BM_FsGetPlex1KiB(benchmark::State& s) { get_bench(s, plexes_1k(), false); }
void BM_RawReadPlex1KiB(benchmark::State& s) { get_bench(s, plexes_1k(), true); }
void BM_FsStoreSeal1MiB(benchmark::State& s) { store_bench(s, seals_1m(), false); }
void BM_RawWriteSeal1MiB(benchmark::State& s) { store_bench(s, seals_1m(), true); }
void BM_FsGetSeal1MiB(benchmark::State& s) { get_bench(s, seals_1m(), false); }
void BM_RawReadSeal1MiB(benchmark::State& s) { get_bench(s, seals_1m(), true); }

BENCHMARK(BM_FsStorePlex1KiB)->Iterations(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RawWritePlex1KiB)->Iterations(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FsGetPlex1KiB)->Iterations(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RawReadPlex1KiB)->Iterations(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FsStoreSeal1MiB)->Iterations(100)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawWriteSeal1MiB)->Iterations(100)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FsGetSeal1MiB)->Iterations(100)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawReadSeal1MiB)->Iterations(100)->Unit(benchmark::kMillisecond);

// A "<name> <n> kB" line of /proc/self/status.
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

// Peak resident growth of one store and one get of a 32 MiB Plex, measured
// in a child process so that earlier benchmarks do not raise the mark.
void BM_FsPeakMemory32MiB(benchmark::State& state) {
  double ratio = 0;
  for (auto _ : state) {
    int fds[2];
    if (pipe(fds) != 0) return state.SkipWithError("pipe");
    const pid_t child = fork();
    if (child == 0) {
      Scratch scratch;
      auto r = open_repo(scratch.path);
      const std::string plex =
          *packet::create_plex("b", "a", "big", "1700000000:000000000", {}, data_of(32u << 20, 1));
      const auto urc = *packet::URC::parse(
          *repo::versioned_coordinate(packet::Packet::from_trusted_view(plex)));
      // Reset the peak mark, so only the store and the get raise it.
      if (FILE* f = fopen("/proc/self/clear_refs", "w")) {
        fputs("5", f);
        fclose(f);
      }
      const double base = status_kib("VmRSS:");
      const bool ok = r->store(plex, vusk::vuskd::acl::Identity()).has_value() &&
                      r->get(urc, vusk::vuskd::acl::Identity()).has_value();
      const double grown = (status_kib("VmHWM:") - base) * 1024.0;
      // The packet itself is resident before; the get's answer is one more.
      const double value = ok ? (grown + static_cast<double>(plex.size())) /
                                    static_cast<double>(plex.size())
                              : -1;
      if (write(fds[1], &value, sizeof value) != sizeof value) _exit(1);
      _exit(0);
    }
    close(fds[1]);
    if (read(fds[0], &ratio, sizeof ratio) != sizeof ratio) ratio = -1;
    close(fds[0]);
    waitpid(child, nullptr, 0);
  }
  state.counters["peak_x_packet"] = ratio;
}
BENCHMARK(BM_FsPeakMemory32MiB)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
