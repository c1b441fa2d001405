#pragma once
// Text checks shared by the name rules and the packet reader.

#include <string_view>

#include "vusk/common/utf8.hpp"

namespace vusk::packet {

using vusk::is_valid_utf8;  // strict UTF-8, shared with the signature library

// True when `text` is valid UTF-8 and equals its Unicode Normalization
// Form C. Invalid UTF-8 is never NFC, so callers that test NFC first refuse
// it with their NFC message.
bool is_nfc(std::string_view text);

// The Unicode NFC quick check, where its "maybe" counts as no: true only
// when `text` is valid UTF-8, its combining marks are in canonical order and
// none of its characters could change or combine with the one before under
// NFC. So a lone U+0301, which is normalised, is refused. Stricter than
// is_nfc and needs no normalisation of the whole text.
bool is_nfc_quick_yes(std::string_view text);

// A control character is any character below U+0020, or U+007F.
inline bool is_control_char(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte < 0x20 || byte == 0x7F;
}

// True when `text` holds a control character. Works on bytes: in UTF-8 these
// characters are single bytes that never occur inside a multi-byte one.
bool has_control_char(std::string_view text);

}  // namespace vusk::packet
