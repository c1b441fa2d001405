// Heap allocations of the common error type on paths that succeed: reading
// a Plex with the most extra headers allowed, counted by a replaced
// operator new (the count per read is the "allocs" counter).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "vusk/common/result.hpp"
#include "vusk/packet/build.hpp"
#include "vusk/packet/read.hpp"

namespace {
// Incremented by every replaced allocation function. Relaxed order is enough because only its
// totals are read, and no other data is published through it.
std::atomic<std::uint64_t> g_allocations{0};
}  // namespace

// The replacements pair malloc with free; GCC cannot see that through
// inlined new and delete expressions.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

// A zero-size request is turned into one byte so `malloc` returns a distinct pointer. Failure
// throws `std::bad_alloc` as the standard form requires.
void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// The array forms forward to the scalar forms, so each allocation is counted exactly once.
void* operator new[](std::size_t size) { return operator new(size); }
// Counted like the throwing form, but a failure returns null instead of throwing.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(size == 0 ? 1 : size);
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept {
  return operator new(size, tag);
}
void operator delete(void* p) noexcept { std::free(p); }
// Sized and nothrow deletes ignore their extra argument and all reach `std::free`, matching the
// `malloc` above.
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { operator delete(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { operator delete(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { operator delete(p); }

namespace {

namespace packet = vusk::packet;

std::string plex_with_headers(std::size_t count) {
  std::vector<std::string> names;
  // With 512 headers, the names run from X-Header-1000 to X-Header-1511.
  for (std::size_t i = 0; i < count; ++i) names.push_back("X-Header-" + std::to_string(1000 + i));
  std::vector<packet::HeaderPair> headers;
  for (const auto& name : names) headers.push_back({name, "value"});
  auto plex = packet::create_plex("bench", "app", "loc", "1700000037:000000001", headers, "data");
  // Without this plex nothing can be measured, so a build failure aborts the process.
  if (!plex) std::abort();
  return *plex;
}

void BM_ReadPlexAllocations(benchmark::State& state) {
  const std::string bytes = plex_with_headers(static_cast<std::size_t>(state.range(0)));
  std::uint64_t allocations = 0;
  for (auto _ : state) {
    // Only allocations between these two loads are counted, so the plex built outside the loop is
    // excluded.
    const std::uint64_t before = g_allocations.load(std::memory_order_relaxed);
    auto read = packet::read_packet_view(bytes);
    benchmark::DoNotOptimize(read);
    allocations += g_allocations.load(std::memory_order_relaxed) - before;
    if (!read) state.SkipWithError("read failed");
  }
  // kAvgIterations divides the total by the iteration count, so "allocs" reads as allocations per
  // read.
  state.counters["allocs"] = benchmark::Counter(static_cast<double>(allocations),
                                                benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_ReadPlexAllocations)->Arg(0)->Arg(512);

// A function that succeeds, through the usual macros: no allocation at all.
vusk::Result<void> succeed(int i) {
  // Only a negative argument builds an Error. The loop below never passes one, so only the success
  // path is measured.
  if (i < 0) return vusk::Unexpected(vusk::Error("negative"));
  return {};
}
vusk::Result<void> succeed_twice(int i) {
  VUSK_TRY(succeed(i));
  return succeed(i + 1);
}

void BM_ResultVoidSuccess(benchmark::State& state) {
  std::uint64_t allocations = 0;
  int i = 0;
  for (auto _ : state) {
    const std::uint64_t before = g_allocations.load(std::memory_order_relaxed);
    // Masking keeps the argument in 0..65535, so both `i` and `i + 1` stay non-negative and both
    // calls succeed.
    auto result = succeed_twice(i++ & 0xffff);
    benchmark::DoNotOptimize(result);
    allocations += g_allocations.load(std::memory_order_relaxed) - before;
  }
  state.counters["allocs"] = benchmark::Counter(static_cast<double>(allocations),
                                                benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_ResultVoidSuccess);

}  // namespace
