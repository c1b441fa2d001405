#include "sqlite_checkpointer.hpp"

#include <chrono>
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

std::unique_ptr<Checkpointer> Checkpointer::start(sqlite3* writer, std::mutex& writer_mutex) {
  const char* file = sqlite3_db_filename(writer, "main");
  if (file == nullptr || *file == '\0') return nullptr;
  auto db = open_db(file);
  if (!db) return nullptr;
  // The same sync setting as the writer: each checkpoint syncs the WAL
  // before copying it and the database after.
  if (!exec(db->get(), "PRAGMA synchronous=NORMAL;")) return nullptr;
  // Only the whole checkpoint waits, for readers still on the WAL.
  sqlite3_busy_timeout(db->get(), kReaderWaitMs);
  std::unique_ptr<Checkpointer> self(new Checkpointer(writer, writer_mutex, std::move(*db)));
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

int Checkpointer::on_commit(void* self, sqlite3*, const char*, int frames) {
  auto* c = static_cast<Checkpointer*>(self);
  // A WAL shorter than after the last commit has started over.
  if (frames < c->last_frames_) c->woken_at_ = 0;
  c->last_frames_ = frames;
  if (frames - c->woken_at_ < kWalFrames || c->busy_.load()) return SQLITE_OK;
  c->woken_at_ = frames;
  c->busy_.store(true);
  {
    std::lock_guard<std::mutex> guard(c->mutex_);
    c->due_ = true;
    c->whole_ = frames >= kWalLimitFrames;
  }
  c->wake_.notify_one();
  return SQLITE_OK;
}

int Checkpointer::copy_whole() {
  // No commit runs meanwhile, so the copy can reach the last one.
  std::lock_guard<std::mutex> writer(writer_mutex_);
  // A reader on an older commit holds back the frames after it: passive
  // copies, asked again until the readers have moved on, each copying only
  // what it newly may. Readers that start meanwhile read the newest commit.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(kReaderWaitMs);
  while (true) {
    int frames = 0;
    int copied = 0;
    const int rc = sqlite3_wal_checkpoint_v2(db_.get(), nullptr, SQLITE_CHECKPOINT_PASSIVE,
                                             &frames, &copied);
    if (rc != SQLITE_OK) return rc;
    if (copied >= frames) break;
    if (std::chrono::steady_clock::now() >= deadline) return SQLITE_BUSY;
    std::this_thread::yield();
  }
  // All copied: new readers read the database file alone. This waits for
  // the ones still on the WAL, so the next commit starts it over.
  return sqlite3_wal_checkpoint_v2(db_.get(), nullptr, SQLITE_CHECKPOINT_RESTART, nullptr,
                                   nullptr);
}

void Checkpointer::run() {
  std::unique_lock<std::mutex> guard(mutex_);
  while (true) {
    wake_.wait(guard, [this] { return due_ || stop_; });
    if (stop_) return;
    due_ = false;
    const bool whole = whole_;
    guard.unlock();
    const int rc = whole ? copy_whole() : sqlite3_wal_checkpoint_v2(db_.get(), nullptr,
                                                                 SQLITE_CHECKPOINT_PASSIVE,
                                                                 nullptr, nullptr);
    ++(whole ? whole_runs_ : passive_runs_);
    // Busy: a reader stayed on the WAL; the WAL is asked again as it grows.
    if (rc != SQLITE_OK && rc != SQLITE_BUSY) {
      vusk::log::warn(*logger(), "WAL checkpoint failed: {}", sqlite3_errmsg(db_.get()));
    }
    busy_.store(false);
    guard.lock();
  }
}

}  // namespace vusk::vuskd::repository::sqlite
