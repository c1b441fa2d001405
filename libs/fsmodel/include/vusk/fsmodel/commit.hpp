#pragma once
// The pieces of a commit both front ends share. Tree::commit_file puts
// them together:
//
// Content of at most the chunk size is one packet:
//   seal mode   home        what happens
//   none        none        the Plex is stored locally
//   none        configured  one ADD (no Seal-By); nothing stored locally
//   "&." key    any         the Plex sealed here, the Seal stored locally,
//                           then (with a home) one STORE of it
//   other text  configured  one ADD beginning "Seal-By: <text>"
//   other text  none        fails "no remote configured" (Other)
//
// Larger content is cut into chunk packets and described by a manifest
// (flat; nested when the links do not fit and nesting is allowed, else
// TooLarge). A non-key seal mode without a home fails first, with Invalid
// "remote sealing requires a configured remote repo", storing nothing.
// Then, in order: every chunk packet and sub-manifest stored locally; by
// seal mode, the manifest Plex sealed and stored locally (key), or stored
// locally (none, no home); with a home every chunk packet, every
// sub-manifest and the Seal (key) by STORE, or the chunks and
// sub-manifests by STORE and the manifest by ADD (no key). The first
// failure ends the commit; nothing is undone. Chunk packets are built one
// at a time, so the commit holds the content once plus one chunk.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "vusk/fsmodel/tree_error.hpp"
#include "vusk/segment/header_field.hpp"

namespace vusk::fsmodel {

enum class SealMode {
  None,       // no --seal-with
  LocalKey,   // a text of at least two bytes beginning "&.": a signing key
  RemoteKey,  // any other text: sent to the home as Seal-By
};

SealMode seal_mode_of(const std::optional<std::string>& seal_with);

// "Group: {}", "App: {}", "Location: {}", "TAI: {}", then "<name>: <value>"
// per pair in order, each line ending in LF.
std::string build_add_headers(std::string_view group, std::string_view app,
                              std::string_view location, std::string_view tai,
                              std::span<const segment::HeaderField> headers);

// The argument text of an ADD: `header_text` without its final LF,
// preceded by "Seal-By: <seal_by>" and LF when given.
std::string add_arguments(std::string_view header_text, std::optional<std::string_view> seal_by);

// A chunk or manifest building failure as the commit reports it: TooLarge
// for a failure of code TooLarge (no room for the links), else Invalid.
TreeError map_chunk_write_error(const Error& error);

}  // namespace vusk::fsmodel
