#pragma once
// Rules for group and app names, locations, typed texts of an expected kind
// and header lines. Builders, readers, the URC parser and the tools all call
// these, so one text is accepted or refused with the same message
// everywhere. Each function checks in a fixed order and reports only the
// first failure.

#include <string>
#include <string_view>

#include "vusk/common/result.hpp"

namespace vusk::packet {

// A group or app name: NFC, 1 to 56 bytes, not "." or "..", without "/",
// "{", "}", "|", "#" or control characters. `label` ("Group" or "App")
// names the field in the messages. Invalid UTF-8 is refused as not NFC.
Result<void> validate_group_app(std::string_view name, std::string_view label);

// A location: NFC, 1 to 1014 bytes, no leading or trailing "/", no control
// characters, no "{", "}" or "|", and "/"-separated segments of 1 to 128
// bytes that are not "." or "..". "#" is allowed. Invalid UTF-8 is refused
// as not NFC.
Result<void> validate_location(std::string_view location);

// A typed text ("T.<43 b64a>.H3") whose type letter is one of `allowed`
// (for example "PS"). Gives back the text.
Result<std::string_view> validate_t_b64a_h3_(std::string_view allowed, std::string_view text);

// Any header line, without its LF: at most 1024 bytes, "name: value" split
// at the first ": ", name and value not empty, no control character in the
// value. Neither the name's characters nor NFC are checked here.
Result<void> validate_header_line(std::string_view line);

// An extra header line of a Plex: validate_header_line, then a name that is
// not reserved and holds no blank.
Result<void> validate_extra_header_line(std::string_view line);

// True for the names that only the packet format itself may write: Group,
// App, Location, TAI, Seal-By, Seal-Sig, Data-Length, the mark alone and
// the stream mark alone. Exact and case-sensitive.
bool is_reserved_header_name(std::string_view name);

// The sort key of an access-rule coordinate: the text with each "|" turned
// into 0x00 and each "/" into 0x01, so that a coordinate sorts directly
// before the coordinates below it, and a version marker before sub-locations.
std::string acl_coord_sort_key(std::string_view coordinate);

}  // namespace vusk::packet
