#include "vusk/fsmodel/listing.hpp"

#include <algorithm>
#include <unordered_set>

#include "vusk/fsmodel/tree.hpp"

namespace vusk::fsmodel {

std::optional<ListedName> listed_name(std::string_view line) {
  ListedName out;
  if (!line.empty() && line.back() == '/') {
    line.remove_suffix(1);
    out.marked = true;
  }
  // "|" is a stored location's version level, not a child.
  if (line.empty() || line == "|") return std::nullopt;
  out.name = std::string(line);
  return out;
}

// Both run per listing, and LOOKUP lists its directory, so membership is
// hashed: a directory of n names costs O(n log n), not O(n^2).

std::vector<std::string> merge_names(std::vector<std::string> local,
                                     std::span<const std::string> home) {
  {
    // Views into `local`: only taken while it does not grow.
    const std::unordered_set<std::string_view> seen(local.begin(), local.end());
    std::vector<std::string> added;
    for (const std::string& name : home) {
      if (!seen.contains(name)) added.push_back(name);
    }
    local.insert(local.end(), std::make_move_iterator(added.begin()),
                 std::make_move_iterator(added.end()));
  }
  std::stable_sort(local.begin(), local.end());
  return local;
}

void add_known_entries(std::vector<DirEntry>& entries, std::span<const DirEntry> known) {
  if (!known.empty()) {
    std::unordered_set<std::string> listed;
    listed.reserve(entries.size() + known.size());
    for (const DirEntry& e : entries) listed.insert(e.name);
    for (const DirEntry& entry : known) {
      // A name appended here counts as listed for the ones after it.
      if (listed.insert(entry.name).second) entries.push_back(entry);
    }
  }
  std::stable_sort(entries.begin(), entries.end(),
                   [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
}

}  // namespace vusk::fsmodel
