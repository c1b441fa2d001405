#pragma once
// Single facts picked out of bytes the repository stored itself or already
// validated. Nothing is checked beyond the shape each function names; an
// unexpected shape gives nothing, never a read outside the bytes.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vusk::packet::trusted {

// The index just past the first LF at or after `start`, or the length.
std::size_t trusted_find_line_end(std::string_view bytes, std::size_t start);

// The hash text of the last mark line naming a packet of type `letter`
// (mark, ": ", letter, "."): the characters from the letter to the next LF
// or the end, when exactly 48 bytes long (invalid UTF-8 read as U+FFFD).
std::optional<std::string> trusted_extract_embedded_hash(std::string_view bytes, char letter);

// A Seal's nested Plex: from the second "<mark>:" to the end.
std::optional<std::string> trusted_extract_embedded_plex(std::string_view seal_bytes);

struct ThinPlexHeaders {
  std::string group;
  std::string app;
  std::string location;
  std::string tai;
};
// Lines 2 to 5 of a thin Plex must begin "Group: ", "App: ", "Location: "
// and "TAI: "; their values, unchecked (a CR before the LF dropped).
std::optional<ThinPlexHeaders> trusted_parse_thin_plex_headers(std::string_view thin_plex);

// The value of line 2 of a thin Seal, which must begin "Seal-By: ".
std::optional<std::string> trusted_parse_thin_seal_verifying_key(std::string_view thin_seal);

}  // namespace vusk::packet::trusted
