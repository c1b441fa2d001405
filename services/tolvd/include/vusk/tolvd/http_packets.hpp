#pragma once
// The packets an HTTP response becomes: at //u/<app>/<location from the
// URL>, the status and headers as extra headers, the body as data. A body
// over the chunk threshold (or over 32 MiB) becomes chunk Blobs and a
// manifest with empty data that links them in order. Pure apart from the
// clock (one TAI per call).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vusk/common/result.hpp"
#include "vusk/tolvd/body_digest.hpp"
#include "vusk/tolvd/http_response.hpp"

namespace vusk::tolvd {

struct FetchResult {
  std::string final_url;  // the URL whose response was kept
  std::uint16_t status = 0;
  std::vector<HttpHeader> headers;
  std::string body;
  // The chunk and body hashes, when made while the body arrived.
  std::optional<BodyDigests> digests = std::nullopt;
};

// One chunk of a chunked result: its range of the body and its Blob.
struct HttpChunk {
  std::uint64_t start = 0;
  std::uint64_t end = 0;  // exclusive
  std::string hash;       // the Blob's typed hash text
  std::string blob;       // the Blob packet in normal form; empty when not kept
};

struct HttpPackets {
  std::vector<HttpChunk> chunks;  // empty for a single packet
  std::string packet;             // the single packet, or the manifest
  bool is_chunked() const { return !chunks.empty(); }
};

struct PacketOptions {
  std::optional<std::string> signing_key;  // "&." text; needed unless no_seal
  bool no_seal = false;
  std::uint64_t chunk_threshold = 0;  // at least 1
  std::uint64_t chunk_size = 0;       // 1 to kMaxChunkSize
  bool no_chunk = false;
  // Whether the chunk Blobs' bytes are wanted (serve mode hands them out);
  // without them only their hashes are computed, and the body is not copied.
  bool keep_chunk_blobs = true;
};

// Items 1-4 of the extra headers: Http-Request-Method "GET",
// Http-Request-Url, Http-Response-Status, then Http-Response-<Name> per
// response header (name re-cased), hop-by-hop headers left out.
std::vector<std::pair<std::string, std::string>> build_http_metadata_headers(
    std::string_view final_url, std::uint16_t status, const std::vector<HttpHeader>& headers);

// The authority, path and "#fragment" of `url`, trailing "/" removed; or
// the URL parse error.
Result<std::string> location_from_url(std::string_view url);

// Fails, in step order, with "response body exceeds 32 MiB and --no-chunk
// is set", "create chunk blob: {}", the URL's parse error, "missing signing
// key", "create plex: {}", "create seal: {}", "create manifest plex: {}",
// "create manifest seal: {}".
Result<HttpPackets> build_http_packets(std::string_view app, const FetchResult& result,
                                       const PacketOptions& options);

}  // namespace vusk::tolvd
