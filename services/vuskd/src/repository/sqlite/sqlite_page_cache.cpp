#include "sqlite_page_cache.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <new>
#include <vector>

namespace vusk::vuskd::repository::sqlite {
namespace {

// SQLite's default cache, taken before ours replaces it.
sqlite3_pcache_methods2 inner_methods{};

struct TrackedCache {
  sqlite3_pcache* inner;
  // No page was created at a larger number since the last truncation.
  unsigned most_created;
  // Numbers above `most_created` that pages were moved to and still hold
  // as far as is known: one at a time during a rebalance.
  std::vector<unsigned> moved_high;
  // A move could not be recorded: every truncation is passed on.
  bool untracked = false;
};

TrackedCache* tracked(sqlite3_pcache* cache) { return reinterpret_cast<TrackedCache*>(cache); }

int cache_init(void* arg) { return inner_methods.xInit ? inner_methods.xInit(arg) : SQLITE_OK; }

void cache_shutdown(void* arg) {
  if (inner_methods.xShutdown) inner_methods.xShutdown(arg);
}

sqlite3_pcache* cache_create(int page_size, int extra_size, int purgeable) {
  auto* cache = new (std::nothrow) TrackedCache{nullptr, 0, {}, false};
  if (cache == nullptr) return nullptr;
  cache->inner = inner_methods.xCreate(page_size, extra_size, purgeable);
  if (cache->inner == nullptr) {
    delete cache;
    return nullptr;
  }
  return reinterpret_cast<sqlite3_pcache*>(cache);
}

void cache_size(sqlite3_pcache* cache, int pages) {
  inner_methods.xCachesize(tracked(cache)->inner, pages);
}

int cache_page_count(sqlite3_pcache* cache) {
  return inner_methods.xPagecount(tracked(cache)->inner);
}

sqlite3_pcache_page* cache_fetch(sqlite3_pcache* cache, unsigned key, int create) {
  TrackedCache* c = tracked(cache);
  // Counted before the call: a page may be made even when none is handed
  // back this time.
  if (create != 0) c->most_created = std::max(c->most_created, key);
  return inner_methods.xFetch(c->inner, key, create);
}

void cache_unpin(sqlite3_pcache* cache, sqlite3_pcache_page* page, int discard) {
  inner_methods.xUnpin(tracked(cache)->inner, page, discard);
}

void cache_rekey(sqlite3_pcache* cache, sqlite3_pcache_page* page, unsigned old_key,
                 unsigned new_key) {
  TrackedCache* c = tracked(cache);
  std::erase(c->moved_high, old_key);
  if (new_key > c->most_created) {
    try {
      c->moved_high.push_back(new_key);
    } catch (const std::bad_alloc&) {
      c->untracked = true;
    }
  }
  inner_methods.xRekey(c->inner, page, old_key, new_key);
}

void cache_truncate(sqlite3_pcache* cache, unsigned limit) {
  TrackedCache* c = tracked(cache);
  // Pages stand only at numbers created or moved to: none at or above the
  // limit, nothing to drop.
  const bool any_moved =
      std::any_of(c->moved_high.begin(), c->moved_high.end(), [&](unsigned k) { return k >= limit; });
  if (c->most_created < limit && !any_moved && !c->untracked) return;
  inner_methods.xTruncate(c->inner, limit);
  if (limit > 0) c->most_created = std::min(c->most_created, limit - 1);
  std::erase_if(c->moved_high, [&](unsigned k) { return k >= limit; });
}

void cache_destroy(sqlite3_pcache* cache) {
  TrackedCache* c = tracked(cache);
  inner_methods.xDestroy(c->inner);
  delete c;
}

void cache_shrink(sqlite3_pcache* cache) {
  if (inner_methods.xShrink) inner_methods.xShrink(tracked(cache)->inner);
}

}  // namespace

bool install_page_cache() {
  // Asking first has SQLite settle on its default cache.
  if (sqlite3_config(SQLITE_CONFIG_GETPCACHE2, &inner_methods) != SQLITE_OK) return false;
  if (inner_methods.xCreate == nullptr || inner_methods.xFetch == nullptr) return false;
  sqlite3_pcache_methods2 ours{};
  ours.iVersion = 1;
  ours.pArg = inner_methods.pArg;
  ours.xInit = cache_init;
  ours.xShutdown = cache_shutdown;
  ours.xCreate = cache_create;
  ours.xCachesize = cache_size;
  ours.xPagecount = cache_page_count;
  ours.xFetch = cache_fetch;
  ours.xUnpin = cache_unpin;
  ours.xRekey = cache_rekey;
  ours.xTruncate = cache_truncate;
  ours.xDestroy = cache_destroy;
  ours.xShrink = cache_shrink;
  return sqlite3_config(SQLITE_CONFIG_PCACHE2, &ours) == SQLITE_OK;
}

}  // namespace vusk::vuskd::repository::sqlite
