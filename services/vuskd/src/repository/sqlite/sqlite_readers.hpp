#pragma once
// Read-only connections to a file database in WAL mode, beside its one
// writer: a read leases a connection of its own, so reads wait neither for
// the writer's mutex nor for each other. Every statement outside a
// transaction reads the latest commit, so a read that starts after a store
// returned sees it. An in-memory database cannot be shared this way and
// gets no pool.

#include <sqlite3.h>

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sqlite_db.hpp"

namespace vusk::vuskd::repository::sqlite {

class ReaderPool {
 public:
  // At most `limit` connections are opened; a read beyond that waits for
  // one to come back.
  static constexpr std::size_t kDefaultLimit = 16;

  // The pool of the writer's database; empty (every lease none) when the
  // database has no file.
  explicit ReaderPool(sqlite3* writer, std::size_t limit = kDefaultLimit);
  ~ReaderPool();
  ReaderPool(const ReaderPool&) = delete;
  ReaderPool& operator=(const ReaderPool&) = delete;

  struct Reader {
    Db db;
    StatementCache statements;
  };

  // A connection held until destroyed, then handed back.
  class Lease {
   public:
    Lease(ReaderPool* pool, std::unique_ptr<Reader> reader)
        : pool_(pool), reader_(std::move(reader)) {}
    Lease(Lease&&) = default;
    Lease& operator=(Lease&&) = delete;
    ~Lease();
    sqlite3* db() const { return reader_->db.get(); }
    StatementCache* statements() const { return &reader_->statements; }

   private:
    ReaderPool* pool_;
    std::unique_ptr<Reader> reader_;
  };

  // A connection: an idle one, a newly opened one while under the limit,
  // or the next one handed back. None when the pool is empty or a
  // connection cannot be opened (the caller reads through the writer).
  std::optional<Lease> lease();

 private:
  void give_back(std::unique_ptr<Reader> reader);
  Result<std::unique_ptr<Reader>> open_reader() const;

  std::string path_;
  std::size_t limit_;
  std::mutex mutex_;
  std::condition_variable returned_;
  std::vector<std::unique_ptr<Reader>> idle_;
  std::size_t opened_ = 0;
};

}  // namespace vusk::vuskd::repository::sqlite
