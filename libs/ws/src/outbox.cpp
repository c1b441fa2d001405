/*
 * Keeps two FIFO queues of whole frames, and each next() chooses between them. It reads control
 * frames while no data frame is started, and the started data frame otherwise. last_from_data_
 * records that choice so that consume() credits the bytes to the same queue, so each consume()
 * needs a next() before it.
 */
#include "vusk/ws/outbox.hpp"

namespace vusk::ws {

void Outbox::push_control(std::string frame) {
  // Empty frames are dropped so a queue front is never empty, and next() returns an empty view
  // only when nothing waits.
  if (frame.empty()) return;
  control_bytes_ += frame.size();
  control_.push_back(std::move(frame));
}

void Outbox::push_data(std::string frame) {
  if (frame.empty()) return;
  data_.push_back(std::move(frame));
}

std::string_view Outbox::next() {
  last_from_data_ = data_started_ || control_.empty();
  if (!last_from_data_) return std::string_view(control_.front()).substr(control_at_);
  if (data_.empty()) return {};
  data_started_ = true;
  return std::string_view(data_.front()).substr(data_at_);
}

void Outbox::consume(std::size_t n) {
  if (!last_from_data_) {
    if (control_.empty()) return;
    control_at_ += n;
    control_bytes_ -= n;
    if (control_at_ == control_.front().size()) {
      control_.pop_front();
      control_at_ = 0;
    }
    return;
  }
  if (data_.empty()) return;
  data_at_ += n;
  if (data_at_ == data_.front().size()) {
    data_.pop_front();
    data_at_ = 0;
    data_started_ = false;
  }
}

void Outbox::drop_unstarted_data() {
  const bool keep_first = data_at_ > 0;
  data_.erase(data_.begin() + (keep_first ? 1 : 0), data_.end());
  data_started_ = keep_first;
}

}  // namespace vusk::ws
