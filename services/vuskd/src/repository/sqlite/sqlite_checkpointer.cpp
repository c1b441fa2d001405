#include "sqlite_checkpointer.hpp"

#include <string>
#include <system_error>

#include "vusk/common/log.hpp"

namespace vusk::vuskd::repository::sqlite {
namespace {

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto log = vusk::log::get("vuskd::repository::sqlite::repo");
  return log;
}

}  // namespace

std::unique_ptr<Checkpointer> Checkpointer::start(sqlite3* writer) {
  const char* file = sqlite3_db_filename(writer, "main");
  if (file == nullptr || *file == '\0') return nullptr;
  auto db = open_db(file);
  if (!db) return nullptr;
  // The same sync setting as the writer: each checkpoint syncs the WAL
  // before copying it and the database after.
  if (!exec(db->get(), "PRAGMA synchronous=NORMAL;")) return nullptr;
  std::unique_ptr<Checkpointer> self(new Checkpointer(writer, std::move(*db)));
  try {
    self->thread_ = std::thread([raw = self.get()] { raw->run(); });
  } catch (const std::system_error&) {
    return nullptr;
  }
  // Replaces SQLite's automatic checkpoint on this connection.
  sqlite3_wal_hook(writer, &Checkpointer::on_commit, self.get());
  return self;
}

Checkpointer::~Checkpointer() {
  sqlite3_wal_autocheckpoint(writer_, kWalFrames);
  {
    std::lock_guard<std::mutex> guard(mutex_);
    stop_ = true;
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
}

int Checkpointer::on_commit(void* self, sqlite3* db, const char* schema, int frames) {
  if (frames >= kWalLimitFrames) {
    // Under steady writes the thread's checkpoints never catch up with the
    // last commit, and only a WAL copied back whole starts over: the writer
    // then checkpoints itself, as SQLite would, most frames already copied.
    sqlite3_wal_checkpoint_v2(db, schema, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    return SQLITE_OK;
  }
  if (frames < kWalFrames) return SQLITE_OK;
  auto* checkpointer = static_cast<Checkpointer*>(self);
  {
    std::lock_guard<std::mutex> guard(checkpointer->mutex_);
    checkpointer->due_ = true;
  }
  checkpointer->wake_.notify_one();
  return SQLITE_OK;
}

void Checkpointer::run() {
  std::unique_lock<std::mutex> guard(mutex_);
  while (true) {
    wake_.wait(guard, [this] { return due_ || stop_; });
    if (stop_) return;
    due_ = false;
    guard.unlock();
    const int rc = sqlite3_wal_checkpoint_v2(db_.get(), nullptr, SQLITE_CHECKPOINT_PASSIVE,
                                             nullptr, nullptr);
    // Busy: another checkpoint is running; the next commit asks again.
    if (rc != SQLITE_OK && rc != SQLITE_BUSY) {
      vusk::log::warn(*logger(), "WAL checkpoint failed: {}", sqlite3_errmsg(db_.get()));
    }
    guard.lock();
  }
}

}  // namespace vusk::vuskd::repository::sqlite
