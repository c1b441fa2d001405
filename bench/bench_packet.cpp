// Packet building and reading beside the costs they cannot avoid: one
// BLAKE3 pass over the same bytes, and one signature verification.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "vusk/packet/build.hpp"
#include "vusk/packet/read.hpp"
#include "vusk/vsb3/blake3.hpp"
#include "vusk/vsb3/schnorr.hpp"
#include "vusk/vsb3/typed_text.hpp"

namespace {

namespace packet = vusk::packet;
namespace vsb3 = vusk::vsb3;

constexpr const char* kTai = "1700000037:000000001";

std::string data_of(std::size_t size) {
  std::string data(size, '\0');
  for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>(i * 131 + (i >> 9));
  return data;
}

std::string signing_key() {
  return vsb3::t_b64a_h3_encode('&', vsb3::blake3_hash(std::string_view("bench key")));
}

void set_bytes(benchmark::State& state, std::size_t per_iteration) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(per_iteration));
}

// The floor of every hashed packet operation: BLAKE3 over the data once.
void BM_RawBlake3(benchmark::State& state) {
  const std::string data = data_of(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(vsb3::blake3_hash(data));
  set_bytes(state, data.size());
}
BENCHMARK(BM_RawBlake3)->Arg(1 << 20)->Arg(32 << 20);

// What any builder returning a new buffer pays besides hashing: fresh
// memory (page faults, for buffers too large for the allocator to reuse)
// and one copy.
void BM_CopyIntoFreshBuffer(benchmark::State& state) {
  const std::string data = data_of(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    std::string out;
    out.reserve(data.size() + 78);  // a Blob's mark and length lines
    out.append(data);
    benchmark::DoNotOptimize(out.data());
  }
  set_bytes(state, data.size());
}
BENCHMARK(BM_CopyIntoFreshBuffer)->Arg(1 << 20)->Arg(32 << 20);

// Copies the data once and hashes it once.
void BM_CreateBlob(benchmark::State& state) {
  const std::string data = data_of(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(packet::create_blob(data));
  set_bytes(state, data.size());
}
BENCHMARK(BM_CreateBlob)->Arg(1 << 20)->Arg(32 << 20);

// The cost of fresh memory alone: a new buffer with one byte written per
// page. Buffers of 32 MiB and more come straight from the system each time.
void BM_FreshMemoryTouch(benchmark::State& state) {
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    const std::unique_ptr<char[]> memory(new char[size + 78]);
    for (std::size_t at = 0; at < size; at += 4096) memory[at] = 'x';
    benchmark::DoNotOptimize(memory.get());
  }
  set_bytes(state, size);
}
BENCHMARK(BM_FreshMemoryTouch)->Arg(1 << 20)->Arg(32 << 20);

// The floor of a builder that reuses its caller's buffer: one copy into
// warm memory and one BLAKE3 pass over the copy.
void BM_CopyAndHashWarm(benchmark::State& state) {
  const std::string data = data_of(static_cast<std::size_t>(state.range(0)));
  std::string out;
  out.reserve(data.size() + 78);
  out.assign(data);  // warm: the pages are touched before timing
  for (auto _ : state) {
    out.assign(data);
    benchmark::DoNotOptimize(vsb3::blake3_hash(out));
  }
  set_bytes(state, data.size());
}
BENCHMARK(BM_CopyAndHashWarm)->Arg(1 << 20)->Arg(32 << 20);

// create_blob_into with the same buffer every time: against
// BM_CopyAndHashWarm.
void BM_CreateBlobInto(benchmark::State& state) {
  const std::string data = data_of(static_cast<std::size_t>(state.range(0)));
  std::string out;
  (void)packet::create_blob_into(out, data);  // warm: the pages are touched before timing
  for (auto _ : state) {
    if (!packet::create_blob_into(out, data)) state.SkipWithError("blob refused");
    benchmark::DoNotOptimize(out.data());
  }
  set_bytes(state, data.size());
}
BENCHMARK(BM_CreateBlobInto)->Arg(1 << 20)->Arg(32 << 20);

// A Plex hashes its data twice (Blob and Plex): against twice
// BM_CopyAndHashWarm's hashing.
void BM_CreatePlexInto(benchmark::State& state) {
  const std::string data = data_of(static_cast<std::size_t>(state.range(0)));
  std::string out;
  (void)packet::create_plex_into(out, "group", "app", "some/location/file.txt", kTai, {}, data);
  for (auto _ : state) {
    if (!packet::create_plex_into(out, "group", "app", "some/location/file.txt", kTai, {},
                                  data)) {
      state.SkipWithError("plex refused");
    }
    benchmark::DoNotOptimize(out.data());
  }
  set_bytes(state, data.size());
}
BENCHMARK(BM_CreatePlexInto)->Arg(1 << 20)->Arg(32 << 20);

// Hashes the data once, copies nothing.
void BM_ReadBlobView(benchmark::State& state) {
  const std::string blob =
      packet::create_blob(data_of(static_cast<std::size_t>(state.range(0)))).value();
  for (auto _ : state) {
    auto read = packet::read_packet_view(blob);
    if (!read) state.SkipWithError("blob refused");
    benchmark::DoNotOptimize(read);
  }
  set_bytes(state, static_cast<std::size_t>(state.range(0)));
}
BENCHMARK(BM_ReadBlobView)->Arg(1 << 20)->Arg(32 << 20);

const std::vector<packet::HeaderPair> kHeaders = {
    {"Content-Type", "text/plain; charset=utf-8"}, {"Stat-Mode", "100644"}, {"Stat-Uid", "1000"}};

void BM_ReadPlexView(benchmark::State& state) {
  const std::string plex =
      packet::create_plex("group", "app", "some/location/file.txt", kTai, kHeaders, data_of(256))
          .value();
  for (auto _ : state) {
    auto read = packet::read_packet_view(plex);
    if (!read) state.SkipWithError("plex refused");
    benchmark::DoNotOptimize(read);
  }
}
BENCHMARK(BM_ReadPlexView);

// Three hashes, header checks and one verification.
void BM_ReadSealView(benchmark::State& state) {
  const std::string seal =
      packet::create_seal(signing_key(), "group", "app", "some/location/file.txt", kTai, kHeaders,
                          data_of(256))
          .value();
  for (auto _ : state) {
    auto read = packet::read_packet_view(seal);
    if (!read) state.SkipWithError("seal refused");
    benchmark::DoNotOptimize(read);
  }
}
BENCHMARK(BM_ReadSealView);

// What BM_ReadSealView cannot do without.
void BM_SealVerifyAlone(benchmark::State& state) {
  const vusk::Bytes32 message = vsb3::blake3_hash(std::string_view("plex digest"));
  const auto key = vsb3::t_b64a_h3_decode(signing_key()).value();
  const auto signed_ = vsb3::schnorr_blake3_sign(key.bytes, message).value();
  for (auto _ : state) {
    const bool ok = vsb3::schnorr_blake3_verify(signed_.sig, signed_.verification_key, message);
    if (!ok) state.SkipWithError("signature did not verify");
    benchmark::DoNotOptimize(ok);
  }
}
BENCHMARK(BM_SealVerifyAlone);

void BM_CreateSeal(benchmark::State& state) {
  const std::string key = signing_key();
  const std::string data = data_of(256);
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        packet::create_seal(key, "group", "app", "some/location/file.txt", kTai, kHeaders, data));
  }
}
BENCHMARK(BM_CreateSeal);

}  // namespace
