#pragma once
// Name node records: what a name currently stands for. A Seal at
// //<group>/name/<label>/.../<label>, App name, with exactly one State
// (active, rotated, withdrawn, compromised), Name-Key (exactly one when
// active), any Current-Key, optional Node-Type, Seal-By, TAI and condition
// headers. Header lookups walk every header line up to the first blank
// line, the Seal's and the Plex's alike.
//
// parse_name_node fails (Packet errors), in order:
//   the packet reader's message
//   "name node packet must be a Seal"
//   "name node packet missing App header", "name node packet App must be
//   'name', got '{}'", the missing Group, Location headers
//   "name node packet must have non-empty path parts"
//   "name node packet must contain exactly one State header"
//   "name node packet has invalid State '{}'"
//   "name node packet with State: active must have exactly one Name-Key"
//   the key check of every Name-Key, then every Current-Key
//   the missing Seal-By header, its key check, the missing TAI header
//   the first malformed condition header
//   the name grammar of the rebuilt <parts joined by .>@<group>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vusk/client/conditions.hpp"
#include "vusk/client/error.hpp"

namespace vusk::client {

struct NameNodeRecord {
  std::string group;
  std::vector<std::string> path_parts;
  std::string name;
  std::string tai;
  std::string state;
  std::vector<std::string> current_keys;
  std::vector<Condition> conditions;
  std::string seal_by;
  std::string hash;  // the Seal's own hash
  std::optional<std::string> name_key;
  std::optional<std::string> node_type;
};

struct NamePutArgs {
  std::string name;
  std::string state;
  std::optional<std::string> name_key;
  std::vector<std::string> current_keys;
  std::optional<std::string> node_type;
  std::vector<Condition> conditions;
  std::string seal_by;
};

// The ADD header text: Group, App: name, Location, Seal-By, State, then
// Name-Key, Current-Key per key, Node-Type (when given) and the condition
// lines, each ending in LF. Checks the name, "state must not be empty",
// "seal_by must not be empty", the name key, then each current key.
ClientResult<std::string> build_name_put(const NamePutArgs& args);

ClientResult<NameNodeRecord> parse_name_node(std::string_view packet_bytes);
ClientResult<NameNodeRecord> parse_name_node(const packet::Packet& packet);

// The tip at the name's node URC, read from the home target.
ClientResult<NameNodeRecord> fetch_name_node(std::string_view name, const TrustSources& sources);

// A fetch failure is an error. Not active: "name node '{}' is not
// currently usable because its State is '{}' instead of 'active'" (the
// name as given). Otherwise the outcome of the record's conditions.
ClientResult<EvalOutcome> eval_name_node(std::string_view name, EvalContext context,
                                         const TrustSources& sources);

}  // namespace vusk::client
