// The built `vusk` against a running `vuskd`: history, headers and the
// route family. The daemon also stands in for the route root.

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vusk/client/client.hpp"
#include "vusk/client/signer.hpp"
#include "vusk/client/target_spec.hpp"
#include "vusk/packet/build.hpp"
#include "vusk/packet/keys.hpp"
#include "vusk/packet/read.hpp"
#include "vusk/testsupport/daemon.hpp"
#include "vusk/testsupport/spawn.hpp"
#include "vusk/testsupport/temp_dir.hpp"

#include "vusk_env.hpp"

namespace vusk::cli {
namespace {

using testsupport::Daemon;
using testsupport::Ran;
using testsupport::TempDir;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;


// Port 0 in a bind lets the system pick a free port; endpoint() gives the real address afterwards.
testsupport::DaemonOptions daemon_options(std::vector<std::string> binds) {
  testsupport::DaemonOptions o;
  o.program = VUSKD_BINARY;
  o.binds = std::move(binds);
  return o;
}

// Owns a temporary config directory and a running vuskd. Every vusk run gets that directory, the
// daemon's tcp endpoint twice (home, and the route root the file header names) and the trusted
// root key. config_ is declared before daemon_, so it is created first and removed last.
class RouteHarness {
 public:
  explicit RouteHarness(std::vector<std::string> binds = {"tcp+127.0.0.1:0"})
      : daemon_(daemon_options(std::move(binds))) {}

  Daemon& daemon() { return daemon_; }
  std::string home() const { return daemon_.endpoint("tcp"); }

  // vusk as ring0 at the daemon; "NAME=value" in `env` replaces a
  // setting, a bare "NAME" unsets it.
  Ran vusk(std::vector<std::string> args, std::vector<std::string> env = {},
           std::string input = "") {
    return run_vusk({config_.path(), home(), home(), root_key_}, std::move(args), env,
                    std::move(input));
  }

  Ran store(const std::string& packet) { return vusk({"store"}, {}, packet); }

  // The route root is trusted by `key`.
  void set_root_key(std::string key) { root_key_ = std::move(key); }

 private:
  TempDir config_{"vusk-route"};
  Daemon daemon_;
  // The signing half of this fresh pair is thrown away, so no route record can verify against the
  // default key until set_root_key replaces it.
  std::string root_key_ = packet::generate_signing_verifying_pair().verification_key;
};

std::string hash_of(const std::string& packet) {
  return std::string(packet::read_packet_view(packet).value().pkt_hash());
}

// --- history ---------------------------------------------------------------

TEST(VuskHistory, FormsAndOrder) {
  RouteHarness h;
  const auto k1 = packet::generate_signing_verifying_pair();
  const auto k2 = packet::generate_signing_verifying_pair();
  const std::string t1 = "1700000000:000000000", t2 = "1700000001:000000000",
                    t3 = "1700000002:000000000";
  // Stored out of order; a plex and two seals share t2.
  const std::string seal2 = packet::create_seal(k2.signing_key, "hg", "a", "f", t2, {}, "s2").value();
  const std::string plex3 = packet::create_plex("hg", "a", "f", t3, {}, "p3").value();
  const std::string seal1 = packet::create_seal(k1.signing_key, "hg", "a", "f", t2, {}, "s1").value();
  const std::string plex2 = packet::create_plex("hg", "a", "f", t2, {}, "p2").value();
  const std::string plex1 = packet::create_plex("hg", "a", "f", t1, {}, "p1").value();
  // The order here is scrambled, so the expected order below must come from the repository and not
  // from the order of insertion.
  for (const auto* p : {&seal2, &plex3, &seal1, &plex2, &plex1}) {
    const Ran stored = h.store(*p);
    ASSERT_EQ(stored.status, 0) << stored.err;
  }
  // Keys in listing order (sorted by the repository), for equal TAIs.
  std::vector<std::pair<std::string, std::string>> seals = {{k1.verification_key, seal1},
                                                            {k2.verification_key, seal2}};
  // Seals that share a TAI are expected in the order of their verification keys, so the pairs are
  // sorted by key.
  std::sort(seals.begin(), seals.end());
  auto seal_line = [&](const std::pair<std::string, std::string>& s) {
    return t2 + " seal " + hash_of(s.second) + " " + s.first + "\n";
  };
  // A stored Seal also indexes the Plex inside it; plexes of one TAI come
  // in hash order.
  std::vector<std::string> t2_plexes = {
      hash_of(plex2), hash_of(packet::create_plex("hg", "a", "f", t2, {}, "s1").value()),
      hash_of(packet::create_plex("hg", "a", "f", t2, {}, "s2").value())};
  std::sort(t2_plexes.begin(), t2_plexes.end());
  // The full timeline is t1's plex, then t2's three plexes (p2 and the two inside the seals) in
  // hash order, then t2's seals in key order, then t3's plex. Within one TAI, plexes come before
  // seals.
  std::string all = t1 + " plex " + hash_of(plex1) + "\n";
  for (const auto& hash : t2_plexes) all += t2 + " plex " + hash + "\n";
  all += seal_line(seals[0]) + seal_line(seals[1]) + t3 + " plex " + hash_of(plex3) + "\n";
  const std::string one_key = t2 + " seal " + hash_of(seal1) + " " + k1.verification_key + "\n";

  struct Case {
    const char* name;
    std::string coordinate;
    std::string out;
    int status = 0;
  };
  // A trailing slash or "/|" after the location gives the same full listing. "/|/seal" keeps only
  // seals, and adding a key keeps that key's seal. A location with nothing stored gives empty
  // output with status 0.
  const Case cases[] = {
      {"location", "//hg/a/f", all},
      {"location slash", "//hg/a/f/", all},
      {"version bar", "//hg/a/f/|", all},
      {"all seals", "//hg/a/f/|/seal", seal_line(seals[0]) + seal_line(seals[1])},
      {"all seals slash", "//hg/a/f/|/seal/", seal_line(seals[0]) + seal_line(seals[1])},
      {"one key", "//hg/a/f/|/seal/" + k1.verification_key, one_key},
      // Taken as a location: the repository refuses .../|/plex/|/plex/.
      {"plex dir is a location", "//hg/a/f/|/plex/", "", 1},
      {"nothing there", "//hg/a/none", ""},
  };
  for (const auto& c : cases) {
    const Ran ran = h.vusk({"history", c.coordinate});
    EXPECT_EQ(ran.status, c.status) << c.name << ": " << ran.err;
    EXPECT_EQ(ran.out, c.out) << c.name;
  }

  // Without a coordinate, the history help goes to stdout and the error to stderr with status 1.
  // With -h, the same help comes with status 0.
  const Ran missing = h.vusk({"history"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_THAT(missing.out, StartsWith("Show version timeline for a coordinate\n"));
  EXPECT_THAT(missing.out, HasSubstr("\nOutput: TAI type hash [signer] (sorted oldest first)\n"));
  EXPECT_EQ(missing.err, "vusk: missing coordinate\n");
  const Ran help = h.vusk({"history", "-h"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out, missing.out);

  // A dry run writes the first LIST and ends silently.
  const Ran dry = h.vusk({"-n", "history", "//hg/a/f"});
  // Exit 1 with an empty stderr marks a dry run. stdout is the raw LIST request packet, whose data
  // is the plex listing path.
  EXPECT_EQ(dry.status, 1);
  EXPECT_EQ(dry.err, "");
  auto request = packet::read_packet(std::string(dry.out));
  ASSERT_TRUE(request) << dry.out;
  EXPECT_EQ(request->data(), "//hg/a/f/|/plex/");

  // A refusal other than NOT_FOUND ends the walk with it.
  const Ran refused = h.vusk({"history", "//hg/a/f"}, {"VUSK_SIGNER"});
  EXPECT_EQ(refused.status, 5) << refused.err;
  EXPECT_EQ(refused.out, "");
}

// --- headers ---------------------------------------------------------------

TEST(VuskHeaders, SessionStatelessAndUdp) {
  RouteHarness h({"tcp+127.0.0.1:0", "udp+127.0.0.1:0"});
  // Anyone may read //u/ but not //hd/.
  for (const char* group : {"u", "hd"}) {
    const std::string plex =
        packet::create_plex(group, "a", "x", "1700000000:000000000", {{"Note", "n1"}}, "data")
            .value();
    ASSERT_EQ(h.store(plex).status, 0);
  }

  // headers prints the header lines alone; the packet body "data" must not appear.
  const Ran session = h.vusk({"headers", "//u/a/x"});
  ASSERT_EQ(session.status, 0) << session.err;
  EXPECT_THAT(session.out, HasSubstr("Note: n1\n"));
  EXPECT_THAT(session.out, Not(HasSubstr("data")));
  // With the signer unset, the stateless fetch still matches the session output, because //u/ is
  // open to anyone.
  const Ran stateless = h.vusk({"headers", "--stateless", "//u/a/x"}, {"VUSK_SIGNER"});
  EXPECT_EQ(stateless.status, 0) << stateless.err;
  EXPECT_EQ(stateless.out, session.out);
  // Stateless signs as anyone, whatever --signer says.
  const Ran refused = h.vusk({"headers", "--stateless", "--signer", kRing0, "//hd/a/x"});
  EXPECT_EQ(refused.status, 5) << refused.err;

  // Over UDP the reply datagram is printed raw: a whole packet.
  const std::string udp = h.daemon().endpoint("udp");
  ASSERT_FALSE(udp.empty());
  // A reply over UDP is written as the whole packet, so its data() must equal the header text that
  // the session printed.
  const Ran over_udp = h.vusk({"--via", udp, "headers", "//u/a/x"});
  ASSERT_EQ(over_udp.status, 0) << over_udp.err;
  auto reply = packet::read_packet(std::string(over_udp.out));
  ASSERT_TRUE(reply) << over_udp.out;
  EXPECT_EQ(reply->data(), session.out);
  // An error reply is the error it carries, as for get.
  const Ran udp_missing = h.vusk({"headers", "//u/a/none"}, {"VUSK_HOME=" + udp});
  EXPECT_EQ(udp_missing.status, 4) << udp_missing.err;
  EXPECT_THAT(udp_missing.err, HasSubstr("NOT_FOUND"));
  EXPECT_EQ(udp_missing.out, "");

  EXPECT_EQ(h.vusk({"headers"}).err, "vusk: missing target argument\n");
  EXPECT_THAT(h.vusk({"headers", "--help"}).out, StartsWith("Fetch packet headers only\n"));
}

// --- route: local records and join ----------------------------------------------

struct ErrorCase {
  const char* name;
  std::vector<std::string> args;
  int status;
  std::string err;
};

void expect_errors(RouteHarness& h, const std::vector<ErrorCase>& cases) {
  for (const auto& c : cases) {
    const Ran ran = h.vusk(c.args);
    EXPECT_EQ(ran.status, c.status) << c.name << ": " << ran.err;
    EXPECT_THAT(ran.err, StartsWith("vusk: " + c.err)) << c.name;
  }
}

// Missing or unknown words exit with 1. A coordinate that cannot be parsed gives 6. Unreachable
// upstreams give 2, because join and set --verify both contact the upstream before anything is
// stored.
TEST(VuskRouteLocal, WordsAndCoordinates) {
  RouteHarness h;
  expect_errors(h, {
      {"no local word", {"route", "local"}, 1, "route local requires a subcommand\n"},
      {"no app word", {"route", "local", "app"}, 1, "route local app requires a subcommand\n"},
      {"unknown local", {"route", "local", "x"}, 1, "unknown route local subcommand: x\n"},
      {"unknown app", {"route", "local", "app", "x"}, 1, "unknown route local app subcommand: x\n"},
      {"unknown group", {"route", "local", "group", "x"}, 1,
       "unknown route local group subcommand: x\n"},
      {"unknown auth", {"route", "auth", "x"}, 1, "unknown route local auth subcommand: x\n"},
      {"unknown route", {"route", "x"}, 1, "unknown route subcommand: x\n"},
      {"no group word", {"route", "group"}, 1, "route group requires a subcommand\n"},
      {"unknown public app", {"route", "app", "x"}, 1, "unknown route app subcommand: x\n"},
      {"not a urc", {"route", "local", "app", "show", "g/a"}, 6, "invalid coordinate: "},
      {"hash", {"route", "local", "group", "show", "////B.1~28V2siN6f3tioXnVD8xMwee0Xs6Gf8TTXWtvPWtEK.H3"},
       1, "must be a coordinate, not hash\n"},
      {"app without app", {"route", "local", "app", "show", "//g"}, 1,
       "coordinate must include group and app: //group/app[/location]\n"},
      {"group with app", {"route", "local", "group", "set", "//g/a"}, 1,
       "group coordinate must be exactly //group (no app)\n"},
      {"group without upstream", {"route", "local", "group", "set", "//g"}, 1,
       "--upstream is required\n"},
      {"group without key", {"route", "local", "group", "set", "--upstream", "h", "//g"}, 1,
       "--route-authority-key is required\n"},
      {"auth with location", {"route", "local", "auth", "set", "//g/a/x"}, 1,
       "route auth target must be exactly //group or //group/app\n"},
      {"auth without --auth", {"route", "local", "auth", "set", "//g"}, 1, "--auth is required\n"},
      {"auth not a signer", {"route", "auth", "set", "--auth", "ring1:bob", "//g"}, 1,
       "packet error: ring1 signer must contain '|'\n"},
      {"join unreachable", {"route", "join", "//g/a", "tcp+127.0.0.1:1"}, 2, "connection error: "},
      {"verify unreachable", {"route", "local", "app", "set", "--verify", "//g/v", "tcp+127.0.0.1:1"},
       2, "connection error: "},
  });
  // Nothing was stored by the failures.
  EXPECT_EQ(h.vusk({"route", "local", "app", "show", "//g/v"}).status, 4);

  struct HelpCase {
    const char* name;
    std::vector<std::string> args;
    std::string first_line;
  };
  // Leaving out what a subcommand needs, such as app set's upstream, prints its help with status
  // 0. route auth is the same command family as route local auth, whose name its errors carry.
  const HelpCase helps[] = {
      {"route", {"route"}, "Manage route records and resolution\n"},
      {"app set", {"route", "local", "app", "set", "//g/a"}, "Set a local exact-app route override/bootstrap\n"},
      {"app list", {"route", "local", "app", "list", "-h"}, "List local exact-app route records\n"},
      {"group", {"route", "local", "group"}, "Manage local exact-group route anchors\n"},
      {"group show", {"route", "local", "group", "show"}, "Usage: vusk route local group show [OPTIONS] //<group>\n"},
      {"auth", {"route", "auth", "--help"}, "Manage local route auth records\n"},
      {"auth remove", {"route", "auth", "remove"}, "Usage: vusk route local auth remove [OPTIONS] //<group> [//group/app]\n"},
      {"join", {"route", "join", "-h"}, "Join a remote repo by creating local route app and local route auth records\n"},
      {"resolve", {"route", "resolve"}, "Usage: vusk route resolve [--canonical|--effective] //<group>/<app>\n"},
  };
  for (const auto& c : helps) {
    const Ran ran = h.vusk(c.args);
    EXPECT_EQ(ran.status, 0) << c.name << ": " << ran.err;
    EXPECT_THAT(ran.out, StartsWith(c.first_line)) << c.name;
  }
}

TEST(VuskRouteLocal, RecordsSetListShowRemove) {
  RouteHarness h;
  // Prefixes "route", expects status 0, and returns stdout.
  auto ok = [&](std::vector<std::string> args) {
    args.insert(args.begin(), "route");
    const Ran ran = h.vusk(args);
    EXPECT_EQ(ran.status, 0) << ran.err;
    return ran.out;
  };
  EXPECT_EQ(ok({"local", "app", "list"}), "");
  EXPECT_EQ(ok({"local", "group", "list"}), "");

  // App records: the location is ignored; --verify keeps the greeting key.
  EXPECT_EQ(ok({"local", "app", "set", "//g/a/x", "tcp+h:1"}), "OK\n");
  // --verify contacts the live daemon and keeps its key as Upstream-Verification-Key; a plain set
  // has no such header.
  EXPECT_EQ(ok({"local", "app", "set", "--verify", "//g/b", h.home()}), "OK\n");
  const std::string plain = ok({"local", "app", "show", "//g/a"});
  EXPECT_THAT(plain, HasSubstr("Location: app/g/a\n"));
  EXPECT_THAT(plain, HasSubstr("Upstream: tcp+h:1\n"));
  EXPECT_THAT(plain, Not(HasSubstr("Upstream-Verification-Key")));
  EXPECT_THAT(ok({"local", "app", "show", "//g/b"}), HasSubstr("Upstream-Verification-Key: V."));
  // Lists one "//group/app -> upstream" line per record, ordered by coordinate.
  EXPECT_EQ(ok({"local", "app", "list"}), "//g/a -> tcp+h:1\n//g/b -> " + h.home() + "\n");
  // A record is a Seal and the Plex inside it: one remove takes out both.
  EXPECT_EQ(ok({"local", "app", "remove", "//g/a"}), "OK\n");
  EXPECT_EQ(ok({"local", "app", "list"}), "//g/b -> " + h.home() + "\n");
  EXPECT_EQ(h.vusk({"route", "local", "app", "show", "//g/a"}).status, 4);
  // After the remove, both show and a second remove report NOT_FOUND (4).
  EXPECT_EQ(h.vusk({"route", "local", "app", "remove", "//g/a"}).status, 4);

  // Group records.
  EXPECT_EQ(ok({"local", "group", "set", "//g", "--upstream", "tcp+h:2", "--route-authority-key",
                "V.k", "--home-app", "main"}),
            "OK\n");
  EXPECT_EQ(ok({"local", "group", "list"}), "//g\n");
  const std::string group = ok({"local", "group", "show", "//g"});
  for (const char* line : {"Upstream: tcp+h:2\n", "Route-Authority-Key: V.k\n", "Home-App: main\n"}) {
    EXPECT_THAT(group, HasSubstr(line));
  }
  EXPECT_EQ(ok({"local", "group", "remove", "//g"}), "OK\n");
  EXPECT_EQ(ok({"local", "group", "list"}), "");
  EXPECT_EQ(h.vusk({"route", "local", "group", "show", "//g"}).status, 4);

  // Auth records: the secret part never shows.
  EXPECT_EQ(ok({"local", "auth", "set", "//g", "--auth", "ring1:bob|secretpw"}), "OK\n");
  const std::string shown = ok({"local", "auth", "show", "//g"});
  EXPECT_THAT(shown, HasSubstr("Auth: ring1:bob|<redacted>\n"));
  EXPECT_THAT(shown, Not(HasSubstr("secretpw")));
  EXPECT_EQ(ok({"auth", "show", "//g"}), shown);
  // A dry run exits 1 and prints the record it would store, with the secret in neither stream.
  const Ran dry = h.vusk({"-n", "route", "auth", "set", "//g", "--auth", "ring1:bob|secretpw"});
  EXPECT_EQ(dry.status, 1) << dry.err;
  EXPECT_THAT(dry.out, HasSubstr("Auth: ring1:bob|<redacted>"));
  EXPECT_THAT(dry.out + dry.err, Not(HasSubstr("secretpw")));
  // init for //g/a prints a fresh Verification-Key, and the record it stores is a ring2 signer
  // bound to group g.
  const std::string init = ok({"local", "auth", "init", "//g/a"});
  EXPECT_THAT(init, StartsWith("Verification-Key: V."));
  EXPECT_THAT(ok({"auth", "show", "//g/a"}), HasSubstr("Auth: ring2:g|<redacted>\n"));
  EXPECT_EQ(ok({"auth", "remove", "//g"}), "OK\n");
  EXPECT_EQ(h.vusk({"route", "auth", "show", "//g"}).status, 4);
}

TEST(VuskRouteJoin, ReusesTheGroupKey) {
  RouteHarness h;
  // A second daemon plays the remote repo. Its repository key is read from hello as anyone, to
  // check what join records.
  Daemon remote(daemon_options({"tcp+127.0.0.1:0"}));
  const std::string address = remote.endpoint("tcp");
  auto connected = client::connect(client::parse_via(address).value(), client::Signer::anyone());
  ASSERT_TRUE(connected);
  const std::string remote_key = connected->hello().value().repo_verifying_key;

  // The location in the join coordinate is ignored. A second join for another app of the same
  // group prints the same output, so the group's auth key is reused and not replaced.
  const Ran first = h.vusk({"route", "join", "//jg/a/ignored", address});
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_THAT(first.out, StartsWith("Route: " + address + "\nRoute-Auth-Verification-Key: V."));
  const Ran second = h.vusk({"route", "join", "//jg/b", address});
  EXPECT_EQ(second.out, first.out) << second.err;
  EXPECT_THAT(h.vusk({"route", "local", "app", "show", "//jg/a"}).out,
              HasSubstr("Upstream: " + address + "\nUpstream-Verification-Key: " + remote_key + "\n"));
  EXPECT_THAT(h.vusk({"route", "auth", "show", "//jg"}).out, HasSubstr("Auth: ring2:jg|<redacted>\n"));

  const auto other = packet::generate_signing_verifying_pair();
  // An existing auth record for the group blocks join, whether it is a ring2 signer bound to
  // another group or is not ring2 at all.
  ASSERT_EQ(h.vusk({"route", "auth", "set", "//jh", "--auth", "ring2:other|" + other.signing_key}).status, 0);
  ASSERT_EQ(h.vusk({"route", "auth", "set", "//jk", "--auth", "anyone"}).status, 0);
  expect_errors(h, {
      {"bound elsewhere", {"route", "join", "//jh/a", address}, 1,
       "existing route auth for 'jh' is bound to group 'other'\n"},
      {"not ring2", {"route", "join", "//jk/a", address}, 1,
       "existing route auth for 'jk' is not a Ring2 explicit signer: Anyone\n"},
  });
}

// --- route: public records and resolve --------------------------------------------

TEST(VuskRoutePublic, PutListResolve) {
  RouteHarness h;
  // The harness is told to trust root's verification key, so route records sealed with
  // root.signing_key verify.
  const auto root = packet::generate_signing_verifying_pair();
  const auto authority = packet::generate_signing_verifying_pair();
  h.set_root_key(root.verification_key);
  const std::string up = h.home();
  // Route records are read as anyone: let anyone read //pg/ too (the
  // rules sorted by path, as a setup requires).
  const Ran opened = h.vusk({"add", "--seal-by", "oldest", "-H", "ACL-Rule: r.l //pg/",
                             "-H", "ACL-Rule: .w. //repo/admin/request/join/", "-H", "ACL-Rule: r.l //repo/route/app/", "-H",
                             "ACL-Rule: r.l //repo/route/group/", "-H", "ACL-Rule: r.l //u/", "-H",
                             "Ring1-Name: anyone", "//repo/admin/ring1/anyone/setup"});
  ASSERT_EQ(opened.status, 0) << opened.err;

  // With no group or app record for //pg yet, resolve finds no effective route and exits 1.
  const Ran none = h.vusk({"route", "resolve", "//pg/z"});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.err, "vusk: no effective route for //pg/z\n");

  // The key file has leading blanks and a trailing newline; --signing-key-file must trim them.
  const TempDir keys{"vusk-route-keys"};
  const std::string key_file = keys.path() + "/authority.key";
  {
    std::ofstream out(key_file);
    out << "  " << authority.signing_key << "\n";
  }
  // Each put prints the hash of the seal it stored, starting "S.", and never prints any "&."
  // signing key text.
  auto put = [&](std::vector<std::string> args) {
    args.insert(args.begin(), "route");
    const Ran ran = h.vusk(args);
    EXPECT_EQ(ran.status, 0) << ran.err;
    EXPECT_THAT(ran.out, StartsWith("S.")) << ran.err;
    EXPECT_THAT(ran.out + ran.err, Not(HasSubstr("&.")));
  };
  // The group record, sealed by root, names authority as its route authority. The //pg/a app
  // record is then sealed with authority's key, read from the file. //u/x has no upstream and is
  // sealed by root.
  put({"group", "put", "//pg", "--upstream", up, "--route-authority-key",
       authority.verification_key, "--signing-key", root.signing_key});
  put({"app", "put", "//pg/a", "--upstream", "tcp+127.0.0.1:9", "--content-authority",
       authority.verification_key, "--signing-key-file", key_file});
  put({"app", "put", "//u/x", "--signing-key", root.signing_key});

  const std::string canonical = "Mode: canonical\nEndpoint: tcp+127.0.0.1:9\nContent-Authority: " +
                                authority.verification_key + "\n";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string out;
  };
  // --canonical adds Content-Authority and wins when both flags are given. Effective //pg/a takes
  // the app's upstream; //pg/z has no app record and falls back to the group's upstream. app list
  // accepts "pg" as well as "//u/".
  const Case cases[] = {
      {"canonical", {"resolve", "--canonical", "//pg/a"}, canonical},
      {"canonical wins", {"resolve", "--canonical", "--effective", "//pg/a"}, canonical},
      {"effective", {"resolve", "//pg/a"}, "Mode: effective\nEndpoint: tcp+127.0.0.1:9\n"},
      {"group upstream", {"resolve", "--effective", "//pg/z"}, "Mode: effective\nEndpoint: " + up + "\n"},
      {"groups", {"group", "list"}, "//pg\n"},
      {"apps", {"app", "list", "pg"}, "//pg/a\n"},
      {"root apps", {"app", "list", "//u/"}, "//u/x\n"},
      {"via", {"--via", up, "app", "list", "u"}, "//u/x\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.args;
    // --via is a global option, so "route" must go after "--via <address>" and not before it.
    args.insert(args.begin() + (args[0] == "--via" ? 2 : 0), "route");
    const Ran ran = h.vusk(args);
    EXPECT_EQ(ran.status, 0) << c.name << ": " << ran.err;
    EXPECT_EQ(ran.out, c.out) << c.name;
  }

  // The record is built and sealed here; a dry run shows the STORE.
  const Ran dry = h.vusk({"-n", "route", "group", "put", "//a.b.c", "--upstream", "h", "--route-authority-key",
                          "V.k", "--signing-key", root.signing_key});
  EXPECT_EQ(dry.status, 1) << dry.err;
  EXPECT_THAT(dry.out, Not(HasSubstr(root.signing_key)));
  auto request = packet::read_packet(std::string(dry.out));
  ASSERT_TRUE(request) << dry.out;
  auto sealed = packet::read_packet(std::string(request->data()));
  ASSERT_TRUE(sealed);
  EXPECT_EQ(sealed->header("Group").value_or(""), "b.c");
  EXPECT_EQ(sealed->header("Location").value_or(""), "group/a");
  EXPECT_EQ(sealed->header("Seal-By").value_or(""), root.verification_key);

  // Missing or doubled key options, a verification key and a bad group give 1. A key file that
  // cannot be read gives 2. "pb.pg" needs a group record for that hop, which is not stored yet.
  expect_errors(h, {
      {"no key", {"route", "group", "put", "//pg", "--upstream", up, "--route-authority-key", "V.k"}, 1,
       "signing key is required (--signing-key or --signing-key-file)\n"},
      {"two keys", {"route", "app", "put", "//pg/b", "--signing-key", "k", "--signing-key-file", "f"}, 1,
       "use either --signing-key or --signing-key-file\n"},
      {"no key file", {"route", "app", "put", "//pg/b", "--signing-key-file", keys.path() + "/none"}, 2,
       "failed to read signing key file " + keys.path() + "/none: No such file or directory\n"},
      {"verification key", {"route", "app", "put", "//pg/b", "--signing-key", root.verification_key}, 1,
       "not a signing key (expected & prefix)\n"},
      {"bad group", {"route", "app", "list", "a..b"}, 1, "invalid group 'a..b': "},
      {"missing hop", {"route", "app", "list", "pb.pg"}, 1, "failed to fetch group record: "},
  });
  // A second hop sealed by the wrong key stops the walk.
  put({"group", "put", "//pb.pg", "--upstream", up, "--route-authority-key",
       authority.verification_key, "--signing-key", root.signing_key});
  expect_errors(h, {{"broken hop", {"route", "app", "list", "pb.pg"}, 1, "invalid group record: "}});
}

}  // namespace
}  // namespace vusk::cli
