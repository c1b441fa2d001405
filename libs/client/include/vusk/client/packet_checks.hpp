#pragma once
// Validating received packets on worker threads while the next ones are
// read. A reader that keeps every packet it receives (the chunks of a
// content) would otherwise hash each one on its reading thread between two
// reads; here the hashing of one packet overlaps the reading of the next.
//
// The outcome is the one of validating them in arrival order on the
// reading thread: the packets are handed over in that order, each once it
// is checked, and the first that fails stops the hand-over; no packet
// after it is handed over, whatever its own verdict. A worker that cannot
// be started leaves its share to the caller's thread.

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "vusk/client/packet_store.hpp"
#include "vusk/common/result.hpp"

namespace vusk::client {

class PacketChecks {
 public:
  // Each packet's bytes, whole, and what keeps them.
  using Take = std::function<void(HeldBytes packet)>;

  // `workers` threads at most, started with the first packet; 0 checks
  // every packet on the caller's thread as it is added.
  explicit PacketChecks(std::size_t workers);
  ~PacketChecks();
  PacketChecks(const PacketChecks&) = delete;
  PacketChecks& operator=(const PacketChecks&) = delete;

  // At most this many packets wait to be handed over: add() waits for
  // the oldest, so a peer that sends faster than they are checked holds no
  // more than these in memory.
  static constexpr std::size_t kMostWaiting = 4;

  // Queues one whole packet (exactly its bytes) for validation.
  void add(HeldBytes packet);
  // The same for a packet in a buffer of its own.
  void add(std::string packet);
  // True once the hand-over has reached a packet that failed: reading on
  // is useless, finish() gives the failure.
  bool failed();
  // Hands over, in order, the packets already checked and passed, up to
  // the first one still waiting or failed. Does not wait.
  void hand_over_ready(const Take& take);
  // Waits for every check, hands over what passed up to the first
  // failure, and returns that failure (the packet reader's error).
  Result<void> finish(const Take& take);

  // Workers for a reader on this machine: the cores beside the caller's,
  // two at most (the reading thread is the bound beyond that).
  static std::size_t default_workers();

 private:
  struct Job {
    HeldBytes packet;
    std::optional<Error> error;
    bool done = false;
  };
  void run();
  void check(Job& job);

  std::size_t workers_wanted_;
  std::vector<std::thread> workers_;
  std::mutex mutex_;
  std::condition_variable work_;
  std::condition_variable done_;
  std::vector<std::unique_ptr<Job>> jobs_;  // in arrival order
  std::size_t next_unclaimed_ = 0;
  std::size_t next_to_hand_ = 0;
  bool failed_ = false;  // a failure was reached by the hand-over
  bool stopping_ = false;
};

}  // namespace vusk::client
