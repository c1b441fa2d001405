/*
 * Creates the store's tables and indexes with one SQL script: `packets` holds each packet's bytes
 * by hash, `coordinate_index` gives each stored packet hash its group, app, location, type, TAI
 * text and optional key, two link tables pair hashes, `detached` marks hashes, and `tips` holds
 * one row per location and kind. The `idx_coord_tai` index carries the same columns and order
 * (`tai DESC, hash DESC`) as the newest-version queries over `coordinate_index`, so those queries
 * can read their first row straight from it.
 */
#include "sqlite_schema.hpp"

#include "sqlite_db.hpp"

namespace vusk::vuskd::repository::sqlite {

// Every statement uses IF NOT EXISTS, so calling this again on a built database changes nothing. A
// table that already exists keeps its old columns even where they differ from the ones here,
// because an existing table is skipped, not altered.
Result<void> ensure_schema(sqlite3* db) {
  // Text columns keep the default (binary) collation: every comparison and
  // ordering on them is bytewise.
  return exec(db,
              "CREATE TABLE IF NOT EXISTS packets ("
              " hash TEXT PRIMARY KEY,"
              " packet_type TEXT NOT NULL,"
              " thin_bytes BLOB NOT NULL,"
              " created_at INTEGER NOT NULL);"
              "CREATE TABLE IF NOT EXISTS coordinate_index ("
              " id INTEGER PRIMARY KEY,"
              " hash TEXT NOT NULL UNIQUE REFERENCES packets(hash),"
              " group_name TEXT NOT NULL,"
              " app TEXT NOT NULL,"
              " location TEXT NOT NULL,"
              " packet_type TEXT NOT NULL,"
              " tai TEXT NOT NULL,"
              " verifying_key TEXT);"
              "CREATE TABLE IF NOT EXISTS plex_seal_refs ("
              " plex_hash TEXT NOT NULL,"
              " seal_hash TEXT NOT NULL REFERENCES packets(hash),"
              " verifying_key TEXT NOT NULL,"
              " PRIMARY KEY (plex_hash, seal_hash));"
              "CREATE TABLE IF NOT EXISTS blob_plex_refs ("
              " blob_hash TEXT NOT NULL,"
              " plex_hash TEXT NOT NULL,"
              " PRIMARY KEY (blob_hash, plex_hash));"
              "CREATE TABLE IF NOT EXISTS detached ("
              " hash TEXT PRIMARY KEY,"
              " detached_at INTEGER NOT NULL);"
              "CREATE TABLE IF NOT EXISTS tips ("
              " group_name TEXT NOT NULL,"
              " app TEXT NOT NULL,"
              " location TEXT NOT NULL,"
              " tip_type TEXT NOT NULL,"
              " tai TEXT NOT NULL,"
              " hash TEXT NOT NULL,"
              " verifying_key TEXT,"
              " PRIMARY KEY (group_name, app, location, tip_type));"
              "CREATE INDEX IF NOT EXISTS idx_packets_type ON packets(packet_type);"
              "CREATE INDEX IF NOT EXISTS idx_coord_lookup"
              " ON coordinate_index(group_name, app, location);"
              "CREATE INDEX IF NOT EXISTS idx_coord_tai ON coordinate_index"
              "(group_name, app, location, packet_type, tai DESC, hash DESC);"
              "CREATE INDEX IF NOT EXISTS idx_refs_plex ON plex_seal_refs(plex_hash);"
              "CREATE INDEX IF NOT EXISTS idx_blob_plex_refs_blob ON blob_plex_refs(blob_hash);");
}

}  // namespace vusk::vuskd::repository::sqlite
