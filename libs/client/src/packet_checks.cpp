/*
 * Checks a sequence of packets on up to a set number of worker threads while handing them back in
 * the order they were added. add queues a job: it starts workers on demand, and when there are
 * none it checks the job inline. run claims jobs in order under mutex_ and checks them with the
 * lock released. hand_over_ready and finish pass finished, error-free jobs to the caller's Take in
 * order and stop at the first error. jobs_ and its two cursors are shared under mutex_; work_
 * wakes workers, and done_ wakes whoever waits for a job to finish.
 */
#include "vusk/client/packet_checks.hpp"

#include <algorithm>
#include <system_error>

#include "vusk/packet/read.hpp"

namespace vusk::client {
PacketChecks::PacketChecks(std::size_t workers) : workers_wanted_(workers) {}

// stopping_ is set under the lock so that no waiting worker misses it; jobs still unclaimed are
// left unchecked.
PacketChecks::~PacketChecks() {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  work_.notify_all();
  for (std::thread& worker : workers_) worker.join();
}

// One core fewer than the machine has, at most 2: 8 cores give 2, 2 give 1, and 1 or an unknown
// count (0) gives 0, so add checks each job inline.
std::size_t PacketChecks::default_workers() {
  const unsigned cores = std::thread::hardware_concurrency();
  return cores > 1 ? std::min<std::size_t>(cores - 1, 2) : 0;
}

void PacketChecks::check(Job& job) {
  // The reader's own verdict on exactly these bytes: the same error text a
  // validating framer gives.
  auto taken = packet::take_packet_from_stream(job.packet.bytes);
  if (!taken) job.error = std::move(taken).error();
}

void PacketChecks::add(std::string packet) {
  auto owner = std::make_shared<const std::string>(std::move(packet));
  const std::string_view bytes(*owner);
  add(HeldBytes{std::move(owner), bytes});
}

void PacketChecks::add(HeldBytes packet) {
  auto job = std::make_unique<Job>();
  job->packet = std::move(packet);
  // Workers start one per add until workers_wanted_. When a thread cannot be made, the wanted
  // count drops to what exists, so nothing is tried again.
  if (workers_.size() < workers_wanted_) {
    try {
      workers_.emplace_back([this] { run(); });
    } catch (const std::system_error&) {
      workers_wanted_ = workers_.size();
    }
  }
  // The inline job is already done and counted as claimed, so hand_over_ready can pass it on at
  // once.
  if (workers_.empty()) {
    check(*job);
    job->done = true;
    const std::lock_guard<std::mutex> lock(mutex_);
    jobs_.push_back(std::move(job));
    ++next_unclaimed_;
    return;
  }
  {
    std::unique_lock<std::mutex> lock(mutex_);
    // Back-pressure: add blocks while kMostWaiting jobs wait to be handed and the oldest of them
    // is not yet done.
    done_.wait(lock, [&] {
      return jobs_.size() - next_to_hand_ < kMostWaiting || jobs_[next_to_hand_]->done;
    });
    jobs_.push_back(std::move(job));
  }
  work_.notify_one();
}

bool PacketChecks::failed() {
  const std::lock_guard<std::mutex> lock(mutex_);
  return failed_;
}

void PacketChecks::run() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (true) {
    work_.wait(lock, [&] { return stopping_ || next_unclaimed_ < jobs_.size(); });
    if (stopping_) return;  // what is left no one will take
    // The job stays where it is: only the vector of pointers may move.
    Job& job = *jobs_[next_unclaimed_++];
    lock.unlock();
    check(job);
    lock.lock();
    job.done = true;
    done_.notify_all();
  }
}

// Each packet is moved out under the lock, but take runs with the lock released. The first failed
// job sets failed_ and stops every later hand-over; finish reports its error.
void PacketChecks::hand_over_ready(const Take& take) {
  while (true) {
    HeldBytes packet;
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      if (failed_ || next_to_hand_ == jobs_.size()) return;
      Job& job = *jobs_[next_to_hand_];
      if (!job.done) return;
      if (job.error) {
        failed_ = true;
        return;
      }
      packet = std::move(job.packet);
      ++next_to_hand_;
    }
    take(std::move(packet));
  }
}

// Alternates handing over what is ready with waiting for the next job in order. It succeeds once
// every job has been handed, and otherwise returns the first job's error.
Result<void> PacketChecks::finish(const Take& take) {
  while (true) {
    hand_over_ready(take);
    std::unique_lock<std::mutex> lock(mutex_);
    if (next_to_hand_ == jobs_.size()) return {};
    Job& job = *jobs_[next_to_hand_];
    done_.wait(lock, [&] { return job.done; });
    if (job.error) {
      failed_ = true;
      return Unexpected(*job.error);
    }
  }
}

}  // namespace vusk::client
