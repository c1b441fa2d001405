/*
 * Tests write_content over a ChunkTable. Each case parses a test manifest, files its chunk packets
 * into the table in a chosen arrival order, then writes the content through a StringWriter. The
 * `write` helper keeps the written text and the full error text of the first failing step. The
 * cases check two things: output follows manifest order whatever order the packets came in, for
 * repeated hashes and nested manifests too, and a failing check leaves the output empty.
 */
#include "vusk/cli/chunk_content.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "chunk_packets.hpp"
#include "vusk/packet/build.hpp"
#include "vusk/packet/read.hpp"
#include "vusk/packet/tai.hpp"

namespace vusk::cli {
namespace {

using chunk_packets::blob;
using chunk_packets::hash_of;
using chunk_packets::manifest;

// Uses value() without checking, so the input must be a manifest Plex that reads and parses, as
// the `manifest` helper builds.
segment::ChunkManifest parsed(const std::string& bytes) {
  return segment::parse_chunk_manifest(packet::read_packet_view(bytes).value()).value();
}

// `failure` stays empty on success and otherwise holds the full error text; `out` is whatever
// reached the writer.
struct Written {
  std::string out;
  std::string failure;
};

// Files `arrivals` in the given order, then writes the content.
Written write(const std::string& top, const std::vector<std::string>& arrivals) {
  const segment::ChunkManifest m = parsed(top);
  // The table is built from the same manifest that write_content later walks, so the table knows
  // which hashes it wants.
  ChunkTable table(m);
  Written run;
  for (const std::string& packet : arrivals) {
    // A failed take returns before write_content runs, so `out` stays empty.
    if (auto taken = table.take(packet, "ctx"); !taken) {
      run.failure = taken.error().full();
      return run;
    }
  }
  StringWriter out;
  if (auto done = write_content(m, table, out); !done) run.failure = done.error().full();
  // The text is taken even after a failed write, so the tests can check that nothing was written.
  run.out = out.text();
  return run;
}

TEST(ChunkContent, WritesInManifestOrderWhateverTheArrivalOrder) {
  const std::string a = blob("hello "), b = blob("world"), c = blob("ab"), d = blob("cd");
  const std::string flat = manifest({{a, 6}, {b, 5}, {a, 6}});
  // The inner manifest covers 2+2+6 = 10 bytes, so `nested` links 0..6, 6..16 and 16..21, giving
  // "hello " "abcd" "hello " "world".
  const std::string inner = manifest({{c, 2}, {d, 2}, {a, 6}}, "inner");
  const std::string nested = manifest({{a, 6}, {inner, 10}, {b, 5}});
  struct Case {
    std::string name;
    std::string top;
    std::vector<std::string> arrivals;
    std::string out;
  };
  // A hash the manifest names twice needs to arrive only once, and an extra arrival of the same
  // packet is accepted.
  const Case cases[] = {
      {"in order, a hash named twice", flat, {a, b}, "hello worldhello "},
      {"reversed, a packet twice", flat, {b, a, a}, "hello worldhello "},
      {"nested, its chunks late and reversed", nested, {b, inner, a, d, c},
       "hello abcdhello world"},
  };
  for (const Case& k : cases) {
    const Written run = write(k.top, k.arrivals);
    EXPECT_EQ(run.failure, "") << k.name;
    EXPECT_EQ(run.out, k.out) << k.name;
  }
}

// Every check passes before a byte is written: a failing content writes
// nothing, wherever the fault lies.
TEST(ChunkContent, AFailedCheckWritesNothing) {
  const std::string a = blob("first "), b = blob("second"), c = blob("third!");
  const std::string wrong = "B.AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA.H3";
  const std::string inner = manifest({{b, 6}, {c, 5}}, "in");
  struct Case {
    std::string name;
    std::string top;
    std::vector<std::string> arrivals;
    std::string failure;
  };
  // Lengths here are the manifest's claims: "first " has 6 bytes but is claimed as 7, so the
  // report is "chunk 0 has 6 bytes, expected 7". The inner manifest claims 5 for the 6-byte
  // "third!", and its index is counted within the inner manifest.
  const Case cases[] = {
      {"missing last", manifest({{a, 6}, {b, 6}, {c, 6}}), {a, b}, "blob not found: " + hash_of(c)},
      {"first too long", manifest({{a, 7}, {b, 6}, {c, 6}}), {a, b, c},
       "chunk 0 has 6 bytes, expected 7"},
      {"middle too short", manifest({{a, 6}, {b, 5}, {c, 6}}), {a, b, c},
       "chunk 1 has 6 bytes, expected 5"},
      {"last too long", manifest({{a, 6}, {b, 6}, {c, 7}}), {a, b, c},
       "chunk 2 has 6 bytes, expected 7"},
      {"sub-chunk", manifest({{a, 6}, {inner, 11}}), {a, inner, b, c},
       "sub-chunk 1 has 6 bytes, expected 5"},
  };
  for (const Case& k : cases) {
    const Written run = write(k.top, k.arrivals);
    EXPECT_EQ(run.failure, k.failure) << k.name;
    EXPECT_EQ(run.out, "") << k.name;
  }
  const Written mismatch =
      write(manifest({{a, 6}, {b, 6}}, "f", {{"Content-Hash-Full", wrong}}), {a, b});
  // The report starts with the header's value and then the computed hash, so only the prefix up to
  // "got B." is compared, with rfind at position 0.
  EXPECT_EQ(mismatch.failure.rfind("Content-Hash-Full mismatch: expected " + wrong + ", got B.", 0),
            0u)
      << mismatch.failure;
  EXPECT_EQ(mismatch.out, "");
}

}  // namespace
}  // namespace vusk::cli
