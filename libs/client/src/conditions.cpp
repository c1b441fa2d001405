/*
 * Parses, renders and evaluates condition headers that make a packet depend on outside state: a
 * route authority key, a name's Name-Key or Current-Key, or the State header of another packet
 * named by an exact URC. Parsing walks a packet's headers, turns each of the four recognised names
 * into a Condition and skips all other headers. Evaluation takes conditions in order and stops at
 * the first unsatisfied one. Name-Key, Current-Key and State conditions fetch a record whose own
 * conditions are then evaluated one level deeper, bounded by context.max_depth, while a VisitedSet
 * holds the State URCs on the current path to catch cycles. A name, route or packet that cannot be
 * fetched gives an unsatisfied outcome with a reason; an invalid key, an unloadable root config or
 * an unparsable record comes back as an error instead.
 */
#include "vusk/client/conditions.hpp"

#include <fmt/format.h>

#include "vusk/client/attest.hpp"
#include "vusk/client/calls.hpp"
#include "vusk/client/client.hpp"
#include "vusk/client/name_node.hpp"
#include "vusk/client/names.hpp"
#include "vusk/client/signer.hpp"

namespace vusk::client {
namespace {

// Default home target, used by TrustSources::from_env when VUSK_HOME is not set.
constexpr std::string_view kDefaultHome = "quib+127.0.0.1:4776";

// Indexed by the numeric value of Condition::Kind in condition_header_name, so the order of these
// names must follow the order of the enumerators.
constexpr std::string_view kHeaderNames[] = {
    "Condition-Route-Authority-Key", "Condition-Name-Key", "Condition-Current-Key",
    "Condition-State"};

// The reason text is kept and shown to the caller, whether the outcome is satisfied or not.
EvalOutcome satisfied(std::string reason) { return EvalOutcome{true, std::move(reason)}; }
EvalOutcome unsatisfied(std::string reason) { return EvalOutcome{false, std::move(reason)}; }

// Parses the target again on every call and opens a new connection, signing as anyone, for each
// fetch. A target that cannot be parsed is reported as an InvalidInput connection error.
ClientResult<packet::Packet> fetch_from_home(const std::string& target, std::string_view urc) {
  auto spec = parse_via(target);
  if (!spec) return client_fail(VuskError::connection(IoKind::InvalidInput, spec.error().to_string()));
  VUSK_ASSIGN_OR_RETURN(Client client, connect(*spec, Signer::anyone()));
  return get(client, urc);
}

// The group "u" is compared against the verification key in the root config read from the
// environment. Any other group is looked up as a route from "home", and its current key is the
// group's route_authority_key when the route has a group, or the route's root_key otherwise. This
// kind never recurses, so it takes no depth or visited set.
ClientResult<EvalOutcome> eval_route_authority(const Condition& c, const TrustSources& sources) {
  VUSK_TRY(internal::check_verification_key(c.second));
  std::string current;
  if (c.first == "u") {
    auto root = RouteRootConfig::load(sources.env);
    if (!root) return packet_fail(root.error().full());
    current = root->verification_key;
  } else {
    auto route = lookup_route(c.first, "home", sources.env, sources.route_fetch);
    if (!route) {
      return unsatisfied(fmt::format(
          "Condition-Route-Authority-Key failed: could not resolve current network authority "
          "for group '{}': {}",
          c.first, route.error().full()));
    }
    // For example, a route with a group yields group->route_authority_key, and a route without one
    // yields root_key.
    current = route->group ? route->group->route_authority_key : route->root_key;
  }
  if (current == c.second) return satisfied("valid");
  return unsatisfied(fmt::format(
      "Condition-Route-Authority-Key failed: expected group '{}' to currently resolve to "
      "network key '{}', but it resolves to '{}'",
      c.first, c.second, current));
}

// Satisfied only when the name resolves, exposes a Name-Key, is in state "active" and has exactly
// the given key. In that case the record's own conditions decide the result, evaluated at depth +
// 1.
ClientResult<EvalOutcome> eval_name_key(const Condition& c, const EvalContext& context,
                                        VisitedSet& visited, unsigned depth,
                                        const TrustSources& sources) {
  VUSK_TRY(internal::check_verification_key(c.second));
  auto record = fetch_name_node(c.first, sources);
  if (!record) {
    return unsatisfied(fmt::format("Condition-Name-Key failed: could not resolve name '{}': {}",
                                   c.first, record.error().to_string()));
  }
  // A missing Name-Key gets its own message, separate from a wrong one.
  if (!record->name_key) {
    return unsatisfied(fmt::format(
        "Condition-Name-Key failed: name '{}' does not currently expose a Name-Key to compare "
        "against '{}'",
        c.first, c.second));
  }
  if (record->state != "active" || *record->name_key != c.second) {
    return unsatisfied(fmt::format(
        "Condition-Name-Key failed: name '{}' is not active or does not currently have "
        "Name-Key '{}'",
        c.first, c.second));
  }
  return internal::eval_nested(record->conditions, context, visited, depth + 1, sources);
}

// Satisfied when the name is "active" and any of its current keys equals the given key. An empty
// current_keys list always fails. On a match the record's own conditions are evaluated at depth +
// 1.
ClientResult<EvalOutcome> eval_current_key(const Condition& c, const EvalContext& context,
                                           VisitedSet& visited, unsigned depth,
                                           const TrustSources& sources) {
  VUSK_TRY(internal::check_verification_key(c.second));
  auto record = fetch_name_node(c.first, sources);
  if (!record) {
    return unsatisfied(fmt::format("Condition-Current-Key failed: could not resolve name '{}': {}",
                                   c.first, record.error().to_string()));
  }
  bool holds = false;
  // The loop does not stop early; holds ends true if at least one entry matches.
  for (const auto& key : record->current_keys) holds = holds || key == c.second;
  if (record->state == "active" && holds) {
    return internal::eval_nested(record->conditions, context, visited, depth + 1, sources);
  }
  return unsatisfied(fmt::format(
      "Condition-Current-Key failed: name '{}' is not active or does not currently include "
      "Current-Key '{}'",
      c.first, c.second));
}

// Steps 3 to 5 of a Condition-State: an outcome, or an error that ends it all.
ClientResult<EvalOutcome> eval_state_target(std::string_view expected, std::string_view urc,
                                            const EvalContext& context, VisitedSet& visited,
                                            unsigned depth, const TrustSources& sources) {
  // A fetch failure is an unsatisfied outcome, not an error.
  auto fetched = sources.fetch(urc);
  if (!fetched) {
    return unsatisfied(fmt::format("Condition-State failed: could not resolve packet '{}': {}",
                                   urc, fetched.error().to_string()));
  }
  // The State header must appear exactly once; a packet with no State header or with two of them
  // fails even if one of the values matches.
  const auto states = internal::all_header_values(*fetched, "State");
  if (states.size() != 1 || states.front() != expected) {
    return unsatisfied(fmt::format(
        "Condition-State failed: expected packet '{}' to currently have 'State: {}'", urc,
        expected));
  }
  // App and Location choose which parser supplies nested conditions. A missing Location becomes
  // empty, so neither prefix matches. A packet of any other kind is satisfied once its State
  // matches, because it carries no nested conditions.
  const auto app = fetched->header("App");
  const std::string_view location = fetched->header("Location").value_or("");
  std::vector<Condition> nested;
  if (app == "name") {
    VUSK_ASSIGN_OR_RETURN(NameNodeRecord record, parse_name_node(*fetched));
    nested = std::move(record.conditions);
  } else if (app == "attest" && location.starts_with("state/key/")) {
    VUSK_ASSIGN_OR_RETURN(AttestStateKeyRecord record, parse_attest_state_key(*fetched));
    nested = std::move(record.conditions);
  } else if (app == "attest" && location.starts_with("state/name/")) {
    VUSK_ASSIGN_OR_RETURN(AttestStateNameRecord record, parse_attest_state_name(*fetched));
    nested = std::move(record.conditions);
  } else {
    return satisfied("valid");
  }
  return internal::eval_nested(nested, context, visited, depth + 1, sources);
}

}  // namespace

// Assumes kind holds one of the four enumerator values, so that the index stays inside
// kHeaderNames.
std::string_view condition_header_name(Condition::Kind kind) {
  return kHeaderNames[static_cast<std::size_t>(kind)];
}

// VUSK_HOME is read once here, and the fetch lambda captures the chosen home by value, so later
// changes to the environment do not change where packets are fetched. env is kept for route and
// root-config lookups.
TrustSources TrustSources::from_env(EnvFn env) {
  TrustSources sources;
  std::string home(kDefaultHome);
  if (auto value = env("VUSK_HOME")) home = *value;
  sources.fetch = [home](std::string_view urc) { return fetch_from_home(home, urc); };
  sources.env = std::move(env);
  sources.route_fetch = fetch_route_record_via;
  return sources;
}

// Splits at the first space. It fails when there is no space, when the value starts with a space,
// or when the space is the last character. For example, "a b c" gives "a" and "b c", while "ab "
// and " ab" are rejected.
ClientResult<SplitValue> split_once_space(std::string_view value) {
  const auto blank = value.find(' ');
  if (blank == std::string_view::npos || blank == 0 || blank + 1 == value.size()) {
    return packet_fail(fmt::format("invalid condition value '{}'", value));
  }
  return SplitValue{std::string(value.substr(0, blank)), std::string(value.substr(blank + 1))};
}

// Shared by Name-Key and Route-Authority-Key headers. The second part must always be a
// verification key, but the first part is checked with parse_name only for Name-Key, so a route
// authority group such as "u" is not checked as a name.
ClientResult<Condition> parse_pair_value(std::string_view value, bool route_authority) {
  VUSK_ASSIGN_OR_RETURN(SplitValue split, split_once_space(value));
  VUSK_TRY(internal::check_verification_key(split.second));
  if (!route_authority) VUSK_TRY(parse_name(split.first));
  return Condition{route_authority ? Condition::Kind::RouteAuthorityKey : Condition::Kind::NameKey,
                   std::move(split.first), std::move(split.second)};
}

// Returns an empty optional for a header name that is not a condition, and an error for a
// condition header whose value is malformed. A State value is split into the expected state and a
// URC that must contain "/|"; neither part is checked as a key or a name.
ClientResult<std::optional<Condition>> parse_condition_header(std::string_view name,
                                                              std::string_view value) {
  if (name == condition_header_name(Condition::Kind::State)) {
    VUSK_ASSIGN_OR_RETURN(SplitValue split, split_once_space(value));
    if (split.second.find("/|") == std::string::npos) {
      return packet_fail("Condition-State requires an exact URC containing /|");
    }
    return Condition{Condition::Kind::State, std::move(split.first), std::move(split.second)};
  }
  if (name == condition_header_name(Condition::Kind::NameKey)) {
    VUSK_ASSIGN_OR_RETURN(Condition condition, parse_pair_value(value, false));
    return std::optional<Condition>(std::move(condition));
  }
  if (name == condition_header_name(Condition::Kind::CurrentKey)) {
    VUSK_ASSIGN_OR_RETURN(SplitValue split, split_once_space(value));
    VUSK_TRY(parse_name(split.first));
    VUSK_TRY(internal::check_verification_key(split.second));
    return Condition{Condition::Kind::CurrentKey, std::move(split.first), std::move(split.second)};
  }
  if (name == condition_header_name(Condition::Kind::RouteAuthorityKey)) {
    VUSK_ASSIGN_OR_RETURN(Condition condition, parse_pair_value(value, true));
    return std::optional<Condition>(std::move(condition));
  }
  return std::optional<Condition>();
}

// Conditions are collected in header order, and the first malformed condition header fails the
// whole packet.
ClientResult<std::vector<Condition>> collect_conditions(const packet::Packet& packet) {
  std::vector<Condition> out;
  packet::Headers headers(packet.header_bytes());
  while (auto pair = headers.next()) {
    VUSK_ASSIGN_OR_RETURN(std::optional<Condition> condition,
                          parse_condition_header(pair->name, pair->value));
    if (condition) out.push_back(std::move(*condition));
  }
  return out;
}

// Writes each condition back in the same "Name: first second" form that parse_condition_header
// reads, one per line, with a trailing newline.
std::string render_conditions(const std::vector<Condition>& conditions) {
  std::string out;
  for (const auto& c : conditions) {
    out += fmt::format("{}: {} {}\n", condition_header_name(c.kind), c.first, c.second);
  }
  return out;
}

// Each top-level call starts with a fresh VisitedSet at depth 0. An empty list is satisfied as
// "valid"; when checks are disabled nothing is fetched at all.
ClientResult<EvalOutcome> eval_conditions(const std::vector<Condition>& conditions,
                                          const EvalContext& context,
                                          const TrustSources& sources) {
  if (!context.check_conditions) return satisfied("condition checks disabled");
  VisitedSet visited;
  return internal::eval_nested(conditions, context, visited, 0, sources);
}

// The depth check comes before dispatch and yields an unsatisfied outcome, not an error. For
// example, with max_depth 3, conditions at depths 0, 1 and 2 are evaluated, and one reached at
// depth 3 stops. State is handled after the switch.
ClientResult<EvalOutcome> eval_condition(const Condition& condition, const EvalContext& context,
                                         VisitedSet& visited, unsigned depth,
                                         const TrustSources& sources) {
  if (depth >= context.max_depth) {
    return unsatisfied("condition evaluation stopped: maximum recursion depth exceeded");
  }
  switch (condition.kind) {
    case Condition::Kind::RouteAuthorityKey:
      return eval_route_authority(condition, sources);
    case Condition::Kind::NameKey:
      return eval_name_key(condition, context, visited, depth, sources);
    case Condition::Kind::CurrentKey:
      return eval_current_key(condition, context, visited, depth, sources);
    case Condition::Kind::State:
      break;
  }
  return eval_state(condition.first, condition.second, context, visited, depth, sources);
}

ClientResult<EvalOutcome> eval_state(std::string_view expected_state, std::string_view urc,
                                     const EvalContext& context, VisitedSet& visited,
                                     unsigned depth, const TrustSources& sources) {
  // A URC without "/|" is unsatisfied here, although parse_condition_header rejects one as an
  // error.
  if (urc.find("/|") == std::string_view::npos) {
    return unsatisfied(fmt::format(
        "Condition-State failed: target URC '{}' is not exact because it does not contain '/|'",
        urc));
  }
  // For example, if A's target has a State condition on B and B's has one on A, evaluating A
  // inserts A, then B, then finds A already present and reports a cycle.
  if (!visited.emplace(urc).second) {
    return unsatisfied(fmt::format(
        "Condition-State failed: dependency cycle detected while evaluating '{}'", urc));
  }
  auto outcome = eval_state_target(expected_state, urc, context, visited, depth, sources);
  // Only targets on the current path count as cycles; an error ends it all.
  if (outcome) visited.erase(visited.find(urc));
  return outcome;
}

namespace internal {

// Returns every value of the header in packet order, keeping duplicates, so callers can tell a
// repeated header from a single one.
std::vector<std::string> all_header_values(const packet::Packet& packet, std::string_view name) {
  std::vector<std::string> out;
  packet::Headers headers(packet.header_bytes());
  while (auto pair = headers.next()) {
    if (pair->name == name) out.emplace_back(pair->value);
  }
  return out;
}

// Turns a key validation failure into a packet error that carries the validator's message.
ClientResult<void> check_verification_key(std::string_view text) {
  auto checked = validate_verification_key(text);
  if (!checked) return packet_fail(checked.error().message());
  return {};
}

// Evaluates siblings at the same depth, in order. The first unsatisfied outcome is returned
// unchanged with its reason, and an error stops evaluation at once. If every condition is
// satisfied, or the list is empty, the result is "valid".
ClientResult<EvalOutcome> eval_nested(const std::vector<Condition>& conditions,
                                      const EvalContext& context, VisitedSet& visited,
                                      unsigned depth, const TrustSources& sources) {
  for (const auto& condition : conditions) {
    VUSK_ASSIGN_OR_RETURN(EvalOutcome outcome,
                          eval_condition(condition, context, visited, depth, sources));
    if (!outcome.satisfied) return outcome;
  }
  return satisfied("valid");
}

}  // namespace internal
}  // namespace vusk::client
