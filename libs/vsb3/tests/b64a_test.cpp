/*
 * Tests the b64a codec: fixed encodings that round-trip, output sizes that follow the bit count,
 * which error each bad text gets when several apply, refusal of every byte outside the
 * 64-character alphabet, output-buffer checks, and random round trips whose texts sort like their
 * bytes. Errors are compared as whole strings, so the prefix from the error type is part of each
 * expectation.
 */
#include "vusk/vsb3/b64a.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace vusk::vsb3 {
namespace {

std::string encode_text(std::string_view bytes) { return b64a_encode(as_bytes(bytes)); }

// Gives "<ok>" on success so a decode that should have failed shows up in the comparison instead
// of crashing the test.
std::string decode_error(std::string_view text) {
  auto decoded = b64a_decode(text);
  return decoded ? std::string("<ok>") : decoded.error().to_string();
}

TEST(B64a, KnownEncodings) {
  struct Case {
    std::string bytes;
    const char* text;
  };
  const Case cases[] = {
      {std::string(), ""},
      {std::string(1, '\0'), "00"},
      {std::string(1, '\xFF'), "~l"},
      {"abc", "OM9Z"},
      {std::string(2, '\xFF'), "~~x"},
      {std::string(3, '\xFF'), "~~~~"},
      {std::string(3, '\0'), "0000"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encode_text(c.bytes), c.text);
    auto decoded = b64a_decode(c.text);
    ASSERT_TRUE(decoded) << c.text;
    EXPECT_EQ(*decoded, c.bytes);
  }
}

TEST(B64a, SizesFollowBitCount) {
  EXPECT_EQ(b64a_encode(Bytes32{}).size(), 43u);
  EXPECT_EQ(b64a_encode(Bytes64{}).size(), 86u);
  for (std::size_t n = 0; n < 40; ++n) {
    // Eight bits a byte, six a character, rounded up: n = 32 gives (256 + 5) / 6 = 43, and
    // decoded_size must undo it for every n.
    EXPECT_EQ(b64a_encoded_size(n), (8 * n + 5) / 6) << n;
    EXPECT_EQ(b64a_decoded_size(b64a_encoded_size(n)), n) << n;
  }
}

TEST(B64a, DecodeFailuresInCheckOrder) {
  struct Case {
    std::string text;
    const char* error;
  };
  // Sizes from (8n+5)/6 are 0, 2, 3, 4 for n = 0..3 and repeat modulo 4, so a length of 4k+1 is
  // never valid. Two characters carry 12 bits for one byte, so the low 4 must be zero; three carry
  // 18 bits for two bytes, leaving 2.
  const Case cases[] = {
      // Any text of length 4k+1 fails on its length first, invalid characters or not.
      {"0", "Invalid input size: Invalid B64A length"},
      {"00000", "Invalid input size: Invalid B64A length"},
      {"!!!!!", "Invalid input size: Invalid B64A length"},
      {std::string("\x80\xFF\x00==", 5), "Invalid input size: Invalid B64A length"},
      {"01", "Invalid input size: Non-canonical B64A: low 4 bits not zero"},
      {"~~", "Invalid input size: Non-canonical B64A: low 4 bits not zero"},
      {"001", "Invalid input size: Non-canonical B64A: low 2 bits not zero"},
      {"~~z", "Invalid input size: Non-canonical B64A: low 2 bits not zero"},
      // A bad character anywhere wins over a non-canonical tail.
      {"!1", "Invalid input size: Invalid B64A character"},
      {"0=", "Invalid input size: Invalid B64A character"},
      {"AB+/", "Invalid input size: Invalid B64A character"},
      {"AB-C", "Invalid input size: Invalid B64A character"},
      {"AB C", "Invalid input size: Invalid B64A character"},
      {std::string("AB\0C", 4), "Invalid input size: Invalid B64A character"},
      {"AB\x7F""C", "Invalid input size: Invalid B64A character"},
      {"AB\x80""C", "Invalid input size: Invalid B64A character"},
      {"\xC3\xA9", "Invalid input size: Invalid B64A character"},
      {"AB\xFF", "Invalid input size: Invalid B64A character"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_error(c.text), c.error) << c.text;
}

TEST(B64a, EveryByteOutsideTheAlphabetIsRefused) {
  const std::string alphabet =
      "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ_abcdefghijklmnopqrstuvwxyz~";
  for (int b = 0; b < 256; ++b) {
    // Four characters decode to exactly 3 bytes with no spare bits, so only the character at
    // position 2 can make the text invalid.
    const std::string text = std::string("00") + static_cast<char>(b) + "0";
    const bool valid = alphabet.find(static_cast<char>(b)) != std::string::npos;
    EXPECT_EQ(b64a_decode(text).has_value(), valid) << b;
  }
}

TEST(B64a, BufferSizes) {
  // Five bytes need (40 + 5) / 6 = 7 characters, so a 6-character buffer is one short.
  const std::string bytes = "hello";  // 7 characters
  std::vector<char> text(6);
  auto short_out = b64a_encode_into(as_bytes(bytes), text);
  ASSERT_FALSE(short_out);
  EXPECT_EQ(short_out.error().to_string(), "Invalid input size: output buffer too small");
  text.resize(7);
  auto exact = b64a_encode_into(as_bytes(bytes), text);
  ASSERT_TRUE(exact);
  EXPECT_EQ(*exact, 7u);

  // An empty input writes nothing, whatever the buffer.
  auto empty = b64a_encode_into({}, {});
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, 0u);

  std::uint8_t out[5];
  auto too_small = b64a_decode_into("OM9Z0", std::span(out, 5));
  ASSERT_FALSE(too_small);  // length is checked before the buffer
  EXPECT_EQ(too_small.error().to_string(), "Invalid input size: Invalid B64A length");
  // Six characters decode to 36 / 8 = 4 bytes, more than the 3-byte buffer holds.
  too_small = b64a_decode_into("OM9Z00", std::span(out, 3));
  ASSERT_FALSE(too_small);
  EXPECT_EQ(too_small.error().to_string(), "Invalid input size: output buffer too small");
  // The buffer is checked before the characters.
  too_small = b64a_decode_into("!!!!", std::span(out, 2));
  EXPECT_EQ(too_small.error().to_string(), "Invalid input size: output buffer too small");
  auto fits = b64a_decode_into("OM9Z00", std::span(out, 5));
  ASSERT_TRUE(fits);
  EXPECT_EQ(*fits, 4u);
  auto nothing = b64a_decode_into("", {});
  ASSERT_TRUE(nothing);
  EXPECT_EQ(*nothing, 0u);
}

TEST(B64a, RandomRoundTripsKeepByteOrder) {
  // A fixed seed keeps failures reproducible; the first 200 lengths are 0 to 199 in order, then
  // random lengths below 300.
  std::mt19937 rng(7);
  std::string previous_bytes, previous_text;
  for (int i = 0; i < 2000; ++i) {
    const std::size_t length = i < 200 ? static_cast<std::size_t>(i) : rng() % 300;
    std::string bytes(length, '\0');
    for (auto& b : bytes) b = static_cast<char>(rng());
    const std::string text = b64a_encode(as_bytes(bytes));
    ASSERT_EQ(text.size(), b64a_encoded_size(length));
    auto decoded = b64a_decode(text);
    ASSERT_TRUE(decoded) << text;
    ASSERT_EQ(*decoded, bytes);
    // Texts of equal length sort as their bytes do.
    if (previous_bytes.size() == bytes.size()) {
      // Holds because the alphabet is in ascending byte order ('0'-'9', 'A'-'Z', '_', 'a'-'z',
      // '~'); only equal byte lengths are compared, which also gives equal text lengths.
      EXPECT_EQ(previous_bytes < bytes, previous_text < text);
    }
    previous_bytes = bytes;
    previous_text = text;
  }
}

}  // namespace
}  // namespace vusk::vsb3
