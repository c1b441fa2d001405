/*
 * Exercises Signer from text to request. parse turns a setting string into one of six variants,
 * and describe prints a result's variant name and fields, or the failure message, so a table can
 * compare both outcomes as strings. The adhoc and contextual forms must be completed first:
 * derive_for supplies a group, and resolve uses a Greeting's repository key and PHC text to turn a
 * password into a key. Only after that does build_request produce a packet. Further tests cover
 * data size caps, masking in debug output, PHC parsing and stateless requests.
 */
#include "vusk/client/signer.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vusk/client/auth.hpp"
#include "vusk/client/greeting.hpp"
#include "vusk/common/bytes.hpp"
#include "vusk/packet/read.hpp"
#include "vusk/vsb3/schnorr.hpp"
#include "vusk/vsb3/typed_text.hpp"

namespace vusk::client {
namespace {

// A valid signing-key text. parse treats a password as a key only when the whole text is a valid
// key, so "&.pw", which has the same prefix, stays adhoc.
const std::string kKey = "&.J5jmC_JPzStfkRTbeLrXX7hHPjifZJdoCsCFLSK3m48.H3";

// The variant's name and fields, or the failure message.
std::string describe(const ClientResult<Signer>& parsed) {
  if (!parsed) return parsed.error().message();
  return std::visit(
      [](const auto& s) -> std::string {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, AnyoneSigner>) return "Anyone";
        if constexpr (std::is_same_v<T, Ring1Signer>) return "Ring1 " + s.ring1_name + " " + std::string(s.signing_key.view());
        if constexpr (std::is_same_v<T, Ring1AdhocSigner>) return "Ring1Adhoc " + s.ring1_name + " " + std::string(s.token.view());
        if constexpr (std::is_same_v<T, Ring2Signer>) return "Ring2 " + s.group + " " + std::string(s.signing_key.view());
        if constexpr (std::is_same_v<T, Ring2AdhocSigner>) return "Ring2Adhoc " + s.group + " " + std::string(s.credential_input.view());
        if constexpr (std::is_same_v<T, Ring2ContextualSigner>) return "Ring2Contextual " + s.username + " " + std::string(s.password.view());
      },
      parsed->variant());
}

struct ParseCase {
  const char* label;
  std::string text;
  std::string expected;
};

// Empty or blank text means Anyone. In ring1 a valid key yields Ring1, and anything else is a
// password kept whole after the first bar. A ring2 group without '/' requires a key. The
// group/user form requires a password and keeps the full "g/u|p|w" as credential input. A leading
// '/' gives the contextual form, which has no group.
TEST(SignerParse, Forms) {
  const std::string format_error =
      "invalid signer format: 'abcde' (expected anyone, ring1:<name>|<password>, "
      "ring1:<name>|&.<key>.H3, ring2:<group>|&.<key>.H3, or ring2:<group>/<user>|<password>)";
  const std::vector<ParseCase> cases = {
      {"anyone", "anyone", "Anyone"},
      {"empty", "", "Anyone"},
      {"blanks", "   ", "Anyone"},
      {"five letters", "abcde", format_error},
      {"ring1 without bar", "ring1:name", "ring1 signer must contain '|'"},
      {"ring1 empty password", "ring1:name|", "ring1 password cannot be empty"},
      {"ring1 slash in name", "ring1:a/b|pw", "invalid ring1 name: must be one Location segment"},
      {"ring1 key", "ring1:n|" + kKey, "Ring1 n " + kKey},
      {"ring1 &. password", "ring1:n|&.pw", "Ring1Adhoc n &.pw"},
      {"ring1 bars in password", "ring1:n|p|w/x", "Ring1Adhoc n p|w/x"},
      {"ring2 without bar", "ring2:g", "ring2 signer must contain '|'"},
      {"ring2 explicit", "ring2:g|" + kKey, "Ring2 g " + kKey},
      {"ring2 group with password", "ring2:g|pw",
       "ring2 explicit signer must be ring2:<group>|&.<key>.H3"},
      {"ring2 empty group", "ring2:|" + kKey, "group name cannot be empty"},
      {"ring2 adhoc", "ring2:g/u|p|w", "Ring2Adhoc g g/u|p|w"},
      {"ring2 adhoc with key", "ring2:g/u|" + kKey,
       "ring2 adhoc signer must be ring2:<group>/<user>|<password>"},
      {"ring2 adhoc empty password", "ring2:g/u|", "ring2 password cannot be empty"},
      {"contextual", "ring2:/u|pw", "Ring2Contextual u pw"},
      {"contextual with key", "ring2:/|" + kKey, "ring2 explicit key requires explicit group"},
      {"contextual empty user", "ring2:/|", "ring2 username cannot be empty"},
      {"contextual empty password", "ring2:/u|", "ring2 password cannot be empty"},
  };
  for (const ParseCase& c : cases) EXPECT_EQ(describe(Signer::parse(c.text)), c.expected) << c.label;
}

// Each Anyone parse generates its own key, so two parses never share one.
TEST(SignerParse, AnyoneGetsAFreshKeyEachTime) {
  const Signer a = Signer::parse("anyone").value();
  const Signer b = Signer::parse("").value();
  EXPECT_NE(std::get<AnyoneSigner>(a.variant()).signing_key.view(),
            std::get<AnyoneSigner>(b.variant()).signing_key.view());
}

// A set setting that names nothing is refused; anything else reads as parse.
TEST(SignerParseSetting, EmptyFailsOtherwiseAsParse) {
  // The refusal is the same format error that parse gives, quoting the empty text.
  const std::string refused =
      "invalid signer format: '' (expected anyone, ring1:<name>|<password>, "
      "ring1:<name>|&.<key>.H3, ring2:<group>|&.<key>.H3, or ring2:<group>/<user>|<password>)";
  const std::vector<ParseCase> cases = {
      {"empty", "", refused},
      {"blanks", " \t ", refused},
      {"anyone", "anyone", "Anyone"},
      {"ring1 key", "ring1:r|" + kKey, "Ring1 r " + kKey},
      {"bad form", "bogus", describe(Signer::parse("bogus"))},
  };
  for (const ParseCase& c : cases) EXPECT_EQ(describe(Signer::parse_setting(c.text)), c.expected) << c.label;
}

// derive_for fills in the missing group and must equal the explicit group/user form. A group
// holding '/' is refused. An explicit ring2 signer keeps its own group and ignores the one passed
// in.
TEST(SignerDeriveFor, ContextualMatchesTheGroupForm) {
  const Signer contextual = Signer::parse("ring2:/u|pw").value();
  EXPECT_EQ(describe(contextual.derive_for("g")), describe(Signer::parse("ring2:g/u|pw")));
  EXPECT_FALSE(contextual.derive_for("a/b"));
  EXPECT_EQ(describe(Signer::parse("ring2:g|" + kKey)->derive_for("h")), "Ring2 g " + kKey);
}

// The same credential always gives the same key, and changing only the group changes it. The
// result is in signing-key text form.
TEST(Ring2AdhocKey, DeterministicAndBoundToTheCredential) {
  const std::string a(auth::derive_ring2_adhoc_signing_key("g/u|pw").value().view());
  EXPECT_EQ(a, auth::derive_ring2_adhoc_signing_key("g/u|pw").value().view());
  EXPECT_NE(a, auth::derive_ring2_adhoc_signing_key("h/u|pw").value().view());
  EXPECT_TRUE(a.starts_with("&.") && a.ends_with(".H3"));
}

}  // namespace
}  // namespace vusk::client

namespace vusk::client {
namespace {

// Session id "S7" and repo name "home" are what the Location checks below expect. seal_by becomes
// the repository verifying key.
Greeting greeting_with(std::string seal_by, std::optional<std::string> phc) {
  Greeting g;
  g.repo_name = "home";
  g.session_id = "S7";
  g.repo_verifying_key = std::move(seal_by);
  g.phc = std::move(phc);
  return g;
}

// Cheap Argon2id parameters so the tests stay fast.
const std::string kCheapPhc = "$argon2id$v=19$m=8,t=1,p=1$";

// With repository key "0": the password token is derived from "pw", the salt text and "alice/0"
// with m=8, t=1, p=1. The key is derived from token + "/alice/0" and encoded with '&'. resolve
// swaps Ring1Adhoc for Ring1 with that key.
TEST(SignerResolve, Ring1AdhocWithoutRepositoryKeyUsesZero) {
  Signer signer = Signer::parse("ring1:alice|pw").value();
  ASSERT_TRUE(signer.resolve(greeting_with("0", kCheapPhc)));
  const auto& resolved = std::get<Ring1Signer>(signer.variant());
  EXPECT_EQ(resolved.ring1_name, "alice");
  const std::string token(
      auth::derive_password_token("pw", "VUSK password salt", "alice/0", {8, 1, 1}).value().view());
  const auto key = vsb3::derive_key_from_secret(as_bytes(token + "/alice/0")).value();
  EXPECT_EQ(resolved.signing_key.view(), vsb3::t_b64a_h3_encode('&', key));
}

// A PHC text lacking p fails, and the signer stays Ring1AdhocSigner. resolve changes the signer
// only when it succeeds.
TEST(SignerResolve, BadPhcLeavesSignerUnchanged) {
  Signer signer = Signer::parse("ring1:alice|pw").value();
  auto r = signer.resolve(greeting_with("0", "$argon2id$v=19$m=8,t=1$"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "packet error: PHC missing p parameter");
  EXPECT_TRUE(std::holds_alternative<Ring1AdhocSigner>(signer.variant()));
}

// With no PHC text both use the default parameters, and the contextual signer derived for g ends
// with exactly the key of the group form.
TEST(SignerResolve, ContextualAndGroupFormGiveTheSameKey) {
  Signer a = Signer::parse("ring2:/u|pw").value().derive_for("g").value();
  Signer b = Signer::parse("ring2:g/u|pw").value();
  ASSERT_TRUE(a.resolve(greeting_with("0", std::nullopt)));
  ASSERT_TRUE(b.resolve(greeting_with("0", std::nullopt)));
  EXPECT_EQ(std::get<Ring2Signer>(a.variant()).signing_key.view(),
            std::get<Ring2Signer>(b.variant()).signing_key.view());
}

struct RequestCase {
  const char* label;
  Signer signer;
  std::string group;
  std::string location;
};

// Anyone and Ring1 requests go to group "repo" with Location repo name/user/session, using
// "anyone" as the user for Anyone. Ring2 uses its own group and omits the user. App and data pass
// through unchanged.
TEST(SignerBuildRequest, GroupAndLocation) {
  const Greeting g = greeting_with("0", std::nullopt);
  const std::vector<RequestCase> cases = {
      {"anyone", Signer::anyone(), "repo", "home/anyone/S7"},
      {"ring1", Signer::ring1("alice", kKey), "repo", "home/alice/S7"},
      {"ring2", Signer::ring2("team", kKey), "team", "home/S7"},
  };
  for (const RequestCase& c : cases) {
    auto bytes = c.signer.build_request("\xF0\x9F\x96\xA7" "LIST", "//", g);
    ASSERT_TRUE(bytes) << c.label << ": " << bytes.error().to_string();
    auto packet = packet::read_packet(std::move(*bytes));
    ASSERT_TRUE(packet) << c.label;
    EXPECT_EQ(packet->header("Group"), c.group) << c.label;
    EXPECT_EQ(packet->header("Location"), c.location) << c.label;
    EXPECT_EQ(packet->header("App"), "\xF0\x9F\x96\xA7" "LIST") << c.label;
    EXPECT_EQ(packet->data(), "//") << c.label;
  }
}

// Each unresolved form is refused with a message naming the call that was missed. An empty session
// id makes even Anyone fail.
TEST(SignerBuildRequest, UnresolvedSignersAreRefused) {
  const Greeting g = greeting_with("0", std::nullopt);
  EXPECT_EQ(Signer::ring1_adhoc("a", "pw").build_request("x", "", g).error().to_string(),
            "packet error: adhoc signer not resolved; call hello() first");
  EXPECT_EQ(Signer::ring2_adhoc("g", "u", "pw").build_request("x", "", g).error().message(),
            "adhoc signer not resolved; call hello() first");
  EXPECT_EQ(Signer::ring2_contextual("u", "pw").build_request("x", "", g).error().message(),
            "contextual signer not resolved; call derive_for() first");
  Greeting no_session = g;
  no_session.session_id.clear();
  EXPECT_FALSE(Signer::anyone().build_request("\xF0\x9F\x96\xA7" "LIST", "", no_session));
}

// STORE carries a whole packet: its data may reach 34 MiB, every other
// request's 32 MiB.
TEST(SignerBuildRequest, DataCaps) {
  const Greeting g = greeting_with("0", std::nullopt);
  struct Case {
    const char* word;
    std::size_t size;
    std::string error;  // empty: built
  };
  // 35651584 is 34 × 1048576 and 33554432 is 32 × 1048576. Each limit is accepted exactly, and one
  // byte more is refused.
  const std::vector<Case> cases = {
      {"\xF0\x9F\x96\xA7STORE", 35651584, ""},
      {"\xF0\x9F\x96\xA7STORE", 35651585, "packet error: Data size exceeds 34 MiB limit"},
      {"\xF0\x9F\x96\xA7" "ADD", 33554432, ""},
      {"\xF0\x9F\x96\xA7" "ADD", 33554433, "packet error: Data size exceeds 32 MiB limit"},
  };
  for (const Case& c : cases) {
    auto bytes = Signer::anyone().build_request(c.word, std::string(c.size, 'x'), g);
    // An empty string stands for success, so a single comparison covers both outcomes.
    EXPECT_EQ(bytes ? "" : bytes.error().to_string(), c.error) << c.word << " " << c.size;
    if (bytes) {
      EXPECT_TRUE(packet::read_packet(std::move(*bytes))) << c.word << " " << c.size;
    }
  }
}

// Covers a key, a Ring1 password, a Ring2 credential and a contextual password. None may appear in
// debug(), and the marker must.
TEST(SignerDebug, SecretsAreMasked) {
  const std::vector<Signer> signers = {Signer::parse("ring1:n|" + kKey).value(),
                                       Signer::parse("ring1:n|secretpw").value(),
                                       Signer::parse("ring2:g/u|secretpw").value(),
                                       Signer::parse("ring2:/u|secretpw").value()};
  for (const Signer& s : signers) {
    EXPECT_EQ(s.debug().find("secretpw"), std::string::npos) << s.debug();
    EXPECT_EQ(s.debug().find(kKey), std::string::npos) << s.debug();
    EXPECT_NE(s.debug().find("<redacted>"), std::string::npos);
  }
}

struct PhcCase {
  const char* label;
  std::optional<std::string> text;
  std::string expected;  // "m t p" or the message
};

// Absent text gives the defaults. A '+' sign is accepted, and a repeated name overrides the
// earlier one (t=5 wins). The algorithm and version must match exactly and the text must end with
// '$'. m is reported missing before p. Malformed pairs, non-digit values and unknown names each
// have their own message.
TEST(ParsePhc, Table) {
  const std::vector<PhcCase> cases = {
      {"absent", std::nullopt, "12288 3 1"},
      {"full", "$argon2id$v=19$m=65536,t=2,p=4$", "65536 2 4"},
      {"plus and repeat", "$argon2id$v=19$m=+8,t=1,p=1,t=5$", "8 5 1"},
      {"no closing dollar", "$argon2id$v=19$m=8,t=1,p=1", "invalid PHC format: $argon2id$v=19$m=8,t=1,p=1"},
      {"other algorithm", "$argon2i$v=19$m=8,t=1,p=1$", "invalid PHC format: $argon2i$v=19$m=8,t=1,p=1$"},
      {"other version", "$argon2id$v=16$m=8,t=1,p=1$", "invalid PHC format: $argon2id$v=16$m=8,t=1,p=1$"},
      {"missing p", "$argon2id$v=19$m=8,t=1$", "PHC missing p parameter"},
      {"missing m first", "$argon2id$v=19$t=1$", "PHC missing m parameter"},
      {"no equals", "$argon2id$v=19$m8,t=1,p=1$", "invalid PHC parameter: m8"},
      {"letter in value", "$argon2id$v=19$x=8a$", "invalid PHC parameter value: x=8a"},
      {"unknown name", "$argon2id$v=19$x=8$", "unknown PHC parameter: x"},
  };
  for (const PhcCase& c : cases) {
    auto p = auth::parse_phc(c.text);
    const std::string got = p ? std::to_string(p->m) + " " + std::to_string(p->t) + " " +
                                    std::to_string(p->p)
                              : p.error().message();
    EXPECT_EQ(got, c.expected) << c.label;
  }
}

// Each call signs with a new key, so Seal-By differs between the two. Location is the server
// target followed by "/anyone/stateless", and Group is "repo".
TEST(BuildStatelessRequest, FreshKeyAndStatelessLocation) {
  auto a = packet::read_packet(
      auth::build_stateless_request("\xF0\x9F\x96\xA7" "GET", "//g/a/l", "udp+127.0.0.1:4777").value());
  auto b = packet::read_packet(
      auth::build_stateless_request("\xF0\x9F\x96\xA7" "GET", "//g/a/l", "udp+127.0.0.1:4777").value());
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->header("Location"), "udp+127.0.0.1:4777/anyone/stateless");
  EXPECT_EQ(a->header("Group"), "repo");
  EXPECT_NE(a->header("Seal-By"), b->header("Seal-By"));
}

}  // namespace
}  // namespace vusk::client
