/*
 * Builds the text pieces of an add commit. It picks a seal mode from an optional seal target and
 * renders the Group, App, Location and TAI header block plus extra fields, one per line. It can
 * put a Seal-By line in front of that block, and it turns chunk-write errors into tree errors.
 */
#include "vusk/fsmodel/commit.hpp"

#include <fmt/format.h>

namespace vusk::fsmodel {

SealMode seal_mode_of(const std::optional<std::string>& seal_with) {
  if (!seal_with) return SealMode::None;
  // Only a value beginning with "&." selects the local key; any other present value selects the
  // remote key.
  if (seal_with->size() >= 2 && seal_with->compare(0, 2, "&.") == 0) return SealMode::LocalKey;
  return SealMode::RemoteKey;
}

std::string build_add_headers(std::string_view group, std::string_view app,
                              std::string_view location, std::string_view tai,
                              std::span<const segment::HeaderField> headers) {
  // Fixed fields come first, in this order, and each extra field follows as "name: value" on its
  // own line.
  std::string out = fmt::format("Group: {}\nApp: {}\nLocation: {}\nTAI: {}\n", group, app,
                                location, tai);
  for (const segment::HeaderField& header : headers) {
    out += header.name;
    out += ": ";
    out += header.value;
    out += '\n';
  }
  return out;
}

std::string add_arguments(std::string_view header_text, std::optional<std::string_view> seal_by) {
  // One trailing newline is dropped, so "Group: g\n" with seal "k" becomes "Seal-By: k\nGroup: g",
  // ending without a line break.
  if (!header_text.empty() && header_text.back() == '\n') header_text.remove_suffix(1);
  std::string out;
  if (seal_by) out = fmt::format("Seal-By: {}\n", *seal_by);
  out += header_text;
  return out;
}

TreeError map_chunk_write_error(const Error& error) {
  // Only TooLarge keeps its own kind; every other code becomes an invalid-tree error with the same
  // message.
  if (error.code() == ErrorCode::TooLarge) return TreeError::too_large(error.message());
  return TreeError::invalid(error.message());
}

}  // namespace vusk::fsmodel
