/*
 * Turns one fetched HTTP response into a packet. build_http_metadata_headers records the request
 * URL, the status and the end-to-end response headers as fields, and location_from_url derives the
 * packet location. make_packet wraps the fields and data into a Plex, or into a Seal when sealing.
 * A small body rides in that one packet. A larger one is split into chunks whose hashes are listed
 * as Chunk+Link fields in a manifest that carries no data; the hashes come from precomputed
 * digests, from blob_hash or from real Blobs.
 */
#include "vusk/tolvd/http_packets.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "vusk/common/fail.hpp"
#include "vusk/packet/build.hpp"
#include "vusk/packet/headers.hpp"
#include "vusk/packet/limits.hpp"
#include "vusk/packet/tai.hpp"
#include "vusk/tolvd/limits.hpp"
#include "vusk/tolvd/url.hpp"
#include "vusk/vsb3/blake3.hpp"
#include "vusk/vsb3/typed_text.hpp"

namespace vusk::tolvd {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

bool is_hop_by_hop(std::string_view name) {
  static constexpr std::array<std::string_view, 8> kNames = {
      "te",         "upgrade",           "trailers",           "connection",
      "keep-alive", "transfer-encoding", "proxy-authenticate", "proxy-authorization"};
  // Lowercasing first makes the match case-insensitive, so "Keep-Alive" is dropped too.
  const std::string l = lower(name);
  return std::find(kNames.begin(), kNames.end(), l) != kNames.end();
}

// content-type -> Content-Type; x--y -> X--Y; ETag -> Etag.
std::string recase(std::string_view name) {
  std::string out = lower(name);
  bool at_start = true;
  for (char& c : out) {
    // Only a letter at the start or right after a hyphen is raised; at_start then records whether
    // this character was a hyphen.
    if (at_start && c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    at_start = c == '-';
  }
  return out;
}

std::vector<packet::HeaderPair> pairs(const Fields& fields) {
  std::vector<packet::HeaderPair> out;
  out.reserve(fields.size());
  for (const auto& [name, value] : fields) out.push_back({name, value});
  return out;
}

// The Plex, or the Seal when sealing; `what` names it in errors.
Result<std::string> make_packet(std::string_view app, std::string_view location,
                                std::string_view tai, const Fields& fields, std::string_view data,
                                const PacketOptions& options, std::string_view what) {
  const auto headers = pairs(fields);
  // With no_seal, no signing key is needed and none is read.
  if (options.no_seal) {
    auto plex = packet::create_plex("u", app, location, tai, headers, data);
    if (!plex) return fail("create {}plex: {}", what, plex.error().message());
    return std::move(plex).value();
  }
  if (!options.signing_key) return fail("missing signing key");
  auto seal = packet::create_seal(*options.signing_key, "u", app, location, tai, headers, data);
  if (!seal) return fail("create {}seal: {}", what, seal.error().message());
  return std::move(seal).value();
}

// The hash create_blob gives the Blob of `data`, without building it:
// BLAKE3 over "Data-Length: <n>", two LFs and the data.
std::string blob_hash(std::string_view data) {
  // For 5 bytes of data the prefix is "Data-Length: 5\n\n".
  const std::string prefix = fmt::format("Data-Length: {}\n\n", data.size());
  auto hasher = vsb3::Blake3Hasher::plain();
  hasher.update(prefix).update(data);
  return vsb3::t_b64a_h3_encode('B', hasher.finalize());
}

}  // namespace

// The three request and status fields always come first, and the response headers follow in their
// received order.
Fields build_http_metadata_headers(std::string_view final_url, std::uint16_t status,
                                   const std::vector<HttpHeader>& headers) {
  Fields out;
  out.reserve(headers.size() + 3);
  out.emplace_back("Http-Request-Method", "GET");
  out.emplace_back("Http-Request-Url", std::string(final_url));
  out.emplace_back("Http-Response-Status", std::to_string(status));
  for (const HttpHeader& h : headers) {
    if (is_hop_by_hop(h.name)) continue;
    // Example: "content-type" becomes "Http-Response-Content-Type", while names like "Connection"
    // never appear.
    out.emplace_back("Http-Response-" + recase(h.name), h.value);
  }
  return out;
}

Result<std::string> location_from_url(std::string_view url) {
  VUSK_ASSIGN_OR_RETURN(const ParsedUrl parsed, ParsedUrl::parse(url));
  // Example: authority "example.com" and path "/a/" give "example.com/a"; a bare "/" path leaves
  // only the authority.
  std::string out = parsed.authority + parsed.path;
  if (parsed.fragment) out += "#" + *parsed.fragment;
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

Result<HttpPackets> build_http_packets(std::string_view app, const FetchResult& result,
                                       const PacketOptions& options) {
  // A body that was only hashed as it arrived has its length in the hashes.
  const bool unkept = result.body.empty() && result.digests && result.digests->length > 0;
  const std::uint64_t length = unkept ? result.digests->length : result.body.size();
  // Example: with a 1 MiB threshold a 2 MiB body is chunked. Exceeding either bound alone is
  // enough.
  const bool chunked =
      !options.no_chunk && (length > kMaxUnchunkedBody || length > options.chunk_threshold);
  if (options.no_chunk && length > kMaxUnchunkedBody) {
    return fail("response body exceeds 32 MiB and --no-chunk is set");
  }
  Fields fields = build_http_metadata_headers(result.final_url, result.status, result.headers);
  HttpPackets out;
  if (chunked) {
    const std::string_view body = result.body;
    // A chunk_size of 0 would never advance start, so it is raised to 1.
    const std::uint64_t step = std::max<std::uint64_t>(options.chunk_size, 1);
    // Hashes made while the body arrived spare a pass over it here.
    const BodyDigests* made = result.digests && !options.keep_chunk_blobs &&
                                      result.digests->chunk_size == step &&
                                      result.digests->length == length
                                  ? &*result.digests
                                  : nullptr;
    // With no kept body the hashes can only come from the digests. A mismatch in chunk size or
    // length, or a request for real Blobs, therefore ends here.
    if (unkept && made == nullptr) return fail("create chunk blob: the body was not kept");
    Fields links;
    for (std::uint64_t start = 0; start < length;) {
      // Example: length 10 and step 4 give chunks 0..4, 4..8 and 8..10; the last one may be short.
      const std::uint64_t end = start + std::min(step, length - start);
      const std::string_view piece = unkept ? std::string_view() : body.substr(start, end - start);
      HttpChunk chunk{start, end, {}, {}};
      if (options.keep_chunk_blobs) {
        auto blob = packet::create_blob(piece);
        if (!blob) return fail("create chunk blob: {}", blob.error().message());
        // The Blob's hash is the typed text after the mark and ": ".
        const std::string_view first_line = std::string_view(*blob).substr(0, blob->find('\n'));
        chunk.hash = std::string(first_line.substr(first_line.find(": ") + 2));
        chunk.blob = std::move(blob).value();
      } else {
        if (end - start > packet::kMaxData) return fail("create chunk blob: Data size exceeds 32 MiB limit");
        // out.chunks.size() is this chunk's index, because the chunk is pushed only after this
        // line.
        chunk.hash = made != nullptr ? made->chunk_hashes[out.chunks.size()] : blob_hash(piece);
      }
      // Each link reads "<start>..<end> <hash>", such as "0..4 <hash>".
      links.emplace_back("Chunk+Link", fmt::format("{}..{} {}", start, end, chunk.hash));
      out.chunks.push_back(std::move(chunk));
      start = end;
    }
    // The total length and the full-body hash go after the HTTP fields and before all links, which
    // keep chunk order.
    fields.emplace_back("Content-Total-Length", std::to_string(length));
    fields.emplace_back("Content-Hash-Full",
                        made != nullptr ? made->full_hash
                                        : vsb3::t_b64a_h3_encode('B', vsb3::blake3_hash(body)));
    for (auto& link : links) fields.push_back(std::move(link));
  }
  VUSK_ASSIGN_OR_RETURN(const std::string location, location_from_url(result.final_url));
  const packet::Tai tai = packet::Tai::now();
  if (chunked) {
    // The manifest carries no data of its own; the body is reached through the chunk links.
    VUSK_ASSIGN_OR_RETURN(out.packet,
                          make_packet(app, location, tai.text(), fields, {}, options, "manifest "));
  } else {
    VUSK_ASSIGN_OR_RETURN(out.packet, make_packet(app, location, tai.text(), fields, result.body,
                                                  options, ""));
  }
  return out;
}

}  // namespace vusk::tolvd
