#include "vusk/packet/unicode.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstdint>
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

// Hangul vowels and trailing consonants compose with what precedes them by
// rule, not by table.
bool is_hangul_second(utf8proc_int32_t cp) {
  return (cp >= 0x1161 && cp <= 0x1175) || (cp >= 0x11A8 && cp <= 0x11C2);
}

// True when NFC can change no character of `text`: every character is a
// starter without a canonical decomposition that nothing composes with
// (ASCII is such). Such a text is its own NFD, already in canonical order,
// and composes with nothing, so it is in NFC. False also for invalid UTF-8
// and for any character that needs the full check, which then decides.
bool nfc_by_properties(std::string_view text) {
  auto at = as_utf8proc(text);
  const auto* const end = at + text.size();
  while (at != end) {
    if (*at < 0x80) {
      ++at;
      continue;
    }
    utf8proc_int32_t cp = 0;
    const utf8proc_ssize_t used = utf8proc_iterate(at, end - at, &cp);
    if (used <= 0) return false;
    at += used;
    const utf8proc_property_t* property = utf8proc_get_property(cp);
    // The high bit of comb_index marks a character that can be the second
    // of a composition pair.
    const bool second =
        (property->comb_index != UINT16_MAX && (property->comb_index & 0x8000) != 0) ||
        is_hangul_second(cp);
    if (property->combining_class != 0 || property->decomp_seqindex != UINT16_MAX || second) {
      return false;
    }
  }
  return true;
}

}  // namespace

bool is_nfc(std::string_view text) {
  // Most names and headers are ASCII or hold only characters NFC leaves
  // alone: skip normalising the whole text and its allocation.
  if (is_ascii(text) || nfc_by_properties(text)) return true;
  utf8proc_uint8_t* normalized = nullptr;
  const utf8proc_ssize_t length =
      utf8proc_map(as_utf8proc(text), static_cast<utf8proc_ssize_t>(text.size()), &normalized,
                   static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
  if (length < 0) return false;  // invalid UTF-8 (or out of memory): not NFC
  const std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> owner(normalized, &std::free);
  return static_cast<std::size_t>(length) == text.size() &&
         std::memcmp(normalized, text.data(), text.size()) == 0;
}

namespace {

// A character that NFC never leaves in place (a singleton, an excluded
// composition, a non-starter decomposition) is its own test: its NFC differs.
bool changes_under_nfc(utf8proc_int32_t cp) {
  utf8proc_uint8_t one[4];
  const utf8proc_ssize_t size = utf8proc_encode_char(cp, one);
  utf8proc_uint8_t* normalized = nullptr;
  const utf8proc_ssize_t length = utf8proc_map(
      one, size, &normalized, static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
  if (length < 0) return true;
  const std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> owner(normalized, &std::free);
  return length != size || std::memcmp(normalized, one, static_cast<std::size_t>(size)) != 0;
}

}  // namespace

bool is_nfc_quick_yes(std::string_view text) {
  if (is_ascii(text)) return true;
  auto at = as_utf8proc(text);
  auto left = static_cast<utf8proc_ssize_t>(text.size());
  utf8proc_propval_t last_class = 0;
  while (left > 0) {
    utf8proc_int32_t cp = 0;
    const utf8proc_ssize_t used = utf8proc_iterate(at, left, &cp);
    if (used <= 0) return false;  // invalid UTF-8
    at += used;
    left -= used;
    if (cp < 0x80) {
      last_class = 0;
      continue;
    }
    const utf8proc_property_t* property = utf8proc_get_property(cp);
    const utf8proc_propval_t cls = property->combining_class;
    if (cls != 0 && last_class > cls) return false;
    // The high bit of comb_index marks a character that can be the second
    // of a composition pair: the quick check's "maybe".
    const bool maybe = (property->comb_index != UINT16_MAX && (property->comb_index & 0x8000) != 0) ||
                       is_hangul_second(cp);
    if (maybe || changes_under_nfc(cp)) return false;
    last_class = cls;
  }
  return true;
}

bool has_control_char(std::string_view text) {
  return std::any_of(text.begin(), text.end(), is_control_char);
}

}  // namespace vusk::packet
