#pragma once
// The hash texts of a Plex and of a Seal from their parts, without building
// the packet: each layer's hash is BLAKE3 over the bytes that follow its
// mark line in the normal form, fed to one hasher piece by piece.
#include <span>
#include <string>
#include <string_view>

#include "vusk/packet/headers.hpp"
#include "vusk/packet/normal_form.hpp"

namespace vusk::packet {

// "P." text over the Plex field lines, the header lines, the Blob's mark
// line (with `blob_hash`), the length lines and `data`. Nothing is checked.
std::string calculate_plex_hash(const PlexFields& fields, std::span<const HeaderPair> headers,
                                std::string_view blob_hash, std::string_view data);

// "S." text over the Seal-By and Seal-Sig lines, the Plex's mark line (with
// `plex_hash`) and everything calculate_plex_hash covers.
std::string calculate_seal_hash(std::string_view seal_by, std::string_view seal_sig,
                                std::string_view plex_hash, const PlexFields& fields,
                                std::span<const HeaderPair> headers, std::string_view blob_hash,
                                std::string_view data);

}  // namespace vusk::packet
