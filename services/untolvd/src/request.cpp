/*
 * Parses a request head and forms the response for its route: index, asset, error texts, fetched
 * content or a listing. fetch and listing each open their own VuskPool connection and block on the
 * daemon. Daemon failures become HTTP statuses through error_response. A fetched non-HTML body is
 * written straight from the packet it arrived in, held by Response.holder. Every other answer is
 * built whole into Response.head.
 */
#include "vusk/untolvd/request.hpp"

#include <fmt/format.h>

#include <array>
#include <optional>

#include "vusk/client/calls.hpp"
#include "vusk/common/fail.hpp"
#include "vusk/common/http_head.hpp"
#include "vusk/common/utf8.hpp"
#include "vusk/common/wire_words.hpp"
#include "vusk/packet/packet.hpp"
#include "vusk/untolvd/html.hpp"
#include "vusk/untolvd/route.hpp"
#include "vusk/untolvd/vusk_pool.hpp"

namespace vusk::untolvd {
namespace {

// Capacity of the stack array of header slots given to the head parser.
constexpr std::size_t kMaxFields = 64;

// The pages the proxy writes itself are UTF-8, whatever the browser's
// default charset.
constexpr std::string_view kHtmlPage = "text/html; charset=utf-8";

constexpr std::string_view kIndexPage =
    "<!doctype html><html><head><title>vusk-http</title></head><body>\n"
    "<h1>vusk-http</h1>\n"
    "<p>HTTP-to-VUSK proxy. Access VUSK content at:</p>\n"
    "<pre>  http://&lt;host&gt;:&lt;port&gt;/-//&lt;group&gt;/&lt;app&gt;/&lt;location&gt;</pre>\n"
    "<p>Trailing slash for directory listing.</p>\n"
    "</body></html>\n";

// Codes not listed here, such as 401, 403, 413 and 500 from error_response, get the text "Error".
std::string_view reason(std::uint16_t status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 502: return "Bad Gateway";
    default: return "Error";
  }
}

// The head of a response whose body has `body_size` bytes, with room kept
// for `more` bytes after it.
std::string response_head(std::uint16_t status, std::string_view content_type,
                          std::size_t body_size, const ExtraFields& extra, std::size_t more) {
  // more reserves room for a body to be appended without reallocating. fetch passes 0 because its
  // body is written separately. Every response closes its connection, so each connection serves
  // one request.
  std::string out;
  out.reserve(more + 256);
  out += fmt::format("HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nConnection: close\r\n",
                     status, reason(status), content_type, body_size);
  // Extra fields follow the fixed ones as given, one line each.
  for (const auto& [name, value] : extra) out += fmt::format("{}: {}\r\n", name, value);
  out += "\r\n";
  return out;
}

std::string text_response(std::uint16_t status, std::string_view body) {
  return format_response(status, "text/plain", body, {});
}

bool ends_with(std::string_view s, std::string_view end) {
  return s.size() >= end.size() && s.substr(s.size() - end.size()) == end;
}

// The answer to a failed daemon call.
std::string error_response(const client::VuskError& error) {
  using K = client::VuskError::Kind;
  // A daemon Response error maps known wire codes to statuses, and any other code to 500. For
  // example, kNotFound gives a 404 whose body is the code, ": " and the message.
  if (error.is(K::Response)) {
    const auto& code = error.code();
    std::uint16_t status = 500;
    if (code == wire::kInvalid) status = 400;
    else if (code == wire::kUnauthorized) status = 401;
    else if (code == wire::kForbidden) status = 403;
    else if (code == wire::kNotFound) status = 404;
    else if (code == wire::kTooLarge) status = 413;
    return text_response(status, fmt::format("{}: {}\n", code, error.message()));
  }
  // A Fatal error is shown as a gateway failure, with the fatal reply word before the code.
  if (error.is(K::Fatal))
    return text_response(
        502, fmt::format("{}: {}: {}\n", wire::reply::kFatal, error.code(), error.message()));
  // Anything else is a connection-level problem and is shown as 502 with the error's full text.
  return text_response(502, fmt::format("Connection error: {}\n", error.to_string()));
}

// Puts everything into the head, with no body and no holder.
Response whole(std::string bytes) { return Response{std::move(bytes), {}, {}}; }

Response fetch(std::string_view urc, const ServerState& state) {
  // The pool lives only for this call, so each fetch opens its own daemon connection.
  VuskPool pool(state.daemon_address);
  auto client = pool.get_client();
  if (!client) {
    return whole(text_response(502, fmt::format("Connection error: {}\n", client.error().message())));
  }
  // With shared buffers, the reply is read into the kept buffer from an earlier request instead of
  // new memory.
  auto fetched = state.buffers ? client::get(**client, urc, state.buffers->take())
                               : client::get(**client, urc);
  if (!fetched) {
    const auto error = name_timeout(fetched.error());
    if (!error.is(client::VuskError::Kind::Response)) pool.drop_client();
    return whole(error_response(error));
  }
  // Held where it was read: the body is written from it, and the buffer
  // is given back once the answer is gone.
  const std::shared_ptr<const packet::Packet> got(
      new packet::Packet(std::move(*fetched)), [buffers = state.buffers](packet::Packet* done) {
        if (buffers) buffers->give(std::move(*done).into_bytes());
        delete done;
      });
  const auto unpacked = got->unpack();
  // The packet's own type first, then the type the origin server gave
  // content fetched over HTTP, then a guess from the name.
  std::optional<std::string_view> declared, from_origin;
  // The first of each header wins when a name repeats.
  for (const auto& [name, value] : unpacked.custom_headers()) {
    if (name == "Content-Type" && !declared) declared = value;
    if (name == "Http-Response-Content-Type" && !from_origin) from_origin = value;
  }
  // If there is no packet Content-Type but the origin sent "text/css", "text/css" is used. If
  // neither exists, the type is guessed from the location's extension.
  std::string content_type(declared ? *declared : from_origin ? *from_origin : "");
  if (content_type.empty()) content_type = guess_content_type(unpacked.location.value_or(""));
  // The match is exact, so only "text/html" pages are injected. "text/html; charset=utf-8" passes
  // through unchanged.
  if (state.shim && content_type == "text/html") {
    std::string_view boot;
    if (auto it = state.assets.find("shim-boot.js"); it != state.assets.end()) boot = it->second;
    // A missing boot asset leaves an empty view, which is valid UTF-8, so the page is injected
    // without boot code.
    if (!is_valid_utf8(boot)) return whole(text_response(500, "shim-boot.js: invalid UTF-8\n"));
    const auto page =
        inject_shim_html(got->data(), split_urc_parts(urc), boot, state.ws_url);
    // The injected page is a new string and goes out whole, with the shim header added.
    return whole(format_response(200, "text/html", page, {{"X-VUSK-Shim", "active"}}));
  }
  const std::string_view body = got->data();
  // The zero-copy path: the head holds only headers, the body views the packet, and got keeps the
  // packet alive.
  return Response{response_head(200, content_type, body.size(), {}, 0), body, got};
}

// Sends the list command for the URC and turns each non-empty reply line into an entry. A last
// line without "\n" still counts, so "a\n\nb" gives "a" and "b".
std::string listing(std::string_view urc, const ServerState& state) {
  VuskPool pool(state.daemon_address);
  auto client = pool.get_client();
  if (!client) return text_response(502, fmt::format("Connection error: {}\n", client.error().message()));
  auto reply = client::send_command(**client, wire::command::kList, urc);
  // Send errors go through name_timeout. Failures converting the reply to lines are mapped as they
  // are.
  if (!reply) return error_response(name_timeout(reply.error()));
  auto lines = client::response_as_lines(std::move(*reply));
  if (!lines) return error_response(lines.error());
  std::vector<std::string> entries;
  std::string_view text = lines->text();
  while (!text.empty()) {
    const auto lf = text.find('\n');
    const auto line = text.substr(0, lf);
    if (!line.empty()) entries.emplace_back(line);
    if (lf == std::string_view::npos) break;
    text.remove_prefix(lf + 1);
  }
  return format_response(200, kHtmlPage, list_page(urc, entries), {});
}

}  // namespace

// A head the parser finds incomplete yields "partial". handle_connection calls this only after a
// blank line is seen, so a failure there becomes 400.
Result<std::pair<HttpRequest, std::size_t>> parse_http_request(std::string_view bytes) {
  std::array<http::HeadField, kMaxFields> slots;
  auto head = http::parse_request_head(bytes, slots);
  if (!head) return fail("HTTP parse: {}", http::head_error_text(head.error()));
  if (!*head) return fail("partial");
  return std::pair{HttpRequest{std::string((*head)->target)}, (*head)->size};
}

std::string format_response(std::uint16_t status, std::string_view content_type,
                            std::string_view body, const ExtraFields& extra) {
  // The head reserves the body's size, so this append does not reallocate.
  std::string out = response_head(status, content_type, body.size(), extra, body.size());
  out += body;
  return out;
}

std::string bad_request_response() { return text_response(400, "Bad request\n"); }

Response handle_request(const HttpRequest& request, const ServerState& state) {
  const auto route = route_request_path(request.target);
  switch (route.kind) {
    case RouteKind::Index:
      return whole(format_response(200, kHtmlPage, kIndexPage, {}));
    case RouteKind::Asset: {
      // Assets are served only with --shim. Otherwise every /__vusk/ name is 404.
      const auto it = state.shim ? state.assets.find(route.text) : state.assets.end();
      if (it == state.assets.end()) return whole(text_response(404, "Not found\n"));
      // All five loaded asset names end in ".js". The other types apply only to names with other
      // endings.
      const std::string_view type = ends_with(it->first, ".js")     ? "application/javascript"
                                    : ends_with(it->first, ".wasm") ? "application/wasm"
                                                                    : "application/octet-stream";
      return whole(format_response(200, type, it->second, {{"Cache-Control", "no-cache"}}));
    }
    case RouteKind::NotFound:
      return whole(text_response(404, "Not found. Use /-//<group>/<app>/<location>\n"));
    case RouteKind::BadUrc:
      return whole(text_response(400, "Bad URC. Must start with //\n"));
    case RouteKind::Fetch:
      return fetch(route.text, state);
    case RouteKind::Listing:
      return whole(listing(route.text, state));
  }
  // Reached only for a RouteKind value outside the six handled above.
  return whole(text_response(404, "Not found\n"));
}

}  // namespace vusk::untolvd
