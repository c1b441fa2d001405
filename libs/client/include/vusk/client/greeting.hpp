#pragma once
// Greeting: the daemon's greeting as a client reads it, from the reply to
// HELLO or from the QUIB handshake. It gives the repository name and the
// session id that go into every request's Location, the repository key that
// must seal every reply and from which a ring1 password key is derived, the
// Argon2id parameters, and what the daemon advertises.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vusk/client/error.hpp"

namespace vusk::client {

struct CommandCapability {
  std::string name;  // the marked command word, e.g. "🖧GET"
  std::uint32_t version = 0;
  bool operator==(const CommandCapability&) const = default;
};

struct Greeting {
  std::string repo_name;
  std::string session_id;          // empty when the greeting names none
  std::string repo_verifying_key;  // "V.<b64a>.H3", or "0" when the repository has no key
  std::optional<std::string> phc;
  std::string format = "H3";
  std::vector<CommandCapability> commands;
  std::vector<std::string> transports;  // only values that parse as targets
  std::map<std::string, std::uint64_t> limits;
  std::optional<std::string> status;
  std::optional<std::string> uptime;
  std::optional<std::string> vuskd_version;
  std::optional<std::string> vuskd_backend;
  std::string raw_bytes;  // the whole greeting packet as received

  // From the bytes of a packet already read and validated; the session id
  // is the first Session-ID header's value (empty when there is none).
  // Failures (Packet), in check order: "invalid greeting: expected Null or
  // Seal packet", "missing Repo-Name header", "invalid greeting: empty
  // Repo-Name", "missing Seal-By header". Malformed Command, Transport and
  // Limit values are skipped, never fatal. For every single-valued header
  // the first occurrence counts.
  static ClientResult<Greeting> from_packet(std::string_view packet_bytes);
  static ClientResult<Greeting> from_packet_with_session_id(std::string_view packet_bytes,
                                                           std::string session_id);
};

}  // namespace vusk::client
