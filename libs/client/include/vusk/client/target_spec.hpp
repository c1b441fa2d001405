#pragma once
// Connection targets: the text that names a daemon ("tcp+host:port",
// "unix+/path", a bare "host[:port]", ...), parsed without touching the
// network. Name resolution and the refusal of targets that cannot be
// connected to belong to the connecting code.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "vusk/common/result.hpp"

namespace vusk::client {

// The transport of a network target. Auto connects as plain TCP; it is
// the transport of a target written without a scheme.
enum class ViaScheme { Tcp, Quib, Ws, Udp, Auto };

// "tcp", "quib", "ws", "udp", "auto".
std::string_view scheme_word(ViaScheme scheme);
// 4777, 4776, 4778, 4777, 4777.
std::uint16_t default_port(ViaScheme scheme);

struct ViaSpec {
  // A network endpoint; `host` as written (a name or an address), an IPv6
  // literal without its brackets.
  struct Network {
    std::string host;
    std::uint16_t port = 0;
    ViaScheme scheme = ViaScheme::Auto;
    bool operator==(const Network&) const = default;
  };
  // A Unix stream socket at an absolute path.
  struct Unix {
    std::string path;
    bool operator==(const Unix&) const = default;
  };
  // A scheme word that is none of the five known ones, kept unchanged;
  // every connect refuses it.
  struct Other {
    std::string scheme;
    std::string rest;
    bool operator==(const Other&) const = default;
  };

  std::variant<Network, Unix, Other> value;
  bool operator==(const ViaSpec&) const = default;
};

// The display form: "host:port" for Auto, "scheme+host:port" for the other
// network schemes, "unix+path", "scheme+rest". Parsing it again gives the
// same value (the port is split off at the last colon).
std::string to_string(const ViaSpec& spec);

struct ParseTargetSpecError {
  std::string input;   // exactly as passed in, before trimming
  std::string detail;  // the reason

  // "invalid target <input quoted>: <detail>" followed by an empty line and
  // the accepted forms.
  std::string to_string() const;
};

using ViaResult = Result<ViaSpec, ParseTargetSpecError>;

// `parse_via_inner` without a default host.
ViaResult parse_via(std::string_view text);

// Refusals (the detail), in check order:
//   "empty value"                           nothing but white space
//   "no host for scheme-only via"           "tcp", "ws:5000", ... without a default host
//   (host-port rule of a "tcp+", "quib+", "ws+", "udp+", "auto+" rest)
//   "unix+ path must be absolute"           "unix+" with a relative or empty path
//   "path: is not valid for a connection target"
//   (host-port rule of the whole text)
// Host-port rule: "empty host", "missing closing ']' in IPv6 address",
// "unexpected characters after IPv6 address: <rest>", "invalid port: <port>".
// `default_host` serves the scheme-only forms ("tcp", "quib:4000").
ViaResult parse_via_inner(std::string_view text, std::optional<std::string_view> default_host);

}  // namespace vusk::client
