// The administration commands of the built `vusk` (ring1, ring2, chunk)
// against a running `vuskd` on a temporary repository.

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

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
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::StartsWith;

const std::string kRing0 = "ring1:ring0|" + std::string(Daemon::kRing0Token);

// One run of `vusk <command> <args>` and what it must give.
struct Step {
  std::vector<std::string> args;
  int status;
  std::string out_prefix;  // stdout begins with it
  std::string err;         // stderr exactly
};

class AdminAgainstDaemon : public ::testing::Test {
 protected:
  // vusk as ring0 with VUSK_HOME at the daemon; `env` entries replace
  // (NAME=value) or unset (NAME) settings.
  Ran vusk(std::vector<std::string> args, std::vector<std::string> env = {},
           std::string input = "") {
    testsupport::Spawn spawn;
    spawn.program = VUSK_BINARY;
    spawn.args = std::move(args);
    spawn.input = std::move(input);
    spawn.env = {"PATH=/usr/bin:/bin", "HOME=" + config_.path(), "VUSK_CONFIG=" + config_.path(),
                 "VUSK_HOME=" + daemon_.endpoint("tcp"), "VUSK_SIGNER=" + kRing0};
    for (const auto& e : env) {
      const std::string name = e.substr(0, e.find('=')) + "=";
      std::erase_if(spawn.env, [&](const std::string& have) { return have.starts_with(name); });
      if (e.find('=') != std::string::npos) spawn.env.push_back(e);
    }
    return testsupport::run(spawn);
  }
  void run_steps(const std::string& command, const std::vector<Step>& steps) {
    for (const auto& step : steps) {
      std::vector<std::string> args{command};
      args.insert(args.end(), step.args.begin(), step.args.end());
      const Ran ran = vusk(args);
      const std::string label = ::testing::PrintToString(step.args);
      EXPECT_EQ(ran.status, step.status) << label << ran.err;
      EXPECT_THAT(ran.out, StartsWith(step.out_prefix)) << label;
      EXPECT_EQ(ran.err, step.err) << label;
    }
  }
  const std::string& dir() const { return config_.path(); }
  Daemon& daemon() { return daemon_; }

 private:
  static testsupport::DaemonOptions options() {
    testsupport::DaemonOptions o;
    o.program = VUSKD_BINARY;
    return o;
  }
  TempDir config_{"vusk-admin"};
  Daemon daemon_{options()};
};

// One stored Seal line as the setup commands print it.
const char* const kStoredLine = "  S\\.[A-Za-z0-9_~-]+\\.H3\n";

TEST_F(AdminAgainstDaemon, Ring1AccountLifecycle) {
  const std::string pw = "pw-Zq7-secret";
  const Ran no_token = vusk({"ring1", "create", "alice"}, {"VUSK_HOME=tcp+127.0.0.1:1"});
  EXPECT_EQ(no_token.status, 1);
  EXPECT_EQ(no_token.err,
            "vusk: token required for ring1 'alice' (only 'anyone' and 'guest' can omit token)\n");

  const Ran guest = vusk({"ring1", "create", "guest"});
  EXPECT_EQ(guest.status, 1);
  EXPECT_EQ(guest.err, "vusk: ring1 'guest' already exists\n");

  const Ran created = vusk({"ring1", "create", "alice", pw});
  ASSERT_EQ(created.status, 0) << created.err;
  EXPECT_THAT(created.out, MatchesRegex(std::string("Created ring1 'alice'\n") + kStoredLine));
  const Ran again = vusk({"ring1", "create", "alice", pw});
  EXPECT_EQ(again.err, "vusk: ring1 'alice' already exists\n");

  const Ran shown = vusk({"ring1", "show", "alice"});
  ASSERT_EQ(shown.status, 0) << shown.err;
  EXPECT_THAT(shown.out, HasSubstr("\nRing1-Name: alice\n"));
  EXPECT_THAT(shown.out, Not(HasSubstr("Ring1-Secret-Token")));
  const Ran derived = vusk({"ring1", "derive", "alice", pw});
  ASSERT_EQ(derived.status, 0) << derived.err;
  EXPECT_THAT(derived.out, MatchesRegex("V\\.[A-Za-z0-9_~-]{43}\\.H3\n"));
  EXPECT_THAT(shown.out, HasSubstr("\nMember: " + derived.out));

  const Ran ruled = vusk({"ring1", "acl", "alice", "add", "r.l", "//u/"});
  ASSERT_EQ(ruled.status, 0) << ruled.err;
  EXPECT_THAT(ruled.out, MatchesRegex(std::string("Added ACL rule: r\\.l //u/\n") + kStoredLine));
  ASSERT_EQ(vusk({"add", "//u/a/x"}, {}, "x").status, 0);
  EXPECT_EQ(vusk({"list", "//u/"}, {"VUSK_SIGNER=ring1:alice|" + pw}).status, 0);
  EXPECT_EQ(vusk({"list", "//u/"}, {"VUSK_SIGNER=ring1:alice|wrong"}).status, 3);

  // A new token replaces the old one: the old password no longer signs.
  const std::string pw2 = "pw2-Kx9-secret";
  const Ran token = vusk({"ring1", "token", "alice", pw2});
  ASSERT_EQ(token.status, 0) << token.err;
  EXPECT_THAT(token.out, StartsWith("Updated token for ring1 'alice'\n"));
  EXPECT_EQ(vusk({"list", "//u/"}, {"VUSK_SIGNER=ring1:alice|" + pw2}).status, 0);
  EXPECT_EQ(vusk({"list", "//u/"}, {"VUSK_SIGNER=ring1:alice|" + pw}).status, 3);
  const Ran after = vusk({"ring1", "show", "alice"});
  EXPECT_EQ(after.out.find("Member: "), after.out.rfind("Member: ")) << after.out;

  const Ran list = vusk({"ring1", "list"});
  EXPECT_EQ(list.out, "alice\nanyone\nguest\nring0\n");

  for (const std::string& text : {created.out, created.err, shown.out, derived.out, token.out,
                                  after.out, daemon().output()}) {
    EXPECT_THAT(text, Not(HasSubstr(pw)));
    EXPECT_THAT(text, Not(HasSubstr(pw2)));
  }
}

TEST_F(AdminAgainstDaemon, Ring1RulesAndExpiry) {
  ASSERT_EQ(vusk({"ring1", "create", "bob", "secret-b"}).status, 0);
  const std::vector<Step> steps = {
      {{"acl", "bob", "add", "rwl", "//u/"}, 0, "Added ACL rule: rwl //u/\n", ""},
      {{"acl", "bob", "add", "r..", "//u/"}, 0, "Added ACL rule: r.. //u/\n", ""},
      {{"acl", "bob", "add", "..l", "//a|"}, 0, "Added ACL rule: ..l //a|\n", ""},
      {{"acl", "bob"}, 0, "..l //a|\nr.. //u/\n", ""},
      {{"acl", "bob", "add", "rwl", "u/"}, 1, "", "vusk: coordinate must start with //\n"},
      {{"acl", "bob", "add", "rwx", "//u/"}, 1, "", "vusk: invalid ops character 'x' (use r/w/l/d/.)\n"},
      {{"acl", "bob", "remove", "//x/"}, 1, "", "vusk: no ACL rule found for coordinate //x/\n"},
      {{"acl", "bob", "remove", "//a|"}, 0, "Removed ACL rule for //a|\n", ""},
      {{"acl", "bob", "frob"}, 1, "", "vusk: unknown acl action: frob (use add/remove/clear)\n"},
      {{"acl", "bob", "clear"}, 0, "Cleared all ACL rules for ring1 'bob'\n", ""},
      {{"acl", "bob"}, 0, "", ""},
      {{"expire", "bob", "1800000000:000000000"}, 0,
       "Set expiration for ring1 'bob' to 1800000000:000000000\n", ""},
      {{"expire", "bob", "1900000000:000000000"}, 0, "Set expiration", ""},
      {{"expire", "bob", "1900000000"}, 1, "",
       "vusk: invalid TAI format (expected ssssssssss:fffffffff)\n"},
      {{"expire", "bob", "--clear"}, 0, "Cleared expiration for ring1 'bob'\n", ""},
      {{"expire", "nobody", "--clear"}, 1, "", "vusk: ring1 'nobody' not found\n"},
      {{"token", "guest", "x"}, 1, "", "vusk: 'guest' is a reserved ring1 that must not have a token\n"},
      {{"create", "a/b", "x"}, 1, "", "vusk: invalid ring1 name\n"},
      {{"create"}, 1, "", "vusk: ring1 name required\n"},
      {{"frob"}, 1, "", "vusk: unknown ring1 subcommand: frob\n"},
      {{}, 0, "Ring1 administration\n\nUsage: vusk ring1 <subcommand>\n", ""},
      {{"--help"}, 0, "Ring1 administration\n", ""},
      {{"token", "alice"}, 0, "Set or update secret token for a ring1 account\n\n", ""},
      {{"derive", "-h"}, 0, "Derive Ring1-Secret-Token value\n", ""},
  };
  run_steps("ring1", steps);
  const Ran shown = vusk({"ring1", "show", "bob"});
  EXPECT_THAT(shown.out, Not(HasSubstr("Ring1-Expire")));
  EXPECT_THAT(shown.out, Not(HasSubstr("ACL-Rule")));
  const Ran help = vusk({"ring1", "derive", "--help"});
  EXPECT_THAT(help.out, testing::EndsWith("\nOutput: V.<member>.H3\n"));
}

TEST_F(AdminAgainstDaemon, Ring1WritesNeedRing0) {
  const Ran ran = vusk({"ring1", "create", "carol", "x"}, {"VUSK_SIGNER"});
  EXPECT_EQ(ran.status, 3) << ran.err;
  EXPECT_THAT(ran.err, HasSubstr("UNAUTHORIZED"));
}

TEST_F(AdminAgainstDaemon, Ring2GroupSetup) {
  const std::string scoped = "vusk: Ring2 rules must be scoped to the group (//g/...)\n";
  const std::vector<Step> steps = {
      {{"setup", "//g", "acl"}, 1, "", "vusk: group 'g' setup not found\n"},
      {{"setup", "//g", "--init"}, 0, "Created group setup for 'g'\n  S.", ""},
      {{"setup", "//g", "--init"}, 1, "", "vusk: group 'g' setup already exists\n"},
      {{"setup", "//g/x/y"}, 0, "\xF0\x9F\x96\xA7: ", ""},
      {{"setup", "//g", "acl", "add", "rwl", "//other/x"}, 1, "", scoped},
      {{"setup", "//g", "acl", "add", "rwl", "//g"}, 1, "", scoped},
      {{"setup", "//g", "acl", "add", "rwl", "//g/"}, 0, "Added ACL rule: rwl //g/\n  S.", ""},
      {{"setup", "//g", "acl", "add", "r..", "//g/"}, 0, "Added ACL rule: r.. //g/\n", ""},
      {{"setup", "//g", "acl", "add", "..l", "//g/a/"}, 0, "Added ACL rule: ..l //g/a/\n", ""},
      {{"setup", "//g", "acl"}, 0, "r.. //g/\n..l //g/a/\n", ""},
      {{"setup", "//g", "acl", "remove", "//g/x"}, 1, "",
       "vusk: no ACL rule found for coordinate //g/x\n"},
      {{"setup", "//g", "acl", "remove", "//g/a/"}, 0, "Removed ACL rule for //g/a/\n", ""},
      {{"setup", "//g", "acl", "clear"}, 0, "Cleared all ACL rules for group 'g'\n  S.", ""},
      {{"setup", "//g", "acl", "clear"}, 0, "Cleared all ACL rules for group 'g'\n  S.", ""},
      {{"setup", "//g", "acl", "frob"}, 1, "", "vusk: unknown acl action: frob\n"},
      {{"setup", "//g", "acl", "add", "rw"}, 1, "", "vusk: acl add requires <ops> <coord>\n"},
      {{"setup", "//g", "expire", "1800000000:000000000"}, 0,
       "Set expiration for group 'g' to 1800000000:000000000\n  S.", ""},
      {{"setup", "//g", "expire"}, 1, "", "vusk: expire requires <tai> or --clear\n"},
      {{"setup", "//g", "expire", "--clear"}, 0, "Cleared expiration for group 'g'\n  S.", ""},
      {{"setup", "//g", "expire", "--clear"}, 0, "Cleared expiration for group 'g'\n", ""},
      {{"setup", "//g", "frob"}, 1, "", "vusk: unknown setup subcommand: frob\n"},
      {{"setup", "g"}, 1, "", "vusk: coordinate must start with //\n"},
      {{"setup", "//"}, 1, "", "vusk: group name cannot be empty\n"},
      {{"setup", "///x"}, 1, "", "vusk: group name cannot be empty\n"},
      {{"setup"}, 0, "Manage group setup\n\nUsage: vusk ring2 setup //group ", ""},
      {{}, 0, "Ring2 (group) administration\n\n", ""},
      {{"--help"}, 0, "Ring2 (group) administration\n\n", ""},
      {{"help"}, 1, "", "vusk: unknown ring2 subcommand: help\n"},
  };
  run_steps("ring2", steps);
  const Ran shown = vusk({"ring2", "setup", "//g"});
  EXPECT_THAT(shown.out, HasSubstr("\nRing2-Name: g\n"));
  EXPECT_THAT(shown.out, Not(HasSubstr("Ring2-Expire")));
  EXPECT_THAT(shown.out, Not(HasSubstr("ACL-Rule")));
}

TEST_F(AdminAgainstDaemon, Ring2MembersAndDerivedKeys) {
  const Ran derived = vusk({"ring2", "derive", "//g", "u", "pw"}, {"VUSK_HOME=tcp+127.0.0.1:1"});
  ASSERT_EQ(derived.status, 0) << derived.err;
  EXPECT_THAT(derived.out, MatchesRegex("Signer: ring2:g/u\\|pw\n"
                                        "Secret-Key: &\\.[A-Za-z0-9_~-]+\\.H3\n"
                                        "Verification-Key: V\\.[A-Za-z0-9_~-]+\\.H3\n"));
  const std::string key = derived.out.substr(derived.out.find("Verification-Key: ") + 18,
                                             48);
  EXPECT_EQ(vusk({"ring2", "derive", "//g/x", "u", "pw"}).out, derived.out);

  // The key the signer text signs with is the derived one.
  const Ran dry = vusk({"-n", "get", "//g/a/x"}, {"VUSK_SIGNER=ring2:g/u|pw"});
  auto request = packet::read_packet(std::string(dry.out));
  ASSERT_TRUE(request) << dry.err;
  EXPECT_EQ(request->header("Seal-By").value_or(""), key);

  EXPECT_EQ(vusk({"ring2", "members", "//g", "remove", key}).status, 4);
  const std::vector<Step> steps = {
      {{"members", "//g", "add", "X.abc.H3"}, 1, "",
       "vusk: verification key must be in V.<base64>.H3 format\n"},
      {{"members", "//g", "add", key, "ops", "admin"}, 0,
       "Added member " + key + "\n  Tags: ops admin\n  S.", ""},
      {{"members", "//g", "add", key}, 1, "", "vusk: member " + key + " already exists\n"},
      {{"members", "//g"}, 0, key + " admin ops\n", ""},  // tags sorted by the daemon
      {{"members", "//g", "remove", "V.none.H3"}, 1, "", "vusk: member V.none.H3 not found\n"},
      {{"members", "//g", "frob"}, 1, "", "vusk: unknown members action: frob (use add/remove)\n"},
      {{"members", "//g", "add"}, 1, "", "vusk: members add requires <key>\n"},
      {{"members", "//g", "remove", key}, 0, "Removed member " + key + "\n  S.", ""},
      {{"members", "//g"}, 0, "", ""},
      {{"members"}, 0, "Manage group membership\n\n", ""},
      {{"derive", "//g", "u"}, 0, "Derive Ring2 adhoc signer and keys\n\n", ""},
  };
  run_steps("ring2", steps);
}

}  // namespace
}  // namespace vusk::cli
