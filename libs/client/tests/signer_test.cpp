#include "vusk/client/signer.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vusk/client/auth.hpp"

namespace vusk::client {
namespace {

const std::string kKey = "&.J5jmC_JPzStfkRTbeLrXX7hHPjifZJdoCsCFLSK3m48.H3";

// The variant's name and fields, or the failure message.
std::string describe(const Result<Signer>& parsed) {
  if (!parsed) return parsed.error().message();
  return std::visit(
      [](const auto& s) -> std::string {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, AnyoneSigner>) return "Anyone";
        if constexpr (std::is_same_v<T, Ring1Signer>) return "Ring1 " + s.ring1_name + " " + s.signing_key;
        if constexpr (std::is_same_v<T, Ring1AdhocSigner>) return "Ring1Adhoc " + s.ring1_name + " " + s.token;
        if constexpr (std::is_same_v<T, Ring2Signer>) return "Ring2 " + s.group + " " + s.signing_key;
        if constexpr (std::is_same_v<T, Ring2AdhocSigner>) return "Ring2Adhoc " + s.group + " " + s.credential_input;
        if constexpr (std::is_same_v<T, Ring2ContextualSigner>) return "Ring2Contextual " + s.username + " " + s.password;
      },
      parsed->variant());
}

struct ParseCase {
  const char* label;
  std::string text;
  std::string expected;
};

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

TEST(SignerParse, AnyoneGetsAFreshKeyEachTime) {
  const auto a = std::get<AnyoneSigner>(Signer::parse("anyone")->variant());
  const auto b = std::get<AnyoneSigner>(Signer::parse("")->variant());
  EXPECT_NE(a.signing_key, b.signing_key);
}

TEST(SignerDeriveFor, ContextualMatchesTheGroupForm) {
  const Signer contextual = Signer::parse("ring2:/u|pw").value();
  EXPECT_EQ(describe(contextual.derive_for("g")), describe(Signer::parse("ring2:g/u|pw")));
  EXPECT_FALSE(contextual.derive_for("a/b"));
  EXPECT_EQ(describe(Signer::parse("ring2:g|" + kKey)->derive_for("h")), "Ring2 g " + kKey);
}

TEST(Ring2AdhocKey, DeterministicAndBoundToTheCredential) {
  const std::string a = auth::derive_ring2_adhoc_signing_key("g/u|pw").value();
  EXPECT_EQ(a, auth::derive_ring2_adhoc_signing_key("g/u|pw").value());
  EXPECT_NE(a, auth::derive_ring2_adhoc_signing_key("h/u|pw").value());
  EXPECT_TRUE(a.starts_with("&.") && a.ends_with(".H3"));
}

}  // namespace
}  // namespace vusk::client
