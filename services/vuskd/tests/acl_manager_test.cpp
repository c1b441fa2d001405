/*
 * Exercises AclManager through tables of identity, operation and coordinate, each compared with an
 * expected allow, deny or exact error text. make_manager builds one shared fixture of ring1 and
 * ring2 setups, two of them broken on purpose. run passes every case to check_permission, so the
 * expectations pin the order in which host rules, pending-join rules, own rules, the anyone
 * fallback and invalid configs are consulted. Further tests cover authentication at a given time,
 * how failed or invalidated setups replace earlier entries, and that a copied manager shares no
 * rule sets with the original.
 */
#include "vusk/vuskd/acl/acl_manager.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_keys.hpp"
#include "vusk/packet/tai.hpp"

namespace vusk::vuskd::acl {
namespace {

using vusk::vuskd::testing::vkey_text;
using Op = AclOperation;

// Three distinct keys: one passed as the repository key to every ring1 load, one used as the
// member in every ring2 identity, and one that is only ever a guest.
const std::string kRepoKey = vkey_text(0x42);
const std::string kAlice = vkey_text(0x01);
const std::string kGuestKey = vkey_text(0x09);

// Headers go out as rules, then the optional member, then the name. with_member false gives a
// setup with no Member header, as used for anyone and guest.
HeaderPairs ring1_setup(const std::string& name, std::vector<std::string> rules,
                        bool with_member = true) {
  HeaderPairs headers;
  for (auto& rule : rules) headers.emplace_back("ACL-Rule", std::move(rule));
  if (with_member) headers.emplace_back("Member", kAlice);
  headers.emplace_back("Ring1-Name", name);
  return headers;
}

// A ring2 setup here carries only rules and a Ring2-Name. An empty rule list still loads, as group
// h shows.
HeaderPairs ring2_setup(const std::string& group, std::vector<std::string> rules) {
  HeaderPairs headers;
  for (auto& rule : rules) headers.emplace_back("ACL-Rule", std::move(rule));
  headers.emplace_back("Ring2-Name", group);
  return headers;
}

// The default anyone rules of a fresh repository, plus a read rule on the
// group "bad" whose own setup is broken.
AclManager make_manager() {
  // The anyone rules are listed in path order so they load. The broken ring1 lacks Ring1-Name and
  // group bad names another group, so both loads fail, yet later tables show they still leave
  // invalid entries behind.
  AclManager m;
  EXPECT_TRUE(m.load_ring1_config_from_headers(
      "anyone",
      ring1_setup("anyone",
                  {"r.l //bad/", ".w. //repo/admin/request/join/", "r.l //repo/route/app/",
                   "r.l //repo/route/group/", "r.l //u/"},
                  false),
      kRepoKey));
  EXPECT_TRUE(m.load_ring1_config_from_headers("guest", ring1_setup("guest", {"r.. //pub/"}, false),
                                               kRepoKey));
  EXPECT_TRUE(
      m.load_ring1_config_from_headers("alice", ring1_setup("alice", {"rwl //"}), kRepoKey));
  EXPECT_TRUE(m.load_ring1_config_from_headers(
      "bob", ring1_setup("bob", {"..l //repo/", "d.. //u/"}), kRepoKey));
  EXPECT_FALSE(m.load_ring1_config_from_headers("broken", {{"Member", kAlice}}, kRepoKey));
  EXPECT_TRUE(
      m.load_ring2_config_from_headers("g", ring2_setup("g", {"rwl //g/", "d.. //g/secret/"})));
  EXPECT_TRUE(m.load_ring2_config_from_headers("h", ring2_setup("h", {})));
  EXPECT_TRUE(m.load_ring2_config_from_headers("u", ring2_setup("u", {"ddd //u/"})));
  EXPECT_FALSE(m.load_ring2_config_from_headers("bad", {{"Ring2-Name", "other"}}));
  return m;
}

// Identity() with no arguments is the internal identity of the first table. ring1's exists flag is
// the one authenticate_at rewrites from whether a setup is loaded.
Identity ring1(const std::string& name, bool exists = true) { return Ring1{name, exists}; }
Identity member(const std::string& group) { return Ring2{group, kAlice}; }
Identity guest(const std::string& group) { return Ring2Guest{group, kGuestKey}; }

struct Case {
  std::string label;
  Identity identity;
  Op op;
  std::string coordinate;
  std::string expect;  // "allow", "deny" or the error message
};

// Each case runs under SCOPED_TRACE so a failure names its label. An allow or deny expectation
// first requires a value; any other text requires an error with exactly that message.
void run(const AclManager& m, const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label + ": " + c.identity.debug() + " " + c.coordinate);
    auto result = m.check_permission(c.identity, c.op, c.coordinate);
    if (c.expect == "allow" || c.expect == "deny") {
      ASSERT_TRUE(result) << result.error().message();
      EXPECT_EQ(*result, c.expect == "allow");
    } else {
      // The streamed text is built only when the assertion fails, which is when result holds a
      // value, so dereferencing it there is valid.
      ASSERT_FALSE(result) << "got " << (*result ? "allow" : "deny");
      EXPECT_EQ(result.error().message(), c.expect);
    }
  }
}

// Host rules come before a ring1's own rules: alice holds rwl on // yet cannot write ring0's
// setup, while a ring1 named ring0 with no setup loaded can. The cases also pin byte boundaries.
// keys and anything below it fall to ordinary rules, but keysx is still readable by anyone, and
// identityx is not covered by the identity rule.
TEST(AclManagerCheck, SpecialStandingAndHostRules) {
  const AclManager m = make_manager();
  // The reply location of carol's own join request; the pending cases below allow only listing and
  // reading beneath it.
  const std::string join_reply = "//repo/admin/request/join/carol/reply/|";
  run(m, {
             {"internal", Identity(), Op::Write, "//repo/admin/ring1/ring0/keys", "allow"},
             {"ring0 unloaded", ring1("ring0", false), Op::Write, "//repo/admin/ring1/ring0/setup",
              "allow"},
             {"host 1 beats own rules", ring1("alice"), Op::Write, "//repo/admin/ring1/ring0/setup",
              "deny"},
             {"host 1 read", ring1("alice"), Op::Read, "//repo/admin/ring1/ring0/keys/|/seal/",
              "deny"},
             {"host 2 write", ring1("anyone"), Op::Write, "//repo/admin/request/join/x/|/seal/k",
              "allow"},
             {"host 2 read", ring1("anyone"), Op::Read, "//repo/admin/request/join/x/|/seal/k",
              "deny"},
             {"host 2 reply", ring1("anyone"), Op::Read, "//repo/admin/request/join/anyone/reply/|",
              "deny"},
             {"host 2 list", ring1("alice"), Op::List, "//repo/admin/request/join/", "deny"},
             {"host 3 read", ring1("anyone"), Op::Read, "//repo/admin/ring1/alice/setup", "allow"},
             {"host 3 name only", ring1("anyone"), Op::Read, "//repo/admin/ring1/alice", "allow"},
             {"host 3 write", ring1("alice"), Op::Write, "//repo/admin/ring1/alice/setup", "deny"},
             {"host 3 list left to rules", ring1("anyone"), Op::List,
              "//repo/admin/ring1/alice/setup", "deny"},
             {"host 3 list by rule", ring1("bob"), Op::List, "//repo/admin/ring1/alice/setup",
              "allow"},
             {"keys left to rules", ring1("alice"), Op::Read, "//repo/admin/ring1/alice/keys",
              "allow"},
             {"keys below", ring1("alice"), Op::Write, "//repo/admin/ring1/alice/keys/|/seal/",
              "allow"},
             {"keys no rule", ring1("anyone"), Op::Read, "//repo/admin/ring1/alice/keys", "deny"},
             {"keysx is not keys", ring1("anyone"), Op::Read, "//repo/admin/ring1/alice/keysx",
              "allow"},
             {"host 4 read", ring1("anyone"), Op::Read, "//repo/admin/identity", "allow"},
             {"host 4 below", member("g"), Op::Read, "//repo/admin/identity/|/seal/", "allow"},
             {"host 4 write", ring1("alice"), Op::Write, "//repo/admin/identity", "deny"},
             {"host 4 prefix only", ring1("anyone"), Op::Read, "//repo/admin/identityx", "deny"},
             // A ring1 without a loaded setup may only follow its own join reply.
             {"pending list", ring1("carol", false), Op::List, join_reply + "/seal/", "allow"},
             {"pending read", ring1("carol", false), Op::Read, join_reply + "/seal/k/t/h", "allow"},
             {"pending write", ring1("carol", false), Op::Write, join_reply + "/seal/", "deny"},
             {"pending other", ring1("carol", false), Op::Read,
              "//repo/admin/request/join/bob/reply/|", "deny"},
             {"pending elsewhere", ring1("carol", false), Op::Read, "//u/x", "deny"},
             {"pending identity", ring1("carol", false), Op::Read, "//repo/admin/identity", "deny"},
             {"malformed", ring1("alice"), Op::Read, "/u/x",
              "Rejecting ACL check for malformed coordinate without leading '//': /u/x"},
             {"malformed internal", Identity(), Op::Read, "u",
              "Rejecting ACL check for malformed coordinate without leading '//': u"},
             {"signing key as coordinate", Identity(), Op::Read, "&.k",
              "Rejecting ACL check for malformed coordinate without leading '//': &.<redacted>"},
         });
}

// A ring2 member uses its group's rules and falls back to the anyone rules when these do not
// allow. Group u denies reading //u/x, yet anyone's read rule on //u/ allows it, while the write
// deny stands. Ring1 identities get no such fallback. A guest uses the guest rules and then
// anyone, and when nothing allows, it gets an UNAUTHORIZED error instead of a plain deny. An
// invalid group's error beats the anyone fallback for members, but its guests are still judged by
// the guest rules.
TEST(AclManagerCheck, RuleSetsExceptionsAndFallbacks) {
  const AclManager m = make_manager();
  // The guest may read and list below its own join reply even though no guest or anyone rule
  // grants it, but writing there is refused as non-membership.
  const std::string guest_reply = "//g/admin/request/join/" + kGuestKey + "/reply/|";
  const std::string not_member = "UNAUTHORIZED not a member: '" + kGuestKey + "' not in group 'g'";
  run(m,
      {
          {"own rules", member("g"), Op::Write, "//g/x", "allow"},
          {"own deny, no fallback match", member("g"), Op::Read, "//g/secret/x", "deny"},
          {"members read without rule", member("h"), Op::Read, "//h/admin/members/|/seal/" + kAlice,
           "allow"},
          {"members list needs rule", member("h"), Op::List, "//h/admin/members/|/seal/", "deny"},
          {"members of another group", member("h"), Op::Read, "//g/admin/members/|", "deny"},
          {"anyone fallback after own deny", member("u"), Op::Read, "//u/x", "allow"},
          {"anyone fallback keeps deny", member("u"), Op::Write, "//u/x", "deny"},
          {"no fallback for ring1", ring1("bob"), Op::Read, "//u/x", "deny"},
          {"ring1 own rules", ring1("alice"), Op::Read, "//u/x", "allow"},
          {"guest reply read", guest("g"), Op::Read, guest_reply + "/seal/", "allow"},
          {"guest reply list", guest("g"), Op::List, guest_reply, "allow"},
          {"guest reply write", guest("g"), Op::Write, guest_reply, not_member},
          {"guest rules", guest("g"), Op::Read, "//pub/x", "allow"},
          {"guest anyone fallback", guest("g"), Op::Read, "//u/x", "allow"},
          {"guest nothing allows", guest("g"), Op::Read, "//g/x", not_member},
          {"guest host rule", guest("g"), Op::Read, "//repo/admin/identity", "allow"},
          {"guest host deny", guest("g"), Op::Read, "//repo/admin/ring1/ring0/keys", "deny"},
          {"guest no members exception", guest("g"), Op::Read, "//g/admin/members/|", not_member},
          {"ring2 of unknown group", member("nogroup"), Op::Read, "//u/x", "allow"},
          {"ring2 of unknown group deny", member("nogroup"), Op::Read, "//nogroup/x", "deny"},
          {"invalid ring1", ring1("broken"), Op::Read, "//u/x",
           "INVALID config: for broken (INVALID config: Missing Ring1-Name)"},
          {"invalid ring1 host rule first", ring1("broken"), Op::Read, "//repo/admin/identity",
           "allow"},
          {"invalid group beats anyone", member("bad"), Op::Read, "//bad/x",
           "INVALID config: for bad (Ring2-Name 'other' doesn't match expected 'bad')"},
          {"guest of invalid group uses guest rules", guest("bad"), Op::Read, "//bad/x", "allow"},
      });
}

// With nothing loaded, a guest still gets host rules and its own join reply, and everything else
// is an UNAUTHORIZED error. A member of an unloaded group gets a plain deny.
TEST(AclManagerCheck, GuestWithoutGuestOrAnyoneSetups) {
  AclManager m;
  const std::string not_member = "UNAUTHORIZED not a member: '" + kGuestKey + "' not in group 'g'";
  run(m, {
             {"coordinate", guest("g"), Op::Read, "//g/x", not_member},
             {"list", guest("g"), Op::List, "//u/", not_member},
             {"host allow", guest("g"), Op::Read, "//repo/admin/ring1/alice/setup", "allow"},
             {"host deny", guest("g"), Op::Write, "//repo/admin/identity", "deny"},
             {"reply", guest("g"), Op::Read, "//g/admin/request/join/" + kGuestKey + "/reply/|",
              "allow"},
             {"member denied plainly", member("g"), Op::Read, "//g/x", "deny"},
         });
}

TEST(AclManagerAuthenticate, Table) {
  AclManager m = make_manager();
  HeaderPairs expiring = ring1_setup("temp", {});
  // The expiry uses the same text form as the now values in the table below.
  expiring.emplace_back("Ring1-Expire", "1700000000:000000000");
  ASSERT_TRUE(m.load_ring1_config_from_headers("temp", expiring, kRepoKey));

  struct Case {
    Identity identity;
    std::string now;
    std::string error;
    Identity after;
  };
  // Authentication sets exists from whether an entry is present, even an invalid one. The temp
  // entry passes one second before its expiry and fails exactly at it, with exists already set to
  // true. Ring2, guest and internal identities pass unchanged at any time.
  const std::vector<Case> cases = {
      {ring1("alice", false), "1600000000:000000000", "", ring1("alice", true)},
      {ring1("nobody", true), "1600000000:000000000", "", ring1("nobody", false)},
      // An invalid entry counts as present.
      {ring1("broken", false), "1600000000:000000000", "", ring1("broken", true)},
      {ring1("temp", false), "1699999999:000000000", "", ring1("temp", true)},
      {ring1("temp", false), "1700000000:000000000", "ring1 expired at 1700000000:000000000",
       ring1("temp", true)},
      {member("g"), "1800000000:000000000", "", member("g")},
      {guest("g"), "1800000000:000000000", "", guest("g")},
      {Identity(), "1800000000:000000000", "", Identity()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.identity.debug() + " at " + c.now);
    Identity identity = c.identity;
    auto result = m.authenticate_at(identity, c.now);
    EXPECT_EQ(identity, c.after);
    if (c.error.empty()) {
      EXPECT_TRUE(result) << result.error().message();
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message(), c.error);
    }
  }
  // Against the real clock the fixed expiry lies in the past.
  Identity temp = ring1("temp", false);
  EXPECT_FALSE(m.authenticate_at(temp, packet::Tai::now().text()));
  Identity alice = ring1("alice", false);
  // alice's setup has no Ring1-Expire, so she passes at any time and is marked present.
  EXPECT_TRUE(m.authenticate_at(alice, packet::Tai::now().text()));
  EXPECT_EQ(alice, ring1("alice", true));
}

TEST(AclManagerLoad, FailedSetupReplacesTheEntryAndTheRuleSetOfTheIdentity) {
  AclManager m = make_manager();
  // A failed reload of alice replaces her good entry with an invalid one.
  auto failed = m.load_ring1_config_from_headers("alice", {{"Ring1-Name", "alice"}}, kRepoKey);
  ASSERT_FALSE(failed);
  ASSERT_NE(m.get_ring1_config("alice"), nullptr);
  EXPECT_FALSE(m.get_ring1_config("alice")->acl.valid);
  EXPECT_TRUE(m.get_ring1_config("alice")->members.empty());

  // The reloaded alice, not yet authenticated, and the internal identity both get nullptr. A guest
  // resolves to the acl of the ring1 named guest, not to its group's acl.
  EXPECT_EQ(m.get_acl_config(ring1("alice", false)), nullptr);
  EXPECT_EQ(m.get_acl_config(Identity()), nullptr);
  EXPECT_EQ(m.get_acl_config(guest("g")), &m.get_ring1_config("guest")->acl);
  EXPECT_EQ(m.get_acl_config(member("g")), &m.get_ring2_config("g")->acl);
  EXPECT_EQ(m.get_ring2_config("nogroup"), nullptr);
}

TEST(AclManagerLoad, InvalidateKeepsTheRing1Known) {
  AclManager m = make_manager();
  // Invalidating an unknown ring1 returns false and creates nothing.
  EXPECT_FALSE(m.invalidate_ring1("nobody", "x"));
  ASSERT_TRUE(m.invalidate_ring1("alice", "setup must be signed by ring0's oldest key"));
  Identity alice = ring1("alice", false);
  // An invalidated ring1 still authenticates as present, but every check then fails with the
  // stored reason.
  ASSERT_TRUE(m.authenticate_at(alice, "1600000000:000000000"));
  EXPECT_EQ(alice, ring1("alice", true));
  auto result = m.check_permission(alice, Op::Read, "//u/x");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(),
            "INVALID config: for alice (setup must be signed by ring0's oldest key)");
}

TEST(AclManagerLoad, CopiesAreDeep) {
  const AclManager original = make_manager();
  AclManager copy = original;
  // Reloading g in the copy with no rules must leave the original's two rules in place.
  ASSERT_TRUE(copy.load_ring2_config_from_headers("g", ring2_setup("g", {})));
  EXPECT_EQ(original.get_ring2_config("g")->acl.rules.size(), 2u);
  EXPECT_EQ(copy.get_ring2_config("g")->acl.rules.size(), 0u);
}

}  // namespace
}  // namespace vusk::vuskd::acl
