/*
 * Registers a VFS that copies the default one except for xOpen. xOpen places a `BatchFile` in
 * front of the default VFS's own file object in a single allocation, which is why `szOsFile` is
 * the sum of both sizes. Writes to files that are not WAL files pass straight through. A WAL file
 * collects writes that continue one another in a heap string and writes them as one call when a
 * commit frame's page follows its header. The same happens when the next write is elsewhere or
 * would pass `kMostHeld`, and before the other methods that read or change the file. Method tables
 * are built once for each distinct table the default VFS uses.
 */
#include "sqlite_wal_batch.hpp"

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

namespace vusk::vuskd::repository::sqlite {
namespace {

// This name is what connections pass to open with this VFS.
constexpr const char* kVfsName = "vusk-wal-batch";
// A WAL frame header: page number, then the database size in pages, set
// only on a commit's last frame.
constexpr int kFrameHeaderSize = 24;
// The most held at once: the platform's VFS writes no more than 128 KiB
// less a byte in one call (it cuts the length to 17 bits).
constexpr std::size_t kMostHeld = (1u << 17) - 1;

// Set once by `wal_batch_vfs` before this VFS is registered, so every `x_open` reads it already
// set.
sqlite3_vfs* base_vfs = nullptr;

// SQLite hands this VFS a `sqlite3_file*`, and the code casts it back to `BatchFile*`, so `base`
// must stay the first member. The default VFS's file object starts right after this struct, at `f
// + 1`.
struct BatchFile {
  sqlite3_file base;  // first: SQLite sees this
  sqlite3_file* real;
  bool wal;
  bool commit_header;  // the last write was a commit frame's header
  // The file offset of the first held byte. It is meaningful only while `held` is non-empty.
  sqlite3_int64 held_at;
  // Allocated only for WAL files, and null otherwise or after close.
  std::string* held;
};

sqlite3_file* real_of(sqlite3_file* f) { return reinterpret_cast<BatchFile*>(f)->real; }

// The buffer is emptied and the commit flag cleared whatever the write returns. The write's result
// is passed back as the result of the call that caused the flush.
int flush(BatchFile* f) {
  if (f->held == nullptr || f->held->empty()) return SQLITE_OK;
  const int rc = f->real->pMethods->xWrite(f->real, f->held->data(),
                                           static_cast<int>(f->held->size()), f->held_at);
  f->held->clear();
  f->commit_header = false;
  return rc;
}

int flush_file(sqlite3_file* file) { return flush(reinterpret_cast<BatchFile*>(file)); }

// Held bytes are written before the real file closes. A flush error takes precedence over the
// close result.
int x_close(sqlite3_file* file) {
  auto* f = reinterpret_cast<BatchFile*>(file);
  const int flushed = flush(f);
  const int rc = f->real->pMethods ? f->real->pMethods->xClose(f->real) : SQLITE_OK;
  delete f->held;
  f->held = nullptr;
  return flushed != SQLITE_OK ? flushed : rc;
}

// Flushing first lets a read see bytes that are still held in memory.
int x_read(sqlite3_file* file, void* out, int amount, sqlite3_int64 offset) {
  if (const int rc = flush_file(file); rc != SQLITE_OK) return rc;
  return real_of(file)->pMethods->xRead(real_of(file), out, amount, offset);
}

int x_write(sqlite3_file* file, const void* data, int amount, sqlite3_int64 offset) {
  auto* f = reinterpret_cast<BatchFile*>(file);
  if (!f->wal) return f->real->pMethods->xWrite(f->real, data, amount, offset);
  const auto size = static_cast<std::size_t>(amount);
  // For example, 24 + 4096 bytes held at offset 32 are followed at offset 4152 and simply grow. A
  // write at offset 0 instead flushes what is held first.
  if (!f->held->empty() &&
      (offset != f->held_at + static_cast<sqlite3_int64>(f->held->size()) ||
       f->held->size() + size > kMostHeld)) {
    // A commit header written out for room still has its page end the
    // commit.
    const bool commit_header = f->commit_header;
    if (const int rc = flush(f); rc != SQLITE_OK) return rc;
    // The flush cleared the flag, but the page that follows the header still ends the commit, so
    // the flag is put back.
    f->commit_header = commit_header;
  }
  // A write too large to hold goes straight out. What was held has already been flushed above, so
  // writes reach the file in their original order.
  if (size > kMostHeld) {
    f->commit_header = false;
    return f->real->pMethods->xWrite(f->real, data, amount, offset);
  }
  // The flag is read before this write replaces it. That way the page following a commit header
  // triggers one write of the header and the page together.
  const bool completes_commit = f->commit_header;
  if (f->held->empty()) f->held_at = offset;
  f->held->append(static_cast<const char*>(data), size);
  const auto* bytes = static_cast<const unsigned char*>(data);
  // A 24-byte write whose size field is nonzero marks a commit frame's header. For example, bytes
  // 4 to 7 of 00 00 00 05 mark a commit, while other frame headers carry zeros there.
  f->commit_header = amount == kFrameHeaderSize &&
                     (bytes[4] | bytes[5] | bytes[6] | bytes[7]) != 0;
  return completes_commit ? flush(f) : SQLITE_OK;
}

int x_truncate(sqlite3_file* file, sqlite3_int64 size) {
  if (const int rc = flush_file(file); rc != SQLITE_OK) return rc;
  return real_of(file)->pMethods->xTruncate(real_of(file), size);
}

int x_sync(sqlite3_file* file, int flags) {
  if (const int rc = flush_file(file); rc != SQLITE_OK) return rc;
  return real_of(file)->pMethods->xSync(real_of(file), flags);
}

int x_file_size(sqlite3_file* file, sqlite3_int64* size) {
  if (const int rc = flush_file(file); rc != SQLITE_OK) return rc;
  return real_of(file)->pMethods->xFileSize(real_of(file), size);
}

int x_lock(sqlite3_file* file, int lock) {
  if (const int rc = flush_file(file); rc != SQLITE_OK) return rc;
  return real_of(file)->pMethods->xLock(real_of(file), lock);
}

int x_unlock(sqlite3_file* file, int lock) {
  if (const int rc = flush_file(file); rc != SQLITE_OK) return rc;
  return real_of(file)->pMethods->xUnlock(real_of(file), lock);
}

int x_check_reserved(sqlite3_file* file, int* out) {
  // Checking a lock reads no file bytes, so nothing is flushed first. The same holds for sector
  // size, device characteristics and the shared-memory methods below.
  return real_of(file)->pMethods->xCheckReservedLock(real_of(file), out);
}

int x_file_control(sqlite3_file* file, int op, void* arg) {
  if (const int rc = flush_file(file); rc != SQLITE_OK) return rc;
  return real_of(file)->pMethods->xFileControl(real_of(file), op, arg);
}

int x_sector_size(sqlite3_file* file) {
  return real_of(file)->pMethods->xSectorSize(real_of(file));
}

int x_device_characteristics(sqlite3_file* file) {
  return real_of(file)->pMethods->xDeviceCharacteristics(real_of(file));
}

int x_shm_map(sqlite3_file* file, int page, int size, int extend, void volatile** out) {
  return real_of(file)->pMethods->xShmMap(real_of(file), page, size, extend, out);
}

int x_shm_lock(sqlite3_file* file, int offset, int n, int flags) {
  return real_of(file)->pMethods->xShmLock(real_of(file), offset, n, flags);
}

void x_shm_barrier(sqlite3_file* file) { real_of(file)->pMethods->xShmBarrier(real_of(file)); }

int x_shm_unmap(sqlite3_file* file, int delete_flag) {
  return real_of(file)->pMethods->xShmUnmap(real_of(file), delete_flag);
}

int x_fetch(sqlite3_file* file, sqlite3_int64 offset, int amount, void** out) {
  if (const int rc = flush_file(file); rc != SQLITE_OK) return rc;
  return real_of(file)->pMethods->xFetch(real_of(file), offset, amount, out);
}

int x_unfetch(sqlite3_file* file, sqlite3_int64 offset, void* page) {
  return real_of(file)->pMethods->xUnfetch(real_of(file), offset, page);
}

// The methods of the real file, version for version: SQLite asks the
// version before using the shared-memory and mapping ones.
sqlite3_io_methods methods_like(const sqlite3_io_methods* real) {
  // Zero-initialising leaves every method beyond the real table's version null.
  sqlite3_io_methods m{};
  m.iVersion = real->iVersion;
  m.xClose = x_close;
  m.xRead = x_read;
  m.xWrite = x_write;
  m.xTruncate = x_truncate;
  m.xSync = x_sync;
  m.xFileSize = x_file_size;
  m.xLock = x_lock;
  m.xUnlock = x_unlock;
  m.xCheckReservedLock = x_check_reserved;
  m.xFileControl = x_file_control;
  m.xSectorSize = x_sector_size;
  m.xDeviceCharacteristics = x_device_characteristics;
  if (real->iVersion >= 2) {
    // Where the real table lacks a method, this table copies its null instead of forwarding to it.
    m.xShmMap = real->xShmMap ? x_shm_map : nullptr;
    m.xShmLock = real->xShmLock ? x_shm_lock : nullptr;
    m.xShmBarrier = real->xShmBarrier ? x_shm_barrier : nullptr;
    m.xShmUnmap = real->xShmUnmap ? x_shm_unmap : nullptr;
  }
  if (real->iVersion >= 3) {
    m.xFetch = real->xFetch ? x_fetch : nullptr;
    m.xUnfetch = real->xUnfetch ? x_unfetch : nullptr;
  }
  return m;
}

int x_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
  auto* f = reinterpret_cast<BatchFile*>(file);
  // `pMethods` stays null until the end, so a failed open leaves SQLite with nothing of ours to
  // close.
  f->base.pMethods = nullptr;
  f->real = reinterpret_cast<sqlite3_file*>(f + 1);
  f->wal = (flags & SQLITE_OPEN_WAL) != 0;
  f->commit_header = false;
  f->held_at = 0;
  f->held = nullptr;
  const int rc = base_vfs->xOpen(base_vfs, name, f->real, flags, out_flags);
  // A successful open that yields no methods is returned as it is, with our `pMethods` still null.
  if (rc != SQLITE_OK || f->real->pMethods == nullptr) return rc;
  if (f->wal) {
    f->held = new (std::nothrow) std::string;
    // The real file is already open here, so it is closed before reporting out-of-memory.
    if (f->held == nullptr) {
      f->real->pMethods->xClose(f->real);
      return SQLITE_NOMEM;
    }
  }
  // One table of ours per table of the platform's, which has a few; kept
  // for the process's life, as files refer to them.
  using Tables = std::vector<std::pair<const sqlite3_io_methods*, std::unique_ptr<sqlite3_io_methods>>>;
  // The tables are allocated on the heap and never freed, so files still open while the process
  // exits keep valid method pointers.
  static std::mutex tables_mutex;
  static Tables* const tables = new Tables;
  std::lock_guard<std::mutex> guard(tables_mutex);
  for (const auto& [real, ours] : *tables) {
    if (real == f->real->pMethods) {
      f->base.pMethods = ours.get();
      return rc;
    }
  }
  tables->emplace_back(f->real->pMethods,
                       std::make_unique<sqlite3_io_methods>(methods_like(f->real->pMethods)));
  f->base.pMethods = tables->back().second.get();
  return rc;
}

}  // namespace

// The lambda runs once, thread-safely, as a local static initialiser. A failure caches nullptr,
// and registration is never tried again.
const char* wal_batch_vfs() {
  static const char* const name = []() -> const char* {
    base_vfs = sqlite3_vfs_find(nullptr);
    if (base_vfs == nullptr) return nullptr;
    // `vfs` is static because SQLite keeps its pointer after registration. Every method other than
    // xOpen is the default VFS's own.
    static sqlite3_vfs vfs = *base_vfs;
    vfs.pNext = nullptr;
    vfs.zName = kVfsName;
    vfs.szOsFile = static_cast<int>(sizeof(BatchFile)) + base_vfs->szOsFile;
    vfs.xOpen = x_open;
    // The second argument 0 registers this VFS without making it the default.
    if (sqlite3_vfs_register(&vfs, 0) != SQLITE_OK) return nullptr;
    return kVfsName;
  }();
  return name;
}

}  // namespace vusk::vuskd::repository::sqlite
