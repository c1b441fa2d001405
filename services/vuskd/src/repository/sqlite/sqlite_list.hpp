#pragma once
// The listing queries over `coordinate_index`. Entries below which more
// can be listed end in "/"; hash texts stand as they are; each result is
// sorted bytewise as texts. Locations are matched bytewise by range, never
// with a pattern. Every function runs on a connection whose mutex the
// caller holds.

#include <sqlite3.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sqlite_tips.hpp"
#include "vusk/common/result.hpp"

namespace vusk::vuskd::repository::sqlite {

// Every group, "<group>/".
Result<std::vector<std::string>> list_groups(sqlite3* db);
// The apps of a group, "<app>/".
Result<std::vector<std::string>> list_apps(sqlite3* db, std::string_view group);
// The names one segment below a location (all first segments for an empty
// one), in byte order.
Result<std::vector<std::string>> child_names(sqlite3* db, const Location& loc);
// "<child>/" for each child, and "|/" when the location itself has
// versions.
Result<std::vector<std::string>> list_children(sqlite3* db, const Location& loc);
// "plex/" and "seal/" for the kinds of version stored at the location.
Result<std::vector<std::string>> list_kinds(sqlite3* db, const Location& loc);
// The distinct values of `tai` or `verifying_key` over the versions of a
// type (and key) at the location, "<value>/". Any other column fails.
Result<std::vector<std::string>> list_column_at(sqlite3* db, const Location& loc,
                                                std::string_view column, char type,
                                                std::optional<std::string_view> key);
// The hashes of the versions of a type (and key) at exactly that TAI.
Result<std::vector<std::string>> list_hashes_at(sqlite3* db, const Location& loc, char type,
                                                std::optional<std::string_view> key,
                                                std::string_view tai);

}  // namespace vusk::vuskd::repository::sqlite
