#include "vusk/packet/unicode.hpp"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <utf8proc.h>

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
      {"\xEA\xB0\x80\xE1\x86\xA8", true, false},       // syllable and a final that compose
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

// Normalises the whole text: what is_nfc must answer, however it gets there.
bool nfc_reference(const std::string& text) {
  utf8proc_uint8_t* normalized = nullptr;
  const utf8proc_ssize_t length =
      utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                   static_cast<utf8proc_ssize_t>(text.size()), &normalized,
                   static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
  const bool same = length == static_cast<utf8proc_ssize_t>(text.size()) &&
                    std::memcmp(normalized, text.data(), text.size()) == 0;
  std::free(normalized);
  return length >= 0 && same;
}

std::string encode(utf8proc_int32_t cp) {
  utf8proc_uint8_t bytes[4];
  const utf8proc_ssize_t size = utf8proc_encode_char(cp, bytes);
  return std::string(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(size));
}

// Every character alone and after a letter, and every pair that canonically
// composes (a character's two-part decomposition): a shortcut that takes a
// character for unchanged wrongly shows up here.
TEST(Unicode, NfcMatchesNormalisingEveryCharacter) {
  for (utf8proc_int32_t cp = 0x80; cp <= 0x10FFFF; ++cp) {
    if (!utf8proc_codepoint_valid(cp)) continue;
    const std::string one = encode(cp);
    ASSERT_EQ(is_nfc(one), nfc_reference(one)) << std::hex << cp;
    ASSERT_EQ(is_nfc("A" + one + "z"), nfc_reference("A" + one + "z")) << std::hex << cp;
    utf8proc_int32_t parts[4];
    int last_boundclass = 0;
    const utf8proc_ssize_t n =
        utf8proc_decompose_char(cp, parts, 4, UTF8PROC_DECOMPOSE, &last_boundclass);
    if (n == 2) {
      const std::string pair = encode(parts[0]) + encode(parts[1]);
      ASSERT_EQ(is_nfc(pair), nfc_reference(pair)) << std::hex << cp;
    }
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
