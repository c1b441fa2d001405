/*
 * Secret owns a heap copy of sensitive bytes and wipes them with explicit_bzero on clear, move
 * assignment and destruction. A move leaves the source empty. wipe_string erases a std::string's
 * whole buffer.
 */
#include "vusk/common/secret.hpp"

#include <string.h>

#include <cstring>

namespace vusk {

void wipe_memory(void* data, std::size_t size) noexcept {
  if (data != nullptr && size != 0) ::explicit_bzero(data, size);
}

void wipe_string(std::string& text) noexcept {
  // The whole buffer, not just the current length: an earlier, longer value
  // may still sit past the end.
  wipe_memory(text.data(), text.capacity());
  text.clear();
}

Secret::Secret(std::string_view text) : size_(text.size()) {
  // An empty secret allocates nothing, and wipe_memory skips its null data.
  if (size_ == 0) return;
  // Skips zero-filling, since memcpy writes every byte.
  data_ = std::make_unique_for_overwrite<char[]>(size_);
  std::memcpy(data_.get(), text.data(), size_);
}

// The source string's buffer is wiped and emptied after the copy.
Secret::Secret(std::string&& text) : Secret(std::string_view(text)) { wipe_string(text); }

Secret::Secret(Secret&& other) noexcept : data_(std::move(other.data_)), size_(other.size_) {
  // Size 0 matches the moved-out null data, so the source's clear has nothing to wipe.
  other.size_ = 0;
}

Secret& Secret::operator=(Secret&& other) noexcept {
  if (this != &other) {
    // Wipes this secret's old bytes before taking over the other's.
    clear();
    data_ = std::move(other.data_);
    size_ = other.size_;
    other.size_ = 0;
  }
  return *this;
}

Secret::~Secret() { clear(); }

Secret Secret::clone() const { return Secret(view()); }

void Secret::clear() noexcept {
  wipe_memory(data_.get(), size_);
  data_.reset();
  size_ = 0;
}

}  // namespace vusk
