#include "vusk/packet/unicode.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vusk::packet {
namespace {

struct TextCase {
  std::string text;
  bool valid_utf8;
  bool nfc;
};

TEST(Unicode, Utf8AndNfc) {
  const std::vector<TextCase> cases = {
      {"", true, true},
      {"plain ascii \x01\x7F", true, true},
      {std::string("nul\0inside", 10), true, true},
      {"\xC3\xA9", true, true},                       // U+00E9
      {"e\xCC\x81", true, false},                     // e + U+0301
      {"x\xCC\x81", true, true},                      // nothing to compose with
      {"\xE2\x84\xAB", true, false},                  // U+212B, a singleton
      {"\xE1\x84\x80\xE1\x85\xA1", true, false},      // Hangul jamo that compose
      {"\xEA\xB0\x80", true, true},                   // the composed syllable
      {"a\xCC\xA3\xCC\x81", true, false},             // marks that compose in order
      {"\xF0\x9F\x96\xA7", true, true},               // the mark
      {"\xEF\xBF\xBE", true, true},                   // a noncharacter is still UTF-8
      {"\xFF", false, false},
      {"\xC3", false, false},                         // truncated
      {"\xC0\x80", false, false},                     // overlong NUL
      {"\xE0\x80\xAF", false, false},                 // overlong "/"
      {"\xED\xA0\x80", false, false},                 // surrogate
      {"\xF4\x90\x80\x80", false, false},             // above U+10FFFF
      {"\x80", false, false},                         // lone continuation byte
      {"e\xCC\x81\xFF", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(is_valid_utf8(c.text), c.valid_utf8);
    EXPECT_EQ(is_nfc(c.text), c.nfc);
  }
}

TEST(Unicode, ControlCharacters) {
  EXPECT_FALSE(has_control_char(""));
  EXPECT_FALSE(has_control_char("a b~\xC2\x85\xC3\xA9"));  // U+0085 is above U+007F
  for (int c = 0; c < 0x20; ++c) {
    EXPECT_TRUE(has_control_char(std::string("a") + static_cast<char>(c))) << c;
  }
  EXPECT_TRUE(has_control_char("\x7F"));
  EXPECT_FALSE(has_control_char(" "));
}

}  // namespace
}  // namespace vusk::packet
