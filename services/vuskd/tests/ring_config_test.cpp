/*
 * Checks how Ring1Config and Ring2Config are built from header pairs, and how the ring1 member key
 * is derived. Table tests run each header list through from_headers and compare either the exact
 * error message or the accepted config's members, ACL name, expiry, validity and rule count. Other
 * Ring1 tests check that token text and signing keys appear in errors only as <redacted>, and that
 * a malformed expiry keeps its parse error as a cause. The derivation tests rebuild the member key
 * from the text "<token>/<name>/<repo key>" and pin one known vector.
 */
#include "vusk/vuskd/acl/ring_config.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_keys.hpp"

namespace vusk::vuskd::acl {
namespace {

using vusk::vuskd::testing::vkey_text;

// Fixed-seed keys shared by all cases. kRepoKey is passed to from_headers as the repository key,
// and kToken is the derived half of Ring1-Secret-Token values written as "<kToken> <secret>".
const std::string kRepoKey = vkey_text(0x42);
const std::string kMemberA = vkey_text(0x01);
const std::string kMemberB = vkey_text(0x02);
const std::string kToken = vkey_text(0x07);
// An '&' signing key, used only to show that it is refused as a Member and redacted in the error
// text.
const std::string kSigningKey = vusk::vuskd::testing::signer(0x08).signing_key;

// One refusal row; with_repo_key false makes the loop pass std::nullopt as the repository key,
// which only the "token without repo key" row does.
struct Ring1Case {
  std::string label;
  std::string coordinate_name;
  HeaderPairs headers;
  std::string error;  // empty: accepted
  bool with_repo_key = true;
};

// Several rows carry no Ring1-Name at all, yet fail on their Member, expiry or token value, so a
// bad header value is reported before the missing-name check is reached.
TEST(Ring1ConfigFromHeaders, Refusals) {
  // Exactly 128 bytes: "long name" adds one byte to reach 129 and is refused, while Accepted uses
  // this 128-byte name as it stands and passes.
  const std::string name128(128, 'n');
  // Rows show the parsing rules: a Member value must be one word, and the overlong UTF-8 form of a
  // blank does not split it, so that value reaches the 48-char check whole. A verification key is
  // echoed in full, a signing key as "&.<redacted>", and token text only as "<redacted>". For
  // anyone, a token is refused just as a Member is.
  const std::vector<Ring1Case> cases = {
      {"no headers", "alice", {}, "INVALID config: Missing Ring1-Name"},
      {"name and rule only",
       "alice",
       {{"ACL-Rule", "rwl //u/"}, {"Ring1-Name", "alice"}},
       "INVALID config: Ring1-Secret-Token or Member headers required for ring1"},
      {"guest with member",
       "guest",
       {{"Member", kMemberA}, {"Ring1-Name", "guest"}},
       "INVALID config: guest ring1 cannot have Member headers"},
      {"anyone with token",
       "anyone",
       {{"Ring1-Name", "anyone"}, {"Ring1-Secret-Token", kToken + " pw"}},
       "INVALID config: anyone ring1 cannot have Member headers"},
      {"member with second word",
       "alice",
       {{"Member", kMemberA + " admin"}},
       "INVALID config: Member header must have exactly one verification key, got: " + kMemberA +
           " admin"},
      {"signing key with a tag",
       "alice",
       {{"Member", kSigningKey + " admin"}},
       "INVALID config: Member header must have exactly one verification key, got: &.<redacted> "
       "admin"},
      {"member is a signing key",
       "alice",
       {{"Member", kSigningKey}},
       "INVALID config: Member verification key must be V.xxx.H3 format (48 chars), got: "
       "&.<redacted>"},
      {"overlong blank does not split",
       "alice",
       {{"Member", kMemberA + "\xC0\xA0" "admin"}},
       "INVALID config: Member verification key must be V.xxx.H3 format (48 chars), got: " +
           kMemberA + "\xC0\xA0" "admin"},
      {"empty member",
       "alice",
       {{"Member", ""}},
       "INVALID config: Member header must have exactly one verification key, got: "},
      {"short member",
       "alice",
       {{"Member", "V.abc.H3"}},
       "INVALID config: Member verification key must be V.xxx.H3 format (48 chars), got: V.abc.H3"},
      {"delegate",
       "alice",
       {{"Member", kMemberA}, {"Member-Delegate", "g|"}},
       "INVALID config: Member-Delegate is not supported for Ring1"},
      {"expiry",
       "alice",
       {{"Ring1-Expire", "tomorrow"}},
       "INVALID config: Malformed Ring1-Expire TAI"},
      {"token without blank",
       "alice",
       {{"Ring1-Secret-Token", kToken}},
       "INVALID config: Ring1-Secret-Token must be 'V.<derived>.H3 <secret>' format, got: "
       "<redacted>"},
      {"token not V",
       "alice",
       {{"Ring1-Secret-Token", "&" + kToken.substr(1) + " pw"}},
       "INVALID config: Ring1-Secret-Token derived token must be V.<b64a>.H3 format, got: "
       "<redacted>"},
      {"token short",
       "alice",
       {{"Ring1-Secret-Token", "V.abc.H3 pw"}},
       "INVALID config: Ring1-Secret-Token derived token must be 48 chars, got 8 chars: "
       "<redacted>"},
      {"token not b64a",
       "alice",
       {{"Ring1-Secret-Token", "V." + std::string(43, '!') + ".H3 pw"}},
       "INVALID config: Ring1-Secret-Token derived token decode failed: "},
      {"token empty secret",
       "alice",
       {{"Ring1-Secret-Token", kToken + " "}},
       "INVALID config: Ring1-Secret-Token original secret cannot be empty"},
      {"token without repo key",
       "alice",
       {{"Ring1-Name", "alice"}, {"Ring1-Secret-Token", kToken + " pw"}},
       "INVALID config: Ring1-Secret-Token requires repo_vkey for adhoc key derivation",
       false},
      {"empty name",
       "alice",
       {{"Member", kMemberA}, {"Ring1-Name", ""}},
       "INVALID config: Ring1-Name cannot be empty"},
      {"long name",
       name128 + "x",
       {{"Member", kMemberA}, {"Ring1-Name", name128 + "x"}},
       "INVALID config: Ring1-Name exceeds 128 bytes"},
      {"slash in name",
       "a/b",
       {{"Member", kMemberA}, {"Ring1-Name", "a/b"}},
       "INVALID config: Ring1-Name cannot contain / { } |"},
      {"dots",
       "..",
       {{"Member", kMemberA}, {"Ring1-Name", ".."}},
       "INVALID config: Ring1-Name cannot be '.' or '..'"},
      {"name mismatch",
       "alice",
       {{"Member", kMemberA}, {"Ring1-Name", "bob"}},
       "INVALID config: Ring1-Name 'bob' doesn't match coordinate ring1 'alice'"},
      // The last Ring1-Name counts.
      {"second name counts",
       "alice",
       {{"Member", kMemberA}, {"Ring1-Name", "alice"}, {"Ring1-Name", "bob"}},
       "INVALID config: Ring1-Name 'bob' doesn't match coordinate ring1 'alice'"},
      {"rules unsorted",
       "alice",
       {{"ACL-Rule", "rwl //u/b"},
        {"ACL-Rule", "rwl //u/a"},
        {"Member", kMemberA},
        {"Ring1-Name", "alice"}},
       "INVALID config: ACL-Rule headers not sorted by path"},
      {"bad rule",
       "alice",
       {{"ACL-Rule", "rwl u/"}, {"Member", kMemberA}, {"Ring1-Name", "alice"}},
       "INVALID config: ACL-Rule path must start with '//' (e.g., '//group/app/location') "
       "(INVALID config: Rule path must start with '//' (e.g., '//group/app/location'))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The first argument is the ring1 name taken from the coordinate; Ring1-Name must equal it.
    auto config = Ring1Config::from_headers(
        c.coordinate_name, c.headers,
        c.with_repo_key ? std::optional<std::string_view>(kRepoKey) : std::nullopt);
    ASSERT_FALSE(config);
    // The decoder's own wording is not ours to fix; only our part of it.
    EXPECT_EQ(config.error().message().substr(0, c.error.size()), c.error);
    // This row's message ends with the decoder's own text after "decode failed: ", so only its
    // prefix is compared; every other row must match exactly.
    if (c.label != "token not b64a") {
      EXPECT_EQ(config.error().message(), c.error);
    }
  }
}

// Two links in the chain: the outer "Malformed Ring1-Expire TAI" error and the TAI parse error
// beneath it.
TEST(Ring1ConfigFromHeaders, MalformedExpiryKeepsTheParseErrorAsCause) {
  auto config = Ring1Config::from_headers("alice", {{"Ring1-Expire", "nope"}}, kRepoKey);
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error().chain().size(), 2u);
}

TEST(Ring1ConfigFromHeaders, SecretsAreNeverEchoed) {
  // Each value fails at a different check: no blank (format), an 8-char derived part (length), and
  // an '&' type (V form).
  const std::vector<std::string> values = {"hunter2hunter2", "V.abc.H3 hunter2",
                                           "&" + kToken.substr(1) + " hunter2"};
  for (const std::string& value : values) {
    auto config = Ring1Config::from_headers("alice", {{"Ring1-Secret-Token", value}}, kRepoKey);
    ASSERT_FALSE(config);
    EXPECT_FALSE(config.error().mentions("hunter2")) << config.error().full();
    // The token half is the text before the first blank; for the value with no blank, find returns
    // npos and substr keeps the whole value.
    EXPECT_FALSE(config.error().mentions(value.substr(0, value.find(' '))));
  }
}

TEST(Ring1ConfigFromHeaders, Accepted) {
  // anyone and guest need no members.
  for (const char* name : {"anyone", "guest"}) {
    // No repository key is given, since neither name uses a token; "r.l" is a three-byte ops
    // field.
    auto config = Ring1Config::from_headers(name, {{"ACL-Rule", "r.l //u/"}, {"Ring1-Name", name}},
                                            std::nullopt);
    ASSERT_TRUE(config) << config.error().message();
    EXPECT_TRUE(config->members.empty());
    EXPECT_EQ(config->acl.rules.size(), 1u);
  }

  // Members in header order, then the keys derived from tokens; a secret
  // may hold blanks; a 48-byte V. text is taken as it stands.
  const std::string odd_member = "V." + std::string(43, '!') + ".H3";
  const std::string name128(128, 'n');
  // Two equal rule paths count as sorted, and both rules are kept. Of the two Ring1-Name headers
  // the last one, name128, matches the coordinate. The padded Member comes out trimmed, the secret
  // is everything after the first blank, and Unknown-Header is ignored.
  auto config =
      Ring1Config::from_headers(name128,
                                {{"ACL-Rule", "r.. //u/"},
                                 {"ACL-Rule", "r.. //u/"},
                                 {"Member", kMemberB},
                                 {"Member", "  " + odd_member + " "},
                                 {"Ring1-Expire", "9999999999:000000000"},
                                 {"Ring1-Name", "first"},
                                 {"Ring1-Name", name128},
                                 {"Ring1-Secret-Token", kToken + " a secret with  blanks"},
                                 {"Unknown-Header", "ignored"}},
                                kRepoKey);
  ASSERT_TRUE(config) << config.error().message();
  // The key derived from the token comes last in members; it is built from the token's derived
  // half, the ring1 name and the repository key, and the secret text is not an input to this call.
  auto derived = derive_ring1_member_key(kToken, name128, kRepoKey);
  ASSERT_TRUE(derived);
  EXPECT_EQ(config->members, (std::vector<std::string>{kMemberB, odd_member, *derived}));
  EXPECT_EQ(config->acl.name, name128);
  // The expiry is kept as the TAI text the header gave.
  EXPECT_EQ(config->acl.expires, "9999999999:000000000");
  EXPECT_TRUE(config->acl.valid);
  EXPECT_EQ(config->acl.rules.size(), 2u);
}

TEST(Ring1ConfigFromHeaders, DerivedMemberKeyIsThatOfTheTokenText) {
  auto derived = derive_ring1_member_key(kToken, "alice", kRepoKey);
  ASSERT_TRUE(derived);
  // The derivation input is plain text joined with '/', in the order token, ring1 name, repository
  // key.
  const std::string text = kToken + "/alice/" + kRepoKey;
  auto signing = vsb3::derive_key_from_secret(as_bytes(text));
  ASSERT_TRUE(signing);
  auto vk = vsb3::get_verification_key(*signing);
  ASSERT_TRUE(vk);
  EXPECT_EQ(*derived, vsb3::t_b64a_h3_encode('V', *vk));
  // The token, the ring1 and the repository key all count.
  EXPECT_NE(*derived, *derive_ring1_member_key(kToken, "bob", kRepoKey));
  EXPECT_NE(*derived, *derive_ring1_member_key(kToken, "alice", kMemberA));
}

// Clients and the repository share this derivation: its bytes are pinned,
// and the signing key a client signs with is the member key's own.
TEST(Ring1MemberKey, KnownVectorAndItsSigningKey) {
  // Both inputs have the 48-char "V.<43 chars>.H3" shape that the derived token and repository key
  // must have.
  const std::string token = "V.0000000000000000000000000000000000000000000.H3";
  const std::string repo = "V.2222222222222222222222222222222222222222222.H3";
  auto member = derive_ring1_member_key(token, "alice", repo);
  ASSERT_TRUE(member);
  EXPECT_EQ(*member, "V.X31VY~hXW94JoLaNELKHwFRaz_7Zpaq8S0vJVbu8g6C.H3");
  auto signing = derive_ring1_member_signing_key(token, "alice", repo);
  ASSERT_TRUE(signing);
  // The signing key text decodes to its type letter and raw bytes, and the member key is rebuilt
  // from those bytes.
  auto decoded = vsb3::t_b64a_h3_decode(signing->view());
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->type, '&');
  auto vk = vsb3::get_verification_key(decoded->bytes);
  ASSERT_TRUE(vk);
  EXPECT_EQ(vsb3::t_b64a_h3_encode('V', *vk), *member);
}

// All rows expect the group "g". Accepted rows show that "//g" alone and a final '|' pass, that
// unknown headers are ignored and that the last Ring2-Name counts. Name, ops and sort errors lack
// the "INVALID config:" prefix that the expiry and scope errors carry. "//gg/" and "//" fail
// because a rule path must begin with "//g/".
TEST(Ring2ConfigFromHeaders, Table) {
  struct Case {
    HeaderPairs headers;
    std::string error;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {{{"ACL-Rule", "rwl //g"}, {"Ring2-Name", "g"}}, ""},
      {{{"ACL-Rule", "rwl //g/"}, {"ACL-Rule", "r.. //g/a/x/|"}, {"Ring2-Name", "g"}}, ""},
      {{{"Ring2-Name", "g"}}, ""},
      {{{"Ring2-Expire", "1700000000:000000000"}, {"Ring2-Name", "g"}, {"X", "y"}}, ""},
      {{}, "Missing Ring2-Name header"},
      {{{"ACL-Rule", "rwl //g/"}}, "Missing Ring2-Name header"},
      {{{"Ring2-Name", "h"}}, "Ring2-Name 'h' doesn't match expected 'g'"},
      {{{"Ring2-Name", "g"}, {"Ring2-Name", "h"}}, "Ring2-Name 'h' doesn't match expected 'g'"},
      {{{"Ring2-Expire", "soon"}, {"Ring2-Name", "g"}},
       "INVALID config: Malformed Ring2-Expire TAI"},
      {{{"ACL-Rule", "rw //g/"}, {"Ring2-Name", "g"}},
       "Invalid ACL-Rule 'rw //g/': ACL ops must be exactly 3 bytes, got 2"},
      {{{"ACL-Rule", "rwl //h/"}, {"Ring2-Name", "g"}},
       "INVALID config: ACL-Rule '//h/' not scoped to group 'g' (must start with '//g/'')"},
      {{{"ACL-Rule", "rwl //gg/"}, {"Ring2-Name", "g"}},
       "INVALID config: ACL-Rule '//gg/' not scoped to group 'g' (must start with '//g/'')"},
      {{{"ACL-Rule", "rwl //"}, {"Ring2-Name", "g"}},
       "INVALID config: ACL-Rule '//' not scoped to group 'g' (must start with '//g/'')"},
      {{{"ACL-Rule", "rwl //g/a|b"}, {"Ring2-Name", "g"}},
       "INVALID config: ACL-Rule path cannot contain '|' except as final character"},
      {{{"ACL-Rule", "rwl //g/a/|/plex/"}, {"Ring2-Name", "g"}},
       "INVALID config: ACL-Rule path cannot contain '|' except as final character"},
      {{{"ACL-Rule", "rwl //g/b"}, {"ACL-Rule", "rwl //g/a"}, {"Ring2-Name", "g"}},
       "ACL-Rule headers not sorted: '//g/b' before '//g/a'"},
  };
  for (const auto& c : cases) {
    // Rows have no names, so the expected error, or "accepted", labels each failure.
    SCOPED_TRACE(c.error.empty() ? "accepted" : c.error);
    auto config = Ring2Config::from_headers("g", c.headers);
    if (c.error.empty()) {
      ASSERT_TRUE(config) << config.error().message();
      EXPECT_EQ(config->acl.name, "g");
      EXPECT_TRUE(config->acl.valid);
    } else {
      ASSERT_FALSE(config);
      EXPECT_EQ(config.error().message(), c.error);
    }
  }
}

// With no ACL-Rule headers the set is still valid; a read inside the group comes back as a
// successful false, a denial rather than an error.
TEST(Ring2ConfigFromHeaders, NoRulesGivesAnEmptyValidSet) {
  auto config = Ring2Config::from_headers("g", {{"Ring2-Name", "g"}});
  ASSERT_TRUE(config);
  EXPECT_TRUE(config->acl.rules.empty());
  EXPECT_FALSE(config->acl.expires);
  auto read = config->acl.check_permission(AclOperation::Read, "//g/x");
  ASSERT_TRUE(read);
  EXPECT_FALSE(*read);
}

}  // namespace
}  // namespace vusk::vuskd::acl
