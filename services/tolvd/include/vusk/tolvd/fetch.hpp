#pragma once
// The bridge's HTTP client: one GET per attempt over a fresh TCP
// connection, read until the server closes, redirects followed on request.
// Runs as a coroutine on the caller's single-threaded io_context; a timer
// races each request.
//
// Bounds: a response of more than 268435456 bytes fails with "response too
// large: more than 268435456 bytes"; without a timeout, a connect or read
// that waits 60 s fails as Timeout "request timed out".
#include <cstdint>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "vusk/common/result.hpp"
#include "vusk/tolvd/http_packets.hpp"
#include "vusk/tolvd/url.hpp"

namespace vusk::tolvd {

struct FetchError {
  enum class Kind { Fetch, Timeout };
  Kind kind = Kind::Fetch;
  std::string message;
};

struct FetchSettings {
  bool follow = false;
  std::optional<std::string> user_agent;
  std::optional<std::uint64_t> timeout_seconds;  // per request; none: idle bound only
  // Nonzero: a body with a Content-Length over `digest_above` bytes is
  // hashed in chunks of this size as it arrives (FetchResult::digests).
  std::uint64_t digest_chunk_size = 0;
  std::uint64_t digest_above = 0;
  // False: such a body is not kept at all, only hashed (FetchResult::body
  // empty, its length in the digests).
  bool keep_body = true;
};

// The request head sent for `url`: GET line, Host, Connection: close,
// Accept-Encoding: identity, User-Agent when given.
std::string build_request_head(const ParsedUrl& url, const std::optional<std::string>& user_agent);

// At most 11 requests: the first and up to 10 redirects, then "too many
// redirects".
asio::awaitable<Result<FetchResult, FetchError>> fetch_http(std::string url,
                                                            FetchSettings settings);

}  // namespace vusk::tolvd
