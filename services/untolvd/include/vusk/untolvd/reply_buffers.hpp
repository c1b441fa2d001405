#pragma once
// Buffers the proxy reads daemon replies into, kept between requests: a
// large page then reuses memory that is already mapped instead of faulting
// in and zeroing tens of MiB for every request. Each buffer holds at most
// one largest reply, and at most one waits unused (the largest given back),
// so idle memory stays within one reply. Safe to share between threads.

#include <mutex>
#include <string>

namespace vusk::untolvd {

class ReplyBuffers {
 public:
  // The kept buffer, or an empty one when none waits. Its bytes are stale.
  std::string take();
  // Keeps `buffer` unless a larger one already waits.
  void give(std::string buffer);

 private:
  std::mutex mutex_;
  std::string kept_;
};

}  // namespace vusk::untolvd
