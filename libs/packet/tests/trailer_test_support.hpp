#pragma once
// Shared pieces of the trailer-form tests: sample data full of escape
// patterns, a writer driven piece by piece, and signing in a fresh thread,
// so that two Seals of the same input carry the same signature.

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "vusk/packet/build.hpp"
#include "vusk/packet/hash.hpp"
#include "vusk/packet/headers.hpp"
#include "vusk/packet/read.hpp"
#include "vusk/packet/trailer_convert.hpp"
#include "vusk/packet/trailer_writer.hpp"
#include "vusk/vsb3/blake3.hpp"
#include "vusk/vsb3/typed_text.hpp"

namespace vusk::packet::trailer_testing {

// Signatures made without caller auxiliary bytes take them from a chain
// that each thread starts at its first signature; set before any test runs.
inline const bool kDeterministicSigning = [] {
  ::setenv("_UNSAFE_VULNERABLE_VUS_VSB3_DETERMINISTIC_AUX_SEED", "trailer tests", 1);
  return true;
}();

inline const std::string kSM = "\xE2\x8B\xAF\xF0\x9F\x96\xA7";  // ⋯🖧
inline const std::string kEllipsis = "\xE2\x8B\xAF";            // ⋯
inline const std::string kM = "\xF0\x9F\x96\xA7";               // 🖧
inline const std::string kTai = "1700000037:000000001";

inline std::string signing_key() {
  return vsb3::t_b64a_h3_encode('&', vsb3::blake3_hash(std::string_view("trailer test key")));
}

// Small inputs that hold every escape case: the pattern, the pattern after
// a U+22EF, the stream mark without ":", and endings on U+22EF, on the
// stream mark without ":" and on LF.
inline std::vector<std::string> tricky_inputs() {
  return {
      "a" + kSM + ":b" + kEllipsis + kSM + ":c" + kSM + "x" + kEllipsis,
      kEllipsis + kSM + ":\n" + kSM + ":" + kEllipsis + kEllipsis + kSM,
      kSM + "::" + kEllipsis + "\n" + kSM + ": B.x.H3\n",
  };
}

// Runs `f` on a new thread and returns its result: the thread's first
// signature starts the deterministic chain afresh.
template <class F>
auto in_fresh_thread(F&& f) {
  std::optional<decltype(f())> result;
  std::thread([&] { result.emplace(f()); }).join();
  return std::move(*result);
}

struct WriterOutput {
  std::string trailer;  // everything write_data returned, then the end's bytes
  std::string hash;
  std::string normal_form;
};

// Writes `pieces` one after the other, then `headers`, then finishes
// asking for the normal form.
inline WriterOutput write_all(TrailerWriter writer, const std::vector<std::string_view>& pieces,
                              const std::vector<HeaderPair>& headers = {}) {
  WriterOutput out;
  for (const std::string_view piece : pieces) {
    auto bytes = writer.write_data(piece);
    EXPECT_TRUE(bytes.has_value()) << bytes.error().message();
    if (bytes) out.trailer += *bytes;
  }
  for (const HeaderPair& header : headers) {
    auto line = writer.write_header(header.name, header.value);
    EXPECT_TRUE(line.has_value()) << line.error().message();
  }
  auto end = writer.finish_packet(true);
  EXPECT_TRUE(end.has_value()) << end.error().message();
  if (end) {
    out.trailer += end->bytes;
    out.hash = end->hash;
    out.normal_form = end->normal_form.value_or("");
  }
  return out;
}

// The trailer form of a normal-form packet, by packet_to_trailer.
inline std::string to_trailer(std::string_view normal_form) {
  auto packet = read_packet_view(normal_form);
  EXPECT_TRUE(packet.has_value()) << packet.error().message();
  if (!packet) return {};
  std::string out;
  auto hash = packet_to_trailer(*packet, [&](std::string_view bytes) -> Result<void> {
    out += bytes;
    return {};
  });
  EXPECT_TRUE(hash.has_value()) << hash.error().message();
  return out;
}

}  // namespace vusk::packet::trailer_testing
