/*
 * Tests the 48-character typed text form of 32 bytes: a type letter, a dot, 43 B64A characters,
 * then the .H3 suffix. Encoding round trips for each of the five letters. Decode errors come in a
 * fixed check order: length, type letter, dot, suffix, UTF-8, alphabet, then canonical form. The
 * last character's low two bits must be zero, and encoding with an unknown letter stops the
 * process.
 */
#include "vusk/vsb3/typed_text.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "vusk/vsb3/b64a.hpp"

namespace vusk::vsb3 {
namespace {

// A valid body: its final '0' has zero low bits, so it decodes, and cases splice bad characters
// into it or trim it.
const std::string kBody = std::string(42, 'A') + "0";  // 43 characters, canonical

// Success maps to <ok>, so each case compares a single string.
std::string decode_error(std::string_view text) {
  auto decoded = t_b64a_h3_decode(text);
  return decoded ? std::string("<ok>") : decoded.error().to_string();
}

TEST(TypedText, RoundTripsForEveryLetter) {
  std::mt19937 rng(11);
  for (const char type : {'B', 'P', 'S', 'V', '&'}) {
    for (int i = 0; i < 50; ++i) {
      Bytes32 bytes;
      for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
      const std::string text = t_b64a_h3_encode(type, bytes);
      ASSERT_EQ(text.size(), 48u);
      EXPECT_EQ(text.substr(0, 2), std::string(1, type) + ".");
      EXPECT_EQ(text.substr(2, 43), b64a_encode(bytes));
      EXPECT_EQ(text.substr(45), ".H3");
      auto decoded = t_b64a_h3_decode(text);
      ASSERT_TRUE(decoded) << text;
      EXPECT_EQ(decoded->type, type);
      EXPECT_EQ(decoded->bytes, bytes);
    }
  }
}

TEST(TypedText, DecodeFailuresInCheckOrder) {
  struct Case {
    std::string text;
    const char* error;
  };
  // Cases that break two rules show which check comes first; for example, "0.H3" has a bad letter,
  // yet its length is what gets reported.
  const Case cases[] = {
      {"", "Invalid input size: Expected 48 chars, got 0"},
      {"B." + kBody.substr(1) + ".H3", "Invalid input size: Expected 48 chars, got 47"},
      {"B." + kBody + "0.H3", "Invalid input size: Expected 48 chars, got 49"},
      {"0.H3", "Invalid input size: Expected 48 chars, got 4"},
      {"0." + kBody + ".H3",
       "Invalid input size: Invalid type char '0': must be one of B, P, S, V, &"},
      {"b." + kBody + ".H3",
       "Invalid input size: Invalid type char 'b': must be one of B, P, S, V, &"},
      // A byte above 0x7F is shown as the character of that number.
      {"\xE9." + kBody + ".H3",
       "Invalid input size: Invalid type char '\xC3\xA9': must be one of B, P, S, V, &"},
      {"V:" + kBody + ".H3", "Invalid input size: Expected '.' after type char"},
      {"V." + kBody + ".h3", "Invalid input size: Expected '.H3' suffix"},
      {"V." + kBody + "xH3", "Invalid input size: Expected '.H3' suffix"},
      {"V." + kBody.substr(0, 42) + "\xFF.H3", "Invalid input size: Invalid UTF-8 in B64A section"},
      {"V." + kBody.substr(0, 42) + "\xC3.H3", "Invalid input size: Invalid UTF-8 in B64A section"},
      {"V.\xED\xA0\x80" + kBody.substr(3) + ".H3",
       "Invalid input size: Invalid UTF-8 in B64A section"},
      // Valid UTF-8 that is not in the alphabet reaches the decoder.
      {"V." + kBody.substr(0, 41) + "\xC3\xA9.H3", "Invalid input size: Invalid B64A character"},
      {"V." + kBody.substr(0, 42) + "!.H3", "Invalid input size: Invalid B64A character"},
      {"V." + kBody.substr(0, 42) + "1.H3",
       "Invalid input size: Non-canonical B64A: low 2 bits not zero"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_error(c.text), c.error) << c.text;
}

TEST(TypedText, LastCharacterMustBeMultipleOfFour) {
  const std::string alphabet =
      "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ_abcdefghijklmnopqrstuvwxyz~";
  // 43 characters carry 258 bits for 256 data bits, so the last character's two low bits are
  // padding. Only alphabet values divisible by 4 decode.
  for (std::size_t value = 0; value < 64; ++value) {
    const std::string text = "S." + kBody.substr(0, 42) + alphabet[value] + ".H3";
    EXPECT_EQ(t_b64a_h3_decode(text).has_value(), value % 4 == 0) << value;
  }
}

TEST(TypedTextDeathTest, EncodingWithUnknownLetterStops) {
  // An unknown letter ends the process instead of returning an error, and the death test matches
  // the message written to stderr.
  EXPECT_DEATH((void)t_b64a_h3_encode('X', Bytes32{}),
               "Invalid type char 'X': must be one of B, P, S, V, &");
}

}  // namespace
}  // namespace vusk::vsb3
