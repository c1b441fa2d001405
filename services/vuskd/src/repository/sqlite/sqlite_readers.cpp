/*
 * Lends read-only connections to the writer's database file, at most `limit_` open at once.
 * lease() takes an idle connection, opens one while under the limit, or else waits on `returned_`.
 * A Lease's destructor hands its connection back through give_back, which wakes one waiter.
 * `mutex_` guards `idle_` and `opened_`, and opening a connection runs outside it.
 */
#include "sqlite_readers.hpp"

#include "vusk/common/fail.hpp"

namespace vusk::vuskd::repository::sqlite {

ReaderPool::ReaderPool(sqlite3* writer, std::size_t limit) : limit_(limit) {
  // Empty for ":memory:" and temporary databases.
  const char* file = writer ? sqlite3_db_filename(writer, "main") : nullptr;
  if (file != nullptr) path_ = file;
}

ReaderPool::~ReaderPool() = default;

ReaderPool::Lease::~Lease() {
  // A moved-from Lease holds no reader and gives nothing back.
  if (pool_ && reader_) pool_->give_back(std::move(reader_));
}

Result<std::unique_ptr<ReaderPool::Reader>> ReaderPool::open_reader() const {
  sqlite3* raw = nullptr;
  const int flags = SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX;
  const int rc = sqlite3_open_v2(path_.c_str(), &raw, flags, nullptr);
  auto reader = std::make_unique<Reader>();
  // The handle is owned before rc is checked, so one that sqlite3_open_v2 leaves behind on failure
  // is held by `reader` and goes with it.
  reader->db.reset(raw);
  if (rc != SQLITE_OK) {
    return fail("open {}: {}", path_, raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc));
  }
  sqlite3_extended_result_codes(raw, 1);
  // A reader meets a lock only for a moment, while the WAL is reset.
  sqlite3_busy_timeout(raw, 5000);
  return reader;
}

std::optional<ReaderPool::Lease> ReaderPool::lease() {
  if (path_.empty()) return std::nullopt;
  std::unique_lock<std::mutex> guard(mutex_);
  while (idle_.empty() && opened_ >= limit_) returned_.wait(guard);
  if (!idle_.empty()) {
    std::unique_ptr<Reader> reader = std::move(idle_.back());
    idle_.pop_back();
    return Lease(this, std::move(reader));
  }
  // Counted before unlocking, so concurrent leases count this connection against the limit while
  // it opens.
  ++opened_;
  guard.unlock();
  auto reader = open_reader();
  if (!reader) {
    guard.lock();
    --opened_;
    returned_.notify_one();
    return std::nullopt;
  }
  return Lease(this, std::move(*reader));
}

void ReaderPool::give_back(std::unique_ptr<Reader> reader) {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    idle_.push_back(std::move(reader));
  }
  returned_.notify_one();
}

}  // namespace vusk::vuskd::repository::sqlite
