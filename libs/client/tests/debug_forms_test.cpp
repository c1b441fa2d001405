/*
 * Checks the debug text of signers and target parse errors, and the text form of targets. Each
 * signer form is parsed from its text, rendered with debug_text and compared with the expected
 * line. That line is also searched for the secret the signer was built from, which must be absent.
 * Targets are rendered with to_string, where the Auto scheme prints no scheme prefix.
 */
#include "vusk/client/debug_forms.hpp"

#include <string>

#include <gtest/gtest.h>

namespace vusk::client {
namespace {

struct SignerCase {
  std::string name;
  std::string text;
  std::string shown;
  std::string secret;  // must not appear
};

TEST(DebugText, SignersHideSecrets) {
  const std::string key = "&.AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAB.H3";
  const SignerCase cases[] = {
      {"ring1_key", "ring1:admin|" + key,
       "Ring1 { signing_key: <redacted>, ring1_name: \"admin\" }", key},
      {"ring1_password", "ring1:admin|hunter2",
       "Ring1Adhoc { token: <redacted>, ring1_name: \"admin\" }", "hunter2"},
      {"ring2_key", "ring2:team|" + key, "Ring2 { signing_key: <redacted>, group: \"team\" }",
       key},
      {"ring2_adhoc", "ring2:team/bob|pw9",
       "Ring2Adhoc { group: \"team\", credential_input: <redacted> }", "pw9"},
      {"ring2_contextual", "ring2:/bob|pw8",
       "Ring2Contextual { username: \"bob\", password: <redacted> }", "pw8"},
  };
  for (const auto& c : cases) {
    const auto signer = Signer::parse(c.text);
    ASSERT_TRUE(signer) << c.name;
    const std::string shown = debug_text(*signer);
    EXPECT_EQ(shown, c.shown) << c.name;
    // Besides the exact text, the secret must not occur anywhere in the output, so a later change
    // to the format cannot let it show.
    EXPECT_EQ(shown.find(c.secret), std::string::npos) << c.name;
  }
  const std::string anyone = debug_text(Signer::anyone());
  EXPECT_EQ(anyone, "Anyone { signing_key: <redacted> }");
}

TEST(DebugText, TargetParseError) {
  // The quote inside the input is escaped in the output, so quoted fields stay unambiguous.
  EXPECT_EQ(debug_text(ParseTargetSpecError{"a\"b", "bad"}),
            "ParseTargetSpecError { input: \"a\\\"b\", detail: \"bad\" }");
}

TEST(TargetText, Forms) {
  EXPECT_EQ(to_string(ViaSpec{ViaSpec::Network{"127.0.0.1", 4777, ViaScheme::Tcp}}),
            "tcp+127.0.0.1:4777");
  EXPECT_EQ(to_string(ViaSpec{ViaSpec::Network{"127.0.0.1", 4777, ViaScheme::Auto}}),
            "127.0.0.1:4777");
  // The IPv6 host is printed bare, without brackets.
  EXPECT_EQ(to_string(ViaSpec{ViaSpec::Network{"::1", 4776, ViaScheme::Quib}}), "quib+::1:4776");
  EXPECT_EQ(to_string(ViaSpec{ViaSpec::Unix{"/tmp/s"}}), "unix+/tmp/s");
  EXPECT_EQ(to_string(ViaSpec{ViaSpec::Other{"gopher", "x:1"}}), "gopher+x:1");
}

}  // namespace
}  // namespace vusk::client
