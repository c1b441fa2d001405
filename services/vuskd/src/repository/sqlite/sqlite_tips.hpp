#pragma once
// The materialised tips: one `tips` row per location and kind ("any",
// "plex", "seal", "seal:<key>") naming its newest version, newest meaning
// the greater TAI text, then the greater hash text, both bytewise. Also the
// version lookups of a get. Every function runs on a connection whose
// mutex the caller holds, or (the reads) on a leased reader connection.

#include <sqlite3.h>

#include <optional>
#include <string>
#include <string_view>

#include "vusk/common/result.hpp"
#include "vusk/packet/urc.hpp"

namespace vusk::vuskd::repository::sqlite {

class StatementCache;

inline constexpr std::string_view kTipAny = "any";
inline constexpr std::string_view kTipPlex = "plex";
inline constexpr std::string_view kTipSeal = "seal";
// "seal:" followed by the key.
std::string seal_key_tip(std::string_view key);

struct Location {
  std::string group;
  std::string app;
  std::string location;  // segments joined by "/", no leading or trailing "/"
};

// Group, app and location of a coordinate URC: "Missing group", "Missing app".
Result<Location> parse_coordinate(const packet::URC& urc);

struct Tip {
  std::string tai;
  std::string hash;
  std::optional<std::string> key;
};

// Makes a newly stored version the tip of "any", of "plex" (a Plex) or of
// "seal" and "seal:<key>" (a Seal) where it is newer than the row there.
// `cache`, when given, keeps its statements prepared.
Result<void> update_tip(sqlite3* db, const Location& loc, std::string_view tai,
                        std::string_view hash, char type, std::optional<std::string_view> key,
                        StatementCache* cache = nullptr);

// Rebuilds every tip row of the location from its indexed versions.
Result<void> recompute_tips_for_location(sqlite3* db, const Location& loc);

// The tip of a kind. A kind without a row over indexed versions of that
// kind (a "plex" tip where only Seals were stored) takes the newest of them
// and records that row.
Result<std::optional<Tip>> read_tip(sqlite3* db, const Location& loc, std::string_view kind,
                                    StatementCache* cache = nullptr);

// As read_tip, writing nothing: the stored row, else the newest indexed
// version of the kind with `unrecorded` set (read_tip would record it).
struct PeekedTip {
  std::optional<Tip> tip;
  bool unrecorded = false;
};
Result<PeekedTip> peek_tip(sqlite3* db, const Location& loc, std::string_view kind,
                           StatementCache* cache);

// "//g/a/l/|/plex/<tai>/<hash>" or "//g/a/l/|/seal/<key>/<tai>/<hash>" for
// the tip of a kind; none when there is none or it cannot be read.
std::optional<std::string> get_tip_versioned_coord(sqlite3* db, const Location& loc,
                                                   std::string_view kind);

// Of the versions of a type (and key) at exactly that TAI, the one with the
// given hash or else the greatest hash; none when there is none.
Result<std::optional<std::string>> version_at_tai(sqlite3* db, const Location& loc, char type,
                                                  std::optional<std::string_view> key,
                                                  std::string_view tai,
                                                  std::optional<std::string_view> hash,
                                                  StatementCache* cache = nullptr);

}  // namespace vusk::vuskd::repository::sqlite
