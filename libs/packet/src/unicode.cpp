#include "vusk/packet/unicode.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <utf8proc.h>

namespace vusk::packet {
namespace {

const utf8proc_uint8_t* as_utf8proc(std::string_view text) {
  return reinterpret_cast<const utf8proc_uint8_t*>(text.data());
}

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

bool is_nfc(std::string_view text) {
  // ASCII is always in NFC, and most names are ASCII: skip the allocation.
  if (is_ascii(text)) return true;
  utf8proc_uint8_t* normalized = nullptr;
  const utf8proc_ssize_t length =
      utf8proc_map(as_utf8proc(text), static_cast<utf8proc_ssize_t>(text.size()), &normalized,
                   static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
  if (length < 0) return false;  // invalid UTF-8 (or out of memory): not NFC
  const std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> owner(normalized, &std::free);
  return static_cast<std::size_t>(length) == text.size() &&
         std::memcmp(normalized, text.data(), text.size()) == 0;
}

bool has_control_char(std::string_view text) {
  return std::any_of(text.begin(), text.end(), is_control_char);
}

}  // namespace vusk::packet
