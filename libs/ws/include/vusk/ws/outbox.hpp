#pragma once
// The sending half of a WebSocket connection, without I/O: the frames
// waiting to be written and the order in which their bytes go out. A
// control frame (pong, close) is written only between data frames: once
// next() has handed out bytes of a data frame, the rest of that frame
// comes before any control frame queued meanwhile, even one queued while
// those bytes are still being written. Control frames queued before a data
// frame starts go out before it.
//
// Use: push frames, then write next() and consume() what the transport
// took of it, until empty(). The view next() gives stays valid while more
// frames are pushed, until the bytes it shows are consumed.

#include <cstddef>
#include <deque>
#include <string>
#include <string_view>

namespace vusk::ws {

class Outbox {
 public:
  void push_control(std::string frame);
  // Data frames go out in the order pushed.
  void push_data(std::string frame);

  // The bytes to write now; empty when nothing waits.
  std::string_view next();
  // `n` bytes of the last next() were written.
  void consume(std::size_t n);
  // Drops the data frames of which no byte has gone out, after a failed
  // write: the caller was told they were not sent.
  void drop_unstarted_data();

  bool empty() const { return control_.empty() && data_.empty(); }
  // Bytes of control frames not yet written.
  std::size_t control_bytes() const { return control_bytes_; }
  // True from the first next() that hands out a data frame until its last
  // byte is consumed.
  bool inside_data() const { return data_started_; }

 private:
  // Each queue's front frame with how much of it is written; a deque keeps
  // the front string in place while frames are pushed behind it.
  std::deque<std::string> control_;
  std::size_t control_at_ = 0;
  std::size_t control_bytes_ = 0;
  std::deque<std::string> data_;
  std::size_t data_at_ = 0;
  bool data_started_ = false;
  bool last_from_data_ = false;  // which queue the last next() read
};

}  // namespace vusk::ws
