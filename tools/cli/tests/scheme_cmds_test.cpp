// vusk name and vusk attest against a running vuskd: records published
// through the home repository, resolved and checked as a user meets them.
// Verdicts are read as anyone, so the records live in the group u, which
// anyone may read.

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vusk/packet/keys.hpp"
#include "vusk/packet/read.hpp"
#include "vusk/packet/tai.hpp"
#include "vusk/testsupport/daemon.hpp"
#include "vusk/testsupport/spawn.hpp"
#include "vusk/testsupport/temp_dir.hpp"

#include "vusk_env.hpp"

namespace vusk::cli {
namespace {

using testsupport::Daemon;
using testsupport::Ran;
using ::testing::HasSubstr;


// Each test gets its own daemon started from VUSKD_BINARY and its own config directory, so records
// never carry over between tests; k1_ and k2_ are verification keys used only as values, with no
// signing key kept.
class SchemeCmds : public ::testing::Test {
 protected:
  static testsupport::DaemonOptions options() {
    testsupport::DaemonOptions o;
    o.program = VUSKD_BINARY;
    return o;
  }

  // vusk as ring0 with VUSK_HOME at the daemon; no route applies.
  Ran vusk(std::vector<std::string> args, std::string input = "") {
    // The tcp endpoint is passed twice. nobody_'s verification key is what the "condition fails"
    // case expects group u to resolve to.
    return run_vusk({config_.path(), daemon_.endpoint("tcp"), daemon_.endpoint("tcp"),
                     nobody_.verification_key},
                    std::move(args), {}, std::move(input));
  }
  // Fails the test on a nonzero status and shows stderr, but still returns the run so callers can
  // check its output.
  Ran ok(std::vector<std::string> args, std::string input = "") {
    Ran ran = vusk(std::move(args), std::move(input));
    EXPECT_EQ(ran.status, 0) << ran.err;
    return ran;
  }

  // The repository key: the signer of the Seals it makes for "oldest".
  std::string repo_key() {
    // Cached after the first call. That call stores //probe/key/x sealed by "oldest" and reads the
    // Seal-By header back; if the reply does not parse, the key stays empty and the next call
    // tries again.
    if (repo_key_.empty()) {
      ok({"add", "--seal-by", "oldest", "//probe/key/x"}, "k");
      auto packet = packet::read_packet(ok({"get", "//probe/key/x"}).out);
      if (packet) repo_key_ = std::string(packet->header("Seal-By").value_or(""));
    }
    return repo_key_;
  }

  testsupport::TempDir config_{"vusk-scheme"};
  Daemon daemon_{options()};
  packet::KeyTexts nobody_ = packet::generate_signing_verifying_pair();
  std::string repo_key_;
  const std::string k1_ = packet::generate_signing_verifying_pair().verification_key;
  const std::string k2_ = packet::generate_signing_verifying_pair().verification_key;
};

TEST_F(SchemeCmds, NamePutResolveAndList) {
  ok({"name", "put", "--name-key", k1_, "--current-key", k2_, "--current-key", k1_, "--type",
      "host", "one.two@u"});
  // Current-Key lines come back in the order given (k2 then k1); with no --seal-by the signer
  // shown is the repository key.
  EXPECT_EQ(ok({"name", "resolve", "one.two@u"}).out,
            "Name: one.two@u\nState: active\nName-Key: " + k1_ + "\nCurrent-Key: " + k2_ +
                "\nCurrent-Key: " + k1_ + "\nNode-Type: host\nSigner: " + repo_key() +
                "\nVerified: yes\n");

  // A rotated node with no Name-Key is accepted and stored, but resolves with Verified: no and the
  // reason.
  ok({"name", "put", "--state", "rotated", "old@u"});
  EXPECT_EQ(ok({"name", "resolve", "old@u"}).out,
            "Name: old@u\nState: rotated\nName-Key: (none)\nSigner: " + repo_key() +
                "\nVerified: no\nReason: name node 'old@u' is not currently usable because its "
                "State is 'rotated' instead of 'active'\n");

  // One level of labels per call: one.two@u shows as "one/" under @u and as "two" under one@u.
  EXPECT_EQ(ok({"name", "list", "@u"}).out, "old/\none/\n");
  EXPECT_THAT(ok({"name", "list", "one@u"}).out, HasSubstr("two"));

  const Ran missing = vusk({"name", "resolve", "none@u"});
  // A name that is not stored ends with status 4, unlike the usage and refusal errors, which end
  // with 1.
  EXPECT_EQ(missing.status, 4) << missing.err;
}

TEST_F(SchemeCmds, NameRefusals) {
  struct Case {
    const char* label;
    std::vector<std::string> args;
    std::string err;
    int status = 1;
  };
  // Each row is checked for its status and a stderr prefix. The refusals apply in dry runs too, so
  // nothing is printed before the error.
  const Case cases[] = {
      {"bad name", {"name", "resolve", "nope"}, "vusk: invalid name 'nope': missing @\n"},
      {"bare at prefix", {"name", "list", "@"},
       "vusk: name list prefix must be @<authority-group> or <name>\n"},
      {"unknown word", {"name", "rename"}, "vusk: unknown name subcommand: rename\n"},
      {"bad condition", {"name", "put", "--condition-state", "active //g/x", "a@u"},
       "vusk: Condition-State requires an exact URC containing /|\n"},
      {"dry run", {"-n", "name", "put", "--name-key", "V.x", "a@u"},
       "vusk: invalid verification key: "},
      // What resolve would refuse is not published.
      {"active without name key", {"name", "put", "a@u"},
       "vusk: refused before sending: readers would reject it: name node packet with State: "
       "active must have exactly one Name-Key\n"},
      {"unknown state", {"name", "put", "--name-key", k1_, "--state", "retired", "a@u"},
       "vusk: refused before sending: readers would reject it: name node packet has invalid "
       "State 'retired'\n"},
      {"unknown state in a dry run", {"-n", "name", "put", "--state", "retired", "a@u"},
       "vusk: refused before sending: readers would reject it: "},
      {"empty attestation state", {"attest", "put", "--state", "", "key", k1_, "member"},
       "vusk: refused before sending: readers would reject it: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const Ran ran = vusk(c.args);
    EXPECT_EQ(ran.status, c.status);
    EXPECT_TRUE(ran.err.starts_with(c.err)) << ran.err;
  }
  // A dry run writes the ADD and ends silently with status 1.
  const Ran dry = vusk({"-n", "name", "put", "--name-key", k1_, "a@u"});
  EXPECT_EQ(dry.status, 1);
  EXPECT_EQ(dry.err, "");
  EXPECT_THAT(dry.out, HasSubstr("State: active\nName-Key: " + k1_));
  EXPECT_EQ(vusk({"name", "resolve", "a@u"}).status, 4);  // nothing stored
}

TEST_F(SchemeCmds, ConditionCycleAndDepth) {
  // The self-referring condition is accepted by put; the cycle is found only when resolve
  // evaluates it.
  ok({"name", "put", "--name-key", k1_, "--condition-state", "active //u/name/self/|", "self@u"});
  EXPECT_THAT(ok({"name", "resolve", "self@u"}).out,
              HasSubstr("Verified: no\nReason: Condition-State failed: dependency cycle detected "
                        "while evaluating '//u/name/self/|'\n"));

  // l0 -> l1 -> ... -> l17: l1 is 16 links deep and holds, l0 is one too many.
  for (int i = 17; i >= 0; --i) {
    std::vector<std::string> args{"name", "put", "--name-key", k1_};
    // l17 has no condition and ends the chain; every other li requires l(i+1) to be active, so l1
    // needs 16 links and l0 needs 17.
    if (i < 17) {
      args.insert(args.end(),
                  {"--condition-state", "active //u/name/l" + std::to_string(i + 1) + "/|"});
    }
    args.push_back("l" + std::to_string(i) + "@u");
    ok(args);
  }
  EXPECT_THAT(ok({"name", "resolve", "l1@u"}).out, HasSubstr("Verified: yes\n"));
  EXPECT_THAT(ok({"name", "resolve", "l0@u"}).out,
              HasSubstr("Verified: no\nReason: condition evaluation stopped: maximum recursion "
                        "depth exceeded\n"));
}

TEST_F(SchemeCmds, NamePutSealedLocally) {
  const packet::KeyTexts own = packet::generate_signing_verifying_pair();
  const Ran put = ok({"name", "put", "--name-key", k1_, "--seal-by", own.signing_key, "mine@u"});
  // The put output holds a seal line starting "S.", showing the packet was sealed here rather than
  // by the repository.
  EXPECT_THAT(put.out, HasSubstr("S."));
  EXPECT_THAT(ok({"name", "resolve", "mine@u"}).out,
              HasSubstr("Signer: " + own.verification_key + "\nVerified: yes\n"));
  const Ran mismatch = vusk(
      {"name", "put", "--seal-by", k1_ + " " + own.signing_key, "--name-key", k1_, "other@u"});
  EXPECT_EQ(mismatch.status, 1);
  EXPECT_THAT(mismatch.err, HasSubstr("Signing key did not match provided"));
  EXPECT_THAT(mismatch.err, ::testing::Not(HasSubstr(own.signing_key)));
}

TEST_F(SchemeCmds, AttestPutCheckAndEval) {
  const std::string by = repo_key();
  // Stored as key/<k1>/global/<relation> in group u, where eval reads them below.
  ok({"attest", "put", "key", k1_, "member"});
  ok({"attest", "put", "--state", "no", "key", k1_, "banned"});
  // A record that expired: written by hand with a past Expires.
  const std::string past = packet::Tai::from_unix(1000000000, 0);
  // Written with a raw add because the record must carry a past Expires value.
  ok({"add", "--seal-by", "oldest", "-H", "State: yes", "-H", "Expires: " + past,
      "//u/attest/state/key/" + k1_ + "/global/old"});
  ok({"attest", "put", "--scope", "s1", "name", "one.two@grp", "member"});
  // Requires group u to resolve to k2_, but in this fixture u resolves to nobody_'s key, so this
  // record checks NO.
  ok({"attest", "put", "--condition-route-authority-key", "u " + k2_, "key", k1_, "guarded"});

  struct Case {
    const char* label;
    std::vector<std::string> args;
    std::string out;
    int status = 0;
    std::string err = "";
  };
  const std::string no_reason =
      "attestation is not currently valid because its State is 'no' instead of 'yes'";
  // Output and stderr are compared by prefix. --quiet prints nothing on YES, and on NO moves the
  // reason to stderr with status 1; the name form is stored under
  // name/<scope>/<relation>/<group>/<labels>, so one.two@grp in s1 reads as
  // .../name/s1/member/grp/one/two/|.
  const Case cases[] = {
      {"yes", {"attest", "check", "key", k1_, "member", "--by", by}, "YES\n"},
      {"quiet yes", {"attest", "check", "--quiet", "key", k1_, "member", "--by", by}, ""},
      {"no", {"attest", "check", "key", k1_, "banned", "--by", by}, "NO\nreason: " + no_reason + "\n"},
      {"quiet no", {"attest", "check", "--quiet", "key", k1_, "banned", "--by", by}, "", 1,
       "vusk: " + no_reason + "\n"},
      {"expired", {"attest", "check", "key", k1_, "old", "--by", by},
       "NO\nreason: attestation is expired because Expires '" + past +
           "' is earlier than evaluation time '"},
      {"name form", {"attest", "check", "name", "one.two@grp", "member", "--scope", "s1", "--by", by},
       "YES\n"},
      {"condition fails", {"attest", "check", "key", k1_, "guarded", "--by", by},
       "NO\nreason: Condition-Route-Authority-Key failed: expected group 'u' to currently resolve "
       "to network key '" + k2_ + "', but it resolves to '" + nobody_.verification_key + "'\n"},
      {"conditions unchecked",
       {"attest", "check", "--no-check-conditions", "key", k1_, "guarded", "--by", by}, "YES\n"},
      {"without by", {"attest", "check", "key", k1_, "member"}, "", 1, "vusk: --by is required\n"},
      {"other issuer", {"attest", "check", "key", k1_, "member", "--by", k2_}, "", 1, "vusk: "},
      {"bad kind", {"attest", "check", "host", k1_, "member", "--by", by}, "", 1,
       "vusk: attest check target kind must be key or name\n"},
      {"eval", {"attest", "eval", "//u/attest/state/key/" + k1_ + "/global/banned/|"},
       "State: no\nValid: no\nReason: " + no_reason + "\n"},
      {"eval yes", {"attest", "eval", "//u/attest/state/name/s1/member/grp/one/two/|"},
       "State: yes\nValid: yes\n"},
      {"eval other packet", {"attest", "eval", "//probe/key/x/|"}, "", 1,
       "vusk: not an attestation state packet\n"},
      {"put bad kind", {"attest", "put", "host", k1_, "member"}, "", 1,
       "vusk: attest put target kind must be key or name\n"},
      {"unknown word", {"attest", "revoke"}, "", 1, "vusk: unknown attest subcommand: revoke\n"},
  };
  // Once the key is cached, this sends nothing; its first call stored //probe/key/x, which the
  // "eval other packet" case reads.
  repo_key();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const Ran ran = vusk(c.args);
    EXPECT_EQ(ran.status, c.status) << ran.err;
    EXPECT_TRUE(ran.out.starts_with(c.out)) << ran.out;
    EXPECT_TRUE(ran.err.starts_with(c.err)) << ran.err;
  }
}

TEST_F(SchemeCmds, AttestPutConditionOrderInDryRun) {
  const Ran dry = vusk({"-n", "attest", "put", "--condition-state", "b //u/b/|",
                        "--condition-name-key", "a@u " + k1_, "--condition-state", "c //u/c/|",
                        "key", k2_, "member"});
  EXPECT_EQ(dry.status, 1);
  EXPECT_EQ(dry.err, "");
  // Condition-Name-Key is written before both Condition-State lines although it was given between
  // them, the states keep their given order b then c, and Seal-By oldest with State yes are
  // defaults.
  EXPECT_THAT(dry.out, HasSubstr("Location: state/key/" + k2_ +
                                 "/global/member\nSeal-By: oldest\nState: yes\n"
                                 "Condition-Name-Key: a@u " + k1_ +
                                 "\nCondition-State: b //u/b/|\nCondition-State: c //u/c/|\n"));
}

TEST_F(SchemeCmds, Helps) {
  // A subcommand group or put given no operands prints help to stdout and exits 0.
  EXPECT_THAT(ok({"name"}).out, HasSubstr("Authority-local naming operations\n\nUsage: vusk name"));
  EXPECT_EQ(ok({"name", "put"}).out,
            "Publish one exact name node\n\nUsage: vusk name put [OPTIONS] <name> < data\n");
  EXPECT_THAT(ok({"attest", "--help"}).out,
              HasSubstr("  eval <exact-urc>                 Evaluate one exact attestation state "
                        "packet\n"));
  // A check missing its relation prints usage and exits 0 as well.
  EXPECT_EQ(ok({"attest", "check", "key", "x"}).out,
            "Check attestation state\n\nUsage: vusk attest check <key|name> <target> <relation> "
            "[OPTIONS]\n");
}

}  // namespace
}  // namespace vusk::cli
