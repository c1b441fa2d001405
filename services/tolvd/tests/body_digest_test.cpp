// The hashes made while a body arrives equal those made from the whole
// body afterwards, however the body is cut into reads and whether or not
// its length was announced (rightly or wrongly).
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "vusk/tolvd/body_digest.hpp"
#include "vusk/vsb3/blake3.hpp"
#include "vusk/vsb3/typed_text.hpp"

namespace vusk::tolvd {
namespace {

// Builds the expected chunk hash: BLAKE3 over a "Data-Length: N" header block followed by the
// chunk. full_hash differs, because it hashes the bare body.
std::string blob_hash(std::string_view piece) {
  auto hasher = vsb3::Blake3Hasher::plain();
  hasher.update(fmt::format("Data-Length: {}\n\n", piece.size())).update(piece);
  return vsb3::t_b64a_h3_encode('B', hasher.finalize());
}

TEST(BodyDigest, MatchesHashesOfTheWholeBody) {
  struct Case {
    const char* name;
    std::uint64_t chunk;
    std::size_t length;
    // The announced length, which may be absent or may differ from the real one.
    std::optional<std::uint64_t> announced;
    std::size_t read;  // bytes per update
  };
  const Case cases[] = {
      {"announced, chunks divide", 1000, 5000, 5000, 333},
      {"announced, short last chunk", 1000, 5300, 5300, 4096},
      {"announced, one read", 1000, 2500, 2500, 2500},
      {"not announced, short last chunk", 1000, 5300, std::nullopt, 77},
      {"not announced, chunks divide", 1000, 3000, std::nullopt, 1000},
      {"announced too short", 1000, 5300, 4500, 100},
      {"announced too long", 1000, 5300, 6200, 100},
      {"smaller than a chunk", 1000, 10, 10, 3},
      {"empty", 1000, 0, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string body(c.length, '\0');
    // The fill shifts with each 256-byte block, so chunks at different offsets hash differently.
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7 + (i >> 8));
    BodyDigest digest(c.chunk, c.announced);
    // The last read may be short, and for the empty body no update happens at all.
    for (std::size_t at = 0; at < body.size(); at += c.read) {
      digest.update(std::string_view(body).substr(at, c.read));
    }
    EXPECT_EQ(digest.length(), body.size());
    const BodyDigests got = digest.finish(body);
    EXPECT_EQ(got.length, body.size());
    EXPECT_EQ(got.chunk_size, c.chunk);
    EXPECT_EQ(got.full_hash, vsb3::t_b64a_h3_encode('B', vsb3::blake3_hash(body)));
    std::vector<std::string> want;
    // One hash per chunk, with the last one short: 5300 bytes in 1000-byte chunks give six hashes,
    // and an empty body gives none.
    for (std::size_t start = 0; start < body.size(); start += c.chunk) {
      want.push_back(blob_hash(std::string_view(body).substr(start, c.chunk)));
    }
    EXPECT_EQ(got.chunk_hashes, want);
  }
}

}  // namespace
}  // namespace vusk::tolvd
