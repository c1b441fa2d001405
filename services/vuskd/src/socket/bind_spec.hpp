#pragma once
// Bind specs: the texts that say where the daemon listens ("tcp", "all",
// "127.0.0.1:5000", "ws+[::1]:0", "unix+/run/vusk.sock", ...), turned into
// the sockets to bind, in binding order. Pure: nothing here touches a
// socket; the binding code walks the plan.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vusk/common/result.hpp"

namespace vusk::vuskd::socket {

// In the order of the listener variants.
enum class ListenerKind { Tcp, Unix, Ws, Quib, Udp };

// An IPv4 or IPv6 address.
struct IpAddress {
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};  // IPv4 in the first four
  bool operator==(const IpAddress&) const = default;
};

// An IPv4 address in dotted decimal or an IPv6 address in its colon form
// (no brackets, no zone); nothing else.
std::optional<IpAddress> parse_ip_literal(std::string_view text);

// The standard text form: dotted decimal; for IPv6 lower-case hex groups,
// the longest run of two or more zero groups (the first of equal runs)
// written "::", and an IPv4-mapped address as "::ffff:a.b.c.d".
std::string to_string(const IpAddress& address);

// One socket to bind: a network socket on (address, port) or, for Unix, a
// path exactly as given (relative paths stay relative).
struct BindTarget {
  ListenerKind kind = ListenerKind::Tcp;
  IpAddress address;
  std::uint16_t port = 0;
  std::string path;
  bool operator==(const BindTarget&) const = default;
};

// "tcp+<ip>:<port>", "ws+…", "quib+…", "udp+…" or "unix+<path>": what the
// daemon lists for a bound listener (with the port the system assigned).
std::string spec_text(const BindTarget& target);

inline constexpr std::uint16_t kDefaultTcpPort = 4777;
inline constexpr std::uint16_t kDefaultQuibPort = 4776;
inline constexpr std::uint16_t kDefaultWsPort = 4778;
inline constexpr std::uint16_t kDefaultUdpPort = 4777;
inline constexpr std::string_view kDefaultSocketName = "vusk.sock";

// The four network listeners of one address and port P, in binding order:
// TCP on P, QUIB on P - 1, WebSocket on P + 1 (modulo 65536), UDP on P;
// P = 0 gives 0 for all four.
std::vector<BindTarget> plan_all(const IpAddress& address, std::uint16_t port);

// `host[:port]` of the "all+" and bare address forms. Split at the last
// ":"; a port part that is not an optional "+" and digits up to 65535 gives
// port 0. An empty text or an empty host gives 0.0.0.0. Fails with
// "invalid bind address: <host>" when the host is present but no address
// literal (so "localhost:4777", "4777" or "TCP" never listen on every
// interface by accident).
struct BindAddress {
  IpAddress address;
  std::uint16_t port = 0;
};
Result<BindAddress> parse_bind_address(std::string_view text);

// The sockets of one spec, in binding order; the first rule that matches
// decides, names compared exactly:
//   "ws"        WebSocket on 127.0.0.1:4778 (loopback only)
//   "all"       the four network listeners on 0.0.0.0:4777
//   "tcp", "udp", "quib"   that one on 0.0.0.0 and its default port
//   "unix"      <repo_dir>/vusk.sock
//   "all+<a>"   the four on parse_bind_address(<a>)
//   "unix+<p>"  <p> unchanged
//   no "+"      the four on parse_bind_address(spec)
//   otherwise   the connection target grammar: a network target whose host
//               is an address literal binds its scheme ("auto" all four);
//               a Unix target its path.
// Failures: the target grammar's own text; "invalid bind address: <host>";
// "unsupported bind scheme: <scheme>".
Result<std::vector<BindTarget>> plan_bind_spec(std::string_view spec, std::string_view repo_dir);

// Every spec in order; no spec at all gives the four network listeners on
// 0.0.0.0:4777 and then <repo_dir>/vusk.sock. The first failing spec's
// error is the result.
Result<std::vector<BindTarget>> plan_bind_specs(const std::vector<std::string>& specs,
                                                std::string_view repo_dir);

// `dir` joined with a relative `name` ("./repo" + "vusk.sock" gives
// "./repo/vusk.sock"; no second "/" when `dir` ends in one).
std::string join_path(std::string_view dir, std::string_view name);

// The spec list of the start: the --bind values as given (not split, not
// trimmed); without any, `listen_env` split at every ",", each item trimmed
// of white space, empty items dropped; without that, no specs.
std::vector<std::string> resolve_bind_specs(const std::vector<std::string>& binds,
                                            const std::optional<std::string>& listen_env);

}  // namespace vusk::vuskd::socket
