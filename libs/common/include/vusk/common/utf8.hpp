#pragma once
// Strict UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF)
// and the texts that describe or repair bytes that are not.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vusk {

bool is_valid_utf8(std::string_view text);

// One character read from UTF-8 bytes.
struct Utf8Char {
  std::uint32_t code_point;  // U+FFFD when not valid
  std::size_t length;        // bytes taken: the sequence, or 1 when not valid
  bool valid;
};

// The character that starts at `pos` (< text.size()). Strict: an overlong
// form, a surrogate, a code point above U+10FFFF, a stray continuation byte
// or a cut-off sequence is not valid and takes one byte, so a caller that
// walks on never splits a well-formed character and never takes a
// malformed one for another character.
Utf8Char decode_utf8_at(std::string_view text, std::size_t pos);

// Appends the UTF-8 form of `code_point` (at most U+10FFFF).
void append_utf8(std::string& out, std::uint32_t code_point);

// Describes the first invalid sequence of `text`, e.g. "invalid utf-8
// sequence of 1 bytes from index 3" or "incomplete utf-8 byte sequence from
// index 7". Empty when `text` is valid.
std::string utf8_error(std::string_view text);

// `text` with every invalid sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view text);

// One byte shown as the character of the same number (U+0000..U+00FF), so
// that any byte gives valid UTF-8.
std::string byte_as_char(char byte);

}  // namespace vusk
