/*
 * Turns bind spec texts into an ordered list of BindTarget values without touching any socket. The
 * flow is resolve_bind_specs (the spec list), then plan_bind_specs, which calls plan_bind_spec on
 * each spec. plan_bind_spec leans on parse_bind_address, parse_ip_literal and plan_all to build
 * targets. to_string and spec_text turn a target back into the text the daemon lists. The file
 * keeps no state; every function is a pure transformation of its arguments.
 */
#include "socket/bind_spec.hpp"

#include <arpa/inet.h>

#include <cstring>
#include <variant>

#include <fmt/format.h>

#include "vusk/client/target_spec.hpp"
#include "vusk/common/decimal.hpp"
#include "vusk/common/fail.hpp"
#include "vusk/common/white_space.hpp"

namespace vusk::vuskd::socket {
namespace {

constexpr std::string_view kAddressSyntax = "invalid IP address syntax";

IpAddress any_v4() { return IpAddress{}; }

IpAddress loopback_v4() {
  IpAddress a;
  a.bytes = {127, 0, 0, 1};
  return a;
}

// Network targets leave the path empty; unix_socket below leaves address and port zeroed.
BindTarget network(ListenerKind kind, const IpAddress& address, std::uint16_t port) {
  return {kind, address, port, ""};
}

BindTarget unix_socket(std::string path) { return {ListenerKind::Unix, {}, 0, std::move(path)}; }

// Error text is the fixed syntax message, with the offending host added as context.
Unexpected<Error> invalid_address(std::string_view host) {
  return Unexpected(Error(std::string(kAddressSyntax))
                        .add_context(fmt::format("invalid bind address: {}", host)));
}

std::string_view kind_word(ListenerKind kind) {
  switch (kind) {
    case ListenerKind::Tcp: return "tcp";
    case ListenerKind::Unix: return "unix";
    case ListenerKind::Ws: return "ws";
    case ListenerKind::Quib: return "quib";
    case ListenerKind::Udp: return "udp";
  }
  // Only reached for a value outside the enumerators.
  return "tcp";
}

}  // namespace

std::optional<IpAddress> parse_ip_literal(std::string_view text) {
  // INET6_ADDRSTRLEN bounds the longest IPv6 text, so longer input is rejected before the copy.
  if (text.empty() || text.size() > INET6_ADDRSTRLEN) return std::nullopt;
  const std::string z(text);  // inet_pton wants a terminated string
  IpAddress a;
  // IPv4 is tried first; on success v6 stays false and only the first four bytes are set.
  if (inet_pton(AF_INET, z.c_str(), a.bytes.data()) == 1) return a;
  // Set before the IPv6 attempt so that a successful result is marked IPv6.
  a.v6 = true;
  if (inet_pton(AF_INET6, z.c_str(), a.bytes.data()) == 1) return a;
  return std::nullopt;
}

std::string to_string(const IpAddress& a) {
  const auto& b = a.bytes;
  if (!a.v6) return fmt::format("{}.{}.{}.{}", b[0], b[1], b[2], b[3]);
  std::array<unsigned, 8> groups{};
  // Pairs of bytes become 16-bit groups, big-endian: bytes 0x20,0x01 give group 0x2001.
  for (std::size_t i = 0; i < 8; ++i) groups[i] = (unsigned{b[2 * i]} << 8) | b[2 * i + 1];
  // The first five groups zero and the sixth 0xFFFF is the IPv4-mapped form, printed with the last
  // four bytes dotted.
  const bool mapped = groups[0] == 0 && groups[1] == 0 && groups[2] == 0 && groups[3] == 0 &&
                      groups[4] == 0 && groups[5] == 0xFFFF;
  if (mapped) return fmt::format("::ffff:{}.{}.{}.{}", b[12], b[13], b[14], b[15]);
  // The longest run of zero groups, the first of equal runs; only a run of
  // two or more is written "::".
  std::size_t best = 0, best_len = 0;
  for (std::size_t i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && groups[j] == 0) ++j;
    if (j - i > best_len) best = i, best_len = j - i;
    i = j;
  }
  // A lone zero group is written "0" rather than "::"; for example "1:0:2:3:4:5:6:7" keeps its 0.
  if (best_len < 2) best_len = 0;
  std::string out;
  for (std::size_t i = 0; i < 8; ++i) {
    // Trace for 2001:db8::1: groups 2001,db8,0,0,0,0,0,1 give best=2 and best_len=5. Output
    // "2001:db8", then "::", then i jumps to 6; the loop's ++i makes it 7, giving "2001:db8::1".
    // All zeros give just "::".
    if (best_len != 0 && i == best) {
      out += "::";
      i += best_len - 1;
      continue;
    }
    // No separator after "::", which already ends in ':'.
    if (!out.empty() && out.back() != ':') out += ':';
    out += fmt::format("{:x}", groups[i]);
  }
  return out;
}

std::string spec_text(const BindTarget& t) {
  if (t.kind == ListenerKind::Unix) return "unix+" + t.path;
  return fmt::format("{}+{}:{}", kind_word(t.kind), to_string(t.address), t.port);
}

std::vector<BindTarget> plan_all(const IpAddress& address, std::uint16_t port) {
  // Port 4777 gives QUIB 4776 and WebSocket 4778. The cast wraps, so 65535 + 1 gives WebSocket
  // port 0. Port 0 stays 0 for every listener, so the system picks each port.
  const auto offset = [port](int delta) {
    return port == 0 ? std::uint16_t{0} : static_cast<std::uint16_t>(port + delta);  // wraps
  };
  return {network(ListenerKind::Tcp, address, port), network(ListenerKind::Quib, address, offset(-1)),
          network(ListenerKind::Ws, address, offset(1)), network(ListenerKind::Udp, address, port)};
}

Result<BindAddress> parse_bind_address(std::string_view text) {
  std::string_view host = text;
  std::uint16_t port = 0;
  if (const auto colon = text.rfind(':'); colon != std::string_view::npos) {
    host = text.substr(0, colon);
    port = parse_port(text.substr(colon + 1)).value_or(0);
  }
  // ":5000" means every IPv4 interface on 5000.
  if (host.empty()) return BindAddress{any_v4(), port};
  const auto address = parse_ip_literal(host);
  // A non-literal host such as "localhost" or "4777" is an error rather than a fallback to
  // 0.0.0.0.
  if (!address) return invalid_address(host);
  return BindAddress{*address, port};
}

std::string join_path(std::string_view dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  std::string out(dir);
  if (out.back() != '/') out += '/';
  out += name;
  return out;
}

Result<std::vector<BindTarget>> plan_bind_spec(std::string_view spec, std::string_view repo_dir) {
  using K = ListenerKind;
  // The exact words are tested before the prefixes and the '+' test, so "ws" never reaches the
  // address parser. Only "ws" defaults to loopback.
  if (spec == "ws") return std::vector{network(K::Ws, loopback_v4(), kDefaultWsPort)};
  if (spec == "all") return plan_all(any_v4(), kDefaultTcpPort);
  if (spec == "tcp") return std::vector{network(K::Tcp, any_v4(), kDefaultTcpPort)};
  if (spec == "udp") return std::vector{network(K::Udp, any_v4(), kDefaultUdpPort)};
  if (spec == "quib") return std::vector{network(K::Quib, any_v4(), kDefaultQuibPort)};
  if (spec == "unix") return std::vector{unix_socket(join_path(repo_dir, kDefaultSocketName))};
  // Both prefix forms are checked before the no-'+' rule; "all+" strips four characters and
  // "unix+" five.
  if (spec.substr(0, 4) == "all+") {
    VUSK_ASSIGN_OR_RETURN(auto at, parse_bind_address(spec.substr(4)));
    return plan_all(at.address, at.port);
  }
  if (spec.substr(0, 5) == "unix+") return std::vector{unix_socket(std::string(spec.substr(5)))};
  // A spec with no '+' is a bare host[:port], and it yields all four network listeners.
  if (spec.find('+') == std::string_view::npos) {
    VUSK_ASSIGN_OR_RETURN(auto at, parse_bind_address(spec));
    return plan_all(at.address, at.port);
  }

  // Anything left over goes through the client's connection target grammar. Its parse error is
  // passed on as text.
  auto via = client::parse_via(spec);
  if (!via) return fail(via.error().to_string());
  // A network target still needs an address literal; "auto" expands to the four listeners on that
  // address and port.
  if (const auto* n = std::get_if<client::ViaSpec::Network>(&via->value)) {
    const auto address = parse_ip_literal(n->host);
    if (!address) return invalid_address(n->host);
    switch (n->scheme) {
      case client::ViaScheme::Tcp: return std::vector{network(K::Tcp, *address, n->port)};
      case client::ViaScheme::Quib: return std::vector{network(K::Quib, *address, n->port)};
      case client::ViaScheme::Ws: return std::vector{network(K::Ws, *address, n->port)};
      case client::ViaScheme::Udp: return std::vector{network(K::Udp, *address, n->port)};
      case client::ViaScheme::Auto: return plan_all(*address, n->port);
    }
  }
  if (const auto* u = std::get_if<client::ViaSpec::Unix>(&via->value))
    return std::vector{unix_socket(u->path)};
  // Neither the network nor the Unix alternative matched, so the scheme is reported.
  return fail("unsupported bind scheme: {}", std::get<client::ViaSpec::Other>(via->value).scheme);
}

Result<std::vector<BindTarget>> plan_bind_specs(const std::vector<std::string>& specs,
                                                std::string_view repo_dir) {
  // The defaults add the Unix socket after the four network listeners; a non-empty list never adds
  // it implicitly.
  if (specs.empty()) {
    auto plan = plan_all(any_v4(), kDefaultTcpPort);
    plan.push_back(unix_socket(join_path(repo_dir, kDefaultSocketName)));
    return plan;
  }
  std::vector<BindTarget> plan;
  for (const auto& spec : specs) {
    // The first failing spec returns at once, and the targets gathered so far are dropped.
    VUSK_ASSIGN_OR_RETURN(auto part, plan_bind_spec(spec, repo_dir));
    plan.insert(plan.end(), part.begin(), part.end());
  }
  return plan;
}

std::vector<std::string> resolve_bind_specs(const std::vector<std::string>& binds,
                                            const std::optional<std::string>& listen_env) {
  // Non-empty --bind values take precedence, and so does an unset environment value: either way
  // binds is returned unchanged.
  if (!binds.empty() || !listen_env) return binds;
  std::vector<std::string> specs;
  std::string_view rest = *listen_env;
  while (true) {
    const auto comma = rest.find(',');
    // substr with npos takes the rest. For example, "tcp, ws,,unix" yields tcp, ws, unix, since
    // the empty item is skipped.
    const auto item = trim_white_space(rest.substr(0, comma));
    if (!item.empty()) specs.emplace_back(item);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return specs;
}

}  // namespace vusk::vuskd::socket
