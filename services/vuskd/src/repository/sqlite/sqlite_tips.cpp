/*
 * Keeps the `tips` table as a record of the newest `coordinate_index` version for each location
 * and kind. `update_tip` advances rows as versions are stored, through an upsert that changes a
 * row only for a newer version. `recompute_tips_for_location` deletes a location's rows and
 * rebuilds them. `read_tip` falls back to a query over `coordinate_index` when a row is missing
 * and then records the result, while `peek_tip` does the same without writing. Both the upsert and
 * that query rank versions by TAI text, then hash text, so the two paths agree on which version is
 * newest.
 */
#include "sqlite_tips.hpp"

#include <fmt/format.h>

#include "sqlite_db.hpp"
#include "vusk/common/fail.hpp"

namespace vusk::vuskd::repository::sqlite {
namespace {

// Every statement in this file numbers group, app and location as ?1, ?2 and ?3, so this one
// helper binds all of them.
Result<void> bind_location(Statement& st, const Location& loc) {
  VUSK_TRY(st.bind(1, loc.group));
  VUSK_TRY(st.bind(2, loc.app));
  return st.bind(3, loc.location);
}

// The newest indexed version at the location, of a type and key when given.
Result<std::optional<Tip>> newest_version(sqlite3* db, const Location& loc,
                                          std::optional<std::string_view> type,
                                          std::optional<std::string_view> key) {
  // When ?4 or ?5 is NULL its test passes for every row, which drops that filter. For example,
  // rows (tai "B", hash "a9") and (tai "B", hash "f0") tie on TAI, so the greater hash "f0" is
  // returned.
  VUSK_ASSIGN_OR_RETURN(
      Statement st,
      Statement::prepare(db,
                         "SELECT tai, hash, verifying_key FROM coordinate_index"
                         " WHERE group_name = ?1 AND app = ?2 AND location = ?3"
                         " AND (?4 IS NULL OR packet_type = ?4)"
                         " AND (?5 IS NULL OR verifying_key = ?5)"
                         " ORDER BY tai DESC, hash DESC LIMIT 1"));
  VUSK_TRY(bind_location(st, loc));
  VUSK_TRY(st.bind(4, type));
  VUSK_TRY(st.bind(5, key));
  VUSK_ASSIGN_OR_RETURN(const bool row, st.step());
  if (!row) return std::optional<Tip>();
  // `tai` and `hash` are NOT NULL in the schema, so `value_or("")` is only a guard. A NULL
  // `verifying_key` gives a tip with no key.
  return std::optional<Tip>(Tip{st.text(0).value_or(""), st.text(1).value_or(""), st.text(2)});
}

// An existing row is updated where it stands: REPLACE would delete it and
// insert it anew, writing the table and its key index twice.
constexpr const char* kWriteTipSql =
    "INSERT INTO tips (group_name, app, location, tip_type, tai,"
    " hash, verifying_key) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)"
    " ON CONFLICT (group_name, app, location, tip_type) DO UPDATE SET"
    " tai = excluded.tai, hash = excluded.hash, verifying_key = excluded.verifying_key";

// Prepared afresh without a cache, else taken from it.
Result<Statement> statement(sqlite3* db, const char* sql, StatementCache* cache) {
  // With a null `cache`, each call prepares the statement again.
  return cache ? Statement::cached(*cache, db, sql) : Statement::prepare(db, sql);
}

// This upsert writes whatever it is given, with no newness check. Its callers pass a version they
// have just found to be the newest.
Result<void> write_tip(sqlite3* db, const Location& loc, std::string_view kind, const Tip& tip,
                       StatementCache* cache = nullptr) {
  VUSK_ASSIGN_OR_RETURN(Statement st, statement(db, kWriteTipSql, cache));
  VUSK_TRY(bind_location(st, loc));
  VUSK_TRY(st.bind(4, kind));
  VUSK_TRY(st.bind(5, tip.tai));
  VUSK_TRY(st.bind(6, tip.hash));
  // The key becomes an optional view into `tip`, which outlives `run()`, so that no key and a key
  // go through the same optional bind as the other queries.
  std::optional<std::string_view> key;
  if (tip.key) key = *tip.key;
  VUSK_TRY(st.bind(7, key));
  return st.run();
}

// The row of a kind as stored; none when missing.
// Every read of a path asks this; `cache` keeps it prepared.
constexpr const char* kStoredTipSql =
    "SELECT tai, hash, verifying_key FROM tips WHERE group_name = ?1"
    " AND app = ?2 AND location = ?3 AND tip_type = ?4";

// A kind with no row gives none here. `read_tip` and `peek_tip` then fall back to
// `newest_version`.
Result<std::optional<Tip>> stored_tip(sqlite3* db, const Location& loc, std::string_view kind,
                                      StatementCache* cache = nullptr) {
  VUSK_ASSIGN_OR_RETURN(Statement st, statement(db, kStoredTipSql, cache));
  VUSK_TRY(bind_location(st, loc));
  VUSK_TRY(st.bind(4, kind));
  VUSK_ASSIGN_OR_RETURN(const bool row, st.step());
  if (!row) return std::optional<Tip>();
  return std::optional<Tip>(Tip{st.text(0).value_or(""), st.text(1).value_or(""), st.text(2)});
}

// Type letter and key filter of a tip kind.
struct KindFilter {
  std::optional<std::string_view> type;
  std::optional<std::string_view> key;
};
// For example, "plex" maps to type "P", "seal" to "S", and "seal:abc" to "S" with key "abc".
// "any", or any other kind, gets no filter, so the newest version of every type counts. `substr`
// clamps the length, so kinds shorter than five characters are handled.
KindFilter filter_of(std::string_view kind) {
  if (kind == kTipPlex) return {"P", std::nullopt};
  if (kind == kTipSeal) return {"S", std::nullopt};
  if (kind.substr(0, 5) == "seal:") return {"S", kind.substr(5)};
  return {};
}

}  // namespace

std::string seal_key_tip(std::string_view key) { return fmt::format("seal:{}", key); }

// For example, parts "g", "a", "x", "y" give group "g", app "a" and location "x/y". With only two
// parts the location is empty.
Result<Location> parse_coordinate(const packet::URC& urc) {
  const std::vector<std::string_view> parts = urc.target_parts();
  if (parts.empty()) return fail("Missing group");
  if (parts.size() < 2) return fail("Missing app");
  Location loc{std::string(parts[0]), std::string(parts[1]), {}};
  for (std::size_t i = 2; i < parts.size(); ++i) {
    if (i > 2) loc.location.push_back('/');
    loc.location.append(parts[i]);
  }
  return loc;
}

// Moves a kind's row to the version only when it is newer: by TAI, then
// by hash, bytewise, as the readers order them. One statement per kind,
// its row read and written where it stands.
constexpr const char* kAdvanceTipSql =
    "INSERT INTO tips (group_name, app, location, tip_type, tai,"
    " hash, verifying_key) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)"
    " ON CONFLICT (group_name, app, location, tip_type) DO UPDATE SET"
    " tai = excluded.tai, hash = excluded.hash, verifying_key = excluded.verifying_key"
    " WHERE (excluded.tai, excluded.hash) > (tips.tai, tips.hash)";

Result<void> update_tip(sqlite3* db, const Location& loc, std::string_view tai,
                        std::string_view hash, char type, std::optional<std::string_view> key,
                        StatementCache* cache) {
  // A Seal needs its key to name its "seal:<key>" kind. A Plex goes through with or without one.
  if (type != 'P' && !key) return fail("Seal version without key");
  std::string key_kind;
  if (type != 'P') key_kind = seal_key_tip(*key);
  // For a Seal with TAI "T2", hash "h" and key "k", the rows "any", "seal" and "seal:k" each move
  // to it only where ("T2", "h") is greater than what is stored, or where no row exists yet. For a
  // Plex, `key_kind` stays empty and is skipped, so only "any" and "plex" are written.
  const std::string_view kinds[3] = {kTipAny, type == 'P' ? kTipPlex : kTipSeal, key_kind};
  for (const std::string_view kind : kinds) {
    if (kind.empty()) continue;
    // Without a cache, the statement is prepared again on each pass of this loop.
    VUSK_ASSIGN_OR_RETURN(Statement st, statement(db, kAdvanceTipSql, cache));
    VUSK_TRY(bind_location(st, loc));
    VUSK_TRY(st.bind(4, kind));
    VUSK_TRY(st.bind(5, tai));
    VUSK_TRY(st.bind(6, hash));
    VUSK_TRY(st.bind(7, key));
    VUSK_TRY(st.run());
  }
  return {};
}

Result<void> recompute_tips_for_location(sqlite3* db, const Location& loc) {
  {
    // Deleting first means a kind that no longer has any indexed version ends up with no row at
    // all.
    VUSK_ASSIGN_OR_RETURN(
        Statement st,
        Statement::prepare(db,
                           "DELETE FROM tips WHERE group_name = ?1 AND app = ?2 AND location = ?3"));
    VUSK_TRY(bind_location(st, loc));
    VUSK_TRY(st.run());
  }
  // The three fixed kinds come first. The query below then adds one "seal:<key>" kind for each
  // distinct key of the location's Seals.
  std::vector<std::string> kinds{std::string(kTipAny), std::string(kTipPlex),
                                 std::string(kTipSeal)};
  {
    VUSK_ASSIGN_OR_RETURN(
        Statement st,
        Statement::prepare(db,
                           "SELECT DISTINCT verifying_key FROM coordinate_index WHERE"
                           " group_name = ?1 AND app = ?2 AND location = ?3 AND packet_type = 'S'"
                           " AND verifying_key IS NOT NULL ORDER BY verifying_key"));
    VUSK_TRY(bind_location(st, loc));
    while (true) {
      VUSK_ASSIGN_OR_RETURN(const bool row, st.step());
      if (!row) break;
      if (auto key = st.text(0)) kinds.push_back(seal_key_tip(*key));
    }
  }
  for (const std::string& kind : kinds) {
    const KindFilter f = filter_of(kind);
    VUSK_ASSIGN_OR_RETURN(const std::optional<Tip> newest, newest_version(db, loc, f.type, f.key));
    // A kind with no version, such as "plex" where only Seals were stored, gets no row here.
    if (newest) VUSK_TRY(write_tip(db, loc, kind, *newest));
  }
  return {};
}

Result<std::optional<Tip>> read_tip(sqlite3* db, const Location& loc, std::string_view kind,
                                    StatementCache* cache) {
  // A stored row is returned as it is, and nothing is written on that path.
  VUSK_ASSIGN_OR_RETURN(std::optional<Tip> tip, stored_tip(db, loc, kind, cache));
  if (tip) return tip;
  const KindFilter f = filter_of(kind);
  VUSK_ASSIGN_OR_RETURN(tip, newest_version(db, loc, f.type, f.key));
  if (tip) VUSK_TRY(write_tip(db, loc, kind, *tip));
  return tip;
}

Result<PeekedTip> peek_tip(sqlite3* db, const Location& loc, std::string_view kind,
                           StatementCache* cache) {
  VUSK_ASSIGN_OR_RETURN(std::optional<Tip> tip, stored_tip(db, loc, kind, cache));
  if (tip) return PeekedTip{std::move(tip), false};
  const KindFilter f = filter_of(kind);
  VUSK_ASSIGN_OR_RETURN(tip, newest_version(db, loc, f.type, f.key));
  // `unrecorded` is true only when the fallback found a version. When there is neither a row nor a
  // version, the result is none with `unrecorded` false.
  const bool unrecorded = tip.has_value();
  return PeekedTip{std::move(tip), unrecorded};
}

std::optional<std::string> get_tip_versioned_coord(sqlite3* db, const Location& loc,
                                                   std::string_view kind) {
  // Any error from `read_tip` is turned into none here, the same as an empty tip.
  auto tip = read_tip(db, loc, kind);
  if (!tip || !*tip) return std::nullopt;
  const Tip& t = **tip;
  // Under "any", the tip's key alone decides the form: with no key it is the plex form. For
  // example, group "g", app "a", location "x", TAI "T" and hash "h" give "//g/a/x/|/plex/T/h".
  if (kind == kTipPlex || (kind == kTipAny && !t.key)) {
    return fmt::format("//{}/{}/{}/|/plex/{}/{}", loc.group, loc.app, loc.location, t.tai, t.hash);
  }
  return fmt::format("//{}/{}/{}/|/seal/{}/{}/{}", loc.group, loc.app, loc.location,
                     t.key.value_or(""), t.tai, t.hash);
}

Result<std::optional<std::string>> version_at_tai(sqlite3* db, const Location& loc, char type,
                                                  std::optional<std::string_view> key,
                                                  std::string_view tai,
                                                  std::optional<std::string_view> hash,
                                                  StatementCache* cache) {
  // The TAI must match exactly. When ?7 is NULL the greatest hash at that TAI wins. When a hash is
  // given, the result is that hash or nothing.
  static constexpr const char* kSql =
      "SELECT hash FROM coordinate_index WHERE group_name = ?1 AND app = ?2"
      " AND location = ?3 AND packet_type = ?4 AND tai = ?5"
      " AND (?6 IS NULL OR verifying_key = ?6) AND (?7 IS NULL OR hash = ?7)"
      " ORDER BY hash DESC LIMIT 1";
  VUSK_ASSIGN_OR_RETURN(Statement st, statement(db, kSql, cache));
  // The type character is bound as one byte of text, so it can equal the "P" or "S" stored in
  // `packet_type`.
  const char letter[1] = {type};
  VUSK_TRY(bind_location(st, loc));
  VUSK_TRY(st.bind(4, std::string_view(letter, 1)));
  VUSK_TRY(st.bind(5, tai));
  VUSK_TRY(st.bind(6, key));
  VUSK_TRY(st.bind(7, hash));
  VUSK_ASSIGN_OR_RETURN(const bool row, st.step());
  if (!row) return std::optional<std::string>();
  return st.text(0);
}

}  // namespace vusk::vuskd::repository::sqlite
