// Hashing and signature costs, ours beside libsecp256k1's own BIP-340
// implementation as the reference point.
#include <benchmark/benchmark.h>
#include <secp256k1.h>
#include <secp256k1_extrakeys.h>
#include <secp256k1_schnorrsig.h>

#include <string>
#include <vector>

#include "vusk/vsb3/blake3.hpp"
#include "vusk/vsb3/deferred_prefix_hasher.hpp"
#include "vusk/vsb3/schnorr.hpp"

namespace {

using vusk::Bytes32;
using vusk::Bytes64;
namespace vsb3 = vusk::vsb3;

// Created on first call and shared by all secp256k1 benchmarks; it is randomised with a freshly
// generated 32-byte seed, and the process aborts if that fails.
const secp256k1_context* reference_context() {
  static secp256k1_context* const context = [] {
    secp256k1_context* created = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
    const Bytes32 seed = vsb3::generate_key();
    if (!secp256k1_context_randomize(created, seed.data())) std::abort();
    return created;
  }();
  return context;
}

// Message and aux are fixed 32-byte hashes, so our signer and the reference sign the same inputs.
const Bytes32 kMessage = vsb3::blake3_hash("benchmark message");
const Bytes32 kAux = vsb3::blake3_hash("benchmark aux");

// One 1 MiB hash per iteration; SetBytesProcessed lets the result read as throughput.
void BM_Blake3_1MiB(benchmark::State& state) {
  const std::string data(1 << 20, 'x');
  for (auto _ : state) benchmark::DoNotOptimize(vsb3::blake3_hash(data));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (1 << 20));
}
BENCHMARK(BM_Blake3_1MiB);

// With 64 bytes the per-call cost dominates rather than bytes per second.
void BM_Blake3_64B(benchmark::State& state) {
  const std::string data(64, 'x');
  for (auto _ : state) benchmark::DoNotOptimize(vsb3::blake3_hash(data));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 64);
}
BENCHMARK(BM_Blake3_64B);

// 1 MiB in 256 KiB pieces after a 100-byte prefix: the prefix first with
// the plain hasher (the reference), or last with the deferred one.
void BM_Blake3_PrefixFirst(benchmark::State& state) {
  const std::string prefix(100, 'p');
  const std::string data(1 << 20, 'x');
  for (auto _ : state) {
    auto hasher = vsb3::Blake3Hasher::plain();
    hasher.update(prefix);
    // 1 << 18 is 262144, so the 1 MiB data goes in as four 256 KiB pieces after the prefix.
    for (std::size_t at = 0; at < data.size(); at += 1 << 18) {
      hasher.update(data.substr(at, 1 << 18));
    }
    benchmark::DoNotOptimize(hasher.finalize());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (1 << 20));
}
BENCHMARK(BM_Blake3_PrefixFirst);

void BM_Blake3_DeferredPrefix(benchmark::State& state) {
  const std::string prefix(100, 'p');
  const std::string data(1 << 20, 'x');
  for (auto _ : state) {
    // The deferred hasher is told only the prefix length up front; the prefix bytes themselves are
    // passed to finalize.
    vsb3::DeferredPrefixHasher hasher(prefix.size());
    for (std::size_t at = 0; at < data.size(); at += 1 << 18) {
      hasher.update(std::string_view(data).substr(at, 1 << 18));
    }
    benchmark::DoNotOptimize(hasher.finalize(prefix));
  }
  // Only the 1 MiB of data is counted, not the 100-byte prefix, as in the plain case.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (1 << 20));
}
BENCHMARK(BM_Blake3_DeferredPrefix);

// Signing from key bytes: normalises the key (one multiplication) then signs.
void BM_Vsb3Sign_KeyBytes(benchmark::State& state) {
  // The key is made once outside the loop, so each iteration pays for normalising the key and
  // signing.
  const Bytes32 key = vsb3::generate_key();
  for (auto _ : state) benchmark::DoNotOptimize(vsb3::schnorr_blake3_sign(key, kMessage));
}
BENCHMARK(BM_Vsb3Sign_KeyBytes);

// Passing kAux matches the reference benchmarks, which also sign with kAux.
void BM_Vsb3Sign_KeyBytesCallerAux(benchmark::State& state) {
  const Bytes32 key = vsb3::generate_key();
  for (auto _ : state) benchmark::DoNotOptimize(vsb3::schnorr_blake3_sign(key, kMessage, kAux));
}
BENCHMARK(BM_Vsb3Sign_KeyBytesCallerAux);

void BM_Vsb3Sign_Prepared(benchmark::State& state) {
  // The key pair is prepared once before timing, so the loop measures signing alone.
  const auto key = vsb3::KeyPair::from_signing_key(vsb3::generate_key()).value();
  for (auto _ : state) benchmark::DoNotOptimize(vsb3::schnorr_blake3_sign(key, kMessage));
}
BENCHMARK(BM_Vsb3Sign_Prepared);

void BM_Vsb3Sign_PreparedCallerAux(benchmark::State& state) {
  const auto key = vsb3::KeyPair::from_signing_key(vsb3::generate_key()).value();
  for (auto _ : state) benchmark::DoNotOptimize(vsb3::schnorr_blake3_sign(key, kMessage, kAux));
}
BENCHMARK(BM_Vsb3Sign_PreparedCallerAux);

void BM_Vsb3Verify(benchmark::State& state) {
  // Signed once before timing; the loop checks that signature against its verification key.
  const auto signed_ = vsb3::schnorr_blake3_sign(vsb3::generate_key(), kMessage).value();
  for (auto _ : state) {
    const bool ok = vsb3::schnorr_blake3_verify(signed_.sig, signed_.verification_key, kMessage);
    if (!ok) state.SkipWithError("signature did not verify");
    benchmark::DoNotOptimize(ok);
  }
}
BENCHMARK(BM_Vsb3Verify);

// Reference for the key-bytes variants: the keypair is created inside the loop, so each iteration
// pays for key setup and signing.
void BM_Secp256k1_KeypairCreateSign32(benchmark::State& state) {
  const Bytes32 key = vsb3::generate_key();
  for (auto _ : state) {
    secp256k1_keypair keypair;
    Bytes64 sig;
    if (!secp256k1_keypair_create(reference_context(), &keypair, key.data()) ||
        !secp256k1_schnorrsig_sign32(reference_context(), sig.data(), kMessage.data(), &keypair,
                                     kAux.data()))
      state.SkipWithError("signing failed");
    benchmark::DoNotOptimize(sig);
  }
}
BENCHMARK(BM_Secp256k1_KeypairCreateSign32);

// Reference for the prepared variants: keypair creation happens once, outside the timed loop.
void BM_Secp256k1_Sign32Prepared(benchmark::State& state) {
  const Bytes32 key = vsb3::generate_key();
  secp256k1_keypair keypair;
  if (!secp256k1_keypair_create(reference_context(), &keypair, key.data())) std::abort();
  for (auto _ : state) {
    Bytes64 sig;
    if (!secp256k1_schnorrsig_sign32(reference_context(), sig.data(), kMessage.data(), &keypair,
                                     kAux.data()))
      state.SkipWithError("signing failed");
    benchmark::DoNotOptimize(sig);
  }
}
BENCHMARK(BM_Secp256k1_Sign32Prepared);

void BM_Secp256k1_SchnorrsigVerify(benchmark::State& state) {
  const Bytes32 key = vsb3::generate_key();
  secp256k1_keypair keypair;
  secp256k1_xonly_pubkey pubkey;
  Bytes64 sig;
  // Setup aborts if creating the keypair, deriving its x-only key or signing fails.
  if (!secp256k1_keypair_create(reference_context(), &keypair, key.data()) ||
      !secp256k1_keypair_xonly_pub(reference_context(), &pubkey, nullptr, &keypair) ||
      !secp256k1_schnorrsig_sign32(reference_context(), sig.data(), kMessage.data(), &keypair,
                                   kAux.data()))
    std::abort();
  for (auto _ : state) {
    // The key is parsed from its 32 bytes each time, as our verify does.
    Bytes32 serialized;
    // Serialising and parsing again inside the loop puts the parse cost into each verification.
    secp256k1_xonly_pubkey_serialize(reference_context(), serialized.data(), &pubkey);
    secp256k1_xonly_pubkey parsed;
    const bool ok =
        secp256k1_xonly_pubkey_parse(reference_context(), &parsed, serialized.data()) &&
        secp256k1_schnorrsig_verify(reference_context(), sig.data(), kMessage.data(),
                                    kMessage.size(), &parsed);
    if (!ok) state.SkipWithError("signature did not verify");
    benchmark::DoNotOptimize(ok);
  }
}
BENCHMARK(BM_Secp256k1_SchnorrsigVerify);

}  // namespace
