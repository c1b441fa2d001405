#pragma once
// The serve protocol's pure parts: reading a request Seal, the http
// coordinates and bridge addresses it may name, the bind text, and the
// greeting, error and response packets. No I/O.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "vusk/common/result.hpp"
#include "vusk/common/wire_words.hpp"
#include "vusk/packet/packet.hpp"

namespace vusk::tolvd {

// The command words a request's App begins with.
inline constexpr std::string_view kGetCommand = wire::command::kGet;
inline constexpr std::string_view kExchangeCommand = wire::command::kExchange;

struct ParsedRequest {
  std::string command;  // the Seal's App ("" when absent)
  std::string target;   // first data line, CR before LF and one "NEED " removed
};

// Fails with "request data utf8: {}" for data that is not UTF-8.
Result<ParsedRequest> parse_seal_request(const packet::Packet& seal);

// A Null whose data is exactly "HELLO".
bool is_hello(const packet::Packet& packet);

struct HttpTarget {
  std::string app;  // "http" or "http+insecure"
  std::string url;  // "https://..." or "http://..."
};
// "//u/http/<rest>" and "//u/http+insecure/<rest>"; nothing for others.
std::optional<HttpTarget> resolve_http_coordinate(std::string_view target);

// The Blob hash text of a bridge address "////B.<b64a>.H3" (52 bytes).
std::optional<std::string_view> bridge_address_hash(std::string_view target);

// Chunk Blobs of the connection's last fetch, by Blob hash text.
using BlobCache = std::map<std::string, std::string, std::less<>>;
// The cached Blob a bridge address names.
const std::string* lookup_cached_blob_packet(const BlobCache& cache, std::string_view target);

struct BindAddress {
  std::string host;  // may be empty
  std::uint16_t port = 0;
};
// "[host:]port": host before the last ":", 127.0.0.1 without one. Fails
// with "invalid bind port: {}".
Result<BindAddress> parse_bind(std::string_view text);

// The greeting Null: Session-ID, Repo-Name, Seal-By, Format "H3", Command
// "🖧GET 1", no data. Fails with "build hello response: {}".
Result<std::string> build_greeting(std::string_view session_id, std::string_view repo_name,
                                   std::string_view verification_key);

// A Null carrying `text` as data. Fails with "build null packet: {}".
Result<std::string> null_reply(std::string_view text);

// The response Seal at //repo/<command>/<repo name>/<session id>, data
// `text`. Fails with "build command response: {}".
Result<std::string> command_response_packet(std::string_view signing_key,
                                            std::string_view repo_name,
                                            std::string_view session_id, std::string_view command,
                                            std::string_view text);

}  // namespace vusk::tolvd
