#pragma once
// The key store: one file <config_dir>/keys/<name>.secret per named
// signing key, holding the key text as given.
//
// A key is written to a fresh 0600 temporary file beside its place,
// synced and renamed over it, so a reader sees the old text or the new
// one and an older, wider mode never survives; keys/ itself is 0700.

#include <string>
#include <string_view>
#include <vector>

#include "vusk/cli/cli_error.hpp"
#include "vusk/common/secret.hpp"

namespace vusk::cli::keys {

// <config_dir>/keys/<name>.secret. "invalid key name" for an empty name,
// "." or "..", or one holding "/" or "\".
CliResult<std::string> key_path(std::string_view config_dir, std::string_view name);

// The text trimmed of white space. "key '{}' not found" when the file
// cannot be examined; "failed to read key file" over the I/O error (also
// for text that is not UTF-8).
CliResult<Secret> load_key(std::string_view config_dir, std::string_view name);

// Writes `text` exactly (no LF added), replacing any key of that name.
// Directory, write, sync and rename failures are I/O errors.
CliResult<void> save_key(std::string_view config_dir, std::string_view name,
                         std::string_view text);

// "key '{}' not found"; "failed to delete key" over the I/O error.
CliResult<void> delete_key(std::string_view config_dir, std::string_view name);

// The names of the *.secret entries (stem valid UTF-8, not beginning with
// the dot), in byte order; none when keys/ cannot be examined.
CliResult<std::vector<std::string>> list_keys(std::string_view config_dir);

}  // namespace vusk::cli::keys
