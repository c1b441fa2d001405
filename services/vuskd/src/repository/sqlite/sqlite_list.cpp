/*
 * Listing queries over `coordinate_index`: each prepares a constant statement, binds the
 * location's group, app and path to ?1–?3 and any filter after them, then reads the rows through
 * `collect` or `names_below`. Child names come from a range scan over locations, cut down to their
 * first segment below the asked location.
 */
#include "sqlite_list.hpp"

#include <algorithm>
#include <set>

#include "sqlite_db.hpp"
#include "vusk/common/fail.hpp"

namespace vusk::vuskd::repository::sqlite {
namespace {

// Every text value of the statement's first column, with `suffix` added.
Result<std::vector<std::string>> collect(Statement& st, std::string_view suffix) {
  std::vector<std::string> out;
  while (true) {
    VUSK_ASSIGN_OR_RETURN(const bool row, st.step());
    if (!row) break;
    // NULL cells are skipped. The suffix is appended before sorting, so the order is that of the
    // suffixed texts.
    if (auto value = st.text(0)) out.push_back(std::move(value->append(suffix)));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Binds the shared ?1–?3 of every location query; callers bind their own parameters from ?4 on.
Result<void> bind_location(Statement& st, const Location& loc) {
  VUSK_TRY(st.bind(1, loc.group));
  VUSK_TRY(st.bind(2, loc.app));
  return st.bind(3, loc.location);
}

}  // namespace

Result<std::vector<std::string>> list_groups(sqlite3* db) {
  VUSK_ASSIGN_OR_RETURN(Statement st,
                        Statement::prepare(db, "SELECT DISTINCT group_name FROM coordinate_index"));
  return collect(st, "/");
}

Result<std::vector<std::string>> list_apps(sqlite3* db, std::string_view group) {
  VUSK_ASSIGN_OR_RETURN(
      Statement st,
      Statement::prepare(db, "SELECT DISTINCT app FROM coordinate_index WHERE group_name = ?1"));
  VUSK_TRY(st.bind(1, group));
  return collect(st, "/");
}

namespace {

// The distinct locations strictly below `loc`, and whether `loc` itself
// has versions. "L/" <= x < "L0" is exactly "x begins with L/" in byte
// order ('0' follows '/'), with no character read as a pattern.
Result<std::pair<std::set<std::string>, bool>> names_below(sqlite3* db, const Location& loc) {
  // An empty location leaves `low` empty, so `?4 = ''` holds and every location of the group and
  // app matches; `rest` is then the whole location.
  const bool top = loc.location.empty();
  // Example: for "a/b", low is "a/b/" and high is "a/b0". "a/b/c/d" lies inside that range; "a/bc"
  // lies outside, since 'c' sorts after '0'.
  const std::string low = top ? std::string() : loc.location + "/";
  const std::string high = top ? std::string() : loc.location + "0";
  VUSK_ASSIGN_OR_RETURN(
      Statement st,
      Statement::prepare(db,
                         "SELECT DISTINCT location FROM coordinate_index WHERE group_name = ?1"
                         " AND app = ?2 AND (location = ?3 OR ?4 = '' OR"
                         " (location >= ?4 AND location < ?5))"));
  VUSK_TRY(bind_location(st, loc));
  // `low` and `high` are locals that outlive the steps below, which binding text requires.
  VUSK_TRY(st.bind(4, std::string_view(low)));
  VUSK_TRY(st.bind(5, std::string_view(high)));
  std::set<std::string> names;
  bool exact = false;
  while (true) {
    VUSK_ASSIGN_OR_RETURN(const bool row, st.step());
    if (!row) break;
    const std::optional<std::string> location = st.text(0);
    if (!location) continue;
    if (*location == loc.location) {
      exact = true;
      continue;
    }
    // Example: "a/b/c/d" minus "a/b/" leaves "c/d", giving the name "c". When there is no '/',
    // npos keeps the whole rest. The set merges a child reached through several deeper locations.
    const std::string_view rest = std::string_view(*location).substr(low.size());
    names.emplace(rest.substr(0, rest.find('/')));
  }
  return std::make_pair(std::move(names), exact);
}

}  // namespace

Result<std::vector<std::string>> child_names(sqlite3* db, const Location& loc) {
  VUSK_ASSIGN_OR_RETURN(auto below, names_below(db, loc));
  return std::vector<std::string>(below.first.begin(), below.first.end());
}

Result<std::vector<std::string>> list_children(sqlite3* db, const Location& loc) {
  VUSK_ASSIGN_OR_RETURN(auto below, names_below(db, loc));
  std::vector<std::string> out;
  for (const std::string& name : below.first) out.push_back(name + "/");
  // Sorted in with the names rather than always placed last.
  if (below.second) out.emplace_back("|/");
  std::sort(out.begin(), out.end());
  return out;
}

Result<std::vector<std::string>> list_kinds(sqlite3* db, const Location& loc) {
  VUSK_ASSIGN_OR_RETURN(
      Statement st,
      Statement::prepare(db,
                         "SELECT DISTINCT packet_type FROM coordinate_index WHERE"
                         " group_name = ?1 AND app = ?2 AND location = ?3"));
  VUSK_TRY(bind_location(st, loc));
  VUSK_ASSIGN_OR_RETURN(const std::vector<std::string> types, collect(st, ""));
  std::vector<std::string> out;
  // Any other type letter is ignored. The fixed order, plex before seal, is already byte order.
  if (std::find(types.begin(), types.end(), "P") != types.end()) out.emplace_back("plex/");
  if (std::find(types.begin(), types.end(), "S") != types.end()) out.emplace_back("seal/");
  return out;
}

Result<std::vector<std::string>> list_column_at(sqlite3* db, const Location& loc,
                                                std::string_view column, char type,
                                                std::optional<std::string_view> key) {
  // Column names come from this fixed list only.
  const char* sql = nullptr;
  // Only these two constant texts reach prepare, so the caller's column text never becomes SQL.
  if (column == "tai") {
    sql = "SELECT DISTINCT tai FROM coordinate_index WHERE group_name = ?1 AND app = ?2"
          " AND location = ?3 AND packet_type = ?4 AND (?5 IS NULL OR verifying_key = ?5)";
  } else if (column == "verifying_key") {
    sql = "SELECT DISTINCT verifying_key FROM coordinate_index WHERE group_name = ?1"
          " AND app = ?2 AND location = ?3 AND packet_type = ?4"
          " AND (?5 IS NULL OR verifying_key = ?5)";
  } else {
    return fail("unknown listing column {}", column);
  }
  VUSK_ASSIGN_OR_RETURN(Statement st, Statement::prepare(db, sql));
  // A one-char array bound as length-1 text. It has no terminator, and it stays alive through
  // `collect`.
  const char letter[1] = {type};
  VUSK_TRY(bind_location(st, loc));
  VUSK_TRY(st.bind(4, std::string_view(letter, 1)));
  // With no key, NULL is bound, so `?5 IS NULL` holds and versions under every key match.
  VUSK_TRY(st.bind(5, key));
  return collect(st, "/");
}

Result<std::vector<std::string>> list_hashes_at(sqlite3* db, const Location& loc, char type,
                                                std::optional<std::string_view> key,
                                                std::string_view tai) {
  // There is no DISTINCT here: each matching version gives its own row.
  VUSK_ASSIGN_OR_RETURN(
      Statement st,
      Statement::prepare(db,
                         "SELECT hash FROM coordinate_index WHERE group_name = ?1 AND app = ?2"
                         " AND location = ?3 AND packet_type = ?4 AND tai = ?5"
                         " AND (?6 IS NULL OR verifying_key = ?6)"));
  const char letter[1] = {type};
  VUSK_TRY(bind_location(st, loc));
  VUSK_TRY(st.bind(4, std::string_view(letter, 1)));
  VUSK_TRY(st.bind(5, tai));
  VUSK_TRY(st.bind(6, key));
  return collect(st, "");
}

}  // namespace vusk::vuskd::repository::sqlite
