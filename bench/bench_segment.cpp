// Draining the exchange receive buffer beside the plain way it replaced:
// erasing each packet from the front of one buffer, which moves the rest
// every time.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "vusk/packet/build.hpp"
#include "vusk/packet/read.hpp"
#include "vusk/segment/exchange_recv.hpp"

namespace {

namespace packet = vusk::packet;

// Small Blobs back to back, about `size` bytes in all.
std::string small_packets(std::size_t size) {
  std::string stream;
  for (int i = 0; stream.size() < size; ++i) {
    stream += packet::create_blob("packet " + std::to_string(i)).value();
  }
  return stream;
}

// Fed in pieces of range(1) bytes (0: all at once), polled until nothing
// comes after each.
void BM_ExchangeRecvDrain(benchmark::State& state) {
  const std::string stream = small_packets(static_cast<std::size_t>(state.range(0)));
  const std::size_t piece =
      state.range(1) > 0 ? static_cast<std::size_t>(state.range(1)) : stream.size();
  for (auto _ : state) {
    vusk::segment::ExchangeRecv recv;
    std::size_t packets = 0;
    for (std::size_t at = 0; at < stream.size(); at += piece) {
      if (!recv.handle_input(std::string_view(stream).substr(at, piece))) {
        state.SkipWithError("refused");
      }
      while (auto next = recv.poll_received()) {
        if (!*next) break;
        ++packets;
      }
    }
    benchmark::DoNotOptimize(packets);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
}
BENCHMARK(BM_ExchangeRecvDrain)
    ->Args({1 << 18, 65536})
    ->Args({1 << 18, 0})
    ->Args({1 << 20, 0})
    ->Args({8 << 20, 0});

// The reference: the same feeding, each packet erased from the front.
void BM_EraseFrontDrain(benchmark::State& state) {
  const std::string stream = small_packets(static_cast<std::size_t>(state.range(0)));
  const std::size_t piece =
      state.range(1) > 0 ? static_cast<std::size_t>(state.range(1)) : stream.size();
  for (auto _ : state) {
    std::string buffer;
    std::size_t packets = 0;
    for (std::size_t at = 0; at < stream.size(); at += piece) {
      buffer += std::string_view(stream).substr(at, piece);
      while (auto taken = packet::take_packet_from_stream(buffer)) {
        buffer.erase(0, taken->packet.bytes().size());
        ++packets;
      }
    }
    benchmark::DoNotOptimize(packets);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
}
BENCHMARK(BM_EraseFrontDrain)->Args({1 << 18, 65536})->Args({1 << 18, 0})->Args({1 << 20, 0});

}  // namespace
