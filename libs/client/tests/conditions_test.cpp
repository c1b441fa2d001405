/*
 * Tests parsing, rendering and evaluation of Condition headers, plus the name-node and attestation
 * verdicts built on the same evaluation. World keeps sealed records in memory by URC and hands out
 * TrustSources: fetch logs every URC asked for and reads the stored packet, env answers the
 * route-root variables, and route_fetch always fails. Evaluation tests seed records with put or
 * node, then compare the EvalOutcome's satisfied flag and reason text. Inputs the evaluator cannot
 * process come back as errors instead.
 */
#include "vusk/client/conditions.hpp"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vusk/client/attest.hpp"
#include "vusk/client/name_node.hpp"
#include "vusk/packet/build.hpp"
#include "vusk/packet/keys.hpp"
#include "vusk/packet/read.hpp"
#include "vusk/packet/tai.hpp"

namespace vusk::client {
namespace {

using Kind = Condition::Kind;

// kSigner seals every stored record; kK1, kK2 and kRoot serve only as verification-key values in
// headers, conditions and the route-root variable.
const packet::KeyTexts kSigner = packet::generate_signing_verifying_pair();
const std::string kK1 = packet::generate_signing_verifying_pair().verification_key;
const std::string kK2 = packet::generate_signing_verifying_pair().verification_key;
const std::string kRoot = packet::generate_signing_verifying_pair().verification_key;

struct ParseCase {
  const char* label;
  std::string name, value{};
  // A prefix of the expected error message; when empty the parse must succeed, and `none` then
  // means no condition was recognised.
  std::string error{};  // empty: a condition (or none when `none`)
  bool none = false;
  Condition want{};
};

TEST(ConditionsTest, ParseTable) {
  const ParseCase cases[] = {
      {"state", "Condition-State", "yes //u/a/b/|", "", false, {Kind::State, "yes", "//u/a/b/|"}},
      {"state keeps leading blank of urc", "Condition-State", "yes  //u/a/|", "", false,
       {Kind::State, "yes", " //u/a/|"}},
      {"state no blank", "Condition-State", "yes", "invalid condition value 'yes'"},
      {"state leading blank", "Condition-State", " yes //u/|", "invalid condition value ' yes //u/|'"},
      {"state trailing blank only", "Condition-State", "yes ", "invalid condition value 'yes '"},
      {"state inexact", "Condition-State", "yes //u/a/b",
       "Condition-State requires an exact URC containing /|"},
      {"name key", "Condition-Name-Key", "a.b@g " + kK1, "", false, {Kind::NameKey, "a.b@g", kK1}},
      {"name key checks key first", "Condition-Name-Key", "bad V.x",
       "invalid verification key: "},
      {"name key bad name", "Condition-Name-Key", "bad " + kK1, "invalid name 'bad': missing @"},
      {"current key", "Condition-Current-Key", "a@g " + kK2, "", false,
       {Kind::CurrentKey, "a@g", kK2}},
      {"current key checks name first", "Condition-Current-Key", "bad V.x",
       "invalid name 'bad': missing @"},
      {"current key signing key", "Condition-Current-Key", "a@g " + kSigner.signing_key,
       "invalid verification key: expected V.<...>.H3"},
      {"route authority", "Condition-Route-Authority-Key", "any.thing " + kK1, "", false,
       {Kind::RouteAuthorityKey, "any.thing", kK1}},
      {"lower case is no condition", "condition-state", "x", "", true},
      {"other kind is no condition", "Condition-Other", "x", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Succeeds with an empty optional for a header that is not a condition, so unrelated headers
    // are ignored rather than refused.
    auto parsed = parse_condition_header(c.name, c.value);
    if (!c.error.empty()) {
      ASSERT_FALSE(parsed);
      EXPECT_TRUE(parsed.error().is(VuskError::Kind::Packet));
      EXPECT_TRUE(parsed.error().message().starts_with(c.error)) << parsed.error().message();
      continue;
    }
    ASSERT_TRUE(parsed) << parsed.error().to_string();
    if (c.none) {
      EXPECT_FALSE(*parsed);
    } else {
      ASSERT_TRUE(*parsed);
      EXPECT_EQ(**parsed, c.want);
    }
  }
}

TEST(ConditionsTest, RenderInOrder) {
  // An empty list renders nothing; otherwise there is one "Name: first second" line per condition,
  // kept in list order rather than sorted by kind.
  EXPECT_EQ(render_conditions({}), "");
  EXPECT_EQ(render_conditions({{Kind::RouteAuthorityKey, "g", "K"}, {Kind::State, "s", "//u/|"}}),
            "Condition-Route-Authority-Key: g K\nCondition-State: s //u/|\n");
}

// Stored records by URC; every fetch is counted.
struct World {
  // std::less<> lets fetch look a string_view URC up without building a std::string.
  std::map<std::string, std::string, std::less<>> records;
  std::vector<std::string> fetched;
  // kRoot is the route root key; the "route authority of u" case is satisfied with it even though
  // route_fetch always fails.
  std::map<std::string, std::string> env{{"_VUSK_ROUTE_ROOT_PUBKEY", kRoot},
                                         {"_VUSK_ROUTE_ROOT_SERVER", "udp+127.0.0.1:1"}};

  TrustSources sources() {
    TrustSources s;
    s.fetch = [this](std::string_view urc) -> ClientResult<packet::Packet> {
      fetched.emplace_back(urc);
      auto it = records.find(urc);
      // The text "no packet" reappears in the expected reasons of unresolved targets.
      if (it == records.end()) return client_fail(VuskError::response("NOT_FOUND", "no packet"));
      // Copies the stored bytes into a fresh string for read_packet; value() assumes every stored
      // record parses.
      return packet::read_packet(std::string(it->second)).value();
    };
    s.env = [this](std::string_view name) -> std::optional<std::string> {
      auto it = env.find(std::string(name));
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    s.route_fetch = [](const ViaSpec&, std::string_view) -> Result<packet::Packet> {
      return Unexpected(Error("unreachable"));
    };
    return s;
  }

  // A sealed record at `location` of group/app, stored under its tip URC.
  std::string put(std::string_view group, std::string_view app, std::string_view location,
                  const std::vector<std::pair<std::string, std::string>>& owned) {
    std::vector<packet::HeaderPair> headers;
    for (const auto& [n, v] : owned) headers.push_back({n, v});
    const std::string tai(packet::Tai::now().text());
    // Always an exact URC ending in "/|", for example "//g/app/plain/|" for group g, app app,
    // location plain.
    const std::string urc = fmt::format("//{}/{}/{}/|", group, app, location);
    records[urc] =
        packet::create_seal(kSigner.signing_key, group, app, location, tai, headers, "").value();
    return urc;
  }
  std::string node(std::string_view location, std::string_view state,
                   std::vector<std::pair<std::string, std::string>> more = {}) {
    // State goes first, before any extra headers; name nodes live in group g, app name, so "act@g"
    // is found at //g/name/act/|.
    more.insert(more.begin(), {"State", std::string(state)});
    return put("g", "name", location, more);
  }
};

struct EvalCase {
  const char* label;
  std::vector<Condition> conditions{};
  EvalOutcome want{};
  // Positionally: an optional evaluation time, a depth limit, and whether checks run; {nullopt,
  // 16, false} disables checks and a limit of 0 stops evaluation at once.
  EvalContext context{};
};

TEST(ConditionsTest, EvalTable) {
  World w;
  // A plain record with State on, not a name node; it is the target of most State conditions
  // below.
  const std::string plain = w.put("g", "app", "plain", {{"State", "on"}});
  // Active, with Name-Key kK1 and two Current-Key headers, so a Current-Key condition holds when
  // any of them matches.
  w.node("act", "active", {{"Name-Key", kK1}, {"Current-Key", kK2}, {"Current-Key", kK1}});
  w.node("rot", "rotated", {{"Name-Key", kK1}});
  // Rotated and without a Name-Key: the missing key is reported before the state.
  w.node("nokey", "rotated");
  // An active node whose own condition expects plain to be off, which fails, so checks that reach
  // it inherit that reason.
  w.node("guarded", "active",
         {{"Name-Key", kK1}, {"Condition-State", "off " + plain}});
  // An attestation at state/key/<kK1>/s/r with State no; its condition on plain fails, so its own
  // state rules cannot rescue it.
  const std::string attest_key = w.put("u", "attest", "state/key/" + kK1 + "/s/r",
                                       {{"State", "no"}, {"Condition-State", "off " + plain}});

  // Every row yields an outcome, not an error: the same target listed twice is no cycle, a nested
  // failure's reason passes through unchanged, and a group starting with "~" skips the route
  // lookup.
  const EvalCase cases[] = {
      {"empty list", {}, {true, "valid"}},
      {"checks disabled", {{Kind::State, "x", "//nowhere/|"}}, {true, "condition checks disabled"},
       {std::nullopt, 16, false}},
      {"depth zero", {{Kind::State, "on", plain}},
       {false, "condition evaluation stopped: maximum recursion depth exceeded"},
       {std::nullopt, 0, true}},
      {"state holds", {{Kind::State, "on", plain}}, {true, "valid"}},
      {"state differs", {{Kind::State, "off", plain}},
       {false, "Condition-State failed: expected packet '" + plain +
                   "' to currently have 'State: off'"}},
      {"state inexact", {{Kind::State, "on", "//g/app/plain"}},
       {false, "Condition-State failed: target URC '//g/app/plain' is not exact because it does "
               "not contain '/|'"}},
      {"state missing", {{Kind::State, "on", "//g/app/none/|"}},
       {false, "Condition-State failed: could not resolve packet '//g/app/none/|': NOT_FOUND: no "
               "packet"}},
      {"same urc twice is no cycle", {{Kind::State, "on", plain}, {Kind::State, "on", plain}},
       {true, "valid"}},
      {"attestation reached: its own state rules do not apply, its conditions do",
       {{Kind::State, "no", attest_key}},
       {false, "Condition-State failed: expected packet '" + plain +
                   "' to currently have 'State: off'"}},
      {"name key holds", {{Kind::NameKey, "act@g", kK1}}, {true, "valid"}},
      {"name key rotated", {{Kind::NameKey, "rot@g", kK1}},
       {false, "Condition-Name-Key failed: name 'rot@g' is not active or does not currently have "
               "Name-Key '" + kK1 + "'"}},
      {"name key absent comes first", {{Kind::NameKey, "nokey@g", kK1}},
       {false, "Condition-Name-Key failed: name 'nokey@g' does not currently expose a Name-Key to "
               "compare against '" + kK1 + "'"}},
      {"name key unresolved", {{Kind::NameKey, "none@g", kK1}},
       {false, "Condition-Name-Key failed: could not resolve name 'none@g': NOT_FOUND: no packet"}},
      {"name key nested reason unchanged", {{Kind::NameKey, "guarded@g", kK1}},
       {false, "Condition-State failed: expected packet '" + plain +
                   "' to currently have 'State: off'"}},
      {"current key any of several", {{Kind::CurrentKey, "act@g", kK1}}, {true, "valid"}},
      {"current key absent", {{Kind::CurrentKey, "rot@g", kK1}},
       {false, "Condition-Current-Key failed: name 'rot@g' is not active or does not currently "
               "include Current-Key '" + kK1 + "'"}},
      {"route authority of u", {{Kind::RouteAuthorityKey, "u", kRoot}}, {true, "valid"}},
      {"route authority of u differs", {{Kind::RouteAuthorityKey, "u", kK1}},
       {false, "Condition-Route-Authority-Key failed: expected group 'u' to currently resolve to "
               "network key '" + kK1 + "', but it resolves to '" + kRoot + "'"}},
      {"route authority of local group", {{Kind::RouteAuthorityKey, "~home", kK1}},
       {false, "Condition-Route-Authority-Key failed: could not resolve current network authority "
               "for group '~home': route lookup skipped for local/private name: //~home/home"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Each evaluation gets fresh sources from the same World, so only the fetch log accumulates
    // across rows.
    auto outcome = eval_conditions(c.conditions, c.context, w.sources());
    ASSERT_TRUE(outcome) << outcome.error().to_string();
    EXPECT_EQ(*outcome, c.want);
  }
}

TEST(ConditionsTest, EvalErrors) {
  World w;
  const std::string bad = w.put("g", "name", "bad", {{"State", "on"}});
  // These must fail as errors rather than as unsatisfied outcomes: a malformed key, a signing key
  // where a verification key is expected, a name-app record with no Name-Key, and an attestation
  // naming b@g under a location for g/a.
  const std::vector<Condition> cases[] = {
      {{Kind::NameKey, "a@g", "V.x"}},
      {{Kind::RouteAuthorityKey, "u", kSigner.signing_key}},
      {{Kind::State, "on", bad}},  // reached, but not a valid name node
      {{Kind::State, "no", w.put("u", "attest", "state/name/s/r/g/a",
                                 {{"State", "no"}, {"Target-Name", "b@g"}})}},
  };
  for (const auto& c : cases) EXPECT_FALSE(eval_conditions(c, {}, w.sources()));
  // A Unix-socket route root server also makes the route-authority check fail with an error.
  w.env["_VUSK_ROUTE_ROOT_SERVER"] = "unix+/x";
  EXPECT_FALSE(eval_conditions({{Kind::RouteAuthorityKey, "u", kRoot}}, {}, w.sources()));
}

TEST(ConditionsTest, SelfReferenceIsACycleAfterOneFetch) {
  World w;
  const std::string urc = "//g/name/self/|";
  // The node's condition names its own URC, so evaluating it revisits the URC currently being
  // evaluated.
  w.node("self", "active", {{"Name-Key", kK1}, {"Condition-State", "active " + urc}});
  auto outcome = eval_conditions({{Kind::State, "active", urc}}, {}, w.sources());
  ASSERT_TRUE(outcome) << outcome.error().to_string();
  EXPECT_EQ(outcome->reason,
            "Condition-State failed: dependency cycle detected while evaluating '" + urc + "'");
  // The record is fetched once only: the cycle is found before a second fetch.
  EXPECT_EQ(w.fetched, std::vector<std::string>{urc});
}

TEST(ConditionsTest, ChainStopsAtMaxDepth) {
  // Link i names link i+1; the last has no conditions.
  auto chain = [](World& w, int links) {
    // Link i is //g/name/l<i>/| and requires link i+1 active; the last link carries no condition.
    for (int i = 0; i < links; ++i) {
      std::vector<std::pair<std::string, std::string>> more{{"Name-Key", kK1}};
      if (i + 1 < links) {
        more.push_back({"Condition-State", fmt::format("active //g/name/l{}/|", i + 1)});
      }
      w.node(fmt::format("l{}", i), "active", more);
    }
  };
  // With the default context, a chain of 16 links is satisfied and one of 17 stops at the depth
  // limit.
  for (const auto& [links, satisfied] : {std::pair{16, true}, std::pair{17, false}}) {
    World w;
    chain(w, links);
    auto outcome = eval_conditions({{Kind::State, "active", "//g/name/l0/|"}}, {}, w.sources());
    ASSERT_TRUE(outcome) << outcome.error().to_string();
    EXPECT_EQ(outcome->satisfied, satisfied) << links << " " << outcome->reason;
  }
}

TEST(TrustEvalTest, NameNodeAndAttestationVerdicts) {
  World w;
  w.node("act", "active", {{"Name-Key", kK1}});
  w.node("rot", "rotated");
  // An active node is valid, a rotated one gives an outcome naming its state, and a missing one is
  // an error.
  EXPECT_EQ(eval_name_node("act@g", {}, w.sources()).value(), (EvalOutcome{true, "valid"}));
  EXPECT_EQ(eval_name_node("rot@g", {}, w.sources()).value().reason,
            "name node 'rot@g' is not currently usable because its State is 'rotated' instead of "
            "'active'");
  EXPECT_FALSE(eval_name_node("none@g", {}, w.sources()));

  const std::string issuer = kSigner.verification_key;
  // Stores the attestation at its tip URC and copies the same bytes under "/|/seal/<issuer>", the
  // URC consulted for that issuer's seal.
  auto put_key = [&](std::string state, std::vector<std::pair<std::string, std::string>> more) {
    more.insert(more.begin(), {"State", state});
    const std::string loc = "state/key/" + kK1 + "/s1/member";
    w.records["//u/attest/" + loc + "/|/seal/" + issuer] = w.records[w.put("u", "attest", loc, more)];
  };
  auto eval_key = [&](EvalContext context) {
    return eval_attest_state_key(kK1, "s1", "member", issuer, context, w.sources());
  };
  // An Expires equal to the evaluation time is still valid; one second later it is expired.
  put_key("yes", {{"Expires", "2026-01-01T00:00:00"}});
  EXPECT_EQ(eval_key({}).value(), (EvalOutcome{true, "valid"}));
  EXPECT_EQ(eval_key({std::nullopt, 16, false}).value().reason, "condition checks disabled");
  EXPECT_EQ(eval_key({"2026-01-01T00:00:00", 16, true}).value().reason, "valid");
  EXPECT_EQ(eval_key({"2026-01-01T00:00:01", 16, true}).value().reason,
            "attestation is expired because Expires '2026-01-01T00:00:00' is earlier than "
            "evaluation time '2026-01-01T00:00:01'");
  // The State is compared exactly, so "Yes" does not count as "yes".
  put_key("Yes", {});
  EXPECT_EQ(eval_key({}).value().reason,
            "attestation is not currently valid because its State is 'Yes' instead of 'yes'");
  auto other = eval_attest_state_key(kK1, "s1", "member", kK2, {}, w.sources());
  EXPECT_FALSE(other);  // nothing stored under that issuer
  // The copy under kK2 was sealed by kSigner, not kK2, so reaching it yields a packet error
  // instead of a verdict.
  w.records["//u/attest/state/key/" + kK1 + "/s1/member/|/seal/" + kK2] =
      w.records["//u/attest/state/key/" + kK1 + "/s1/member/|/seal/" + issuer];
  other = eval_attest_state_key(kK1, "s1", "member", kK2, {}, w.sources());
  ASSERT_FALSE(other);
  EXPECT_TRUE(other.error().is(VuskError::Kind::Packet));

  // An empty issuer is rejected before any fetch, so the fetch log must not grow.
  const std::size_t before = w.fetched.size();
  auto empty_issuer = eval_attest_state_name("a@g", "s", "r", "", {}, w.sources());
  EXPECT_EQ(empty_issuer.error().message(), "issuer must not be empty");
  EXPECT_EQ(w.fetched.size(), before);
}

TEST(TrustSourcesTest, HomeTargetIsTheVariableAsItStands) {
  struct Case {
    const char* label;
    std::string home;
    std::string error;  // the start of the connection error's text
  };
  const Case cases[] = {
      {"empty is still handed on", "", "invalid target"},
      {"a socket path", "unix+/nonexistent/vusk.sock", "Unix connect to /nonexistent/vusk.sock"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Only VUSK_HOME is answered; its value, even when empty, is used as the connection target as
    // it stands.
    const TrustSources sources = TrustSources::from_env(
        [&](std::string_view name) -> std::optional<std::string> {
          if (name == "VUSK_HOME") return c.home;
          return std::nullopt;
        });
    auto fetched = sources.fetch("//u/name/a/|");
    ASSERT_FALSE(fetched);
    EXPECT_TRUE(fetched.error().is(VuskError::Kind::Connection));
    // Both cases fail while connecting, and the message's start tells whether the target was
    // refused or the socket could not be reached.
    EXPECT_TRUE(fetched.error().message().starts_with(c.error)) << fetched.error().message();
  }
}

}  // namespace
}  // namespace vusk::client
