#pragma once
// Condition headers: a record's validity made to depend on other trust
// facts that can change, checked against freshly fetched records.
//
//   header                         value          first / second text
//   Condition-Route-Authority-Key  <group> <key>  group / expected key
//   Condition-Name-Key             <name> <key>   name / expected key
//   Condition-Current-Key          <name> <key>   name / expected key
//   Condition-State                <state> <urc>  expected State / exact URC
//
// The value splits at its first blank; further blanks stay in the second
// text. Parse failures (Packet errors), in check order per header:
//   all        "invalid condition value '{}'" (no blank, a leading blank,
//              or nothing after the only blank)
//   State      "Condition-State requires an exact URC containing /|"
//   Name-Key   the key check, then the name grammar
//   Current-Key the name grammar, then the key check
//   Route-...  the key check (the group is not checked)
//
// Evaluation: unsatisfied outcomes carry the first failed check's reason;
// errors (a malformed expected key, route-root settings that cannot be
// loaded, a record reached through Condition-State that fails to parse)
// end the whole evaluation. Depth is bounded by max_depth; Condition-State
// targets still being evaluated on the current path count as a cycle.

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "vusk/client/error.hpp"
#include "vusk/client/route_records.hpp"
#include "vusk/packet/packet.hpp"

namespace vusk::client {

struct Condition {
  // In declaration order.
  enum class Kind : std::uint8_t { RouteAuthorityKey, NameKey, CurrentKey, State };
  Kind kind = Kind::State;
  std::string first;
  std::string second;

  bool operator==(const Condition&) const = default;
};

// The header name of a kind.
std::string_view condition_header_name(Condition::Kind kind);

struct EvalContext {
  std::optional<std::string> evaluation_time;  // a TAI text; none: no expiry test
  unsigned max_depth = 16;
  bool check_conditions = true;
};

struct EvalOutcome {
  bool satisfied = false;
  std::string reason;

  bool operator==(const EvalOutcome&) const = default;
};

// Where evaluation reads: each fetch is one GET of a URC at the home target
// as anyone, over its own connection; route lookups read public records.
struct TrustSources {
  std::function<ClientResult<packet::Packet>(std::string_view urc)> fetch;
  EnvFn env;
  RouteFetch route_fetch;

  // The home target is VUSK_HOME as it stands (when set), else
  // quib+127.0.0.1:4776; each fetch connects anew with a fresh anyone key.
  static TrustSources from_env(EnvFn env);
};

// "The value split at its first blank".
struct SplitValue {
  std::string first;
  std::string second;
};
ClientResult<SplitValue> split_once_space(std::string_view value);

// Condition-Route-Authority-Key with `route_authority` set, else
// Condition-Name-Key.
ClientResult<Condition> parse_pair_value(std::string_view value, bool route_authority);

// Nothing when `name` is not exactly one of the four header names.
ClientResult<std::optional<Condition>> parse_condition_header(std::string_view name,
                                                              std::string_view value);

// Every header line up to the first blank line, in order.
ClientResult<std::vector<Condition>> collect_conditions(const packet::Packet& packet);

// One "<header>: <first> <second>" line per condition, each ending in LF.
std::string render_conditions(const std::vector<Condition>& conditions);

using VisitedSet = std::set<std::string, std::less<>>;

ClientResult<EvalOutcome> eval_conditions(const std::vector<Condition>& conditions,
                                          const EvalContext& context,
                                          const TrustSources& sources);
ClientResult<EvalOutcome> eval_condition(const Condition& condition, const EvalContext& context,
                                         VisitedSet& visited, unsigned depth,
                                         const TrustSources& sources);
ClientResult<EvalOutcome> eval_state(std::string_view expected_state, std::string_view urc,
                                     const EvalContext& context, VisitedSet& visited,
                                     unsigned depth, const TrustSources& sources);

namespace internal {
// The values of every header line named `name` up to the first blank line.
std::vector<std::string> all_header_values(const packet::Packet& packet, std::string_view name);
// The key check of route records as a Packet error.
ClientResult<void> check_verification_key(std::string_view text);
// Conditions of a nested record at `depth`: an error or the first
// unsatisfied outcome unchanged, else "valid".
ClientResult<EvalOutcome> eval_nested(const std::vector<Condition>& conditions,
                                      const EvalContext& context, VisitedSet& visited,
                                      unsigned depth, const TrustSources& sources);
}  // namespace internal

}  // namespace vusk::client
