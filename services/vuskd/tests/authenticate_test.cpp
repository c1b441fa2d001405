/*
 * Table-driven checks of authenticate_request. Each case builds a fresh fake repository seeded
 * with two Ring1 setups, two Ring2 setups and one seal that lists alice in "team", then parses a
 * signed request and compares the result as one string: either the identity's debug text or the
 * error message. Cases vary the Location path, the group, the signer, the request time relative to
 * kNow and whether a session greeting is present. A second test checks null_request_identity,
 * which gives an identity to the hello request and to no other request.
 */
#include "auth/authenticate.hpp"

#include <string>

#include <gtest/gtest.h>

#include "session_fake_repository.hpp"
#include "session_requests.hpp"

namespace vusk::vuskd::auth {
namespace {

using namespace vusk::vuskd::testing;

// Fixed clock passed to authenticate_request; request times in the table are offsets from it made
// by at(), so the allowed time window is tested without a real clock.
const packet::Tai kNow = packet::parse_tai("1800000000:500000000").value();
// Session id placed in the greeting and in the Location paths; once greeted, a Location whose last
// segment differs from it is refused.
const std::string kSid = "1799999990:000000000";
// kRepoKey signs the Ring1 setups and the team seal and is the greeting's key; kAlice is the
// listed member; kStranger appears in no list.
const TestSigner kRepoKey = signer(1);
const TestSigner kAlice = signer(2);
const TestSigner kStranger = signer(3);

// A new repository per call, so no case sees another case's state.
std::shared_ptr<SessionFakeRepository> repository() {
  auto repo = std::make_shared<SessionFakeRepository>();
  // Ring1 "alice" lists kAlice as its only member, so a kStranger signature fails the membership
  // check.
  repo->set_ring1("alice", acl::Ring1Config::from_headers(
                               "alice", {{"Ring1-Name", "alice"}, {"Member", kAlice.verification_key}},
                               kRepoKey.verification_key)
                               .value());
  // Ring1 "old" carries a Ring1-Expire value; the "ring1 expired" case expects exactly that value
  // in the error at kNow.
  repo->set_ring1("old", acl::Ring1Config::from_headers("old",
                                                        {{"Ring1-Name", "old"},
                                                         {"Member", kAlice.verification_key},
                                                         {"Ring1-Expire", "1700000000:000000000"}},
                                                        kRepoKey.verification_key)
                             .value());
  // The Ring2 setups carry no member list; membership of "team" comes only from the seal added
  // below.
  repo->set_ring2("team", acl::Ring2Config::from_headers("team", {{"Ring2-Name", "team"}}).value());
  // "solo" gets no seal, so even kAlice is only a Ring2Guest there.
  repo->set_ring2("solo", acl::Ring2Config::from_headers("solo", {{"Ring2-Name", "solo"}}).value());
  // This seal makes kAlice a member of "team"; without it the "ring2 member" case would report
  // Ring2Guest instead of Ring2.
  repo->put(packet::create_seal(kRepoKey.signing_key, "team", "admin", "members", "1700000000:000000000",
                                {{"Member", kAlice.verification_key}}, "")
                .value());
  return repo;
}

// Returns one comparable string: the parse error prefixed with "parse: ", the identity's debug
// text, or the authentication error message.
std::string authenticate(const std::string& bytes, bool greeted) {
  auto repo = repository();
  auto parsed = request::parse_request(bytes);
  if (!parsed) return "parse: " + parsed.error().message();
  std::optional<commands::SessionGreeting> greeting;
  // With greeted false there is no greeting, so any session id other than "stateless" yields
  // HELLO_REQUIRED.
  if (greeted) greeting = commands::SessionGreeting{"localhost", kSid, kRepoKey.verification_key};
  auto identity = authenticate_request(*parsed, *repo, greeting, kNow);
  return identity ? identity->get().debug() : identity.error().message();
}

// at(o) is the TAI text o seconds from kNow; for example at(-301) is one second outside the
// 300-second limit.
std::string at(long offset) { return tai_at(offset, kNow); }

TEST(AuthenticateRequest, DecidesWhoARequestComesFrom) {
  struct Case {
    const char* name;
    SealRequest request;
    bool greeted;
    std::string want;
  };
  // Location form is repo/ring1/session-id; the "anyone" ring1 resolves with ring1_exists true
  // even though the repository has no setup for it.
  const std::string session = "localhost/anyone/" + kSid;
  const std::string anyone = R"(Ring1 { ring1_name: "anyone", ring1_exists: true })";
  // The window is inclusive: 300 s either way passes and 301 s fails. "stateless" works without a
  // greeting and with any repo name, but is refused once greeted. A Location without a ring1
  // segment makes the request's group field the Ring2 group.
  const Case cases[] = {
      {"anyone in session", {"GET", "", session, "repo", at(0)}, true, anyone},
      {"300 s in the past", {"GET", "", session, "repo", at(-300)}, true, anyone},
      {"300 s ahead", {"GET", "", session, "repo", at(300)}, true, anyone},
      {"301 s in the past", {"GET", "", session, "repo", at(-301)}, true,
       "INVALID TAI too old: request TAI " + at(-301) +
           " is 301 seconds in the past (max 300 seconds)"},
      {"301 s ahead", {"GET", "", session, "repo", at(301)}, true,
       "INVALID TAI too far future: request TAI " + at(301) +
           " is 301 seconds in the future (max 300 seconds)"},
      {"stateless without greeting, any repo name",
       {"GET", "", "elsewhere/anyone/stateless", "repo", at(0)}, false, anyone},
      {"stateless inside a session", {"GET", "", "localhost/anyone/stateless", "repo", at(0)},
       true,
       "INVALID session: Location session-id 'stateless' doesn't match greeting '" + kSid + "'"},
      {"other session id without greeting", {"GET", "", session, "repo", at(0)}, false,
       "HELLO_REQUIRED"},
      {"repo mismatch", {"GET", "", "other/anyone/" + kSid, "repo", at(0)}, true,
       "INVALID repo mismatch: Location repo-name 'other' doesn't match greeting 'localhost'"},
      {"ring1 member", {"GET", "", "localhost/alice/" + kSid, "repo", at(0), kAlice}, true,
       R"(Ring1 { ring1_name: "alice", ring1_exists: true })"},
      {"ring1 without greeting", {"GET", "", "localhost/alice/" + kSid, "repo", at(0), kAlice},
       false, "HELLO_REQUIRED"},
      {"ring1 without setup", {"GET", "", "localhost/bob/" + kSid, "repo", at(0), kAlice}, true,
       "NOT_FOUND ring1 'bob' has no setup packet"},
      {"ring1 not a member", {"GET", "", "localhost/alice/" + kSid, "repo", at(0), kStranger},
       true,
       "UNAUTHORIZED not a member: key '" + kStranger.verification_key +
           "' not in Ring1 'alice' members"},
      {"ring1 expired", {"GET", "", "localhost/old/" + kSid, "repo", at(0), kAlice}, true,
       "ring1 expired at 1700000000:000000000"},
      {"ring2 member", {"GET", "", "localhost/" + kSid, "team", at(0), kAlice}, true,
       R"(Ring2 { group_name: "team", verification_key: ")" + kAlice.verification_key + "\" }"},
      {"ring2 guest: unknown key", {"GET", "", "localhost/" + kSid, "team", at(0), kStranger},
       true,
       R"(Ring2Guest { group_name: "team", verification_key: ")" +
           kStranger.verification_key + "\" }"},
      {"ring2 guest: no member list", {"GET", "", "localhost/" + kSid, "solo", at(0), kAlice},
       true,
       R"(Ring2Guest { group_name: "solo", verification_key: ")" + kAlice.verification_key +
           "\" }"},
      {"group without setup", {"GET", "", "localhost/" + kSid, "nogroup", at(0), kAlice}, true,
       "NOT_FOUND ring2 setup 'nogroup' has no setup packet (create with: ring-admin "
       "ring2-setup nogroup)"},
      {"group without greeting", {"GET", "", "localhost/" + kSid, "team", at(0), kAlice}, false,
       "HELLO_REQUIRED"},
  };
  for (const Case& c : cases) {
    // c.name labels which row failed.
    EXPECT_EQ(authenticate(seal_request(c.request), c.greeted), c.want) << c.name;
  }
}

// Only the hello request gets an identity here, and that identity is the internal one; an ordinary
// GET request gets none.
TEST(AuthenticateRequest, GivesNullRequestsTheInternalIdentityOnly) {
  const auto hello = request::parse_request(hello_request()).value();
  ASSERT_TRUE(null_request_identity(hello));
  EXPECT_TRUE(null_request_identity(hello)->get().is_internal());
  const auto seal = request::parse_request(anyone_request("GET", "//g/a/l")).value();
  EXPECT_FALSE(null_request_identity(seal));
}

}  // namespace
}  // namespace vusk::vuskd::auth
