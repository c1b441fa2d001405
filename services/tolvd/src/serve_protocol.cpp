/*
 * Turns protocol text into values and back for the serving side. parse_seal_request pulls the
 * command and target out of a sealed request, resolve_http_coordinate and bridge_address_hash
 * classify that target, and lookup_cached_blob_packet uses the hash to find a cached packet. The
 * builders wrap replies as packets: a null greeting with session headers, a bare null frame, or a
 * seal signed with the given key. Each fallible step returns a Result whose error message names
 * the step that failed.
 */
#include "vusk/tolvd/serve_protocol.hpp"

#include "vusk/common/decimal.hpp"
#include "vusk/common/fail.hpp"
#include "vusk/common/utf8.hpp"
#include "vusk/packet/build.hpp"
#include "vusk/packet/null_writer.hpp"
#include "vusk/packet/tai.hpp"
#include "vusk/vsb3/typed_text.hpp"

namespace vusk::tolvd {
namespace {

constexpr std::string_view kHttpPrefix = "//u/http/";
constexpr std::string_view kInsecurePrefix = "//u/http+insecure/";

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

}  // namespace

// The command is the packet's app, or empty when it has none. The target is the first line of the
// data with an optional leading "NEED " removed, so data "NEED //u/http/h/p\r\nrest" gives
// "//u/http/h/p". A trailing CR is dropped only when a LF follows it, and data with no LF is taken
// whole.
Result<ParsedRequest> parse_seal_request(const packet::Packet& seal) {
  const packet::Unpacked parts = seal.unpack();
  ParsedRequest out;
  out.command = std::string(parts.app.value_or(""));
  const std::string_view data = seal.data();
  if (!is_valid_utf8(data)) return fail("request data utf8: {}", utf8_error(data));
  std::string_view line = data.substr(0, data.find('\n'));
  if (data.find('\n') != std::string_view::npos && !line.empty() && line.back() == '\r') {
    line.remove_suffix(1);
  }
  if (starts_with(line, "NEED ")) line.remove_prefix(5);
  out.target = std::string(line);
  return out;
}

bool is_hello(const packet::Packet& packet) {
  return packet.packet_type() == packet::PacketType::Null && packet.data() == "HELLO";
}

std::optional<HttpTarget> resolve_http_coordinate(std::string_view target) {
  if (starts_with(target, kHttpPrefix)) {
    return HttpTarget{"http", "https://" + std::string(target.substr(kHttpPrefix.size()))};
  }
  if (starts_with(target, kInsecurePrefix)) {
    return HttpTarget{"http+insecure",
                      "http://" + std::string(target.substr(kInsecurePrefix.size()))};
  }
  return std::nullopt;
}

// Accepts only 52 characters: four slashes, then a 48-character hash that decodes as typed text of
// type 'B'. The returned view points into target, so it lives only as long as that text.
std::optional<std::string_view> bridge_address_hash(std::string_view target) {
  if (target.size() != 52 || !starts_with(target, "////")) return std::nullopt;
  const std::string_view hash = target.substr(4);
  const auto decoded = vsb3::t_b64a_h3_decode(hash);
  if (!decoded || decoded->type != 'B') return std::nullopt;
  return hash;
}

// The returned pointer refers to the cached entry and stays valid only while that entry does. A
// target that is not a bridge address, or is not cached, gives nullptr.
const std::string* lookup_cached_blob_packet(const BlobCache& cache, std::string_view target) {
  const auto hash = bridge_address_hash(target);
  if (!hash) return nullptr;
  const auto it = cache.find(*hash);
  return it == cache.end() ? nullptr : &it->second;
}

Result<BindAddress> parse_bind(std::string_view text) {
  BindAddress out;
  std::string_view port = text;
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) {
    out.host = "127.0.0.1";
  } else {
    out.host = std::string(text.substr(0, colon));
    port = text.substr(colon + 1);
  }
  const auto value = parse_decimal<std::uint16_t>(port);
  if (!value) return fail("invalid bind port: {}", port);
  out.port = *value;
  return out;
}

// The greeting carries no data; its Command header advertises the get command followed by " 1".
Result<std::string> build_greeting(std::string_view session_id, std::string_view repo_name,
                                   std::string_view verification_key) {
  auto hello = packet::create_null_with_headers({{"Session-ID", session_id},
                                                 {"Repo-Name", repo_name},
                                                 {"Seal-By", verification_key},
                                                 {"Format", "H3"},
                                                 {"Command", std::string(kGetCommand) + " 1"}},
                                                {});
  if (!hello) return fail("build hello response: {}", hello.error().message());
  return std::move(hello).value();
}

Result<std::string> null_reply(std::string_view text) {
  auto null = packet::NullWriter::new_frame(text);
  if (!null) return fail("build null packet: {}", null.error().message());
  return std::move(null).value();
}

// The seal's location is the repo and session joined by a slash, so "r" and "s" give "r/s". Its
// timestamp is taken when this is called.
Result<std::string> command_response_packet(std::string_view signing_key,
                                            std::string_view repo_name,
                                            std::string_view session_id, std::string_view command,
                                            std::string_view text) {
  const std::string location = std::string(repo_name) + "/" + std::string(session_id);
  const packet::Tai tai = packet::Tai::now();
  auto seal = packet::create_seal(signing_key, "repo", command, location, tai.text(),
                                  std::initializer_list<packet::HeaderPair>{}, text);
  if (!seal) return fail("build command response: {}", seal.error().message());
  return std::move(seal).value();
}

}  // namespace vusk::tolvd
