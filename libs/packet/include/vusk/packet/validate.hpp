#pragma once
// The validators of the four packet types. Each checks a whole packet in
// normal form: every hash recomputed, every header tested, a Seal's
// signature verified; it reports the first failure. read.hpp runs them.

#include <string_view>

#include "vusk/common/result.hpp"

namespace vusk::packet {

Result<void> validate_blob(std::string_view bytes);
Result<void> validate_plex(std::string_view bytes);
Result<void> validate_seal(std::string_view bytes);
Result<void> validate_null(std::string_view bytes);

// Every check of validate_seal (the signature, the header rules) but the
// three hashes, for a Seal this library has just built around hashes it
// computed itself (trailer_to_packet); never for bytes from outside.
Result<void> validate_built_seal(std::string_view bytes);

// The header lines of a Plex between its mark line and its Blob's mark
// line, without the final LF: Group, App, Location and TAI in this order,
// then up to 512 extra headers sorted by name.
Result<void> validate_plex_headers(std::string_view text);

}  // namespace vusk::packet
