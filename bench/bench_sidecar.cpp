// The one-shot writer that signs sidecars: a Seal over the data, three
// BLAKE3 passes (Blob, Plex, Seal) and one signature. Compare with
// BM_RawBlake3 of bench_packet.cpp in the same binary.
#include <benchmark/benchmark.h>

#include <string>

#include "vusk/packet/packet_writer.hpp"
#include "vusk/vsb3/blake3.hpp"
#include "vusk/vsb3/typed_text.hpp"

namespace {

using namespace vusk;

void BM_PacketWriterSeal(benchmark::State& state) {
  const std::string data(static_cast<std::size_t>(state.range(0)), 'd');
  const std::string key =
      vsb3::t_b64a_h3_encode('&', vsb3::blake3_hash(std::string_view("bench writer key")));
  for (auto _ : state) {
    auto writer = packet::PacketWriter::seal(key, "g", "a", "l", "1700000037:000000001").value();
    (void)writer.write_data(data);
    benchmark::DoNotOptimize(writer.finish().value());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_PacketWriterSeal)->Arg(1 << 20)->Arg(32 << 20);

}  // namespace
