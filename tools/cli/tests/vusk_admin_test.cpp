// The administration commands of the built `vusk` (ring1, ring2, chunk)
// against a running `vuskd` on a temporary repository.

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>

#include <fmt/format.h>

#include "vusk/packet/read.hpp"
#include "vusk/segment/chunk_build.hpp"
#include "vusk/vsb3/blake3.hpp"
#include "vusk/vsb3/typed_text.hpp"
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
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::StartsWith;


// One run of `vusk <command> <args>` and what it must give.
struct Step {
  // Arguments that follow the command name; run_steps puts the command in front of them, so an
  // empty list runs the bare command, as the usage steps do.
  std::vector<std::string> args;
  // Expected exit status of the run; in the step tables 0 marks success and 1 marks arguments or
  // requests the command refuses.
  int status;
  // An empty prefix matches any stdout, so failing steps check only stderr and the status.
  std::string out_prefix;  // stdout begins with it
  // An empty string demands an empty stderr, so a successful step must also print no warning.
  std::string err;         // stderr exactly
};

// gtest builds a new fixture for each test, so each test gets its own temporary directory and its
// own daemon and sees none of another test's accounts or data.
class AdminAgainstDaemon : public ::testing::Test {
 protected:
  // vusk as ring0 with VUSK_HOME at the daemon; `env` entries replace
  // (NAME=value) or unset (NAME) settings.
  Ran vusk(std::vector<std::string> args, std::vector<std::string> env = {},
           std::string input = "") {
    // Passes the temporary directory and the daemon's tcp endpoint to run_vusk, so every call in a
    // test talks to that test's daemon; the extra environment entries and stdin are handed on
    // unchanged.
    return run_vusk({config_.path(), daemon_.endpoint("tcp"), "", ""}, std::move(args), env,
                    std::move(input));
  }
  // Steps run in order against one daemon, so a step sees what earlier steps stored; a listing
  // step after several adds checks their combined effect.
  void run_steps(const std::string& command, const std::vector<Step>& steps) {
    for (const auto& step : steps) {
      // The command comes first, then the step's own arguments, giving for example `vusk ring1 acl
      // bob add rwl //u/`.
      std::vector<std::string> args{command};
      args.insert(args.end(), step.args.begin(), step.args.end());
      const Ran ran = vusk(args);
      // The step's arguments are printed with each failure, because all steps share one command
      // and would otherwise be hard to tell apart.
      const std::string label = ::testing::PrintToString(step.args);
      // EXPECT rather than ASSERT, so one wrong step does not hide the results of the steps after
      // it; stderr is shown to explain a wrong status.
      EXPECT_EQ(ran.status, step.status) << label << ran.err;
      EXPECT_THAT(ran.out, StartsWith(step.out_prefix)) << label;
      EXPECT_EQ(ran.err, step.err) << label;
    }
  }
  // The temporary directory, which ChunkAgainstDaemon also uses for the input files it writes.
  const std::string& dir() const { return config_.path(); }
  // Gives access to the daemon's own output, which Ring1AccountLifecycle searches for leaked
  // passwords.
  Daemon& daemon() { return daemon_; }

 private:
  // Only the program path is set; every other daemon option keeps its default.
  static testsupport::DaemonOptions options() {
    testsupport::DaemonOptions o;
    o.program = VUSKD_BINARY;
    return o;
  }
  // Declared before daemon_, so the directory is created before the daemon starts and removed only
  // after the daemon is destroyed.
  TempDir config_{"vusk-admin"};
  Daemon daemon_{options()};
};

// One stored Seal line as the setup commands print it.
const char* const kStoredLine = "  S\\.[A-Za-z0-9_~-]+\\.H3\n";

// Walks one account through create, show, derive, ACL, signing and token replacement, and at the
// end checks that no output contains a password.
TEST_F(AdminAgainstDaemon, Ring1AccountLifecycle) {
  const std::string pw = "pw-Zq7-secret";
  // VUSK_HOME points at port 1, yet the error is the token message, so the missing token is caught
  // before any connection is tried.
  const Ran no_token = vusk({"ring1", "create", "alice"}, {"VUSK_HOME=tcp+127.0.0.1:1"});
  EXPECT_EQ(no_token.status, 1);
  EXPECT_EQ(no_token.err,
            "vusk: token required for ring1 'alice' (only 'anyone' and 'guest' can omit token)\n");

  // A fresh repository already holds the reserved ring1 names; the final listing shows them as
  // anyone, guest and ring0.
  const Ran guest = vusk({"ring1", "create", "guest"});
  EXPECT_EQ(guest.status, 1);
  EXPECT_EQ(guest.err, "vusk: ring1 'guest' already exists\n");

  const Ran created = vusk({"ring1", "create", "alice", pw});
  ASSERT_EQ(created.status, 0) << created.err;
  // MatchesRegex must match the whole string, so stdout is exactly the message followed by one
  // stored Seal line.
  EXPECT_THAT(created.out, MatchesRegex(std::string("Created ring1 'alice'\n") + kStoredLine));
  const Ran again = vusk({"ring1", "create", "alice", pw});
  EXPECT_EQ(again.err, "vusk: ring1 'alice' already exists\n");

  const Ran shown = vusk({"ring1", "show", "alice"});
  ASSERT_EQ(shown.status, 0) << shown.err;
  EXPECT_THAT(shown.out, HasSubstr("\nRing1-Name: alice\n"));
  // show must not print the secret token header at all, not even in redacted form.
  EXPECT_THAT(shown.out, Not(HasSubstr("Ring1-Secret-Token")));
  const Ran derived = vusk({"ring1", "derive", "alice", pw});
  ASSERT_EQ(derived.status, 0) << derived.err;
  // The member key is "V." plus 43 characters plus ".H3", 48 characters in all; later tests rely
  // on that length.
  EXPECT_THAT(derived.out, MatchesRegex("V\\.[A-Za-z0-9_~-]{43}\\.H3\n"));
  // derived.out ends in a newline, so this matches one whole Member line of the account shown
  // earlier.
  EXPECT_THAT(shown.out, HasSubstr("\nMember: " + derived.out));

  const Ran ruled = vusk({"ring1", "acl", "alice", "add", "r.l", "//u/"});
  ASSERT_EQ(ruled.status, 0) << ruled.err;
  EXPECT_THAT(ruled.out, MatchesRegex(std::string("Added ACL rule: r\\.l //u/\n") + kStoredLine));
  // Stored as ring0 with stdin "x", so //u/ has something to list.
  ASSERT_EQ(vusk({"add", "//u/a/x"}, {}, "x").status, 0);
  EXPECT_EQ(vusk({"list", "//u/"}, {"VUSK_SIGNER=ring1:alice|" + pw}).status, 0);
  // A wrong password in the signer text gives status 3, the same status an unauthorized write gets
  // in Ring1WritesNeedRing0.
  EXPECT_EQ(vusk({"list", "//u/"}, {"VUSK_SIGNER=ring1:alice|wrong"}).status, 3);

  // A new token replaces the old one: the old password no longer signs.
  const std::string pw2 = "pw2-Kx9-secret";
  const Ran token = vusk({"ring1", "token", "alice", pw2});
  ASSERT_EQ(token.status, 0) << token.err;
  EXPECT_THAT(token.out, StartsWith("Updated token for ring1 'alice'\n"));
  EXPECT_EQ(vusk({"list", "//u/"}, {"VUSK_SIGNER=ring1:alice|" + pw2}).status, 0);
  EXPECT_EQ(vusk({"list", "//u/"}, {"VUSK_SIGNER=ring1:alice|" + pw}).status, 3);
  const Ran after = vusk({"ring1", "show", "alice"});
  // Equal first and last positions mean the account holds at most one Member line, so the old
  // token's member is gone rather than kept beside the new one.
  EXPECT_EQ(after.out.find("Member: "), after.out.rfind("Member: ")) << after.out;

  const Ran list = vusk({"ring1", "list"});
  // The listing is sorted and includes the three reserved accounts beside alice.
  EXPECT_EQ(list.out, "alice\nanyone\nguest\nring0\n");

  // Stderr of the create and the daemon's log are checked as well as stdout.
  for (const std::string& text : {created.out, created.err, shown.out, derived.out, token.out,
                                  after.out, daemon().output()}) {
    EXPECT_THAT(text, Not(HasSubstr(pw)));
    EXPECT_THAT(text, Not(HasSubstr(pw2)));
  }
}

// Commands without global options refuse -n and -v before they send
// anything: a dry run must not create an account.
TEST_F(AdminAgainstDaemon, GlobalSwitchesOnCommandsWithoutThem) {
  // Each switch comes before the command name, where global options normally go.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"-n", "ring1", "create", "x", "pw-x"}, "option -n does not apply to 'ring1'"},
      {{"--dry-run", "ring1", "create", "x", "pw-x"}, "option -n does not apply to 'ring1'"},
      {{"-v", "ring1", "create", "x", "pw-x"}, "option -v does not apply to 'ring1'"},
      {{"-n", "ring2", "setup", "//g", "--init"}, "option -n does not apply to 'ring2'"},
      {{"-v", "key", "generate", "k"}, "option -v does not apply to 'key'"},
      {{"-n", "hello"}, "option -n does not apply to 'hello'"},
      {{"-v", "route", "local", "app", "list"}, "option -v does not apply to 'route local'"},
  };
  for (const auto& [args, message] : cases) {
    const Ran ran = vusk(args);
    // args[1] is the command name and serves as the failure label.
    EXPECT_EQ(ran.status, 1) << args[1];
    EXPECT_EQ(ran.out, "") << args[1];
    EXPECT_EQ(ran.err, "vusk: " + message + "\n") << args[1];
  }
  // Only the reserved accounts exist afterwards, so the refused dry runs created nothing; the
  // setup and key checks below show the same for ring2 and key.
  EXPECT_EQ(vusk({"ring1", "list"}).out, "anyone\nguest\nring0\n");
  EXPECT_EQ(vusk({"ring2", "setup", "//g", "acl"}).err, "vusk: group 'g' setup not found\n");
  EXPECT_EQ(vusk({"key", "list"}).out, "");
}

TEST_F(AdminAgainstDaemon, Ring1RulesAndExpiry) {
  ASSERT_EQ(vusk({"ring1", "create", "bob", "secret-b"}).status, 0);
  // A second add for //u/ replaces the rwl rule, so the listing shows two rules and not three;
  // adding a rule always needs a coordinate that starts with //.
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
  // The table ends with the rules cleared and the expiry cleared, which the show below confirms.
  run_steps("ring1", steps);
  const Ran shown = vusk({"ring1", "show", "bob"});
  EXPECT_THAT(shown.out, Not(HasSubstr("Ring1-Expire")));
  EXPECT_THAT(shown.out, Not(HasSubstr("ACL-Rule")));
  const Ran help = vusk({"ring1", "derive", "--help"});
  // The help text ends with the form of the derived output.
  EXPECT_THAT(help.out, testing::EndsWith("\nOutput: V.<member>.H3\n"));
}

// A setup stored by hand with a Ring1-Secret-Token header shows the value redacted, and replacing
// the token removes both that header and the member it named.
TEST_F(AdminAgainstDaemon, Ring1SecretTokensAreHiddenAndReplaced) {
  ASSERT_EQ(vusk({"key", "generate", "k"}).status, 0);
  // The first 48 characters of the pubkey output are the verification key, "V." plus 43 plus
  // ".H3".
  const std::string v = vusk({"key", "pubkey", "k"}).out.substr(0, 48);
  // --seal-by oldest writes over the setup location directly, the way the setup is kept for an
  // account made by create.
  const Ran added = vusk({"add", "--seal-by", "oldest", "-H", "Ring1-Name: dave", "-H",
                          "Ring1-Secret-Token: " + v + " s3cret-one", "-H", "Member: " + v,
                          "//repo/admin/ring1/dave/setup"});
  ASSERT_EQ(added.status, 0) << added.err;
  const Ran shown = vusk({"ring1", "show", "dave"});
  ASSERT_EQ(shown.status, 0) << shown.err;
  EXPECT_THAT(shown.out, HasSubstr("\nRing1-Secret-Token: <redacted>\n"));
  EXPECT_THAT(shown.out, Not(HasSubstr("s3cret-one")));

  ASSERT_EQ(vusk({"ring1", "token", "dave", "next-pw"}).status, 0);
  const std::string member = vusk({"ring1", "derive", "dave", "next-pw"}).out;
  const Ran after = vusk({"ring1", "show", "dave"});
  EXPECT_THAT(after.out, Not(HasSubstr("Ring1-Secret-Token")));
  // The old member v is gone entirely, not merely hidden.
  EXPECT_THAT(after.out, Not(HasSubstr(v)));
  EXPECT_THAT(after.out, HasSubstr("\nMember: " + member));
}

// A new token replaces the member of the old token only: a member
// registered by key keeps its access.
TEST_F(AdminAgainstDaemon, Ring1TokenKeepsMembersRegisteredByKey) {
  ASSERT_EQ(vusk({"ring1", "create", "erin", "first-pw"}).status, 0);
  ASSERT_EQ(vusk({"ring1", "acl", "erin", "add", "r.l", "//u/"}).status, 0);
  ASSERT_EQ(vusk({"add", "//u/a/x"}, {}, "x").status, 0);
  // The first 48 characters of the generate output are used as signing key text in VUSK_SIGNER
  // below.
  const std::string skey = vusk({"key", "generate", "erin-key"}).out.substr(0, 48);
  const std::string vkey = vusk({"key", "pubkey", "erin-key"}).out.substr(0, 48);
  // Register the key beside the token's member: the setup as it is, plus
  // one Member line.
  std::vector<std::string> args{"add", "--seal-by", "oldest"};
  // The stored setup is read back and its custom headers are copied into -H arguments, so the
  // rewritten setup differs from the old one by the extra Member line only.
  const Ran shown = vusk({"get", "//repo/admin/ring1/erin/setup"});
  auto setup = packet::read_packet(std::string(shown.out));
  ASSERT_TRUE(setup) << shown.out;
  for (const auto& h : setup->unpack().custom_headers()) {
    args.insert(args.end(), {"-H", fmt::format("{}: {}", h.name, h.value)});
  }
  args.insert(args.end(), {"-H", "Member: " + vkey, "//repo/admin/ring1/erin/setup"});
  ASSERT_EQ(vusk(args).status, 0);
  // Signer text that carries a key in place of a password.
  const std::string by_key = "VUSK_SIGNER=ring1:erin|" + skey;
  ASSERT_EQ(vusk({"list", "//u/"}, {by_key}).status, 0);
  ASSERT_EQ(vusk({"list", "//u/"}, {"VUSK_SIGNER=ring1:erin|first-pw"}).status, 0);

  ASSERT_EQ(vusk({"ring1", "token", "erin", "second-pw"}).status, 0);
  EXPECT_EQ(vusk({"list", "//u/"}, {by_key}).status, 0);
  EXPECT_EQ(vusk({"list", "//u/"}, {"VUSK_SIGNER=ring1:erin|second-pw"}).status, 0);
  // Only the member derived from first-pw is dropped; the key member added by hand keeps its
  // access.
  EXPECT_EQ(vusk({"list", "//u/"}, {"VUSK_SIGNER=ring1:erin|first-pw"}).status, 3);
  const std::string after = vusk({"ring1", "show", "erin"}).out;
  EXPECT_THAT(after, HasSubstr("\nMember: " + vkey + "\n"));
  EXPECT_THAT(after, HasSubstr("\nMember: " + vusk({"ring1", "derive", "erin", "second-pw"}).out));
  EXPECT_THAT(after, Not(HasSubstr(vusk({"ring1", "derive", "erin", "first-pw"}).out)));
}

TEST_F(AdminAgainstDaemon, Ring1WritesNeedRing0) {
  // An entry without "=" unsets VUSK_SIGNER, removing the ring0 signing the fixture otherwise
  // gives, so the create is refused with status 3.
  const Ran ran = vusk({"ring1", "create", "carol", "x"}, {"VUSK_SIGNER"});
  EXPECT_EQ(ran.status, 3) << ran.err;
  EXPECT_THAT(ran.err, HasSubstr("UNAUTHORIZED"));
}

// Group setup through ring2: create it once, scope ACL rules to the group, set and clear the
// expiry, and refuse malformed coordinates.
TEST_F(AdminAgainstDaemon, Ring2GroupSetup) {
  // Both //other/x and //g without a trailing slash lie outside the group's scope.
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
  // Two clear steps in a row both succeed and both store a new Seal line.
  run_steps("ring2", steps);
  const Ran shown = vusk({"ring2", "setup", "//g"});
  EXPECT_THAT(shown.out, HasSubstr("\nRing2-Name: g\n"));
  EXPECT_THAT(shown.out, Not(HasSubstr("Ring2-Expire")));
  EXPECT_THAT(shown.out, Not(HasSubstr("ACL-Rule")));
}

// Derivation of a ring2 signer, then adding and removing members by key.
TEST_F(AdminAgainstDaemon, Ring2MembersAndDerivedKeys) {
  // VUSK_HOME points at port 1 and the command still succeeds, so derivation needs no daemon.
  const Ran derived = vusk({"ring2", "derive", "//g", "u", "pw"}, {"VUSK_HOME=tcp+127.0.0.1:1"});
  ASSERT_EQ(derived.status, 0) << derived.err;
  EXPECT_THAT(derived.out, MatchesRegex("Signer: ring2:g/u\\|pw\n"
                                        "Secret-Key: &\\.[A-Za-z0-9_~-]+\\.H3\n"
                                        "Verification-Key: V\\.[A-Za-z0-9_~-]+\\.H3\n"));
  // 18 is the length of "Verification-Key: "; the 48 characters after it are the key.
  const std::string key = derived.out.substr(derived.out.find("Verification-Key: ") + 18,
                                             48);
  // A deeper coordinate in the same group derives the same keys, so only the group name and the
  // user and password enter the derivation.
  EXPECT_EQ(vusk({"ring2", "derive", "//g/x", "u", "pw"}).out, derived.out);

  // The key the signer text signs with is the derived one.
  const Ran dry = vusk({"-n", "get", "//g/a/x"}, {"VUSK_SIGNER=ring2:g/u|pw"});
  auto request = packet::read_packet(std::string(dry.out));
  ASSERT_TRUE(request) << dry.err;
  EXPECT_EQ(request->header("Seal-By").value_or(""), key);

  // Removing a member who was never added gives status 4, the status the chunk tests get for a
  // missing location.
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

// The chunk manifest's extra headers as "name: value" lines.
std::vector<std::string> custom_lines(const packet::Packet& p) {
  // Lines come in the order custom_headers() gives them, which the ElementsAre check later depends
  // on.
  std::vector<std::string> out;
  for (const auto& h : p.unpack().custom_headers()) out.push_back(fmt::format("{}: {}", h.name, h.value));
  return out;
}

// Chunk tests: input files are written into the temporary directory and results are read back
// through get and data.
class ChunkAgainstDaemon : public AdminAgainstDaemon {
 protected:
  // "wb" truncates, so a later call with the same name replaces the file's contents.
  std::string file(const std::string& name, const std::string& bytes) {
    const std::string path = dir() + "/" + name;
    std::FILE* f = std::fopen(path.c_str(), "wb");
    EXPECT_TRUE(f != nullptr);
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
    return path;
  }
  // The packet at `urc`, and its data read back through `vusk data`.
  std::optional<packet::Packet> get(const std::string& urc) {
    const Ran got = vusk({"get", urc});
    auto p = packet::read_packet(std::string(got.out));
    // Empty when stdout is not a packet, for example when get fails.
    if (!p) return std::nullopt;
    return std::move(p).value();
  }
  // Returns stdout alone; the status is not checked here.
  std::string data(const std::string& urc) { return vusk({"data", urc}).out; }
};

// Byte i is (7i + i/251) mod 256: i=1 gives 7 and i=251 gives 1758 mod 256 = 222, so the bytes do
// not simply repeat every 256.
std::string pattern(std::size_t n) {
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
  return out;
}

// 33554433 is one byte above the 33554432-byte maximum, and "-1" fails in number parsing rather
// than in the size check.
TEST_F(ChunkAgainstDaemon, RefusedArguments) {
  const std::string f = file("f", "x");
  run_steps("chunk", {
      {{"--chunk-size", "0", f, "//g/a/f"}, 1, "", "vusk: chunk-size must be positive\n"},
      {{"--chunk-size", "33554433", f, "//g/a/f"}, 1, "",
       "vusk: chunk-size exceeds maximum of 33554432 bytes\n"},
      {{"--chunk-size", "-1", f, "//g/a/f"}, 1, "",
       "vusk: invalid chunk-size: invalid digit found in string\n"},
      {{"--chunk-size", "1", dir() + "/none", "//g/a/f"}, 1, "",
       "vusk: file not found: " + dir() + "/none\n"},
      {{f}, 1, "", "vusk: usage: vusk chunk [OPTIONS] <file> <target>\n"},
      {{f, "//g/a"}, 1, "",
       "vusk: invalid coordinate for add: expected //group/app/location (example: "
       "//u/app/file.txt)\n"},
      {{"--help"}, 0, "Split a large file into chunks and store a manifest\n\n", ""},
  });
}

// A file of exactly one chunk is stored as an ordinary packet, one byte more gives two links and a
// total, and an empty file still stores.
TEST_F(ChunkAgainstDaemon, SizesAroundTheChunkSize) {
  const std::string c = pattern(1024), c1 = pattern(1025);
  // A leading "+" is accepted in the size; 1024 bytes fit one chunk, so no manifest lines appear.
  ASSERT_EQ(vusk({"chunk", "--chunk-size", "+1024", file("c", c), "//g/a/c"}).status, 0);
  auto whole = get("//g/a/c");
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->data(), c);
  EXPECT_TRUE(custom_lines(*whole).empty());

  const Ran two = vusk({"chunk", "--chunk-size", "1024", file("c1", c1), "//g/a/c1"});
  ASSERT_EQ(two.status, 0) << two.err;
  auto manifest = get("//g/a/c1");
  ASSERT_TRUE(manifest);
  EXPECT_EQ(custom_lines(*manifest),
            (std::vector<std::string>{
                "Chunk+Link: 0..1024 " + segment::content_blob_hash(c1.substr(0, 1024)),
                "Chunk+Link: 1024..1025 " + segment::content_blob_hash(c1.substr(1024)),
                "Content-Total-Length: 1025"}));
  EXPECT_EQ(data("//g/a/c1"), c1);

  // Without --chunk-size the default applies.
  ASSERT_EQ(vusk({"chunk", file("empty", ""), "//g/a/empty"}).status, 0);
  auto empty = get("//g/a/empty");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->data(), "");
}

// Near 32 MiB one ADD cannot carry the content beside its header lines:
// chunk falls back to chunks and a flat manifest, and add refuses with one
// message that names the limit.
TEST_F(ChunkAgainstDaemon, ContentNearTheRequestLimit) {
  // 33554432 bytes, which is 32 MiB and the request data limit the refusal names.
  constexpr std::size_t kC = 33554432;
  const std::string all = pattern(kC + 1);
  // chunk stores every size, from 64 bytes under the limit to one byte over it.
  for (const std::size_t size : {kC - 64, std::size_t{33554400}, kC, kC + 1}) {
    const std::string content = all.substr(0, size);
    const std::string at = fmt::format("//g/a/near{}", size);
    const Ran stored = vusk({"chunk", file("near", content), at});
    ASSERT_EQ(stored.status, 0) << size << stored.err;
    EXPECT_TRUE(data(at) == content) << size;
  }
  const std::string refusal =
      "vusk: content does not fit one ADD request: its header lines, the blank line and the "
      "content exceed the request data limit of 33554432 bytes; store it as chunks with "
      "'vusk chunk <file> <target>'\n";
  // At 33554400 bytes, 32 under the limit, the header lines and the blank line push the ADD
  // request over the limit.
  for (const std::size_t size : {std::size_t{33554400}, kC, kC + 1}) {
    const Ran added = vusk({"add", "//g/a/added-content"}, {}, all.substr(0, size));
    EXPECT_EQ(added.status, 6) << size;
    EXPECT_EQ(added.err, refusal) << size;
  }
  // Status 4: the refused adds stored nothing.
  EXPECT_EQ(vusk({"get", "//g/a/added-content"}).status, 4);
  // 64 bytes below the limit leaves room for the header lines, so this add succeeds.
  const Ran fits = vusk({"add", "//g/a/added-content"}, {}, all.substr(0, kC - 64));
  ASSERT_EQ(fits.status, 0) << fits.err;
  EXPECT_TRUE(data("//g/a/added-content") == all.substr(0, kC - 64));
}

// With one-byte chunks, 511 bytes stay in a flat manifest and 512 bytes switch to a nested one.
TEST_F(ChunkAgainstDaemon, FlatUpTo511ChunksNestedAbove) {
  const std::string flat = pattern(511), nested = pattern(512);
  ASSERT_EQ(vusk({"chunk", "--chunk-size", "1", file("flat", flat), "//g/a/flat"}).status, 0);
  auto top = get("//g/a/flat");
  ASSERT_TRUE(top);
  // No Content-Hash-Full header in the flat form.
  EXPECT_EQ(custom_lines(*top).size(), 512u);  // 511 links and the total
  EXPECT_FALSE(top->header("Content-Hash-Full"));

  const std::string nested_file = file("nested", nested);
  ASSERT_EQ(vusk({"chunk", "--chunk-size", "1", nested_file, "//g/a/docs/nested"}).status, 0);
  top = get("//g/a/docs/nested");
  ASSERT_TRUE(top);
  const std::vector<std::string> lines = custom_lines(*top);
  // Two links, Content-Hash-Full and Content-Total-Length.
  ASSERT_EQ(lines.size(), 4u);
  // The content hash is the blake3 hash of the whole content, encoded with the 'B' prefix.
  const std::string content_hash =
      vsb3::t_b64a_h3_encode('B', vsb3::blake3_hash(std::string_view(nested)));
  EXPECT_EQ(top->header("Content-Hash-Full").value_or(""), content_hash);
  EXPECT_EQ(top->header("Content-Total-Length").value_or(""), "512");
  for (int n : {0, 1}) {
    // Sub-manifests sit at .chunk.<content hash>.<n> in the target's directory; the first holds
    // 511 chunks and the second holds 1.
    auto sub = get(fmt::format("//g/a/docs/.chunk.{}.{}", content_hash, n));
    ASSERT_TRUE(sub) << n;
    const std::string range = n == 0 ? "0..511 " : "511..512 ";
    // Each sub-manifest's own hash header supplies the hash that the top link names.
    const std::string sub_hash(sub->header("\xF0\x9F\x96\xA7").value_or(""));
    EXPECT_THAT(lines, ::testing::Contains("Chunk+Link: " + range + sub_hash));
    EXPECT_EQ(sub->header("Content-Total-Length").value_or(""), n == 0 ? "511" : "1");
  }
  EXPECT_EQ(data("//g/a/docs/nested"), nested);
}

// The file is read a chunk at a time: from a pipe, whose size is not known
// ahead, past 511 chunks the nested manifest still names the content's
// hash; a directory fails at its first read, before any connection (an
// I/O failure, status 2).
TEST_F(ChunkAgainstDaemon, ReadAChunkAtATime) {
  // 1030 bytes in 2-byte chunks make 515 chunks, more than 511, so even a pipe of unknown size
  // gets the nested form.
  const std::string piped = pattern(1030);
  const Ran nested = vusk({"chunk", "--chunk-size", "2", "/dev/stdin", "//g/a/pipe2"}, {}, piped);
  ASSERT_EQ(nested.status, 0) << nested.err;
  auto top = get("//g/a/pipe2");
  ASSERT_TRUE(top);
  EXPECT_EQ(top->header("Content-Hash-Full").value_or(""),
            vsb3::t_b64a_h3_encode('B', vsb3::blake3_hash(std::string_view(piped))));
  EXPECT_EQ(data("//g/a/pipe2"), piped);
  // The directory fails with status 2 and a read error, not a connection error to port 9, so the
  // read comes before any connection.
  const Ran dir_read = vusk({"chunk", dir(), "//g/a/d"}, {"VUSK_HOME=tcp+127.0.0.1:9"});
  EXPECT_EQ(dir_read.status, 2);
  EXPECT_EQ(dir_read.err, "vusk: failed to read " + dir() + ": Is a directory\n");
}

TEST_F(ChunkAgainstDaemon, ChunksBesideTheTargetAndSealing) {
  // The content is two equal 600-byte halves, so both chunks have the same blob hash.
  const std::string half = pattern(600);
  const std::string twice = half + half;
  const std::string blob = segment::content_blob_hash(half);
  const std::string vkey = vusk({"key", "generate", "k"}).out;  // a signing key text
  // Drops the newline at the end of the generate output.
  const std::string skey = vkey.substr(0, vkey.size() - 1);
  const std::string v = vusk({"key", "pubkey", "k"}).out.substr(0, 48);

  // A verification key given to --seal-by is refused, but only when the manifest is due: the
  // chunks are already stored and no manifest exists.
  const Ran refused = vusk({"chunk", "--chunk-size", "600", "--seal-by", v,
                            file("twice", twice), "//g/a/docs/big.bin"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "vusk: not a signing key (expected & prefix)\n");
  EXPECT_EQ(vusk({"get", "//g/a/docs/.chunk." + blob}).status, 0);  // chunks stored first
  EXPECT_EQ(vusk({"get", "//g/a/docs/big.bin"}).status, 4);           // no manifest

  const Ran sealed = vusk({"chunk", "--chunk-size", "600", "--seal-by", skey,
                           file("twice", twice), "//g/a/docs/big.bin"});
  ASSERT_EQ(sealed.status, 0) << sealed.err;
  // Neither output stream echoes the signing key text.
  EXPECT_THAT(sealed.out + sealed.err, Not(HasSubstr(skey)));
  auto top = get("//g/a/docs/big.bin");
  ASSERT_TRUE(top);
  EXPECT_EQ(top->header("Seal-By").value_or(""), v);
  // Both links name the same blob, since the two halves are equal.
  EXPECT_THAT(custom_lines(*top), ::testing::ElementsAre("Chunk+Link: 0..600 " + blob,
                                                         "Chunk+Link: 600..1200 " + blob,
                                                         "Content-Total-Length: 1200"));
  EXPECT_EQ(data("//g/a/docs/big.bin"), twice);

  // A location without a directory keeps its chunks beside it at the app.
  ASSERT_EQ(vusk({"chunk", "--chunk-size", "600", file("twice", twice), "//g/b/big.bin"}).status,
            0);
  // Without a directory, the chunks sit at the app level, beside the target.
  EXPECT_EQ(vusk({"get", "//g/b/.chunk." + blob}).status, 0);

  // A small file is refused before anything is sent.
  const Ran small = vusk({"chunk", "--seal-by", v, file("one", "1"), "//g/a/one"});
  EXPECT_EQ(small.err, "vusk: not a signing key (expected & prefix)\n");

  // A dry run shows the first request and sends nothing.
  const Ran dry = vusk({"-n", "chunk", "--chunk-size", "600", file("twice", twice), "//g/c/x"});
  // The dry run exits with status 1 after showing a STORE request, and no chunk reaches the
  // daemon.
  EXPECT_EQ(dry.status, 1);
  EXPECT_THAT(dry.out, HasSubstr("STORE"));
  EXPECT_EQ(vusk({"get", "//g/c/.chunk." + blob}).status, 4);
}

}  // namespace
}  // namespace vusk::cli
