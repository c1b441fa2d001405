/*
 * Tests how a CLI target becomes an endpoint, and the route walk that finds an upstream for a
 * coordinate. A Fixture holds key pairs and two in-memory record maps. Its sources() hands the
 * code under test closures that read home records by address, fetch public records by "<endpoint>
 * <coordinate>" while logging each request in order, and answer two environment names with a root
 * server and a root key. resolve() always passes home() as the default endpoint, plus an opener
 * that counts its calls. Tests seed records with local() or publish(), then check the endpoint,
 * its kind and the fetch log.
 */
#include "vusk/cli/resolve.hpp"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vusk/packet/build.hpp"
#include "vusk/packet/keys.hpp"
#include "vusk/packet/read.hpp"
#include "vusk/packet/tai.hpp"

namespace vusk::cli {
namespace {

using client::ViaScheme;
using client::ViaSpec;
using packet::HeaderPair;
using packet::KeyTexts;
using packet::Packet;

ViaSpec home() { return ViaSpec{ViaSpec::Network{"127.0.0.1", 4776, ViaScheme::Quib}}; }

// Builds a Seal for the group with app "route", the given location and headers, the current TAI
// time and an empty body, then parses it back; both steps are unwrapped with value(), so the
// helper assumes they succeed.
Packet seal(const KeyTexts& keys, std::string_view group, std::string_view location,
            std::vector<HeaderPair> headers) {
  auto bytes = packet::create_seal(keys.signing_key, group, "route", location,
                                   packet::Tai::now().text(), headers, "");
  return packet::read_packet(std::move(bytes).value()).value();
}

// Home records by address, public records by "<target> <coordinate>".
struct Fixture {
  // Signs every local() record, and its verification key ends each home record address.
  KeyTexts home_keys = packet::generate_signing_verifying_pair();
  // Its verification key is what env answers for the route root key, so records published under
  // the root server are signed with it.
  KeyTexts root = packet::generate_signing_verifying_pair();
  // c_key and bc_key are named as Route-Authority-Key in the records delegating groups c and b,
  // and they sign the next hop's record.
  KeyTexts c_key = packet::generate_signing_verifying_pair();
  KeyTexts bc_key = packet::generate_signing_verifying_pair();
  std::map<std::string, Packet> home_records;
  std::map<std::string, Packet> public_records;
  // Every fetch request as "<endpoint> <coordinate>", in call order, found or not.
  std::vector<std::string> fetched;
  // When false, sources() leaves home_get unset; the last LocalRecords case uses this to stand for
  // an unreachable home.
  bool home_reachable = true;
  int opened = 0;

  // Stores a home-signed Seal under "//repo/route/<kind_path>/|/seal/<home key>"; local("app/g/a",
  // ...) is the record a lookup of //g/a/x reads, as HintRepoWinsOverAnExistingRoute shows.
  void local(std::string_view kind_path, std::vector<HeaderPair> headers) {
    const std::string address = fmt::format("//repo/route/{}/|/seal/{}", kind_path,
                                             home_keys.verification_key);
    // insert_or_assign: a second call for the same path replaces the first record.
    home_records.insert_or_assign(address, seal(home_keys, "repo", kind_path, headers));
  }
  // The key uses the same "<endpoint text> <coordinate>" form that fetch builds with
  // client::to_string.
  void publish(std::string where, std::string_view coordinate, Packet p) {
    public_records.insert_or_assign(where + " " + std::string(coordinate), std::move(p));
  }

  RouteSources sources() {
    RouteSources s;
    s.home_key = home_keys.verification_key;
    if (home_reachable) {
      // Each hit returns a new Packet from the stored bytes; a miss returns nullopt, not an error.
      s.home_get = [this](const std::string& address) -> std::optional<Packet> {
        auto it = home_records.find(address);
        if (it == home_records.end()) return std::nullopt;
        return Packet::from_trusted(std::string(it->second.bytes()));
      };
    }
    // The request is logged before the lookup, so misses show in fetched too; a miss returns a
    // NotFound error.
    s.fetch = [this](const ViaSpec& at, std::string_view coordinate) -> Result<Packet> {
      const std::string key = client::to_string(at) + " " + std::string(coordinate);
      fetched.push_back(key);
      auto it = public_records.find(key);
      if (it == public_records.end()) return Unexpected(Error(ErrorCode::NotFound, "NOT_FOUND: nothing"));
      return Packet::from_trusted(std::string(it->second.bytes()));
    };
    s.env = [this](std::string_view name) -> std::optional<std::string> {
      if (name == "_VUSK_ROUTE_ROOT_SERVER") return std::string("udp+127.0.0.1:9");
      if (name == "_VUSK_ROUTE_ROOT_PUBKEY") return root.verification_key;
      return std::nullopt;
    };
    return s;
  }
  OpenRouteSources opener() {
    // Each call counts itself and builds fresh sources.
    return [this]() -> CliResult<RouteSources> {
      ++opened;
      return sources();
    };
  }
  CliResult<ResolvedEndpoint> resolve(std::string_view target,
                                      std::optional<std::string> via = std::nullopt) {
    return resolve_endpoint_with_via(target, via, home(), opener());
  }
};

// One table row; when error is empty, the remaining fields are what the resolved endpoint must
// show, and rows that omit group and app expect none.
struct HintCase {
  std::string name;
  std::string target;
  std::optional<std::string> via;
  std::string error;  // empty: resolves
  std::string requested = "";
  std::string endpoint = "";
  EndpointKind kind = EndpointKind::Home;
  std::optional<std::string> group = std::nullopt;
  std::optional<std::string> app = std::nullopt;
};

TEST(ResolveEndpoint, Table) {
  // The rows contrast {via:repo} inside the target, which picks the home endpoint, with --via
  // repo, which is read as host repo on port 4777; a via item is stripped from the requested
  // target while other items such as mode:y stay.
  const HintCase cases[] = {
      {"hint_address_keeps_other_items", "//g/a/x{via:tcp+h:1,mode:y}", std::nullopt, "",
       "//g/a/x{mode:y}", "tcp+h:1", EndpointKind::Address, "g", "a"},
      {"hint_repo_is_home", "//g/a/x{via:repo}", std::nullopt, "", "//g/a/x",
       "quib+127.0.0.1:4776", EndpointKind::Home},
      {"global_repo_is_a_host", "//g/a/x", "repo", "", "//g/a/x", "repo:4777",
       EndpointKind::Address, "g", "a"},
      {"no_via_item_no_hint", "//g/a/x{mode:y}", std::nullopt, "", "//g/a/x{mode:y}",
       "quib+127.0.0.1:4776", EndpointKind::Home, "g", "a"},
      // No hint: then looked up as it stands, and no URC holds braces.
      {"brace_not_last_no_hint", "//g/a/x{via:tcp+h:1}y", std::nullopt, "invalid URC: "},
      {"colon_is_address", "h:4777", std::nullopt, "", "", "h:4777", EndpointKind::Address},
      {"localhost_is_address", "localhost", std::nullopt, "", "", "localhost:4777",
       EndpointKind::Address},
      {"word_is_invalid", "abc", std::nullopt,
       "invalid target: \"abc\" (expected //group/app/path or use --via)"},
      {"empty_is_invalid", "", std::nullopt,
       "invalid target: \"\" (expected //group/app/path or use --via)"},
      {"via_route_without_group", "////x", "route",
       "--via route requires coordinate target with group"},
      {"hint_route_without_group", "abc{via:route}", std::nullopt,
       "{via:route} requires coordinate target with group"},
      {"via_route_without_app", "//g", "route", "no route configured for target coordinate"},
      {"bad_via_address", "//g/a/x", "tcp+h:x", "invalid target \"tcp+h:x\": invalid port: x"},
  };
  for (const auto& c : cases) {
    // A fresh Fixture holds no records, so no row here can find a route.
    Fixture f;
    const auto resolved = f.resolve(c.target, c.via);
    if (!c.error.empty()) {
      ASSERT_FALSE(resolved) << c.name;
      // Error rows compare by prefix, so a message may carry more text after it.
      EXPECT_TRUE(resolved.error().message().starts_with(c.error))
          << c.name << ": " << resolved.error().message();
      continue;
    }
    ASSERT_TRUE(resolved) << c.name << ": " << resolved.error().message();
    EXPECT_EQ(resolved->target, c.requested) << c.name;
    EXPECT_EQ(client::to_string(resolved->endpoint.target), c.endpoint) << c.name;
    EXPECT_EQ(resolved->endpoint.kind, c.kind) << c.name;
    EXPECT_EQ(resolved->group, c.group) << c.name;
    EXPECT_EQ(resolved->app, c.app) << c.name;
  }
}

TEST(ResolveEndpoint, HintRepoWinsOverAnExistingRoute) {
  Fixture f;
  // With this record //g/a/x routes to tcp+h:1, and the {via:repo} hint must still override it.
  f.local("app/g/a", {{"Upstream", "tcp+h:1"}});
  const auto routed = f.resolve("//g/a/x");
  ASSERT_TRUE(routed);
  EXPECT_EQ(routed->endpoint.kind, EndpointKind::Route);
  EXPECT_EQ(client::to_string(routed->endpoint.target), "tcp+h:1");
  const auto pinned = f.resolve("//g/a/x{via:repo}");
  ASSERT_TRUE(pinned);
  EXPECT_EQ(pinned->endpoint.kind, EndpointKind::Home);
}

TEST(RouteWalk, HopsOfThreeLabelsAreFetchedInOrder) {
  Fixture f;
  const std::string root_server = "udp+127.0.0.1:9";
  f.publish(root_server, "//u/route/group/c",
            seal(f.root, "u", "group/c",
                 {{"Upstream", "tcp+10.0.0.3:3"}, {"Route-Authority-Key", f.c_key.verification_key}}));
  f.publish("tcp+10.0.0.3:3", "//c/route/group/b",
            seal(f.c_key, "c", "group/b",
                 {{"Upstream", "tcp+10.0.0.2:2"},
                  {"Route-Authority-Key", f.bc_key.verification_key},
                  {"Upstream-Verification-Key", f.home_keys.verification_key}}));
  const auto found = lookup_route_upstream("//a.b.c/app/x", f.sources());
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(f.fetched, (std::vector<std::string>{"udp+127.0.0.1:9 //u/route/group/c",
                                                 "tcp+10.0.0.3:3 //c/route/group/b",
                                                 "tcp+10.0.0.2:2 //b.c/route/group/a",
                                                 "tcp+10.0.0.2:2 //a.b.c/route/app/app"}));
  // The deepest record found decides, with its upstream key.
  ASSERT_TRUE(*found);
  EXPECT_EQ((*found)->upstream, "tcp+10.0.0.2:2");
  // Upstream-Verification-Key of the deepest record; home_keys is used here only as a known key
  // value.
  EXPECT_EQ((*found)->verification_key, f.home_keys.verification_key);
}

TEST(RouteWalk, LocalRecords) {
  {
    // A local app record wins, but a broken local group record of u fails.
    Fixture f;
    f.local("app/g/a", {{"Upstream", "tcp+h:1"}});
    // Group u has no Upstream header, and that fails the lookup even though the app record for
    // //g/a would answer.
    f.local("group/u", {{"Route-Authority-Key", f.root.verification_key}});
    const auto found = lookup_route_upstream("//g/a/x", f.sources());
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error().message(),
              "local route group record missing Upstream: //repo/route/group/u/|/seal/" +
                  f.home_keys.verification_key);
  }
  {
    // A private group counts local records only.
    Fixture f;
    // A "~" group is checked in local records only, so fetched must stay empty.
    f.local("group/~team", {{"Upstream", "unix+/run/t.sock"},
                            {"Route-Authority-Key", f.root.verification_key}});
    const auto found = lookup_route_upstream("//~team/app/x", f.sources());
    ASSERT_TRUE(found && *found);
    EXPECT_EQ((*found)->upstream, "unix+/run/t.sock");
    EXPECT_TRUE(f.fetched.empty());
  }
  {
    // A bare word upstream is a host on port 4777.
    Fixture f;
    // A bare word with no scheme or port resolves to that host on port 4777.
    f.local("app/g/a", {{"Upstream", "repohost"}});
    const auto resolved = f.resolve("//g/a/x");
    ASSERT_TRUE(resolved);
    EXPECT_EQ(client::to_string(resolved->endpoint.target), "repohost:4777");
  }
  {
    // An unreachable home: no route, the home endpoint, no error.
    Fixture f;
    // home_get stays unset, and resolution falls back to home with no error.
    f.home_reachable = false;
    const auto resolved = f.resolve("//g/a/x");
    ASSERT_TRUE(resolved);
    EXPECT_EQ(resolved->endpoint.kind, EndpointKind::Home);
  }
}

TEST(RouteWalk, Helpers) {
  // Groups are listed from the last label outward, each wider than the one before; an empty label,
  // as in "a..b", is rejected.
  EXPECT_EQ(exact_groups("a.b.c").value(), (std::vector<std::string>{"c", "b.c", "a.b.c"}));
  EXPECT_EQ(exact_groups("solo").value(), (std::vector<std::string>{"solo"}));
  EXPECT_EQ(exact_groups("a..b").error().message(), "invalid public group: a..b");
  Fixture f;
  // A target that is not a URC is an input error, not a lookup miss.
  EXPECT_EQ(lookup_route_upstream("no urc", f.sources()).error().kind(), CliErrorKind::Input);
  EXPECT_FALSE(route_scope_from_urc("nope").group);
}

}  // namespace
}  // namespace vusk::cli
