// Writing a 32 MiB packet in the trailer form (TrailerWriter, 256 KiB
// pieces as pktmake reads them; memory or temporary-file spool, or a length
// fixed in advance and no spool) beside building the same packet in normal
// form and beside plain BLAKE3 over the data once per hash the packet
// needs (1 Blob, 2 Plex, 3 Seal); and the writer's memory for 32 MiB
// against 256 MiB.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <string>

#include "vusk/packet/build.hpp"
#include "vusk/packet/temp_file_spool.hpp"
#include "vusk/packet/trailer_reader.hpp"
#include "vusk/packet/trailer_writer.hpp"
#include "vusk/vsb3/blake3.hpp"
#include "vusk/vsb3/typed_text.hpp"

namespace {

using namespace vusk::packet;

constexpr std::size_t kSize = 32 * 1024 * 1024;
constexpr std::size_t kPiece = 256 * 1024;
const std::string kTai = "1700000037:000000001";

const std::string& signing_key() {
  static const std::string key =
      vusk::vsb3::t_b64a_h3_encode('&', vusk::vsb3::blake3_hash(std::string_view("bench key")));
  return key;
}

// Random bytes with an escape pattern every 64 KiB.
const std::string& data() {
  static const std::string bytes = [] {
    std::string out(kSize, '\0');
    std::mt19937_64 rng(1);
    for (std::size_t i = 0; i + 8 <= out.size(); i += 8) {
      const std::uint64_t v = rng();
      std::memcpy(out.data() + i, &v, 8);
    }
    for (std::size_t at = 1000; at + 8 < out.size(); at += 65536) {
      out.replace(at, 8, "\xE2\x8B\xAF\xF0\x9F\x96\xA7:");
    }
    return out;
  }();
  return bytes;
}

enum Kind { kBlob, kPlex, kSeal };
enum Spool { kMemory, kTempFile, kFixed };

std::unique_ptr<DataSpool> make_spool(int spool) {
  if (spool == kMemory || spool == kFixed) return make_memory_spool();
  auto file = TempFileSpool::create();
  if (!file) std::abort();
  return std::move(*file);
}

TrailerWriter make_kind(int kind, std::unique_ptr<DataSpool> spool, std::uint64_t max_size) {
  switch (kind) {
    case kBlob:
      return TrailerWriter::blob_with_max_size(max_size, std::move(spool));
    case kPlex:
      return TrailerWriter::plex_with_max_size("g", "a", "l", kTai, max_size, std::move(spool))
          .value();
    default:
      return TrailerWriter::seal_with_max_size(signing_key(), "g", "a", "l", kTai, max_size,
                                               std::move(spool))
          .value();
  }
}

// A writer with a spool, or with its length fixed to `max_size`.
TrailerWriter make_writer(int kind, int spool, std::uint64_t max_size) {
  TrailerWriter writer = make_kind(kind, make_spool(spool), max_size);
  if (spool == kFixed && !writer.fix_data_length(max_size)) std::abort();
  return writer;
}

// Plain BLAKE3 over the data `passes` times in the same pieces: the floor
// of a packet with that many hashes.
void BM_Blake3Passes(benchmark::State& state) {
  const std::string_view bytes = data();
  const auto passes = static_cast<int>(state.range(0));
  for (auto _ : state) {
    for (int pass = 0; pass < passes; ++pass) {
      auto hasher = vusk::vsb3::Blake3Hasher::plain();
      for (std::size_t at = 0; at < bytes.size(); at += kPiece) {
        hasher.update(bytes.substr(at, kPiece));
      }
      benchmark::DoNotOptimize(hasher.finalize());
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}
BENCHMARK(BM_Blake3Passes)->ArgName("passes")->DenseRange(1, 3)->Unit(benchmark::kMillisecond);

// Building in normal form, the reference.
void BM_NormalForm(benchmark::State& state) {
  const std::string& bytes = data();
  const int kind = static_cast<int>(state.range(0));
  for (auto _ : state) {
    std::string packet;
    switch (kind) {
      case kBlob:
        packet = create_blob(bytes).value();
        break;
      case kPlex:
        packet = create_plex("g", "a", "l", kTai, {}, bytes).value();
        break;
      default:
        packet = create_seal(signing_key(), "g", "a", "l", kTai, {}, bytes).value();
    }
    benchmark::DoNotOptimize(packet.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}
BENCHMARK(BM_NormalForm)
    ->ArgName("blob0_plex1_seal2")
    ->DenseRange(0, 2)
    ->Unit(benchmark::kMillisecond);

// Args: kind (0 Blob, 1 Plex, 2 Seal), spool (0 memory, 1 temporary file,
// 2 none: length fixed in advance).
void BM_TrailerWriter(benchmark::State& state) {
  const std::string_view bytes = data();
  const int kind = static_cast<int>(state.range(0));
  std::size_t retained = 0;
  for (auto _ : state) {
    TrailerWriter writer = make_writer(kind, static_cast<int>(state.range(1)), kSize);
    std::string out;
    std::size_t sent = 0;
    for (std::size_t at = 0; at < bytes.size(); at += kPiece) {
      out.clear();
      if (!writer.write_data_to(bytes.substr(at, kPiece), out)) std::abort();
      sent += out.size();
      retained = std::max(retained, writer.retained_bytes());
    }
    auto end = writer.finish();
    if (!end) std::abort();
    sent += end->bytes.size();
    benchmark::DoNotOptimize(sent);
  }
  state.counters["retained_max"] = static_cast<double>(retained);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}
BENCHMARK(BM_TrailerWriter)
    ->ArgNames({"kind", "spool"})
    ->ArgsProduct({{kBlob, kPlex, kSeal}, {kMemory, kTempFile, kFixed}})
    ->Unit(benchmark::kMillisecond);

// Resident set (kB) from /proc/self/status: "VmRSS" now, "VmHWM" the peak.
long status_kb(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(field) + ":";
  while (std::getline(in, line)) {
    if (line.rfind(prefix, 0) == 0) return std::atol(line.c_str() + prefix.size());
  }
  return -1;
}

// Resets the peak so that VmHWM measures from here.
void reset_peak_rss() {
  const int fd = ::open("/proc/self/clear_refs", O_WRONLY);
  if (fd < 0) return;
  (void)!::write(fd, "5", 1);
  ::close(fd);
}

// The peak RSS growth while a Seal of `MiB` mebibytes streams through a
// writer (spool 0 memory, 1 temporary file, 2 none); the input is made piece by
// piece, so only the writer and its spool can grow. Run each case in a
// fresh process (--benchmark_filter), as freed heap stays resident.
void BM_TrailerWriterPeakRss(benchmark::State& state) {
  const std::uint64_t size = static_cast<std::uint64_t>(state.range(0)) << 20;
  std::string piece(kPiece, 'x');
  double growth_kb = 0;
  for (auto _ : state) {
    reset_peak_rss();
    const long before = status_kb("VmRSS");
    TrailerWriter writer = make_writer(kSeal, static_cast<int>(state.range(1)), size);
    std::string out;
    for (std::uint64_t at = 0; at < size; at += kPiece) {
      piece[at / kPiece % kPiece] ^= 1;
      out.clear();
      if (!writer.write_data_to(piece, out)) std::abort();
    }
    auto end = writer.finish();
    if (!end) std::abort();
    benchmark::DoNotOptimize(end->hash.data());
    growth_kb = std::max(growth_kb, static_cast<double>(status_kb("VmHWM") - before));
  }
  state.counters["peak_rss_growth_KiB"] = growth_kb;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_TrailerWriterPeakRss)
    ->ArgNames({"MiB", "spool"})
    ->ArgsProduct({{32, 256}, {kMemory, kTempFile, kFixed}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

namespace {

// A subscriber's work for one 32 MiB segment: the trailer form received in
// 64 KiB pieces through TrailerReader, turned into a checked Seal (its
// hashes and signature). Beside BM_Blake3Passes/3, the hashing it cannot
// avoid.
void BM_TrailerReaderSeal(benchmark::State& state) {
  static const std::string trailer = [] {
    TrailerWriter writer = make_writer(kSeal, kMemory, kSize);
    std::string out = writer.write_data(data()).value();
    out += writer.finish_packet(false).value().bytes;
    return out;
  }();
  TrailerReader reader(35651584);
  for (auto _ : state) {
    std::size_t got = 0;
    for (std::size_t at = 0; at < trailer.size(); at += 65536) {
      auto packets = reader.push(std::string_view(trailer).substr(at, 65536));
      if (!packets) state.SkipWithError(packets.error().message().c_str());
      if (packets) got += packets->size();
    }
    if (got != 1) state.SkipWithError("no segment");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}
BENCHMARK(BM_TrailerReaderSeal)->Unit(benchmark::kMillisecond);

}  // namespace
