/*
 * Tests the checks applied to setup packets before their headers configure access control. Ring1
 * setups are checked against the ring0 key state, which is bootstrap, a known oldest key or no
 * readable key, and ring0's own setup may be signed by any ring0 key. Ring2 setups follow the same
 * signer rules; their headers are then extracted and merged into a copy of an AclManager. The
 * tests also show that the signer check ignores the names inside a packet, and that those names
 * are refused later, on load or merge.
 */
#include "vusk/vuskd/repository/setup_validation.hpp"

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_keys.hpp"
#include "vusk/packet/build.hpp"
#include "vusk/packet/packet.hpp"
#include "vusk/packet/tai.hpp"

namespace vusk::vuskd::repository::setup_validation {
namespace {

using vusk::vuskd::testing::signer;
using vusk::vuskd::testing::TestSigner;

// Three distinct test signers: kOldest is the key oldest() reports, kYounger passes kIsRing0Key
// without being the oldest, and kStranger passes neither.
const TestSigner kOldest = signer(0x20);   // the repository key
const TestSigner kYounger = signer(0x21);  // a second ring0 key
const TestSigner kStranger = signer(0x22);

// Ring0 membership predicate for the ring1 checks; only kOldest and kYounger count, which is what
// lets ring0's own setup be signed by kYounger.
const IsRing0Key kIsRing0Key = [](std::string_view key) {
  return key == kOldest.verification_key || key == kYounger.verification_key;
};

std::vector<packet::HeaderPair> view(const acl::HeaderPairs& headers) {
  std::vector<packet::HeaderPair> pairs;
  for (const auto& [name, value] : headers) pairs.push_back({name, value});
  return pairs;
}

// A signed Seal with app admin, a fixed TAI and an empty body, so the header pairs it yields are
// known exactly.
std::string sealed(const TestSigner& by, std::string_view group, std::string_view location,
                   const acl::HeaderPairs& headers = {}) {
  auto bytes = packet::create_seal(by.signing_key, group, "admin", location, "1700000000:000000000",
                                   view(headers), "");
  EXPECT_TRUE(bytes) << bytes.error().message();
  return *bytes;
}

// Built from the same fields, but without any signing key.
std::string plex(std::string_view group, std::string_view location) {
  auto bytes = packet::create_plex(group, "admin", location, "1700000000:000000000", {}, "");
  EXPECT_TRUE(bytes) << bytes.error().message();
  return *bytes;
}

// A Seal mark line over a Plex: a Seal without any Seal-By line.
std::string seal_without_seal_by() {
  std::string bytes = plex("repo", "ring1/alice/setup");
  bytes[6] = 'S';
  return bytes;
}

// The ring0 state in which the oldest key is known and is kOldest.
Ring0Key oldest() { return Ring0OldestKey{kOldest.verification_key}; }

TEST(SetupValidation, Ring1Signers) {
  const std::string alice_setup = "ring1/alice/setup";
  struct Case {
    std::string label;
    std::string ring1;
    std::string packet;
    Ring0Key ring0;
    std::string error;  // empty: accepted
  };
  const std::string oldest_key = kOldest.verification_key;
  // The cases pin down these rules. During bootstrap any packet passes, even a Plex or a
  // stranger's Seal. With a known oldest key, an ordinary ring1 setup must be a Seal by exactly
  // that key, while ring0's setup may be signed by any key kIsRing0Key accepts. NoRing0Key refuses
  // both kinds, and names that differ from ring0 only in case or by a suffix get the ordinary
  // rule.
  const std::vector<Case> cases = {
      {"bootstrap plex", "alice", plex("repo", alice_setup), BootstrapInProgress{}, ""},
      {"bootstrap any signer", "alice", sealed(kStranger, "repo", alice_setup),
       BootstrapInProgress{}, ""},
      {"oldest", "alice", sealed(kOldest, "repo", alice_setup), oldest(), ""},
      {"younger ring0 key", "alice", sealed(kYounger, "repo", alice_setup), oldest(),
       "setup must be signed by ring0's oldest key '" + oldest_key + "', but was signed by '" +
           kYounger.verification_key + "'"},
      {"plex", "alice", plex("repo", alice_setup), oldest(), "setup must be a Seal packet"},
      {"no Seal-By", "alice", seal_without_seal_by(), oldest(), "Seal missing Seal-By header"},
      // Fails closed: no readable key is not the bootstrap.
      {"no key readable", "alice", sealed(kOldest, "repo", alice_setup), NoRing0Key{},
       "setup for alice cannot be checked: no ring0 key is readable"},
      {"no key readable plex", "alice", plex("repo", alice_setup), NoRing0Key{},
       "setup for alice cannot be checked: no ring0 key is readable"},
      {"ring0 by younger key", "ring0", sealed(kYounger, "repo", "ring1/ring0/setup"), oldest(),
       ""},
      {"ring0 by stranger", "ring0", sealed(kStranger, "repo", "ring1/ring0/setup"), oldest(),
       "ring0 setup must be self-signed, but Seal-By '" + kStranger.verification_key +
           "' is not a ring0 key"},
      {"ring0 plex", "ring0", plex("repo", "ring1/ring0/setup"), oldest(),
       "ring0 setup must be a Seal packet"},
      {"ring0 bootstrap", "ring0", plex("repo", "ring1/ring0/setup"), BootstrapInProgress{}, ""},
      {"ring0 no key readable", "ring0", sealed(kOldest, "repo", "ring1/ring0/setup"), NoRing0Key{},
       "ring0 setup for ring0 cannot be checked: no ring0 key is readable"},
      // Only exactly "ring0" is ring0.
      {"Ring0", "Ring0", sealed(kYounger, "repo", "ring1/Ring0/setup"), oldest(),
       "setup must be signed by ring0's oldest key '" + oldest_key + "', but was signed by '" +
           kYounger.verification_key + "'"},
      {"ring0x", "ring0x", sealed(kYounger, "repo", "ring1/ring0x/setup"), oldest(),
       "setup must be signed by ring0's oldest key '" + oldest_key + "', but was signed by '" +
           kYounger.verification_key + "'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto result = validate_ring1_setup_signature(c.ring1, c.packet, c.ring0, kIsRing0Key);
    if (c.error.empty()) {
      EXPECT_TRUE(result) << result.error().message();
    } else {
      // ASSERT ends the whole test here, so the error of a case that was wrongly accepted is never
      // read.
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message(), c.error);
    }
  }
}

// Ring2 failures carry the INVALID config prefix, and the no-key message names the group, here g.
TEST(SetupValidation, Ring2SignersFailWithTheInvalidConfigPrefix) {
  struct Case {
    std::string label;
    std::string packet;
    Ring0Key ring0;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"plex", plex("g", "setup"), oldest(), "INVALID config: ring2 setup must be a Seal packet"},
      {"younger", sealed(kYounger, "g", "setup"), oldest(),
       "INVALID config: ring2 setup must be signed by ring0's oldest key '" +
           kOldest.verification_key + "', but was signed by '" + kYounger.verification_key + "'"},
      {"no key readable", sealed(kOldest, "g", "setup"), NoRing0Key{},
       "INVALID config: ring2 setup for g cannot be checked: no ring0 key is readable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto pairs = validate_ring2_and_extract_headers("g", c.packet, c.ring0);
    ASSERT_FALSE(pairs);
    EXPECT_EQ(pairs.error().message(), c.error);
  }
}

// Expected: the custom headers as the packet holds them, then the Group, App, Location and TAI
// pairs from its coordinate.
TEST(SetupValidation, Ring2HeaderPairsInPacketOrderThenCoordinate) {
  const std::string packet =
      sealed(kOldest, "g", "setup",
             {{"Ring2-Name", "g"}, {"ACL-Rule", "rwl //g/"}, {"ACL-Rule", "r.. //g/a"}});
  auto pairs = validate_ring2_and_extract_headers("g", packet, oldest());
  ASSERT_TRUE(pairs) << pairs.error().message();
  EXPECT_EQ(*pairs, (acl::HeaderPairs{{"ACL-Rule", "rwl //g/"},
                                      {"ACL-Rule", "r.. //g/a"},
                                      {"Ring2-Name", "g"},
                                      {"Group", "g"},
                                      {"App", "admin"},
                                      {"Location", "setup"},
                                      {"TAI", "1700000000:000000000"}}));

  // While bootstrapping even a plain Plex passes.
  auto bootstrap =
      validate_ring2_and_extract_headers("g", plex("g", "setup"), BootstrapInProgress{});
  ASSERT_TRUE(bootstrap) << bootstrap.error().message();
  // A Plex with no custom headers yields just the four coordinate pairs.
  EXPECT_EQ(bootstrap->size(), 4u);
}

TEST(SetupValidation, MergeRing2IntoACopy) {
  acl::AclManager original;
  ASSERT_TRUE(original.load_ring2_config_from_headers(
      "g", {{"ACL-Rule", "rwl //g/"}, {"Ring2-Name", "g"}}));
  ASSERT_TRUE(original.load_ring2_config_from_headers("h", {{"Ring2-Name", "h"}}));
  // Kept so operator== can show that neither merge touches original.
  const acl::AclManager before = original;

  auto refused = merge_ring2_into_acl(original, "g", {{"ACL-Rule", "r.. //g/"}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Missing Ring2-Name header");
  EXPECT_EQ(original, before);

  // merge returns a new manager in which g's config is replaced. Its rules are empty because the
  // new headers hold no ACL-Rule, while h's config is kept.
  auto merged = merge_ring2_into_acl(original, "g", {{"Ring2-Name", "g"}});
  ASSERT_TRUE(merged) << merged.error().message();
  EXPECT_TRUE(merged->get_ring2_config("g")->acl.rules.empty());
  ASSERT_NE(merged->get_ring2_config("h"), nullptr);
  EXPECT_EQ(original, before);
}

// A setup signed correctly but stored under another ring1 or group passes
// the signer check and is refused when it is loaded.
TEST(SetupValidation, MisplacedSetupsAreRefusedWhenLoaded) {
  // A Seal signed by the oldest key and stored at alice's setup location, but naming bob in
  // Ring1-Name.
  const std::string bobs = sealed(kOldest, "repo", "ring1/alice/setup",
                                  {{"Member", kStranger.verification_key}, {"Ring1-Name", "bob"}});
  // The signer check alone accepts it, since it does not compare Ring1-Name with the coordinate.
  ASSERT_TRUE(validate_ring1_setup_signature("alice", bobs, oldest(), kIsRing0Key));
  acl::HeaderPairs headers;
  // The packet's custom headers, turned into owned strings for the loader.
  for (const auto& pair : packet::Packet::from_trusted_view(bobs).unpack().custom_headers()) {
    headers.emplace_back(std::string(pair.name), std::string(pair.value));
  }
  acl::AclManager manager;
  // Loading compares Ring1-Name with the ring1 it is loaded for.
  auto loaded = manager.load_ring1_config_from_headers("alice", headers, known_key(oldest()));
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().message(),
            "INVALID config: Ring1-Name 'bob' doesn't match coordinate ring1 'alice'");
  auto check = manager.check_permission(acl::Ring1{"alice", true}, acl::AclOperation::Read, "//u/");
  ASSERT_FALSE(check);
  // A failed load is kept: a later permission check for alice reports it, wrapped with the ring1's
  // name.
  EXPECT_EQ(check.error().message(),
            "INVALID config: for alice (" + loaded.error().message() + ")");

  const std::string hs = sealed(kOldest, "h", "setup", {{"Ring2-Name", "h"}});
  // Extraction checks only the signer, so h's setup passes for group g; the name mismatch is
  // caught by the merge.
  auto pairs = validate_ring2_and_extract_headers("g", hs, oldest());
  ASSERT_TRUE(pairs) << pairs.error().message();
  auto merged = merge_ring2_into_acl(acl::AclManager(), "g", *pairs);
  ASSERT_FALSE(merged);
  EXPECT_EQ(merged.error().message(), "Ring2-Name 'h' doesn't match expected 'g'");
}

// known_key yields a key only in the Ring0OldestKey state; bootstrap and no readable key give
// none.
TEST(SetupValidation, KnownKeyOnlyWhenKnown) {
  EXPECT_EQ(known_key(oldest()), kOldest.verification_key);
  EXPECT_FALSE(known_key(BootstrapInProgress{}));
  EXPECT_FALSE(known_key(NoRing0Key{}));
}

}  // namespace
}  // namespace vusk::vuskd::repository::setup_validation
