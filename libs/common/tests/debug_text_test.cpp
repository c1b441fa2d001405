/*
 * Table tests for debug_quoted, debug_list, trim_white_space, split_white_space and the strict
 * UTF-8 decoder and encoder. Each row names itself through SCOPED_TRACE, so a failure shows which
 * row broke. The rows pin down how bad bytes are treated: the text helpers keep overlong, invalid
 * and cut-off bytes as non-white-space, while quoted output replaces them with U+FFFD.
 */
#include "vusk/common/debug_text.hpp"
#include "vusk/common/utf8.hpp"
#include "vusk/common/white_space.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vusk {
namespace {

TEST(DebugQuoted, Table) {
  struct Case {
    std::string name, text, shown;
  };
  const std::vector<Case> cases = {
      {"empty", "", R"("")"},
      {"blanks kept", "  a b ", R"("  a b ")"},
      {"quote and backslash", "a\"b\\c", R"("a\"b\\c")"},
      {"named escapes", std::string("\t\n\r\0", 4), R"("\t\n\r\0")"},
      {"other controls", "\x01\x1f\x7f", R"("\u{1}\u{1f}\u{7f}")"},
      {"C1 control", "\xC2\x85", R"("\u{85}")"},
      {"printable non-ASCII kept", "\xF0\x9F\x96\xA7x", "\"\xF0\x9F\x96\xA7x\""},
      {"invalid byte replaced", "a\xFF", "\"a\xEF\xBF\xBD\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(debug_quoted(c.text), c.shown);
  }
  // Each element is quoted the same way; the elements are joined by comma and space inside
  // brackets.
  EXPECT_EQ(debug_list(std::vector<std::string>{"vuskd", "--path", "a\"b"}),
            R"(["vuskd", "--path", "a\"b"])");
  EXPECT_EQ(debug_list(std::vector<std::string>{}), "[]");
}

TEST(TrimWhiteSpace, Table) {
  struct Case {
    std::string name, text, trimmed;
  };
  // An overlong space (C0 A0), a bad lead byte and a trailing partial sequence are never white
  // space and stay in the result, as does U+200B, which is outside the White_Space set.
  const std::vector<Case> cases = {
      {"empty", "", ""},
      {"only blanks", " \t\n\r\v\f", ""},
      {"inner blanks kept", "  a b  ", "a b"},
      {"Unicode white space", "\xE2\x80\x83x\xC2\xA0\xE3\x80\x80", "x"},
      {"next line", "\xC2\x85x", "x"},
      {"zero width space is no white space", "\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},
      {"overlong blank is no white space", "\xC0\xA0x", "\xC0\xA0x"},
      {"invalid lead byte", "\xF8\x80\x80\xA0", "\xF8\x80\x80\xA0"},
      {"truncated sequence", "x \xE2\x80", "x \xE2\x80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(trim_white_space(c.text), c.trimmed);
  }
}

TEST(SplitWhiteSpace, Table) {
  struct Case {
    std::string name, text;
    std::vector<std::string_view> words;
  };
  // A stray continuation byte sticks to the word before it, and a cut-off sequence at the end is a
  // word of its own.
  const std::vector<Case> cases = {
      {"empty", "", {}},
      {"only blanks", " \t\n", {}},
      {"runs of blanks", "  a \t b  ", {"a", "b"}},
      {"no-break and ideographic space", "a\xC2\xA0" "b\xE3\x80\x80" "c", {"a", "b", "c"}},
      {"overlong blank is no white space", "a\xC0\xA0" "b", {"a\xC0\xA0" "b"}},
      {"overlong three-byte blank", "a\xE0\x80\xA0" "b", {"a\xE0\x80\xA0" "b"}},
      {"stray continuation byte", "a\x85 b", {"a\x85", "b"}},
      {"cut-off sequence at the end", "a \xE2\x80", {"a", "\xE2\x80"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(split_white_space(c.text), c.words);
  }
}

TEST(Utf8Codec, DecodesStrictlyAndEncodesBack) {
  struct Case {
    std::string name, bytes;
    std::uint32_t code_point;
    std::size_t length;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"ascii", "a", 'a', 1, true},
      {"two bytes", "\xC2\xA0", 0xA0, 2, true},
      {"three bytes", "\xE3\x80\x80", 0x3000, 3, true},
      {"four bytes", "\xF0\x9F\x96\xA7", 0x1F5A7, 4, true},
      {"overlong two bytes", "\xC0\xA0", 0xFFFD, 1, false},
      {"overlong three bytes", "\xE0\x80\xA0", 0xFFFD, 1, false},
      {"overlong four bytes", "\xF0\x80\x80\xA0", 0xFFFD, 1, false},
      {"surrogate", "\xED\xA0\x80", 0xFFFD, 1, false},
      {"above U+10FFFF", "\xF4\x90\x80\x80", 0xFFFD, 1, false},
      {"stray continuation", "\x80", 0xFFFD, 1, false},
      {"cut off", "\xE2\x80", 0xFFFD, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The leading "x" puts the bytes at position 1, so decoding is checked away from the start of
    // the text.
    const Utf8Char got = decode_utf8_at("x" + c.bytes, 1);
    EXPECT_EQ(got.code_point, c.code_point);
    EXPECT_EQ(got.length, c.length);
    EXPECT_EQ(got.valid, c.valid);
    // Only valid rows round-trip through append_utf8.
    if (c.valid) {
      std::string encoded;
      append_utf8(encoded, c.code_point);
      EXPECT_EQ(encoded, c.bytes);
    }
  }
}

}  // namespace
}  // namespace vusk
