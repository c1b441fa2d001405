// Fuzzes what the filesystem model reads of a home's replies and a
// stored packet's headers: LIST reply lines and the names they list,
// WATCH lines, and Stat-* header values. Every listed name is non-empty
// and holds no LF; an announced hash ends in ".H3"; a read mode fits.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.hpp"
#include "vusk/fsmodel/home_link.hpp"
#include "vusk/fsmodel/listing.hpp"
#include "vusk/fsmodel/stat_attrs.hpp"
#include "vusk/fsmodel/sync.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vusk::fsmodel;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  for (const std::string& line : reply_lines(input)) {
    FUZZ_CHECK(!line.empty() && line.find('\n') == std::string::npos);
    if (const auto listed = listed_name(line)) {
      FUZZ_CHECK(!listed->name.empty() && listed->name != "|");
    }
    if (const auto hash = watch_line_hash(line)) FUZZ_CHECK(hash->ends_with(".H3"));
  }
  // Each line "name: value" as one header pair.
  std::vector<std::string> lines = reply_lines(input);
  std::vector<vusk::packet::HeaderPair> pairs;
  for (const std::string& line : lines) {
    const std::size_t colon = line.find(": ");
    if (colon == std::string::npos) continue;
    pairs.push_back({std::string_view(line).substr(0, colon), std::string_view(line).substr(colon + 2)});
  }
  const StatAttrs stat = StatAttrs::from_headers(pairs);
  for (const auto& header : stat.to_headers()) FUZZ_CHECK(!header.value.empty());
  const AttrValues values = file_attr_values(0, {}, true, stat);
  FUZZ_CHECK(values.mode <= kPermissionBits);
  return 0;
}
