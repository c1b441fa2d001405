/*
 * Checks the repository's store rules as pure functions: the versioned coordinate a packet is
 * stored under, the TAI future window, and the store, read, list, TIPS, detach and subscription
 * checks against an AclManager with two ring1 configs. Each check returns either a value or an
 * error whose exact message the tests compare, so the order in which a check tests its conditions
 * shows in which message wins. Every time-dependent check is given the fixed clock kNow rather
 * than reading the system time.
 */
#include "vusk/vuskd/repository/store_rules.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_keys.hpp"
#include "vusk/packet/build.hpp"
#include "vusk/packet/name_rules.hpp"
#include "vusk/packet/tai.hpp"

namespace vusk::vuskd::repository {
namespace {

using vusk::vuskd::testing::signer;

// The fixed "now" passed to every time-dependent check, so the 300-second window cases below stay
// exact.
constexpr std::uint64_t kNow = 1700000000;
const testing::TestSigner kSigner = signer(0x31);

// Ten zero-padded seconds, a colon and nine zero nanosecond digits, e.g. 1700000000 becomes
// "1700000000:000000000".
std::string tai_at(std::uint64_t seconds) { return fmt::format("{:010}:000000000", seconds); }

packet::Packet plex_at(std::string_view group, std::string_view location, std::string_view tai) {
  auto bytes = packet::create_plex(group, "app", location, tai, {}, "data");
  EXPECT_TRUE(bytes) << bytes.error().message();
  // The packet was just built here, so it is wrapped without re-validation.
  return packet::Packet::from_trusted(*bytes);
}

packet::Packet seal_at(std::string_view group, std::string_view location, std::string_view tai) {
  auto bytes = packet::create_seal(kSigner.signing_key, group, "app", location, tai, {}, "data");
  EXPECT_TRUE(bytes) << bytes.error().message();
  return packet::Packet::from_trusted(*bytes);
}

// "anyone" may read and list under //u/ but not write; "alice" may also write there and lists key
// 1 as member, while no config names group "g" or key 9.
acl::AclManager manager() {
  acl::AclManager m;
  EXPECT_TRUE(m.load_ring1_config_from_headers(
      "anyone", {{"ACL-Rule", "r.l //u/"}, {"Ring1-Name", "anyone"}}, std::nullopt));
  EXPECT_TRUE(m.load_ring1_config_from_headers(
      "alice",
      {{"ACL-Rule", "rwl //u/"}, {"Member", testing::vkey_text(1)}, {"Ring1-Name", "alice"}},
      std::nullopt));
  return m;
}

const acl::Identity kAlice = acl::Ring1{"alice", true};
const acl::Identity kAnyone = acl::Ring1{"anyone", true};
const acl::Identity kRing0 = acl::Ring1{"ring0", true};
// Key 9 is in no config, which is what makes the guest's checks fail with a membership error
// rather than a refusal.
const acl::Identity kGuest = acl::Ring2Guest{"g", testing::vkey_text(9)};

TEST(VersionedCoordinate, PlexSealAndOthers) {
  const std::string tai = tai_at(kNow);
  const packet::Packet plex = plex_at("u", "a/b", tai);
  auto plex_vc = versioned_coordinate(plex);
  ASSERT_TRUE(plex_vc);
  // A plex coordinate is the URC path, "|/plex/", the TAI and the packet hash; a seal adds its
  // verification key before the TAI.
  EXPECT_EQ(*plex_vc, "//u/app/a/b/|/plex/" + tai + "/" + std::string(plex.pkt_hash()));

  const packet::Packet seal = seal_at("u", "a/b", tai);
  auto seal_vc = versioned_coordinate(seal);
  ASSERT_TRUE(seal_vc);
  EXPECT_EQ(*seal_vc, "//u/app/a/b/|/seal/" + kSigner.verification_key + "/" + tai + "/" +
                          std::string(seal.pkt_hash()));

  // A top-level blob has no versioned coordinate.
  EXPECT_FALSE(versioned_coordinate(packet::Packet::from_trusted(*packet::create_blob("x"))));
}

TEST(StoreRules, TaiWindow) {
  struct Case {
    std::string tai;
    std::string error;
  };
  // The limit is kNow + 300 seconds inclusive, and any nanoseconds within that last second still
  // pass; one second more fails, and there is no lower bound, so TAI 0 passes.
  const std::vector<Case> cases = {
      {tai_at(kNow + 300), ""},
      {"1700000300:999999999", ""},
      {tai_at(kNow + 301), "TAI_IN_FUTURE"},
      {tai_at(0), ""},
      {"9999999999:999999999", "TAI_IN_FUTURE"},
  };
  for (const auto& c : cases) {
    auto result = check_tai_not_in_future(c.tai, kNow);
    EXPECT_EQ(bool(result), c.error.empty()) << c.tai;
    if (!result) {
      EXPECT_EQ(result.error().message(), c.error);
    }
  }
  // A malformed TAI fails with the TAI parser's own message.
  auto malformed = check_tai_not_in_future("1700000000", kNow);
  ASSERT_FALSE(malformed);
  EXPECT_EQ(malformed.error().message(), packet::parse_tai("1700000000").error().message());
}

TEST(StoreRules, CheckStoreTable) {
  const acl::AclManager m = manager();
  const std::string now = tai_at(kNow);
  const std::string future = tai_at(kNow + 301);
  const packet::Packet blob = packet::Packet::from_trusted(*packet::create_blob("x"));
  const packet::Packet null_packet =
      packet::Packet::from_trusted(*packet::create_null_with_headers({}, ""));
  const packet::Packet writable = plex_at("u", "x", now);
  const packet::Packet elsewhere = plex_at("v", "x", now);
  const packet::Packet admin = plex_at("repo", "x", now);
  const packet::Packet sealed = seal_at("u", "x", now);
  struct Case {
    std::string label;
    packet::Packet packet;
    acl::Identity identity;
    std::string error;  // empty: accepted
  };
  // The default Identity() is the one these cases label internal: it skips permission checks and
  // may store blobs, but still gets the TAI check.
  const std::vector<Case> cases = {
      {"null", null_packet, acl::Identity(), "Null packets cannot be stored"},
      {"future before permission", plex_at("v", "x", future), kAnyone, "TAI_IN_FUTURE"},
      {"future internal", seal_at("u", "x", future), acl::Identity(), "TAI_IN_FUTURE"},
      {"blob internal", blob, acl::Identity(), ""},
      {"blob ring0", blob, kRing0,
       "FORBIDDEN: top-level Blob STORE is not allowed; wrap blob in Plex or Seal"},
      {"writable", writable, kAlice, ""},
      {"sealed", sealed, kAlice, ""},
      {"no write", writable, kAnyone,
       "FORBIDDEN: no write permission for versioned-coordinate '" +
           *versioned_coordinate(writable) + "'"},
      {"check error as it is", elsewhere, kGuest,
       "UNAUTHORIZED not a member: '" + testing::vkey_text(9) + "' not in group 'g'"},
      {"internal anywhere", elsewhere, acl::Identity(), ""},
      {"unsigned admin plex stored", admin, kRing0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto result = check_store(c.packet, c.identity, m, kNow);
    if (!c.error.empty()) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(result) << result.error().message();
    // On success the result is empty for a blob and otherwise the coordinate the packet is stored
    // under.
    if (c.packet.packet_type() == packet::PacketType::Blob) {
      EXPECT_FALSE(*result);
    } else {
      EXPECT_EQ(*result, *versioned_coordinate(c.packet));
    }
  }
}

TEST(StoreRules, ReadAndListRefusals) {
  const acl::AclManager m = manager();
  EXPECT_TRUE(check_read_permission(m, kAnyone, "//u/x"));
  // The internal identity may read under //repo/admin although no config grants it.
  EXPECT_TRUE(check_read_permission(m, acl::Identity(), "//repo/admin/ring1/ring0/keys"));
  EXPECT_EQ(check_read_permission(m, kAnyone, "//v/x").error().message(),
            "FORBIDDEN: no read permission");
  EXPECT_EQ(check_list_permission(m, kAnyone, "//v/").error().message(),
            "FORBIDDEN: no list permission");
  EXPECT_TRUE(check_list_permission(m, kAnyone, "//u/"));
  // An error of the check itself is not turned into a refusal.
  EXPECT_EQ(check_read_permission(m, kGuest, "//v/x").error().message(),
            "UNAUTHORIZED not a member: '" + testing::vkey_text(9) + "' not in group 'g'");
}

TEST(StoreRules, TipsUrc) {
  struct Case {
    std::string urc;
    std::string error;
  };
  // TIPS takes only a coordinate that ends with '/'; a seal version suffix is allowed, a plex one
  // is not, and a hash URC is refused.
  const std::vector<Case> cases = {
      {"//g/a/l/", ""},
      {"//g/", ""},
      {"//", ""},
      {"//g/a/l/|/seal/", ""},
      {"////" + std::string(packet::Packet::from_trusted(*packet::create_blob("x")).pkt_hash()),
       "MALFORMED_URC: TIPS requires Index method (coordinate), not hash"},
      {"//g/a/l", "MALFORMED_URC: TIPS coordinate must end with /"},
      {"//g/a/l/|/plex/",
       "INVALID_COORDINATE_VERSION: |/plex/ coordinate version not allowed in TIPS"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.urc);
    auto urc = packet::URC::parse(c.urc);
    ASSERT_TRUE(urc) << urc.error().message();
    auto result = check_tips_urc(*urc);
    EXPECT_EQ(bool(result), c.error.empty());
    if (!result) {
      EXPECT_EQ(result.error().message(), c.error);
    }
  }
}

TEST(StoreRules, DetachAndSubscriptions) {
  const std::string hash = std::string(plex_at("u", "x", tai_at(kNow)).pkt_hash());
  const std::string forbidden = "FORBIDDEN: ring0 identity required";
  // Only the internal identity and kRing0 may detach; a Ring1 named "ring0" with the flag false is
  // refused like any other.
  EXPECT_TRUE(check_detach(acl::Identity(), hash));
  EXPECT_TRUE(check_detach(kRing0, hash));
  EXPECT_EQ(check_detach(acl::Ring1{"ring0", false}, hash).error().message(), forbidden);
  EXPECT_EQ(check_detach(kAlice, hash).error().message(), forbidden);
  // The identity is checked before the hash.
  EXPECT_EQ(check_detach(kAnyone, "junk").error().message(), forbidden);
  const std::string key = kSigner.verification_key;
  // A verification key parses as a typed text but is no hash, so the validator's message is
  // returned inside MALFORMED_HASH with a trailing space.
  auto malformed = check_detach(kRing0, key);
  ASSERT_FALSE(malformed);
  EXPECT_EQ(malformed.error().message(),
            "MALFORMED_HASH (" + key +
                "): " + packet::validate_t_b64a_h3_("BPS", key).error().message() + " ");

  EXPECT_TRUE(check_watch_prefix("//"));
  EXPECT_EQ(check_watch_prefix("/u").error().message(),
            "WATCH prefix must be coordinate starting with '//', got: '/u'");

  // A signing key given where a hash or prefix belongs is not echoed.
  const std::string secret = kSigner.signing_key;
  EXPECT_EQ(check_detach(kRing0, secret).error().message(),
            "MALFORMED_HASH (&.<redacted>): " +
                packet::validate_t_b64a_h3_("BPS", secret).error().message() + " ");
  // None of the key's text after its two-character prefix appears anywhere in the message.
  EXPECT_EQ(check_detach(kRing0, secret).error().message().find(secret.substr(2, 43)),
            std::string::npos);
  EXPECT_EQ(check_watch_prefix(secret).error().message(),
            "WATCH prefix must be coordinate starting with '//', got: '&.<redacted>'");

  EXPECT_TRUE(check_audit_subscriber(acl::Identity()));
  EXPECT_TRUE(check_audit_subscriber(kRing0));
  for (const acl::Identity& other : {kAlice, acl::Identity(acl::Ring1{"ring0", false}),
                                     acl::Identity(acl::Ring2{"g", key}), kGuest}) {
    EXPECT_EQ(check_audit_subscriber(other).error().message(),
              "ERROR ACCESS_DENIED ring0 identity required");
  }
  // The internal identity may subscribe to the audit log, but only ring0's subscription is itself
  // logged.
  EXPECT_TRUE(logs_audit_subscription(kRing0));
  EXPECT_FALSE(logs_audit_subscription(acl::Identity()));
}

TEST(StoreRules, LineTexts) {
  // An audit line is '|', a marker, the command, then the identity ("@name" for ring1,
  // "guest#group" for a guest) and the target, separated by '|'.
  EXPECT_EQ(audit_line(command::kStore, kAlice, "//u/x"), "|\xF0\x9F\x96\xA7STORE|@alice|//u/x");
  // The literal is split because a following hex letter such as 'D' or 'A' would otherwise become
  // part of the \xA7 escape.
  EXPECT_EQ(audit_line(command::kDetach, kGuest, "P.h"),
            "|\xF0\x9F\x96\xA7"
            "DETACH|guest#g|P.h");
  EXPECT_EQ(audit_line(command::kAudit, kRing0, "ALL"),
            "|\xF0\x9F\x96\xA7"
            "AUDIT|@ring0|ALL");
  // Watch lines mark stored coordinates with "+ " and detached ones with "- ".
  EXPECT_EQ(watch_line_stored("//u/x/|/plex/t/h"), "+ //u/x/|/plex/t/h");
  EXPECT_EQ(watch_line_detached("//u/x/|/plex/t/h"), "- //u/x/|/plex/t/h");
}

}  // namespace
}  // namespace vusk::vuskd::repository
