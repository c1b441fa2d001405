#include "vusk/cli/chunk_stream.hpp"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "vusk/packet/build.hpp"
#include "vusk/packet/read.hpp"
#include "vusk/packet/tai.hpp"

namespace vusk::cli {
namespace {

std::string blob(std::string_view data) { return packet::create_blob(data).value(); }
std::string hash_of(const std::string& bytes) {
  return std::string(packet::read_packet_view(bytes).value().pkt_hash());
}

// A manifest Plex over `parts` (chunk packets and the lengths each
// describes, in order), with more headers after the links.
std::string manifest(const std::vector<std::pair<std::string, std::uint64_t>>& parts,
                     std::string_view location = "f",
                     std::vector<packet::HeaderPair> more = {}) {
  // Header pairs are views: the texts live here.
  std::vector<std::string> links;
  std::uint64_t at = 0;
  for (const auto& [bytes, length] : parts) {
    links.push_back(fmt::format("{}..{} {}", at, at + length, hash_of(bytes)));
    at += length;
  }
  const std::string total = std::to_string(at);
  std::vector<packet::HeaderPair> headers;
  for (const auto& link : links) headers.push_back({"Chunk+Link", link});
  headers.push_back({"Content-Total-Length", total});
  for (const auto& h : more) headers.push_back(h);
  return packet::create_plex("g", "a", location, packet::Tai::now().text(), headers, "").value();
}

segment::ChunkManifest parsed(const std::string& bytes) {
  return segment::parse_chunk_manifest(packet::read_packet_view(bytes).value()).value();
}

// Feeds packets in the given order (Plexes as a GET brings them, Blobs as
// the exchange does) and records what was written after each.
struct Fed {
  std::string out;
  std::vector<std::string> after;
  std::string failure;
};

Fed feed(const std::string& top, const std::vector<std::string>& arrivals) {
  Fed run;
  ChunkStream stream(parsed(top), [&run](std::string_view bytes) -> Result<void> {
    run.out += bytes;
    return {};
  });
  for (const std::string& packet : arrivals) {
    const bool blob_packet = packet::read_packet_view(packet).value().packet_type() ==
                             packet::PacketType::Blob;
    auto taken = blob_packet ? stream.take_validated(packet, "ctx") : stream.take(packet, "ctx");
    if (!taken) {
      run.failure = taken.error().full();
      return run;
    }
    run.after.push_back(run.out);
  }
  if (!stream.wanted().empty()) {
    run.failure = "still wanted: " + std::to_string(stream.wanted().size());
    return run;
  }
  if (auto done = stream.finish(); !done) run.failure = done.error().full();
  return run;
}

TEST(ChunkStream, WritesEachChunkOnceAllBeforeItArrived) {
  const std::string a = blob("hello "), b = blob("world"), c = blob("ab"), d = blob("cd");
  const std::string flat = manifest({{a, 6}, {b, 5}, {a, 6}});
  const std::string inner = manifest({{c, 2}, {d, 2}}, "inner");
  const std::string nested = manifest({{inner, 4}, {b, 5}});
  // The first chunk again, inside a manifest that names it after it was
  // written and dropped: it is fetched once more.
  const std::string again_inner = manifest({{a, 6}, {c, 2}}, "again");
  const std::string again = manifest({{a, 6}, {again_inner, 8}});
  struct Case {
    std::string name;
    std::string top;
    std::vector<std::string> arrivals;
    std::vector<std::string> after;  // written after each arrival
  };
  const Case cases[] = {
      {"in order", flat, {a, b}, {"hello ", "hello worldhello "}},
      {"out of order", flat, {b, a}, {"", "hello worldhello "}},
      {"nested, its chunks late and reversed", nested, {b, inner, d, c}, {"", "", "", "abcdworld"}},
      {"dropped, then named again", again, {a, again_inner, c, a},
       {"hello ", "hello ", "hello ", "hello hello ab"}},
  };
  for (const Case& k : cases) {
    const Fed run = feed(k.top, k.arrivals);
    EXPECT_EQ(run.failure, "") << k.name;
    EXPECT_EQ(run.after, k.after) << k.name;
  }
}

TEST(ChunkStream, FailuresOfTheChecks) {
  const std::string a = blob("hello "), b = blob("world");
  // A range longer than the chunk: refused before any of it is written.
  const Fed short_chunk = feed(manifest({{a, 6}, {b, 6}}), {a, b});
  EXPECT_EQ(short_chunk.out, "hello ");
  EXPECT_EQ(short_chunk.failure, "chunk 1 has 5 bytes, expected 6");

  const std::string wrong = "B.AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA.H3";
  const Fed mismatch = feed(manifest({{a, 6}}, "f", {{"Content-Hash-Full", wrong}}), {a});
  EXPECT_EQ(mismatch.out, "hello ");
  EXPECT_EQ(mismatch.failure.rfind("Content-Hash-Full mismatch: expected " + wrong + ", got B.", 0),
            0u)
      << mismatch.failure;
}

}  // namespace
}  // namespace vusk::cli
