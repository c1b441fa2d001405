/*
 * Tests parsing and building of name-node records and attestation-state records. Every packet is a
 * Seal built by the helper seal(): signed with one generated key pair, stamped with one TAI text
 * taken at start, with an empty body. Parsed records can therefore be checked for seal_by, tai and
 * an "S." hash. The parse tables feed bytes to parse_name_node, parse_attest_state_key or
 * parse_attest_state_name and compare either the exact error message or the record fields. The
 * BuildPut tests compare the exact header text the build functions produce, and the message
 * prefixes for refused arguments.
 */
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

using packet::HeaderPair;

// One key pair for the whole test binary: its signing key signs every seal, and the same signing
// key doubles as a wrongly shaped verification key in error rows.
const packet::KeyTexts kSigner = packet::generate_signing_verifying_pair();
// Two further verification keys used only as header values, such as Name-Key, Current-Key or an
// attestation subject.
const std::string kK1 = packet::generate_signing_verifying_pair().verification_key;
const std::string kK2 = packet::generate_signing_verifying_pair().verification_key;
// A single timestamp shared by every packet, so each parsed record's tai equals this text.
const std::string kTai(packet::Tai::now().text());

// Builds a Seal from group, app and location plus the given headers, kept in the given order.
// Repeated names are allowed, so rows can test duplicates. On a build failure it records a test
// failure and returns an empty string, so that case then fails in parsing rather than stopping the
// run.
std::string seal(std::string_view group, std::string_view app, std::string_view location,
                 const std::vector<std::pair<std::string, std::string>>& owned) {
  std::vector<HeaderPair> headers;
  for (const auto& [n, v] : owned) headers.push_back({n, v});
  auto bytes = packet::create_seal(kSigner.signing_key, group, app, location, kTai, headers, "");
  EXPECT_TRUE(bytes) << bytes.error().full();
  return bytes.value_or("");
}

struct NodeCase {
  const char* label;
  // Packet bytes to parse; error empty means parsing must succeed, with the remaining fields as
  // expected values.
  std::string bytes{};
  std::string error{};  // empty: parses
  std::string name{};
  std::string state{};
  std::optional<std::string> name_key{};
  // Expected count of parsed conditions; only Condition-State headers are counted, as the "other
  // Condition- header" row shows.
  std::size_t conditions = 0;
};

TEST(NameNodeTest, ParseTable) {
  // A Plex with otherwise valid name-node headers, so its row fails only on packet kind.
  const std::string plex =
      packet::create_plex("g", "name", "a", kTai, {{"State", "active"}, {"Name-Key", kK1}}, "")
          .value();
  // Location parts are joined with dots and the group added after @: "one/two" in grp gives
  // "one.two@grp", and "a.b/c" gives "a.b.c@g". State must be exactly one lower-case value. Active
  // needs exactly one Name-Key, while rotated accepts none or several and keeps the first. A
  // Condition-State value must end in a URC containing "/|".
  const NodeCase cases[] = {
      {"active", seal("grp", "name", "one/two", {{"State", "active"}, {"Name-Key", kK1}}), "",
       "one.two@grp", "active", kK1},
      {"rotated without key", seal("g", "name", "a", {{"State", "rotated"}}), "", "a@g", "rotated",
       std::nullopt},
      {"rotated keeps first key",
       seal("g", "name", "a", {{"State", "rotated"}, {"Name-Key", kK1}, {"Name-Key", kK2}}), "",
       "a@g", "rotated", kK1},
      {"dotted part adds labels", seal("g", "name", "a.b/c", {{"State", "withdrawn"}}), "",
       "a.b.c@g", "withdrawn", std::nullopt},
      {"other Condition- header ignored, state parsed",
       seal("g", "name", "a",
            {{"State", "compromised"},
             {"Condition-Other", "x"},
             {"Condition-State", "yes //u/x/|"}}),
       "", "a@g", "compromised", std::nullopt, 1},
      {"plex", plex, "name node packet must be a Seal"},
      {"wrong app", seal("g", "names", "a", {{"State", "active"}, {"Name-Key", kK1}}),
       "name node packet App must be 'name', got 'names'"},
      {"no state", seal("g", "name", "a", {}),
       "name node packet must contain exactly one State header"},
      {"two states", seal("g", "name", "a", {{"State", "active"}, {"State", "active"}}),
       "name node packet must contain exactly one State header"},
      {"state case", seal("g", "name", "a", {{"State", "Active"}}),
       "name node packet has invalid State 'Active'"},
      {"active without key", seal("g", "name", "a", {{"State", "active"}}),
       "name node packet with State: active must have exactly one Name-Key"},
      {"active with two keys",
       seal("g", "name", "a", {{"State", "active"}, {"Name-Key", kK1}, {"Name-Key", kK2}}),
       "name node packet with State: active must have exactly one Name-Key"},
      {"signing key as current key",
       seal("g", "name", "a", {{"State", "rotated"}, {"Current-Key", kSigner.signing_key}}),
       "invalid verification key: expected V.<...>.H3"},
      {"malformed condition",
       seal("g", "name", "a", {{"State", "rotated"}, {"Condition-State", "yes //u/x"}}),
       "Condition-State requires an exact URC containing /|"},
      {"colon part", seal("g", "name", "a:b", {{"State", "rotated"}}),
       "invalid name part 'a:b': forbidden character"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto record = parse_name_node(c.bytes);
    if (!c.error.empty()) {
      ASSERT_FALSE(record);
      // Every refusal in the table is a Packet-kind error with this exact message.
      EXPECT_TRUE(record.error().is(VuskError::Kind::Packet));
      EXPECT_EQ(record.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(record) << record.error().to_string();
    EXPECT_EQ(record->name, c.name);
    EXPECT_EQ(record->state, c.state);
    EXPECT_EQ(record->name_key, c.name_key);
    EXPECT_EQ(record->conditions.size(), c.conditions);
    // Seal-By is taken from the signature, so it equals the verification half of kSigner for every
    // row.
    EXPECT_EQ(record->seal_by, kSigner.verification_key);
    EXPECT_EQ(record->tai, kTai);
    EXPECT_TRUE(record->hash.starts_with("S.")) << record->hash;
  }
}

// Repeated Current-Key headers keep their header order, kK2 before kK1. Of two Node-Type headers
// only the first is kept. path_parts holds the Location split on slashes.
TEST(NameNodeTest, CurrentKeysAndTypeKeptInOrder) {
  auto record = parse_name_node(seal("g", "name", "a",
                                     {{"State", "active"},
                                      {"Name-Key", kK1},
                                      {"Current-Key", kK2},
                                      {"Current-Key", kK1},
                                      {"Node-Type", "host"},
                                      {"Node-Type", "other"}}));
  ASSERT_TRUE(record) << record.error().to_string();
  EXPECT_EQ(record->current_keys, (std::vector<std::string>{kK2, kK1}));
  EXPECT_EQ(record->node_type, "host");
  EXPECT_EQ(record->path_parts, (std::vector<std::string>{"a"}));
}

TEST(NameNodeTest, BuildPut) {
  // Fields in order: name, state, name key, current keys, node type, conditions, seal-by. The name
  // "one.two@grp" yields Group grp and Location one/two.
  NamePutArgs args{"one.two@grp", "active", kK1, {}, std::nullopt, {}, "S"};
  // Output is one header per line, each ending in a newline, in a fixed order. Group, App and
  // Location come first, then Seal-By, State and Name-Key. Current-Key lines, Node-Type and
  // Condition lines follow only when set.
  EXPECT_EQ(build_name_put(args).value(),
            "Group: grp\nApp: name\nLocation: one/two\nSeal-By: S\nState: active\nName-Key: " +
                kK1 + "\n");
  args.current_keys = {kK2, kK1};
  args.node_type = "host";
  args.conditions = {{Condition::Kind::State, "yes", "//u/x/|"}};
  EXPECT_EQ(build_name_put(args).value(),
            "Group: grp\nApp: name\nLocation: one/two\nSeal-By: S\nState: active\nName-Key: " +
                kK1 + "\nCurrent-Key: " + kK2 + "\nCurrent-Key: " + kK1 +
                "\nNode-Type: host\nCondition-State: yes //u/x/|\n");

  struct Bad {
    const char* label;
    NamePutArgs args;
    std::string error;
  };
  // Checks run in a fixed order: the "name" row also lacks state and seal-by but reports the name,
  // and the "state" row also lacks seal-by but reports the state.
  const Bad bad[] = {
      {"name", {"x", "", {}, {}, {}, {}, ""}, "invalid name 'x': missing @"},
      {"state", {"a@g", "", {}, {}, {}, {}, ""}, "state must not be empty"},
      {"seal by", {"a@g", "active", {}, {}, {}, {}, ""}, "seal_by must not be empty"},
      {"name key", {"a@g", "active", kSigner.signing_key, {}, {}, {}, "S"},
       "invalid verification key: expected V.<...>.H3"},
      {"current key", {"a@g", "active", kK1, {kK2, "V.x"}, {}, {}, "S"}, "invalid verification key: "},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.label);
    auto built = build_name_put(b.args);
    ASSERT_FALSE(built);
    // Compared by prefix only, since the current-key message continues past the shown text for the
    // bad key "V.x".
    EXPECT_TRUE(built.error().message().starts_with(b.error)) << built.error().message();
  }
}

struct AttestCase {
  const char* label;
  bool name_form{};
  std::string bytes{};
  std::string error{};  // empty: parses
};

TEST(AttestStateTest, ParseTable) {
  // Key-form Location: state/key, then subject key, scope id and relation, exactly five parts; a
  // sixth part is refused.
  const std::string key_loc = "state/key/" + kK1 + "/s1/member";
  const std::string plex =
      packet::create_plex("u", "attest", key_loc, kTai, {{"State", "yes"}}, "").value();
  // Name-form Location is state/name, then scope id, relation, authority group and at least one
  // label. Five parts are refused, and so is the key-form Location. Target-Name must equal the
  // labels joined with dots plus @group. A scope id containing @ passes in name form but is
  // refused in key form. Group must be exactly lower-case u.
  const AttestCase cases[] = {
      {"key form", false, seal("u", "attest", key_loc, {{"State", "yes"}}), ""},
      {"name form", true,
       seal("u", "attest", "state/name/s1/member/grp/one/two",
            {{"State", "yes"}, {"Target-Name", "one.two@grp"}, {"Meaning", "m"}}),
       ""},
      {"name form scope with at", true,
       seal("u", "attest", "state/name/s@1/member/g/a", {{"State", "yes"}, {"Target-Name", "a@g"}}),
       ""},
      {"plex", false, plex, "attestation state packet must be a Seal"},
      {"wrong app", false, seal("u", "attests", key_loc, {{"State", "yes"}}),
       "attestation state packet App must be 'attest', got 'attests'"},
      {"group U", false, seal("U", "attest", key_loc, {{"State", "yes"}}),
       "attestation state packet Group must be 'u', got 'U'"},
      {"key sixth part", false, seal("u", "attest", key_loc + "/x", {{"State", "yes"}}),
       "invalid attestation state key Location '" + key_loc + "/x'"},
      {"key scope with at", false,
       seal("u", "attest", "state/key/" + kK1 + "/s@1/member", {{"State", "yes"}}),
       "invalid scope id 's@1': forbidden character"},
      {"key signing key subject", false,
       seal("u", "attest", "state/key/" + kSigner.signing_key + "/s/r", {{"State", "yes"}}),
       "invalid verification key: expected V.<...>.H3"},
      {"key no state", false, seal("u", "attest", key_loc, {}),
       "attestation state key packet must contain exactly one State header"},
      {"key two states", false, seal("u", "attest", key_loc, {{"State", "yes"}, {"State", "no"}}),
       "attestation state key packet must contain exactly one State header"},
      {"key bad condition", false,
       seal("u", "attest", key_loc, {{"State", "yes"}, {"Condition-Name-Key", "a@g"}}),
       "invalid condition value 'a@g'"},
      {"name five parts", true,
       seal("u", "attest", "state/name/s1/member/grp", {{"State", "yes"}, {"Target-Name", "a@g"}}),
       "invalid attestation state name Location 'state/name/s1/member/grp'"},
      {"name key form location", true, seal("u", "attest", key_loc, {{"State", "yes"}}),
       "invalid attestation state name Location '" + key_loc + "'"},
      {"name no target", true,
       seal("u", "attest", "state/name/s1/member/grp/one", {{"State", "yes"}}),
       "attestation state name packet must contain exactly one Target-Name header"},
      {"name target mismatch", true,
       seal("u", "attest", "state/name/s1/member/grp/one/two",
            {{"State", "yes"}, {"Target-Name", "one@grp"}}),
       "Target-Name 'one@grp' does not match path 'one.two@grp'"},
      {"name bad label", true,
       seal("u", "attest", "state/name/s1/member/grp/a:b",
            {{"State", "yes"}, {"Target-Name", "a:b@grp"}}),
       "invalid name part 'a:b': forbidden character"},
      {"name no state", true,
       seal("u", "attest", "state/name/s/r/g/a", {{"Target-Name", "a@g"}}),
       "attestation state name packet must contain exactly one State header"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::string error;
    if (c.name_form) {
      auto record = parse_attest_state_name(c.bytes);
      if (!record) error = record.error().message();
    } else {
      auto record = parse_attest_state_key(c.bytes);
      if (!record) error = record.error().message();
    }
    // An empty error string means the parse succeeded, so one column covers both outcomes.
    EXPECT_EQ(error, c.error);
  }
}

TEST(AttestStateTest, RecordFields) {
  auto key = parse_attest_state_key(seal(
      "u", "attest", "state/key/" + kK1 + "/s1/member",
      {{"State", "no"}, {"Scope", "sc"}, {"Expires", "T1"}, {"Meaning", "m"}, {"Expires", "T2"}}));
  ASSERT_TRUE(key) << key.error().to_string();
  EXPECT_EQ(key->subject_key, kK1);
  EXPECT_EQ(key->scope_id, "s1");
  EXPECT_EQ(key->relation, "member");
  EXPECT_EQ(key->state, "no");
  // The Scope header is read separately from scope_id, which comes from the Location.
  EXPECT_EQ(key->scope, "sc");
  EXPECT_EQ(key->expires, "T1");
  EXPECT_EQ(key->meaning, "m");
  EXPECT_EQ(key->seal_by, kSigner.verification_key);

  auto name = parse_attest_state_name(seal("u", "attest", "state/name/s1/member/grp/one/two",
                                           {{"State", "yes"}, {"Target-Name", "one.two@grp"}}));
  ASSERT_TRUE(name) << name.error().to_string();
  EXPECT_EQ(name->authority_group, "grp");
  // Labels come from the Location parts after the group, in order.
  EXPECT_EQ(name->labels, (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(name->target_name, "one.two@grp");
}

TEST(AttestStateTest, BuildPut) {
  // Fields in order: subject key, relation, scope id, state, conditions, seal-by; the Location
  // puts the scope id before the relation.
  AttestStateKeyPutArgs args{kK1, "member", "s1", "yes", {}, "S"};
  EXPECT_EQ(build_attest_state_key_put(args).value(),
            "Group: u\nApp: attest\nLocation: state/key/" + kK1 +
                "/s1/member\nSeal-By: S\nState: yes\n");
  args.target = "one.two@grp";
  args.conditions = {{Condition::Kind::NameKey, "a@g", kK2}};
  // The name form builds its Location from the target name: group grp, then labels one/two. Each
  // condition becomes a header whose value is the name and key separated by a space.
  EXPECT_EQ(build_attest_state_name_put(args).value(),
            "Group: u\nApp: attest\nLocation: state/name/s1/member/grp/one/two\nSeal-By: S\n"
            "State: yes\nTarget-Name: one.two@grp\nCondition-Name-Key: a@g " +
                kK2 + "\n");
  // The key-form builder refuses these same arguments, now carrying a target and a condition, with
  // a message beginning "invalid verification key".
  EXPECT_EQ(build_attest_state_key_put(args).error().message().rfind("invalid verification key", 0),
            0u);
  args.scope_id = "a|b";
  // A pipe in the scope id is refused as a forbidden character, with the id quoted in the message.
  EXPECT_EQ(build_attest_state_name_put(args).error().message(),
            "invalid scope id 'a|b': forbidden character");
}

}  // namespace
}  // namespace vusk::client
