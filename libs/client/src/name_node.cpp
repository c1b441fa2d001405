/*
 * Builds and parses name node packets: sealed packets with App "name" that bind a location under
 * an authority group to a State, an optional Name-Key, Current-Key lines and conditions.
 * build_name_put checks its arguments and renders the header text. parse_name_node reads that text
 * back, rejecting a wrong packet type, App, path, State or key, and rebuilds the dotted name.
 * fetch_name_node turns a name into its URC and fetches and parses the node. eval_name_node then
 * evaluates the node's conditions only when its State is active.
 */
#include "vusk/client/name_node.hpp"

#include <fmt/format.h>

#include "vusk/client/names.hpp"
#include "vusk/packet/read.hpp"

namespace vusk::client {
namespace {

// Prefix shared by the missing-header message of first_header and the State count message.
constexpr std::string_view kKind = "name node packet";

using internal::all_header_values;
using internal::check_verification_key;

// Takes the first value of a header and fails when it is absent; later values of the same header
// are not seen here, unlike all_header_values.
ClientResult<std::string> first_header(const packet::Packet& packet, std::string_view name) {
  auto value = packet.header(name);
  if (!value) return packet_fail(fmt::format("{} missing {} header", kKind, name));
  return std::string(*value);
}

// Like first_header, but an absent header gives an empty optional instead of a failure.
std::optional<std::string> optional_header(const packet::Packet& packet, std::string_view name) {
  auto value = packet.header(name);
  if (!value) return std::nullopt;
  return std::string(*value);
}

// The only State values parse_name_node accepts; of these, only "active" lets eval_name_node go on
// to the conditions.
bool is_node_state(std::string_view state) {
  return state == "active" || state == "rotated" || state == "withdrawn" ||
         state == "compromised";
}

// Empty parts are kept so callers can reject them: "a//b" gives "a", "", "b", and "" gives one
// empty part.
std::vector<std::string> split_slashes(std::string_view text) {
  std::vector<std::string> parts;
  while (true) {
    const auto slash = text.find('/');
    // Once no slash is left, substr(0, npos) takes the whole rest as the last part.
    parts.emplace_back(text.substr(0, slash));
    if (slash == std::string_view::npos) return parts;
    text.remove_prefix(slash + 1);
  }
}

}  // namespace

// The name is parsed and every key checked before any text is built, so bad input gives a failure
// and never partial text; "a.b@g" gives "Group: g" and "Location: a/b".
ClientResult<std::string> build_name_put(const NamePutArgs& args) {
  VUSK_ASSIGN_OR_RETURN(const ParsedName name, parse_name(args.name));
  if (args.state.empty()) return packet_fail("state must not be empty");
  if (args.seal_by.empty()) return packet_fail("seal_by must not be empty");
  if (args.name_key) VUSK_TRY(check_verification_key(*args.name_key));
  for (const auto& key : args.current_keys) VUSK_TRY(check_verification_key(key));
  // Headers come in a fixed order: Group, App, Location, Seal-By and State, then Name-Key, any
  // Current-Key lines, Node-Type and the rendered conditions.
  std::string text = fmt::format("Group: {}\nApp: name\nLocation: {}\nSeal-By: {}\nState: {}\n",
                                 name.authority_group, join_labels(name.labels, "/"),
                                 args.seal_by, args.state);
  if (args.name_key) text += fmt::format("Name-Key: {}\n", *args.name_key);
  for (const auto& key : args.current_keys) text += fmt::format("Current-Key: {}\n", key);
  if (args.node_type) text += fmt::format("Node-Type: {}\n", *args.node_type);
  text += render_conditions(args.conditions);
  return text;
}

ClientResult<NameNodeRecord> parse_name_node(std::string_view packet_bytes) {
  auto packet = packet::read_packet_view(packet_bytes);
  if (!packet) return packet_fail(packet.error().message());
  return parse_name_node(*packet);
}

ClientResult<NameNodeRecord> parse_name_node(const packet::Packet& packet) {
  if (packet.packet_type() != packet::PacketType::Seal) {
    return packet_fail("name node packet must be a Seal");
  }
  NameNodeRecord record;
  VUSK_ASSIGN_OR_RETURN(const std::string app, first_header(packet, "App"));
  if (app != "name") {
    return packet_fail(fmt::format("name node packet App must be 'name', got '{}'", app));
  }
  VUSK_ASSIGN_OR_RETURN(record.group, first_header(packet, "Group"));
  VUSK_ASSIGN_OR_RETURN(const std::string location, first_header(packet, "Location"));
  record.path_parts = split_slashes(location);
  for (const auto& part : record.path_parts) {
    if (part.empty()) return packet_fail("name node packet must have non-empty path parts");
  }
  // State must appear exactly once, so a repeated State fails instead of the first one winning.
  auto states = all_header_values(packet, "State");
  if (states.size() != 1) {
    return packet_fail(fmt::format("{} must contain exactly one {} header", kKind, "State"));
  }
  record.state = std::move(states.front());
  if (!is_node_state(record.state)) {
    return packet_fail(fmt::format("name node packet has invalid State '{}'", record.state));
  }
  const auto name_keys = all_header_values(packet, "Name-Key");
  record.current_keys = all_header_values(packet, "Current-Key");
  // An active node needs exactly one Name-Key; other states accept any number, and record.name_key
  // keeps the first.
  if (record.state == "active" && name_keys.size() != 1) {
    return packet_fail("name node packet with State: active must have exactly one Name-Key");
  }
  for (const auto& key : name_keys) VUSK_TRY(check_verification_key(key));
  for (const auto& key : record.current_keys) VUSK_TRY(check_verification_key(key));
  if (!name_keys.empty()) record.name_key = name_keys.front();
  record.node_type = optional_header(packet, "Node-Type");
  VUSK_ASSIGN_OR_RETURN(record.seal_by, first_header(packet, "Seal-By"));
  VUSK_TRY(check_verification_key(record.seal_by));
  VUSK_ASSIGN_OR_RETURN(record.tai, first_header(packet, "TAI"));
  VUSK_ASSIGN_OR_RETURN(record.conditions, collect_conditions(packet));
  // The name is rebuilt with dots: Location "a/b" in Group "g" gives "a.b@g". parse_name then
  // rejects parts holding characters such as "@" or "|" that split_slashes let through.
  record.name = fmt::format("{}@{}", join_labels(record.path_parts, "."), record.group);
  VUSK_TRY(parse_name(record.name));
  record.hash = std::string(packet.pkt_hash());
  return record;
}

ClientResult<NameNodeRecord> fetch_name_node(std::string_view name, const TrustSources& sources) {
  VUSK_ASSIGN_OR_RETURN(const std::string urc, name_to_name_urc(name));
  VUSK_ASSIGN_OR_RETURN(const packet::Packet packet, sources.fetch(urc));
  return parse_name_node(packet);
}

ClientResult<EvalOutcome> eval_name_node(std::string_view name, EvalContext context,
                                         const TrustSources& sources) {
  VUSK_ASSIGN_OR_RETURN(const NameNodeRecord record, fetch_name_node(name, sources));
  // A node in any other State is an outcome of false with the reason, not an error, and its
  // conditions are not evaluated.
  if (record.state != "active") {
    return EvalOutcome{false, fmt::format("name node '{}' is not currently usable because its "
                                          "State is '{}' instead of 'active'",
                                          name, record.state)};
  }
  return eval_conditions(record.conditions, context, sources);
}

}  // namespace vusk::client
