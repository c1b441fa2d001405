#pragma once
// SegmentHashWorker: hashes the data of the segment a publisher is sending
// on a thread of its own (TrailerHashAhead), while the publisher loop goes
// on reading, so that neither the reading nor the conversion at the
// segment's end waits for most of that hashing.
//
// The loop offers the segment's bytes after each read; they must stay where
// they are, unchanged, until settle() returns (before the buffer grows,
// moves or is cleared). settle() waits for the batch being hashed; then the
// TrailerHashAhead is the caller's until the next offer. A worker whose
// thread cannot be started hashes nothing ahead: conversion then hashes
// everything, as without it.

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include "vusk/packet/trailer_hash_ahead.hpp"

namespace vusk::vuskd::commands {

class SegmentHashWorker {
 public:
  SegmentHashWorker();
  ~SegmentHashWorker();
  SegmentHashWorker(const SegmentHashWorker&) = delete;
  SegmentHashWorker& operator=(const SegmentHashWorker&) = delete;

  // The current segment's bytes so far (see above). Never waits.
  void offer(std::string_view segment);
  // Waits until no batch is queued or being hashed.
  packet::TrailerHashAhead& settle();

 private:
  void run();

  std::mutex mutex_;
  std::condition_variable changed_;
  packet::TrailerHashAhead ahead_;
  std::optional<packet::TrailerHashAhead::Batch> job_;  // queued or being hashed
  std::string_view job_bytes_;
  bool stopping_ = false;
  std::thread thread_;  // last: started once the rest is in place
};

}  // namespace vusk::vuskd::commands
