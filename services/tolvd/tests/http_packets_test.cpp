/*
 * Checks how build_http_packets turns a fetched response into packets: a signed Seal by default, a
 * Plex when no_seal is set, and above chunk_threshold a manifest with empty data whose Chunk+Link,
 * Content-Hash-Full and Content-Total-Length headers describe separate Blob chunks of chunk_size
 * bytes. Each test builds a FetchResult with response() and options with options(), then parses
 * the result back with packet::read_packet_view to compare type, data and extra headers.
 * build_http_metadata_headers and location_from_url, which supply the Http-* headers and the
 * Location part, are also tested directly.
 */
#include "vusk/tolvd/http_packets.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vusk/packet/read.hpp"
#include "vusk/vsb3/blake3.hpp"
#include "vusk/vsb3/schnorr.hpp"
#include "vusk/vsb3/typed_text.hpp"

namespace vusk::tolvd {
namespace {

// Generated once per process through the function-local static, so every test signs with the same
// key and pays for key generation only once.
std::string test_key() {
  static const std::string key = vsb3::t_b64a_h3_encode('&', vsb3::generate_key());
  return key;
}

// Both limits default to 33554432 bytes, the 32 MiB named in the no-chunk error, so small test
// bodies stay one packet unless a test passes smaller values.
PacketOptions options(std::uint64_t threshold = 33554432, std::uint64_t size = 33554432) {
  PacketOptions o;
  o.signing_key = test_key();
  o.chunk_threshold = threshold;
  o.chunk_size = size;
  return o;
}

FetchResult response(std::string body, std::vector<HttpHeader> headers = {}) {
  return {"http://h/", 200, std::move(headers), std::move(body)};
}

// "name: value" lines of the packet's extra headers, in packet order.
std::vector<std::string> extra_headers(const std::string& bytes) {
  // On a parse failure the EXPECT records the error and an empty list comes back, so the caller's
  // comparison fails instead of dereferencing a failed result.
  auto p = packet::read_packet_view(bytes);
  EXPECT_TRUE(p) << (p ? "" : p.error().message());
  std::vector<std::string> out;
  if (!p) return out;
  for (const auto& h : p->unpack().custom_headers()) {
    out.push_back(std::string(h.name) + ": " + std::string(h.value));
  }
  return out;
}

// The expected list shows Connection dropped, Content-Type renamed into the Http-Response-
// namespace, and the extra headers ordered by name, unlike the order build_http_metadata_headers
// returns them in.
TEST(HttpPackets, SingleSealWithMetadata) {
  const auto r = build_http_packets(
      "http", response("hello", {{"Content-Type", "text/plain"}, {"Connection", "close"}}),
      options());
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_FALSE(r->is_chunked());
  auto p = packet::read_packet_view(r->packet);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->packet_type(), packet::PacketType::Seal);
  const auto parts = p->unpack();
  EXPECT_EQ(parts.group, "u");
  EXPECT_EQ(parts.app, "http");
  EXPECT_EQ(parts.location, "h");
  EXPECT_EQ(p->data(), "hello");
  const std::vector<std::string> expected = {
      "Http-Request-Method: GET", "Http-Request-Url: http://h/",
      "Http-Response-Content-Type: text/plain", "Http-Response-Status: 200"};
  EXPECT_EQ(extra_headers(r->packet), expected);
}

// The Plex needs no key, and the app name is carried verbatim, "+insecure" included.
TEST(HttpPackets, NoSealGivesPlexWithoutKey) {
  PacketOptions o = options();
  o.no_seal = true;
  o.signing_key.reset();
  const auto r = build_http_packets("http+insecure", response("hello"), o);
  ASSERT_TRUE(r);
  auto p = packet::read_packet_view(r->packet);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->packet_type(), packet::PacketType::Plex);
  EXPECT_EQ(p->unpack().app, "http+insecure");
  EXPECT_EQ(p->data(), "hello");
}

TEST(HttpPackets, MissingKeyWhenSealing) {
  PacketOptions o = options();
  o.signing_key.reset();
  const auto r = build_http_packets("http", response("x"), o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "missing signing key");
}

// body is the length of a generated body; ranges lists each expected chunk as half-open
// "start..end".
struct ChunkCase {
  const char* name;
  std::size_t body;
  std::uint64_t threshold;
  std::uint64_t size;
  std::vector<std::string> ranges;  // empty: one packet
};

// A body equal to the threshold stays whole, so chunking starts strictly above it. Over it, chunks
// of size run from 0 with a short tail: 11 bytes with size 4 give 0..4, 4..8, 8..11, while 8 bytes
// give exactly 0..4 and 4..8 with no empty tail chunk.
TEST(HttpPackets, ChunkForms) {
  const std::vector<ChunkCase> cases = {
      {"at_threshold", 10, 10, 4, {}},
      {"over_threshold", 11, 10, 4, {"0..4", "4..8", "8..11"}},
      {"exact_multiple", 8, 7, 4, {"0..4", "4..8"}},
  };
  for (const auto& c : cases) {
    std::string body;
    // Letters cycle a..z so neighbouring chunks differ and a shifted range would show in the slice
    // comparison.
    for (std::size_t i = 0; i < c.body; ++i) body += static_cast<char>('a' + i % 26);
    const auto r = build_http_packets("http", response(body), options(c.threshold, c.size));
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    std::vector<std::string> ranges;
    for (const auto& chunk : r->chunks) {
      ranges.push_back(std::to_string(chunk.start) + ".." + std::to_string(chunk.end));
      auto blob = packet::read_packet_view(chunk.blob);
      ASSERT_TRUE(blob) << c.name;
      EXPECT_EQ(blob->data(), body.substr(chunk.start, chunk.end - chunk.start)) << c.name;
    }
    EXPECT_EQ(ranges, c.ranges) << c.name;
    if (c.ranges.empty()) continue;
    auto manifest = packet::read_packet_view(r->packet);
    ASSERT_TRUE(manifest) << c.name;
    EXPECT_EQ(manifest->data(), "") << c.name;
    const auto headers = extra_headers(r->packet);
    // The manifest's leading headers are one Chunk+Link per chunk in chunk order, then the content
    // hash, then the total length; anything after them is not checked here.
    ASSERT_GE(headers.size(), c.ranges.size() + 2);
    for (std::size_t i = 0; i < c.ranges.size(); ++i) {
      auto blob = packet::read_packet_view(r->chunks[i].blob);
      // Each link value is the range, a space, and the pkt_hash of the Blob packet for that range.
      EXPECT_EQ(headers[i], "Chunk+Link: " + c.ranges[i] + " " + std::string(blob->pkt_hash()));
    }
    // The hash of the content bytes alone.
    EXPECT_EQ(headers[c.ranges.size()],
              "Content-Hash-Full: " + vsb3::t_b64a_h3_encode('B', vsb3::blake3_hash(body)));
    EXPECT_EQ(headers[c.ranges.size() + 1], "Content-Total-Length: " + std::to_string(c.body));
    // Without the Blobs' bytes the links are the same.
    PacketOptions hashes_only = options(c.threshold, c.size);
    // keep_chunk_blobs false keeps each chunk's hash but leaves its blob bytes empty, and the
    // manifest's link, hash and length headers must not change.
    hashes_only.keep_chunk_blobs = false;
    const auto light = build_http_packets("http", response(body), hashes_only);
    ASSERT_TRUE(light) << c.name;
    ASSERT_EQ(light->chunks.size(), r->chunks.size()) << c.name;
    for (std::size_t i = 0; i < light->chunks.size(); ++i) {
      EXPECT_EQ(light->chunks[i].hash, r->chunks[i].hash) << c.name;
      EXPECT_TRUE(light->chunks[i].blob.empty()) << c.name;
    }
    const auto light_headers = extra_headers(light->packet);
    EXPECT_EQ(std::vector<std::string>(light_headers.begin(), light_headers.begin() + c.ranges.size() + 2),
              std::vector<std::string>(headers.begin(), headers.begin() + c.ranges.size() + 2))
        << c.name;
  }
}

// One byte over 32 MiB: even with a threshold of 2^40 the body is split, into 33554432 bytes and a
// one-byte tail ending at 33554433, while no_chunk turns the same body into an error.
TEST(HttpPackets, OverBlobLimit) {
  const std::string body(33554433, 'x');
  auto r = build_http_packets("http", response(body), options(1ull << 40));
  ASSERT_TRUE(r);
  ASSERT_EQ(r->chunks.size(), 2u);
  EXPECT_EQ(r->chunks[1].end, 33554433u);
  PacketOptions o = options();
  o.no_chunk = true;
  r = build_http_packets("http", response(body), o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "response body exceeds 32 MiB and --no-chunk is set");
  // With no_chunk, a body over the threshold stays one packet.
  o.chunk_threshold = 1;
  r = build_http_packets("http", response("abc"), o);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->is_chunked());
}

// The expected output drops Keep-Alive, Transfer-Encoding, TE, Upgrade, Trailers, Connection,
// Proxy-Authenticate and Proxy-Authorization in any letter case, keeps duplicates in input order,
// and re-cases each dash-separated part of a name to an initial capital: "x--y" becomes "X--Y",
// "ETag" becomes "Etag", "-lead" becomes "-Lead" after the "Http-Response-" prefix. Method, URL
// and status come first.
TEST(HttpPackets, MetadataHeaders) {
  const auto fields = build_http_metadata_headers(
      "http://h/", 404,
      {{"Set-Cookie", "a"}, {"KEEP-ALIVE", "x"}, {"Transfer-Encoding", "chunked"},
       {"x--y", "1"}, {"X-XSS-Protection", "0"}, {"ETag", "e"}, {"Set-Cookie", "b"},
       {"te", "t"}, {"Upgrade", "u"}, {"Trailers", "t"}, {"Connection", "c"},
       {"Proxy-Authenticate", "p"}, {"proxy-authorization", "p"}, {"-lead", "l"}});
  std::vector<std::string> names;
  for (const auto& [name, value] : fields) names.push_back(name + "=" + value);
  const std::vector<std::string> expected = {
      "Http-Request-Method=GET",     "Http-Request-Url=http://h/",
      "Http-Response-Status=404",    "Http-Response-Set-Cookie=a",
      "Http-Response-X--Y=1",        "Http-Response-X-Xss-Protection=0",
      "Http-Response-Etag=e",        "Http-Response-Set-Cookie=b",
      "Http-Response--Lead=l"};
  EXPECT_EQ(names, expected);
}

TEST(HttpPackets, DuplicateHeadersKeepOrderInPacket) {
  const auto r = build_http_packets("http", response("x", {{"Set-Cookie", "b"}, {"Set-Cookie", "a"}}),
                                    options());
  ASSERT_TRUE(r);
  const auto headers = extra_headers(r->packet);
  // Method, URL, both Set-Cookie values and the status; both cookies sit between URL and status
  // and stay in the order received.
  ASSERT_EQ(headers.size(), 5u);
  EXPECT_EQ(headers[2], "Http-Response-Set-Cookie: b");
  EXPECT_EQ(headers[3], "Http-Response-Set-Cookie: a");
}

struct FailCase {
  const char* name;
  FetchResult result;
  bool no_seal;
  std::uint64_t threshold;
  // Only this start of the error message is compared; the rest may vary.
  std::string prefix;
};

TEST(HttpPackets, BuildFailures) {
  const std::vector<FailCase> cases = {
      {"empty_value_seal", response("x", {{"X-Empty", ""}}), false, 100, "create seal: "},
      {"empty_value_plex", response("x", {{"X-Empty", ""}}), true, 100, "create plex: "},
      {"empty_value_manifest", response("xyz", {{"X-Empty", ""}}), false, 2,
       "create manifest seal: "},
      {"empty_value_manifest_plex", response("xyz", {{"X-Empty", ""}}), true, 2,
       "create manifest plex: "},
      {"dot_dot_location", {"http://h:81/a/../c", 200, {}, "x"}, false, 100, "create seal: "},
      {"bad_url", {"nope", 200, {}, "x"}, false, 100, "URL must start with http:// or https://"},
  };
  for (const auto& c : cases) {
    // Chunk size 1 with a threshold of 2 splits "xyz" into three one-byte chunks, which sends the
    // manifest cases on to manifest creation.
    PacketOptions o = options(c.threshold, 1);
    o.no_seal = c.no_seal;
    const auto r = build_http_packets("http", c.result, o);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message().substr(0, c.prefix.size()), c.prefix) << c.name << ": "
                                                                        << r.error().message();
  }
}

TEST(HttpPackets, LocationFromUrl) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"http://h/", "h"},
      {"http://h:8080/a/b?x=1", "h:8080/a/b?x=1"},
      {"http://h/p#s", "h/p#s"},
      {"http://h/a/#x/", "h/a/#x"},
      {"http://h/a/", "h/a"},
      {"http://h//", "h"},
  };
  for (const auto& [url, expected] : cases) EXPECT_EQ(*location_from_url(url), expected) << url;
  EXPECT_FALSE(location_from_url("ftp://h"));
}

}  // namespace
}  // namespace vusk::tolvd
