#include "vusk/common/phc.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace vusk::kdf {
namespace {

TEST(Phc, ParsesOrRefusesEachForm) {
  struct Case {
    std::string text;
    std::optional<PhcParams> params;  // none: refused with `error`
    std::string error;
  };
  const std::string head = "$argon2id$v=19$";
  const Case cases[] = {
      // Good texts.
      {head + "m=12288,t=3,p=1$", PhcParams{12288, 3, 1}, ""},
      {head + "p=2,t=1,m=64$", PhcParams{64, 1, 2}, ""},
      {head + "m=4294967295,t=0,p=007$", PhcParams{4294967295u, 0, 7}, ""},
      // Duplicated: the later piece wins.
      {head + "m=1,t=1,p=1,m=2,t=3$", PhcParams{2, 3, 1}, ""},
      // Missing fields, checked m, t, p.
      {head + "t=1,p=1$", std::nullopt, "PHC missing m parameter"},
      {head + "p=1,m=1$", std::nullopt, "PHC missing t parameter"},
      {head + "m=1,t=1$", std::nullopt, "PHC missing p parameter"},
      {head + "t=1$", std::nullopt, "PHC missing m parameter"},
      // Out of range or not a number: the value is tested before the name.
      {head + "m=4294967296,t=1,p=1$", std::nullopt,
       "invalid PHC parameter value: m=4294967296"},
      {head + "m=1,t=-1,p=1$", std::nullopt, "invalid PHC parameter value: t=-1"},
      {head + "m=1,t=1,p=$", std::nullopt, "invalid PHC parameter value: p="},
      {head + "m=1,t=1,p=+$", std::nullopt, "invalid PHC parameter value: p=+"},
      {head + "m= 1,t=1,p=1$", std::nullopt, "invalid PHC parameter value: m= 1"},
      {head + "x=1a,t=1,p=1$", std::nullopt, "invalid PHC parameter value: x=1a"},
      {head + "m=1,t=1,p=1,x=1$", std::nullopt, "unknown PHC parameter: x"},
      {head + "M=1,t=1,p=1$", std::nullopt, "unknown PHC parameter: M"},
      // Pieces that are no name=value pair.
      {head + "m,t=1,p=1$", std::nullopt, "invalid PHC parameter: m"},
      {head + "m=1=2,t=1,p=1$", std::nullopt, "invalid PHC parameter: m=1=2"},
      {head + "$", std::nullopt, "invalid PHC parameter: "},
      {head + "m=1,t=1,p=1,$", std::nullopt, "invalid PHC parameter: "},
      // Salt and hash pieces (base64, good or bad) are no part of this form.
      {head + "m=1,t=1,p=1$c2FsdA$aGFzaA", std::nullopt,
       "invalid PHC format: $argon2id$v=19$m=1,t=1,p=1$c2FsdA$aGFzaA"},
      {head + "m=1,t=1,p=1$!!*", std::nullopt,
       "invalid PHC format: $argon2id$v=19$m=1,t=1,p=1$!!*"},
      // Bytes around the form, another variant or version, no closing "$".
      {head + "m=1,t=1,p=1$\n", std::nullopt,
       "invalid PHC format: $argon2id$v=19$m=1,t=1,p=1$\n"},
      {" " + head + "m=1,t=1,p=1$", std::nullopt,
       "invalid PHC format:  $argon2id$v=19$m=1,t=1,p=1$"},
      {head + "m=1,t=1,p=1", std::nullopt, "invalid PHC format: $argon2id$v=19$m=1,t=1,p=1"},
      {"$argon2i$v=19$m=1,t=1,p=1$", std::nullopt,
       "invalid PHC format: $argon2i$v=19$m=1,t=1,p=1$"},
      {"$argon2id$v=16$m=1,t=1,p=1$", std::nullopt,
       "invalid PHC format: $argon2id$v=16$m=1,t=1,p=1$"},
      {"", std::nullopt, "invalid PHC format: "},
  };
  for (const Case& c : cases) {
    const auto parsed = parse_phc(c.text);
    if (c.params) {
      ASSERT_TRUE(parsed) << c.text << ": " << parsed.error().message();
      EXPECT_EQ(*parsed, *c.params) << c.text;
    } else {
      ASSERT_FALSE(parsed) << c.text;
      EXPECT_EQ(parsed.error().message(), c.error) << c.text;
    }
  }
}

// The client's reading takes one leading "+"; the daemon's refuses it.
TEST(Phc, APlusSignIsTheClientsAlone) {
  const std::string text = "$argon2id$v=19$m=+8,t=1,p=1$";
  const auto client = parse_phc(text, PhcPlus::kAllowed);
  ASSERT_TRUE(client) << client.error().message();
  EXPECT_EQ(*client, (PhcParams{8, 1, 1}));
  const auto daemon = parse_phc(text);
  ASSERT_FALSE(daemon);
  EXPECT_EQ(daemon.error().message(), "invalid PHC parameter value: m=+8");
}

}  // namespace
}  // namespace vusk::kdf
