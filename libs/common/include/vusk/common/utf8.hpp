#pragma once
// Strict UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF)
// and the texts that describe or repair bytes that are not.

#include <string>
#include <string_view>

namespace vusk {

bool is_valid_utf8(std::string_view text);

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
