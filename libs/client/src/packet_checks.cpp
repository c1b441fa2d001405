#include "vusk/client/packet_checks.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <system_error>

#include "vusk/packet/read.hpp"

namespace vusk::client {
namespace {

// A zero-filled buffer of `size` bytes whose pages are mapped in by one
// call instead of one fault each: a fault per 4 KiB page cost about as
// much as the zeroing itself. Where the call is unknown or refused, the
// zeroing faults them in as before.
std::string zeroed_room(std::size_t size) {
  std::string room;
  room.reserve(size);
#ifdef MADV_POPULATE_WRITE
  constexpr std::uintptr_t kPage = 4096;
  const auto at = reinterpret_cast<std::uintptr_t>(room.data());
  const std::uintptr_t first = (at + kPage - 1) & ~(kPage - 1);
  const std::uintptr_t end = (at + size) & ~(kPage - 1);
  if (end > first) (void)::madvise(reinterpret_cast<void*>(first), end - first, MADV_POPULATE_WRITE);
#endif
  room.resize(size);
  return room;
}

}  // namespace

PacketChecks::PacketChecks(std::size_t workers) : workers_wanted_(workers) {}

PacketChecks::~PacketChecks() {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  work_.notify_all();
  for (std::thread& worker : workers_) worker.join();
}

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
  if (workers_.size() < workers_wanted_) {
    try {
      workers_.emplace_back([this] { run(); });
    } catch (const std::system_error&) {
      workers_wanted_ = workers_.size();
    }
  }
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
  const auto room_wanted = [&] {
    return room_size_ != 0 &&
           rooms_.size() + rooms_making_ < std::min(rooms_ahead(room_size_), rooms_later_);
  };
  while (true) {
    work_.wait(lock, [&] { return stopping_ || next_unclaimed_ < jobs_.size() || room_wanted(); });
    if (stopping_) return;  // what is left no one will take
    if (next_unclaimed_ < jobs_.size()) {
      // The job stays where it is: only the vector of pointers may move.
      Job& job = *jobs_[next_unclaimed_++];
      lock.unlock();
      check(job);
      lock.lock();
      job.done = true;
    } else {
      const std::size_t size = room_size_;
      ++rooms_making_;
      lock.unlock();
      std::string made = zeroed_room(size);
      lock.lock();
      --rooms_making_;
      // One made for a size asked for before is of no use now.
      if (size == room_size_) rooms_.push_back(std::move(made));
    }
    done_.notify_all();
  }
}

std::string PacketChecks::room(std::size_t size, std::size_t later) {
  std::string out;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    if (workers_.empty()) return std::string(size, '\0');
    rooms_later_ = later;
    if (room_size_ != size) {
      room_size_ = size;
      std::erase_if(rooms_, [&](const std::string& r) { return r.size() != size; });
    }
    // One in the making is ready sooner than one started here.
    done_.wait(lock, [&] { return !rooms_.empty() || rooms_making_ == 0; });
    if (!rooms_.empty()) {
      out = std::move(rooms_.back());
      rooms_.pop_back();
    }
  }
  work_.notify_all();
  if (out.empty()) out = zeroed_room(size);
  return out;
}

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
