#include "dir_flusher.hpp"

#include <cerrno>
#include <system_error>
#include <utility>

#include "vusk/common/fail.hpp"
#include "vusk/common/os_error.hpp"

namespace vusk::vuskd::repository {

DirFlusher::DirFlusher(FileOps& ops, std::size_t max_workers)
    : ops_(ops), max_workers_(max_workers) {}

DirFlusher::~DirFlusher() {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    stopping_ = true;
  }
  queued_.notify_all();
  for (std::thread& t : workers_) t.join();
}

void DirFlusher::enqueue(Job job) {
  queue_.push_back(std::move(job));
  if (queue_.size() > idle_ && workers_.size() < max_workers_) {
    try {
      // The new worker cannot look at the queue before this lock is let go.
      workers_.emplace_back([this] { work(); });
      ++idle_;
      return;
    } catch (const std::system_error&) {
      // No thread to be had: the running workers, or with none the waiting
      // callers themselves, take the job.
    }
  }
  queued_.notify_one();
}

std::shared_ptr<DirFlusher::Round> DirFlusher::join(const std::string& dir,
                                                    std::optional<Job>& own) {
  Dir& d = dirs_[dir];
  if (!d.next) {
    d.next = std::make_shared<Round>();
    // A running flush queues its directory again when it ends.
    if (!d.running) {
      if (own) {
        enqueue(Job{dir, -1, nullptr});
      } else {
        own = Job{dir, -1, nullptr};
      }
    }
  }
  return d.next;
}

void DirFlusher::wait_all(std::unique_lock<std::mutex>& lock,
                          const std::vector<std::shared_ptr<Round>>& rounds,
                          std::optional<Job> own) {
  ++waiting_;
  Waiter waiter;
  for (const auto& round : rounds) {
    if (round->done) continue;
    // A round listed twice is counted, and counted down, twice.
    round->waiters.push_back(&waiter);
    ++waiter.pending;
  }
  // The caller runs one of its own flushes rather than sleep while a
  // worker is woken (and scheduled) for it; only its own, so it is never
  // held up by another store's flush.
  if (own) run(lock, std::move(*own));
  while (waiter.pending > 0) {
    if (workers_.empty() && !queue_.empty()) {
      run_one(lock);
    } else {
      waiter.ended.wait(lock);
    }
  }
  // Without workers, what this caller queued again is run by it too.
  while (workers_.empty() && !queue_.empty()) run_one(lock);
  --waiting_;
}

Result<void> DirFlusher::flush(const std::vector<std::string>& dirs) {
  if (dirs.empty()) return {};
  std::vector<std::shared_ptr<Round>> rounds;
  rounds.reserve(dirs.size());
  {
    std::unique_lock<std::mutex> lock(mutex_);
    std::optional<Job> own;
    for (const std::string& dir : dirs) rounds.push_back(join(dir, own));
    wait_all(lock, rounds, std::move(own));
  }
  for (std::size_t i = 0; i < dirs.size(); ++i) {
    const int error = rounds[i]->error;
    if (error != 0 && error != ENOENT) return fail("fsync {}: {}", dirs[i], os_error_text(error));
  }
  return {};
}

std::vector<int> DirFlusher::sync_files(const std::vector<int>& fds) {
  std::vector<int> errors(fds.size(), 0);
  if (fds.empty()) return errors;
  if (fds.size() == 1) {
    // Nothing to overlap with: no hand-over.
    if (ops_.fsync(fds[0]) != 0) errors[0] = errno;
    return errors;
  }
  std::vector<std::shared_ptr<Round>> rounds;
  rounds.reserve(fds.size());
  std::unique_lock<std::mutex> lock(mutex_);
  for (std::size_t i = 0; i < fds.size(); ++i) rounds.push_back(std::make_shared<Round>());
  // The first file is flushed by the caller, the rest by workers.
  for (std::size_t i = 1; i < fds.size(); ++i) enqueue(Job{{}, fds[i], rounds[i]});
  wait_all(lock, rounds, Job{{}, fds[0], rounds[0]});
  for (std::size_t i = 0; i < rounds.size(); ++i) errors[i] = rounds[i]->error;
  return errors;
}

std::size_t DirFlusher::waiting() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return waiting_;
}

void DirFlusher::work() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (true) {
    queued_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;
    --idle_;
    run_one(lock);
    ++idle_;
  }
}

void DirFlusher::run_one(std::unique_lock<std::mutex>& lock) {
  Job job = std::move(queue_.front());
  queue_.pop_front();
  run(lock, std::move(job));
}

void DirFlusher::run(std::unique_lock<std::mutex>& lock, Job job) {
  const bool file = job.fd >= 0;
  if (!file) {
    Dir& d = dirs_.at(job.dir);
    job.round = std::move(d.next);
    d.running = true;
  }
  lock.unlock();
  const int rc = file ? ops_.fsync(job.fd) : ops_.fsync_dir(job.dir);
  const int error = rc == 0 ? 0 : errno;
  lock.lock();
  job.round->done = true;
  job.round->error = error;
  // Under the lock: a waiter that finds nothing pending leaves at once,
  // taking its condition with it.
  for (Waiter* w : std::exchange(job.round->waiters, {})) {
    if (--w->pending == 0) w->ended.notify_one();
  }
  if (!file) {
    auto it = dirs_.find(job.dir);
    it->second.running = false;
    // Stores that asked while this flush ran wait for the next.
    if (it->second.next) {
      enqueue(Job{std::move(job.dir), -1, nullptr});
    } else {
      dirs_.erase(it);
    }
  }
}

}  // namespace vusk::vuskd::repository
