/*
 * Tests resolve_members, which reads a root signer's member Seal for a group and flattens it into
 * keys with sorted tags, following Member-Delegate links to other signers' member Seals. The
 * MembersTest fixture signs and stores Seals in a FakeRepository through seal(), which returns
 * each Seal's hash and TAI so pin() can build a link to that exact version. resolve() then reads
 * group "g" from the root with a default acl::Identity. Derived fixtures build deep chains and
 * wide fan-outs to test the depth limit of 8 and the fetch budget. Later tests cover malformed
 * headers, signing keys kept out of errors, classified load errors, resolving from a coordinate
 * and tag modifier parsing.
 */
#include "vusk/vuskd/members.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_keys.hpp"
#include "vusk/packet/build.hpp"
#include "vusk/packet/tai.hpp"
#include "vusk/testsupport/fake_repository.hpp"

namespace vusk::vuskd {
namespace {

using testsupport::FakeRepository;
using testing::signer;
using testing::TestSigner;
using Kind = MembersError::Kind;

// Plain member keys that sign nothing.
const std::string kA = testing::vkey_text(0xA1);
const std::string kB = testing::vkey_text(0xB2);
const std::string kC = testing::vkey_text(0xC3);

// "e" and a combining acute: not NFC as a word of its own.
const std::string kNfd = "e\xCC\x81";
// An ASCII marker that seal() swaps for kNfd after the packet is built, so a test can plant a word
// that the packet builder would not accept.
const std::string kNfdPlaceholder = "NFD-PLACEHOLDER";

// One stored Seal as pin() needs it: the repository hash returned by put() and the TAI text the
// Seal was signed with.
struct Sealed {
  std::string hash;
  std::string tai;
};

// Each test gets a fresh FakeRepository and three fixed signers, with root as the start of every
// resolution. A later Seal by the same signer in the same group is what resolve sees, so tests
// reseal root to change the case without a new fixture.
class MembersTest : public ::testing::Test {
 protected:
  // Stores a member Seal of `by` in `group` with the given extra headers.
  Sealed seal(const TestSigner& by, const std::string& group,
              const std::vector<std::pair<std::string, std::string>>& headers) {
    std::vector<packet::HeaderPair> pairs;
    for (const auto& [name, value] : headers) pairs.push_back({name, value});
    // The TAI is taken once so that the text returned in Sealed is the same one signed into the
    // packet, which a pin must match.
    const packet::Tai tai = packet::Tai::now();
    auto bytes =
        packet::create_seal(by.signing_key, group, "admin", "members", tai.text(), pairs, "");
    EXPECT_TRUE(bytes) << bytes.error().message();
    // Header values are NFC as a whole, so a word that is not can only be
    // planted after building (the repository's reading trusts stored bytes).
    for (std::size_t at; (at = bytes->find(kNfdPlaceholder)) != std::string::npos;) {
      bytes->replace(at, kNfdPlaceholder.size(), kNfd);
    }
    return {repo.put(std::move(*bytes)), std::string(tai.text())};
  }

  // Uses the default fetch limit, which is kMaxMemberFetches as the fan-out test's "default
  // budget" case shows.
  MembersResult<std::vector<Member>> resolve(const TestSigner& root,
                                             const std::string& group = "g") {
    return resolve_members(repo, acl::Identity(), group, root.verification_key);
  }

  // Gives "key/tai/hash", the three-part pinned target of a delegate link. The malformed-header
  // tests show that only two parts, or a non-Seal hash, is rejected.
  static std::string pin(const TestSigner& who, const Sealed& version) {
    return who.verification_key + "/" + version.tai + "/" + version.hash;
  }

  FakeRepository repo;
  const TestSigner root = signer(0x10);
  const TestSigner s1 = signer(0x11);
  const TestSigner s2 = signer(0x12);
};

// Words after the key are its tags. The double space is tolerated, "a a" collapses to one tag, and
// sorting is by byte so "B" comes before "a". The second Member line for kA adds nothing ("other"
// is absent), and unknown headers are ignored.
TEST_F(MembersTest, RootMembersTagsSortedAndFirstOccurrenceWins) {
  seal(root, "g",
       {{"Member", kA + " b a  a B"},
        {"Member", kB},
        {"Member", kA + " other"},
        {"Other-Header", "ignored"}});
  auto members = resolve(root);
  ASSERT_TRUE(members) << members.error().message();
  EXPECT_EQ(*members, (std::vector<Member>{{kA, {"B", "a", "b"}}, {kB, {}}}));
}

// A link reads "group|key modifiers", and an empty group part means the group being resolved. An
// unpinned link without "dynamic" is skipped, which is why the root's first link is never looked
// up.
TEST_F(MembersTest, DelegatesFollowedOnlyWhenPinnedOrDynamic) {
  seal(s2, "h", {{"Member", kC + " deep"}});
  seal(s1, "g", {{"Member", kB + " x"}, {"Member-Delegate", "h|" + s2.verification_key + " *"}});
  // Not dynamic: skipped without error, even for a group that does not exist.
  seal(root, "g", {{"Member", kA}, {"Member-Delegate", "nogroup|" + s1.verification_key}});
  auto plain = resolve(root);
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_EQ(*plain, (std::vector<Member>{{kA, {}}}));

  // Dynamic at the root: followed, and so is the unmarked delegate below it.
  seal(root, "g", {{"Member", kA}, {"Member-Delegate", "|" + s1.verification_key + " * dynamic"}});
  auto dynamic = resolve(root);
  ASSERT_TRUE(dynamic) << dynamic.error().message();
  EXPECT_EQ(*dynamic, (std::vector<Member>{{kA, {}}, {kB, {"x"}}, {kC, {"deep"}}}));
}

// The pin names the older of s1's two Seals in "h", so kB with "old" comes back and the newer kC
// does not. No "dynamic" is needed for a pinned link.
TEST_F(MembersTest, PinnedDelegateFollowedWithoutDynamic) {
  const Sealed old_version = seal(s1, "h", {{"Member", kB + " old"}});
  seal(s1, "h", {{"Member", kC + " new"}});
  seal(root, "g", {{"Member-Delegate", "h|" + pin(s1, old_version) + " *"}});
  auto members = resolve(root);
  ASSERT_TRUE(members) << members.error().message();
  EXPECT_EQ(*members, (std::vector<Member>{{kB, {"old"}}}));
}

// The pinned hash and TAI exist, but a pin resolves only within the group its link names, so the
// lookup in "h" fails and the error names that group.
TEST_F(MembersTest, MissingPinnedDelegateIsANestedGroupNotFound) {
  // A real version of s1, but in another group than the one the link names.
  const Sealed elsewhere = seal(s1, "other", {{"Member", kB}});
  seal(root, "g", {{"Member-Delegate", "h|" + pin(s1, elsewhere)}});
  auto members = resolve(root);
  ASSERT_FALSE(members);
  EXPECT_EQ(members.error().kind(), Kind::NestedGroupNotFound);
  EXPECT_EQ(members.error().message(), "Nested group 'h' not found");
}

// Each case reseals root with one dynamic link to s1's member kB, who holds admin, ops and dev. A
// bare word grants a tag and "+" inherits one tag that the member holds. "*" inherits all of them,
// and "!" denies. As "* !admin +admin" and "staff !staff" show, a deny wins over any inherit or
// grant in the same link, whatever the order. "+missing" adds nothing.
TEST_F(MembersTest, TagModifiersOfALink) {
  struct Case {
    std::string modifiers;
    std::vector<std::string> tags;
  };
  const std::vector<Case> cases = {
      {"+admin !ops", {"admin"}},     {"* !ops", {"admin", "dev"}},
      {"*", {"admin", "dev", "ops"}}, {"", {}},
      {"staff", {"staff"}},           {"staff !staff", {}},
      {"+missing +admin", {"admin"}}, {"* !admin +admin", {"dev", "ops"}},
  };
  seal(s1, "h", {{"Member", kB + " admin ops dev"}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.modifiers);
    seal(root, "g", {{"Member-Delegate", "h|" + s1.verification_key + " dynamic " + c.modifiers}});
    auto members = resolve(root);
    ASSERT_TRUE(members) << members.error().message();
    EXPECT_EQ(*members, (std::vector<Member>{{kB, c.tags}}));
  }
}

// By the expected result, the inherits of the two links together reach every tag (the inner "*"),
// and the inner "!ops" still removes ops. So kB ends with admin and dev, not only the outer link's
// admin.
TEST_F(MembersTest, DenyAnywhereOnThePathAndInheritFromOuterLinks) {
  // root -(+admin +ops dynamic)-> s1 -(* !ops)-> s2 holding B with admin, ops, dev.
  seal(s2, "g", {{"Member", kB + " admin ops dev"}});
  seal(s1, "g", {{"Member-Delegate", "|" + s2.verification_key + " * !ops"}});
  seal(root, "g", {{"Member-Delegate", "|" + s1.verification_key + " +admin +ops dynamic"}});
  auto members = resolve(root);
  ASSERT_TRUE(members) << members.error().message();
  EXPECT_EQ(*members, (std::vector<Member>{{kB, {"admin", "dev"}}}));
}

// kA is listed once, with only the tags from the root's own Member line. The tag "delegated" from
// the occurrence through s1 is dropped, the same first-occurrence rule as for repeated Member
// lines.
TEST_F(MembersTest, KeyComingInThroughADelegateKeepsItsRootTags) {
  seal(s1, "g", {{"Member", kA + " delegated"}});
  seal(root, "g",
       {{"Member", kA + " rooted"}, {"Member-Delegate", "|" + s1.verification_key + " * dynamic"}});
  auto members = resolve(root);
  ASSERT_TRUE(members) << members.error().message();
  EXPECT_EQ(*members, (std::vector<Member>{{kA, {"rooted"}}}));
}

// A cycle is an error, not a silent stop. The message lists the path as "group/key" steps joined
// by an arrow, ending with the step seen again.
TEST_F(MembersTest, CyclesEndWithCircularReference) {
  // Back to the root's own key (the empty key part means the signer).
  seal(root, "g", {{"Member", kA}, {"Member-Delegate", "g| dynamic"}});
  auto self = resolve(root);
  ASSERT_FALSE(self);
  EXPECT_EQ(self.error().kind(), Kind::CircularReference);
  // The form in which each step of the path is printed, here the root's own Seal in "g".
  const std::string r = "g/" + root.verification_key;
  EXPECT_EQ(self.error().message(), "Circular reference: " + r + " \u2192 " + r);

  // Through a second signer.
  seal(s1, "g", {{"Member-Delegate", "|" + root.verification_key}});
  seal(root, "g", {{"Member-Delegate", "|" + s1.verification_key + " dynamic"}});
  auto loop = resolve(root);
  ASSERT_FALSE(loop);
  EXPECT_EQ(loop.error().message(),
            "Circular reference: " + r + " \u2192 g/" + s1.verification_key + " \u2192 " + r);
}

// A chain of member packets linked by pinned delegates: `levels` packets
// below the root. The last one holds `last_delegate` (if any); the root
// holds `root_first` (if any) before its link down the chain.
class MemberChainTest : public MembersTest {
 protected:
  // Builds from the bottom up because each packet pins the hash of the one below, which must
  // already be stored. Level n is signed by signer(0x40 + n) and holds key_of(n). With levels = 8
  // that makes nine packets, root included, and nine members.
  void build_chain(int levels, const std::string& last_delegate,
                   const std::string& root_first = "") {
    std::vector<std::pair<std::string, std::string>> headers = {{"Member", key_of(levels)}};
    if (!last_delegate.empty()) headers.push_back({"Member-Delegate", last_delegate});
    Sealed next = seal(signer(static_cast<unsigned char>(0x40 + levels)), "g", headers);
    for (int level = levels - 1; level >= 0; --level) {
      const TestSigner below = signer(static_cast<unsigned char>(0x40 + level + 1));
      // Level 0 uses the fixture's root so that resolve(root) starts at the top of the chain.
      const TestSigner here = level == 0 ? root : signer(static_cast<unsigned char>(0x40 + level));
      headers = {{"Member", key_of(level)}};
      // root_first goes before the chain link, so it is expanded while the path is still one
      // packet deep.
      if (level == 0 && !root_first.empty()) headers.push_back({"Member-Delegate", root_first});
      headers.push_back({"Member-Delegate", "|" + pin(below, next)});
      next = seal(here, "g", headers);
    }
  }
  static std::string key_of(int level) {
    return testing::vkey_text(static_cast<unsigned char>(level + 1));
  }
};

// Nine packets, each with one Member, give nine members, and the deepest packet's member comes
// last.
TEST_F(MemberChainTest, EightLevelsBelowTheRootResolve) {
  build_chain(8, "");
  auto members = resolve(root);
  ASSERT_TRUE(members) << members.error().message();
  ASSERT_EQ(members->size(), 9u);
  EXPECT_EQ(members->back().key, key_of(8));
}

// The ninth packet's link is unpinned and not dynamic, so it is skipped without a lookup and adds
// no depth.
TEST_F(MemberChainTest, SkippedDelegateInTheNinthPacketDoesNotCount) {
  build_chain(8, "elsewhere|" + s1.verification_key);
  auto members = resolve(root);
  ASSERT_TRUE(members) << members.error().message();
  EXPECT_EQ(members->size(), 9u);
}

// Following the ninth packet's pinned link would fetch a tenth packet, one level past the limit of
// 8, so the whole resolution fails.
TEST_F(MemberChainTest, AFollowedDelegateInTheNinthPacketExceedsTheLimit) {
  const Sealed tenth = seal(s1, "g", {{"Member", kC}});
  build_chain(8, "|" + pin(s1, tenth));
  auto members = resolve(root);
  ASSERT_FALSE(members);
  EXPECT_EQ(members.error().kind(), Kind::DepthLimit);
  EXPECT_EQ(members.error().message(), "Group nesting exceeds depth limit (8)");
}

// mid is first reached one level below the root through root_first. With build_chain(7) it is met
// again as the ninth packet of the chain path. Its link to leaf then needs a tenth level, so the
// depth is checked per path rather than once per packet.
TEST_F(MemberChainTest, APacketMetAgainDeeperIsExpandedAgain) {
  // s2 is reached from the root one level down (fine) and again as the
  // ninth packet of a path, where its own delegate goes past the limit.
  const Sealed leaf = seal(s1, "g", {{"Member", kC}});
  const Sealed mid = seal(s2, "g", {{"Member", kB}, {"Member-Delegate", "|" + pin(s1, leaf)}});
  build_chain(7, "|" + pin(s2, mid), "|" + pin(s2, mid));
  auto members = resolve(root);
  ASSERT_FALSE(members);
  EXPECT_EQ(members.error().message(), "Group nesting exceeds depth limit (8)");
}

// Each of `levels` member Seals (s[0] the root) delegates `width` times to
// the next, each link granting its own tag. Unbounded, that is
// (width^levels - 1) / (width - 1) fetches.
class MemberFanOutTest : public MembersTest {
 protected:
  // Each level's Seal links width times to the next level's signer, each link granting "t" plus
  // the link's index. The last level has no links because level + 1 < levels fails there. For 8
  // levels of width 4 the formula gives (65536 - 1) / 3 = 21,845.
  void build_fan_out(int levels, int width) {
    for (int level = levels - 1; level >= 0; --level) {
      std::vector<std::pair<std::string, std::string>> headers = {{"Member", key_of(level)}};
      for (int link = 0; level + 1 < levels && link < width; ++link) {
        headers.push_back({"Member-Delegate", "|" + at(level + 1).verification_key +
                                                  " * dynamic t" + std::to_string(link)});
      }
      seal(at(level), "g", headers);
    }
  }
  // The signer and member key of each level come from different seeds, so a level's member is
  // never its own signer.
  static TestSigner at(int level) { return signer(static_cast<unsigned char>(0x60 + level)); }
  static std::string key_of(int level) {
    return testing::vkey_text(static_cast<unsigned char>(0x80 + level));
  }
};

// The expected fetch counts show each of the 8 Seals fetched once, although the unbounded count is
// 21,845. A budget below 8 fails after using exactly its limit of fetches, and it reports the
// DepthLimit kind with a fetch-limit message.
TEST_F(MemberFanOutTest, FetchesStayWithinTheBudget) {
  struct Case {
    std::string name;
    int fetch_limit;
    std::size_t fetches;
    std::string error;  // empty: resolves
  };
  const std::vector<Case> cases = {
      // 21,845 fetches unbounded; each Seal is expanded once.
      {"default budget", kMaxMemberFetches, 8, ""},
      {"budget exactly the packets", 8, 8, ""},
      {"budget one short", 7, 7, "Group membership exceeds fetch limit (7)"},
      {"budget of the root only", 1, 1, "Group membership exceeds fetch limit (1)"},
  };
  build_fan_out(8, 4);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The repository keeps every fetch across cases, so each case counts only the fetches it
    // added.
    const std::size_t before = repo.fetches().size();
    auto members = resolve_members(repo, acl::Identity(), "g", at(0).verification_key,
                                   c.fetch_limit);
    EXPECT_EQ(repo.fetches().size() - before, c.fetches);
    if (!c.error.empty()) {
      ASSERT_FALSE(members);
      EXPECT_EQ(members.error().kind(), Kind::DepthLimit);
      EXPECT_EQ(members.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(members) << members.error().message();
    ASSERT_EQ(members->size(), 8u);
    // The root's own member gets no tags, and a member reached through the first link at each
    // level carries "t0" only, the tags of its first occurrence.
    EXPECT_EQ(members->at(0), (Member{key_of(0), {}}));
    // The first link's tag at each level, and everything inherited.
    EXPECT_EQ(members->at(3), (Member{key_of(3), {"t0"}}));
  }
}

// Each case reseals root with a single header, so the first bad header ends the resolution with
// its kind and message. The cases cover a missing "|", an empty key, a space before "|",
// incomplete or bad pins, a bad group name and tags that are empty or not NFC.
TEST_F(MembersTest, MalformedHeaders) {
  const std::string k = s1.verification_key;
  const std::string tai = "1700000000:000000000";
  // Swaps the key's leading letter for "S", giving a string shaped like a Seal hash that must be
  // refused where a key is expected. The "P" version is refused as a pinned hash.
  const std::string seal_hash = "S" + k.substr(1);
  const std::string plex_hash = "P" + k.substr(1);
  struct Case {
    std::string name, value;
    Kind kind;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"Member-Delegate", "g", Kind::MalformedDelegate, "Malformed Member-Delegate: 'g'"},
      {"Member-Delegate", "| dynamic", Kind::MalformedDelegate,
       "Malformed Member-Delegate: '| dynamic'"},
      {"Member-Delegate", "g " + k + "|", Kind::MalformedDelegate,
       "Malformed Member-Delegate: 'g " + k + "|'"},
      {"Member-Delegate", "g|" + k + "/" + tai, Kind::MalformedDelegate,
       "Malformed Member-Delegate: 'incomplete pinning (need TAI and hash): '" + k + "/" + tai +
           "''"},
      {"Member-Delegate", "g|V.short.H3", Kind::InvalidDelegateKey,
       "Verifying_Key 'V.short.H3' in Member-Delegate is not 43 B64A characters"},
      {"Member-Delegate", "g|" + seal_hash, Kind::InvalidDelegateKey,
       "Verifying_Key '" + seal_hash + "' in Member-Delegate is not 43 B64A characters"},
      {"Member-Delegate", "g|nokey/" + tai + "/" + seal_hash, Kind::InvalidDelegateKey,
       "Verifying_Key 'nokey' in Member-Delegate is not 43 B64A characters"},
      {"Member-Delegate", "g|" + k + "/yesterday/" + seal_hash, Kind::MalformedDelegate,
       "Malformed Member-Delegate: 'invalid TAI 'yesterday''"},
      {"Member-Delegate", "g|" + k + "/" + tai + "/" + plex_hash, Kind::MalformedDelegate,
       "Malformed Member-Delegate: 'pinned hash must be Seal (S.), got '" + plex_hash + "''"},
      {"Member-Delegate", "g|" + k + "/" + tai + "/S.bad", Kind::MalformedDelegate,
       "Malformed Member-Delegate: 'invalid hash 'S.bad''"},
      {"Member-Delegate", "g|" + k + "/" + tai + "/" + seal_hash + "/x", Kind::MalformedDelegate,
       "Malformed Member-Delegate: 'invalid hash '" + seal_hash + "/x''"},
      {"Member-Delegate", "b#d|" + k, Kind::MalformedDelegate,
       "Malformed Member-Delegate: 'b#d|" + k + "'"},
      {"Member-Delegate", "g|" + k + " !", Kind::InvalidTags, "Invalid tags: Empty deny tag"},
      {"Member-Delegate", "g|" + k + " +", Kind::InvalidTags, "Invalid tags: Empty inherit tag"},
      {"Member-Delegate", "g|" + k + " +" + kNfdPlaceholder, Kind::InvalidTags,
       "Invalid tags: Inherit tag '" + kNfd + "' not NFC normalized"},
      {"Member-Delegate", "g|" + k + " !" + kNfdPlaceholder, Kind::InvalidTags,
       "Invalid tags: Deny tag '" + kNfd + "' not NFC normalized"},
      {"Member-Delegate", "g|" + k + " " + kNfdPlaceholder, Kind::InvalidTags,
       "Invalid tags: Tag '" + kNfd + "' not NFC normalized"},
      {"Member", "V.short.H3 admin", Kind::InvalidVerifyingKey,
       "Verifying_Key 'V.short.H3' is not 43 B64A characters"},
      {"Member", seal_hash, Kind::InvalidVerifyingKey,
       "Verifying_Key '" + seal_hash + "' is not 43 B64A characters"},
      {"Member", kA + " ok " + kNfdPlaceholder, Kind::InvalidTags,
       "Invalid tags: Tag '" + kNfd + "' not NFC normalized"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + ": " + c.value);
    seal(root, "g", {{c.name, c.value}});
    auto members = resolve(root);
    ASSERT_FALSE(members);
    EXPECT_EQ(members.error().kind(), c.kind);
    EXPECT_EQ(members.error().message(), c.message);
  }
}

// The signing key is put in every place that the malformed-header cases echo. Each message shows r
// where the key stood.
TEST_F(MembersTest, SigningKeysAreNeverEchoed) {
  const std::string key = s2.signing_key;
  // The 43 characters after the key's two-character prefix; the check below requires that none of
  // the error's full text contains them.
  const std::string body = key.substr(2, 43);
  const std::string k = s1.verification_key;
  const std::string tai = "1700000000:000000000";
  const std::string r = "&.<redacted>";
  struct Case {
    std::string name, value, message;
  };
  const std::vector<Case> cases = {
      {"Member", key + " admin", "Verifying_Key '" + r + "' is not 43 B64A characters"},
      {"Member", kA + " " + key + kNfdPlaceholder,
       "Invalid tags: Tag '" + r + "' not NFC normalized"},
      {"Member-Delegate", key, "Malformed Member-Delegate: '" + r + "'"},
      {"Member-Delegate", "g " + key + "|", "Malformed Member-Delegate: 'g " + r + "|'"},
      {"Member-Delegate", "g|" + key,
       "Verifying_Key '" + r + "' in Member-Delegate is not 43 B64A characters"},
      {"Member-Delegate", "g|" + key + "/" + tai,
       "Malformed Member-Delegate: 'incomplete pinning (need TAI and hash): '" + r + "/" + tai +
           "''"},
      {"Member-Delegate", "g|" + k + "/" + key + "/" + key,
       "Malformed Member-Delegate: 'invalid TAI '" + r + "''"},
      {"Member-Delegate", "g|" + k + "/" + tai + "/" + key,
       "Malformed Member-Delegate: 'pinned hash must be Seal (S.), got '" + r + "''"},
      {"Member-Delegate", "g|" + k + " !" + key + kNfdPlaceholder,
       "Invalid tags: Deny tag '" + r + "' not NFC normalized"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + ": " + c.value);
    seal(root, "g", {{c.name, c.value}});
    auto members = resolve(root);
    ASSERT_FALSE(members);
    EXPECT_EQ(members.error().message(), c.message);
    // full() is checked as well as message(), so the key must be kept out of any detail the error
    // carries beyond its message.
    EXPECT_EQ(vusk::Error(members.error()).full().find(body), std::string::npos);
  }
}

// resolve_members is run against a fresh repository whose get of the root's Seal either finds
// nothing or fails as fail_get sets up.
TEST_F(MembersTest, LoadErrorsAreClassified) {
  const std::string urc = "//g/admin/members/|/seal/" + root.verification_key;
  // The repository's error code decides, never its text.
  struct Case {
    ErrorCode code;
    std::string error;  // empty: nothing stored
    Kind kind;
    std::string message;
  };
  const std::vector<Case> cases = {
      {ErrorCode::NotFound, "", Kind::NoSeal, "No seal found at 'g'"},
      {ErrorCode::NotFound, "NOT_FOUND: gone", Kind::NoSeal, "No seal found at 'g'"},
      {ErrorCode::Forbidden, "FORBIDDEN: no read permission", Kind::AccessDenied,
       "Access denied to '" + urc + "'"},
      {ErrorCode::NotFound, "key not found", Kind::NoSeal, "No seal found at 'g'"},
      {ErrorCode::Internal, "database is locked", Kind::InternalError,
       "Internal error: Failed to load seal: database is locked"},
      {ErrorCode::Internal, "NOT_FOUND: Packet not found", Kind::InternalError,
       "Internal error: Failed to load seal: NOT_FOUND: Packet not found"},
      {ErrorCode::Unspecified, "FORBIDDEN: no read permission", Kind::InternalError,
       "Internal error: Failed to load seal: FORBIDDEN: no read permission"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // A new repository per case, so no Seal is stored and no failure set up by an earlier case
    // carries over.
    FakeRepository fresh;
    if (!c.error.empty()) fresh.fail_get(urc, c.code, c.error);
    auto members = resolve_members(fresh, acl::Identity(), "g", root.verification_key);
    ASSERT_FALSE(members);
    EXPECT_EQ(members.error().kind(), c.kind);
    EXPECT_EQ(members.error().message(), c.message);
  }
}

// The root Seal is read as the calling Ring2 identity, which is recorded as "#g". The nested Seal
// is read as "<internal>", so the caller's own read rights apply only to the root.
TEST_F(MembersTest, RootFetchedAsTheCallerAndNestedPacketsAsInternal) {
  seal(s1, "g", {{"Member", kB}});
  seal(root, "g", {{"Member", kA}, {"Member-Delegate", "|" + s1.verification_key + " dynamic"}});
  auto members = resolve_members(repo, acl::Ring2{"g", kA}, "g", root.verification_key);
  ASSERT_TRUE(members) << members.error().message();
  ASSERT_EQ(repo.fetches().size(), 2u);
  EXPECT_EQ(repo.fetches()[0].identity, "#g");
  EXPECT_EQ(repo.fetches()[1].identity, "<internal>");
  EXPECT_EQ(repo.fetches()[1].urc, "//g/admin/members/|/seal/" + s1.verification_key);
}

TEST_F(MembersTest, ResolveFromCoordinate) {
  const Sealed old_version = seal(root, "g", {{"Member", kA}});
  seal(root, "g", {{"Member", kB}});
  // A coordinate pinned to the older of root's two Seals resolves to that version's kA, not the
  // newer kB.
  const std::string pinned = "//g/admin/members/|/seal/" + pin(root, old_version);
  auto members = resolve_members_from_coordinate(repo, acl::Identity(), pinned);
  ASSERT_TRUE(members) << members.error().message();
  EXPECT_EQ(*members, (std::vector<Member>{{kA, {}}}));

  // A coordinate that cannot be parsed becomes an InternalError carrying the parser's message.
  auto bad = resolve_members_from_coordinate(repo, acl::Identity(), "//g/{x}");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), Kind::InternalError);
  EXPECT_EQ(bad.error().message(),
            "Internal error: Invalid coordinate: URC cannot contain curly braces");

  // Unlike resolve_members, which names only the group, the not-found and access-denied messages
  // here quote the whole coordinate.
  const std::string absent = "//g/admin/members/|/seal/" + s2.verification_key;
  auto missing = resolve_members_from_coordinate(repo, acl::Identity(), absent);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "No seal found at '" + absent + "'");

  repo.fail_get(absent, ErrorCode::Forbidden, "FORBIDDEN: no read permission");
  auto denied = resolve_members_from_coordinate(repo, acl::Identity(), absent);
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().message(), "Access denied to '" + absent + "'");

  // Without a not-found code, a "not found" text is an internal error.
  repo.fail_get(absent, ErrorCode::Unspecified, "key not found");
  auto other = resolve_members_from_coordinate(repo, acl::Identity(), absent);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(), "Internal error: Failed to load seal: key not found");
}

// Only the exact words "*" and "dynamic" are special. "!" and "+" strip one leading character, so
// "!!" denies the tag "!", and any other word, including "*x" and "dynamics", grants itself.
TEST(TagModifierParse, Table) {
  using K = TagModifier::Kind;
  struct Case {
    std::string word;
    K kind;
    std::string tag;
  };
  const std::vector<Case> cases = {
      {"*", K::InheritAll, ""},
      {"dynamic", K::Dynamic, ""},
      {"!ops", K::DenyTag, "ops"},
      {"+admin", K::InheritTag, "admin"},
      {"staff", K::GrantTag, "staff"},
      {"*x", K::GrantTag, "*x"},
      {"dynamics", K::GrantTag, "dynamics"},
      {"!!", K::DenyTag, "!"},
  };
  for (const auto& c : cases) {
    auto parsed = TagModifier::parse(c.word);
    ASSERT_TRUE(parsed) << c.word;
    EXPECT_EQ(*parsed, (TagModifier{c.kind, c.tag})) << c.word;
  }
  // A lone "!" or "+" leaves an empty tag, which is an error, not a modifier.
  EXPECT_EQ(TagModifier::parse("!").error().message(), "Empty deny tag");
  EXPECT_EQ(TagModifier::parse("+").error().message(), "Empty inherit tag");
}

// The not-found message rebuilds the full pinned coordinate from group, key, TAI and hash.
// Converting to vusk::Error keeps the message that the kind forms around its text.
TEST(MembersErrorMessage, PinnedSealNotFound) {
  EXPECT_EQ(MembersError::pinned_seal_not_found("g", "V.k", "t", "S.h").message(),
            "Pinned seal not found: //g/admin/members/|/seal/V.k/t/S.h");
  EXPECT_EQ(vusk::Error(MembersError(Kind::AccessDenied, "x")).message(), "Access denied to 'x'");
}

}  // namespace
}  // namespace vusk::vuskd
