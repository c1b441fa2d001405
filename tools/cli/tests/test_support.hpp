#pragma once
// Shared pieces of the command-line tests: fixed key and TAI, inputs that
// hold the trailer form's escape pattern, signing on a fresh thread (so
// that two Seals of the same input carry the same signature) and readers
// that fail or never end.

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "vusk/common/byte_io.hpp"
#include "vusk/common/fail.hpp"
#include "vusk/packet/trailer_writer.hpp"
#include "vusk/vsb3/blake3.hpp"
#include "vusk/vsb3/typed_text.hpp"

namespace vusk::cli::testing {

inline constexpr std::string_view kDeterministicSeedVariable =
    "_UNSAFE_VULNERABLE_VUS_VSB3_DETERMINISTIC_AUX_SEED";

// Signatures without caller auxiliary bytes take them from a per-thread
// chain seeded by this variable; set before any test signs.
inline const bool kDeterministicSigning = [] {
  ::setenv(std::string(kDeterministicSeedVariable).c_str(), "cli tests", 1);
  return true;
}();

inline const std::string kTai = "1700000037:000000001";
inline const std::string kStreamMark = "\xE2\x8B\xAF\xF0\x9F\x96\xA7";  // U+22EF U+1F5A7

inline std::string signing_key() {
  return vsb3::t_b64a_h3_encode('&', vsb3::blake3_hash(std::string_view("cli test key")));
}
inline std::string verification_key() {
  return packet::TrailerWriter::seal_vkey(signing_key()).value();
}

// About `size` bytes cycling through text, the escape pattern and binary
// bytes, so that pieces of the input cut through patterns.
inline std::string sample_data(std::size_t size) {
  std::string out;
  const std::string unit = "data " + kStreamMark + ":" + std::string("\0\xff\n", 3);
  while (out.size() < size) out += unit;
  out.resize(size);
  return out;
}

template <class F>
auto in_fresh_thread(F&& f) {
  std::optional<decltype(f())> result;
  std::thread([&] { result.emplace(f()); }).join();
  return std::move(*result);
}

// Gives `total` bytes of 'x' without holding them, counting what was read.
class EndlessReader final : public ByteReader {
 public:
  explicit EndlessReader(std::uint64_t total) : left_(total) {}
  Result<std::size_t> read(char* buffer, std::size_t size) override {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(size, left_));
    std::memset(buffer, 'x', n);
    left_ -= n;
    consumed_ += n;
    return n;
  }
  std::uint64_t consumed() const { return consumed_; }

 private:
  std::uint64_t left_;
  std::uint64_t consumed_ = 0;
};

// Gives `bytes`, then fails.
class FailingReader final : public ByteReader {
 public:
  explicit FailingReader(std::string bytes) : bytes_(std::move(bytes)) {}
  Result<std::size_t> read(char* buffer, std::size_t size) override {
    if (bytes_.empty()) return fail("Input/output error (os error 5)");
    const std::size_t n = std::min(size, bytes_.size());
    std::memcpy(buffer, bytes_.data(), n);
    bytes_.erase(0, n);
    return n;
  }

 private:
  std::string bytes_;
};

}  // namespace vusk::cli::testing
