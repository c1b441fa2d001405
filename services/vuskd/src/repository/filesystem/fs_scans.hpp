#pragma once
// Reads of the repository's directories: sorted names, listings, and the
// Seal versions under a location.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fs_paths.hpp"
#include "vusk/common/result.hpp"
#include "vusk/packet/urc.hpp"

namespace vusk::vuskd::repository::fs_utils {

// True when the directory can be read and holds nothing.
bool dir_is_empty(const std::string& path);
// True when the directory can be read and holds something.
bool dir_has_entries(const std::string& path);

// Names of the directories (regular files) in a directory, by bytes; links,
// "." and "..", and names that are not UTF-8 are left out. Unreadable or
// missing: empty.
std::vector<std::string> scan_sorted_dir_names(const std::string& dir);
std::vector<std::string> scan_sorted_file_names(const std::string& dir);
// Listing texts of a directory: directories get "/" unless `terminal`;
// entries named "tip" are left out when `skip_tip` (inside a version tree).
std::vector<std::string> scan_sorted_listing_entries(const std::string& dir, bool terminal,
                                                     bool skip_tip);

// The listing of a URC under the index directory.
Result<std::vector<std::string>> collect_coordinate_listing(const std::string& index_dir,
                                                            const packet::URC& urc);

struct SealEntry {
  std::string key;
  std::string tai;
  std::string hash;
};
// Every (key, TAI, hash) under a location's |/seal, optionally only at one
// TAI, sorted by TAI then hash. A TAI directory whose name is no TAI text
// fails the scan (unless filtered away).
Result<std::vector<SealEntry>> scan_seal_entries_with_filter(const std::string& seal_dir,
                                                             std::optional<std::string_view> tai);
Result<std::optional<std::string>> scan_max_seal_tai(const std::string& seal_dir);

}  // namespace vusk::vuskd::repository::fs_utils
