#include "vusk/fsmodel/listing.hpp"

#include <algorithm>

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

std::vector<std::string> merge_names(std::vector<std::string> local,
                                     std::span<const std::string> home) {
  const std::size_t local_count = local.size();
  for (const std::string& name : home) {
    const auto end = local.begin() + static_cast<std::ptrdiff_t>(local_count);
    if (std::find(local.begin(), end, name) == end) local.push_back(name);
  }
  std::stable_sort(local.begin(), local.end());
  return local;
}

void add_known_entries(std::vector<DirEntry>& entries, std::span<const DirEntry> known) {
  for (const DirEntry& entry : known) {
    const bool listed = std::any_of(entries.begin(), entries.end(),
                                    [&](const DirEntry& e) { return e.name == entry.name; });
    if (!listed) entries.push_back(entry);
  }
  std::stable_sort(entries.begin(), entries.end(),
                   [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
}

}  // namespace vusk::fsmodel
