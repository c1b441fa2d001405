// The built `vusk` against a running `vuskd`: history, headers and the
// route family. The daemon also stands in for the route root.

#include <algorithm>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vusk/packet/build.hpp"
#include "vusk/packet/keys.hpp"
#include "vusk/packet/read.hpp"
#include "vusk/testsupport/daemon.hpp"
#include "vusk/testsupport/spawn.hpp"
#include "vusk/testsupport/temp_dir.hpp"

namespace vusk::cli {
namespace {

using testsupport::Daemon;
using testsupport::Ran;
using testsupport::TempDir;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

const std::string kRing0 = "ring1:ring0|" + std::string(Daemon::kRing0Token);

testsupport::DaemonOptions daemon_options(std::vector<std::string> binds) {
  testsupport::DaemonOptions o;
  o.program = VUSKD_BINARY;
  o.binds = std::move(binds);
  return o;
}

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
    testsupport::Spawn spawn;
    spawn.program = VUSK_BINARY;
    spawn.args = std::move(args);
    spawn.input = std::move(input);
    spawn.env = {"PATH=/usr/bin:/bin",
                 "HOME=" + config_.path(),
                 "VUSK_CONFIG=" + config_.path(),
                 "VUSK_HOME=" + home(),
                 "VUSK_SIGNER=" + kRing0,
                 "_VUSK_ROUTE_ROOT_SERVER=" + home(),
                 "_VUSK_ROUTE_ROOT_PUBKEY=" + root_key_};
    for (const auto& e : env) {
      const std::string name = e.substr(0, e.find('=')) + "=";
      std::erase_if(spawn.env, [&](const std::string& have) { return have.starts_with(name); });
      if (e.find('=') != std::string::npos) spawn.env.push_back(e);
    }
    return testsupport::run(spawn);
  }

  Ran store(const std::string& packet) { return vusk({"store"}, {}, packet); }

  // The route root is trusted by `key`.
  void set_root_key(std::string key) { root_key_ = std::move(key); }

 private:
  TempDir config_{"vusk-route"};
  Daemon daemon_;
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
  for (const auto* p : {&seal2, &plex3, &seal1, &plex2, &plex1}) {
    const Ran stored = h.store(*p);
    ASSERT_EQ(stored.status, 0) << stored.err;
  }
  // Keys in listing order (sorted by the repository), for equal TAIs.
  std::vector<std::pair<std::string, std::string>> seals = {{k1.verification_key, seal1},
                                                            {k2.verification_key, seal2}};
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

  const Ran session = h.vusk({"headers", "//u/a/x"});
  ASSERT_EQ(session.status, 0) << session.err;
  EXPECT_THAT(session.out, HasSubstr("Note: n1\n"));
  EXPECT_THAT(session.out, Not(HasSubstr("data")));
  const Ran stateless = h.vusk({"headers", "--stateless", "//u/a/x"}, {"VUSK_SIGNER"});
  EXPECT_EQ(stateless.status, 0) << stateless.err;
  EXPECT_EQ(stateless.out, session.out);
  // Stateless signs as anyone, whatever --signer says.
  const Ran refused = h.vusk({"headers", "--stateless", "--signer", kRing0, "//hd/a/x"});
  EXPECT_EQ(refused.status, 5) << refused.err;

  // Over UDP the reply datagram is printed raw: a whole packet.
  const std::string udp = h.daemon().endpoint("udp");
  ASSERT_FALSE(udp.empty());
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

}  // namespace
}  // namespace vusk::cli
