/*
 * Drives lookup_route and the route-record parsers offline. World stands in for the network: it
 * serves sealed packets keyed by target text and coordinate, logs every fetch in order, and
 * answers environment queries. The fixture points the root server and root key variables at that
 * world, so each lookup starts with a fetch from the root and follows Upstream headers hop by hop.
 * Table tests then check RouteRootConfig::load, parse_group_record and parse_app_record on their
 * own. The last test covers the naming helpers and how a not-found result is recognised.
 */
#include "vusk/client/route_records.hpp"

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vusk/client/error.hpp"
#include "vusk/packet/build.hpp"
#include "vusk/packet/keys.hpp"
#include "vusk/packet/read.hpp"
#include "vusk/packet/tai.hpp"

namespace vusk::client {
namespace {

using packet::HeaderPair;
using packet::KeyTexts;
using packet::Packet;

// Each call reads the clock again, so every sealed record carries the current time.
std::string tai() { return std::string(packet::Tai::now().text()); }

// Signs with the signing half of keys and leaves the data empty. Group, app and location become
// the record's own headers, which the parsers compare against what they expect. Both building and
// reading are assumed to succeed.
Packet seal(const KeyTexts& keys, std::string_view group, std::string_view location,
            std::vector<HeaderPair> headers, std::string_view app = "route") {
  auto bytes = packet::create_seal(keys.signing_key, group, app, location, tai(), headers, "");
  return packet::read_packet(std::move(bytes).value()).value();
}
// A Null packet with no headers whose data is the given text. Tests use it to stand for server
// replies such as "ERROR NOT_FOUND ...".
Packet null_reply(std::string_view data) {
  return packet::read_packet(packet::create_null_with_headers({}, data).value()).value();
}

// A set of records, each under the target text it is fetched from and its
// coordinate; the fetcher records every fetch.
struct World {
  // Keyed by the target's to_string text and the coordinate, so a record is found only when both
  // match the fetch exactly.
  std::map<std::pair<std::string, std::string>, Packet> records;
  // Holds "target coordinate" in call order. Tests compare it to prove the hop order, or check it
  // is empty to prove nothing was fetched.
  std::vector<std::string> fetched;
  std::map<std::string, std::string> env;

  RouteFetch fetcher() {
    // The lambda captures this, so the World must outlive the fetcher. An unknown key returns an
    // error with code NotFound. A stored record is rebuilt from its bytes, so each fetch hands
    // back its own Packet.
    return [this](const ViaSpec& target, std::string_view coordinate) -> Result<Packet> {
      const std::string where = to_string(target);
      fetched.push_back(where + " " + std::string(coordinate));
      auto it = records.find({where, std::string(coordinate)});
      if (it == records.end()) return Unexpected(Error(ErrorCode::NotFound, "NOT_FOUND: no packet"));
      return Packet::from_trusted(std::string(it->second.bytes()));
    }; 
  }
  // Returns nullopt for a name that was never set, which is how unset is told apart from an empty
  // value.
  EnvFn env_fn() {
    return [this](std::string_view name) -> std::optional<std::string> {
      auto it = env.find(std::string(name));
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
  }
};

class RouteLookupTest : public ::testing::Test {
 protected:
  // The key is padded with a space and a newline, so lookups only pass if the value is trimmed.
  // Because the server is set here, every lookup's first fetch goes to that target.
  void SetUp() override {
    world.env["_VUSK_ROUTE_ROOT_SERVER"] = "udp+127.0.0.1:9";
    world.env["_VUSK_ROUTE_ROOT_PUBKEY"] = " " + root.verification_key + "\n";
  }
  // Uses insert_or_assign so a test can replace a record partway through and run the lookup again.
  void put(std::string_view where, std::string_view coordinate, Packet packet) {
    world.records.insert_or_assign({std::string(where), std::string(coordinate)},
                                   std::move(packet));
  }
  // A fresh pair per test. root signs the top-level records, a_key is the authority handed down
  // for group a, and ba_key the one for b.a.
  KeyTexts root = packet::generate_signing_verifying_pair();
  KeyTexts a_key = packet::generate_signing_verifying_pair();
  KeyTexts ba_key = packet::generate_signing_verifying_pair();
  World world;
};

// Three names that count as local or private: a group starting with '~', an empty group and an
// empty app. Each is refused with the //group/app text in the message and without a single fetch.
TEST_F(RouteLookupTest, LocalAndPrivateNamesAreSkippedBeforeAnything) {
  for (auto [g, a] : {std::pair{"~x", "app"}, std::pair{"", "app"}, std::pair{"g", ""}}) {
    World empty;  // no environment at all: it must not be read
    const auto found = lookup_route(g, a, empty.env_fn(), empty.fetcher());
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error().message(),
              std::string("route lookup skipped for local/private name: //") + g + "/" + a);
    EXPECT_TRUE(empty.fetched.empty());
  }
}

// Group u lives at the root itself, so the app record comes straight from the root coordinate in
// one fetch, with no group hops. An app record there must name an Upstream; the second half shows
// that the same record without one fails.
TEST_F(RouteLookupTest, PublicNamespaceAppNeedsUpstream) {
  put("udp+127.0.0.1:9", "//u/route/app/chat",
      seal(root, "u", "app/chat", {{"Upstream", "tcp+10.1.1.1:5"}, {"Content-Authority", a_key.verification_key}}));
  auto found = lookup_route("u", "chat", world.env_fn(), world.fetcher());
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(world.fetched.size(), 1u);
  EXPECT_EQ(to_string(found->upstream), "tcp+10.1.1.1:5");
  EXPECT_TRUE(found->groups.empty());
  EXPECT_FALSE(found->group);
  EXPECT_EQ(found->content_authority, a_key.verification_key);

  put("udp+127.0.0.1:9", "//u/route/app/chat", seal(root, "u", "app/chat", {}));
  found = lookup_route("u", "chat", world.env_fn(), world.fetcher());
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().message(), "public app record missing Upstream: //u/route/app/chat");
}

// "b.a" is walked from its rightmost label. Root's group/a record, signed by root, gives the
// upstream and key for a. That upstream serves group/b signed by a_key, which names the next
// upstream and ba_key. The app record at b.a is checked against ba_key. A fourth fetch asks the
// root for //u/route/app/site to find a content authority.
TEST_F(RouteLookupTest, TwoHopsThenAppAndRootContentAuthority) {
  put("udp+127.0.0.1:9", "//u/route/group/a",
      seal(root, "u", "group/a",
           {{"Upstream", "tcp+10.0.0.1:1"}, {"Route-Authority-Key", a_key.verification_key}}));
  put("tcp+10.0.0.1:1", "//a/route/group/b",
      seal(a_key, "a", "group/b",
           {{"Upstream", "tcp+10.0.0.2:2"},
            {"Route-Authority-Key", ba_key.verification_key},
            {"Upstream-Verification-Key", root.verification_key}}));
  put("tcp+10.0.0.2:2", "//b.a/route/app/site", seal(ba_key, "b.a", "app/site", {}));
  auto found = lookup_route("b.a", "site", world.env_fn(), world.fetcher());
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(world.fetched,
            (std::vector<std::string>{"udp+127.0.0.1:9 //u/route/group/a",
                                      "tcp+10.0.0.1:1 //a/route/group/b",
                                      "tcp+10.0.0.2:2 //b.a/route/app/site",
                                      "udp+127.0.0.1:9 //u/route/app/site"}));
  // One group record per label, outermost first, so index 1 is the inner group b.a.
  ASSERT_EQ(found->groups.size(), 2u);
  EXPECT_EQ(found->groups[1].group, "b.a");
  // The app record names no upstream or key: the group record's count.
  EXPECT_EQ(to_string(found->upstream), "tcp+10.0.0.2:2");
  // Comes from the group/b record's Upstream-Verification-Key header.
  EXPECT_EQ(found->upstream_verification_key, root.verification_key);
  EXPECT_FALSE(found->content_authority);  // NOT_FOUND at the root means none

  // A malformed record at the root fails the lookup.
  put("udp+127.0.0.1:9", "//u/route/app/site", seal(a_key, "u", "app/site", {}));
  found = lookup_route("b.a", "site", world.env_fn(), world.fetcher());
  ASSERT_FALSE(found);
  EXPECT_NE(found.error().message().find("app route record signer mismatch"), std::string::npos);

  // A Null NOT_FOUND reply there also means none.
  put("udp+127.0.0.1:9", "//u/route/app/site", null_reply("ERROR NOT_FOUND none"));
  // Unlike a malformed record, a Null NOT_FOUND reply from the root is read as no content
  // authority, and the lookup succeeds.
  EXPECT_TRUE(lookup_route("b.a", "site", world.env_fn(), world.fetcher()));
}

// Leading, trailing or doubled dots leave an empty label. Each fails with the whole group text,
// and the fetch log stays empty across all three.
TEST_F(RouteLookupTest, EmptyLabelFailsBeforeAnyFetch) {
  for (std::string g : {"a..b", ".a", "a."}) {
    const auto found = lookup_route(g, "x", world.env_fn(), world.fetcher());
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error().message(), "invalid public group: " + g);
  }
  EXPECT_TRUE(world.fetched.empty());
}

// At a group hop, NOT_FOUND is fatal rather than "none". The error carries the reply's own text
// after the record kind.
TEST_F(RouteLookupTest, MissingGroupRecordIsAnError) {
  put("udp+127.0.0.1:9", "//u/route/group/a", null_reply("ERROR NOT_FOUND nothing here"));
  const auto found = lookup_route("a", "x", world.env_fn(), world.fetcher());
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().message(), "group route record response: ERROR NOT_FOUND nothing here");
}

// nullopt means the variable is unset. server_shown is the expected to_string of the loaded
// server.
struct RootCase {
  std::string name;
  std::optional<std::string> server;
  std::optional<std::string> key;
  std::string error;  // empty: loads
  std::string server_shown = "";
};

// A blank or unset server falls back to the built-in one, and a non-network via is refused. The
// key variable must hold a verification key: a signing key or garbage is refused, while an unset
// key falls back to a built-in key that loads.
TEST(RouteRootConfigLoad, Table) {
  const auto keys = packet::generate_signing_verifying_pair();
  const RootCase cases[] = {
      {"blank_server_is_builtin", "   ", keys.verification_key, "", "udp+127.0.0.1:4777"},
      {"unset_is_builtin", std::nullopt, keys.verification_key, "", "udp+127.0.0.1:4777"},
      {"unix_refused", "unix+/tmp/x", keys.verification_key,
       "route root server must be a network via, got: unix+/tmp/x"},
      {"signing_key_refused", "udp+127.0.0.1:1", keys.signing_key,
       "invalid verification key: expected V.<...>.H3"},
      {"garbage_key", "udp+127.0.0.1:1", "xyz", "invalid verification key: "},
      {"builtin_key_is_valid", "tcp+127.0.0.1:1", std::nullopt, "", "tcp+127.0.0.1:1"},
  };
  for (const auto& c : cases) {
    // Captures the current case by reference, so each load sees only that row's two variables.
    const EnvFn env = [&](std::string_view name) -> std::optional<std::string> {
      if (name == "_VUSK_ROUTE_ROOT_SERVER") return c.server;
      if (name == "_VUSK_ROUTE_ROOT_PUBKEY") return c.key;
      return std::nullopt;
    };
    const auto loaded = RouteRootConfig::load(env);
    if (c.error.empty()) {
      ASSERT_TRUE(loaded) << c.name << ": " << loaded.error().message();
      EXPECT_EQ(to_string(loaded->server), c.server_shown) << c.name;
    } else {
      ASSERT_FALSE(loaded) << c.name;
      // Only the prefix is compared, since messages such as the key error go on with case-specific
      // detail.
      EXPECT_TRUE(loaded.error().message().starts_with(c.error))
          << c.name << ": " << loaded.error().message();
    }
  }
}

// The defaults describe a valid record for child label a under parent group u. Each case changes
// one field.
struct GroupCase {
  std::string name;
  std::string location = "group/a";
  std::string group = "u";
  std::string app = "route";
  std::vector<std::pair<std::string, std::string>> headers;
  bool wrong_signer = false;
  std::string error = "";
};

// parse_group_record takes the packet, the expected signer key, the parent group and the child
// label. It checks, in turn, the signer, Group, App and Location ("group/" plus the label), then
// requires Upstream and Route-Authority-Key and validates an optional Upstream-Verification-Key.
// On success the record's group is the child name rebuilt from parent u, here just "a".
TEST(ParseGroupRecord, Checks) {
  const auto root = packet::generate_signing_verifying_pair();
  const auto other = packet::generate_signing_verifying_pair();
  const std::string up = "tcp+10.0.0.1:1";
  const std::string rak = other.verification_key;
  const GroupCase cases[] = {
      {"good", "group/a", "u", "route", {{"Upstream", up}, {"Route-Authority-Key", rak}}},
      {"wrong_signer", "group/a", "u", "route", {{"Upstream", up}, {"Route-Authority-Key", rak}},
       true, "group route record signer mismatch: expected "},
      {"wrong_group", "group/a", "x", "route", {{"Upstream", up}, {"Route-Authority-Key", rak}},
       false, "group route record Group must be 'u', got 'x'"},
      {"wrong_app", "group/a", "u", "web", {{"Upstream", up}, {"Route-Authority-Key", rak}}, false,
       "group route record App must be 'route', got 'web'"},
      {"wrong_location", "group/b", "u", "route",
       {{"Upstream", up}, {"Route-Authority-Key", rak}}, false,
       "group route record Location must be 'group/a', got 'group/b'"},
      {"no_upstream", "group/a", "u", "route", {{"Route-Authority-Key", rak}}, false,
       "group route record missing Upstream header"},
      {"bad_upstream", "group/a", "u", "route",
       {{"Upstream", "tcp+h:x"}, {"Route-Authority-Key", rak}}, false, "invalid target \"tcp+h:x\""},
      {"no_authority", "group/a", "u", "route", {{"Upstream", up}}, false,
       "group route record missing Route-Authority-Key header"},
      {"bad_upstream_key", "group/a", "u", "route",
       {{"Upstream", up}, {"Route-Authority-Key", rak}, {"Upstream-Verification-Key", "V.x"}},
       false, "invalid verification key: "},
  };
  for (const auto& c : cases) {
    std::vector<HeaderPair> headers;
    for (const auto& [n, v] : c.headers) headers.push_back({n, v});
    // The wrong_signer row seals with other's key while root's key is still the expected one.
    const auto& signer = c.wrong_signer ? other : root;
    auto bytes = packet::create_seal(signer.signing_key, c.group, c.app, c.location, tai(), headers, "");
    const Packet p = packet::read_packet(std::move(bytes).value()).value();
    const auto record = parse_group_record(p, root.verification_key, "u", "a");
    if (c.error.empty()) {
      ASSERT_TRUE(record) << c.name << ": " << record.error().message();
      EXPECT_EQ(record->group, "a");
      EXPECT_EQ(record->route_authority_key, rak);
    } else {
      ASSERT_FALSE(record) << c.name;
      EXPECT_TRUE(record.error().message().starts_with(c.error))
          << c.name << ": " << record.error().message();
    }
  }
  // A non-Seal packet is refused by its type. A Null packet is reported as a response, and empty
  // data reads as an INVALID error.
  const Packet blob = packet::read_packet(packet::create_blob("x").value()).value();
  EXPECT_EQ(parse_group_record(blob, root.verification_key, "u", "a").error().message(),
            "group route record must be a Seal, got Blob");
  EXPECT_EQ(parse_group_record(null_reply(""), root.verification_key, "u", "a").error().message(),
            "group route record response: ERROR INVALID empty null response");
}

// With an empty allowed list the message ends right after "expected one of: ". The same packet
// passes once root's key is allowed.
TEST(ParseAppRecord, EmptyAllowedListAlwaysFails) {
  const auto root = packet::generate_signing_verifying_pair();
  const Packet p = seal(root, "g", "app/x", {});
  const auto record = parse_app_record(p, {}, "g", "x");
  ASSERT_FALSE(record);
  EXPECT_EQ(record.error().message(), "app route record signer mismatch: got " +
                                          root.verification_key + ", expected one of: ");
  EXPECT_TRUE(parse_app_record(p, {root.verification_key}, "g", "x"));
}

TEST(RouteNames, Helpers) {
  // Labels come back rightmost first, the order in which the hops are walked.
  EXPECT_EQ(split_group_labels("a.b.c").value(), (std::vector<std::string>{"c", "b", "a"}));
  // Under the root group u a child keeps its bare label; under any other parent it becomes
  // label.parent.
  EXPECT_EQ(reconstruct_child_group("u", "a"), "a");
  EXPECT_EQ(reconstruct_child_group("a", "b"), "b.a");
  EXPECT_TRUE(is_public_name("a", "x"));
  EXPECT_FALSE(is_public_name("~a", "x"));
  // Only the first line of a Null reply's data is quoted, and non-UTF-8 data is replaced by a
  // fixed placeholder.
  EXPECT_EQ(null_packet_error(null_reply("\xff"), "k").message(), "k response: (invalid UTF-8)");
  EXPECT_EQ(null_packet_error(null_reply("first\r\nsecond"), "k").message(), "k response: first");
  EXPECT_TRUE(is_null_not_found(null_reply("ERROR NOT_FOUND x")));
  // Absence is the code, not a word somewhere in the text.
  EXPECT_TRUE(is_not_found(Error(ErrorCode::NotFound, "no packet")));
  EXPECT_TRUE(is_not_found(VuskError::response("NOT_FOUND", "gone").to_error()));
  EXPECT_FALSE(is_not_found(Error(ErrorCode::Internal, "NOT_FOUND ring0 keys")));
  EXPECT_FALSE(is_not_found(Error("NOT_FOUND: no code")));
  // The NOT_FOUND word does not count when it sits behind an invalid byte.
  EXPECT_FALSE(is_null_not_found(null_reply("\xffNOT_FOUND")));
}

}  // namespace
}  // namespace vusk::client
