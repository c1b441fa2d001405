#include "vusk/ws/outbox.hpp"

namespace vusk::ws {

void Outbox::push_control(std::string frame) {
  if (frame.empty()) return;
  control_bytes_ += frame.size();
  control_.push_back(std::move(frame));
}

void Outbox::push_data(std::string frame) {
  if (frame.empty()) return;
  data_.push_back(std::move(frame));
}

std::string_view Outbox::next() const {
  if (data_at_ == 0 && !control_.empty()) return std::string_view(control_.front()).substr(control_at_);
  if (!data_.empty()) return std::string_view(data_.front()).substr(data_at_);
  return {};
}

void Outbox::consume(std::size_t n) {
  if (data_at_ == 0 && !control_.empty()) {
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
  }
}

void Outbox::drop_unstarted_data() {
  data_.erase(data_.begin() + (data_at_ > 0 ? 1 : 0), data_.end());
}

}  // namespace vusk::ws
