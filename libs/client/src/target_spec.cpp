/*
 * Parses connection targets written as text into a ViaSpec and prints them back. A fixed table
 * pairs each scheme word with its scheme and default port, and it drives lookup in both
 * directions. parse_via_inner tries the forms in this order: a bare scheme with optional digits, a
 * known scheme followed by '+', an absolute unix+ path, any other word before '+', and finally a
 * plain host with an optional port. The first form that matches decides the result. Failures carry
 * the original untrimmed input together with a detail text.
 */
#include "vusk/client/target_spec.hpp"

#include <array>

#include <fmt/format.h>

#include "vusk/common/debug_text.hpp"
#include "vusk/common/decimal.hpp"
#include "vusk/common/white_space.hpp"

namespace vusk::client {
namespace {

constexpr std::uint32_t kMaxPort = 65535;

// One row per scheme; tcp, udp and auto share the same default port.
struct SchemeRow {
  ViaScheme scheme;
  std::string_view word;
  std::uint16_t port;
};
constexpr std::array<SchemeRow, 5> kSchemes = {{
    {ViaScheme::Tcp, "tcp", 4777},
    {ViaScheme::Quib, "quib", 4776},
    {ViaScheme::Ws, "ws", 4778},
    {ViaScheme::Udp, "udp", 4777},
    {ViaScheme::Auto, "auto", 4777},
}};

// Exact, case-sensitive match of a scheme word; returns nullptr when the word is not in the table.
const SchemeRow* find_scheme(std::string_view word) {
  for (const auto& row : kSchemes)
    if (row.word == word) return &row;
  return nullptr;
}

// One or more ASCII digits with a value of at most 65535 (leading zeros
// allowed; a long run of digits is not read past the limit).
std::optional<std::uint16_t> parse_digits(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    // The limit is checked after every digit, so the value never exceeds 65535 followed by one
    // more digit and cannot overflow. "65536" is refused on its last digit, while "00080" gives
    // 80.
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > kMaxPort) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

struct HostPort {
  std::string host;
  std::uint16_t port = 0;
};

// Splits host and port, using fallback when no port is given. A bracketed host ends at the first
// ']': "[::1]:80" gives host ::1 and port 80, "[::1]" keeps the fallback, and anything after ']'
// other than ':' fails. Otherwise the text is split at the last ':', but only when that colon is
// neither the first nor the last character. So "host:" and ":80" are kept whole as the host, with
// the fallback port.
Result<HostPort, std::string> parse_host_port(std::string_view text, std::uint16_t fallback) {
  using Failed = Unexpected<std::string>;
  if (text.empty()) return Failed("empty host");
  if (text.front() == '[') {
    const auto close = text.find(']');
    if (close == std::string_view::npos) return Failed("missing closing ']' in IPv6 address");
    HostPort out{std::string(text.substr(1, close - 1)), fallback};
    const std::string_view after = text.substr(close + 1);
    if (after.empty()) return out;
    if (after.front() != ':')
      return Failed(fmt::format("unexpected characters after IPv6 address: {}", after));
    const auto port = parse_port(after.substr(1));
    if (!port) return Failed(fmt::format("invalid port: {}", after.substr(1)));
    out.port = *port;
    return out;
  }
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == text.size())
    return HostPort{std::string(text), fallback};
  const std::string_view port_text = text.substr(colon + 1);
  const auto port = parse_port(port_text);
  if (!port) return Failed(fmt::format("invalid port: {}", port_text));
  return HostPort{std::string(text.substr(0, colon)), *port};
}

}  // namespace

// Reverse lookup in the scheme table; a scheme with no row prints as "auto".
std::string_view scheme_word(ViaScheme scheme) {
  for (const auto& row : kSchemes)
    if (row.scheme == scheme) return row.word;
  return "auto";
}

// Returns the table's port for the scheme. A scheme with no row gets the same port as the auto
// row.
std::uint16_t default_port(ViaScheme scheme) {
  for (const auto& row : kSchemes)
    if (row.scheme == scheme) return row.port;
  return 4777;
}

// Auto targets print as host:port with no scheme word, so host h with port 4777 gives "h:4777".
// Other schemes get their word and a '+', as in "ws+h:4778". Unix targets print as unix+ followed
// by the path, and unknown schemes join their two parts back with '+'.
std::string to_string(const ViaSpec& spec) {
  if (const auto* n = std::get_if<ViaSpec::Network>(&spec.value)) {
    if (n->scheme == ViaScheme::Auto) return fmt::format("{}:{}", n->host, n->port);
    return fmt::format("{}+{}:{}", scheme_word(n->scheme), n->host, n->port);
  }
  if (const auto* u = std::get_if<ViaSpec::Unix>(&spec.value)) return "unix+" + u->path;
  const auto& o = std::get<ViaSpec::Other>(spec.value);
  return o.scheme + "+" + o.rest;
}

std::string ParseTargetSpecError::to_string() const {
  return fmt::format(
      "invalid target {}: {}\n\nexpected one of:\n  [scheme+]host[:port]\n  unix+<path>\n  path:<dir>",
      debug_quoted(input), detail);
}

// With no default host, scheme-only forms such as "tcp" are refused.
ViaResult parse_via(std::string_view text) { return parse_via_inner(text, std::nullopt); }

ViaResult parse_via_inner(std::string_view input, std::optional<std::string_view> default_host) {
  const auto refuse = [&](std::string detail) {
    return Unexpected(ParseTargetSpecError{std::string(input), std::move(detail)});
  };
  // Parsing works on the trimmed text, but errors quote the input as it was given.
  const std::string_view text = trim_white_space(input);
  if (text.empty()) return refuse("empty value");

  // Scheme-only: "tcp", "quib:4000", ...; "tcp:" or "tcp:x" read on as a host.
  {
    const auto colon = text.find(':');
    // With no colon, find returns npos and substr takes the whole text, so "quib" is looked up as
    // a word.
    const SchemeRow* row = find_scheme(text.substr(0, colon));
    if (row) {
      std::optional<std::uint16_t> port;
      if (colon == std::string_view::npos)
        port = row->port;
      else
        port = parse_digits(text.substr(colon + 1));
      // Only a bare word, or a word followed by a valid port, takes this path. For example,
      // "quib:4000" gives the default host on port 4000 with the quib scheme. A failed port parse
      // falls through to the forms below.
      if (port) {
        if (!default_host) return refuse("no host for scheme-only via");
        return ViaSpec{ViaSpec::Network{std::string(*default_host), *port, row->scheme}};
      }
    }
  }

  // Known schemes are tried before the generic '+' split below. So "tcp+h" gets the tcp scheme and
  // its default port instead of becoming an Other target.
  for (const auto& row : kSchemes) {
    const std::string prefix = std::string(row.word) + "+";
    if (text.substr(0, prefix.size()) != prefix) continue;
    auto hp = parse_host_port(text.substr(prefix.size()), row.port);
    if (!hp) return refuse(std::move(hp).error());
    return ViaSpec{ViaSpec::Network{std::move(hp->host), hp->port, row.scheme}};
  }
  if (text.substr(0, 5) == "unix+") {
    const std::string_view path = text.substr(5);
    // Only absolute paths are accepted; both "unix+" and "unix+rel/sock" are refused.
    if (path.empty() || path.front() != '/') return refuse("unix+ path must be absolute");
    return ViaSpec{ViaSpec::Unix{std::string(path)}};
  }
  // Any other text containing '+' is split at the first one into scheme and rest: "foo+bar" gives
  // scheme foo and rest bar. Whether that scheme can connect is decided later, at connect time.
  if (const auto plus = text.find('+'); plus != std::string_view::npos)
    return ViaSpec{ViaSpec::Other{std::string(text.substr(0, plus)), std::string(text.substr(plus + 1))}};
  if (text.substr(0, 5) == "path:") return refuse("path: is not valid for a connection target");

  // What remains is a plain host with an optional port under the auto scheme. It takes the auto
  // row's default port when none is given.
  auto hp = parse_host_port(text, default_port(ViaScheme::Auto));
  if (!hp) return refuse(std::move(hp).error());
  return ViaSpec{ViaSpec::Network{std::move(hp->host), hp->port, ViaScheme::Auto}};
}

}  // namespace vusk::client
