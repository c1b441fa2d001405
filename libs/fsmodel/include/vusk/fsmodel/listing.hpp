#pragma once
// The listing rules: how the names a repository lists become directory
// entries. A repository lists a child with entries below it as "name/"
// (a stored location too, since its versions lie below it) and "|/" for
// the version level of a stored location, which is no child.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vusk::fsmodel {

struct DirEntry;

struct ListedName {
  std::string name;     // without the trailing "/"
  bool marked = false;  // listed with a trailing "/": entries lie below it
};

// The entry a listed line names; none for "", "/" and "|/".
std::optional<ListedName> listed_name(std::string_view line);

// The local names, then each home name not byte-equal to a local one,
// sorted bytewise (stable).
std::vector<std::string> merge_names(std::vector<std::string> local,
                                     std::span<const std::string> home);

// Appends each of `known` whose name is not among `entries` yet, then sorts
// all by name, bytewise and stable.
void add_known_entries(std::vector<DirEntry>& entries, std::span<const DirEntry> known);

}  // namespace vusk::fsmodel
