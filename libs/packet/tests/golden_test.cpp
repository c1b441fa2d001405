// The stored format, pinned byte for byte: packets and their trailer forms
// as the writers make them today, and one signature. A change to any of
// these files is a change of the format every stored packet is in.

#include <cstdlib>
#include <fstream>
#include <functional>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "vusk/packet/build.hpp"
#include "vusk/packet/read.hpp"
#include "vusk/packet/trailer_convert.hpp"
#include "vusk/packet/trailer_writer.hpp"
#include "vusk/vsb3/b64a.hpp"
#include "vusk/vsb3/blake3.hpp"
#include "vusk/vsb3/schnorr.hpp"
#include "vusk/vsb3/typed_text.hpp"

namespace vusk::packet {
namespace {

const std::string kTai = "1700000037:000000001";
// Data with blank lines, a mark, a stream mark and a last line without LF.
const std::string kData =
    "first line\n\n\xF0\x9F\x96\xA7: not a mark line\n"
    "escaped \xE2\x8B\xAF\xF0\x9F\x96\xA7 here\nend";
const HeaderPair kHeaders[] = {{"Content-Type", "text/plain"}, {"Author", "Ada"}};

std::string signing_key() {
  return vsb3::t_b64a_h3_encode('&', vsb3::blake3_hash(std::string_view("golden key")));
}

// Runs `make` on a thread of its own whose signatures draw their auxiliary
// bytes from a fixed seed: each such thread signs the same way.
std::string signed_deterministically(const std::function<std::string()>& make) {
  setenv("_UNSAFE_VULNERABLE_VUS_VSB3_DETERMINISTIC_AUX_SEED", "golden", 1);
  std::string out;
  std::thread([&] { out = make(); }).join();
  unsetenv("_UNSAFE_VULNERABLE_VUS_VSB3_DETERMINISTIC_AUX_SEED");
  return out;
}

std::string plex() { return create_plex("g", "app", "docs/a.txt", kTai, kHeaders, kData).value(); }

std::string seal() {
  return signed_deterministically([] {
    return create_seal(signing_key(), "g", "app", "docs/a.txt", kTai, kHeaders, kData).value();
  });
}

std::string trailer_of(const std::string& bytes) {
  std::string out;
  const Packet packet = read_packet_view(bytes).value();
  packet_to_trailer(packet, [&](std::string_view piece) -> Result<void> {
    out.append(piece);
    return {};
  }).value();
  return out;
}

// The streaming trailer writer's output for the same packet.
std::string streamed_trailer(TrailerWriter writer) {
  std::string out;
  // Headers go in sorted, as the writer requires; their lines come out
  // with the closing lines.
  writer.write_header("Author", "Ada").value();
  out += writer.write_data(kData.substr(0, 15)).value();
  writer.write_header("Content-Type", "text/plain").value();
  out += writer.write_data(kData.substr(15)).value();
  out += writer.finish().value().bytes;
  return out;
}

// Signature known answer: key, message and auxiliary bytes fixed.
std::string signature_vector() {
  const Bytes32 key = vsb3::blake3_hash(std::string_view("golden key"));
  const Bytes32 message = vsb3::blake3_hash(std::string_view("golden message"));
  const Bytes32 aux = vsb3::blake3_hash(std::string_view("golden aux"));
  const vsb3::Signature sig = vsb3::schnorr_blake3_sign(key, message, aux).value();
  std::string out;
  out += "signing key: " + vsb3::t_b64a_h3_encode('&', key) + "\n";
  out += "message: " + vsb3::b64a_encode(message) + "\n";
  out += "aux: " + vsb3::b64a_encode(aux) + "\n";
  out += "verification key: " + vsb3::t_b64a_h3_encode('V', sig.verification_key) + "\n";
  out += "signature: " + vsb3::b64a_encode(sig.sig) + "\n";
  return out;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

struct Golden {
  const char* file;
  std::function<std::string()> make;
};

void PrintTo(const Golden& golden, std::ostream* os) { *os << golden.file; }

class GoldenFile : public ::testing::TestWithParam<Golden> {};

// On a mismatch the bytes made are left beside the build for inspection.
TEST_P(GoldenFile, MatchesByteForByte) {
  const Golden& golden = GetParam();
  const std::string expected = read_file(std::string(VUSK_GOLDEN_DIR "/") + golden.file);
  const std::string made = golden.make();
  if (made != expected) {
    std::ofstream(std::string(golden.file) + ".actual", std::ios::binary) << made;
  }
  EXPECT_TRUE(made == expected) << golden.file << " differs; see " << golden.file << ".actual";
}

INSTANTIATE_TEST_SUITE_P(
    Format, GoldenFile,
    ::testing::Values(
        Golden{"blob.pkt", [] { return create_blob(kData).value(); }},
        Golden{"plex.pkt", plex},
        Golden{"seal.pkt", seal},
        Golden{"null.pkt", [] { return create_null_with_headers(kHeaders, kData).value(); }},
        Golden{"plex.trailer", [] { return trailer_of(plex()); }},
        Golden{"seal.trailer", [] { return trailer_of(seal()); }},
        Golden{"plex.trailer",
               [] {
                 return streamed_trailer(
                     TrailerWriter::plex_with_max_size("g", "app", "docs/a.txt", kTai,
                                                       kDefaultTrailerMaxSize)
                         .value());
               }},
        Golden{"seal.trailer",
               [] {
                 return signed_deterministically([] {
                   return streamed_trailer(
                       TrailerWriter::seal(signing_key(), "g", "app", "docs/a.txt", kTai).value());
                 });
               }},
        Golden{"signature.txt", signature_vector}),
    [](const ::testing::TestParamInfo<Golden>& info) {
      std::string name = std::to_string(info.index) + "_" + info.param.file;
      for (char& c : name) {
        if (c == '.') c = '_';
      }
      return name;
    });

// The trailer forms convert back to the very same packets.
TEST(GoldenFile, TrailerFormsConvertBack) {
  for (const char* name : {"plex", "seal"}) {
    const std::string trailer = read_file(std::string(VUSK_GOLDEN_DIR "/") + name + ".trailer");
    auto packet = trailer_to_packet(trailer);
    ASSERT_TRUE(packet) << name << ": " << packet.error().full();
    EXPECT_TRUE(packet->bytes() == read_file(std::string(VUSK_GOLDEN_DIR "/") + name + ".pkt"))
        << name;
  }
}

}  // namespace
}  // namespace vusk::packet
